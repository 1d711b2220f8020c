-- Objects through metatables and closures: method calls.
local Point = {}
Point.__index = Point
function Point.new(x, y) return setmetatable({ x = x, y = y }, Point) end
function Point:add(o) return Point.new(self.x + o.x, self.y + o.y) end
function Point:dot(o) return self.x * o.x + self.y * o.y end
function Point:scale(k) self.x = self.x * k; self.y = self.y * k; return self end
local function counter()
  local n = 0
  return function(d) n = n + d; return n end
end
local acc = Point.new(0, 0)
local step = Point.new(1, 2)
local c = counter()
local total = 0
for i = 1, 1000000 do
  acc = acc:add(step)
  total = (total + acc:dot(step)) % 1000003
  if i % 1000 == 0 then acc:scale(0.5) end
  c(1)
end
print(string.format("%.0f %.6f %.6f %.0f", total, acc.x, acc.y, c(0)))
