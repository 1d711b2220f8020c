-- server.lua (server): the hooks of the server state. Each player's input arrives
-- in NetRecv before Think; Think runs the rules and sends the world to every
-- client: one header, the boats, the things on screen, changed cave columns and
-- the tick's events. Players are uids: 1 is the client of this process (there is
-- none in a dedicated server), 2 and up joined over the network (see the README's
-- Multiplayer section); each flies a lantern boat of its own.
local P = include("protocol.lua")
local Rules = include("rules.lua")
local Best = include("bestscore.lua")

local world, record
local stats = { received = 0, sent = 0, inputs = 0, games = 0, saved_best = -1, players = 0 }

local function send_to(uid, msg)
  if msg then
    net.send(uid, msg, NET.GUARANTEED | NET.ORDERED)
    stats.sent = stats.sent + 1
  end
end

local function send(msg)
  if msg then
    for _, uid in ipairs(net.clients()) do send_to(uid, msg) end
  end
end

local function best_message(new_best)
  return P.BEST .. P.u24(record.best) .. P.u16(record.games) .. P.u8(new_best and 1 or 0)
end

local function add_player(uid)
  Rules.add_ship(world, uid)
  stats.players = #world.ships
end

function GAME:Init()
  record = Best.load()
  -- No clock in a game state: the saved record seeds a different cave per game.
  math.randomseed(record.games * 7919 + record.best + 1)
  world = Rules.new()
  self.stats, self.world = stats, world
  for _, uid in ipairs(net.clients()) do add_player(uid) end
  send(best_message(false))
  send(world.cave:take_dirty())
end

-- A player who joins gets the best score and the whole cave; a game already running
-- takes them in at its next start.
function GAME:Join(uid)
  add_player(uid)
  send_to(uid, best_message(false))
  send_to(uid, world.cave:all_columns())
end

function GAME:Leave(uid)
  Rules.remove_ship(world, uid)
  stats.players = #world.ships
end

function GAME:NetRecv(uid, msg)
  stats.received = stats.received + 1
  local kind, ship = msg:sub(1, 1), Rules.ship_of(world, uid)
  if not ship then return end
  if kind == P.INPUT and #msg == 5 then
    stats.inputs = stats.inputs + 1
    ship.held = P.get16(msg, 2)
    ship.pressed = ship.pressed | P.get16(msg, 4)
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
    send(best_message(new_best))
  end
  send(P.encode_world(world))
  send(P.encode_ships(world))
  send(Rules.encode_things(world))
  send(world.cave:take_dirty())
  send(Rules.take_events(world))
end
