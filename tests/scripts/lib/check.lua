-- check.lua: the shared helper of the script tests.
-- check(name, got, want) compares with == (tables: element by element, one level),
-- check_error(name, fn, want) expects fn to fail with a message containing want
-- (plain text), and summary() prints the totals and fails the run if any check failed.
-- rounds(n) is how many rounds a randomised test runs: n, or a tenth of n when the
-- runner set SHORT_RUN, as the allocation-failure harness does: it repeats the whole
-- script for every refused request, and more rounds of the same work would only make
-- each of those runs longer.
-- runner() is the runner program, quoted for a shell command (arg's lowest index; the
-- options come between it and the script), or nil when the host sets no arg.

local checks, failures = 0, 0

local function same(a, b)
  if a == b then return true end
  if a ~= a and b ~= b then return true end -- NaN matches NaN
  if type(a) == "table" and type(b) == "table" then
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k, v in pairs(b) do if a[k] == nil and v ~= nil then return false end end
    return true
  end
  return false
end

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) == "table" then
    local parts = {}
    for k, x in pairs(v) do parts[#parts + 1] = tostring(k) .. "=" .. show(x) end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return tostring(v)
end

function check(name, got, want)
  checks = checks + 1
  if not same(got, want) then
    failures = failures + 1
    print("FAIL " .. name .. ": got " .. show(got) .. ", want " .. show(want))
  end
end

function check_error(name, fn, want)
  checks = checks + 1
  local ok, msg = pcall(fn)
  if ok then
    failures = failures + 1
    print("FAIL " .. name .. ": no error, want one containing " .. show(want))
  elseif want ~= nil and not string.find(tostring(msg), want, 1, true) then
    failures = failures + 1
    print("FAIL " .. name .. ": error " .. show(msg) .. ", want one containing " .. show(want))
  end
end

function rounds(n)
  if SHORT_RUN then return math.max(1, math.floor(n / 10)) end
  return n
end

function runner()
  if type(arg) ~= "table" or arg[-1] == nil then return nil end
  local i = -1
  while arg[i - 1] ~= nil do i = i - 1 end
  return string.format("%q", arg[i])
end

function summary()
  print(checks .. " checks, " .. failures .. " failed")
  if failures > 0 then error("some checks failed", 0) end
end
