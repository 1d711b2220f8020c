-- The class library's suite, in the describe/it style.
local class = require("class")

return function()
  describe("class", function()
    local Animal, Dog
    before_each(function()
      Animal = class("Animal")
      function Animal:init(name) self.name = name end
      function Animal:speak() return self.name .. " makes a sound" end
      Animal.__tostring = function(a) return "Animal(" .. a.name .. ")" end
      Dog = class(Animal, "Dog")
      function Dog:init(name, tricks)
        Dog.super.init(self, name)
        self.tricks = tricks or 0
      end
      function Dog:speak() return Animal.speak(self):gsub("a sound", "woof") end
    end)

    it("makes instances that run init", function()
      local a = Animal("cat")
      assert.equals("cat", a.name)
      assert.equals("cat makes a sound", a:speak())
    end)
    it("inherits and overrides methods", function()
      local d = Dog("rex", 3)
      assert.equals("rex makes woof", (d:speak()))
      assert.equals(3, d.tricks)
      assert.is_true(d:is_a(Dog))
      assert.is_true(d:is_a(Animal))
      assert.is_false(Animal("x"):is_a(Dog))
    end)
    it("carries metamethods to instances", function()
      assert.equals("Animal(tom)", tostring(Animal("tom")))
      local V = class("Vector")
      function V:init(x, y) self.x, self.y = x, y end
      V.__add = function(a, b) return V(a.x + b.x, a.y + b.y) end
      V.__eq = function(a, b) return a.x == b.x and a.y == b.y end
      assert.truthy(V(1, 2) + V(3, 4) == V(4, 6))
    end)
    it("names classes", function()
      assert.equals("class Dog", tostring(Dog))
    end)
    it("refuses a parent that is no class", function()
      assert.has_error(function() class({}) end, "the parent must be a class")
    end)
    pending("multiple inheritance")
  end)
end
