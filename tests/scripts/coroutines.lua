-- Coroutines: passing values both ways, status names, wrap, errors, and the cases
-- where resuming or yielding is refused.
dofile("lib/check.lua")

-- Values in and out, and the life cycle.
local co = coroutine.create(function(a, b)
  check("first resume arguments", {a, b}, {1, 2})
  local c, d = coroutine.yield(a + b, "first")
  check("yield returns resume arguments", {c, d}, {"x", nil})
  local e = coroutine.yield()
  return e * 2, "end"
end)
check("fresh status", coroutine.status(co), "suspended")
check("first resume", {coroutine.resume(co, 1, 2)}, {true, 3, "first"})
check("suspended status", coroutine.status(co), "suspended")
check("second resume", {coroutine.resume(co, "x")}, {true})
check("final resume", {coroutine.resume(co, 21)}, {true, 42, "end"})
check("dead status", coroutine.status(co), "dead")
check("resume dead", {coroutine.resume(co)}, {false, "cannot resume dead coroutine"})

-- Status from the inside, and resuming the running coroutine.
local self_co
self_co = coroutine.create(function()
  check("running status", coroutine.status(self_co), "running")
  check("running is self", coroutine.running(), self_co)
  return coroutine.resume(self_co)
end)
check("resume running", {coroutine.resume(self_co)}, {true, false, "cannot resume running coroutine"})
local outer
outer = coroutine.create(function()
  local inner = coroutine.create(function() return coroutine.status(outer) end)
  return coroutine.resume(inner)
end)
check("normal status", {coroutine.resume(outer)}, {true, true, "normal"})

-- Yields from nested script calls reach the resumer.
local function deep_yield(n) if n == 0 then return coroutine.yield("bottom") end return deep_yield(n - 1) + 1 end
local nested = coroutine.create(function() return deep_yield(50) end)
check("yield from depth", {coroutine.resume(nested)}, {true, "bottom"})
check("resume into depth", {coroutine.resume(nested, 0)}, {true, 50})

-- wrap: a function that resumes and raises errors instead of returning them.
local gen = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)
check("wrap values", {gen(), gen(), gen()}, {1, 2, 3})
local squares = {}
for v in coroutine.wrap(function() for i = 1, 4 do coroutine.yield(i * i) end end) do squares[#squares + 1] = v end
check("wrap as iterator", squares, {1, 4, 9, 16})
local failing = coroutine.wrap(function() error("inside", 0) end)
check_error("wrap propagates error", failing, "inside")
check("wrap body ends", select("#", gen()), 0)
check_error("wrap dead", gen, "cannot resume dead coroutine")

-- An error kills the coroutine and is returned by resume.
local bad = coroutine.create(function() local t = nil return t.x end)
local ok, msg = coroutine.resume(bad)
check("error result", {ok, string.find(msg, "attempt to index local 't'", 1, true) ~= nil}, {false, true})
check("dead after error", coroutine.status(bad), "dead")
check("resume after error", {coroutine.resume(bad)}, {false, "cannot resume dead coroutine"})
local err_obj = {}
check("error object", select(2, coroutine.resume(coroutine.create(function() error(err_obj) end))), err_obj)

-- Yields are refused across a metamethod or a native call.
local meta_yield = setmetatable({}, {__index = function(t, k) return coroutine.yield(k) end})
local across = coroutine.create(function() return meta_yield.key end)
local ok2, msg2 = coroutine.resume(across)
check("yield across metamethod", {ok2, msg2 ~= nil and string.find(msg2, "attempt to yield across metamethod/C-call boundary", 1, true) ~= nil}, {false, true})
local pcall_yield = coroutine.create(function() return pcall(coroutine.yield, 1) end)
check("yield across pcall", {coroutine.resume(pcall_yield)}, {true, false, "attempt to yield across metamethod/C-call boundary"})
check_error("yield outside coroutine", function() coroutine.yield(1) end, "attempt to yield across metamethod/C-call boundary")

-- A coroutine keeps its own stack: deep recursion and errors inside do not touch ours.
local rec = coroutine.create(function()
  local function f(n) if n == 0 then return coroutine.yield("deep") end return f(n - 1) end
  return f(5000)
end)
check("deep coroutine stack", {coroutine.resume(rec)}, {true, "deep"})
check("deep coroutine finish", {coroutine.resume(rec, "back")}, {true, "back"})
local overflow = coroutine.create(function() local function r() return 1 + r() end return r() end)
local ok3, msg3 = coroutine.resume(overflow)
check("overflow inside coroutine", {ok3, string.find(msg3, "stack overflow", 1, true) ~= nil}, {false, true})

-- Coroutines resumed inside each other count as nested native calls.
local function nest(n)
  if n == 0 then return "bottom" end
  local ok, v = coroutine.resume(coroutine.create(nest), n - 1)
  if not ok then error(v, 0) end
  return v
end
check("nested resumes", nest(20), "bottom")
check_error("runaway nested resumes", function() return nest(1000) end, "C stack overflow")

-- Many coroutines alive at once, interleaved.
local workers, out = {}, {}
for w = 1, 3 do
  workers[w] = coroutine.create(function() for step = 1, 2 do coroutine.yield(w * 10 + step) end end)
end
for step = 1, 2 do for w = 1, 3 do local _, v = coroutine.resume(workers[w]) out[#out + 1] = v end end
check("interleaved", out, {11, 21, 31, 12, 22, 32})

summary()
