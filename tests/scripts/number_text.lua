dofile("lib/check.lua")

-- Numbers turn into text as "%.14g" does; integers below 1e14 take a shortcut that
-- must agree with it at and around its edges.
local values = {
  0, -0, 1, -1, 7, 10, 99, 100, 123456789, -123456789,
  2 ^ 31, -2 ^ 31, 2 ^ 32, 2 ^ 46,
  99999999999999, -99999999999999, 1e14, -1e14, 1e14 + 1, 123456789012345,
  2 ^ 53, -2 ^ 53, 2 ^ 63, 2 ^ 64, 1e300,
  0.5, -0.5, 1.5, 1e-5, 3.14159265358979, 1 / 3, 1e13 + 0.5,
  1 / 0, -1 / 0,
}
for _, v in ipairs(values) do
  local want = string.format("%.14g", v)
  check("tostring " .. want, tostring(v), want)
  check("concat " .. want, "" .. v, want)
end
-- Every digit count, at both ends, and the joins of the two-digit and eight-digit
-- groups (zeros inside, values just past 32 bits).
for e = 1, 14 do
  for _, v in ipairs({10 ^ e - 1, 10 ^ e, 10 ^ e + 1, -(10 ^ e - 1), 10 ^ e + 7, 10 ^ e * 3 + 50}) do
    if v < 1e14 then check("digits " .. string.format("%.14g", v), tostring(v), string.format("%.14g", v)) end
  end
end
for _, v in ipairs({4294967295, 4294967296, 4294967297, 2 ^ 32 + 100000000, 12345600000001, 100000000 * 7 + 9}) do
  check("wide " .. string.format("%.14g", v), tostring(v), string.format("%.14g", v))
end
check("minus zero", tostring(-0), string.format("%.14g", -0))
check("nan", tostring(0 / 0), string.format("%.14g", 0 / 0))

-- Numeric keys built from numbers stay the same strings.
local t = {}
for i = -50, 50 do t["k" .. i * 1000003] = i end
local found = 0
for i = -50, 50 do if t["k" .. string.format("%.14g", i * 1000003)] == i then found = found + 1 end end
check("keys from numbers", found, 101)

summary()
