class Point
  attr_accessor :x, :y
  def initialize(x, y); @x = x; @y = y; end
  def add(o); Point.new(@x + o.x, @y + o.y); end
  def dot(o); @x * o.x + @y * o.y; end
  def scale(k); @x = @x * k; @y = @y * k; self; end
end
def counter
  n = 0
  lambda { |d| n = n + d; n }
end
acc = Point.new(0.0, 0.0)
step = Point.new(1.0, 2.0)
c = counter
total = 0.0
i = 1
while i <= 1000000
  acc = acc.add(step)
  total = (total + acc.dot(step)) % 1000003
  acc.scale(0.5) if i % 1000 == 0
  c.call(1)
  i += 1
end
printf("%.0f %.6f %.6f %.0f\n", total, acc.x, acc.y, c.call(0))
