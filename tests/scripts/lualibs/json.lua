-- json.lua: JSON text to values and back. Objects are tables with string keys, arrays
-- tables with keys 1..n (an empty table encodes as []), null is json.null. Numbers
-- that are whole encode without a fraction; strings are escaped, with \u escapes for
-- control characters, and decoded \u escapes (also surrogate pairs) become UTF-8.
local json = {}

json.null = setmetatable({}, {__tostring = function() return "null" end})

-- Encoding -----------------------------------------------------------------------------------
local escapes = {['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                 ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t"}

local function encode_string(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function is_array(t)
  local count = 0
  for k in pairs(t) do
    if type(k) ~= "number" or k < 1 or k % 1 ~= 0 then return false end
    count = count + 1
  end
  return count == #t
end

local encode_value

local function encode_table(t, seen)
  if seen[t] then error("cannot encode a table that contains itself", 0) end
  seen[t] = true
  local parts = {}
  if is_array(t) then
    for i = 1, #t do parts[i] = encode_value(t[i], seen) end
    seen[t] = nil
    return "[" .. table.concat(parts, ",") .. "]"
  end
  local keys = {}
  for k in pairs(t) do
    if type(k) ~= "string" then error("cannot encode a key of type " .. type(k), 0) end
    keys[#keys + 1] = k
  end
  table.sort(keys)
  for i, k in ipairs(keys) do parts[i] = encode_string(k) .. ":" .. encode_value(t[k], seen) end
  seen[t] = nil
  return "{" .. table.concat(parts, ",") .. "}"
end

function encode_value(v, seen)
  local kind = type(v)
  if v == json.null or v == nil then return "null" end
  if kind == "boolean" then return tostring(v) end
  if kind == "number" then
    if v ~= v or v == math.huge or v == -math.huge then error("cannot encode " .. tostring(v), 0) end
    if v % 1 == 0 and math.abs(v) < 2^53 then return string.format("%d", v) end
    return string.format("%.17g", v)
  end
  if kind == "string" then return encode_string(v) end
  if kind == "table" then return encode_table(v, seen) end
  error("cannot encode a value of type " .. kind, 0)
end

function json.encode(v) return encode_value(v, {}) end

-- Decoding -----------------------------------------------------------------------------------
local function decode_error(text, at, what)
  local line, column = 1, 1
  for i = 1, at - 1 do
    if text:sub(i, i) == "\n" then line, column = line + 1, 1 else column = column + 1 end
  end
  error(string.format("%s at line %d column %d", what, line, column), 0)
end

local function skip_space(text, at) return text:find("[^ \t\r\n]", at) or #text + 1 end

local function utf8_of(code)
  if code < 0x80 then return string.char(code) end
  if code < 0x800 then return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40) end
  if code < 0x10000 then
    return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
                     0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

local simple_escapes = {['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t"}

local function decode_string(text, at)
  local parts = {}
  local i = at + 1
  while true do
    local stop = text:find('["\\%c]', i)
    if not stop then decode_error(text, at, "unfinished string") end
    parts[#parts + 1] = text:sub(i, stop - 1)
    local c = text:sub(stop, stop)
    if c == '"' then return table.concat(parts), stop + 1 end
    if c ~= "\\" then decode_error(text, stop, "control character in string") end
    local e = text:sub(stop + 1, stop + 1)
    if simple_escapes[e] then
      parts[#parts + 1] = simple_escapes[e]
      i = stop + 2
    elseif e == "u" then
      local hex = text:match("^%x%x%x%x", stop + 2)
      if not hex then decode_error(text, stop, "bad \\u escape") end
      local code = tonumber(hex, 16)
      i = stop + 6
      if code >= 0xD800 and code < 0xDC00 then
        local low = text:match("^\\u(%x%x%x%x)", i)
        local low_code = low and tonumber(low, 16)
        if not low_code or low_code < 0xDC00 or low_code > 0xDFFF then decode_error(text, stop, "lone surrogate") end
        code = 0x10000 + (code - 0xD800) * 0x400 + (low_code - 0xDC00)
        i = i + 6
      end
      parts[#parts + 1] = utf8_of(code)
    else
      decode_error(text, stop, "bad escape")
    end
  end
end

local decode_value

local function decode_list(text, at, close, element)
  local i = skip_space(text, at + 1)
  if text:sub(i, i) == close then return i + 1 end
  while true do
    i = skip_space(text, element(i))
    local c = text:sub(i, i)
    if c == close then return i + 1 end
    if c ~= "," then decode_error(text, i, "expected ',' or '" .. close .. "'") end
    i = skip_space(text, i + 1)
  end
end

local literals = {["true"] = true, ["false"] = false, null = json.null}

function decode_value(text, at)
  at = skip_space(text, at)
  local c = text:sub(at, at)
  if c == "{" then
    local object = {}
    local after = decode_list(text, at, "}", function(i)
      if text:sub(i, i) ~= '"' then decode_error(text, i, "expected a string key") end
      local key, next_at = decode_string(text, i)
      next_at = skip_space(text, next_at)
      if text:sub(next_at, next_at) ~= ":" then decode_error(text, next_at, "expected ':'") end
      local value
      value, next_at = decode_value(text, next_at + 1)
      object[key] = value
      return next_at
    end)
    return object, after
  elseif c == "[" then
    local array = {}
    local after = decode_list(text, at, "]", function(i)
      local value, next_at = decode_value(text, i)
      array[#array + 1] = value
      return next_at
    end)
    return array, after
  elseif c == '"' then
    return decode_string(text, at)
  end
  local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", at)
  if number and #number > 0 then
    local value = tonumber(number)
    if not value then decode_error(text, at, "bad number") end
    return value, at + #number
  end
  local word = text:match("^%a+", at)
  if word and literals[word] ~= nil then return literals[word], at + #word end
  if at > #text then decode_error(text, at, "unexpected end of input") end
  decode_error(text, at, "unexpected character '" .. c .. "'")
end

function json.decode(text)
  if type(text) ~= "string" then error("expected a string, got " .. type(text), 2) end
  local value, at = decode_value(text, 1)
  at = skip_space(text, at)
  if at <= #text then decode_error(text, at, "trailing text") end
  return value
end

return json
