-- client.lua (client): the hooks of the client state. NetRecv takes in what the
-- server reports (the world header, the boats, the things on screen, cave columns,
-- events, the best score); Think sends the buttons and animates; Draw paints a frame:
-- parallax sky and hills, the cave canvas, things, ship, blasts, the HUD and the
-- screens of the title, the pause and the game over. Text is the engine's built-in
-- font, 6 by 8 units a character.
local P = include("protocol.lua")
local Painter = include("painter.lua")
local Sounds = include("sounds.lua")

local MODE, B = P.MODE, P.BUTTON
local byte, floor, sin, max, min = string.byte, math.floor, math.sin, math.max, math.min
local getpos = P.getpos

local art = {}        -- the pictures, loaded once
local view = {        -- the world as the server last reported it
  mode = MODE.TITLE, scroll = 0, score = 0, lives = 0,
  paused = false, tick = 0, over_time = 0, things = P.THINGS, ships = P.SHIPS,
  best = 0, games = 0, new_best = false,
  lost = nil,         -- why the connection to a server over the network ended
}
local stats = {
  received = 0, sent = 0, columns = 0, frames = 0, ticks = 0, play_ticks = 0, saw_over = false,
  boats = 0, most_boats = 0, lost = false,
}
local blasts = {}     -- { x = world x, y, age, big }
local popups = {}     -- floating texts: { x = world x, y, age, text }
local show_info = false
local flash = 0       -- ticks of red flash left after a hit
local t = 0           -- client ticks

local GLOW = { 0xFFF0A0, 0xFFB43C, 0xE6641E, 0x962814 }
local STARS = { 0xFFFFFF, 0xC8D2FF, 0xFFE6B4, 0xA0AADC }

-- The sky's gradient as the generator made it (entries 1 to 8), for the flash.
local SKY = {}
for i = 0, 7 do SKY[i + 1] = { 8 + i * 6, 6 + i * 3, 28 + i * 7 } end

local function rgb(r, g, b) return (floor(r) << 16) | (floor(g) << 8) | floor(b) end

-- Text in the built-in font, with a dark shadow one unit down and right.
local WHITE, GOLD, CYAN, SHADOW = 0xFAFAF0, 0xFFC440, 0x78E6FF, 0x181028
local gold = GOLD -- blinks for a new best score
local Text = {}
function Text.draw(screen, x, y, text, colour)
  text = tostring(text)
  screen.text(text, x + 1, y + 1, SHADOW)
  screen.text(text, x, y, colour or WHITE)
end
function Text.center(screen, y, text, colour) Text.draw(screen, (320 - #tostring(text) * 6) / 2, y, text, colour) end
function Text.right(screen, x, y, text, colour) Text.draw(screen, x - #tostring(text) * 6, y, text, colour) end

local function send(msg)
  if view.lost then return end
  net.send(msg)
  stats.sent = stats.sent + 1
end

-- The other players' boats: the lantern boat with red and blue swapped.
local function make_other_ship()
  local ship = pbm.load("Ship")
  for i = 1, 255 do
    local c = ship:getColorIndex(i)
    if not c then break end
    ship:setColorIndex(i, ((c & 0xFF) << 16) | (c & 0xFF00) | (c >> 16))
  end
  return ship
end

function GAME:Init()
  for _, name in ipairs({ "Sky", "Hills", "Cave", "Ship", "Wisp", "Ember", "Shot", "Bomb", "Boom", "Title" }) do
    art[name] = pbm.load(name)
  end
  art.OtherShip = make_other_ship()
  Painter.init(art.Cave)
  Sounds.music("Title")
  self.view, self.stats = view, stats
end

local function mode_changed(old, new)
  if new == MODE.PLAY then
    Sounds.music("Drift")
    blasts, popups = {}, {}
  elseif new == MODE.OVER then
    Sounds.music(nil)
    stats.saw_over = true
  else
    Sounds.music("Title")
  end
end

local function on_events(msg)
  for i = 2, #msg - 4, 5 do
    local kind = msg:sub(i, i)
    local x, y = getpos(msg, i + 1) + view.scroll, getpos(msg, i + 3)
    local on_screen = x - view.scroll
    if kind == "x" then
      blasts[#blasts + 1] = { x = x, y = y, age = 0, big = false }
      Sounds.effect("Blast", 0.5, on_screen)
    elseif kind == "B" then
      blasts[#blasts + 1] = { x = x, y = y, age = 0, big = true }
      Sounds.effect("Blast", 1, on_screen)
      Sounds.burst(false, 12)
    elseif kind == "h" then
      flash = 14
      Sounds.effect("Hit", 1, on_screen)
      Sounds.burst(true, 10)
    elseif kind == "k" then
      popups[#popups + 1] = { x = x, y = y, age = 0, text = "+25" }
      Sounds.effect("Chime", 0.7, on_screen)
    elseif kind == "o" then
      Sounds.burst(true, 40)
    end
  end
end

local receivers = {
  [P.WORLD] = function(msg)
    local old = view.mode
    P.decode_world(msg, view)
    if view.mode ~= old then mode_changed(old, view.mode) end
  end,
  [P.THINGS] = function(msg) view.things = msg end, -- decoded while drawing
  [P.SHIPS] = function(msg) view.ships = msg end,
  [P.COLUMNS] = function(msg) stats.columns = stats.columns + Painter.paint(msg) end,
  [P.EVENTS] = on_events,
  [P.BEST] = function(msg)
    view.best, view.games, view.new_best = P.get24(msg, 2), P.get16(msg, 5), byte(msg, 7) == 1
  end,
}

-- Only a client that joined a server over the network can lose it; the game then
-- shows why and stays on its last picture until the player quits.
function GAME:Disconnected(reason)
  view.lost, stats.lost = reason, true
  Sounds.music(nil)
end

function GAME:NetRecv(msg)
  stats.received = stats.received + 1
  local receive = receivers[msg:sub(1, 1)]
  if receive then receive(msg) end
end

-- Palette work of one tick: glowing embers, a pulsing vein in the rock,
-- twinkling stars and the red flash of a hit.
local function cycle_palettes()
  if t % 3 == 0 then
    local phase = floor(t / 3)
    for i = 1, 4 do art.Ember:setColorIndex(i, GLOW[(i - 1 + phase) % 4 + 1]) end
  end
  local pulse = 0.5 + 0.5 * sin(t * 0.09)
  art.Cave:setColorIndex(5, rgb(128 + 127 * pulse, 40 + 100 * pulse, 16 + 40 * pulse))
  if t % 8 == 0 then
    for i = 0, 3 do art.Sky:setColorIndex(9 + i, STARS[(i + floor(t / 8)) % 4 + 1]) end
  end
  if flash >= 0 then
    local k = flash / 14
    for i = 1, 8 do
      local c = SKY[i]
      art.Sky:setColorIndex(i, rgb(c[1] + (220 - c[1]) * k, c[2] * (1 - k), c[3] * (1 - k)))
    end
    flash = flash - 1
  end
  gold = (view.new_best and t % 20 >= 10) and 0xFFFFFF or GOLD
end

function GAME:Think()
  t = t + 1
  stats.ticks = stats.ticks + 1
  local held, pressed = input.buttons or 0, input.btn_start or 0
  if (pressed & B.CHECK) ~= 0 then show_info = not show_info end
  stats.boats = floor((#view.ships - 1) / 6)
  stats.most_boats = max(stats.most_boats, stats.boats)
  if view.mode == MODE.PLAY then
    stats.play_ticks = stats.play_ticks + 1
    send(P.INPUT .. P.u16(held) .. P.u16(pressed))
    if (pressed & B.MAP) ~= 0 then send(P.PAUSE) end
  elseif (pressed & (B.OK | B.SHOOT | B.JUMP)) ~= 0 then
    if view.mode == MODE.TITLE or view.over_time >= 60 then
      send(P.START)
      Sounds.effect("Start", 0.6)
    end
  end
  cycle_palettes()
  if not view.paused then
    for _, b in ipairs(blasts) do b.age = b.age + 1 end
    for _, p in ipairs(popups) do p.age = p.age + 1 end
    while blasts[1] and blasts[1].age >= 16 do table.remove(blasts, 1) end
    while popups[1] and popups[1].age >= 30 do table.remove(popups, 1) end
  end
end

-- Reused source and destination rectangles: screen.draw reads them at once.
local src, dst, wisp_dst = { 0, 0, 0, 0 }, { 0, 0 }, { 0, 0 }
local function sprite(screen, surface, x, y, sx, sy, w, h)
  src[1], src[2], src[3], src[4] = sx, sy, w, h
  dst[1], dst[2] = x, y
  screen.draw(surface, src, dst)
end

local function draw_world(screen)
  local s = view.scroll
  screen.clear(0x0A0818)
  -- Wrapped source rectangles: each layer's picture repeats across the screen.
  screen.draw(art.Sky, { s * 0.25, 0, 320, 240 })
  screen.draw(art.Hills, { s * 0.5, 0, 320, 100 }, { 0, 118 })
  screen.draw(art.Cave, { s, 0, 320, 240 })

  local things = view.things
  for i = 2, #things - 5, 6 do
    local kind, x, y, age = things:sub(i, i), getpos(things, i + 1), getpos(things, i + 3), byte(things, i + 5)
    if kind == "w" then
      -- Two frames, and every other beat the wisp turns round.
      src[1], src[2], src[3], src[4] = ((age >> 3) & 1) * 12, 0, 12, 12
      wisp_dst[1], wisp_dst[2], wisp_dst.flip_x = x - 6, y - 6, (age & 32) ~= 0
      screen.draw(art.Wisp, src, wisp_dst)
    elseif kind == "e" then
      sprite(screen, art.Ember, x - 4, y - 4, 0, 0, 8, 8)
    elseif kind == "s" then
      sprite(screen, art.Shot, x - 3, y - 1.5, 0, 0, 6, 3)
    elseif kind == "b" then
      sprite(screen, art.Bomb, x - 2, y - 2, 0, 0, 4, 4)
    end
  end

  local ships = view.ships
  for i = 2, #ships - 5, 6 do
    local uid, invuln, x, y = byte(ships, i), byte(ships, i + 1), getpos(ships, i + 2), getpos(ships, i + 4)
    if invuln == 0 or (t & 4) == 0 then
      sprite(screen, uid == net.uid and art.Ship or art.OtherShip, x - 8, y - 6, 0, 0, 16, 12)
    end
  end

  for _, b in ipairs(blasts) do
    local frame, x = min(3, b.age >> 2), b.x - s
    sprite(screen, art.Boom, x - 8, b.y - 8, frame * 16, 0, 16, 16)
    if b.big then
      sprite(screen, art.Boom, x - 14, b.y - 4, frame * 16, 0, 16, 16)
      sprite(screen, art.Boom, x - 2, b.y - 11, frame * 16, 0, 16, 16)
    end
  end
  for _, p in ipairs(popups) do Text.draw(screen, p.x - s - 9, p.y - 8 - p.age * 0.5, p.text, gold) end
end

local function draw_hud(screen)
  if view.mode ~= MODE.TITLE then -- the title shows the best score itself
    Text.draw(screen, 4, 3, string.format("SCORE %06d", view.score))
    Text.right(screen, 316, 3, string.format("BEST %06d", max(view.best, view.score)), gold)
  end
  if view.mode == MODE.PLAY then
    for i = 1, view.lives do sprite(screen, art.Ship, 136 + (i - 1) * 18, 1, 0, 0, 16, 12) end
  end
  Text.right(screen, 316, 230, "FPS " .. floor((FPS or 0) + 0.5), CYAN)
  if show_info then
    Text.draw(screen, 4, 206, "MSG IN \$stats.received\ OUT \$stats.sent\", CYAN)
    Text.draw(screen, 4, 218, string.format("COLUMNS %d  HEAP %dK", stats.columns, floor(collectgarbage("count"))), CYAN)
    Text.draw(screen, 4, 230, "THINGS " .. floor((#view.things - 1) / 6) .. "  BOATS " .. stats.boats, CYAN)
  end
end

local function draw_screens(screen)
  local mode = view.mode
  if view.lost then
    Text.center(screen, 108, "CONNECTION TO THE SERVER ENDED", gold)
    Text.center(screen, 124, string.upper(view.lost) .. "   PRESS ESC TO QUIT")
  elseif mode == MODE.TITLE then
    screen.draw(art.Title, nil, { 55, 46 })
    Text.center(screen, 80, "A QUILLFANE DEMO", CYAN)
    if t % 50 < 34 then Text.center(screen, 122, "PRESS ENTER TO START") end
    Text.center(screen, 142, string.format("BEST %06d   GAMES %d", view.best, view.games), gold)
    Text.center(screen, 172, "ARROWS OR PAD FLY   Z/A SHOOT   X/B BOMB")
    Text.center(screen, 184, "TAB/START PAUSE   C INFO   ESC QUIT")
    Text.center(screen, 204, "SHOOT WISPS, CATCH EMBERS, MIND THE ROCK!", CYAN)
  elseif mode == MODE.OVER then
    Text.center(screen, 92, "GAME OVER", gold)
    Text.center(screen, 110, string.format("SCORE %d", view.score))
    if view.new_best then Text.center(screen, 126, "NEW BEST!", gold) end
    if view.over_time >= 60 then Text.center(screen, 150, "PRESS ENTER") end
  elseif view.paused then
    screen.fill({ 96, 100, 128, 36 }, 0x100C24)
    screen.rect({ 96, 100, 128, 36 }, 0x78E6FF)
    Text.center(screen, 108, "PAUSED", gold)
    Text.center(screen, 124, "PRESS TAB TO GO ON")
  end
end

function GAME:Draw(screen)
  stats.frames = stats.frames + 1
  draw_world(screen)
  draw_hud(screen)
  draw_screens(screen)
end
