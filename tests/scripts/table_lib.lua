-- The table library: insert/remove edge cases, concat and its errors, the old
-- getn/setn/foreach/foreachi, maxn, and sort with and without comparators.
dofile("lib/check.lua")

-- insert: {start, arguments after the table, result}
local insert_cases = {
  {{}, {"a"}, {"a"}},
  {{"a"}, {1, "b"}, {"b", "a"}},
  {{"b", "a"}, {2, "c"}, {"b", "c", "a"}},
  {{1, 2, 3}, {4, "x"}, {1, 2, 3, "x"}},
  {{1, 2, 3}, {3, "x"}, {1, 2, "x", 3}},
  {{}, {1, "v"}, {"v"}},
  {{}, {5, "v"}, {[5] = "v"}},
  {{1, 2}, {5, "v"}, {1, 2, [5] = "v"}},
  {{1, 2}, {2^31 - 1, "v"}, {1, 2, [2^31 - 1] = "v"}},
}
for i, c in ipairs(insert_cases) do
  table.insert(c[1], unpack(c[2]))
  check("insert case " .. i, c[1], c[3])
end
local with_nil = {1, 2}
table.insert(with_nil, 1, nil)
check("insert of nil shifts", {with_nil[1], with_nil[2], with_nil[3]}, {nil, 1, 2})
local raw = setmetatable({}, {__newindex = function() error("metamethod used") end})
table.insert(raw, "x")
check("insert is raw", rawget(raw, 1), "x")

check_error("insert with one argument", function() table.insert({}) end, "wrong number of arguments to 'insert'")
check_error("insert with four arguments", function() table.insert({}, 1, 2, 3) end,
  "wrong number of arguments to 'insert'")
check_error("insert with a word position", function() table.insert({}, "x", 1) end, "number expected, got string")
check_error("insert into nil", function() table.insert(nil, 1) end, "table expected, got nil")
-- Positions outside 1 to 2^31 - 1: 2^31 used to wrap to -2^31, and from there the
-- moves up to the border took a minute.
for _, pos in ipairs({2^31, -2^31, 2^32 + 1, -2^32 + 2, 0, -1, 0/0}) do
  check_error("insert at " .. pos, function() table.insert({1, 2}, pos, "v") end,
    "bad argument #2 to 'insert' (position out of bounds)")
end

-- remove: {start, position or nil, returned values, result}
local remove_cases = {
  {{1, 2, 3}, nil, {3}, {1, 2}},
  {{1, 2, 3}, 1, {1}, {2, 3}},
  {{1, 2, 3}, 2, {2}, {1, 3}},
  {{}, nil, {}, {}},
  {{1, 2}, 5, {}, {1, 2}},
  {{1, 2}, 0, {}, {1, 2}},
  {{1, 2}, -1, {}, {1, 2}},
  {{"only"}, nil, {"only"}, {}},
}
for i, c in ipairs(remove_cases) do
  local got
  if c[2] then got = {table.remove(c[1], c[2])} else got = {table.remove(c[1])} end
  check("remove result " .. i, got, c[3])
  check("remove table " .. i, c[1], c[4])
end
check("remove from empty returns nothing", select("#", table.remove({})), 0)
check("remove out of range returns nothing", select("#", table.remove({1}, 3)), 0)

-- getn, setn, maxn
check("getn", table.getn({1, 2, 3}), 3)
check("getn of empty", table.getn({}), 0)
check_error("setn refuses", function() table.setn({}, 3) end, "'setn' is obsolete")
check_error("setn checks its table first", function() table.setn(nil, 3) end, "table expected, got nil")
local maxn_cases = {
  {{1, 2, [10.5] = true}, 10.5}, {{}, 0}, {{[-5] = 1}, 0}, {{a = 1, [3] = 1}, 3},
  {{[1e10] = 1, 2}, 1e10}, {{["9"] = 1}, 0},
}
for i, c in ipairs(maxn_cases) do check("maxn case " .. i, table.maxn(c[1]), c[2]) end

-- concat: {table, separator, i, j, result}
local concat_cases = {
  {{1, 2, 3}, ", ", nil, nil, "1, 2, 3"},
  {{}, nil, nil, nil, ""},
  {{"a", "b", "c"}, nil, nil, nil, "abc"},
  {{"a", "b", "c"}, "", 2, nil, "bc"},
  {{"a", "b", "c"}, "-", 2, 3, "b-c"},
  {{"a", "b", "c"}, "-", 3, 2, ""},
  {{"a", "b", "c"}, "-", 2, 2, "b"},
  {{1.5, "x"}, nil, nil, nil, "1.5x"},
  {{[0] = "z", "a"}, ":", 0, 1, "z:a"},
}
for i, c in ipairs(concat_cases) do
  check("concat case " .. i, table.concat(c[1], c[2], c[3], c[4]), c[5])
end
local many = {}
for i = 1, 1000 do many[i] = i % 10 end
check("concat of a thousand", #table.concat(many, ","), 1999)
check_error("concat of a table element", function() table.concat({1, {}, 3}) end,
  "invalid value (table) at index 2 in table for 'concat'")
check_error("concat beyond the end", function() table.concat({1, 2}, ",", 1, 3) end,
  "invalid value (nil) at index 3 in table for 'concat'")
check_error("concat of a boolean", function() table.concat({true}) end,
  "invalid value (boolean) at index 1 in table for 'concat'")
check_error("concat of nil", function() table.concat(nil) end, "table expected, got nil")

-- foreach and foreachi: the first non-nil result stops the loop
local sum = 0
check("foreach returns nothing when all nil", table.foreach({a = 1, b = 2, 3}, function(_, v) sum = sum + v end), nil)
check("foreach visits every pair", sum, 6)
check("foreach stops at a result", table.foreach({10, 20, 30}, function(k, v) if v == 20 then return k end end), 2)
local order = {}
table.foreachi({"x", "y", "z", w = "w"}, function(i, v) order[#order + 1] = i .. v end)
check("foreachi visits the array in order", table.concat(order, " "), "1x 2y 3z")
check("foreachi stops at a result", table.foreachi({5, 6, 7}, function(i, v) if v > 5 then return v * 10 end end), 60)
check_error("foreach needs a function", function() table.foreach({}, 1) end, "function expected, got number")

-- sort
local function sorted(t, comp)
  table.sort(t, comp)
  return t
end
local function descending(a, b) return a > b end
local sort_cases = {
  {{5, 3, 8, 1, 9, 2}, nil, {1, 2, 3, 5, 8, 9}},
  {{"pear", "apple", "fig"}, nil, {"apple", "fig", "pear"}},
  {{5, 3, 8, 1, 9, 2}, descending, {9, 8, 5, 3, 2, 1}},
  {{}, nil, {}},
  {{1}, nil, {1}},
  {{2, 1}, nil, {1, 2}},
  {{3, 1, 2}, nil, {1, 2, 3}},
  {{1, 2, 3, 4, 5, 6, 7}, nil, {1, 2, 3, 4, 5, 6, 7}},
  {{7, 6, 5, 4, 3, 2, 1}, nil, {1, 2, 3, 4, 5, 6, 7}},
  {{2, 2, 2, 2, 2, 2, 2, 2}, nil, {2, 2, 2, 2, 2, 2, 2, 2}},
  {{3, 1, 3, 1, 3, 1, 3, 1, 2}, nil, {1, 1, 1, 1, 2, 3, 3, 3, 3}},
  {{-1.5, 0, -1e10, 1e10, 0.5}, nil, {-1e10, -1.5, 0, 0.5, 1e10}},
}
for i, c in ipairs(sort_cases) do check("sort case " .. i, sorted(c[1], c[2]), c[3]) end
check("sort with an explicit nil comparator", sorted({3, 1, 2}, nil), {1, 2, 3})

local big = {}
for i = 1, 2000 do big[i] = (i * 7919) % 1009 end
table.sort(big)
local in_order = true
for i = 2, #big do if big[i - 1] > big[i] then in_order = false end end
check("sort of two thousand", in_order, true)

local records = {{k = 3, v = "c"}, {k = 1, v = "a"}, {k = 2, v = "b"}}
table.sort(records, function(a, b) return a.k < b.k end)
check("sort records by key", {records[1].v, records[2].v, records[3].v}, {"a", "b", "c"})

local meta = {__lt = function(a, b) return a.n < b.n end}
local objects = {}
for i, n in ipairs({4, 2, 9, 1}) do objects[i] = setmetatable({n = n}, meta) end
table.sort(objects)
check("sort uses __lt", {objects[1].n, objects[2].n, objects[3].n, objects[4].n}, {1, 2, 4, 9})

check_error("sort with an always-true order", function() table.sort({1, 2, 3, 4, 5}, function() return true end) end,
  "invalid order function for sorting")
check_error("sort of mixed types", function() table.sort({1, "x", 2}) end, "attempt to compare")
check_error("sort with a bad comparator", function() table.sort({}, 1) end, "function expected, got number")
check_error("sort of nil", function() table.sort(nil) end, "table expected, got nil")
check_error("sort comparator errors propagate", function()
  table.sort({3, 2, 1}, function() error("cmp failed") end)
end, "cmp failed")

-- The quicksort's steps fix which comparisons run, in which order, and so where
-- equal keys end up and which inconsistent orders are caught. A script model of
-- those steps must make the same calls and leave the same arrangement.
local function model_sort(t, lt)
  local function range(l, u)
    while l < u do
      if lt(t[u], t[l]) then t[u], t[l] = t[l], t[u] end
      if u - l == 1 then return end
      local i = math.floor((l + u) / 2)
      if lt(t[i], t[l]) then t[i], t[l] = t[l], t[i]
      elseif lt(t[u], t[i]) then t[i], t[u] = t[u], t[i] end
      if u - l == 2 then return end
      local pivot = t[i]
      t[i], t[u - 1] = t[u - 1], t[i]
      local j
      i, j = l, u - 1
      while true do
        i = i + 1
        while lt(t[i], pivot) do
          if i > u then error("invalid order function for sorting", 0) end
          i = i + 1
        end
        j = j - 1
        while lt(pivot, t[j]) do
          if j < l then error("invalid order function for sorting", 0) end
          j = j - 1
        end
        if j < i then break end
        t[i], t[j] = t[j], t[i]
      end
      t[u - 1], t[i] = t[i], t[u - 1]
      if i - l < u - i then range(l, i - 1); l = i + 1 else range(i + 1, u); u = i - 1 end
    end
  end
  range(1, #t)
end

local function logging_order(log, lenient)
  return function(a, b)
    log[#log + 1] = (a and a.id or 0) * 64 + (b and b.id or 0)
    local ka, kb = a and a.k or 0, b and b.k or 0
    if lenient then return ka <= kb end -- inconsistent: equal keys are both "less"
    return ka < kb
  end
end

math.randomseed(5)
local model_differences = 0
for round = 1, rounds(200) do
  local lenient = round % 3 == 0
  local mine, theirs = {}, {}
  for i = 1, math.random(0, 40) do
    local item = {k = math.random(1, 6), id = i}
    mine[i], theirs[i] = item, item
  end
  local model_log, sort_log = {}, {}
  local model_ok, model_err = pcall(model_sort, mine, logging_order(model_log, lenient))
  local sort_ok, sort_err = pcall(table.sort, theirs, logging_order(sort_log, lenient))
  local same = model_ok == sort_ok and #model_log == #sort_log
  for i = 1, #model_log do if model_log[i] ~= sort_log[i] then same = false end end
  if not model_ok and same then same = string.find(sort_err, model_err, 1, true) ~= nil end
  for i = 1, #mine do if mine[i] ~= theirs[i] then same = false end end
  if not same then model_differences = model_differences + 1 end
end
check("sort makes the comparisons of its steps", model_differences, 0)

summary()
