-- The JSON module's suite, in the describe/it style.
local json = require("json")

return function()
  describe("json.encode", function()
    it("encodes scalars", function()
      assert.equals("null", json.encode(nil))
      assert.equals("true", json.encode(true))
      assert.equals("42", json.encode(42))
      assert.equals("-0.5", json.encode(-0.5))
      assert.equals('"a\\"b\\\\c\\n\\u0001"', json.encode('a"b\\c\n\1'))
    end)
    it("encodes arrays and objects with sorted keys", function()
      assert.equals("[1,2,[]]", json.encode({1, 2, {}}))
      assert.equals('{"a":[true,null],"b":{"c":"d"}}', json.encode({b = {c = "d"}, a = {true, json.null}}))
    end)
    it("refuses what JSON cannot hold", function()
      local t = {} t[1] = t
      assert.has_error(function() json.encode(t) end, "contains itself")
      assert.has_error(function() json.encode({[true] = 1}) end, "key of type boolean")
      assert.has_error(function() json.encode(math.huge) end, "cannot encode inf")
      assert.has_error(function() json.encode(print) end, "type function")
    end)
  end)

  describe("json.decode", function()
    it("decodes nested values", function()
      local v = json.decode(' {"list": [1, -2.5e2, "x", true, false, null], "o": {"k": {}}} ')
      assert.same({1, -250, "x", true, false, json.null}, v.list)
      assert.same({k = {}}, v.o)
    end)
    it("decodes escapes into UTF-8", function()
      assert.equals("\t/\"", json.decode('"\\t\\/\\""'))
      assert.equals("\195\169", json.decode('"\\u00e9"'))
      assert.equals("\226\130\172", json.decode('"\\u20AC"'))
      assert.equals("\240\159\152\128", json.decode('"\\ud83d\\ude00"'))
    end)
    it("reports where the text is wrong", function()
      local cases = {
        {"[1, 2", "expected ',' or ']' at line 1 column 6"},
        {"[", "unexpected end of input at line 1 column 2"},
        {'{"a" 1}', "expected ':' at line 1 column 6"},
        {"[1,\n  x]", "unexpected character 'x' at line 2 column 3"},
        {'"abc', "unfinished string at line 1 column 1"},
        {'"\\ud800"', "lone surrogate"},
        {"1 2", "trailing text at line 1 column 3"},
        {"{1: 2}", "expected a string key"},
      }
      for _, case in ipairs(cases) do
        assert.has_error(function() json.decode(case[1]) end, case[2])
      end
    end)
    it("round-trips what it encodes", function()
      local value = {name = "quill", list = {1, 2.25, "three", {deep = {true}}}, empty = {}, text = "a\0b"}
      assert.same(value, json.decode(json.encode(value)))
    end)
  end)
end
