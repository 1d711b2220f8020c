use strict; use warnings;
my $seed = 42;
sub rnd { $seed = $seed * 16807 % 2147483647; return $seed; }
my $N = 200000;
my @keys = map { "k" . rnd() } 1 .. $N;
my %t;
$t{$keys[$_]} = $_ + 1 for 0 .. $N - 1;
my ($found, $s) = (0, 0);
for my $round (1 .. 5) {
  for my $i (0 .. $N - 1) { my $v = $t{$keys[$i]}; if (defined $v) { $found++; $s = ($s + $v) % 1000003; } }
}
for (my $i = 0; $i < $N; $i += 2) { delete $t{$keys[$i]}; }
my $missing = 0;
for my $i (0 .. $N - 1) { $missing++ unless exists $t{$keys[$i]}; }
my $left = scalar keys %t;
printf("%.0f %.0f %.0f %.0f\n", $found, $s, $missing, $left);
