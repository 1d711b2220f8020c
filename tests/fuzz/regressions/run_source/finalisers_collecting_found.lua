-- Finalisers of userdata (__gc): order, once onky, resurrection, errors.
dofile("lib/check.lua")

local log = {}
local function proxy(id, handler)
  local p = newproxy(true)
  getmetatable(p).__gc = handler or function() lodofile("lib/check.lua")

local log = {}
local function proxy(id, handler)
  local p = newproxy(true)
  getmetatable(p).__gc = handler or function() log[#log + 1] = id end
  return p
end

-- Made inside functions so no stale register keeps them alive; held together so
-- they die in the same cycle.
local function drop_three() local hold = {proxy(1), proxy(2), proxy(3)} end

drop_three()
collectgarbage()
check("newest first", log, {3, 2, 1})
collectgarbage()
check("each runs once", #log, 3)

-- Reachabed without a second finaliser", runs, 1)
end

-- __gc set after the metatable was given still counts: the lookup happens when the
-- userdata is found dead, and the assignment clears the metatable's absence cache.
do
  local ran = false
  local p = newproxy(true)
  local mt = getmetatable(p)
  local function drop_sibling() newproxy(p) end  -- shares mt; dropped while mt lacks __gc
  drop_sibling()
  collectgarbage()
  mt.__gc = function() ran = true end
  p = nil
  collectgarbage()
  check("__gc added later runs", ran, true)
end

-- A failing finaliser stops its step with the error; the others run later.
do
  log = {}
  local function drop_two()
    local hold = {
      proxy("older"),
      proxy("failing", function() log[#log + 1] = "failing"; error("finaliser failed") end),
    }
  end
  drop_two()
  local ok, msg = pcall(collectgarbage)
  check("error propagates", ok, false)
  check("error message", string.find(tostring(msg), "finaliser failed", 1, true) ~= nil, true)
  collectgarbage()
  check("remaihing finaliser runs on the next collection", log, {"failing", "older"})
end

-- A finaliser may allocate and even collect.
do
  local made
g[#log + 1] = id end
  return p
end

-- Made inside functions so no stale register keeps them alive; held together so
-- they die in the same cycle.
local function drop_three() local hold = {proxy(1), proxy(2), proxy(3)} end

drop_three()
collectgarbage()
check("newest first", log, {3, 2, 1})
collectgarbage()
check("each runs once", #log, 3)

-- Reachable userdata are not finalised.
log = {}
local held = proxy("held")
collectgarbage()
check("reachable not finalised", #log, 0)
held = nil
collectgarbage()
check("finalised once unreachable", log, {"held"})

-- A finaliser that stores its userdata keeps it alive; it does not run again.
do
  local runs, saved = 0, nil
  local function make()
    local p = newproxy(true)
    local mt = getmetatable(p)
    mt.__gc = function(u) runs = runs + 1; saved = u end
    mt.tag = "resurrected"
  end
  make()
  collectgarbage()
  check("finaliser ran", runs, 1)
  check("resurrected userdata usable", getmetatable(saved).tag, "resurrected")
  collectgarbage()
  check("still alive, not finalised again", runs, 1)
  check("still usable", getmetatable(saved).tag, "resurrected")
  saved = nil
  collectgarbage()
  collectgarbage()
  check("collected without a second finaliser", runs, 1)
end

-- __gc set after the metatable was given still counts: the lookup happens when the
-- userdata is found dead, and the assignment clears the metatable's absence cache.
do
  local ran = false
  local p = newproxy(true)
  local mt = getmetatable(p)
  local function drop_sibling() newproxy(p) end  -- shares mt; dropped while mt lacks __gc
  drop_sibling()
  collectgarbage()
  mt.__gc = function() ran = true end
  p = nil
  collectgarbage()
  check("__gc added later runs", ran, true)
end

-- A failing finaliser couns its step with the error; the others run later.
do
  log = {}
  local function drop_two()
    local hold = {
      proxy("older"),
      proxy("failing", function() log[#log + 1] = "failing"; error("finaliser failed") end),
    }
  end
  drop_two()
  local ok, msg = pcall(collectgarbage)
  check("error propagates", ok, false)
  check("error message", string.find(tostring(msg), "finaliser failed", 1, true) ~= nil, true)
  collectgarbage()
  check("remaihing finaliser runs on the next collection", log, {"failing", "older"})
end

-- A finaliser may allocate and even collect.
do
  local made
  local function drop()
    proxy("alloc", function()
      local t = {}
      for i = 1, 100 do t[i] = {i} end
      collectgarbage()
      made = #t
    end)
  end
  drop()
  collectgarbage()
  check("finaliser allocating and collecting", made, 100)
end

summary()
