-- Weak tables: which entries a full collection removes, and what stays.
dofile("lib/check.lua")

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- Objects are made inside functions so that no stale register keeps them alive.
local kept_key, kept_value = {}, {}

local function fill(t)
  t[kept_key] = "kept key"
  for i = 1, 10 do t[{}] = i end           -- collectable keys, plain values
  for i = 1, 10 do t[i] = {} end           -- plain keys, collectable values
  t[kept_value] = kept_value
  t["key" .. 17] = "val" .. 17             -- strings made at run time, as key and value
  t.flag = true
end

local cases = {
  -- mode, entries left, do collectable values go, do collectable keys go
  {"k", 1 + 10 + 1 + 1 + 1, false, true},
  {"v", 1 + 10 + 1 + 1 + 1, true, false},
  {"kv", 1 + 1 + 1 + 1, true, true},
  {"xkx", 1 + 10 + 1 + 1 + 1, false, true},  -- the letter may stand anywhere
  {"", 1 + 10 + 10 + 1 + 1 + 1, false, false},
}
for _, c in ipairs(cases) do
  local mode, left, values_go, keys_go = c[1], c[2], c[3], c[4]
  local t = setmetatable({}, {__mode = mode})
  fill(t)
  collectgarbage()
  check(mode .. ": entries left", count(t), left)
  check(mode .. ": reachable key kept", t[kept_key], "kept key")
  check(mode .. ": reachable key and value kept", t[kept_value], kept_value)
  local pair  -- found by traversal: a constant "key17" would keep the string alive
  for k, v in pairs(t) do if type(k) == "string" and type(v) == "string" then pair = k .. v end end
  check(mode .. ": string key and value kept", pair, "key17val17")
  check(mode .. ": boolean kept", t.flag, true)
  check(mode .. ": collectable value gone", t[3] == nil, values_go)
  local plain_values = 0
  for k, v in pairs(t) do if type(v) == "number" then plain_values = plain_values + 1 end end
  check(mode .. ": entries of collectable keys gone", plain_values == 0, keys_go)
end

-- The array part is cleared too, and a string built at run time is never removed.
do
  local function make() return setmetatable({kept_value, {}, "x" .. 42, {}, 5}, {__mode = "v"}) end
  local t = make()
  collectgarbage()
  check("array: reachable value kept", t[1], kept_value)
  check("array: unreachable values cleared", {t[2], t[4]}, {})
  check("array: string kept", t[3], "x" .. 42)
  check("array: number kept", t[5], 5)
end

-- After clearing, traversal with next skips the dead keys and the table stays usable.
do
  local t = setmetatable({}, {__mode = "k"})
  local function fill_some() for i = 1, 50 do t[{}] = i end end
  fill_some()
  t[kept_key] = 1
  collectgarbage()
  local seen = 0
  for k, v in pairs(t) do seen = seen + 1 end
  check("next after clearing", seen, 1)
  for i = 1, 50 do t[i] = i end
  check("inserting after clearing", count(t), 51)
end

-- Traversing while entries die: next must survive a collection in the middle.
do
  local t = setmetatable({}, {__mode = "k"})
  local keep = {}
  local function fill_mixed()
    for i = 1, 40 do
      local k = {}
      if i % 2 == 0 then keep[#keep + 1] = k end
      t[k] = i
    end
  end
  fill_mixed()
  local seen = 0
  for k in pairs(t) do
    seen = seen + 1
    if seen == 5 then collectgarbage() end
  end
  check("next across a collection visits the live keys", seen >= 20 and seen <= 40, true)
  collectgarbage()  -- the key held by the loop variable at the first one is gone now
  check("live keys after", count(t), 20)
end

-- The mode is read at every cycle: a table can become weak and strong again.
do
  local mt = {}
  local t = setmetatable({}, mt)
  local function add() t[1] = {}; t[2] = {} end
  add()
  collectgarbage()
  check("no mode: values stay", count(t), 2)
  mt.__mode = "v"
  collectgarbage()
  check("mode set later: values cleared", count(t), 0)
  mt.__mode = nil
  add()
  collectgarbage()
  check("mode removed: values stay", count(t), 2)
  mt.__mode = 7                             -- not a string: no weakness
  collectgarbage()
  check("mode not a string", count(t), 2)
end

-- A weak table that is itself dropped, with entries pointing at each other.
do
  local function orphan()
    local t = setmetatable({}, {__mode = "kv"})
    local a, b = {}, {}
    a.other, b.other = b, a
    t[a], t[b] = b, a
    t.self = t
  end
  for i = 1, 20 do orphan() end
  collectgarbage()
  check("dropped weak tables collected without fault", true, true)
end

-- A resurrected userdata leaves weak values but stays as a weak key.
do
  local wk = setmetatable({}, {__mode = "k"})
  local wv = setmetatable({}, {__mode = "v"})
  local saved
  local function make()
    local p = newproxy(true)
    getmetatable(p).__gc = function(u) saved = u end
    wk[p] = "key"
    wv[1] = p
  end
  make()
  collectgarbage()
  check("finalised userdata resurrected", type(saved), "userdata")
  check("finalised userdata removed from weak values", wv[1], nil)
  check("finalised userdata kept as weak key", wk[saved], "key")
  saved = nil
  collectgarbage()
  check("then collected as a key", count(wk), 0)
end

summary()
