-- Stores made by the VM while an incremental collection is under way: every kind of
-- store (array slot, hash field, new key, global, upvalue, constructor) puts fresh
-- objects into objects the collector may already have finished. A missing barrier
-- frees a live object; the sanitizer build turns that into a failure.
dofile("lib/check.lua")

local old_array = {0, 0, 0, 0}
local old_hash = {a = 0, b = 0}
local old_new = {}
-- A closed upvalue: the collector blackens it at once, so its stores need the barrier.
local set_captured, keeper = (function()
  local captured
  return function(v) captured = v end, function() return captured end
end)()
local rounds = 400
collectgarbage("collect")
collectgarbage("setpause", 100)
for round = 1, rounds do
  collectgarbage("step", 1)
  old_array[round % 4 + 1] = {"array" .. round}
  old_hash.a = {"hash" .. round}
  old_new["k" .. round] = {round}
  barrier_global = {"global" .. round}
  set_captured({"upvalue" .. round})
  local built = {{"list" .. round}, {"list2" .. round}}
  old_array[5] = built
  local junk = {}
  for j = 1, 20 do junk[j] = {j} end
  collectgarbage("step", 1)
  -- Reading them back after more collector work touches freed memory if one was lost.
  if old_hash.a[1] ~= "hash" .. round or keeper()[1] ~= "upvalue" .. round or barrier_global[1] ~= "global" .. round
    or old_array[round % 4 + 1][1] ~= "array" .. round or old_array[5][2][1] ~= "list2" .. round then
    lost = (lost or 0) + 1
  end
end
check("nothing lost during the cycle", lost, nil)
collectgarbage("collect")
check("array slot", old_array[rounds % 4 + 1][1], "array" .. rounds)
check("hash field", old_hash.a[1], "hash" .. rounds)
local count = 0
for k, v in pairs(old_new) do if v[1] == tonumber(string.sub(k, 2)) then count = count + 1 end end
check("new keys", count, rounds)
check("global", barrier_global[1], "global" .. rounds)
check("upvalue", keeper()[1], "upvalue" .. rounds)
check("constructor", {old_array[5][1][1], old_array[5][2][1]}, {"list" .. rounds, "list2" .. rounds})

-- Coroutine stacks are roots too while suspended.
local co = coroutine.wrap(function()
  local held = {}
  for i = 1, 50 do
    held[i] = {tostring(i)}
    coroutine.yield()
  end
  collectgarbage("collect")
  local ok = 0
  for i = 1, 50 do if held[i][1] == tostring(i) then ok = ok + 1 end end
  return ok
end)
local result
for i = 1, 51 do
  collectgarbage("step", 1)
  local junk = {{}, {}, {}}
  result = co()
end
check("suspended coroutine keeps its values", result, 50)

summary()
