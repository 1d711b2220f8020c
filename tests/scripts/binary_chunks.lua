-- Binary chunks from string.dump: loaded back they run as the original, keep their
-- debug information, and corrupt chunks fail with the reader's messages.
dofile("lib/check.lua")

local function round_trip(f)
  local g, e = loadstring(string.dump(f), "=dumped")
  assert(g, e)
  return g
end

-- Functions exercising constants of each kind, nesting, upvalues, varargs,
-- the dialect's operators and long constructors.
local programs = {
  function() return 1, "two", true, nil, 2.5e10 end,
  function(...) return select("#", ...), ... end,
  function(a, b) return a & b, a | b, a ^^ b, a << 2, b >> 1, ~a end,
  function(n)
    local function fib(k) if k < 2 then return k end return fib(k - 1) + fib(k - 2) end
    return fib(n)
  end,
  function()
    local count = 0
    local function inc() count = count + 1 return count end
    inc() inc()
    return inc()
  end,
  function()
    local t = {}
    for i = 1, 300 do t[#t + 1] = i end
    local s = 0
    for _, v in ipairs(t) do s = s + v end
    return s
  end,
  function()
    local t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
               21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
               41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53}
    return #t, t[53]
  end,
  function(x)
    local r = {}
    for i = 1, 5 do
      if i == 2 then continue end
      r[#r + 1] = "v" .. i .. (x or "")
    end
    return table.concat(r, ",")
  end,
  function() return "a\0b", #"a\0b" end,
}
for i, f in ipairs(programs) do
  local g = round_trip(f)
  check("program " .. i, {g(12, 10)}, {f(12, 10)})
  -- A second trip gives the same bytes: nothing was lost or added.
  check("program " .. i .. " dump again", string.dump(g) == string.dump(f), true)
end

-- Source names and lines survive: errors inside a loaded chunk point into the source.
local src = loadstring("local t\nlocal function f() return t.x end\nreturn f", "=game")
local dumped = loadstring(string.dump(src()), "=ignored")
check_error("error position", dumped, "game:2: attempt to index upvalue 't' (a nil value)")

-- Corrupt chunks.
local good = string.dump(function() return 1 end)
local function load_error(bytes, name)
  local f, e = loadstring(bytes, name)
  return f and "loaded" or e
end
check("empty binary", load_error("\27", "=c"), "c: unexpected end in precompiled chunk")
check("cut", load_error(good:sub(1, #good - 1), "=c"), "c: unexpected end in precompiled chunk")
check("header", load_error(good:sub(1, 6) .. "\0" .. good:sub(8), "=c"), "c: bad header in precompiled chunk")
check("file name", load_error(good:sub(1, 20), "@game.out"), "game.out: unexpected end in precompiled chunk")
check("binary string name", load_error(good:sub(1, 20)), "binary string: unexpected end in precompiled chunk")
for n = 1, #good - 1 do
  local e = load_error(good:sub(1, n), "=c")
  if e ~= "c: unexpected end in precompiled chunk" then check("cut at " .. n, e, "unexpected end") end
end

summary()
