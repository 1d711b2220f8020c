-- server.lua (server): the hooks of the server state. The client's input arrives
-- in NetRecv before Think; Think runs the rules and sends the world back: one
-- header, the things on screen, changed cave columns and the tick's events.
local P = include("protocol.lua")
local Rules = include("rules.lua")
local Best = include("bestscore.lua")

local CLIENT_ID = 1
local world, record
local stats = { received = 0, sent = 0, inputs = 0, games = 0, saved_best = -1 }

local function send(msg)
  if msg then
    net.send(CLIENT_ID, msg, NET.GUARANTEED | NET.ORDERED)
    stats.sent = stats.sent + 1
  end
end

local function send_best(new_best)
  send(P.BEST .. P.u24(record.best) .. P.u16(record.games) .. P.u8(new_best and 1 or 0))
end

function GAME:Init()
  record = Best.load()
  -- No clock in a game state: the saved record seeds a different cave per game.
  math.randomseed(record.games * 7919 + record.best + 1)
  world = Rules.new()
  self.stats, self.world = stats, world
  send_best(false)
  send(world.cave:take_dirty())
end

function GAME:NetRecv(uid, msg)
  stats.received = stats.received + 1
  local kind = msg:sub(1, 1)
  if kind == P.INPUT and #msg == 5 then
    stats.inputs = stats.inputs + 1
    world.held = P.get16(msg, 2)
    world.pressed = world.pressed | P.get16(msg, 4)
  elseif kind == P.START then
    Rules.start(world)
  elseif kind == P.PAUSE then
    Rules.toggle_pause(world)
  end
end

function GAME:Think()
  Rules.step(world)
  if world.ended then
    local new_best
    record, new_best = Best.finish_game(record, world.score)
    stats.games = stats.games + 1
    stats.saved_best = record.best
    send_best(new_best)
  end
  send(P.encode_world(world))
  send(Rules.encode_things(world))
  send(world.cave:take_dirty())
  send(Rules.take_events(world))
end
