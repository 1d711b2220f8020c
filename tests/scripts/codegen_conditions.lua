-- Conditions and logical values: random expressions of and, or, not and the
-- comparisons are compiled in many contexts (a new local, an existing local, a
-- global, an upvalue, a table field, an argument, a return, an if, a while) and
-- must give the value that a plain evaluation of the expression tree gives. This
-- is where jump lists, TESTSET patching and the LOADBOOL pairs meet.
dofile("lib/check.lua")

local R = math.random
local leaves = {"x", "y", "z", "n", "m", "nil", "false", "true", "0", "1", "'s'"}
local numeric = {"n", "m", "0", "1", "2"}
local comparisons = {"==", "~=", "<", "<=", ">", ">="}

-- An expression tree and its source text.
local function tree(depth)
  local r = depth > 4 and 1 or R(8)
  if r <= 2 then return {k = "leaf", text = leaves[R(#leaves)]} end
  if r == 3 then return {k = "not", a = tree(depth + 1)} end
  if r == 4 then
    return {k = "cmp", op = comparisons[R(#comparisons)],
            a = {k = "leaf", text = numeric[R(#numeric)]}, b = {k = "leaf", text = numeric[R(#numeric)]}}
  end
  if r == 5 then return {k = "eq", op = R(2) == 1 and "==" or "~=", a = tree(depth + 1), b = tree(depth + 1)} end
  return {k = R(2) == 1 and "and" or "or", a = tree(depth + 1), b = tree(depth + 1)}
end

local function text(e)
  if e.k == "leaf" then return e.text end
  if e.k == "not" then return "not " .. text(e.a) end
  return "(" .. text(e.a) .. " " .. (e.op or e.k) .. " " .. text(e.b) .. ")"
end

-- The value of a tree, by walking it: no and/or/not/comparison of the tree itself
-- is compiled, only plain tests of single values.
local function eval(e, env)
  if e.k == "leaf" then
    local v = env[e.text]
    if v == nil and e.text ~= "nil" then v = env.literal[e.text] end
    return v
  end
  if e.k == "not" then
    if eval(e.a, env) then return false end
    return true
  end
  local a = eval(e.a, env)
  if e.k == "and" then
    if a then return eval(e.b, env) end
    return a
  end
  if e.k == "or" then
    if a then return a end
    return eval(e.b, env)
  end
  local b = eval(e.b, env)
  local op = e.op
  if op == "==" then return rawequal(a, b) end
  if op == "~=" then return not rawequal(a, b) end
  if op == "<" then return a < b end
  if op == "<=" then return a <= b end
  if op == ">" then return b < a end
  return b <= a
end

local literal = {["false"] = false, ["true"] = true, ["0"] = 0, ["1"] = 1, ["2"] = 2, ["'s'"] = "s"}

-- Each context is a function body over the parameters x, y, z, n, m; E stands for
-- the expression. "truth" contexts only keep whether the value was true.
local contexts = {
  {"new local", "local r = E return r"},
  {"existing local", "local r = 5 r = E return r"},
  {"local among others", "local p, r, q = 1, E, 2 return r"},
  {"global", "G = E return G"},
  {"upvalue", "local r (function() r = E end)() return r"},
  {"table field", "local t = {} t.f = E return t.f"},
  {"constructor", "local t = {E} return t[1]"},
  {"argument", "return (function(v) return v end)(E)"},
  {"return", "return E"},
  {"parenthesised", "return (E)"},
  {"in and", "local r = true and E return r"},
  {"in or", "local r = false or E return r"},
  {"pseudo-variable", "local r = 0 r = $ and E return r"},
  {"compared", "return (E) == true", truth_of_equal = true},
  {"if", "if E then return true else return false end", truth = true},
  {"if not", "if not E then return false end return true", truth = true},
  {"while", "while E do return true end return false", truth = true},
  {"repeat", "local k = 0 repeat k = k + 1 until E or k > 1 return k == 1", truth = true},
  {"not not", "return not not E", truth = true},
}

math.randomseed(4417)
local value_sets = {}
local samples = {nil, false, true, 0, 1, "s"}
for i = 1, 40 do
  value_sets[i] = {samples[R(6)], samples[R(6)], samples[R(6)], R(0, 2), R(0, 2)}
end

local failures = {}
for _ = 1, rounds(600) do
  local e = tree(0)
  local src = text(e)
  for _, c in ipairs(contexts) do
    local body = c[2]:gsub("E", function() return src end)
    local fn, err = loadstring("local x, y, z, n, m = ... " .. body, "=cond")
    if not fn then
      failures[#failures + 1] = c[1] .. ": " .. err
    else
      for _, v in ipairs(value_sets) do
        local env = {x = v[1], y = v[2], z = v[3], n = v[4], m = v[5], literal = literal}
        local want = eval(e, env)
        if c.truth then want = not not want end
        if c.truth_of_equal then want = rawequal(want, true) end
        local got = fn(v[1], v[2], v[3], v[4], v[5])
        if not rawequal(got, want) and #failures < 10 then
          failures[#failures + 1] = c[1] .. ": " .. src .. " with " .. tostring(v[1]) .. "," .. tostring(v[2]) ..
              "," .. tostring(v[3]) .. "," .. v[4] .. "," .. v[5] .. " gave " .. tostring(got) .. ", want " .. tostring(want)
        end
      end
    end
  end
end
check("conditions agree with a walk of the expression", failures, {})
summary()
