-- Metamethods: indexing chains, assignment with __newindex and __usedindex, __eq and
-- the order events, arithmetic and concatenation events, __call.
dofile("lib/check.lua")

-- __usedindex watches overwrites of existing fields; __newindex watches new ones.
local log = {}
local watched = setmetatable({a = 1}, {
  __newindex = function(t, k, v) log[#log + 1] = "new " .. k .. "=" .. tostring(v) end,
  __usedindex = function(t, k, v) log[#log + 1] = "used " .. k .. "=" .. tostring(v) end,
})
watched.a = 2
watched.b = 3
check("usedindex leaves field", watched.a, 1)
check("newindex leaves field", rawget(watched, "b"), nil)
check("handler order", log, {"used a=2", "new b=3"})
rawset(watched, "a", 10)
rawset(watched, "c", 11)
check("rawset bypasses both", {watched.a, watched.c, #log}, {10, 11, 2})
watched.a = nil
check("removing goes through usedindex", {watched.a, log[3]}, {10, "used a=nil"})

-- A __usedindex table receives the overwrite; a missing field there goes through
-- that table's own __newindex.
local store = setmetatable({x = 0}, {__newindex = function(t, k, v) rawset(t, k, "via newindex " .. v) end})
local front = setmetatable({x = 1, y = 2}, {__usedindex = store})
front.x = 5
front.y = 6
check("usedindex table keeps front", {front.x, front.y}, {1, 2})
check("usedindex table stores", store.x, 5)
check("missing in usedindex table", store.y, "via newindex 6")

-- Assignment through a __newindex table and refusal of overwrites.
local target = {}
local proxy = setmetatable({}, {__newindex = target})
proxy.k = "v"
check("newindex table", {rawget(proxy, "k"), target.k}, {nil, "v"})
local frozen = setmetatable({n = 1}, {__usedindex = function() error("read-only field", 2) end})
check_error("usedindex refuses", function() frozen.n = 2 end, "read-only field")
frozen.m = 3
check("new field still allowed", frozen.m, 3)

-- Array slots and globals take the same paths.
local arr = setmetatable({1, 2, 3}, {__usedindex = function(t, k, v) rawset(t, k, v * 100) end})
arr[2] = 5
arr[4] = 4
check("array usedindex", {arr[1], arr[2], arr[3], arr[4]}, {1, 500, 3, 4})
local env_log = {}
local env = setmetatable({seen = 1}, {
  __usedindex = function(t, k, v) env_log[#env_log + 1] = k end,
  __index = _G,
})
local function in_env() seen = 2; fresh = 3 end
setfenv(in_env, env)
in_env()
check("global usedindex", {env_log[1], rawget(env, "seen"), rawget(env, "fresh")}, {"seen", 1, 3})

-- __index chains: tables redirect, functions answer, the chain is limited.
local base = {greeting = "hi"}
local mid = setmetatable({}, {__index = base})
local top = setmetatable({}, {__index = mid})
check("index chain", top.greeting, "hi")
check("index chain miss", top.other, nil)
local calls = 0
local lazy = setmetatable({}, {__index = function(t, k) calls = calls + 1 return k .. "!" end})
check("index function", {lazy.x, lazy[1], calls}, {"x!", "1!", 2})
local chain = {}
-- Table i redirects to table i - 1: reading chain[n] needs n - 1 redirections.
for i = 1, 101 do chain[i] = setmetatable({}, {__index = chain[i - 1]}) end
check_error("loop in gettable", function() return chain[101].missing end, "loop in gettable")
check("99 redirections are fine", chain[100].missing, nil)
local sets = {}
for i = 1, 101 do sets[i] = setmetatable({}, {__newindex = sets[i - 1]}) end
check_error("loop in settable", function() sets[101].missing = 1 end, "loop in settable")
sets[100].missing = 1
check("settable chain end", rawget(sets[1], "missing"), 1)
local self_loop = {}
setmetatable(self_loop, {__index = self_loop})
check_error("self loop", function() return self_loop.x end, "loop in gettable")
local self_store = setmetatable({}, {})
getmetatable(self_store).__newindex = getmetatable(self_store)
self_store.k = 1
check("newindex into own metatable", rawget(getmetatable(self_store), "k"), 1)

-- Indexing values that cannot be indexed.
check_error("index nil local", function() local n return n.x end, "attempt to index local 'n' (a nil value)")
check_error("index number field", function() local t = {x = 1} return t.x.y end, "attempt to index field 'x' (a number value)")
check_error("assign into nil", function() local n n.x = 1 end, "attempt to index local 'n' (a nil value)")
check_error("nil key", function() local t = {} t[nil] = 1 end, "table index is nil")
check_error("nan key", function() local t = {} t[0 / 0] = 1 end, "table index is NaN")
check("string methods", ("abc"):upper(), "ABC")

-- A metatable gaining an event after a miss was cached must see it.
local late_mt = {}
local late = setmetatable({}, late_mt)
check("before event", late.q, nil)
late_mt.__index = function() return "late" end
check("after event", late.q, "late")
local late_new = setmetatable({}, late_mt)
late_new.z = 1
late_mt.__newindex = function() end
late_new.w = 1
check("newindex added later", {rawget(late_new, "z"), rawget(late_new, "w")}, {1, nil})

-- __eq: only for two tables (or userdata) with the same handler.
local eq_calls = 0
local function eq(a, b) eq_calls = eq_calls + 1 return true end
local e1 = setmetatable({}, {__eq = eq})
local e2 = setmetatable({}, {__eq = eq})
local e3 = setmetatable({}, {__eq = function() return true end})
check("eq shared handler", e1 == e2, true)
check("eq different handlers", e1 == e3, false)
check("eq plain table", e1 == {}, false)
check("eq same object skips handler", (function() local before = eq_calls local r = e1 == e1 return r and eq_calls == before end)(), true)
check("ne uses eq", e1 ~= e2, false)
check("eq never across types", e1 == 1, false)
local shared = {__eq = function() return nil end}
check("eq false result", setmetatable({}, shared) == setmetatable({}, shared), false)

-- Order events.
local lt_mt = {__lt = function(a, b) return a.v < b.v end}
local le_mt = {__lt = function(a, b) return a.v < b.v end, __le = function(a, b) return "yes" end}
local function obj(mt, v) return setmetatable({v = v}, mt) end
check("lt metamethod", obj(lt_mt, 1) < obj(lt_mt, 2), true)
check("gt metamethod", obj(lt_mt, 1) > obj(lt_mt, 2), false)
check("le falls back to not lt", obj(lt_mt, 2) <= obj(lt_mt, 2), true)
check("le fallback false", obj(lt_mt, 3) <= obj(lt_mt, 2), false)
check("le metamethod truth", obj(le_mt, 3) <= obj(le_mt, 2), true)
check_error("different lt handlers", function()
  return setmetatable({}, {__lt = function() return true end}) < setmetatable({}, {__lt = function() return true end})
end, "attempt to compare two table values")
check_error("le without events", function() return {} <= {} end, "attempt to compare two table values")

-- Arithmetic events get the operands as they were, before coercion.
local arith_mt = {}
for _, ev in ipairs({"add", "sub", "mul", "div", "mod", "pow", "unm"}) do
  arith_mt["__" .. ev] = function(a, b) return ev .. ":" .. type(a) .. "," .. type(b) end
end
local a = setmetatable({}, arith_mt)
check("add left", a + 1, "add:table,number")
check("sub right", "5" - a, "sub:string,table")
check("mul", a * a, "mul:table,table")
check("div", a / 2, "div:table,number")
check("mod", a % 2, "mod:table,number")
check("pow", 2 ^ a, "pow:number,table")
check("unm passes operand twice", -a, "unm:table,table")
check("bad string uses event", "x" + a, "add:string,table")

-- Concatenation events and the length event of non-tables.
local cat_mt = {__concat = function(x, y)
  local function s(v) return type(v) == "table" and "T" or tostring(v) end
  return s(x) .. s(y)
end}
local c = setmetatable({}, cat_mt)
check("concat left", c .. "x", "Tx")
check("concat right", "x" .. c, "xT")
check("concat chain", "a" .. "b" .. c .. "d", "abTd")
check("concat numbers into event", 1 .. c, "1T")

-- __call passes the called value first.
local callee = setmetatable({}, {__call = function(self, x, y) return self, x + y end})
local who, sum = callee(2, 3)
check("call event", {who == callee, sum}, {true, 5})
check_error("call number", function() local n = 1 n() end, "attempt to call local 'n' (a number value)")
check_error("call field", function() local t = {} t.f() end, "attempt to call field 'f' (a nil value)")
check_error("call method", function() local t = {} t:m() end, "attempt to call method 'm' (a nil value)")

summary()
