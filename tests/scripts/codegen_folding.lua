-- Constant folding must give exactly what the virtual machine computes: every
-- operator over a grid of awkward operands is evaluated once folded at compile
-- time (literal operands) and once at run time (operands in locals).
dofile("lib/check.lua")

local operands = {
  "0", "-0", "1", "-1", "2.9", "-2.9", "3", "31", "32", "33", "-32", "0.5",
  "4294967295", "4294967296", "-4294967297", "2^53", "-2^63", "2^63", "1e300", "1e400", "-1e400",
}
local binary = {"+", "-", "*", "/", "%", "^", "&", "|", "^^", "<<", ">>"}
local unary = {"-", "~"}

local function same(a, b)
  if a ~= a then return b ~= b end
  if a == 0 and b == 0 then return 1 / a == 1 / b end  -- tell 0 from -0
  return a == b
end

-- Each operand comes from a chunk of its own: within one chunk 0 and -0 share a
-- constant, which would hide the sign.
local value = {}
for _, p in ipairs(operands) do value[p] = loadstring("return " .. p)() end

local mismatches = {}
for _, op in ipairs(binary) do
  local at_run_time = loadstring("local p, q = ... return p " .. op .. " q")
  for _, p in ipairs(operands) do
    for _, q in ipairs(operands) do
      local folded = loadstring("return (" .. p .. ") " .. op .. " (" .. q .. ")")()
      local run = at_run_time(value[p], value[q])
      if not same(folded, run) then
        mismatches[#mismatches + 1] = p .. " " .. op .. " " .. q .. ": " .. tostring(folded) .. " vs " .. tostring(run)
      end
    end
  end
end
for _, op in ipairs(unary) do
  for _, p in ipairs(operands) do
    local folded = loadstring("return " .. op .. "(" .. p .. ")")()
    local run = loadstring("local p = ... return " .. op .. "p")(value[p])
    if not same(folded, run) then
      mismatches[#mismatches + 1] = op .. p .. ": " .. tostring(folded) .. " vs " .. tostring(run)
    end
  end
end
check("folded results equal run-time results", mismatches, {})

-- the values the folding table promises
check("2 + 3", 2 + 3, 5)
check("5 & 3", 5 & 3, 1)
check("1 << 31", 1 << 31, 2147483648)
check("1 << 32", 1 << 32, 1)
check("~0", ~0, 4294967295)
check("-1 >> 28", -1 >> 28, 15)
check("1 / 0", 1 / 0, 1e400)
local nan = 0 / 0
check("0 / 0 is NaN", nan ~= nan, true)
check("-0 is zero", -0, 0)
check("7 % -3", 7 % -3, -2)

-- 0 and -0 share one constant entry, so a folded -0 must never become that entry:
-- the literal 0 written after it read as -0, and -0 after a literal 0 read as 0.
local zero_after = loadstring("local a = -0 local b = 0 return 1 / b, 1 / a")
check("literal 0 after a folded -0", {zero_after()}, {1e400, -1e400})
local minus_after = loadstring("local a = 0 local b = -0 return 1 / b, 1 / a")
check("-0 after a literal 0", {minus_after()}, {-1e400, 1e400})
check("-0 as a table key is the key 0", loadstring("local t = {[0] = 'z'} return t[-0], t[0 * -1]")(), "z")
check_error("~true fails at run time", function() return ~true end, "attempt to perform arithmetic on a boolean value")

summary()
