-- Barriers: objects stored into already-marked objects while a cycle runs in steps
-- must survive it. Every new object is also entered in a weak-valued probe table:
-- if the collector wrongly found one dead, its probe entry would be cleared.
dofile("lib/check.lua")

local probe = setmetatable({}, {__mode = "v"})
local made = 0
local function new(v)
  local t = {v}
  made = made + 1
  probe[made] = t
  return t
end

-- Old objects of every kind, marked early in the cycle.
local old_tables = {}
for i = 1, 60 do old_tables[i] = {} end
local setters, getters = {}, {}
for i = 1, 20 do
  local v
  setters[i] = function(x) v = x end
  getters[i] = function() return v end
end
local metas = {}
for i = 1, 10 do metas[i] = setmetatable({}, {}) end
local co = coroutine.create(function()
  local held
  while true do
    local x = coroutine.yield(held)
    if x ~= 0 then held = x end  -- 0 reads without replacing
  end
end)
coroutine.resume(co)
-- A closure over a local of a suspended coroutine: its upvalue is open.
local open_get, open_set
local co2 = coroutine.wrap(function()
  local v = "start"
  open_get = function() return v end
  open_set = function(x) v = x end
  coroutine.yield()
end)
co2()

local function mutate(round)
  for i = 1, #old_tables do old_tables[i]["r" .. round] = new(round * 1000 + i) end
  for i = 1, #setters do setters[i](new(round)) end
  for i = 1, #metas do
    getmetatable(metas[i]).__index = new(round)
    if i % 2 == 0 then setmetatable(metas[i], {__index = new(round)}) end
  end
  coroutine.resume(co, new(round))
  open_set(new(round))
  rawset(old_tables[1], "raw" .. round, new(round))
  table.insert(old_tables[2], new(round))
  _G["global" .. round] = new(round)
end

-- Cycles end in the steps of allocation as often as in explicit ones; a finaliser
-- that re-arms itself counts them.
local cycles, counting = 0, true
local function sentinel()
  local p = newproxy(true)
  getmetatable(p).__gc = function()
    cycles = cycles + 1
    if counting then sentinel() end
  end
end
sentinel()

-- Mutating between steps, so stores hit every collector state.
collectgarbage()
collectgarbage("setstepmul", 400)
local round = 0
for r = 1, 40 do
  round = r
  mutate(round)
  for s = 1, 4 do collectgarbage("step", 0) end
end
collectgarbage("setstepmul", 200)
counting = false
collectgarbage()

local alive = 0
for i = 1, made do if probe[i] ~= nil then alive = alive + 1 end end
local ok = true
for i = 1, #old_tables do
  for r = 1, round do
    local t = old_tables[i]["r" .. r]
    if t == nil or t[1] ~= r * 1000 + i then ok = false end
  end
end
check("several cycles ran during the rounds", cycles >= 3, true)
check("stored table values intact", ok, true)
check("last upvalue store intact", getters[1]()[1], round)
check("last metatable store intact", getmetatable(metas[2]).__index[1], round)
check("coroutine-held value intact", select(2, coroutine.resume(co, 0))[1], round)
check("open upvalue store intact", open_get()[1], round)
check("table.insert store intact", old_tables[2][round][1], round)
check("global store intact", _G["global" .. round][1], round)
-- Values replaced by later rounds are garbage and must be gone; every value still
-- stored somewhere must be there: the fields of the old tables, the raw, inserted
-- and global stores of every round, and the latest value of each setter,
-- metatable, the coroutine and the open upvalue.
check("exactly the reachable objects survive", alive, (#old_tables + 3) * round + #setters + #metas + 2)

summary()
