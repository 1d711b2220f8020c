-- Runtime error messages: the position prefix and the name and kind of the variable
-- that held the bad value, as found from the compiled code.
dofile("lib/check.lua")

-- Runs src as a chunk named "=t" and gives its error message.
local function failure(src)
  local f, e = loadstring(src, "=t")
  if not f then return "compile error: " .. e end
  local ok, msg = pcall(f)
  if ok then return "no error" end
  return msg
end

local cases = {
  -- the kinds of variable
  {"local p; return p.x", "t:1: attempt to index local 'p' (a nil value)"},
  {"return g.x", "t:1: attempt to index global 'g' (a nil value)"},
  {"local t = {} return t.x.y", "t:1: attempt to index field 'x' (a nil value)"},
  {"local t = {} t:m()", "t:1: attempt to call method 'm' (a nil value)"},
  {"local u; local f = function() return u.x end return f()", "t:1: attempt to index upvalue 'u' (a nil value)"},
  {"local t = {} t.a.b = 1", "t:1: attempt to index field 'a' (a nil value)"},
  {"local t = {} local k = 'z' return t[k].q", "t:1: attempt to index field '?' (a nil value)"},
  {"local a = nil; local b = a; return b()", "t:1: attempt to call local 'b' (a nil value)"},
  {"local x = g; return x + 1", "t:1: attempt to perform arithmetic on local 'x' (a nil value)"},
  {"return (g)()", "t:1: attempt to call global 'g' (a nil value)"},
  -- values without a name
  {"return (1 + 2)()", "t:1: attempt to call a number value"},
  {"return ({})()", "t:1: attempt to call a table value"},
  {"return #nil", "t:1: attempt to get length of a nil value"},
  -- arithmetic names the operand that is no number
  {"local t = {} return t + 1", "t:1: attempt to perform arithmetic on local 't' (a table value)"},
  {"local t = {} return 1 + t", "t:1: attempt to perform arithmetic on local 't' (a table value)"},
  {"local s = 'abc' return 2 * s", "t:1: attempt to perform arithmetic on local 's' (a string value)"},
  {"local s = '10' local t = {} return s - t", "t:1: attempt to perform arithmetic on local 't' (a table value)"},
  {"local b = true return b & 1", "t:1: attempt to perform arithmetic on local 'b' (a boolean value)"},
  {"local b = true return -b", "t:1: attempt to perform arithmetic on local 'b' (a boolean value)"},
  -- concatenation names the first operand that is neither string nor number
  {"local t = {} return 'a' .. t", "t:1: attempt to concatenate local 't' (a table value)"},
  {"local t = {} return t .. 'a'", "t:1: attempt to concatenate local 't' (a table value)"},
  {"return 1 .. g", "t:1: attempt to concatenate global 'g' (a nil value)"},
  -- comparisons
  {"return {} < {}", "t:1: attempt to compare two table values"},
  {"return 1 < {}", "t:1: attempt to compare number with table"},
  {"return 'a' <= 1", "t:1: attempt to compare string with number"},
  {"return nil > true", "t:1: attempt to compare boolean with nil"},
  -- the line of the failing instruction
  {"local a = 1\n\nlocal b = a .. nil", "t:3: attempt to concatenate a nil value"},
  {"local t = {\n}\nreturn\nt.x.y", "t:4: attempt to index field 'x' (a nil value)"},
  -- other runtime errors carry the same prefix
  {"for i = 1, 'x' do end", "t:1: 'for' limit must be a number"},
  {"local t = {} t[nil] = 1", "t:1: table index is nil"},
}
for i, c in ipairs(cases) do check("message " .. i .. ": " .. c[1], failure(c[1]), c[2]) end

-- An error raised while a native function runs has no position prefix of its own.
check("native error", select(2, pcall(rawset, {}, nil, 1)), "table index is nil")
local ok, msg = pcall(string.rep)
check("native argument error", msg, "bad argument #1 to '?' (string expected, got no value)")

-- Chunk ids in the prefix.
local function prefix(name)
  local f = loadstring("local x; return x.y", name)
  return select(2, pcall(f))
end
check("file chunk", prefix("@dir/game.lua"), "dir/game.lua:1: attempt to index local 'x' (a nil value)")
check("long file chunk", prefix("@" .. string.rep("d", 48) .. string.rep("f", 52)),
      "..." .. string.rep("f", 52) .. ":1: attempt to index local 'x' (a nil value)")
check("source chunk", prefix(nil), "[string \"local x; return x.y\"]:1: attempt to index local 'x' (a nil value)")
check("stdin chunk", prefix("=stdin"), "stdin:1: attempt to index local 'x' (a nil value)")

summary()
