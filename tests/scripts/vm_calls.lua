-- Calls: the call-record limit (run first: it depends on the array's first growth),
-- native depth, tail calls, varargs, closures, table constructors, errors and handlers.
dofile("lib/check.lua")

-- Runaway recursion: the array doubles from 8, so the first overflow comes when the
-- 16385th record is needed; afterwards the array is cut back to 20000 records (the
-- collector may shrink it further), so the next overflow comes later, but never past
-- the limit: left at 32768 records it would end in "error in error handling".
local depth = 0
local function runaway() depth = depth + 1 runaway() end
local ok, msg = pcall(runaway)
local first = depth
check("stack overflow message", {ok, string.find(msg, "stack overflow", 1, true) ~= nil}, {false, true})
depth = 0
ok, msg = pcall(runaway)
check("stack overflow again", {ok, string.find(msg, "stack overflow", 1, true) ~= nil}, {false, true})
check("records shrink back to the limit", depth > first and depth < 20000, true)
check("first overflow near 16384", first > 16370 and first < 16384, true)
local function fine(n) if n == 0 then return 0 end return 1 + fine(n - 1) end
check("recursion works after overflow", fine(10000), 10000)

-- Runaway native recursion through metamethods.
local again = setmetatable({}, {})
getmetatable(again).__index = function(t, k) return t[k] end
check_error("C stack overflow", function() return again.x end, "C stack overflow")
local after = setmetatable({}, {__index = function(t, k) return k end})
check("metamethods work after C overflow", after.y, "y")

-- Tail calls reuse the record and never overflow.
local function count_down(n) if n == 0 then return "done" end return count_down(n - 1) end
check("deep tail calls", count_down(200000), "done")
local function even(n) if n == 0 then return true end return odd(n - 1) end
function odd(n) if n == 0 then return false end return even(n - 1) end
check("mutual tail calls", even(100001), false)
local function tail_native(...) return select("#", ...) end
check("tail call to native", tail_native(1, nil, 3), 3)
local callable = setmetatable({}, {__call = function(self, n) return n * 2 end})
local function tail_callable(n) return callable(n) end
check("tail call through __call", tail_callable(21), 42)
local function tail_many() return 1, 2, 3 end
local function pass_on() return tail_many() end
check("tail call results", {pass_on()}, {1, 2, 3})

-- Frames: what a called function finds in its registers and how its results are
-- adjusted to what the call wants. Each case first calls litter, which leaves values
-- in the stack slots that the next call's frame then takes over.
local function litter() local a, b, c, d, e, f, g, h = 1, 2, 3, 4, 5, 6, 7, 8 return a end
local function packed(...) return {n = select("#", ...), ...} end
local function fresh_locals() local a, b, c, d, e, f return a, b, c, d, e, f end
local function one_param(p) local q, r return p, q, r end
local function tail_fresh() return fresh_locals() end
local function tail_missing() return one_param() end
local function tail_surplus() return one_param(1, 2, 3) end
local function none() end
local function one() return 1 end
local function two() return 1, 2 end
local function three() return 1, 2, 3 end
local frame_cases = {
  {"fresh locals are nil", function() litter() return packed(fresh_locals()) end, {n = 6}},
  {"missing parameters are nil", function() litter() return packed(one_param()) end, {n = 3}},
  {"surplus arguments are dropped", function() litter() return packed(one_param(1, 2, 3)) end, {n = 3, 1}},
  {"fresh locals after a tail call", function() litter() return packed(tail_fresh()) end, {n = 6}},
  {"missing parameters of a tail call", function() litter() return packed(tail_missing()) end, {n = 3}},
  {"surplus arguments of a tail call", function() litter() return packed(tail_surplus()) end, {n = 3, 1}},
  {"no result for one", function() litter() local a = none() return packed(a) end, {n = 1}},
  {"first of two for one", function() litter() local a = two() return packed(a) end, {n = 1, 1}},
  {"one result for three", function() litter() local a, b, c = one() return packed(a, b, c) end, {n = 3, 1}},
  {"no result for three", function() litter() local a, b, c = none() return packed(a, b, c) end, {n = 3}},
  {"three for two", function() litter() local a, b = three() return packed(a, b) end, {n = 2, 1, 2}},
  {"all of none", function() litter() return packed(none()) end, {n = 0}},
  {"all of two", function() litter() return packed(two()) end, {n = 2, 1, 2}},
}
for _, case in ipairs(frame_cases) do check(case[1], case[2](), case[3]) end
local function apply(f) return f() end
local function tail_closes(x) local get = function() return x end return apply(get) end
check("a tail call closes the caller's upvalues first", tail_closes(5), 5)

-- Varargs and select.
local function pack(...) return {n = select("#", ...), ...} end
check("vararg count with nils", pack(nil, nil).n, 2)
check("vararg empty", pack().n, 0)
local function second(...) return (select(2, ...)) end
check("select index", second("a", "b", "c"), "b")
check("select negative", select(-1, "a", "b", "c"), "c")
check("select all from", {select(2, "a", "b", "c")}, {"b", "c"})
local function fixed_and_rest(a, b, ...) return a, b, select("#", ...), ... end
check("fixed and rest", {fixed_and_rest(1, 2, 3, 4)}, {1, 2, 2, 3, 4})
check("missing fixed", {fixed_and_rest(1)}, {1, nil, 0})
local function three(...) local a, b, c = ... return c, b, a end
check("vararg into locals", {three(1, 2)}, {nil, 2, 1})
local function truncate(...) return (...) end
check("parenthesised vararg", select("#", truncate(1, 2, 3)), 1)
local function forward(...) return pack(...) end
check("vararg forwarded", forward(1, nil, 3).n, 3)
local function middle(...) return ..., "end" end
check("vararg not last", {middle(1, 2)}, {1, "end"})
local function with_arg(...) return arg.n, arg[1], arg[2] end
check("arg table", {with_arg("x", "y")}, {2, "x", "y"})

-- Many values: results and arguments beyond the first stack size.
local big = {}
for i = 1, 5000 do big[i] = i end
check("many results", select("#", unpack(big)), 5000)
local function sum_all(...) local s = 0 for i = 1, select("#", ...) do s = s + (select(i, ...)) end return s end
check("many arguments", sum_all(unpack(big, 1, 300)), 300 * 301 / 2)
local function last_of(...) local t = {...} return t[#t], #t end
check("constructor from many", {last_of(unpack(big))}, {5000, 5000})

-- Table constructors: batches of 50 and the raw batch word beyond 511 batches.
-- Items 25550 and 25551 end batch 511 and start batch 512.
local source = "return {" .. string.rep("1,", 25549) .. "2,3," .. string.rep("4,", 48) .. "5}"
local huge = loadstring(source)()
check("constructor with raw batch word", {#huge, huge[1], huge[25550], huge[25551], huge[25599], huge[25600]}, {25600, 1, 2, 3, 4, 5})
check("constructor mixed", (function() local t = {1, 2, x = 3, 4, [10] = 5} return {#t, t.x, t[3], t[10]} end)(), {3, 3, 4, 5})
local function three_values() return 7, 8, 9 end
check("constructor ends with call", {0, three_values()}, {0, 7, 8, 9})
check("constructor call not last", {three_values(), 0}, {7, 0})

-- Closures: every iteration has a fresh variable, also with continue and break.
local fns = {}
for i = 1, 3 do fns[i] = function() return i end end
check("for closures", {fns[1](), fns[2](), fns[3]()}, {1, 2, 3})
local skipped = {}
for i = 1, 6 do
  local j = i * 10
  skipped[#skipped + 1] = function() return j end
  if i % 2 == 0 then continue end
  j = j + 1
end
check("closures with continue", {skipped[1](), skipped[2](), skipped[3](), skipped[4]()}, {11, 20, 31, 40})
local whiles, n = {}, 0
while n < 3 do
  n = n + 1
  local m = n
  whiles[n] = function() m = m + 100 return m end
  if n == 2 then continue end
end
check("while closures", {whiles[1](), whiles[2](), whiles[1]()}, {101, 102, 201})
local generic = {}
for k, v in pairs({a = 1, b = 2}) do generic[k] = function() return v end end
check("generic for closures", {generic.a(), generic.b()}, {1, 2})
local function counter()
  local c = 0
  return function() c = c + 1 return c end, function() return c end
end
local inc, get = counter()
inc() inc()
check("shared upvalue", get(), 2)
local inc2 = counter()
check("separate instances", {inc2(), get()}, {1, 2})
local function nested()
  local x = 1
  return function() return function() x = x + 1 return x end end
end
check("upvalue of upvalue", nested()()(), 2)

-- Open upvalues follow the stack when it grows underneath them.
local function grow(n, cells)
  local x = n
  cells[#cells + 1] = function(d) x = x + d return x end
  if n > 0 then return grow(n - 1, cells) + 0 end
  for _, c in ipairs(cells) do c(1000) end
  return 0
end
local cells = {}
grow(3000, cells)
check("upvalues after stack growth", {cells[1](0), cells[3001](0)}, {4000, 1000})

-- Errors, protected calls and message handlers.
check("pcall results", {pcall(function(a, b) return a + b, "x" end, 1, 2)}, {true, 3, "x"})
local err_table = {}
check("error value kept", select(2, pcall(error, err_table)), err_table)
check("error position", string.match(select(2, pcall(function() error("boom") end)), "^vm_calls%.lua:%d+: boom$") ~= nil, true)
check("error level 0", select(2, pcall(error, "plain", 0)), "plain")
check("xpcall handler", {xpcall(function() error("e", 0) end, function(m) return "handled " .. m end)}, {false, "handled e"})
check("xpcall success", {xpcall(function() return 1, 2 end, print)}, {true, 1, 2})
check("failing handler", {xpcall(function() error("e") end, function(m) error("again") end)}, {false, "error in error handling"})
check("handler not a function", {xpcall(function() error("e") end, 42)}, {false, "error in error handling"})
local handler_saw
xpcall(function() local t = nil; return t.x end, function(m) handler_saw = m return m end)
check("handler sees runtime error", handler_saw ~= nil and string.find(handler_saw, "attempt to index local 't'", 1, true) ~= nil, true)
check("nested pcall", {pcall(pcall, error, "inner")}, {true, false, "inner"})
local function recover_then_work()
  local ok1 = pcall(function() local t = {} for i = 1, 100 do t = {t} end error("deep") end)
  return ok1, fine(50)
end
check("state sane after error", {recover_then_work()}, {false, 50})

summary()
