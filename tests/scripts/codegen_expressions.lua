-- Mixed expressions: random trees of arithmetic, bitwise, concatenation,
-- comparisons, and/or/not, calls, varargs and fields over literals and locals are
-- compiled in several contexts, with and without 300 constants ahead of them (so
-- that their own constants are past the 256 reachable as operands), and must give
-- what a walk of the tree gives. This is where folding, constant operands,
-- register allocation and jump lists meet.
dofile("lib/check.lua")

local R = math.random

local binary = {}
for _, op in ipairs({"+", "-", "*", "/", "%", "^", "..", "&", "|", "^^", "<<", ">>", "==", "~=", "<", "<=", ">", ">="}) do
  binary[op] = assert(loadstring("local a, b = ... return a " .. op .. " b"))
end
local arith = {"+", "-", "*", "/", "%", "^", "..", "&", "|", "^^", "<<", ">>"}
local comparisons = {"==", "~=", "<", "<=", ">", ">="}
local negate = assert(loadstring("local a = ... return -a"))
local complement = assert(loadstring("local a = ... return ~a"))

-- Leaves: each is the source text and its value in the environment env.
local leaves = {
  {"n", function(env) return env.n end}, {"m", function(env) return env.m end},
  {"id(n)", function(env) return env.n end}, {"...", function(env) return env.n end},
  {"two()", function() return 7 end}, {"t.x", function() return "x" end},
  {"t[n]", function(env) return env.t[env.n] end},
  {"0", function() return 0 end}, {"(-1)", function() return -1 end}, {"3.5", function() return 3.5 end},
  {"nil", function() return nil end}, {"false", function() return false end}, {"true", function() return true end},
  {"'s'", function() return "s" end},
}

local function tree(depth)
  local r = depth > 4 and R(3) or R(12)
  if r <= 3 then
    if R(4) == 1 then
      local k = R(0, 400)
      return {k = "leaf", text = tostring(k), value = function() return k end}
    end
    local leaf = leaves[R(#leaves)]
    return {k = "leaf", text = leaf[1], value = leaf[2]}
  end
  if r <= 6 then return {k = "bin", op = arith[R(#arith)], a = tree(depth + 1), b = tree(depth + 1)} end
  if r == 7 then return {k = R(2) == 1 and "-" or "~", a = tree(depth + 1)} end
  if r == 8 then return {k = "bin", op = comparisons[R(#comparisons)], a = tree(depth + 1), b = tree(depth + 1)} end
  if r == 9 then return {k = "select", a = tree(depth + 1), b = tree(depth + 1), c = tree(depth + 1)} end
  if r == 10 then return {k = "and", a = tree(depth + 1), b = tree(depth + 1)} end
  if r == 11 then return {k = "or", a = tree(depth + 1), b = tree(depth + 1)} end
  return {k = "not", a = tree(depth + 1)}
end

local function text(e)
  if e.k == "leaf" then return e.text end
  if e.k == "-" or e.k == "~" then return "(" .. e.k .. " " .. text(e.a) .. ")" end
  if e.k == "not" then return "(not " .. text(e.a) .. ")" end
  if e.k == "select" then return "((" .. text(e.a) .. " < " .. text(e.b) .. ") and " .. text(e.b) .. " or " .. text(e.c) .. ")" end
  return "(" .. text(e.a) .. " " .. (e.op or e.k) .. " " .. text(e.b) .. ")"
end

-- The walk evaluates every operator through a function of its own, so no operator
-- of the tree is compiled as part of a larger expression.
local function eval(e, env)
  if e.k == "leaf" then return e.value(env) end
  if e.k == "-" then return negate(eval(e.a, env)) end
  if e.k == "~" then return complement(eval(e.a, env)) end
  if e.k == "not" then
    if eval(e.a, env) then return false end
    return true
  end
  if e.k == "and" then
    local a = eval(e.a, env)
    if a then return eval(e.b, env) end
    return a
  end
  if e.k == "or" then
    local a = eval(e.a, env)
    if a then return a end
    return eval(e.b, env)
  end
  if e.k == "select" then
    local b = eval(e.b, env)
    if binary["<"](eval(e.a, env), b) and b then return b end
    return eval(e.c, env)
  end
  return binary[e.op](eval(e.a, env), eval(e.b, env))
end

local function same(a, b)
  if a ~= a then return b ~= b end
  if a == 0 and b == 0 then return 1 / a == 1 / b end  -- tell 0 from -0
  return rawequal(a, b)
end

-- E stands for the expression; the chunk's arguments are n and m.
local contexts = {
  "local r = E return r",
  "local r = 5 r = E return r",
  "G = E return G",
  "local u = {} u.f = E return u.f",
  "local u = {E} return u[1]",
  "return E",
  "local a, b, c = 1, E, 3 return b",
  "return ({E})[1]",
}
local padding = {}
for i = 1, 300 do padding[i] = "'c" .. i .. "'" end
local prelude = {
  "",
  "local _ = {" .. table.concat(padding, ",") .. "} ",
}
local header = "local n, m = ... local function id(v) return v end local function two() return 7, 8 end " ..
    "local t = {x = 'x', [0] = 0, [2] = false} local function inner(...) "

math.randomseed(5107)
local samples = {{0, 1}, {2, -3}, {7, 7}, {0.5, 40}}
local failures = {}
for _ = 1, rounds(300) do
  local e = tree(0)
  local src = text(e)
  for _, pre in ipairs(prelude) do
    for _, c in ipairs(contexts) do
      local body = c:gsub("E", function() return src end)
      local fn, err = loadstring(header .. pre .. body .. " end return inner(n, m)", "=expr")
      if not fn then
        failures[#failures + 1] = err .. " in " .. src
      else
        for _, v in ipairs(samples) do
          local env = {n = v[1], m = v[2], t = {x = "x", [0] = 0, [2] = false}}
          local ok_want, want = pcall(eval, e, env)
          local ok_got, got = pcall(fn, v[1], v[2])
          if (ok_want ~= ok_got or (ok_want and not same(want, got))) and #failures < 10 then
            failures[#failures + 1] = c .. " with " .. v[1] .. "," .. v[2] .. ": " .. src .. " gave " ..
                tostring(got) .. ", want " .. tostring(want)
          end
        end
      end
    end
  end
end
check("expressions agree with a walk of the tree", failures, {})
summary()
