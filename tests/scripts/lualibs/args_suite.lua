-- The argument parser's suite, in the describe/it style.
local args = require("args")

local function parser()
  return args.new("tool", "Does things.")
    :flag("-v", "--verbose", "say more")
    :option("-o", "--output", "where to write", "out.txt")
    :option("-n", "--count", "how many", 1, tonumber)
    :positional("input", "the file to read")
    :positional("rest", "more files", "*")
end

return function()
  describe("args.parse", function()
    it("takes defaults, flags and positionals", function()
      local r = parser():parse({"in.txt"})
      assert.same({verbose = false, output = "out.txt", count = 1, input = "in.txt", rest = {}}, r)
    end)
    it("reads every spelling of an option", function()
      for _, list in ipairs({{"-o", "x", "a"}, {"-ox", "a"}, {"--output", "x", "a"}, {"--output=x", "a"}}) do
        assert.equals("x", parser():parse(list).output)
      end
      assert.equals("", parser():parse({"--output=", "a"}).output)
    end)
    it("converts values and collects the rest", function()
      local r = parser():parse({"-v", "--count=3", "a", "b", "--", "-c"})
      assert.is_true(r.verbose)
      assert.equals(3, r.count)
      assert.same({"b", "-c"}, r.rest)
      assert.is_false(parser():parse({"-v", "--no-verbose", "a"}).verbose)
    end)
    it("reads the global arg by default", function()
      local saved = arg
      arg = {[0] = "tool.lua", "-n", "7", "file"}
      local r = parser():parse()
      arg = saved
      assert.equals(7, r.count)
      assert.equals("file", r.input)
    end)
    it("refuses what it cannot read", function()
      assert.has_error(function() parser():parse({"--bogus", "a"}) end, "tool: unknown option '--bogus'")
      assert.has_error(function() parser():parse({"a", "-o"}) end, "tool: option '-o' needs a value")
      assert.has_error(function() parser():parse({"-n", "x", "a"}) end, "tool: bad value 'x' for --count")
      assert.has_error(function() parser():parse({"--verbose=1", "a"}) end, "takes no value")
      assert.has_error(function() parser():parse({}) end, "tool: missing argument 'input'")
      assert.has_error(function() args.new("t"):positional("one"):parse({"a", "b"}) end,
        "t: unexpected argument 'b'")
    end)
    it("writes a usage text", function()
      local text = parser():usage()
      assert.equals("Usage: tool [options] input [rest...]", text:match("^[^\n]*"))
      assert.truthy(text:find("  %-o, %-%-output VALUE%s+where to write"))
      assert.truthy(text:find("  %-v, %-%-verbose%s+say more"))
    end)
  end)
end
