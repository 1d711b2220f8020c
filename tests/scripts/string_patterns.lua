-- Pattern matching: find (plain and patterned), match, gmatch, gsub with every
-- kind of replacement, the empty-match rule, and every pattern error text.
dofile("lib/check.lua")

local function pack(...) return {n = select("#", ...), ...} end

-- find: {subject, pattern, init, plain, results...}
local find_cases = {
  {"hello world", "o", nil, nil, 5, 5},
  {"hello world", "o", 6, nil, 8, 8},
  {"hello world", "o", -4, nil, 8, 8},
  {"hello world", "o", -3, nil, nil},
  {"hello world", "wor", nil, nil, 7, 9},
  {"hello", "l+", nil, nil, 3, 4},
  {"a.b", ".", 1, true, 2, 2},
  {"a.b", "%.", nil, nil, 2, 2},
  {"a+b", "+", 1, true, 2, 2},
  {"a[b", "[", 1, true, 2, 2},
  {"abc", "", nil, nil, 1, 0},
  {"abc", "", 10, nil, 4, 3},
  {"abc", "", -10, nil, 1, 0},
  {"abc", "b", 10, nil, nil},
  {"abc", "^b", nil, nil, nil},
  {"abc", "^a", nil, nil, 1, 1},
  {"abcabc", "^b", 2, nil, 2, 2},
  {"key = value", "(%w+) = (%w+)", nil, nil, 1, 11, "key", "value"},
  {"aaa", "aaaa", nil, nil, nil},
  {"abab", "bab", nil, nil, 2, 4},
  {"a\0b", "\0", nil, nil, 2, 2},
  {"xx^a", "^a", 1, true, 3, 4},
}
for i, c in ipairs(find_cases) do
  local want = {}
  for k = 5, 8 do want[k - 4] = c[k] end
  check("find case " .. i, {string.find(c[1], c[2], c[3], c[4])}, want)
end

-- Each of the ten special bytes makes find match a pattern rather than search for
-- the text; searching for the text would answer differently in every case.
local special_cases = {
  {"a$", "a$"}, {"a*", "a*", 1, 1}, {"a?", "a?", 1, 1}, {"xa", ".", 1, 1},
  {"(a)", "(a)", 2, 2, "a"}, {"[a]", "[a]", 2, 2}, {"a-", "a-", 1, 0}, {"x^", "^", 1, 0},
  {"a+", "a+", 1, 1}, {"a%", "%a", 1, 1},
}
for _, c in ipairs(special_cases) do
  check("find with special " .. c[2], {string.find(c[1], c[2])}, {c[3], c[4], c[5]})
end

-- match: {subject, pattern, init, results...}
local match_cases = {
  {"hello 123 world", "%d+", nil, "123"},
  {"key=val", "(%w+)=(%w+)", nil, "key", "val"},
  {"hello", "()ll()", nil, 3, 5},
  {"hello", "xyz", nil, nil},
  {"  trim me  ", "^%s*(.-)%s*$", nil, "trim me"},
  {"abcb", "b", 3, "b"},
  {"abc", "b", 3, nil},
  {"THE (quick) fox", "%((%a+)%)", nil, "quick"},
  {"f(a(b)c)d", "%b()", nil, "(a(b)c)"},
  {"f(a(b)c", "%b()", nil, "(b)"},
  {"say 'it' now", "%b''", nil, "'it'"},
  {"hello world", "%f[%w]%w+", 2, "world"},
  {"aaab", "a*", nil, "aaa"},
  {"aaab", "a-b", nil, "aaab"},
  {"b", "a*b", nil, "b"},
  {"aaab", "a+", nil, "aaa"},
  {"b", "a+", nil, nil},
  {"ab", "a?b", nil, "ab"},
  {"b", "a?b", nil, "b"},
  {"<a><b>", "<.->", nil, "<a>"},
  {"<a><b>", "<.*>", nil, "<a><b>"},
  {"hello", "lo$", nil, "lo"},
  {"hello", "l$", nil, nil},
  {"a$b", "a$b", nil, "a$b"},
  {"a^b", "a^b", nil, "a^b"},
  {"abab", "(ab)%1", nil, "ab"},
  {[[say "hi" ok]], [[(["'])(.-)%1]], nil, '"', "hi"},
  {"x = 10", "()=()", nil, 3, 4},
  {"date: 2024-01-31", "(%d+)-(%d+)-(%d+)", nil, "2024", "01", "31"},
  {"nested ((x))", "(%((%b())%))", nil, "((x))", "(x)"},
  {"abc", "", nil, ""},
  {"abc", "(a)(b)(c)", nil, "a", "b", "c"},
  {"abc", "((a)(b))", nil, "ab", "a", "b"},
}
for i, c in ipairs(match_cases) do
  local want = {}
  for k = 4, 8 do want[k - 3] = c[k] end
  check("match case " .. i, {string.match(c[1], c[2], c[3])}, want)
end

-- frontiers at the subject's edges see a zero byte outside it
check("frontier at the start", {string.find("abc", "%f[%a]")}, {1, 0})
check("frontier at the end", {string.find("abc", "%f[%z]")}, {4, 3})
check("frontier replaces words", {string.gsub("THE (quick) fox", "%f[%a]%a+", "X")}, {"X (X) X", 3})

-- classes: counted over a subject holding one example of each kind
local sample = "aZ5 ,\0\t\n"
local class_counts = {
  {"%a", 2}, {"%c", 3}, {"%d", 1}, {"%l", 1}, {"%p", 1}, {"%s", 3},
  {"%u", 1}, {"%w", 3}, {"%x", 2}, {"%z", 1}, {".", 8},
  {"%A", 6}, {"%C", 5}, {"%D", 7}, {"%S", 5}, {"%W", 5}, {"%Z", 7},
  {"%%", 0}, {"%,", 1}, {"%.", 0},
}
for _, c in ipairs(class_counts) do
  check("class " .. c[1], select(2, string.gsub(sample, c[1], "")), c[2])
end

-- sets: {pattern, subject, count of bytes in the set}
local set_counts = {
  {"[%a_]", "a_1", 2}, {"[^%d]", "a1b2", 2}, {"[]]", "a]b", 1}, {"[^]]", "a]b", 2},
  {"[a-c]", "abcd", 3}, {"[a-]", "a-b", 2}, {"[%]]", "]]x", 2}, {"[%-a]", "-ab", 2},
  {"[%s%d]", "a 1\t", 3}, {"[^a-z]", "aB1z", 2}, {"[.]", "a.b", 1}, {"[%a-]", "a-1", 2},
}
for _, c in ipairs(set_counts) do
  check("set " .. c[1] .. " over " .. c[2], select(2, string.gsub(c[2], c[1], "")), c[3])
end

-- captures: 32 are allowed, 33 are too many
local subject32 = string.rep("x", 32)
local r = pack(string.match(subject32, string.rep("(.)", 32)))
check("32 captures", r.n, 32)
check("32nd capture", r[32], "x")
check_error("33 captures", function() return string.match(string.rep("x", 33), string.rep("(.)", 33)) end,
  "too many captures")

-- deep patterns end in a clear error, long flat ones still match
local deep = string.rep("a", 1000)
check_error("deep optional chain", function() return string.match(deep, string.rep("a?", 1000)) end,
  "pattern too complex")
check("a chain of 150 optional items", #string.match(deep, string.rep("a?", 150)), 150)
check("long literal pattern", string.match(deep, deep) == deep, true)
check("long class run", #string.match(deep .. "b", "a*"), 1000)
check("long backtracking run", string.match(deep .. "b", ".*b"), deep .. "b")

-- every pattern error text
local pattern_errors = {
  {"%", "malformed pattern (ends with '%')"},
  {"a%", "malformed pattern (ends with '%')"},
  {"[a", "malformed pattern (missing ']')"},
  {"[a%", "malformed pattern (missing ']')"},
  {"[", "malformed pattern (missing ']')"},
  {"[^", "malformed pattern (missing ']')"},
  {"[]", "malformed pattern (missing ']')"},
  {"%f", "missing '[' after '%f' in pattern"},
  {"%fa", "missing '[' after '%f' in pattern"},
  {"%f[a", "malformed pattern (missing ']')"},
  {"%b", "unbalanced pattern"},
  {"%ba", "unbalanced pattern"},
  {"a)", "invalid pattern capture"},
  {"(a))", "invalid pattern capture"},
  {"%1", "invalid capture index"},
  {"%0", "invalid capture index"},
  {"(a%1)", "invalid capture index"},
  {"(a)%2", "invalid capture index"},
  {"(a", "unfinished capture"},
  {"(a)(b", "unfinished capture"},
}
for _, c in ipairs(pattern_errors) do
  check_error("match error for " .. c[1], function() return string.match("abc", c[1]) end, c[2])
end
check_error("find error", function() return string.find("abc", "[a") end, "malformed pattern (missing ']')")
check_error("gsub error", function() return string.gsub("abc", "(", "%1") end, "unfinished capture")
check_error("gmatch error", function() for _ in string.gmatch("abc", "%") do end end, "malformed pattern")

-- gmatch: all matches in order; an empty match advances by one byte; "^" is literal
local function collect(subject, pattern)
  local out = {}
  for a, b in string.gmatch(subject, pattern) do
    out[#out + 1] = b and (tostring(a) .. "=" .. tostring(b)) or a
  end
  return out
end
local gmatch_cases = {
  {"one two  three", "%a+", {"one", "two", "three"}},
  {"a=1, b=2", "(%w+)=(%w+)", {"a=1", "b=2"}},
  {"abc", "x*", {"", "", "", ""}},
  {"abc", ".", {"a", "b", "c"}},
  {"^a^a", "^a", {"^a", "^a"}},
  {"aXbX", "()X", {2, 4}},
  {"", "x*", {""}},
  {"abc", "b*", {"", "b", "", ""}},
  {"nothing", "%d", {}},
}
for _, c in ipairs(gmatch_cases) do
  check("gmatch " .. c[2] .. " over " .. c[1], collect(c[1], c[2]), c[3])
end
local it = string.gmatch("ab", ".")
check("gmatch iterator first", it(), "a")
check("gmatch iterator second", it(), "b")
check("gmatch iterator exhausted", it(), nil)
check("gmatch iterator stays exhausted", it(), nil)

-- gsub with string and number replacements: {subject, pattern, repl, n, result, count}
local gsub_cases = {
  {"hello world", "o", "0", nil, "hell0 w0rld", 2},
  {"hello world", "o", "0", 1, "hell0 world", 1},
  {"abc", "%w", "x", 0, "abc", 0},
  {"abc", "%w", "x", -1, "abc", 0},
  {"hello", "", "-", nil, "-h-e-l-l-o-", 6},
  {"", "", "-", nil, "-", 1},
  {"abc", "%w*", "-", nil, "--", 2},
  {"abc", "b*", "X", nil, "XaXXcX", 4},
  {"aaa", "^a", "b", nil, "baa", 1},
  {"hello", "^", ">", nil, ">hello", 1},
  {"hello", "$", "<", nil, "hello<", 1},
  {"hello world", "(%w+)", "<%1>", nil, "<hello> <world>", 2},
  {"abc", "%w", "%0%0", nil, "aabbcc", 3},
  {"abc", "b", "%1", nil, "abc", 1},
  {"abc", "b", "%%", nil, "a%c", 1},
  {"abc", "b", "%x", nil, "axc", 1},
  {"abc", "b", "[%]", nil, "a[]c", 1},
  {"hello world", "(%w+) (%w+)", "%2 %1", nil, "world hello", 1},
  {"abc", "()b", "%1", nil, "a2c", 1},
  {"abc", "b", 5, nil, "a5c", 1},
  {"a.b.c", "%.", "/", nil, "a/b/c", 2},
  {"abc", "x", "y", nil, "abc", 0},
  {"x^2", "^x", "y", nil, "y^2", 1},
}
for i, c in ipairs(gsub_cases) do
  check("gsub case " .. i, {string.gsub(c[1], c[2], c[3], c[4])}, {c[5], c[6]})
end
check_error("gsub replacement capture that does not exist",
  function() return string.gsub("abc", "(b)", "%2") end, "invalid capture index")
check("gsub count is a number", type(select(2, string.gsub("aa", "a", "b"))), "number")
check("gsub long result", string.gsub(string.rep("a", 2000), "a", "bc"), string.rep("bc", 2000))

-- gsub with a table: the first capture (or the whole match) is the key
local vars = {name = "Bob", age = 42, off = false}
local table_cases = {
  {"$name is $age", "%$(%w+)", "Bob is 42", 2},
  {"$name $missing", "%$(%w+)", "Bob $missing", 2},
  {"$off!", "%$(%w+)", "$off!", 1},
  {"name", "%w+", "Bob", 1},
}
for i, c in ipairs(table_cases) do
  check("gsub table case " .. i, {string.gsub(c[1], c[2], vars)}, {c[3], c[4]})
end
local upper_index = setmetatable({}, {__index = function(_, k) return string.upper(k) end})
check("gsub table with __index", string.gsub("a b", "%a", upper_index), "A B")
check_error("gsub table value of a bad type", function() return string.gsub("x", "x", {x = {}}) end,
  "invalid replacement value (a table)")

-- gsub with a function: all captures in, one result out
check("gsub function with a number result", {string.gsub("1 2 3", "%d", function(d) return d * 2 end)},
  {"2 4 6", 3})
check("gsub function returning nil keeps the match",
  string.gsub("abc", "%w", function(c) if c == "b" then return "B" end end), "aBc")
check("gsub function returning false keeps the match", string.gsub("abc", "b", function() return false end), "abc")
check("gsub function gets every capture",
  string.gsub("k=v, x=y", "(%w)=(%w)", function(a, b) return b .. "=" .. a end), "v=k, y=x")
check("gsub function gets the whole match", string.gsub("ab", "%w", function(m) return "<" .. m .. ">" end),
  "<a><b>")
check("gsub function gets position captures", string.gsub("ab", "()%w", function(p) return p end), "12")
local seen = {}
string.gsub("abc", "", function(m) seen[#seen + 1] = m end)
check("gsub function on empty matches", #seen, 4)
check_error("gsub function returning a boolean", function() return string.gsub("x", "x", function() return true end) end,
  "invalid replacement value (a boolean)")
check_error("gsub function raising", function() return string.gsub("x", "x", function() error("boom") end) end, "boom")

-- gsub's argument rules
check_error("gsub with a boolean replacement", function() return string.gsub("abc", "b", true) end,
  "string/function/table expected")
check_error("gsub without a replacement", function() return string.gsub("abc", "b") end,
  "string/function/table expected")

summary()
