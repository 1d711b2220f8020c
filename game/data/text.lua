-- text.lua (client): text from the bitmap font "Font". The font holds the
-- characters 32 to 95 in cells of 6 by 8 units, 16 to a row, in three colour sets
-- (white, gold, cyan) stacked 32 units apart. Lower case is shown in upper case.
local Text = { WHITE = 0, GOLD = 1, CYAN = 2 }

local font
local cells = {}          -- cells[set][code]: the glyph's source rectangle, made once
local dest = { 0, 0 }     -- one destination table, reused by every glyph

function Text.init()
  font = pbm.load("Font")
  for set = 0, 2 do
    local rects = {}
    for code = 33, 95 do
      local c = code - 32
      rects[code] = { (c % 16) * 6, set * 32 + math.floor(c / 16) * 8, 6, 8 }
    end
    cells[set] = rects
  end
  return font
end

function Text.draw(screen, x, y, text, set)
  local rects = cells[set or 0]
  text = string.upper(tostring(text))
  for i = 1, #text do
    local rect = rects[string.byte(text, i)]
    if rect then
      dest[1], dest[2] = x + (i - 1) * 6, y
      screen.draw(font, rect, dest)
    end
  end
end

function Text.center(screen, y, text, set)
  Text.draw(screen, (320 - #tostring(text) * 6) / 2, y, text, set)
end

function Text.right(screen, x, y, text, set)
  Text.draw(screen, x - #tostring(text) * 6, y, text, set)
end

-- The font's palette: the gold set blinks for a new best score.
function Text.set_gold(colour) font:setColorIndex(3, colour) end

return Text
