use strict; use warnings;
my $N = 200000;
my @parts;
for my $i (1 .. $N) { push @parts, sprintf("%d:%s;", $i % 977, "v" . ($i % 13)); }
my $s = join("", @parts);
my ($count, $pos) = (0, 0);
while (1) { my $a = index($s, ";", $pos); last if $a < 0; $count++; $pos = $a + 1; }
my $acc = ""; my $total = 0;
for my $i (1 .. 20000) {
  $acc = $acc . substr($s, $i - 1, 3);
  if (length($acc) > 300) { $total += length($acc); $acc = ""; }
}
my $hits = 0;
for (my $i = 1; $i <= length($s) - 10; $i += 7) { $hits++ if substr($s, $i - 1, 1) eq "v"; }
printf("%.0f %.0f %.0f %.0f\n", length($s), $count, $total, $hits);
