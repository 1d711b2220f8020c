-- A command-line argument parser in plain Lua, in the style programs written for
-- the language's standard runner use: options are declared, then arg (or any list
-- of strings) is parsed into a table of values. Uses string patterns, varargs,
-- closures, table.concat/sort and error levels.
local args = {}
args.__index = args

-- A new parser for the program named name.
function args.new(name, description)
  return setmetatable({name = name, description = description, options = {}, by_name = {}, positionals = {}}, args)
end

local function declare(self, option)
  self.options[#self.options + 1] = option
  for _, n in ipairs(option.names) do self.by_name[n] = option end
  return self
end

-- flag("-v", "--verbose", "help text"): a true/false switch; --no-verbose clears it.
function args:flag(short, long, help)
  return declare(self, {names = {short, long}, key = long:sub(3), help = help, kind = "flag"})
end

-- option("-o", "--output", "help", default, convert): takes a value ("-o x", "-ox",
-- "--output x", "--output=x"); convert (e.g. tonumber) checks and converts it.
function args:option(short, long, help, default, convert)
  return declare(self, {names = {short, long}, key = long:sub(3), help = help, kind = "option",
                        default = default, convert = convert})
end

-- positional("file", "help", count): count is a number or "*" for the rest.
function args:positional(key, help, count)
  self.positionals[#self.positionals + 1] = {key = key, help = help, count = count or 1}
  return self
end

function args:usage()
  local lines = {"Usage: " .. self.name .. " [options]"}
  for _, p in ipairs(self.positionals) do lines[1] = lines[1] .. (p.count == "*" and " [" .. p.key .. "...]" or " " .. p.key) end
  if self.description then lines[#lines + 1] = self.description end
  for _, o in ipairs(self.options) do
    local names = table.concat(o.names, ", ") .. (o.kind == "option" and " VALUE" or "")
    lines[#lines + 1] = string.format("  %-22s %s", names, o.help or "")
  end
  return table.concat(lines, "\n")
end

local function fail(self, message) error(self.name .. ": " .. message, 0) end

local function set_value(self, option, result, text)
  local value = text
  if option.convert then
    value = option.convert(text)
    if value == nil then fail(self, "bad value '" .. text .. "' for --" .. option.key) end
  end
  result[option.key] = value
end

-- Reads the option at list[i] into result; returns the index of the last element
-- it used (i, or i + 1 for a value given separately).
function args:take_option(list, i, result)
  local a = list[i]
  local name, inline = a:match("^(%-%-[^=]+)=(.*)$")
  name = name or a
  local option = self.by_name[name]
  if not option and a:sub(2, 2) ~= "-" and #a > 2 then
    option, name, inline = self.by_name[a:sub(1, 2)], a:sub(1, 2), a:sub(3)
  end
  local negated = not option and name:sub(1, 5) == "--no-" and self.by_name["--" .. name:sub(6)]
  if negated and negated.kind == "flag" and not inline then
    result[negated.key] = false
    return i
  end
  if not option then fail(self, "unknown option '" .. name .. "'") end
  if option.kind == "flag" then
    if inline then fail(self, "option '" .. name .. "' takes no value") end
    result[option.key] = true
    return i
  end
  local last = i
  if inline == nil then
    last = i + 1
    inline = list[last]
    if inline == nil then fail(self, "option '" .. name .. "' needs a value") end
  end
  set_value(self, option, result, inline)
  return last
end

-- Parses list (default: the global arg); returns the table of values or raises an
-- error whose message starts with the program's name.
function args:parse(list)
  list = list or arg or {}
  local result, rest = {}, {}
  for _, o in ipairs(self.options) do
    if o.kind == "flag" then result[o.key] = false else result[o.key] = o.default end
  end
  local i, only_positionals = 1, false
  while i <= #list do
    local a = list[i]
    if only_positionals or a == "-" or a:sub(1, 1) ~= "-" then
      rest[#rest + 1] = a
    elseif a == "--" then
      only_positionals = true
    else
      i = self:take_option(list, i, result)
    end
    i = i + 1
  end
  local at = 1
  for _, p in ipairs(self.positionals) do
    if p.count == "*" then
      result[p.key] = {select(at, unpack(rest))}
      at = #rest + 1
    else
      if rest[at] == nil then fail(self, "missing argument '" .. p.key .. "'") end
      result[p.key] = rest[at]
      at = at + 1
    end
  end
  if rest[at] ~= nil then fail(self, "unexpected argument '" .. rest[at] .. "'") end
  return result
end

return args
