-- string.format: each conversion with its integer cutting rules, flags, width
-- and precision limits, %q read-back, long %s items, and the error texts.
dofile("lib/check.lua")

local fmt = string.format

-- {format, argument, result}
local conversions = {
  -- %d and %i: cut toward zero to 32 bits; out of range is the most negative value
  {"%d", 3, "3"}, {"%d", -3.7, "-3"}, {"%d", 3.99, "3"}, {"%i", 7, "7"},
  {"%d", 2147483647, "2147483647"}, {"%d", 2147483647.5, "2147483647"},
  {"%d", -2147483648, "-2147483648"}, {"%d", 3e9, "-2147483648"}, {"%d", -3e9, "-2147483648"},
  {"%d", 1 / 0, "-2147483648"}, {"%d", "10", "10"},
  {"%5d", 42, "   42"}, {"%-5d|", 42, "42   |"}, {"%05d", -42, "-0042"}, {"%+d", 5, "+5"},
  {"% d", 5, " 5"}, {"%.3d", 7, "007"}, {"%-----d", 1, "1"},
  -- %o %u %x %X: cut to 64 bits, low 32 bits shown
  {"%u", 3e9, "3000000000"}, {"%u", -1, "4294967295"}, {"%x", 255, "ff"}, {"%X", 255, "FF"},
  {"%x", -1, "ffffffff"}, {"%x", 2 ^ 32 + 5, "5"}, {"%o", 8, "10"}, {"%#x", 255, "0xff"},
  {"%#o", 8, "010"}, {"%08X", 3054, "00000BEE"}, {"%x", 15.9, "f"},
  -- %c: a 32-bit integer as a byte; a zero byte ends the item
  {"%c", 65, "A"}, {"%c", 65.9, "A"}, {"%5c", 65, "    A"}, {"%-3c|", 66, "B  |"}, {"%c", 0, ""},
  -- floating conversions
  {"%e", 12345.678, "1.234568e+04"}, {"%E", 12345.678, "1.234568E+04"}, {"%.2f", 3.14159, "3.14"},
  {"%f", 1, "1.000000"}, {"%g", 0.0001, "0.0001"}, {"%g", 1e20, "1e+20"}, {"%G", 1e-10, "1E-10"},
  {"%g", 100000, "100000"}, {"%g", 1e6, "1e+06"}, {"%10.3f", 3.14159, "     3.142"},
  {"%-8.1e|", 1.5, "1.5e+00 |"}, {"%+.1f", 2.25, "+2.2"},
  -- %s
  {"%s", "hi", "hi"}, {"%5s", "hi", "   hi"}, {"%-5s|", "hi", "hi   |"}, {"%.2s", "hello", "he"},
  {"%5.2s|", "abc", "   ab|"}, {"%s", 12, "12"}, {"%s", 1.5, "1.5"}, {"%s", "", ""},
  {"%s", "a\0b", "a"},
  -- %q
  {"%q", "plain", '"plain"'}, {"%q", 12, '"12"'}, {"%q", "", '""'},
  {"%q", 'a"b\\c\nd\re\0f', '"a\\"b\\\\c\\\nd\\re\\000f"'},
}
for _, c in ipairs(conversions) do
  check("format " .. c[1] .. " of " .. tostring(c[2]), fmt(c[1], c[2]), c[3])
end

-- several items, literal text, "%%"
check("two items", fmt("%s=%d", "x", 5), "x=5")
check("percent after an item", fmt("%d%%", 50), "50%")
check("percent alone", fmt("100%%"), "100%")
check("percent with width", fmt("[%5.1f%%]", 99.44), "[ 99.4%]")
check("no items", fmt("plain text"), "plain text")
check("extra arguments are ignored", fmt("%d", 1, 2), "1")
check("long literal text", fmt(string.rep("ab", 600)), string.rep("ab", 600))
local many_args, many_want = {}, {}
for i = 1, 50 do many_args[i] = i; many_want[i] = i .. "," end
check("many items", fmt(string.rep("%d,", 50), unpack(many_args)), table.concat(many_want))

-- long %s items: without precision they go in whole; with one they are cut
local long = string.rep("x", 150)
check("precision cuts a long string", fmt("%.2s", long), "xx")
check("width alone keeps a long string whole", fmt("%5s", long), long)
check("flags and width ignored for a long string", fmt("%-99s|", long), long .. "|")
check("long string keeps its zero bytes", #fmt("%s", string.rep("a\0", 60)), 120)
check("string of 98 bytes is padded", fmt("%99s", string.rep("y", 98)), " " .. string.rep("y", 98))
check("widest padding", fmt("%-99s|", "a"), "a" .. string.rep(" ", 98) .. "|")

-- the item buffer holds the widest conversions the limits allow
check("widest fixed", #fmt("%99.99f", 1), 101)
check("largest fixed", #fmt("%99.99f", 1e308), 409)
check("largest negative fixed", #fmt("%99.99f", -1e308), 410)
check("largest fixed starts right", string.sub(fmt("%.0f", 1e308), 1, 5), "10000")

-- %q reads back as the same string, for every byte value
local bytes = {}
for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
local every = table.concat(bytes)
local quoted = fmt("%q", every)
local back = loadstring("return " .. quoted)
check("quoted every byte loads", type(back), "function")
check("quoted every byte reads back", back and back(), every)
check("quoted interpolation marker stays text", loadstring("return " .. fmt("%q", "a\\$b\\"))(), "a\\$b\\")

-- errors
local format_errors = {
  {{"%d"}, "bad argument #2 to 'format' (no value)"},
  {{"%s %s", "a"}, "bad argument #3 to 'format' (no value)"},
  {{"%d", "x"}, "number expected, got string"},
  {{"%s", {}}, "string expected, got table"},
  {{n = 2, "%q", nil}, "string expected, got nil"},
  {{"%y", 1}, "invalid option '%y' to 'format'"},
  {{"%5", 1}, "invalid option '%\\0' to 'format'"}, -- the format's end reads as a zero byte
  {{"%\0", 1}, "invalid option '%\\0' to 'format'"},
  {{"%\200", 1}, "invalid option '%\\200' to 'format'"},
  {{"%------d", 1}, "invalid format (repeated flags)"},
  {{"%123d", 1}, "invalid format (width or precision too long)"},
  {{"%1.123f", 1}, "invalid format (width or precision too long)"},
  {{"%.123f", 1}, "invalid format (width or precision too long)"},
  {{}, "bad argument #1 to 'format' (string expected, got no value)"},
}
for i, c in ipairs(format_errors) do
  local args = c[1]
  check_error("format error " .. i, function() return string.format(unpack(args, 1, args.n or #args)) end, c[2])
end

summary()
