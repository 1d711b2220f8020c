-- The generational mode: switching to it and back, what a minor collection frees and
-- what it leaves to a major one, and every kind of store that must take a barrier
-- so that a minor, which traverses no old object, still finds what it holds.
dofile("lib/check.lua")

local runner_mode = collectgarbage("incremental")  -- whichever mode the runner chose
check("switching returns the mode left", collectgarbage("generational"), "incremental")
check("switching to the mode in use", collectgarbage("generational"), "generational")
check("and back", collectgarbage("incremental"), "generational")
collectgarbage("generational")
-- Majors only when the heap has doubled: the stress runner sets the pause to 0.
local runner_pause = collectgarbage("setpause", 200)

-- In this mode a step is one collection: a minor unless a major is due. The checks
-- of what a minor frees stop the collector between their own collections, so that
-- no collection of a stress runner makes an object old before it is dropped.
local function minor() collectgarbage("step") end

-- The probe is old after the first major, so whatever is stored into it takes the
-- table's barrier and every minor clears what died among the young.
local probe = setmetatable({}, {__mode = "v"})

do
  collectgarbage("stop")
  local keep = {}
  probe.old = keep
  collectgarbage()
  keep = nil  -- probe.old is old garbage from here on
  probe.young = {}
  minor()
  check("a minor frees young garbage", probe.young, nil)
  check("a minor leaves old garbage", type(probe.old), "table")
  collectgarbage()
  check("a major frees old garbage", probe.old, nil)
  collectgarbage("restart")
end

-- Every path that stores a new object into an old one. Each case gets an old
-- container (made before the major), stores a fresh object {n = 42} into it after
-- the major, and reads it back after two minors; a missed barrier frees the object
-- while the container still points at it.
local function fresh() return {n = 42, inner = {m = 7}} end
local function intact(v) return type(v) == "table" and v.n == 42 and v.inner.m == 7 end

local cases = {
  {"table field", function() return {} end,
    function(c) c.x = fresh() end, function(c) return c.x end},
  {"new key", function() return {} end,
    function(c) c[fresh()] = true end, function(c) return (next(c)) end},
  {"array part through the host API", function() return {} end,
    function(c) table.insert(c, fresh()) end, function(c) return c[1] end},
  {"rawset", function() return {} end,
    function(c) rawset(c, "x", fresh()) end, function(c) return c.x end},
  {"metatable of a table", function() return {} end,
    function(c) setmetatable(c, {__index = fresh()}) end, function(c) return getmetatable(c).__index end},
  {"strong value of a weak-keyed table", function() local k = {}; return setmetatable({k = k, [k] = 0}, {__mode = "k"}) end,
    function(c) c[c.k] = fresh() end, function(c) return c[c.k] end},
  {"closed upvalue", function()
      local up
      return {set = function(v) up = v end, get = function() return up end}
    end, function(c) c.set(fresh()) end, function(c) return c.get() end},
  {"debug.setupvalue", function()
      local up = 0
      return {get = function() return up end}
    end, function(c) debug.setupvalue(c.get, 1, fresh()) end, function(c) return c.get() end},
  {"environment of a function", function() return {f = function() return x end} end,
    function(c) setfenv(c.f, {x = fresh()}) end, function(c) return c.f() end},
  {"metatable of a userdata", function() return {u = newproxy(true)} end,
    function(c) debug.setmetatable(c.u, fresh()) end, function(c) return getmetatable(c.u) end},
  {"environment of a userdata", function() return {u = newproxy(false)} end,
    function(c) debug.setfenv(c.u, fresh()) end, function(c) return debug.getfenv(c.u) end},
  {"local of a suspended coroutine", function()
      local co = coroutine.create(function()
        local v = fresh()
        coroutine.yield()
        coroutine.yield(v)
      end)
      return {co = co}
    end, function(c) coroutine.resume(c.co) end,
    function(c) return select(2, coroutine.resume(c.co)) end},
  -- The upvalue was open when the major made it old, and is closed afterwards with
  -- a young value in it.
  {"upvalue closed after the major", function()
      local c = {}
      c.co = coroutine.wrap(function()
        local v
        c.get = function() return v end
        coroutine.yield()
        v = fresh()
      end)
      c.co()
      return c
    end, function(c) c.co() end, function(c) return c.get() end},
}
for _, case in ipairs(cases) do
  local name, make, store, load = case[1], case[2], case[3], case[4]
  local container = make()
  collectgarbage()
  store(container)
  minor()
  minor()
  check(name, intact(load(container)), true)
end

-- A string made at run time and stored into an old table stays; garbage strings
-- that minors leave behind come back as the same string when made again.
do
  local c = {}
  collectgarbage()
  c.s = "gen" .. 77
  for i = 1, 200 do local _ = "garbage" .. i end
  minor()
  minor()
  check("run-time string in an old table", c.s, "gen77")
  check("a garbage string made again", "garbage" .. 100, "garbage100")
  local t = {["garbage" .. 150] = 1}
  check("and used as a key", t.garbage150, 1)
end

-- Finalisers: a young proxy's runs at the next minor, an old one's waits for a major;
-- a finaliser that resurrects its userdata leaves it usable, and runs only once.
do
  collectgarbage("stop")
  local ran = {}
  local function finalised(name)
    local p = newproxy(true)
    getmetatable(p).__gc = function(u) ran[#ran + 1] = name; if name == "back" then saved = u end end
    return p
  end
  local old = finalised("old")
  collectgarbage()
  old = nil
  finalised("young")
  minor()
  check("a minor runs a young finaliser only", ran, {"young"})
  collectgarbage()
  check("a major runs the old one's", ran, {"young", "old"})
  finalised("back")
  minor()
  check("resurrected", type(saved), "userdata")
  check("its metatable still there", type(getmetatable(saved).__gc), "function")
  saved = nil
  collectgarbage()
  minor()
  check("a finaliser runs once", ran, {"young", "old", "back"})
  collectgarbage("restart")
end

-- Growth alone brings a major: old garbage goes without an explicit collection.
do
  local keep = {}
  probe.grown = keep
  collectgarbage()
  keep = nil
  local start = collectgarbage("count")
  local hold = {}
  local i = 0
  while probe.grown ~= nil and collectgarbage("count") < start * 8 + 2048 do
    i = i + 1
    hold[i] = {i}
  end
  check("a major comes with growth", probe.grown, nil)
  check("the live data is intact", hold[i][1], i)
end

-- Switching in the middle of an incremental cycle and back in the middle of the
-- generations keeps what is live and frees what is not.
do
  collectgarbage("incremental")
  local stepmul = collectgarbage("setstepmul", 1)
  collectgarbage("stop")
  local live = {}
  for i = 1, 100 do live[i] = {i} end
  probe.mid = {}
  collectgarbage("step", 1)
  collectgarbage("step", 1)
  check("switching mid-cycle", collectgarbage("generational"), "incremental")
  check("mid-cycle garbage freed by the switch", probe.mid, nil)
  collectgarbage("restart")
  for i = 1, 100 do live[i][2] = {i} end
  minor()
  check("switching back", collectgarbage("incremental"), "generational")
  local ended = false
  for _ = 1, 100000 do
    if collectgarbage("step", 0) then ended = true; break end
  end
  check("the incremental cycle ends", ended, true)
  local sum = 0
  for i = 1, 100 do sum = sum + live[i][1] + live[i][2][1] end
  check("live data across both switches", sum, 2 * 5050)
  collectgarbage("setstepmul", stepmul)
  collectgarbage("generational")
end

collectgarbage("setpause", runner_pause)
collectgarbage(runner_mode)
summary()
