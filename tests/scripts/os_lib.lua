-- os library: time from a table and back through date, date formats, clocks, the
-- environment, files by name and processes.
dofile("lib/check.lua")

-- time and date ------------------------------------------------------------------------
local t = os.time({year = 2021, month = 3, day = 14, hour = 15, min = 9, sec = 26})
local d = os.date("*t", t)
check("*t round trip", {d.year, d.month, d.day, d.hour, d.min, d.sec}, {2021, 3, 14, 15, 9, 26})
check("*t weekday and day of year", {d.wday, d.yday}, {1, 73})
check("*t isdst", type(d.isdst), "boolean")
check("time of its own table", os.time(d), t)
check("hour defaults to 12", os.date("*t", os.time({year = 2021, month = 3, day = 14})).hour, 12)
check("fields normalised", os.date("%Y-%m-%d", os.time({year = 2021, month = 2, day = 29})), "2021-03-01")
check("one day later", os.time({year = 2021, month = 3, day = 15, hour = 15, min = 9, sec = 26}) - t, 86400)
check_error("day missing", function() os.time({year = 2021, month = 3}) end, "field 'day' missing in date table")
check_error("not a table", function() os.time(5) end, "bad argument #1 to 'time' (table expected, got number)")
check("time now", math.abs(os.time() - os.time(os.date("*t"))) <= 1, true)

local date_cases = {
  -- format, time, result (universal time)
  {"!%Y-%m-%d %H:%M:%S", 0, "1970-01-01 00:00:00"},
  {"!%j %w %y %p %%", 86400 * 40, "041 2 70 AM %"},
  {"!*t", 3600, {year = 1970, month = 1, day = 1, hour = 1, min = 0, sec = 0, wday = 5, yday = 1, isdst = false}},
  {"!plain text", 0, "plain text"},
  {"!", 0, ""},
}
for i, c in ipairs(date_cases) do
  check("date case " .. i, os.date(c[1], c[2]), c[3])
end
check("date default is %c", os.date(nil, 0), os.date("%c", 0))
check_error("unknown conversion", function() os.date("%Q") end, "invalid conversion specifier '%Q'")
check_error("conversion cut short", function() os.date("abc%") end, "invalid conversion specifier '%'")
check("difftime", os.difftime(t + 90, t), 90)

-- clock --------------------------------------------------------------------------------
local c0 = os.clock()
local x = 0
for i = 1, 200000 do x = x + i end
check("clock is a number that does not go back", type(c0) == "number" and os.clock() >= c0, true)

-- environment, files by name, processes ---------------------------------------------------
check("getenv missing", os.getenv("QUILL_SURELY_UNSET_VARIABLE"), nil)
check("getenv set", type(os.getenv("PATH")), "string")
local name = os.tmpname()
check("tmpname creates the file", io.open(name) ~= nil, true)
local renamed = name .. ".moved"
check("rename", os.rename(name, renamed), true)
check("renamed away", io.open(name), nil)
check("remove", os.remove(renamed), true)
local ok, message, code = os.remove(renamed)
check("remove missing", {ok, message:sub(1, #renamed + 2), type(code)}, {nil, renamed .. ": ", "number"})
check("rename missing", (os.rename(renamed, name)), nil)
check("execute succeeds", os.execute("exit 0"), 0)
check("execute fails", os.execute("exit 3") ~= 0, true)
check("execute without a command: a shell exists", os.execute() ~= 0, true)
check("setlocale query", os.setlocale(nil, "numeric"), "C")
check("setlocale C", os.setlocale("C"), "C")
check_error("setlocale category", function() os.setlocale("C", "colour") end, "invalid option 'colour'")
-- os.exit in a child runner (hosts without arg skip this)
local runner = runner()
if runner then
  check("exit with a code", os.execute(runner .. " -e 'os.exit(7)'") ~= 0, true)
  check("exit with true", os.execute(runner .. " -e 'os.exit(true)'"), 0)
  check("exit with false", os.execute(runner .. " -e 'os.exit(false)'") ~= 0, true)
  local pipe = io.popen(runner .. " -e 'io.write(1) os.exit(0) io.write(2)'")
  check("exit flushes and stops", pipe:read("*a"), "1")
  pipe:close()
end

summary()
