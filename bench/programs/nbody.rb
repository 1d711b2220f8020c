PI = 3.141592653589793
SOLAR_MASS = 4 * PI * PI
DAYS = 365.24
class Body
  attr_accessor :x, :y, :z, :vx, :vy, :vz, :mass
  def initialize(x, y, z, vx, vy, vz, mass)
    @x, @y, @z = x.to_f, y.to_f, z.to_f
    @vx, @vy, @vz = vx * DAYS, vy * DAYS, vz * DAYS
    @mass = mass * SOLAR_MASS
  end
end
BODIES = [
  Body.new(0, 0, 0, 0, 0, 0, 1),
  Body.new(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
           1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04),
  Body.new(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
           -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04),
  Body.new(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
           2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05),
  Body.new(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
           2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05),
]
N = BODIES.size

def offset_momentum
  px = py = pz = 0.0
  BODIES.each do |b|
    px = px + b.vx * b.mass
    py = py + b.vy * b.mass
    pz = pz + b.vz * b.mass
  end
  BODIES[0].vx = -px / SOLAR_MASS
  BODIES[0].vy = -py / SOLAR_MASS
  BODIES[0].vz = -pz / SOLAR_MASS
end

def energy
  e = 0.0
  i = 0
  while i < N
    b = BODIES[i]
    e = e + 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz)
    j = i + 1
    while j < N
      c = BODIES[j]
      dx = b.x - c.x; dy = b.y - c.y; dz = b.z - c.z
      e = e - (b.mass * c.mass) / Math.sqrt(dx * dx + dy * dy + dz * dz)
      j += 1
    end
    i += 1
  end
  e
end

def advance(dt)
  i = 0
  while i < N
    b = BODIES[i]
    j = i + 1
    while j < N
      c = BODIES[j]
      dx = b.x - c.x; dy = b.y - c.y; dz = b.z - c.z
      d2 = dx * dx + dy * dy + dz * dz
      mag = dt / (d2 * Math.sqrt(d2))
      bm = b.mass * mag; cm = c.mass * mag
      b.vx = b.vx - dx * cm
      b.vy = b.vy - dy * cm
      b.vz = b.vz - dz * cm
      c.vx = c.vx + dx * bm
      c.vy = c.vy + dy * bm
      c.vz = c.vz + dz * bm
      j += 1
    end
    i += 1
  end
  BODIES.each do |b|
    b.x = b.x + dt * b.vx
    b.y = b.y + dt * b.vy
    b.z = b.z + dt * b.vz
  end
end

offset_momentum
printf("%.9f\n", energy)
100000.times { advance(0.01) }
printf("%.9f\n", energy)
