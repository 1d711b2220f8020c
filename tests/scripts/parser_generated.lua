-- Generated programs: random but well-formed chunks of the dialect (nested
-- functions, loops with break and continue, captured locals, pseudo-variables,
-- interpolation, constructors) must compile to code that the binary chunk
-- loader's structural check accepts, and must run or fail with a clean error.
dofile("lib/check.lua")

local R = math.random
local names = {"a", "b", "c", "t", "u"}
local depth = 0
local expr, block
local binops = {"+", "-", "*", "/", "%", "^", "..", "==", "~=", "<", "<=", ">", ">=", "and", "or", "&", "|", "^^", "<<", ">>"}
local function var()
  local r = R(10)
  if r <= 6 then return names[R(#names)] end
  if r <= 8 then return names[R(#names)] .. "[" .. expr() .. "]" end
  return names[R(#names)] .. "." .. names[R(#names)]
end
function expr()
  depth = depth + 1
  local r = depth > 6 and R(6) or R(20)
  local s
  if r == 1 then s = "nil" elseif r == 2 then s = tostring(R(0, 40) - 5)
  elseif r == 3 then s = "true" elseif r == 4 then s = "'k" .. R(3) .. "'"
  elseif r == 5 or r == 6 then s = var()
  elseif r <= 10 then s = expr() .. " " .. binops[R(#binops)] .. " " .. expr()
  elseif r == 11 then s = ({"-", "not ", "#", "~"})[R(4)] .. expr()
  elseif r == 12 then s = "(" .. expr() .. ")"
  elseif r == 13 then s = "{" .. expr() .. ", " .. names[R(#names)] .. " = " .. expr() .. ", [" .. expr() .. "] = 1}"
  elseif r == 14 then s = "function(a, ...) " .. block() .. " end"
  elseif r == 15 then s = "do " .. block() .. " end"
  elseif r == 16 then s = "f(" .. expr() .. ", " .. expr() .. ")"
  elseif r == 17 then s = "\"s\\$" .. expr() .. "\\e\""
  elseif r == 18 then s = "$" elseif r == 19 then s = "$" .. R(2)
  else s = "{f()}" end
  depth = depth - 1
  return s
end
local function stat(inloop)
  depth = depth + 1
  local r = depth > 5 and R(4) or R(16)
  local s
  if r <= 2 then s = var() .. " = " .. expr()
  elseif r == 3 then s = var() .. ", " .. var() .. " = " .. expr() .. ", " .. expr()
  elseif r == 4 then s = "local " .. names[R(#names)] .. ", " .. names[R(#names)] .. " = " .. expr()
  elseif r == 5 then s = "if " .. expr() .. " then " .. block(inloop) .. " elseif " .. expr() .. " " .. block(inloop) .. " else " .. block(inloop) .. " end"
  elseif r == 6 then s = "for i = 1, " .. R(0, 3) .. " do " .. block(true) .. " end"
  elseif r == 7 then s = "for k, v in pairs({1, 2}) " .. block(true) .. " end"
  elseif r == 8 then s = "do " .. block(inloop) .. " end"
  elseif r == 9 then s = "local function " .. names[R(#names)] .. "() " .. block() .. " end"
  elseif r == 10 then s = "f(" .. expr() .. ")"
  elseif r == 11 and inloop then s = "if " .. expr() .. " then continue end"
  elseif r == 12 and inloop then s = "if " .. expr() .. " then break end"
  elseif r == 13 then s = "local n = 0 repeat n = n + 1 local q = n " .. block(true) .. " until n > 2 or q"
  elseif r == 14 then s = "local w = 0 while w < 2 do w = w + 1 local z = function() return w end " .. block(true) .. " end"
  elseif r == 15 then s = "t = function(...) return " .. expr() .. ", ... end"
  else s = "local " .. names[R(#names)] end
  depth = depth - 1
  return s
end
function block(inloop)
  local parts = {}
  for i = 1, R(0, 3) do parts[i] = stat(inloop) end
  if R(6) == 1 then parts[#parts + 1] = "return " .. expr() end
  return table.concat(parts, " ")
end
math.randomseed(20261220)
local programs, compiled, ran, rejected = rounds(1500), 0, 0, {}
for i = 1, programs do
  local src = "local a, b, c, t, u = 1, 'x', nil, {}, {} local function f(...) return ... end " .. block(false)
  local fn = loadstring(src, "=gen")
  if fn then
    compiled = compiled + 1
    local reloaded, err = loadstring(string.dump(fn), "=dump")
    if not reloaded then rejected[#rejected + 1] = err .. " in " .. src end
    if pcall(fn) then ran = ran + 1 end
  end
end
check("code check rejections", rejected, {})
-- the generator must keep producing mostly valid programs, or the test says nothing
check("most programs compile", compiled > programs / 2, true)
check("many programs run", ran > programs / 3, true)
summary()
