-- The math library: constants, the C functions, min/max with equal values,
-- degree conversion, and random numbers: scale, intervals, seeding and errors.
dofile("lib/check.lua")

-- Drawn before anything else: a run that never seeds sees the sequence of seed 1.
local unseeded = {math.random(1000), math.random(1000), math.random(1000), math.random()}
math.randomseed(1)
check("unseeded sequence is seed 1", {math.random(1000), math.random(1000), math.random(1000), math.random()}, unseeded)

local pi = math.pi

-- constants and aliases
check("pi", pi, 3.141592653589793)
check("huge is infinite", math.huge, 1 / 0)
check("huge beyond every finite number", math.huge > 1.7976931348623157e308, true)
check("mod is fmod", math.mod, math.fmod)

-- {name, result, expected}
local cases = {
  {"abs", math.abs(-3), 3}, {"abs of positive", math.abs(2.5), 2.5},
  {"ceil", math.ceil(1.2), 2}, {"ceil negative", math.ceil(-1.2), -1},
  {"floor", math.floor(1.8), 1}, {"floor negative", math.floor(-1.2), -2},
  {"fmod", math.fmod(7, 3), 1}, {"fmod negative dividend", math.fmod(-7, 3), -1},
  {"fmod negative divisor", math.fmod(7, -3), 1}, {"fmod fraction", math.fmod(5.5, 2), 1.5},
  {"sqrt", math.sqrt(16), 4}, {"pow", math.pow(2, 10), 1024}, {"exp", math.exp(0), 1},
  {"log", math.log(1), 0}, {"log of e", math.log(math.exp(1)), 1}, {"log10", math.log10(1000), 3},
  {"sin", math.sin(0), 0}, {"cos", math.cos(0), 1}, {"tan", math.tan(0), 0},
  {"asin", math.asin(1), pi / 2}, {"acos", math.acos(1), 0}, {"atan", math.atan(1), pi / 4},
  {"atan2", math.atan2(1, 1), pi / 4}, {"atan2 quadrant", math.atan2(1, -1), 3 * pi / 4},
  {"atan2 of y zero", math.atan2(0, -1), pi},
  {"sinh", math.sinh(0), 0}, {"cosh", math.cosh(0), 1}, {"tanh", math.tanh(0), 0},
  {"deg", math.deg(pi), 180}, {"rad", math.rad(180), pi},
  {"deg factor", math.deg(1), 1 / 0.017453292519943295}, {"rad factor", math.rad(1), 0.017453292519943295},
  {"min", math.min(3, 1, 2), 1}, {"max", math.max(3, 1, 2), 3}, {"min of one", math.min(5), 5},
  {"max of one", math.max(-5), -5}, {"max of a numeric string", math.max("10", 2), 10},
  {"ldexp", math.ldexp(0.5, 4), 8}, {"ldexp negative", math.ldexp(1, -1), 0.5},
  {"floor of huge", math.floor(math.huge), math.huge},
}
for _, c in ipairs(cases) do check(c[1], c[2], c[3]) end

-- functions with two results
check("modf", {math.modf(3.5)}, {3, 0.5})
check("modf negative", {math.modf(-3.5)}, {-3, -0.5})
check("modf whole", {math.modf(4)}, {4, 0})
check("frexp", {math.frexp(8)}, {0.5, 4})
check("frexp of zero", {math.frexp(0)}, {0, 0})
check("frexp of a fraction", {math.frexp(0.375)}, {0.75, -1})

-- NaN results stay NaN
local nan = math.sqrt(-1)
check("sqrt of negative is NaN", nan ~= nan, true)
check("fmod by zero is NaN", math.fmod(1, 0) ~= math.fmod(1, 0), true)

-- min and max keep the first of equal values (0 and -0 are equal)
-- (negative zero made at run time: a folded constant -0 could merge with 0)
local function negate(x) return -x end
local zero, negative_zero = 0, negate(0)
check("min keeps the first zero", 1 / math.min(zero, negative_zero), math.huge)
check("min keeps the first negative zero", 1 / math.min(negative_zero, zero), -math.huge)
check("max keeps the first negative zero", 1 / math.max(negative_zero, zero), -math.huge)
check("max keeps the first zero", 1 / math.max(zero, negative_zero), math.huge)

-- argument errors
check_error("floor of a word", function() return math.floor("x") end, "number expected, got string")
check_error("floor of nothing", function() return math.floor() end, "number expected, got no value")
check_error("min of nothing", function() return math.min() end, "bad argument #1 to 'min' (number expected, got no value)")
check_error("max with a bad later argument", function() return math.max(1, 2, {}) end, "bad argument #3 to 'max'")
check_error("atan2 needs two", function() return math.atan2(1) end, "bad argument #2 to 'atan2'")
check_error("ldexp needs an exponent", function() return math.ldexp(1) end, "number expected, got no value")

-- random: r is a multiple of 1/32767 in [0, 1); random(m) and random(m, n) scale it
math.randomseed(7)
local on_grid, in_unit = true, true
for _ = 1, 200 do
  local r = math.random()
  local steps = r * 32767
  if math.abs(steps - math.floor(steps + 0.5)) > 1e-6 then on_grid = false end
  if r < 0 or r >= 1 then in_unit = false end
end
check("random() is a multiple of 1/32767", on_grid, true)
check("random() lies in [0, 1)", in_unit, true)

math.randomseed(11)
local r1, r2, r3 = math.random(), math.random(), math.random()
math.randomseed(11)
check("random(m) scales the same draw", math.random(1000), math.floor(r1 * 1000) + 1)
check("random(m, n) scales the same draw", math.random(-5, 5), math.floor(r2 * 11) - 5)
check("third draw unchanged by the others", math.random(), r3)
check("random(n, n)", math.random(3, 3), 3)

local hits, outside, whole = {}, false, true
for _ = 1, 2000 do
  local x = math.random(6)
  if x < 1 or x > 6 then outside = true end
  if x ~= math.floor(x) then whole = false end
  hits[x] = true
end
check("random(6) stays in 1..6", outside, false)
check("random(6) gives whole numbers", whole, true)
check("random(6) reaches every face", #hits, 6)
local wide = math.random(-2147483648, 2147483647)
check("random over the whole 32-bit range", wide >= -2147483648 and wide <= 2147483647 and wide == math.floor(wide), true)

math.randomseed(42)
local first = {math.random(), math.random(), math.random()}
math.randomseed(42)
check("randomseed repeats the sequence", {math.random(), math.random(), math.random()}, first)
math.randomseed(43)
local other = {math.random(), math.random(), math.random()}
check("another seed gives another sequence", other[1] == first[1] and other[2] == first[2] and other[3] == first[3], false)

check_error("random(0)", function() return math.random(0) end, "bad argument #1 to 'random' (interval is empty)")
check_error("random(3, 1)", function() return math.random(3, 1) end, "bad argument #2 to 'random' (interval is empty)")
check_error("random with three arguments", function() return math.random(1, 2, 3) end, "wrong number of arguments")
check_error("random of a word", function() return math.random("x") end, "number expected, got string")
check_error("randomseed without a seed", function() math.randomseed() end, "number expected, got no value")

summary()
