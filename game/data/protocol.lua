-- protocol.lua (both states): what the client and the server say to each other.
--
-- Every message starts with one letter naming its kind. Numbers are packed as
-- big-endian bytes; positions travel in half units, offset by 512 units so that
-- they are never negative (ships and wisps may be a little off screen).
local P = {}
local char, byte, floor = string.char, string.byte, math.floor

-- Client to server.
P.INPUT = "i"   -- held mask (2 bytes), pressed mask (2 bytes)
P.START = "s"   -- start a game (from the title or after a game over)
P.PAUSE = "p"   -- pause or resume the running game

-- Server to client.
P.WORLD = "w"   -- mode, scroll, score, lives and timers (see encode_world)
P.SHIPS = "v"   -- per lantern boat: its player's uid, invulnerable ticks, x, y
P.THINGS = "e"  -- per thing: kind letter, x, y, age byte
P.COLUMNS = "c" -- per cave column: index (2 bytes), roof and ground heights (1 byte each)
P.EVENTS = "f"  -- per event: kind letter, x, y
P.BEST = "b"    -- best score (3 bytes), games played (2 bytes), new-best flag

P.MODE = { TITLE = 0, PLAY = 1, OVER = 2 }

P.WIDTH, P.HEIGHT = 320, 240 -- the screen in units
P.CAVE = 320                 -- columns of the wrapping cave canvas

-- Button masks. The server has no BTN table, so the button numbers are written
-- here once (they are fixed by the engine).
P.BUTTON = {
  UP = 1 << 0, DOWN = 1 << 1, LEFT = 1 << 2, RIGHT = 1 << 3,
  JUMP = 1 << 4, SHOOT = 1 << 5, MAP = 1 << 9, CHECK = 1 << 10, OK = 1 << 11,
}

function P.u8(n) return char(floor(n) & 0xFF) end
function P.u16(n)
  n = floor(n)
  return char((n >> 8) & 0xFF, n & 0xFF)
end
function P.u24(n)
  n = floor(n)
  return char((n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF)
end
function P.pos(v) return P.u16(v * 2 + 1024) end

function P.get16(s, i)
  local a, b = byte(s, i, i + 1)
  return a * 256 + b
end
function P.get24(s, i)
  local a, b, c = byte(s, i, i + 2)
  return (a * 256 + b) * 256 + c
end
function P.getpos(s, i) return (P.get16(s, i) - 1024) / 2 end

-- The world header, 14 bytes after the letter.
function P.encode_world(w)
  return P.WORLD .. P.u8(w.mode) .. P.u24(w.scroll) .. P.u24(w.score) .. P.u8(w.lives)
    .. P.u8(w.paused and 1 or 0) .. P.u24(w.tick) .. P.u8(math.min(w.over_time, 255))
end

function P.decode_world(m, view)
  view.mode = byte(m, 2)
  view.scroll = P.get24(m, 3)
  view.score = P.get24(m, 6)
  view.lives = byte(m, 9)
  view.paused = byte(m, 10) == 1
  view.tick = P.get24(m, 11)
  view.over_time = byte(m, 14)
end

-- The boats in play (players who joined a running game fly from the next start).
function P.encode_ships(w)
  local parts = { P.SHIPS }
  for _, s in ipairs(w.ships) do
    if s.flying then
      parts[#parts + 1] = P.u8(s.uid) .. P.u8(math.min(s.invuln, 255)) .. P.pos(s.x) .. P.pos(s.y)
    end
  end
  return table.concat(parts)
end

return P
