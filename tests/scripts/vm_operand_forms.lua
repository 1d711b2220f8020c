-- Instructions whose operands are a register and a constant, or two registers, run
-- through handlers that know the kinds; each must still test what a register holds
-- and take the generic way (coercion, metamethods, errors) when it is no number,
-- table or string as hoped, with the operands in their order.
dofile("lib/check.lua")

-- Metamethods see both operands in order, the constant included.
local seen = {}
local meta = {}
for _, event in ipairs({"add", "sub", "mul", "div", "mod", "lt", "le"}) do
  meta["__" .. event] = function(x, y)
    seen[#seen + 1] = event .. ":" .. (x == seen and "o" or tostring(x)) .. "," .. (y == seen and "o" or tostring(y))
    return true
  end
end
setmetatable(seen, meta)
local o, other = seen, setmetatable({}, meta)
local _ = {o + 2, o - 3, o * 4, o / 5, o % 6, o + o, o - o, o * o, o / o}
check("arithmetic metamethods", {unpack(seen)}, {
  "add:o,2", "sub:o,3", "mul:o,4", "div:o,5", "mod:o,6", "add:o,o", "sub:o,o", "mul:o,o", "div:o,o"})
for k in pairs({unpack(seen)}) do seen[k] = nil end
check("order metamethods of two tables", {o < other, o <= other}, {true, true})
check("order metamethods called", #seen, 2)
check_error("order of a table and a constant", function() return o < 1 end, "attempt to compare table with number")
check_error("order of a table and a constant, <=", function() return o <= 1 end, "attempt to compare table with number")

-- Numeric strings in a register are coerced; other values fail with their name.
local s, n, ten = "10", 4, 10
local cases = {
  {"string + constant", function() return s + 1 end, 11},
  {"string - constant", function() return s - 1 end, 9},
  {"string * constant", function() return s * 2 end, 20},
  {"string / constant", function() return s / 4 end, 2.5},
  {"string % constant", function() return s % 3 end, 1},
  {"string % negative constant", function() return s % -3 end, -2},
  {"register + string", function() return n + s end, 14},
  {"string / register", function() return s / n end, 2.5},
  {"mod of fractions", function() return 5.5 % 2 end, 1.5},
  {"number register == constant", function() return ten == 10 end, true},
  {"numeric string == number", function() return s == 10 end, false},
  {"made string == constant", function() local x = "a" .. "b" return x == "ab" end, true},
  {"number == string constant", function() return ten == "10" end, false},
  {"table with __eq == constant", function() local t = setmetatable({}, {__eq = function() return true end}) return t == 1 end, false},
  {"nil == constant", function() local x return x == 0 end, false},
  {"false == constant 0", function() local x = false return x == 0 end, false},
  {"nan < constant", function() local x = 0 / 0 return x < 1 end, false},
  {"nan <= constant", function() local x = 0 / 0 return x <= 1 end, false},
  {"strings in order", function() local a, b = "a", "b" return a < b and a <= b and not (b <= a) end, true},
  {"register < constant", function() return n < 5 and n <= 4 and not (n < 4) end, true},
}
for _, c in ipairs(cases) do check(c[1], c[2](), c[3]) end

local errors = {
  {"register + constant", function() local t = {} return t + 1 end, "attempt to perform arithmetic on local 't' (a table value)"},
  {"register * register", function() local b = true return n * b end, "attempt to perform arithmetic on local 'b' (a boolean value)"},
  {"field % constant", function() local t = {} return t.x % 2 end, "attempt to perform arithmetic on field 'x' (a nil value)"},
  {"string < constant", function() return s < 1 end, "attempt to compare string with number"},
  {"field of nil", function() local v return v.x end, "attempt to index local 'v' (a nil value)"},
  {"index of a number", function() return n[n] end, "attempt to index upvalue 'n' (a number value)"},
  {"field assignment to a number", function() local v = 1 v.x = n end, "attempt to index local 'v' (a number value)"},
  {"method of nil", function() local t = {} return t:missing() end, "attempt to call method 'missing' (a nil value)"},
}
for _, c in ipairs(errors) do check_error(c[1], c[2], c[3]) end

-- Table reads and writes by a string constant or a register key, raw and through
-- __index / __newindex.
local log = {}
local proxy = setmetatable({}, {
  __index = function(_, k) return "got " .. tostring(k) end,
  __newindex = function(_, k, v) log[#log + 1] = tostring(k) .. "=" .. tostring(v) end,
})
local key, value = "x", 7
proxy.x = value
proxy[key] = n
proxy[1] = value
check("assignments through __newindex", log, {"x=7", "x=4", "1=7"})
check("reads through __index", {proxy.y, proxy[key], proxy[2]}, {"got y", "got x", "got 2"})
local plain = {x = 1, 10, 20}
plain.x = plain.x + 1
plain[n - 3] = plain[n - 2] + 1
plain.y = value
check("raw reads and writes", {plain.x, plain[1], plain[2], plain.y}, {2, 21, 20, 7})
check("string methods", s:rep(2), "1010")
local object
object = setmetatable({}, {__index = {name = function(self) return self == object end}})
check("method through an __index table", object:name(), true)

-- Each comparison in both senses: as a condition the jump is taken when it is false,
-- negated or as a value when it is true; the handlers of the two senses are apart.
local nan = 0 / 0
local senses = {
  {"if", "if %s then return true else return false end"},
  {"if not", "if not (%s) then return false else return true end"},
  {"value", "local v = %s return v"},
  {"and", "return (%s) and true or false"},
  {"while", "local n = 0 while %s do n = n + 1 if n > 1 then break end end return n > 0"},
  {"repeat", "local n = 0 repeat n = n + 1 until not (%s) or n > 1 return n > 1"},
}
local comparisons = {
  -- expression over register a and b, the values of a and b, the truth
  {"a == 2", 2, 0, true}, {"a == 2", 3, 0, false}, {"a == 2", nan, 0, false}, {"a == 2", "2", 0, false},
  {'a == "k"', "k", 0, true}, {'a == "k"', "j", 0, false}, {'a == "k"', 1, 0, false},
  {"a < b", 1, 2, true}, {"a < b", 2, 2, false}, {"a < b", nan, 2, false}, {"a < b", "a", "b", true},
  {"a < 2", 1, 0, true}, {"a < 2", 2, 0, false}, {"a < 2", nan, 0, false},
  {"a <= b", 2, 2, true}, {"a <= b", 3, 2, false}, {"a <= b", nan, nan, false}, {"a <= b", "b", "a", false},
  {"a <= 2", 2, 0, true}, {"a <= 2", 3, 0, false}, {"a <= 2", nan, 0, false},
}
for _, c in ipairs(comparisons) do
  for _, sense in ipairs(senses) do
    local f = assert(loadstring("local a, b = ... " .. string.format(sense[2], c[1])))
    check(string.format("%s with %s, %s (%s)", c[1], tostring(c[2]), tostring(c[3]), sense[1]), f(c[2], c[3]), c[4])
  end
end

summary()
