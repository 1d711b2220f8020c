-- Tables as scripts see them: keys, borders, traversal and the errors of stores.
dofile("lib/check.lua")

-- keys ----------------------------------------------------------------------------
do
  local t = {}
  t[0] = "zero"
  t[-0] = "negative zero"
  check("0 and -0 are one key", t[0], "negative zero")
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  check("0 and -0 make one entry", n, 1)

  local nan = 0 / 0
  check("reading t[NaN] gives nil", t[nan], nil)
  check_error("NaN cannot be a key", function() t[nan] = 1 end, "table index is NaN")
  check_error("nil cannot be a key", function() t[nil] = 1 end, "table index is nil")
  check_error("rawset refuses NaN too", function() rawset(t, nan, 1) end, "table index is NaN")

  local u = {}
  u[1.5] = "a"; u[2^26 + 1] = "b"; u["1"] = "c"; u[1] = "d"; u[true] = "e"
  check("keys of every kind", {u[1.5], u[2^26 + 1], u["1"], u[1], u[true], u[false]}, {"a", "b", "c", "d", "e", nil})
  check("1 and 1.0 are one key", u[1.0], "d")
end

-- borders ---------------------------------------------------------------------------
do
  local cases = {
    {"constructor with a hole", {1, 2, nil, 4}, 4},
    {"empty", {}, 0},
    {"sequence", {1, 2, 3, 4, 5}, 5},
    {"trailing nils", {1, 2, nil, nil}, 2},
  }
  for _, c in ipairs(cases) do check("length: " .. c[1], #c[2], c[3]) end

  local grown = {}
  for i = 1, 100 do grown[i] = i end
  check("length of a grown sequence", #grown, 100)
  grown[100] = nil
  check("length after removing the last", #grown, 99)

  local hashed = {}
  for i = 200, 1, -1 do hashed[i] = i end  -- filled from the top: starts in the hash part
  check("length of a sequence filled backwards", #hashed, 200)
end

-- traversal ---------------------------------------------------------------------------
do
  local t = {10, 20, 30, x = 1, y = 2, z = 3}
  local seen, order = {}, {}
  for k, v in pairs(t) do seen[k] = v; order[#order + 1] = k end
  check("pairs sees every entry", seen, {10, 20, 30, x = 1, y = 2, z = 3})
  check("array keys come first, in order", {order[1], order[2], order[3]}, {1, 2, 3})

  -- Clearing the current field while traversing is allowed.
  local count = 0
  for k in pairs(t) do t[k] = nil; count = count + 1 end
  check("clearing during traversal visits all", count, 6)
  check("and empties the table", next(t), nil)

  check_error("next with a key not in the table", function() next({a = 1}, "b") end, "invalid key to 'next'")
  check_error("next with a number not in the table", function() next({1, 2}, 7) end, "invalid key to 'next'")
end

-- many keys, removed and added again ---------------------------------------------------
do
  local t = {}
  for i = 1, 2000 do t["k" .. i] = i; t[i * 7] = i end
  for i = 1, 2000, 2 do t["k" .. i] = nil; t[i * 7] = nil end
  local ok = true
  for i = 1, 2000 do
    local want = i % 2 == 0 and i or nil
    if t["k" .. i] ~= want or t[i * 7] ~= want then ok = false end
  end
  check("lookups after mass removal", ok, true)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  check("entries after mass removal", n, 2000)
end

-- metamethods through the absence cache ---------------------------------------------
do
  local mt = {}
  local t = setmetatable({}, mt)
  check("no __index yet", t.missing, nil)
  mt.__index = function(_, k) return "via " .. k end
  check("__index added by assignment is seen at once", t.missing, "via missing")
  mt.__index = nil
  check("and its removal too", t.missing, nil)
end

summary()
