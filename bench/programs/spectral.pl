use strict; use warnings;
sub A { my ($i, $j) = @_; my $ij = $i + $j - 1; return 1.0 / ($ij * ($ij - 1) * 0.5 + $i); }
sub Av { my ($x, $y, $N) = @_;
  for my $i (1 .. $N) { my $a = 0; for my $j (1 .. $N) { $a = $a + $x->[$j] * A($i, $j); } $y->[$i] = $a; } }
sub Atv { my ($x, $y, $N) = @_;
  for my $i (1 .. $N) { my $a = 0; for my $j (1 .. $N) { $a = $a + $x->[$j] * A($j, $i); } $y->[$i] = $a; } }
sub AtAv { my ($x, $y, $t, $N) = @_; Av($x, $t, $N); Atv($t, $y, $N); }
my $N = 250;
my @u = (1) x ($N + 1); my @v = (0) x ($N + 1); my @t = (0) x ($N + 1);
for (1 .. 10) { AtAv(\@u, \@v, \@t, $N); AtAv(\@v, \@u, \@t, $N); }
my ($vBv, $vv) = (0, 0);
for my $i (1 .. $N) { $vBv = $vBv + $u[$i] * $v[$i]; $vv = $vv + $v[$i] * $v[$i]; }
printf("%0.9f\n", sqrt($vBv / $vv));
