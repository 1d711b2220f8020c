-- Coroutine library: status rules, passing values, errors, wrap, and the limits.
dofile("lib/check.lua")

local create, resume, status, wrap, yield, running =
  coroutine.create, coroutine.resume, coroutine.status, coroutine.wrap, coroutine.yield, coroutine.running

-- values in and out ------------------------------------------------------------------
do
  local co = create(function(a, b)
    local c = yield(a + b, "first")
    local d, e = yield(c * 2)
    return d + e
  end)
  check("first resume", {resume(co, 1, 2)}, {true, 3, "first"})
  check("second resume", {resume(co, 10)}, {true, 20})
  check("last resume", {resume(co, 3, 4)}, {true, 7})
  check("resume dead", {resume(co)}, {false, "cannot resume dead coroutine"})
end

-- status ---------------------------------------------------------------------------------
do
  local seen = {}
  local a, b
  a = create(function()
    seen.self = status(a)
    resume(b)
    yield()
  end)
  b = create(function()
    seen.resumer = status(a)
    seen.resume_normal = {resume(a)}
    seen.resume_running = {resume(b)}
  end)
  check("fresh", status(a), "suspended")
  resume(a)
  check("running inside", seen.self, "running")
  check("resumer is normal", seen.resumer, "normal")
  check("cannot resume a normal one", seen.resume_normal, {false, "cannot resume normal coroutine"})
  check("cannot resume the running one", seen.resume_running, {false, "cannot resume running coroutine"})
  check("ended", status(b), "dead")
  check("suspended after yield", status(a), "suspended")
  local failing = create(function() error("x") end)
  resume(failing)
  check("failed is dead", status(failing), "dead")
  check_error("status needs a coroutine", function() status(1) end, "bad argument #1 to 'status' (coroutine expected)")
end

-- errors -----------------------------------------------------------------------------------
do
  local co = create(function() local t = nil; return t.x end)
  local ok, msg = resume(co)
  check("error result", ok, false)
  check("error message keeps its position", string.find(msg, "coroutine_lib.lua:%d+: attempt to index local 't'") ~= nil, true)
  local value = {}
  check("error value moved", select(2, resume(create(function() error(value) end))), value)
  check_error("resume needs a coroutine", function() resume(1) end, "bad argument #1 to 'resume' (coroutine expected)")
  check_error("create needs a script function", function() create(print) end, "Lua function expected")
  check_error("wrap needs a script function", function() wrap(print) end, "Lua function expected")
  check_error("yield outside a coroutine", function() yield(1) end, "attempt to yield across metamethod/C-call boundary")
  local through_pcall = create(function() return pcall(yield, 1) end)
  check("yield across pcall", {resume(through_pcall)},
        {true, false, "attempt to yield across metamethod/C-call boundary"})
end

-- wrap ---------------------------------------------------------------------------------
do
  local gen = wrap(function(n) for i = 1, n do yield(i) end return "done" end)
  check("wrap first", gen(3), 1)
  check("wrap next", gen(), 2)
  check("wrap again", gen(), 3)
  check("wrap return", gen(), "done")
  check_error("wrap dead", gen, "cannot resume dead coroutine")
  local failing = wrap(function() error("boom", 0) end)
  local ok, msg = pcall(function() failing() end)
  check("wrap adds the caller's position", string.find(msg, "coroutine_lib.lua:%d+: boom$") ~= nil, true)
  local value = {}
  check("wrap keeps error values", select(2, pcall(wrap(function() error(value) end))), value)
end

-- limits of the values passed -------------------------------------------------------------
do
  local many = {}
  for i = 1, 7999 do many[i] = i end
  local returned = 0
  many[7999] = function() returned = returned + 1 end
  -- A coroutine whose results do not fit on the resumer's stack has still finished:
  -- it is dead, and its results are never run as a new body.
  local co = create(function() return unpack(many) end)
  check_error("too many results", function() resume(co) end, "too many results to resume")
  check("finished despite the refused results", status(co), "dead")
  local ok, msg = resume(co)
  check("not resumable after refused results", {ok, msg}, {false, "cannot resume dead coroutine"})
  check("refused results never called", returned, 0)
  -- Refused yielded values leave it suspended, and it goes on normally.
  co = create(function() local x = yield(unpack(many)) return x end)
  check_error("too many yielded values", function() resume(co) end, "too many results to resume")
  check("suspended after refused yield values", status(co), "suspended")
  check("resumes after refused yield values", {resume(co, "on")}, {true, "on"})
  check("yielded values never called", returned, 0)
end

-- running -----------------------------------------------------------------------------
check("running in the main thread", running(), nil)
do
  local co
  co = create(function() return running() == co end)
  check("running in a coroutine", select(2, resume(co)), true)
end

-- nesting: each nested resume counts towards the native call limit ---------------------
do
  local function nest() return wrap(nest)() end
  local ok, msg = pcall(nest)
  check("nested resumes stop", ok, false)
  check("nested resumes overflow", string.find(tostring(msg), "C stack overflow", 1, true) ~= nil, true)
end

summary()
