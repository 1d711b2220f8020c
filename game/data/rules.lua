-- rules.lua (server): the game rules. A world holds the scrolling cave, the lantern
-- boats (one per player, by uid), the things in flight (wisps, embers, shots,
-- bombs), the score and the lives, which the players share.
-- step advances it by one tick and lists what happened as events for the client.
-- Positions of things are world units: x grows to the right along the cave, the
-- screen shows world x from scroll to scroll + 320.
local P = include("protocol.lua")
local Cave = include("cave.lua")

local Rules = {}
local B, MODE = P.BUTTON, P.MODE
local floor, sin, random, min, max = math.floor, math.sin, math.random, math.min, math.max

local START_LIVES = 3
local WISP_POINTS, EMBER_POINTS = 100, 25
local SHIP_SPEED = 2
local OVER_TICKS = 250 -- a finished game returns to the title after five seconds
-- Points of the ship's outline tested against the rock, relative to its centre.
local PROBES = { { -7, 2 }, { 7, 2 }, { 0, 4 }, { -1, -5 }, { -6, 0 }, { 6, 0 } }

function Rules.new()
  return {
    mode = MODE.TITLE, tick = 0, scroll = 0, score = 0, lives = 0, over_time = 0,
    paused = false, cave = Cave.new(),
    ships = {}, -- { uid, x, y, invuln, gun, bay, held, pressed, flying }
    things = {}, events = {},
    next_wisp = 40, next_ember = 30,
    ended = false,         -- set by the tick in which a game ended
  }
end

local function event(w, kind, x, y)
  w.events[#w.events + 1] = { kind, x - w.scroll, y }
end

local function add(w, kind, x, y, vx, vy)
  local t = { kind = kind, x = x, y = y, vx = vx, vy = vy, age = 0, dead = false, phase = 0 }
  w.things[#w.things + 1] = t
  return t
end

-- A player's boat; held and pressed are the buttons of the player's latest input.
function Rules.add_ship(w, uid)
  local s = { uid = uid, x = 60, y = 120, invuln = 0, gun = 0, bay = 0, held = 0, pressed = 0, flying = false }
  w.ships[#w.ships + 1] = s
  return s
end

function Rules.remove_ship(w, uid)
  for i, s in ipairs(w.ships) do
    if s.uid == uid then table.remove(w.ships, i) break end
  end
  -- A game nobody flies in any more ends without a score.
  if w.mode == MODE.PLAY then
    for _, s in ipairs(w.ships) do if s.flying then return end end
    w.mode, w.paused = MODE.TITLE, false
  end
end

function Rules.ship_of(w, uid)
  for _, s in ipairs(w.ships) do
    if s.uid == uid then return s end
  end
end

-- Starts a game for every player there; refused while one runs and for 1.2 s after
-- a game over, so that the music has faded out before the next one starts (the
-- mixer would wait for it).
function Rules.start(w)
  if w.mode == MODE.PLAY or (w.mode == MODE.OVER and w.over_time < 60) then return false end
  w.mode, w.score, w.lives, w.over_time, w.paused = MODE.PLAY, 0, START_LIVES, 0, false
  for i, s in ipairs(w.ships) do
    s.x = 60 - (i - 1) * 20
    s.y = w.cave:gap_at(w.scroll + s.x) + (i - 1) * 14
    s.invuln, s.gun, s.bay, s.flying = 100, 0, 0, true
  end
  w.things = {}
  local first = w.ships[1]
  if first then event(w, "g", w.scroll + first.x, first.y) end
  return true
end

function Rules.toggle_pause(w)
  if w.mode == MODE.PLAY then w.paused = not w.paused end
end

local function spawn(w)
  local edge = w.scroll + P.CAVE - 1 -- the newest column of the cave
  w.next_wisp = w.next_wisp - 1
  if w.next_wisp <= 0 then
    local mid, gap = w.cave:gap_at(edge)
    local t = add(w, "w", edge + 10, mid + (random() - 0.5) * gap * 0.6, -0.4 - random() * 0.7, 0)
    t.phase = random() * 6.28
    w.next_wisp = max(16, 56 - floor(w.scroll / 200)) + random(0, 24)
  end
  w.next_ember = w.next_ember - 1
  if w.next_ember <= 0 then
    local mid, gap = w.cave:gap_at(edge)
    add(w, "e", edge + 6, mid + (random() - 0.5) * gap * 0.5, 0, 0)
    w.next_ember = 50 + random(0, 40)
  end
end

-- A hole in the rock and everything close to it destroyed.
local function blast(w, x, y, radius)
  w.cave:crater(x, y, radius, w.scroll)
  event(w, radius > 6 and "B" or "x", x, y)
  local reach = (radius + 6) * (radius + 6)
  for _, t in ipairs(w.things) do
    if t.kind == "w" and not t.dead and (t.x - x) ^ 2 + (t.y - y) ^ 2 < reach then
      t.dead = true
      if w.mode == MODE.PLAY then w.score = w.score + WISP_POINTS end
      event(w, "x", t.x, t.y)
    end
  end
end

local function hurt(w, s)
  if s.invuln > 0 then return end
  w.lives = w.lives - 1
  s.invuln = 90
  event(w, "h", w.scroll + s.x, s.y)
  if w.lives <= 0 then
    w.mode, w.over_time, w.ended = MODE.OVER, 0, true
    for _, ship in ipairs(w.ships) do ship.flying = false end
    event(w, "o", w.scroll + s.x, s.y)
    event(w, "B", w.scroll + s.x, s.y)
  end
end

local function steer(w, s)
  local held = s.held | s.pressed
  if (held & B.UP) ~= 0 then s.y = s.y - SHIP_SPEED end
  if (held & B.DOWN) ~= 0 then s.y = s.y + SHIP_SPEED end
  if (held & B.LEFT) ~= 0 then s.x = s.x - SHIP_SPEED end
  if (held & B.RIGHT) ~= 0 then s.x = s.x + SHIP_SPEED end
  s.x, s.y = min(max(s.x, 10), 300), min(max(s.y, 6), 234)
  s.gun, s.bay, s.invuln = max(0, s.gun - 1), max(0, s.bay - 1), max(0, s.invuln - 1)
  if (held & B.SHOOT) ~= 0 and s.gun == 0 then
    add(w, "s", w.scroll + s.x + 8, s.y + 2, 4.5, 0)
    s.gun = 7
  end
  if (held & B.JUMP) ~= 0 and s.bay == 0 then
    add(w, "b", w.scroll + s.x, s.y + 5, 1.8, 0.4)
    s.bay = 40
  end
end

-- A boat against the rock, the wisps and the embers.
local function touch(w, s)
  local x, y = w.scroll + s.x, s.y
  for _, p in ipairs(PROBES) do
    if w.cave:solid(x + p[1], y + p[2]) then
      hurt(w, s)
      break
    end
  end
  for _, t in ipairs(w.things) do
    if t.dead then continue end
    local d2 = (t.x - x) ^ 2 + (t.y - y) ^ 2
    if t.kind == "w" and d2 < 81 then
      t.dead = true
      event(w, "x", t.x, t.y)
      hurt(w, s)
    elseif t.kind == "e" and d2 < 90 then
      t.dead = true
      w.score = w.score + EMBER_POINTS
      event(w, "k", t.x, t.y)
    end
  end
end

-- The height of the flying boat nearest to height y, or nil.
local function nearest_ship_y(w, y)
  local best
  for _, s in ipairs(w.ships) do
    if s.flying and (not best or math.abs(s.y - y) < math.abs(best - y)) then best = s.y end
  end
  return best
end

local function move_things(w)
  local cave, things = w.cave, w.things
  for _, t in ipairs(things) do
    if t.dead then continue end
    t.age = t.age + 1
    local kind = t.kind
    if kind == "w" then
      t.x = t.x + t.vx
      t.y = t.y + sin(t.age * 0.07 + t.phase) * 0.7
      -- In a game, wisps drift toward the ship's height, the faster the later.
      local target = w.mode == MODE.PLAY and nearest_ship_y(w, t.y)
      if target then
        local pull = min(0.5, 0.15 + w.scroll / 20000)
        t.y = t.y + max(-pull, min(pull, (target - t.y) * 0.02))
      end
    elseif kind == "s" then
      t.x = t.x + t.vx
      if cave:solid(t.x, t.y) then
        t.dead = true
        blast(w, t.x, t.y, 4)
      else
        for _, o in ipairs(things) do
          if o.kind == "w" and not o.dead and (o.x - t.x) ^ 2 + (o.y - t.y) ^ 2 < 64 then
            o.dead, t.dead = true, true
            w.score = w.score + WISP_POINTS
            event(w, "x", o.x, o.y)
            break
          end
        end
      end
      if t.x > w.scroll + P.WIDTH + 12 then t.dead = true end
    elseif kind == "b" then
      t.vy = t.vy + 0.12
      t.x, t.y = t.x + t.vx, t.y + t.vy
      if t.y >= P.HEIGHT or cave:solid(t.x, t.y) then
        t.dead = true
        blast(w, t.x, min(t.y, P.HEIGHT - 1), 11)
      end
    end
    if t.x < w.scroll - 16 then t.dead = true end
  end
end

local function sweep(w)
  local alive = {}
  for _, t in ipairs(w.things) do
    if not t.dead then alive[#alive + 1] = t end
  end
  w.things = alive
end

-- One tick of the world. The cave always scrolls (the title screen shows it too);
-- the ship flies only in a running game, and a paused game stands still.
local function clear_pressed(w)
  for _, s in ipairs(w.ships) do s.pressed = 0 end
end

function Rules.step(w)
  w.ended = false
  if w.paused then
    clear_pressed(w)
    return
  end
  w.tick = w.tick + 1
  w.scroll = w.scroll + 1
  w.cave:grow(w.scroll + P.CAVE - 1)
  spawn(w)
  if w.mode == MODE.PLAY then
    for _, s in ipairs(w.ships) do
      if s.flying then
        steer(w, s)
        touch(w, s)
      end
    end
    if w.tick % 5 == 0 and w.mode == MODE.PLAY then w.score = w.score + 1 end
  elseif w.mode == MODE.OVER then
    w.over_time = w.over_time + 1
    if w.over_time >= OVER_TICKS then w.mode = MODE.TITLE end
  end
  move_things(w)
  sweep(w)
  clear_pressed(w)
end

-- The things on screen as one message.
function Rules.encode_things(w)
  local parts, pos, u8 = { P.THINGS }, P.pos, P.u8
  for _, t in ipairs(w.things) do
    local x = t.x - w.scroll
    if x > -16 and x < P.WIDTH + 16 then
      parts[#parts + 1] = t.kind .. pos(x) .. pos(t.y) .. u8(t.age)
    end
  end
  return table.concat(parts)
end

-- The events of this tick as one message (nil when nothing happened); forgets them.
function Rules.take_events(w)
  if #w.events == 0 then return nil end
  local parts = { P.EVENTS }
  for _, e in ipairs(w.events) do
    parts[#parts + 1] = e[1] .. P.pos(e[2]) .. P.pos(e[3])
  end
  w.events = {}
  return table.concat(parts)
end

return Rules
