-- Bitwise operators: 32-bit forms, unsigned results, shift counts, coercion, metamethods.
dofile("lib/check.lua")

-- Operands go through locals so the results come from the VM, not from constant folding.
local function v(x) return x end
local cases = {
  {"and", v(5) & v(3), 1},
  {"or", v(5) | v(3), 7},
  {"xor", v(5) ^^ v(3), 6},
  {"not zero", ~v(0), 4294967295},
  {"not bang", !v(0), 4294967295},
  {"not max", ~v(4294967295), 0},
  {"and minus one", v(-1) & v(-1), 4294967295},
  {"and max minus one", v(4294967295) & v(-1), 4294967295},
  {"shl 31", v(1) << v(31), 2147483648},
  {"shl 32 wraps count", v(1) << v(32), 1},
  {"shl 33", v(1) << v(33), 2},
  {"shl -1 is 31", v(1) << v(-1), 2147483648},
  {"shl drops high bits", v(0x80000001) << v(1), 2},
  {"shr fills zeros", v(-8) >> v(1), 2147483644},
  {"shr 33", v(1) >> v(33), 0},
  {"shr -1 by 28", v(-1) >> v(28), 15},
  {"truncate positive", v(2.9) | v(0), 2},
  {"truncate negative", v(-2.9) | v(0), 4294967294},
  {"2^32 wraps", v(4294967296) | v(0), 0},
  {"huge is -2^63", v(1e300) | v(0), 0},
  {"inf", v(math.huge) | v(0), 0},
  {"nan", v(0 / 0) | v(0), 0},
  {"negative zero", v(-0.0) | v(0), 0},
  {"string operand", v("12") & v(10), 8},
  {"hex string", v("0xff") ~= nil and (v("0xff") & v(0x0f)), 15},
  {"both strings", v("6") ^^ v("3"), 5},
}
for _, c in ipairs(cases) do check(c[1], c[2], c[3]) end
check("never negative", (v(-5) & v(-5)) >= 0, true)
check("constant folding agrees", ~0, ~v(0))
check("folded shift agrees", 1 << 32, v(1) << v(32))
check("folded truncation agrees", -2.9 | 0, v(-2.9) | v(0))

-- Non-numeric operands use the events, else the arithmetic error.
local mt = {
  __and = function(a, b) return "and" end, __or = function(a, b) return "or" end,
  __xor = function(a, b) return "xor" end, __shl = function(a, b) return "shl" end,
  __shr = function(a, b) return "shr" end, __not = function(a, b) return rawequal(a, b) and "not" end,
}
local o = setmetatable({}, mt)
check("__and", o & 1, "and")
check("__or on right", 1 | o, "or")
check("__xor", o ^^ o, "xor")
check("__shl", o << 2, "shl")
check("__shr", 2 >> o, "shr")
check("__not gets operand twice", ~o, "not")
check_error("table without event", function() local t = {} return t & 1 end, "attempt to perform arithmetic on local 't' (a table value)")
check_error("bad string", function() local s = "abc" return 1 | s end, "attempt to perform arithmetic on local 's' (a string value)")
check_error("not of nil", function() local n return ~n end, "attempt to perform arithmetic on local 'n' (a nil value)")

summary()
