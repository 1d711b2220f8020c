-- cave.lua (server): the cave walls as two height maps, roof and ground, over the
-- 320 columns of the wrapping cave canvas. World column x lives in canvas column
-- x % 320, so a column that scrolls off the left edge is grown anew for the right
-- edge. Every changed column is listed in dirty until the server has sent it.
local P = include("protocol.lua")

local Cave = {}
Cave.__index = Cave

local N, H = P.CAVE, P.HEIGHT
local MIN_WALL = 4
local floor, random, max, min, sqrt = math.floor, math.random, math.max, math.min, math.sqrt

local function clamp(v, lo, hi) return max(lo, min(hi, v)) end

function Cave.new()
  local c = setmetatable({
    roof = {}, ground = {}, dirty = {},
    top = 30, bottom = 34, slope_top = 0, slope_bottom = 0,
  }, Cave)
  for x = 0, N - 1 do c:grow(x) end
  return c
end

-- Grows world column x (called for increasing x): each wall walks with a slowly
-- changing slope, and the gap between them narrows as the run goes on.
function Cave:grow(x)
  local gap = max(84, 150 - x / 50)
  self.slope_top = clamp(self.slope_top + (random() - 0.5) * 0.5, -1.1, 1.1)
  self.slope_bottom = clamp(self.slope_bottom + (random() - 0.5) * 0.5, -1.1, 1.1)
  self.top = clamp(self.top + self.slope_top, 8, 150)
  self.bottom = clamp(self.bottom + self.slope_bottom, 8, 150)
  local excess = self.top + self.bottom + gap - H
  if excess > 0 then
    -- Too narrow: push both walls back and bend them away from each other.
    self.top, self.bottom = self.top - excess / 2, self.bottom - excess / 2
    self.slope_top, self.slope_bottom = -math.abs(self.slope_top), -math.abs(self.slope_bottom)
  end
  local col = x % N
  self.roof[col], self.ground[col] = floor(self.top), floor(self.bottom)
  self.dirty[#self.dirty + 1] = col
end

-- Whether the point (world x, y) is inside rock.
function Cave:solid(x, y)
  local col = floor(x) % N
  return y < self.roof[col] or y >= H - self.ground[col]
end

-- Blasts a round hole of radius r at (world x, y) into the wall it hit. Only the
-- visible columns [first, first + 320) are touched: the others share their canvas
-- columns with the far side of the screen.
function Cave:crater(x, y, r, first)
  local in_roof = y < H / 2
  for dx = -r, r do
    local wx = floor(x) + dx
    if wx >= first and wx < first + N then
      local col, depth = wx % N, sqrt(r * r - dx * dx)
      if in_roof then
        local keep = max(MIN_WALL, floor(y - depth))
        if keep < self.roof[col] then
          self.roof[col] = keep
          self.dirty[#self.dirty + 1] = col
        end
      else
        local keep = max(MIN_WALL, floor(H - (y + depth)))
        if keep < self.ground[col] then
          self.ground[col] = keep
          self.dirty[#self.dirty + 1] = col
        end
      end
    end
  end
end

-- The changed columns as one message (nil when none changed); forgets them.
function Cave:take_dirty()
  local n = #self.dirty
  if n == 0 then return nil end
  local parts, seen = { P.COLUMNS }, {}
  for i = 1, n do
    local col = self.dirty[i]
    if not seen[col] then
      seen[col] = true
      parts[#parts + 1] = P.u16(col) .. string.char(self.roof[col], self.ground[col])
    end
  end
  self.dirty = {}
  return table.concat(parts)
end

-- Every column as one message, for a client that joins a running world.
function Cave:all_columns()
  local parts = { P.COLUMNS }
  for col = 0, N - 1 do
    parts[#parts + 1] = P.u16(col) .. string.char(self.roof[col], self.ground[col])
  end
  return table.concat(parts)
end

-- Canvas column of world x and the open gap there: middle and height.
function Cave:gap_at(x)
  local col = floor(x) % N
  local top, bottom = self.roof[col], H - self.ground[col]
  return (top + bottom) / 2, bottom - top
end

return Cave
