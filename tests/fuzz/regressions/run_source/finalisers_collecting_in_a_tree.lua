-- Finalisers that make two more finalised userdata each and collect: every full
-- collection finalises the new ones, which collect again, with hooks forbidden.
local function bomb()
  local p = newproxy(true)
  getmetatable(p).__gc = function() bomb() bomb() pcall(collectgarbage) end
end
bomb()
collectgarbage()
