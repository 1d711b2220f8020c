-- The string library's plain functions: positions, clamping, byte values,
-- the string metatable, argument conversion and the argument errors.
dofile("lib/check.lua")

local s = "hello"

-- sub: negative positions count from the end; out-of-range ends are clamped.
local sub_cases = {
  {2, nil, "ello"}, {2, 3, "el"}, {-3, nil, "llo"}, {-3, -2, "ll"},
  {0, nil, "hello"}, {10, nil, ""}, {3, 2, ""}, {-100, 2, "he"},
  {2, 100, "ello"}, {-1, -1, "o"}, {5, 5, "o"}, {6, 10, ""},
}
for _, c in ipairs(sub_cases) do
  local got = c[2] and string.sub(s, c[1], c[2]) or string.sub(s, c[1])
  check("sub(" .. c[1] .. "," .. tostring(c[2]) .. ")", got, c[3])
end
check("sub of empty", string.sub("", 1), "")
check("sub keeps zero bytes", string.sub("a\0b\0c", 2, 4), "\0b\0")

-- byte: i defaults to 1, j to i; an empty interval gives no values at all.
local byte_cases = {
  {{"ABC"}, {65}}, {{"ABC", 2}, {66}}, {{"ABC", -1}, {67}},
  {{"ABC", 1, -1}, {65, 66, 67}}, {{"ABC", -2, 10}, {66, 67}},
  {{"ABC", 4}, {}}, {{"", 1}, {}}, {{"ABC", 0}, {}}, {{"ABC", 3, 2}, {}},
  {{"\000\255"}, {0}}, {{"\000\255", 2}, {255}},
}
for i, c in ipairs(byte_cases) do
  local args = c[1]
  check("byte case " .. i, {string.byte(args[1], args[2], args[3])}, c[2])
  check("byte count " .. i, select("#", string.byte(args[1], args[2], args[3])), #c[2])
end
check_error("byte slice beyond the stack", function() return string.byte(string.rep("a", 9000), 1, -1) end,
  "string slice too long")
check("byte of a long slice that fits", select("#", string.byte(string.rep("a", 500), 1, -1)), 500)

-- char: whole numbers 0..255, anything else an argument error.
check("char", string.char(72, 105), "Hi")
check("char of nothing", string.char(), "")
check("char extremes", {string.byte(string.char(0, 255), 1, 2)}, {0, 255})
check_error("char above 255", function() return string.char(256) end, "invalid value")
check_error("char below 0", function() return string.char(-1) end, "invalid value")
check_error("char names the argument", function() return string.char(65, 300) end, "bad argument #2 to 'char'")
check_error("char of a word", function() return string.char("x") end, "number expected, got string")

-- round trip of every byte value
local all = {}
for i = 0, 255 do all[#all + 1] = i end
local every_byte = string.char(unpack(all))
check("every byte length", #every_byte, 256)
check("every byte round trip", {string.byte(every_byte, 1, -1)}, all)

-- rep, reverse, len, upper, lower
local simple_cases = {
  {"rep 3", string.rep("ab", 3), "ababab"},
  {"rep 0", string.rep("x", 0), ""},
  {"rep negative", string.rep("x", -1), ""},
  {"rep of empty", string.rep("", 5), ""},
  {"rep 1", string.rep("xyz", 1), "xyz"},
  {"reverse", string.reverse("abc"), "cba"},
  {"reverse empty", string.reverse(""), ""},
  {"reverse with zero", string.reverse("a\0b"), "b\0a"},
  {"len", string.len("hello"), 5},
  {"len empty", string.len(""), 0},
  {"len with zeros", string.len("a\0b\0"), 4},
  {"upper", string.upper("Hello World 1!"), "HELLO WORLD 1!"},
  {"lower", string.lower("Hello World 1!"), "hello world 1!"},
  {"upper keeps zero bytes", string.upper("a\0b"), "A\0B"},
  {"lower of empty", string.lower(""), ""},
}
for _, c in ipairs(simple_cases) do check(c[1], c[2], c[3]) end
check("rep builds long strings", #string.rep("abc", 1000), 3000)
check("rep long content", string.sub(string.rep("abc", 1000), 2998), "abc")
-- A result past the string size limit is refused at once, not after gigabytes.
check_error("rep past the size limit", function() return string.rep(("x"):rep(65536), 65537) end,
  "string length overflow")
check_error("rep just past the size limit", function() return string.rep("ab", 2^31 - 1) end, "string length overflow")
check("rep of empty many times", string.rep("", 2^31 - 1), "")
check("reverse long", string.reverse(string.rep("ab", 400)), string.rep("ba", 400))

-- numbers are accepted where strings are expected
check("len of a number", string.len(1234), 4)
check("rep of a number", string.rep(5, 2), "55")
check("upper of a fraction", string.upper(1.5), "1.5")

-- the string metatable makes the functions methods of every string
check("method upper", ("abc"):upper(), "ABC")
check("method on a variable", s:len(), 5)
check("method with arguments", s:sub(2, 3), "el")
check("metatable __index", getmetatable("").__index, string)
check("gfind is gmatch", string.gfind, string.gmatch)

-- argument errors name the function and the expected type
check_error("len without argument", function() return string.len() end, "bad argument #1 to 'len' (string expected, got no value)")
check_error("rep without count", function() return string.rep("x") end, "number expected, got no value")
check_error("sub without start", function() return string.sub("x") end, "number expected, got no value")
check_error("upper of a table", function() return string.upper({}) end, "string expected, got table")

-- dump: a script function becomes a binary chunk that loads back
local dumped = string.dump(function(a, b) return a * 2 + (b or 0) end)
check("dump starts with the signature", string.sub(dumped, 1, 4), "\27Lua")
local loaded = loadstring(dumped)
check("dumped function runs", loaded and loaded(21), 42)
check("dumped function with two arguments", loaded and loaded(1, 5), 7)
check_error("dump of a native function", function() return string.dump(print) end, "unable to dump given function")
check_error("dump of a non-function", function() return string.dump(1) end, "function expected, got number")

summary()
