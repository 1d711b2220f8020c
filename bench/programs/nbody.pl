use strict; use warnings;
my $PI = 3.141592653589793;
my $SOLAR_MASS = 4 * $PI * $PI;
my $DAYS = 365.24;
sub body { my ($x, $y, $z, $vx, $vy, $vz, $m) = @_;
  return { x => $x, y => $y, z => $z, vx => $vx * $DAYS, vy => $vy * $DAYS, vz => $vz * $DAYS, mass => $m * $SOLAR_MASS }; }
my @bodies = (
  body(0, 0, 0, 0, 0, 0, 1),
  body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
       1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04),
  body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
       -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04),
  body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
       2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05),
  body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
       2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05),
);
my $n = scalar @bodies;
sub offset_momentum {
  my ($px, $py, $pz) = (0, 0, 0);
  for my $b (@bodies) { $px = $px + $b->{vx} * $b->{mass}; $py = $py + $b->{vy} * $b->{mass}; $pz = $pz + $b->{vz} * $b->{mass}; }
  $bodies[0]{vx} = -$px / $SOLAR_MASS; $bodies[0]{vy} = -$py / $SOLAR_MASS; $bodies[0]{vz} = -$pz / $SOLAR_MASS;
}
sub energy {
  my $e = 0;
  for my $i (0 .. $n - 1) {
    my $b = $bodies[$i];
    $e = $e + 0.5 * $b->{mass} * ($b->{vx} * $b->{vx} + $b->{vy} * $b->{vy} + $b->{vz} * $b->{vz});
    for my $j ($i + 1 .. $n - 1) {
      my $c = $bodies[$j];
      my ($dx, $dy, $dz) = ($b->{x} - $c->{x}, $b->{y} - $c->{y}, $b->{z} - $c->{z});
      $e = $e - ($b->{mass} * $c->{mass}) / sqrt($dx * $dx + $dy * $dy + $dz * $dz);
    }
  }
  return $e;
}
sub advance {
  my $dt = shift;
  for my $i (0 .. $n - 1) {
    my $b = $bodies[$i];
    for my $j ($i + 1 .. $n - 1) {
      my $c = $bodies[$j];
      my ($dx, $dy, $dz) = ($b->{x} - $c->{x}, $b->{y} - $c->{y}, $b->{z} - $c->{z});
      my $d2 = $dx * $dx + $dy * $dy + $dz * $dz;
      my $mag = $dt / ($d2 * sqrt($d2));
      my ($bm, $cm) = ($b->{mass} * $mag, $c->{mass} * $mag);
      $b->{vx} = $b->{vx} - $dx * $cm; $b->{vy} = $b->{vy} - $dy * $cm; $b->{vz} = $b->{vz} - $dz * $cm;
      $c->{vx} = $c->{vx} + $dx * $bm; $c->{vy} = $c->{vy} + $dy * $bm; $c->{vz} = $c->{vz} + $dz * $bm;
    }
  }
  for my $b (@bodies) { $b->{x} = $b->{x} + $dt * $b->{vx}; $b->{y} = $b->{y} + $dt * $b->{vy}; $b->{z} = $b->{z} + $dt * $b->{vz}; }
}
offset_momentum();
printf("%.9f\n", energy());
advance(0.01) for 1 .. 100000;
printf("%.9f\n", energy());
