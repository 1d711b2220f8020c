-- debug library: getinfo of levels and functions, locals and upvalues, tracebacks,
-- hooks, metatables and environments of any value, the registry.
dofile("lib/check.lua")

-- getinfo -------------------------------------------------------------------------------
local function where() return debug.getinfo(2, "Sln") end
local function caller() local info = where() return info end
local info = caller()
check("getinfo of a level", {info.short_src, info.what, info.currentline, info.name, info.namewhat},
  {"debug_lib.lua", "Lua", 7, "caller", "local"})
check("linedefined", {info.linedefined, info.lastlinedefined}, {7, 7})
check("source", info.source, "@debug_lib.lua")
local main = debug.getinfo(1)
check("main chunk", {main.what, main.func ~= nil, main.nups}, {"main", true, 0})
local native = debug.getinfo(print)
check("native function", {native.what, native.short_src, native.source, native.currentline, native.linedefined},
  {"C", "[C]", "=[C]", -1, -1})
local lines = debug.getinfo(caller, "L").activelines
check("active lines", lines[7], true)
check("only the option's fields", debug.getinfo(caller, "u"), {nups = 1})
local both = debug.getinfo(caller, "fL")
check("f and L together", {both.func, both.activelines[7]}, {caller, true})
check("level beyond the stack", debug.getinfo(100), nil)
check_error("invalid option", function() debug.getinfo(1, "!") end, "invalid option")
check_error("the host API's function option", function() debug.getinfo(1, ">S") end, "invalid option")
check_error("not a function", function() debug.getinfo({}) end, "function or level expected")
local co = coroutine.create(function(a) coroutine.yield(a) end)
coroutine.resume(co, 1)
local co_info = debug.getinfo(co, 1, "Slf")
check("getinfo of a coroutine's level", {co_info.currentline, type(co_info.func)}, {27, "function"})

-- locals ----------------------------------------------------------------------------------
local function with_locals(a, b)
  local c = a + b
  return {debug.getlocal(1, 1)}, {debug.getlocal(1, 3)}, {debug.getlocal(1, 4)}
end
local first, third, fourth = with_locals(10, 20)
check("getlocal parameter", first, {"a", 10})
check("getlocal local", third, {"c", 30})
check("getlocal temporary", fourth[1], "(*temporary)")
check("getlocal beyond", debug.getlocal(1, 200), nil)
check_error("getlocal level", function() debug.getlocal(50, 1) end, "level out of range")
check("getlocal of a coroutine", {debug.getlocal(co, 1, 1)}, {"a", 1})
local function set_it() local v = 1 debug.setlocal(1, 1, 99) return v end
check("setlocal", set_it(), 99)

-- upvalues ----------------------------------------------------------------------------------
local up1, up2 = "one", "two"
local function uses() return up1 .. up2 end
check("getupvalue", {debug.getupvalue(uses, 2)}, {"up2", "two"})
check("setupvalue", debug.setupvalue(uses, 1, "ONE"), "up1")
check("changed upvalue", uses(), "ONEtwo")
check("no such upvalue", debug.getupvalue(uses, 3), nil)
check("native upvalues stay hidden", debug.getupvalue(pairs, 1), nil)

-- traceback ----------------------------------------------------------------------------------
local function inner() return debug.traceback("note", 1) end
local function outer() return inner() .. "" end
local expected = "note\nstack traceback:\n" ..
  "\tdebug_lib.lua:57: in function 'inner'\n" ..
  "\tdebug_lib.lua:58: in function 'outer'\n" ..
  "\tdebug_lib.lua:63: in main chunk\n"
local trace = outer()
check("traceback format", trace:sub(1, #expected), expected)
check("traceback ends in the runner", trace:sub(#expected + 1):match("^\t%[C%]: %?") ~= nil, true)
check("traceback without message", debug.traceback():sub(1, 17), "stack traceback:\n")
check("traceback of an error object", debug.traceback(print), print)
local _, handled = xpcall(function() error("deep") end, debug.traceback)
check("as xpcall's handler", handled:match("^debug_lib.lua:68: deep\nstack traceback:\n\t%[C%]: in function 'error'\n") ~= nil, true)
local function recurse(n) if n == 0 then return debug.traceback() end return (recurse(n - 1)) end
local long = recurse(40)
local _, line_count = long:gsub("\n", "")
check("long traceback is cut", line_count, 12 + 1 + 10)
check("long traceback marks the cut", long:find("\n\t...\n", 1, true) ~= nil, true)
check("traceback of a coroutine", debug.traceback(co), "stack traceback:\n\t[C]: in function 'yield'\n\tdebug_lib.lua:27: in function <debug_lib.lua:27>")

-- hooks ---------------------------------------------------------------------------------------
local events = {}
local function hooked(x) return x + 1 end
debug.sethook(function(event, line) events[#events + 1] = event .. (line and (":" .. line) or "") end, "crl")
hooked(1)
debug.sethook()
check("hook events", {events[1], events[2], events[3], events[4]}, {"return", "line:81", "call", "line:79"})
local count = 0
debug.sethook(function(event) if event == "count" then count = count + 1 end end, "", 10)
for i = 1, 100 do end
local hook, mask, every = debug.gethook()
debug.sethook()
check("count hook", count > 10, true)
check("gethook", {type(hook), mask, every}, {"function", "", 10})
check("gethook off", {debug.gethook()}, {nil, "", 0})
local co_events = {}
local hooked_co = coroutine.create(function() local a = 1 coroutine.yield(a) end)
local co_hook = function(event) co_events[#co_events + 1] = event end
debug.sethook(hooked_co, co_hook, "l")
check("gethook of a coroutine", {debug.gethook(hooked_co)}, {co_hook, "l", 0})
check("the main thread has none", debug.gethook(), nil)
coroutine.resume(hooked_co)
check("a coroutine's hook runs in it", co_events[1], "line")

-- Line events through calls and returns: a called function reports its first line,
-- and the rest of a line that a call interrupted reports nothing new.
do
  local lines = {}
  local function add_one(x)
    return x + 1
  end
  local top = debug.getinfo(1, "l").currentline
  debug.sethook(function(_, line) lines[#lines + 1] = line - top end, "l")
  local a = add_one(1) * 2
  local b = add_one(a) + add_one(a)
  debug.sethook()
  check("line events across calls", lines, {2, -2, 3, -2, -2, 4})
end

-- A return hook after tail calls: one "tail return" for each call folded into the
-- record, whether a call hook is set or not (the calls take different paths).
do
  local function last() return 1 end
  local function middle() return last() end
  local function first() return middle() end
  for _, mask in ipairs({"r", "cr"}) do
    local returns = {}
    debug.sethook(function(event) if event ~= "call" then returns[#returns + 1] = event end end, mask)
    first()
    debug.sethook()
    check("tail returns, mask " .. mask, returns, {"return", "return", "tail return", "tail return"})
  end
end

-- A hook set or cleared by code that an instruction runs (a metamethod, a hook) takes
-- effect from the next instruction of the running function.
do
  local seen = {}
  local function record(_, line) seen[#seen + 1] = line end
  local top = debug.getinfo(1, "l").currentline
  local on = function() debug.sethook(record, "l") return 1 end
  local off = function() debug.sethook() return 0 end
  local t = setmetatable({}, {__index = on, __add = off})
  local v = t.x  -- top + 4
  v = v + 1      -- top + 5
  v = t + 1      -- top + 6
  v = 7          -- top + 7
  check("hook set in a metamethod", seen, {top + 5, top + 6, top + 2})
  local counted = 0
  debug.sethook(function() counted = counted + 1 if counted == 3 then debug.sethook() end end, "", 1)
  for _ = 1, 10 do v = v + 1 end
  check("a count hook that clears itself", {counted, v}, {3, 17})
end

-- metatables, environments, registry ------------------------------------------------------------
local protected = setmetatable({}, {__metatable = "locked"})
check("getmetatable ignores __metatable", type(debug.getmetatable(protected)), "table")
local mt = {__index = function() return "any" end}
check("setmetatable of a number", debug.setmetatable(5, mt), 5)
check("numbers use it", (7).field, "any")
debug.setmetatable(5, nil)
check("removed", debug.getmetatable(1), nil)
check_error("setmetatable argument", function() debug.setmetatable({}, 5) end, "nil or table expected")
local function env_user() return marker end
local env = {marker = "from env"}
check("setfenv returns the object", debug.setfenv(env_user, env), env_user)
check("getfenv", debug.getfenv(env_user), env)
check("runs in it", env_user(), "from env")
check_error("setfenv of a number", function() debug.setfenv(1, {}) end, "cannot change environment")
check("registry", type(debug.getregistry()), "table")
check("registry holds the loaded modules", debug.getregistry()._LOADED.debug, debug)

-- the prompt, in a child runner fed from a pipe 
if runner() then
  local command = "printf 'io.write(1 + 1)\\nerror(\"e\", 0)\\ncont\\nio.write(3)\\n' | " ..
    runner() .. " -e 'debug.debug() io.write(\"|after\")' 2>&1"
  local pipe = io.popen(command)
  check("debug.debug runs lines until cont", pipe:read("*a"), "debug> 2debug> e\ndebug> |after")
  pipe:close()
end

summary()
