-- Libraries written in plain Lua, loaded with require and tested by a describe/it
-- runner of their own (fixtures under lualibs/): a JSON module, a class library and
-- an argument parser.
-- The runner itself is checked too, on a suite with failures, pending tests and hooks.
dofile("lib/check.lua")
package.path = "./lualibs/?.lua;" .. package.path

local runner = require("suite_runner")

-- Runs a suite with the report going to a temporary file; returns the results and
-- the report's text.
local function run_quietly(suite)
  local out = io.tmpfile()
  local results = runner.run(suite, out)
  out:seek("set")
  local text = out:read("*a")
  out:close()
  return results, text
end

for _, name in ipairs({"json_suite", "class_suite", "args_suite"}) do
  local results, report = run_quietly(require(name))
  check(name .. " all passed", results.failed, 0)
  if results.failed > 0 then print(report) end
  check(name .. " ran its tests", results.passed >= 4, true)
end
check("modules are shared through package.loaded", require("json"), package.loaded.json)
check("the runner's globals are gone afterwards", {describe, it, before_each}, {nil, nil, nil})

-- The runner reports failures, keeps going, and runs the hooks in order.
local order = {}
local results, report = run_quietly(function()
  describe("outer", function()
    before_each(function() order[#order + 1] = "before outer" end)
    after_each(function() order[#order + 1] = "after outer" end)
    it("passes", function() assert.equals(1, 1) end)
    describe("inner", function()
      before_each(function() order[#order + 1] = "before inner" end)
      it("fails", function() assert.equals(1, 2, "numbers") end)
      it("errors", function() local t = nil return t.field end)
    end)
    pending("later")
  end)
end)
check("counts", {results.passed, results.failed, results.pending}, {1, 2, 1})
check("hook order", order, {"before outer", "after outer", "before outer", "before inner", "before outer", "before inner"})
check("failure names the test", results.failures[1].name, "outer inner fails")
check("failure message", results.failures[1].message:match("^[^\n]*"), "pure_lua_libraries.lua:39: numbers: expected 1, got 2")
check("failure has a traceback", results.failures[2].message:find("\nstack traceback:\n", 1, true) ~= nil, true)
check("report line", report:match("\n(%d+ passed, %d+ failed, %d+ pending) in [%d.]+ s\n"), "1 passed, 2 failed, 1 pending")
check("progress marks", report:sub(1, 4), "+xx-")
check_error("a broken suite", function() runner.run(function() describe("x", nil) end, io.tmpfile()) end,
  "error while collecting the suite")

summary()
