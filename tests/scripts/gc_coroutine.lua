-- Coroutines are collected, with their stacks, when unreachable; closures that
-- captured their locals keep working after the coroutine is gone.
dofile("lib/check.lua")

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

collectgarbage()
local base = collectgarbage("count")
local threads = setmetatable({}, {__mode = "k"})
local escaped = {}

local function spawn(i)
  local co = coroutine.create(function(a)
    local big = {i, string.rep("x", 100)}
    local function get() return big[1] + a end
    coroutine.yield(get)
    return "never resumed"
  end)
  local ok, get = coroutine.resume(co, i)
  threads[co] = true
  if i % 100 == 0 then escaped[#escaped + 1] = get end
end

for i = 1, 2000 do spawn(i) end
collectgarbage()
collectgarbage()
check("suspended coroutines collected", count(threads), 0)
local ok = true
for k, get in ipairs(escaped) do
  if get() ~= 2 * (k * 100) then ok = false end
end
check("captured locals of collected coroutines still readable", ok, true)
threads = nil
collectgarbage()
check("their stacks were freed", collectgarbage("count") < base + 64, true)

-- A coroutine that allocates and collects while running, and dead coroutines.
do
  local co = coroutine.wrap(function()
    local acc = {}
    for i = 1, 1000 do
      acc[i] = {i}
      if i % 100 == 0 then collectgarbage("step", 0); coroutine.yield(#acc) end
    end
    collectgarbage()
    return acc[1000][1]
  end)
  local last
  for i = 1, 11 do last = co() end
  check("coroutine collecting inside itself", last, 1000)
end

-- A deep recursion inside a coroutine leaves a big stack; the collector shrinks it.
do
  local co = coroutine.create(function()
    local function deep(n) if n == 0 then return 0 end return 1 + deep(n - 1) end
    coroutine.yield(deep(5000))
    coroutine.yield("again")
  end)
  local _, depth = coroutine.resume(co)
  collectgarbage()
  collectgarbage()
  check("deep recursion result", depth, 5000)
  check("resumes after its stack shrank", select(2, coroutine.resume(co)), "again")
end

summary()
