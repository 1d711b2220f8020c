use strict; use warnings;
package Point;
sub new { my ($class, $x, $y) = @_; return bless { x => $x, y => $y }, $class; }
sub add { my ($s, $o) = @_; return Point->new($s->{x} + $o->{x}, $s->{y} + $o->{y}); }
sub dot { my ($s, $o) = @_; return $s->{x} * $o->{x} + $s->{y} * $o->{y}; }
sub scale { my ($s, $k) = @_; $s->{x} = $s->{x} * $k; $s->{y} = $s->{y} * $k; return $s; }
package main;
use POSIX qw(fmod);
sub counter { my $n = 0; return sub { $n = $n + $_[0]; return $n; }; }
my $acc = Point->new(0, 0);
my $step = Point->new(1, 2);
my $c = counter();
my $total = 0;
for my $i (1 .. 1000000) {
  $acc = $acc->add($step);
  $total = fmod($total + $acc->dot($step), 1000003);
  $acc->scale(0.5) if $i % 1000 == 0;
  $c->(1);
}
printf("%.0f %.6f %.6f %.0f\n", $total, $acc->{x}, $acc->{y}, $c->(0));
