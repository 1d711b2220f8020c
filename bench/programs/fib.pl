use strict; use warnings;
sub fib { my $n = shift; return $n if $n < 2; return fib($n - 1) + fib($n - 2); }
printf("%.0f\n", fib(32));
