-- Constant operands of and/or after a chain of tests: the jumps of the chain that
-- were headed for the constant must give the constant's value, not the value their
-- own test looked at ((z or n) and false gave z when z was true).
dofile("lib/check.lua")

local cases = {
  -- expression over z, n, y; arguments; value
  {"(z or n) and false", {0, 0}, false},
  {"(z or n) and not 0", {0, 0}, false},
  {"(z or n) and not 0 and y", {0, 0, 1}, false},
  {"(z or n) and nil", {1, nil}, nil},
  {"((z or n) and false) and y", {nil, 1, 1}, false},
  {"((z or n) and false) or y", {0, 0, "y"}, "y"},
  {"(z and n) or true", {nil, 1}, true},
  {"((z and n) or true) or y", {nil, 1, 2}, true},
  {"((z and n) or true) or y", {false, 1, 2}, true},
  {"((z and n) or not nil) or y", {1, false, 2}, true},
  {"((z and n) or true) or y", {1, 1, 2}, 1},
  {"(((z or n) and not 0) ~= 0)", {true, 1}, true},
}

-- Each context compiles the expression E differently: into a new local, an existing
-- one, a return, or only as a condition (where just its truth counts).
local contexts = {
  {"return", "return E"},
  {"new local", "local r = E return r"},
  {"existing local", "local r = 5 r = E return r"},
  {"table field", "local t = {} t.f = E return t.f"},
  {"if", "if E then return true end return false", truth = true},
}

for _, c in ipairs(cases) do
  for _, ctx in ipairs(contexts) do
    local body = ctx[2]:gsub("E", function() return c[1] end)
    local fn = assert(loadstring("local z, n, y = ... " .. body))
    local want = c[3]
    if ctx.truth then want = not not want end
    check(ctx[1] .. ": " .. c[1], fn(c[2][1], c[2][2], c[2][3]), want)
  end
end

summary()
