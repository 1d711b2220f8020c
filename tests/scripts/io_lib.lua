-- io library: reading by every format, writing, lines, seek and buffering, default
-- files, pipes, temporary files, handle types and the errors of closed and missing
-- files. Files go to the system's temporary folder (tests run side by side).
dofile("lib/check.lua")

-- Reading formats, on a temporary file ---------------------------------------------
local f = io.tmpfile()
check("write returns the file", f:write("12 -3.5e1 0x10 rest\n", 42, "\n\nlast"), f)
f:seek("set")
check("numbers and the rest of the line", {f:read("*n", "*n", "*n", "*l")}, {12, -35, 16, " rest"})
check("a number written", f:read("*l"), "42")
check("an empty line", f:read("*l"), "")
check("last line without its end", f:read("*l"), "last")
check("line at the end", f:read("*l"), nil)
check("all at the end is empty", f:read("*a"), "")
check("0 at the end", f:read(0), nil)
f:seek("set", 0)
local read_cases = {
  -- formats, results
  {{3}, {"12 "}},
  {{0}, {""}},
  {{"*n", "*n"}, {-35, 16}},
  {{"n"}, {nil}},                    -- " rest" is no number; reading stops there
  {{"*l"}, {"rest"}},
  {{"L"}, {"42\n"}},
  {{100}, {"\nlast"}},
  {{1, "*l"}, {nil}},                -- the first fails, the rest is not read
}
for i, c in ipairs(read_cases) do
  check("read case " .. i, {f:read(unpack(c[1]))}, c[2])
end
local number_cases = {
  -- text, what reading two numbers gives, the rest of the line
  {"0x1F 10", {31, 10}, nil},
  {".5 -2e-1 ", {0.5, -0.2}, " "},
  {"7abc", {7, nil}, "abc"},
  {"- 3", {nil}, " 3"},
  {"  \n 42\n9", {42, 9}, nil},
  {"", {nil}, nil},
}
for i, c in ipairs(number_cases) do
  local nf = io.tmpfile()
  nf:write(c[1])
  nf:seek("set")
  check("number case " .. i, {nf:read("*n", "*n")}, c[2])
  check("number case " .. i .. " rest", nf:read("*l"), c[3])
  nf:close()
end
check("seek end", f:seek("end"), 28)
check("seek cur back", f:seek("cur", -4), 24)
check("all from there", f:read("*a"), "last")
check_error("invalid format", function() f:read("*x") end, "bad argument #1 to 'read' (invalid format)")
check_error("invalid whence", function() f:seek("middle") end, "invalid option 'middle'")
check("setvbuf", f:setvbuf("no"), true)
check_error("setvbuf mode", function() f:setvbuf("some") end, "invalid option 'some'")
check("flush", f:flush(), true)
check("close", f:close(), true)

-- Closed files and handle types --------------------------------------------------------
check("type closed", io.type(f), "closed file")
check("type open", io.type(io.stdout), "file")
check("type other", {io.type({}), io.type(io.stdout.write)}, {nil, nil})
check("tostring closed", tostring(f), "file (closed)")
check("tostring open", tostring(io.stderr):match("^file %(") ~= nil, true)
for _, method in ipairs({"read", "write", "lines", "seek", "flush", "close", "setvbuf"}) do
  check_error("closed " .. method, function() f[method](f) end, "attempt to use a closed file")
end
check_error("not a file", function() io.stdout.write({}) end, "bad argument #1 to 'write' (FILE* expected, got table)")
check("standard files stay open", {io.stdout:close()}, {nil, "cannot close standard file"})

-- Named files: open, lines, default input and output -------------------------------------
local function named_file_checks(name)
  local out = assert(io.open(name, "w"))
  out:write("one\n", "two\n", "\n", "3 4\n")
  out:close()
  local lines = {}
  for line in io.lines(name) do lines[#lines + 1] = line end
  check("io.lines", lines, {"one", "two", "", "3 4"})
  local handle = assert(io.open(name))
  local seen = {}
  for line in handle:lines() do seen[#seen + 1] = line end
  check("file:lines", seen, lines)
  check("file:lines leaves the file open", io.type(handle), "file")
  handle:close()
  check("append", io.open(name, "a+"):write("five\n"):close(), true)
  check("open rb", assert(io.open(name, "rb")):read("*a"), "one\ntwo\n\n3 4\nfive\n")

  -- io.read and io.write go to the default files
  check("io.input by name", io.type(io.input(name)), "file")
  check("io.read line", io.read(), "one")
  check("io.read several", {io.read("*l", "*l", "*l")}, {"two", "", "3 4"})
  io.read("*l")
  check("io.read at end", io.read(), nil)
  io.input():seek("set", 9)
  check("io.read *n", {io.read("*n", "*n")}, {3, 4})
  local previous = io.input(io.stdin)
  check("io.input returns the file", io.type(previous), "file")
  local default_lines = {}
  io.input(name)
  for line in io.lines() do default_lines[#default_lines + 1] = line end
  check("io.lines on the default input", #default_lines, 5)
  io.input():close()
  check_error("closed default input", function() io.read() end, "default input file is closed")
  io.input(io.stdin)

  io.output(name)
  check("io.write returns the file", io.write("x", 1.5, "\n"), io.output())
  check("io.flush", io.flush(), true)
  check("io.close of the default output", io.close(), true)
  io.output(io.stdout)
  check("written by io.write", io.open(name):read("*a"), "x1.5\n")

  local iterator = io.lines(name)
  check("lines iterator", {iterator(), iterator()}, {"x1.5", nil})
  check_error("lines iterator after the end", function() iterator() end, "file is already closed")
end
local name = os.tmpname()
local ok, message = pcall(named_file_checks, name)
os.remove(name)
if not ok then error(message, 0) end

-- Failures to open ------------------------------------------------------------------------
local missing = "no/such/folder/file.txt"
local nothing, open_message, code = io.open(missing)
check("open missing", {nothing, type(open_message), type(code)}, {nil, "string", "number"})
check("open message names the file", open_message:sub(1, #missing + 2), missing .. ": ")
check_error("open mode", function() io.open(name, "rw") end, "bad argument #2 to 'open' (invalid mode)")
check_error("lines of a missing file", function() io.lines(missing) end, missing .. ": ")
check_error("input of a missing file", function() io.input(missing) end, missing .. ": ")

-- Pipes -------------------------------------------------------------------------------
local pipe = io.popen("echo hi")
check("popen reads the output", pipe:read("*a"), "hi\n")
check("pipe closes", pipe:close(), true)
check("popen lines", (function() local t = {} for l in io.popen("echo a; echo b"):lines() do t[#t + 1] = l end return t end)(), {"a", "b"})
check_error("popen mode", function() io.popen("echo", "rw") end, "invalid mode")

summary()
