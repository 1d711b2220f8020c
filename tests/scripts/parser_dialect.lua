-- The dialect's statements and expressions, checked by running them: optional
-- then/do, do-function literals, break n, continue, pseudo-variables, operator
-- priorities, string interpolation and multiple assignment.
dofile("lib/check.lua")

local function compile_error(src)
  local f, msg = loadstring(src, "=t")
  return msg
end

-- ---- optional then / do -------------------------------------------------------------
do
  local out = {}
  local x = 1
  if x out[#out + 1] = "if" end
  if not x out[#out + 1] = "no" elseif x out[#out + 1] = "elseif" end
  while x out[#out + 1] = "while" x = nil end
  for i = 1, 2 out[#out + 1] = i end
  for _, v in ipairs({"a"}) out[#out + 1] = v end
  check("optional then/do", table.concat(out, ","), "if,elseif,while,1,2,a")
end

-- ---- do ... end as a function literal ---------------------------------------------------
do
  local f = do return 1 end
  check("do literal returns", f(), 1)
  check("do literal called at once", (do return "now" end)(), "now")
  local g = do end
  check("empty do literal returns nothing", select("#", g()), 0)
  local n = 0
  local inc = do n = n + 1 end
  inc() inc()
  check("do literal closes over locals", n, 2)
  local t = {do return 5 end}
  check("do literal in a constructor", t[1](), 5)
end

-- ---- break n -------------------------------------------------------------------------------
do
  local visits = {}
  for i = 1, 3 do
    for j = 1, 3 do
      if j == 2 then break 2 end
      visits[#visits + 1] = i .. j
    end
  end
  check("break 2 leaves both loops", table.concat(visits, ","), "11")

  local count = 0
  for i = 1, 3 do
    while true do
      repeat count = count + 1 break 1 until false
      break
    end
  end
  check("break 1 leaves only the innermost", count, 3)

  local trace = {}
  local i = 0
  while true do
    i = i + 1
    for j = 1, 5 do
      if j > i then break end
      if i == 3 then break 2 end
      trace[#trace + 1] = j
    end
  end
  check("break 2 from for inside while", table.concat(trace, ""), "112")

  -- a closure made in an earlier pass of the inner loop, after the break in the
  -- text, still holds the outer body's local open: break 2 must close it
  local made = {}
  for k = 1, 2 do
    local outer_local = k * 10
    for j = 1, 2 do
      if j == 2 then break 2 end
      made[#made + 1] = function() return outer_local end
    end
  end
  local reuse1, reuse2, reuse3, reuse4 = "x", "x", "x", "x"
  check("break 2 closes locals captured after it", made[1](), 10)
end

-- ---- continue -------------------------------------------------------------------------------
do
  local odd = {}
  for i = 1, 6 do
    if i % 2 == 0 then continue end
    odd[#odd + 1] = i
  end
  check("continue in numeric for", table.concat(odd, ","), "1,3,5")

  local seen = {}
  for k, v in ipairs({10, 20, 30}) do
    if k == 2 then continue end
    seen[#seen + 1] = v
  end
  check("continue in generic for", table.concat(seen, ","), "10,30")

  local i, w = 0, {}
  while i < 5 do
    i = i + 1
    if i == 3 then continue end
    w[#w + 1] = i
  end
  check("continue in while", table.concat(w, ","), "1,2,4,5")

  -- in repeat, continue goes to the until condition, which sees the body's locals
  local n, r = 0, {}
  repeat
    n = n + 1
    local stop = n >= 4
    if n == 2 then continue end
    r[#r + 1] = n
  until stop
  check("continue in repeat reaches until", table.concat(r, ","), "1,3,4")

  -- the until condition still shares the body's captured locals after continue;
  -- only the blocks nested in the body are closed
  local function passes(use_continue, nested)
    local count = 0
    repeat
      count = count + 1
      local x = count
      local bump = function() x = x + 100 end
      if nested then
        local y = count
        local keep = function() return y end
        if use_continue then continue end
      elseif use_continue then
        continue
      end
    until (bump() or x) > 100
    return count
  end
  check("continue in repeat keeps captured locals shared",
        {passes(false), passes(true), passes(true, true)}, {1, 1, 1})

  -- closures made in the body keep their own copy when continue leaves early
  local fs = {}
  for k = 1, 3 do
    local captured = k * 10
    fs[#fs + 1] = function() return captured end
    if k ~= 2 then continue end
    captured = captured + 1
  end
  check("continue closes captured locals", {fs[1](), fs[2](), fs[3]()}, {10, 21, 30})

  local ws, j = {}, 0
  while j < 3 do
    j = j + 1
    local mine = j
    ws[j] = function() return mine end
    continue
  end
  check("continue in while closes each iteration", {ws[1](), ws[2](), ws[3]()}, {1, 2, 3})
end

-- ---- pseudo-variables ------------------------------------------------------------------------
do
  local x = 5
  x = $ + 1
  check("$ increments", x, 6)

  local a, b = 1, 2
  a, b = $2, $1
  check("$n swaps", {a, b}, {2, 1})

  local t = {y = 4}
  x, t.y = $ + 1, $ * 2
  check("bare $ follows the expression position", {x, t.y}, {7, 8})

  g_counter = 10
  g_counter = $ * 3
  check("$ on a global", g_counter, 30)

  local up = 1
  local function bump() up = $ + 100 end
  bump()
  check("$ on an upvalue", up, 101)

  -- t[i] = $ .. s reads t[i] exactly once
  local reads = 0
  local store = {greet = "hi"}
  local proxy = setmetatable({}, {
    __index = function(_, k) reads = reads + 1 return store[k] end,
    __newindex = function(_, k, v) store[k] = v end,
  })
  local key = "greet"
  proxy[key] = $ .. " there"
  check("$ of an indexed target", store.greet, "hi there")
  check("indexed target read once", reads, 1)

  -- while targets are parsed, $ is the value of the targets so far
  local first = {}
  local old = first
  first, $[1] = 5, 6
  check("$ names an earlier target", {first, old[1]}, {5, 6})

  local m = {n = {v = 1}}
  m.n.v = $ + $1 * 10
  check("$ twice in one expression", m.n.v, 11)

  local f = {k = 3}
  f.k = (function() return 7 end)() + $
  check("$ after a call", f.k, 10)

  check("$ outside an assignment", compile_error("local y = $"),
        "t:1: pseudo-variable out of range or not in assignment near '$'")
end

-- ---- operator priorities ----------------------------------------------------------------------
do
  local a, b, c = 6, 3, 2
  check("a & b == c", a & b == c, true)
  check("a + b & c", 1 + 2 & 2, 2)
  check("1 << 2 * 3", 1 << 2 * 3, 12)
  check("a | b ^^ c is left to right", 1 | 2 ^^ 3, 0)
  local x = 2
  check("~a ^ b", ~x ^ 3, 4294967287)
  check("-x ^ 2", -3 ^ 2, -9)
  check("a .. b & c", "x" .. 6 & 3, "x2")
  check("2 ^ 3 ^ 2 is right associative", 2 ^ 3 ^ 2, 512)
  check("concatenation is right associative", "a" .. "b" .. "c" .. 1 .. 2, "abc12")
  check("comparison below arithmetic", 1 + 1 < 3, true)
  check("and binds tighter than or", nil or false and 1 or "z", "z")
  check("not binds tightest", not nil == true, true)
  check("!= is ~=", 1 != 2, true)
  check("! is ~", !0, 4294967295)
  check("unary minus of a bitwise result", -(1 << 1), -2)
end

-- ---- string interpolation -------------------------------------------------------------------------
do
  local x, y = 3, "q"
  check("interpolation", "a\$x\b", "a3b")
  check("interpolated expression", "sum=\$x + 1\!", "sum=4!")
  check("interpolation at the end", "v\$y\", "vq")
  check("nested interpolation", "<\$"(\$y\)"\>", "<(q)>")
  local a, b = nil, "B"
  -- ("x" .. a) would fail, so the or must split the string parts
  check("interpolation splits at low priority", "x\$b or a\y", "xB")
  check("single quotes do not interpolate", 'a\$x', "a$x")

  -- Interpolations in sequence are no nesting: a string may hold hundreds, with
  -- locals in use and inside a written chain, while written ".." (also those
  -- inside an interpolated expression) keep the syntax-level limit.
  local function interpolated(n, piece)
    local parts = {}
    for i = 1, n do parts[i] = piece end
    return '"' .. table.concat(parts) .. '"'
  end
  for _, n in ipairs({31, 32, 33, 63, 64, 65, 300, 1000}) do
    local f, err = loadstring("local x, y = 3, 'q' return 'w' .. " .. interpolated(n, '<\\$x\\\\$y\\\\$x + 1\\>') .. " .. 'z'")
    check("interpolations " .. n, f and f() or err, "w" .. ("<3q4>"):rep(n) .. "z")
  end
  check("nested interpolations in sequence",
        loadstring("local v = 1 return " .. interpolated(200, '[\\$"(\\$v\\)"\\]'))(), ("[(1)]"):rep(200))
  local log = {}
  local mt = {__concat = function(p, q)
    p, q = type(p) == "table" and p.n or p, type(q) == "table" and q.n or q
    log[#log + 1] = p .. "+" .. q
    return p .. q
  end}
  local A, B = setmetatable({n = "A"}, mt), setmetatable({n = "B"}, mt)
  check("interpolated metamethods join from the right", {"x\$A\y\$B\z", table.concat(log, " ")},
        {"xAyBz", "B+z A+yBz"})
end

-- ---- assignments and expression lists ---------------------------------------------------------------
do
  local function two() return 1, 2 end
  local a, b, c = two()
  check("call fills the names it can", {a, b, c}, {1, 2, nil})
  local d, e, f = 1
  check("missing values are nil", {d, e, f}, {1, nil, nil})
  local g = 1, 2
  check("extra values are dropped", g, 1)
  local h, i = (two())
  check("parentheses truncate to one value", {h, i}, {1, nil})
  local t = {two(), two()}
  check("only the last call expands", #t, 3)
  local u = {two(), (two())}
  check("parenthesised last call does not expand", #u, 2)

  local k = 1
  local tt = {}
  k, tt[k] = k + 1, 20
  check("index uses the value before the assignment", {k, tt[1], tt[2]}, {2, 20, nil})

  local function va(...) return select("#", ...), ... end
  check("varargs pass through", {va(1, nil, 3)}, {3, 1, nil, 3})
  local function with_arg(...) return arg.n, arg[2] end
  check("compatibility arg table", {with_arg("p", "q")}, {2, "q"})
end

-- ---- method calls and call forms --------------------------------------------------------------------
do
  local obj = {v = 2}
  function obj:twice(n) return self.v * n end
  function obj.plain(n) return n + 1 end
  check("method call", obj:twice(5), 10)
  check("dotted function", obj.plain(1), 2)
  local function id(x) return x end
  check("string call argument", id"s", "s")
  check("table call argument", id{1, 2}[2], 2)
  check("chained calls", string.format("%d", 7):rep(2), "77")
end

-- ---- conditions and values ----------------------------------------------------------------------------
do
  local values = {
    {nil or 1, 1}, {false or nil, nil}, {1 and 2, 2}, {nil and 1, nil}, {false and nil, false},
    {1 and nil or 3, 3}, {(1 < 2) == true, true}, {not (1 > 2), true}, {2 >= 2 and 2 <= 2, true},
    {"a" < "b", true}, {1 == 1.0, true}, {1 ~= 1, false},
  }
  for i, case in ipairs(values) do check("value " .. i, case[1], case[2]) end
  local n = 0
  local function bump() n = n + 1 return true end
  local _ = false and bump()
  local _ = true or bump()
  check("short circuit", n, 0)
  local x
  if nil then x = 1 elseif false then x = 2 else x = 3 end
  check("constant conditions", x, 3)
  local count = 0
  while count < 3 and not (count == 2) do count = count + 1 end
  check("compound while condition", count, 2)
end

-- ---- numeric and generic for ----------------------------------------------------------------------------
do
  local s = 0
  for i = 10, 1, -3 do s = s + i end
  check("negative step", s, 10 + 7 + 4 + 1)
  local f = 0
  for i = 0, 1, 0.25 do f = f + 1 end
  check("fractional step", f, 5)
  local keys = {}
  for k in pairs({a = 1}) do keys[#keys + 1] = k end
  check("generic for", keys[1], "a")
end

-- ---- functions and upvalues -------------------------------------------------------------------------------
do
  local function counter()
    local n = 0
    return function() n = n + 1 return n end, function() return n end
  end
  local inc, get = counter()
  inc() inc()
  check("shared upvalue", get(), 2)
  local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end
  check("local function recursion", fact(5), 120)
  local depth = 0
  local function tail(n) if n == 0 then return "done" end return tail(n - 1) end
  check("tail calls do not grow the stack", tail(100000), "done")
  local fs = {}
  for i = 1, 3 do fs[i] = function() return i end end
  check("each iteration has its own loop variable", fs[1]() + fs[2]() + fs[3](), 6)
  local rs = {}
  local j = 0
  repeat
    j = j + 1
    local own = j
    rs[j] = function() return own end
  until own >= 3
  check("repeat closes the body each iteration", {rs[1](), rs[2](), rs[3]()}, {1, 2, 3})
end

-- ---- compile errors name their chunk ------------------------------------------------------------------
do
  local cases = {
    {"x = = 1", nil, "[string \"x = = 1\"]:1: unexpected symbol near '='"},
    {"x = = 1", "@game/init.lua", "game/init.lua:1: unexpected symbol near '='"},
    {"\n\nlocal 5", "=name", "name:3: '<name>' expected near '5'"},
    {"for i = 1, 2 do\n  x = 1\n", "=loop", "loop:3: 'end' expected (to close 'for' at line 1) near '<eof>'"},
  }
  for i, case in ipairs(cases) do
    local f, msg = loadstring(case[1], case[2])
    check("chunk id " .. i, msg, case[3])
  end
end

summary()
