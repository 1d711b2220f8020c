-- Pacing: a long loop allocating garbage stays within a bounded amount of memory,
-- and a full collection returns to the starting level.
dofile("lib/check.lua")

collectgarbage()
local base = collectgarbage("count")
local peak = base
local keep = {}
for i = 1, 20000 do
  local t = {i, tostring(i) .. "x", {}}
  local s = "item" .. i .. t[2]
  if i % 1000 == 0 then
    keep[#keep + 1] = s      -- a little live data grows as well
    local c = collectgarbage("count")
    if c > peak then peak = c end
  end
end
-- About 4 MB are allocated in all; with the default pause the peak stays within a
-- few times the live data (measured: about 2.5 times).
check("peak bounded (KB)", peak < base * 3 + 256, true)
collectgarbage()
check("back to the live level after a full collection", collectgarbage("count") < base + 64, true)
check("live data kept", keep[20], "item2000020000x")

-- The same with a pause of 100: a new cycle starts as soon as one ends.
collectgarbage("setpause", 100)
peak = base
for i = 1, 10000 do
  local t = {{}, {}, "p" .. i}
  if i % 500 == 0 then
    local c = collectgarbage("count")
    if c > peak then peak = c end
  end
end
collectgarbage("setpause", 200)
check("pause 100 keeps memory tight (KB)", peak < base * 2 + 128, true)

-- "step" reports the end of a cycle; stepping ends every cycle eventually.
local ended = false
for i = 1, 100000 do
  if collectgarbage("step", 0) then ended = true; break end
end
check("step finishes a cycle", ended, true)

summary()
