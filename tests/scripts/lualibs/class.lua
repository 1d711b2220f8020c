-- class.lua: classes with single inheritance. class(parent) makes a class; calling it
-- makes an instance and runs its init. Methods are looked up through the chain of
-- parents; Class.super is the parent, for calls such as Class.super.init(self, ...).
-- Metamethods defined on a class (__tostring, __eq, __add, ...) work on its instances
-- and are inherited.
local metamethods = {"__tostring", "__eq", "__lt", "__le", "__add", "__sub", "__mul", "__div",
                     "__unm", "__concat", "__len", "__call"}

local Object = {}
Object.__index = Object
Object.name = "Object"

function Object:init() end

function Object:is_a(class)
  local c = getmetatable(self)
  while c do
    if c == class then return true end
    c = c.super
  end
  return false
end

local function new(class, ...)
  local instance = setmetatable({}, class)
  instance:init(...)
  return instance
end

local function extend(parent, name)
  local class = {super = parent, name = name or "anonymous"}
  class.__index = class
  for _, event in ipairs(metamethods) do
    if event ~= "__call" then class[event] = parent[event] end
  end
  return setmetatable(class, {__index = parent, __call = new, __tostring = function() return "class " .. class.name end})
end

setmetatable(Object, {__call = new})

return function(parent, name)
  if type(parent) == "string" then parent, name = nil, parent end
  if parent ~= nil and (type(parent) ~= "table" or parent.__index ~= parent) then
    error("class: the parent must be a class", 2)
  end
  return extend(parent or Object, name)
end
