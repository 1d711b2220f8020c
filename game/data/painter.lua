-- painter.lua (client): paints the cave walls into the cave canvas through a pixel
-- map, one full column at a time, as the server sends new or dented columns. The
-- rock's texture is a function of the position only, so a repainted column always
-- matches its neighbours.
local P = include("protocol.lua")

local Painter = {}
local canvas
local byte, get16 = string.byte, P.get16
local H = P.HEIGHT

-- Palette of "Cave": 0 open (black, transparent), 1 to 4 rock, 5 ember vein,
-- 6 crust under the roof, 7 moss on the ground.
local VEIN, CRUST, MOSS = 5, 6, 7

local function rock(col, y)
  if (col * 3 + y * 5) % 37 == 0 or (col * 7 + y * 2) % 53 == 0 then return VEIN end
  return 1 + (col * 7 + y * 13 + (col * y) % 5) % 4
end

function Painter.init(surface) canvas = surface end

-- Applies a columns message; returns how many columns it painted.
function Painter.paint(msg)
  local map = canvas:getPixels(0, 0)
  local count = 0
  for i = 2, #msg - 3, 4 do
    local col = get16(msg, i)
    local roof, ground = byte(msg, i + 2), byte(msg, i + 3)
    local open_end = H - ground
    for y = 0, H - 1 do
      local index = 0
      if y < roof then
        index = y >= roof - 2 and CRUST or rock(col, y)
      elseif y >= open_end then
        index = y < open_end + 2 and MOSS or rock(col, y)
      end
      map:setColorIndex(col, y, index)
    end
    count = count + 1
  end
  -- Drawing a canvas has no effect while a pixel map holds it open.
  map:finish()
  return count
end

return Painter
