-- suite_runner.lua: a small test runner in the describe/it style, as pure-Lua libraries
-- ship their suites. Blocks nest; before_each/after_each run around every test of
-- their block and the blocks inside it; assertions raise errors that the runner
-- catches with a traceback. Usage:
--   local runner = require("suite_runner")
--   local results = runner.run(function() describe(...) end, output_file)
-- run() puts describe, it, pending, before_each, after_each and assert into the
-- globals while the suite is collected and run, and removes them afterwards.
local runner = {}

local function new_block(name, parent)
  return {name = name, parent = parent, children = {}, before = {}, after = {}}
end

local function full_name(block, test_name)
  local parts = {test_name}
  while block and block.name do
    table.insert(parts, 1, block.name)
    block = block.parent
  end
  return table.concat(parts, " ")
end

-- Assertions ------------------------------------------------------------------------------
local function describe_value(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

local function deep_equal(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in pairs(a) do if not deep_equal(v, b[k], seen) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

local function fail(message, level) error(message, (level or 1) + 2) end

local assert_table = {}
function assert_table.equals(expected, actual, message)
  if expected ~= actual then
    fail((message and message .. ": " or "") .. "expected " .. describe_value(expected) .. ", got " .. describe_value(actual))
  end
end
function assert_table.same(expected, actual)
  if not deep_equal(expected, actual) then fail("tables differ") end
end
function assert_table.is_true(v) if v ~= true then fail("expected true, got " .. describe_value(v)) end end
function assert_table.is_false(v) if v ~= false then fail("expected false, got " .. describe_value(v)) end end
function assert_table.is_nil(v) if v ~= nil then fail("expected nil, got " .. describe_value(v)) end end
function assert_table.truthy(v) if not v then fail("expected a true value, got " .. describe_value(v)) end end
function assert_table.has_error(fn, wanted)
  local ok, err = pcall(fn)
  if ok then fail("expected an error") end
  if wanted and not string.find(tostring(err), wanted, 1, true) then
    fail("expected an error containing " .. describe_value(wanted) .. ", got " .. describe_value(err))
  end
end
-- assert(v) still works as the language's assert.
setmetatable(assert_table, {__call = function(_, v, message, ...)
  if not v then fail(message or "assertion failed!") end
  return v, message, ...
end})

-- Collecting and running ---------------------------------------------------------------------
local function collect()
  local root = new_block(nil, nil)
  local current = root
  local globals = {
    describe = function(name, body)
      local block = new_block(name, current)
      table.insert(current.children, block)
      current = block
      body()
      current = block.parent
    end,
    it = function(name, body) table.insert(current.children, {test = name, body = body, block = current}) end,
    pending = function(name) table.insert(current.children, {test = name, block = current}) end,
    before_each = function(fn) table.insert(current.before, fn) end,
    after_each = function(fn) table.insert(current.after, fn) end,
    assert = assert_table,
  }
  return root, globals
end

-- Runs fn with the given globals in place, and puts the old values back after it.
local function with_globals(globals, fn)
  local saved = {}
  for name, value in pairs(globals) do
    saved[name] = rawget(_G, name)
    rawset(_G, name, value)
  end
  local ok, err = pcall(fn)
  for name in pairs(globals) do rawset(_G, name, saved[name]) end
  if not ok then error(err, 0) end
end

-- The before hooks from the outermost block in, the after hooks from the innermost out.
local function run_hooks(block, field, outer_first)
  local chain = {}
  while block do
    table.insert(chain, outer_first and 1 or #chain + 1, block)
    block = block.parent
  end
  for _, b in ipairs(chain) do
    for _, fn in ipairs(b[field]) do fn() end
  end
end

local function run_test(entry, results, output)
  local name = full_name(entry.block, entry.test)
  if entry.body == nil then
    results.pending = results.pending + 1
    output:write("-")
    return
  end
  local ok, err = xpcall(function()
    run_hooks(entry.block, "before", true)
    entry.body()
    run_hooks(entry.block, "after", false)
  end, debug.traceback)
  if ok then
    results.passed = results.passed + 1
    output:write("+")
  else
    results.failed = results.failed + 1
    table.insert(results.failures, {name = name, message = err})
    output:write("x")
  end
end

local function run_block(block, results, output)
  for _, child in ipairs(block.children) do
    if child.test then run_test(child, results, output) else run_block(child, results, output) end
  end
end

function runner.run(suite, output)
  output = output or io.stdout
  local results = {passed = 0, failed = 0, pending = 0, failures = {}}
  local started = os.clock()
  local root, globals = collect()
  with_globals(globals, function()
    local ok, err = pcall(suite)
    if not ok then error("error while collecting the suite: " .. tostring(err), 0) end
    run_block(root, results, output)
  end)
  results.seconds = os.clock() - started
  output:write(string.format("\n%d passed, %d failed, %d pending in %.2f s\n",
    results.passed, results.failed, results.pending, results.seconds))
  for _, f in ipairs(results.failures) do output:write(f.name, "\n", f.message, "\n") end
  return results
end

return runner
