-- Base library: conversions, errors and protected calls, metatables and environments,
-- varargs helpers, loading, the collector interface, proxies and print.
dofile("lib/check.lua")

check("_VERSION", _VERSION, "Lua 5.1")
check("_G is the globals", _G._G, _G)

-- tostring ---------------------------------------------------------------------------
check("tostring nil", tostring(nil), "nil")
check("tostring false", tostring(false), "false")
check("tostring integer", tostring(10), "10")
check("tostring %.14g", tostring(1 / 3), "0.33333333333333")
check("tostring large", tostring(1e15), "1e+15")
check("tostring string", tostring("s"), "s")
check("tostring __tostring", tostring(setmetatable({}, {__tostring = function() return "T" end})), "T")
check("tostring table form", string.find(tostring({}), "^table: ") ~= nil, true)
check("tostring function form", string.find(tostring(print), "^function: ") ~= nil, true)
check("tostring distinct objects", tostring({}) ~= tostring({}), true)
check_error("tostring needs a value", function() tostring() end, "bad argument #1 to 'tostring' (value expected)")

-- tonumber ---------------------------------------------------------------------------
local tonumber_cases = {
  -- text, base, result
  {"10", 16, 16}, {" 11 ", 2, 3}, {"", 16, nil}, {"1z", 10, nil}, {"z", 36, 35},
  {"ff", 16, 255}, {"FF", 16, 255}, {"8", 8, nil}, {"7 x", 8, nil},
  {"0x10", 10, 16}, {"  5  ", 10, 5}, {"5x", 10, nil}, {"1e2", 10, 100}, {"", 10, nil},
  -- other bases read as a 32-bit unsigned long does, whatever the build's long
  {"ffffffff", 16, 4294967295}, {"100000000", 16, 4294967295}, {"zzzzzzzzzzzzzz", 36, 4294967295},
  {"-1", 16, 4294967295}, {" -10", 2, 4294967294}, {"-ffffffff", 16, 1}, {"-100000000", 16, 4294967295},
  {"-0", 8, 0}, {"-", 16, nil},
}
for i, c in ipairs(tonumber_cases) do
  check("tonumber " .. i .. " " .. c[1], tonumber(c[1], c[2]), c[3])
end
check("tonumber number", tonumber(42), 42)
check("tonumber table", tonumber({}), nil)
check("tonumber number in base", tonumber(10, 16), 16)
check_error("tonumber needs a value", function() tonumber() end, "bad argument #1 to 'tonumber' (value expected)")
check_error("tonumber base low", function() tonumber("1", 1) end, "base out of range")
check_error("tonumber base high", function() tonumber("1", 37) end, "base out of range")
check_error("tonumber non-string in base", function() tonumber({}, 16) end, "string expected, got table")

-- type and raw access ----------------------------------------------------------------
check("type", {type(nil), type(1), type(""), type({}), type(print), type(coroutine.create(function() end))},
      {"nil", "number", "string", "table", "function", "thread"})
check_error("type needs a value", function() type() end, "bad argument #1 to 'type' (value expected)")
do
  local t = setmetatable({}, {__index = function() return "meta" end, __newindex = function() end})
  check("rawget skips __index", rawget(t, "k"), nil)
  check("rawset returns the table", rawset(t, "k", 1), t)
  check("rawset skips __newindex", rawget(t, "k"), 1)
  local eq = {__eq = function() return true end}
  local a, b = setmetatable({}, eq), setmetatable({}, eq)
  check("== uses __eq", a == b, true)
  check("rawequal does not", rawequal(a, b), false)
  check_error("rawget needs a table", function() rawget(1, 1) end, "table expected, got number")
  check_error("rawequal needs two values", function() rawequal(1) end, "bad argument #2 to 'rawequal' (value expected)")
end

-- next, pairs, ipairs ------------------------------------------------------------------
check("next of empty", next({}), nil)
check("pairs returns next", rawequal((pairs({})), next), true)
do
  local seen = 0
  for k, v in pairs({1, 2, x = 3}) do seen = seen + v end
  check("pairs visits all", seen, 6)
  local order = {}
  for i, v in ipairs({10, 20, nil, 40}) do order[#order + 1] = i .. "=" .. v end
  check("ipairs stops at the first nil", order, {"1=10", "2=20"})
  local f, s, i = ipairs({})
  check("ipairs start", i, 0)
  -- The step called by hand at the largest int index goes on to the key 2^31.
  check("ipairs step past the int range", {f({[2^31] = "x"}, 2^31 - 1)}, {2^31, "x"})
  check("ipairs step ends past the int range", select("#", f({}, 2^31 - 1)), 0)
  check_error("ipairs needs a table", function() ipairs(nil) end, "table expected, got nil")
  check_error("next needs a table", function() next(1) end, "bad argument #1 to 'next' (table expected, got number)")
end

-- select and unpack --------------------------------------------------------------------
check("select #", select("#"), 0)
check("select # counts nils", select("#", nil, nil), 2)
check("select -1", select(-1, "a", "b"), "b")
check("select 2", {select(2, "a", "b", "c")}, {"b", "c"})
check("select beyond the count", select("#", select(5, "a")), 0)
check_error("select 0", function() select(0, "a") end, "index out of range")
check_error("select too negative", function() select(-3, "a") end, "index out of range")
check("unpack all", {unpack({1, 2, 3})}, {1, 2, 3})
check("unpack from", {unpack({1, 2, 3}, 2)}, {2, 3})
check("unpack pads with nil", select("#", unpack({1, 2, 3}, 2, 5)), 4)
check("unpack empty range", select("#", unpack({}, 3, 2)), 0)
check_error("unpack too many", function() unpack({}, 1, 1e8) end, "too many results to unpack")
check_error("unpack overflowing count", function() unpack({}, -2147483647, 2147483647) end,
            "too many results to unpack")

-- error, assert, pcall, xpcall ------------------------------------------------------------
local function fails(...) error(...) end
local function ends_with(s, tail) return type(s) == "string" and s:sub(-#tail) == tail end
check("error level 1 prefix", ends_with(select(2, pcall(fails, "m")), "base_lib.lua:96: m"), true)
check("error level 0", select(2, pcall(fails, "m", 0)), "m")
local function calls_fails() fails("deep", 2) end  -- level 2 points here
check("error level 2", ends_with(select(2, pcall(calls_fails)), "base_lib.lua:100: deep"), true)
do
  local value = {}
  check("error keeps non-strings", select(2, pcall(error, value)), value)
  check("error without prefix from pcall", select(2, pcall(error, "direct")), "direct")
end
check("assert passes all values", {assert(1, 2, 3)}, {1, 2, 3})
check("assert default message", select(2, pcall(assert, false)), "assertion failed!")
check("assert message", select(2, pcall(assert, nil, "why")), "why")
check_error("assert needs a value", function() assert() end, "bad argument #1 to 'assert' (value expected)")
check("pcall results", {pcall(function(a) return a, 2 end, 1)}, {true, 1, 2})
check_error("pcall needs a value", function() pcall() end, "bad argument #1 to 'pcall' (value expected)")
check("xpcall handler", {xpcall(function() error("e", 0) end, function(m) return "h:" .. m end)}, {false, "h:e"})
check("xpcall success", {xpcall(function() return 1, 2 end, print)}, {true, 1, 2})
-- results that fill the frame of the callee still leave room for the status
local many = {}
for i = 1, 300 do many[i] = i end
local function all_of_many() return unpack(many) end
for _, c in ipairs({{"pcall", {pcall(unpack, many)}}, {"xpcall", {xpcall(all_of_many, print)}}}) do
  local got = c[2]
  check(c[1] .. " of many results", {#got, got[1], got[2], got[301]}, {301, true, 1, 300})
end
check("pcall of a native function's many results", select("#", pcall(string.byte, string.rep("x", 30), 1, -1)), 31)

-- metatables ---------------------------------------------------------------------------
do
  local mt = {}
  local t = setmetatable({}, mt)
  check("setmetatable returns its table", getmetatable(t), mt)
  check("getmetatable of none", getmetatable(1), nil)
  mt.__metatable = "locked"
  check("getmetatable __metatable", getmetatable(t), "locked")
  check_error("protected metatable", function() setmetatable(t, {}) end, "cannot change a protected metatable")
  check_error("setmetatable bad second", function() setmetatable({}, 1) end, "nil or table expected")
  check_error("setmetatable bad first", function() setmetatable(1, {}) end, "table expected, got number")
  check("setmetatable nil clears", getmetatable(setmetatable(setmetatable({}, {}), nil)), nil)
  check("string metatable", type(getmetatable("")), "table")
end

-- environments -------------------------------------------------------------------------
do
  local function reads_x() return x end
  check("getfenv of a native function", getfenv(print), _G)
  check("getfenv 0", getfenv(0), _G)
  local env = {x = 5}
  check("setfenv returns the function", setfenv(reads_x, env), reads_x)
  check("setfenv takes effect", reads_x(), 5)
  check("getfenv of a function", getfenv(reads_x), env)
  local function own_level()
    setfenv(1, {getfenv = getfenv, marker = 1})
    return getfenv(1).marker
  end
  check("setfenv level 1", own_level(), 1)
  check_error("setfenv of a native function", function() setfenv(print, {}) end,
              "'setfenv' cannot change environment of given object")
  check_error("getfenv negative", function() getfenv(-1) end, "level must be non-negative")
  check_error("getfenv invalid level", function() getfenv(100) end, "invalid level")
  check_error("setfenv needs a table", function() setfenv(1, 1) end, "table expected, got number")
  local function inner() local e = getfenv(2) return e end
  local function outer() return inner() end
  check_error("getfenv of a tail call", outer, "no function environment for tail call at level 2")
  local thread_env = {}
  local count, changed = coroutine.wrap(function()
    local n = select("#", setfenv(0, thread_env))
    return n, getfenv(0) == thread_env
  end)()
  check("setfenv 0 returns nothing", count, 0)
  check("setfenv 0 changes the thread", changed, true)
end

-- loading ------------------------------------------------------------------------------
do
  local pieces = {"return ", "6 ", "* 7"}
  local i = 0
  local f = load(function() i = i + 1 return pieces[i] end)
  check("load with pieces", f(), 42)
  local ok, msg = load(function() return {} end)
  check("load bad piece", {ok, ends_with(msg, "reader function must return a string")}, {nil, true})
  local sent = false
  local g, err = load(function() if sent then return nil end sent = true return "x = =" end)
  check("load default chunk name", string.find(err, "^%(load%):1:") ~= nil, true)
  local h, err2 = load(function() return nil end, "=empty")
  check("load empty chunk", type(h), "function")
  check_error("load needs a function", function() load("x") end, "function expected, got string")
  -- A reader that collects garbage at every call, also when called again after the
  -- end: the chunk's name must survive until the prototype holds it.
  local function collecting(text)
    local pos = 0
    return function()
      collectgarbage()
      pos = pos + 1
      if pos <= #text then return text:sub(pos, pos) end
    end
  end
  local empty = load(collecting(""))
  collectgarbage()
  check("collecting reader keeps the chunk name", string.dump(empty):sub(17, 23), "=(load)")
  local dumped = string.dump(function() error("z") end)
  local source_size = dumped:byte(13) + dumped:byte(14) * 256  -- always below 256^2 here
  local sourceless = dumped:sub(1, 12) .. "\0\0\0\0" .. dumped:sub(17 + source_size)
  local bf = load(collecting(sourceless))
  collectgarbage()
  check("collecting reader keeps the placeholder source", string.match(select(2, pcall(bf)), "^(.-):"), "?")
  check("loadstring", loadstring("return 1 + 1")(), 2)
  local nf, lerr = loadstring("x =")
  check("loadstring error", {nf, string.find(lerr, '^%[string "x ="%]:1:') ~= nil}, {nil, true})
  check_error("loadstring chunk name", loadstring("error('q')", "=named"), "named:1: q")
  local none, ferr = loadfile("no_such_file.lua")
  check("loadfile missing", {none, string.find(ferr, "cannot open no_such_file.lua", 1, true) ~= nil}, {nil, true})
  check("dofile results", {dofile("lib/returns.lua")}, {0, "a", "b"})
  check_error("dofile raises", function() dofile("no_such_file.lua") end, "cannot open no_such_file.lua")
  local lf = loadfile("lib/returns.lua")
  check("loadfile runs", select(3, lf(1, 2)), "b")
end

-- collectgarbage -----------------------------------------------------------------------
do
  check("collect returns 0", collectgarbage(), 0)
  check("collect option", collectgarbage("collect"), 0)
  local c = collectgarbage("count")
  check("count agrees with gcinfo", math.floor(c), gcinfo())
  local fractional = false
  for i = 1, 50 do
    local keep = {i}
    local n = collectgarbage("count")
    if n ~= math.floor(n) then fractional = true end
    check("count is whole bytes " .. i, (n * 1024) % 1, 0)
  end
  check("count has a fraction", fractional, true)
  check("step returns a boolean", type(collectgarbage("step")), "boolean")
  local finished = false
  for i = 1, 10000 do if collectgarbage("step") then finished = true break end end
  check("steps finish a cycle", finished, true)
  -- The settings start at 200 unless the runner was told to stress the collector.
  local pause = collectgarbage("setpause", 100)
  check("setpause returns the old", collectgarbage("setpause", pause), 100)
  local stepmul = collectgarbage("setstepmul", 300)
  check("setstepmul returns the old", collectgarbage("setstepmul", stepmul), 300)
  if not arg or arg[-1] ~= "--gc-stress" then
    check("default pause and step multiplier", {pause, stepmul}, {200, 200})
  end
  check("stop", collectgarbage("stop"), 0)
  check("restart", collectgarbage("restart"), 0)
  check_error("invalid option", function() collectgarbage("bogus") end,
              "bad argument #1 to 'collectgarbage' (invalid option 'bogus')")
end

-- newproxy -----------------------------------------------------------------------------
do
  local plain = newproxy()
  check("newproxy type", type(plain), "userdata")
  check("newproxy without metatable", getmetatable(plain), nil)
  check("newproxy false", getmetatable(newproxy(false)), nil)
  local p = newproxy(true)
  local mt = getmetatable(p)
  check("newproxy true", type(mt), "table")
  check("each true proxy has its own", getmetatable(newproxy(true)) ~= mt, true)
  mt.__index = function(_, k) return k .. "!" end
  local q = newproxy(p)
  check("newproxy shares", getmetatable(q), mt)
  check("shared metatable works", q.hi, "hi!")
  check("a derived proxy shares too", getmetatable(newproxy(q)), mt)
  check_error("newproxy table", function() newproxy({}) end, "boolean or proxy expected")
  check_error("newproxy plain proxy", function() newproxy(plain) end, "boolean or proxy expected")
end

-- print --------------------------------------------------------------------------------
do
  local saved = tostring
  local calls = 0
  tostring = function(v) calls = calls + 1 return "" end
  print(1, nil, "x")
  tostring = function() return {} end
  local ok, msg = pcall(print, "y")
  tostring = saved
  check("print converts through the global tostring", calls, 3)
  check("print rejects non-strings", {ok, msg}, {false, "'tostring' must return a string to 'print'"})
end

summary()
