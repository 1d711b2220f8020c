use strict; use warnings;
my $seed = 42;
sub rnd { $seed = $seed * 16807 % 2147483647; return $seed; }
my $N = 200000;
my @a = map { rnd() % 1000000 } 1 .. $N;
my $cmp = sub { my ($x, $y) = @_; return $x > $y ? -1 : ($y > $x ? 1 : 0); };
@a = sort { $cmp->($a, $b) } @a;
my $s = 0;
for (my $i = 1; $i <= $N; $i += 997) { $s = ($s + $a[$i - 1] * ($i % 7 + 1)) % 1000003; }
printf("%.0f %.0f %.0f %.0f\n", $a[0], $a[$N - 1], $a[100000 - 1], $s);
