use strict; use warnings;
sub make { my $d = shift; return [0, 0] if $d == 0; $d--; return [make($d), make($d)]; }
sub check { my $t = shift; return 1 + check($t->[0]) + check($t->[1]) if $t->[0]; return 1; }
my $maxdepth = 15;
my $stretch = $maxdepth + 1;
printf("stretch tree of depth %d\t check: %d\n", $stretch, check(make($stretch)));
my $long = make($maxdepth);
for (my $d = 4; $d <= $maxdepth; $d += 2) {
  my $iters = 2 ** ($maxdepth - $d + 4);
  my $c = 0;
  $c += check(make($d)) for 1 .. $iters;
  printf("%d\t trees of depth %d\t check: %d\n", $iters, $d, $c);
}
printf("long lived tree of depth %d\t check: %d\n", $maxdepth, check($long));
