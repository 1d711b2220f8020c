-- Arithmetic, coercion, comparison, concatenation, length and numeric for loops.
dofile("lib/check.lua")

-- Arithmetic on numbers and numeric strings; the result is always a number.
local cases = {
  {"add", function() return 1 + 2 end, 3},
  {"sub", function() return 10 - 2.5 end, 7.5},
  {"mul", function() return 3 * -4 end, -12},
  {"div", function() return 7 / 2 end, 3.5},
  {"mod positive", function() return 7 % 3 end, 1},
  {"mod negative dividend", function() return -7 % 3 end, 2},
  {"mod negative divisor", function() return 7 % -3 end, -2},
  {"mod fraction", function() return 5.5 % 2 end, 1.5},
  {"pow", function() return 2 ^ 10 end, 1024},
  {"unm", function() local x = 5 return -x end, -5},
  {"string + number", function() return "10" + 1 end, 11},
  {"hex string", function() return "0x10" * 2 end, 32},
  {"spaced string", function() return " 3 " - 1 end, 2},
  {"unm string", function() local s = "2" return -s end, -2},
  {"string mod", function() return "9" % "4" end, 1},
  {"div by zero", function() return 1 / 0 end, math.huge},
  {"nan", function() return 0 / 0 end, 0 / 0},
}
for _, c in ipairs(cases) do check(c[1], c[2](), c[3]) end
check("coerced type", type("1" + "2"), "number")

-- Failures name the operand that is not a number.
local errors = {
  {"table operand", function() local t = {} return t + 1 end, "attempt to perform arithmetic on local 't' (a table value)"},
  {"second operand", function() local s = "x" return 1 + s end, "attempt to perform arithmetic on local 's' (a string value)"},
  {"global nil", function() return undefined_global * 2 end, "attempt to perform arithmetic on global 'undefined_global' (a nil value)"},
  {"unm boolean", function() local b = true return -b end, "attempt to perform arithmetic on local 'b' (a boolean value)"},
  {"field", function() local t = {} return t.x - 1 end, "attempt to perform arithmetic on field 'x' (a nil value)"},
}
for _, c in ipairs(errors) do check_error(c[1], c[2], c[3]) end

-- Comparison: numbers and strings directly, mixed types are errors.
check("lt numbers", 1 < 2, true)
check("le equal", 2 <= 2, true)
check("gt via swap", 3 > 2, true)
check("string order", "a" < "b", true)
check("string prefix", "ab" < "abc", true)
check("string le", "abc" <= "abc", true)
check("string not lt", "b" < "a", false)
check("embedded zero less", "a\0a" < "a\0b", true)
check("embedded zero prefix", "a\0" < "a\0\0", true)
check("embedded zero equal", "a\0b" <= "a\0b", true)
check("embedded zero greater", "a\0c" > "a\0b", true)
check("nan not le", (0 / 0) <= (0 / 0), false)
check_error("number vs string", function() return 1 < "2" end, "attempt to compare number with string")
check_error("nil vs number", function() return nil <= 1 end, "attempt to compare nil with number")
check_error("two tables", function() return {} < {} end, "attempt to compare two table values")
check("equal mixed types", 1 == "1", false)
check("not equal", "a" ~= "b", true)

-- Concatenation converts numbers, and leaves the result in one string.
check("mixed concat", "a" .. 1 .. 2.5, "a12.5")
check("number concat", 1 .. 2, "12")
check("empty right", "x" .. "", "x")
check("empty left", "" .. 5, "5")
check("large number", 1e100 .. "", "1e+100")
check("long chain", "a" .. "b" .. "c" .. "d" .. "e" .. "f", "abcdef")
-- Numbers are written into the result in their tostring form wherever they stand,
-- the longest forms many at once included.
do
  local numbers = {0, -0.0, 1, -1, 2.5, -1e-300, 1.2345678901234e-308, 1e300, 2^53, -2^63, 99999999999999,
                   100000000000000, -123456789012345, 0.1, 1/3, 1/0, -1/0}
  local want, got = {}, ""
  for _, n in ipairs(numbers) do
    want[#want + 1] = tostring(n)
    got = got .. n .. ","
  end
  check("numbers one by one", got, table.concat(want, ",") .. ",")
  local a, b, c, d = -1e-300, 2^53, -0.0, 1/3
  check("numbers in one chain", a .. b .. c .. d .. a .. b .. c .. d,
        string.rep(tostring(a) .. tostring(b) .. tostring(c) .. tostring(d), 2))
  check("a number before an empty string", b .. "", tostring(b))
  check("the result is interned", ("k" .. 12) == "k12" and rawequal("k" .. 12, "k1" .. "2"), true)
end
check_error("boolean concat", function() local b = false return "x" .. b end, "attempt to concatenate local 'b' (a boolean value)")
check_error("nil concat", function() return nothing_here .. "x" end, "attempt to concatenate global 'nothing_here' (a nil value)")
check_error("table first", function() local t = {} return t .. "x" end, "attempt to concatenate local 't' (a table value)")

-- Length: strings give bytes, tables their border without consulting __len.
check("string length", #"hello", 5)
check("string length zero byte", #"a\0b", 3)
check("table length", #{1, 2, 3}, 3)
check("len ignored on table", #setmetatable({1, 2}, {__len = function() return 99 end}), 2)
check_error("length of number", function() local n = 5 return #n end, "attempt to get length of local 'n' (a number value)")

-- Numeric for loops: coercion, steps, errors.
local function collect(a, b, c)
  local out = {}
  if c then for i = a, b, c do out[#out + 1] = i end else for i = a, b do out[#out + 1] = i end end
  return out
end
check("for up", collect(1, 3), {1, 2, 3})
check("for down", collect(3, 1, -1), {3, 2, 1})
check("for fraction", collect(0, 1, 0.5), {0, 0.5, 1})
check("for empty", collect(2, 1), {})
check("for string bounds", collect("1", "3"), {1, 2, 3})
check("for string step", collect(1, 5, "2"), {1, 3, 5})
check("for string index type", type(collect("1", "1")[1]), "number")
local zero_step = 0
for i = 1, 0, 0 do
  zero_step = zero_step + 1
  if zero_step == 5 then break end
end
check("zero step loops until broken", zero_step, 5)
local never = 0
for i = 0, 1, 0 do never = never + 1 end
check("zero step upward never runs", never, 0)
check_error("for initial", function() for i = "x", 2 do end end, "'for' initial value must be a number")
check_error("for limit", function() for i = 1, {} do end end, "'for' limit must be a number")
check_error("for step", function() for i = 1, 2, nil do end end, "'for' step must be a number")
local loop_var = {}
for i = 1, 3 do i = i * 10 loop_var[#loop_var + 1] = i end
check("loop variable copy", loop_var, {10, 20, 30})

-- Generic for with a stateful iterator and early end.
local seen = {}
for k, v in ipairs({"a", "b", nil, "d"}) do seen[k] = v end
check("ipairs stops at nil", seen, {"a", "b"})
local function range(n)
  return function(state, i) if i < state then return i + 1, i * 2 end end, n, 0
end
local sum = 0
for i, d in range(4) do sum = sum + i + d end
check("generic for", sum, 1 + 2 + 3 + 4 + 0 + 2 + 4 + 6)

summary()
