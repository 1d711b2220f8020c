-- Ember Drift, the Quillfane demo: the entry script, run once in each state.
--
-- The server state runs the rules (the cave, the ship, wisps, embers, shots, the
-- score and the saved best score) and sends the world to the client every tick; the
-- client state reads the buttons, sends them to the server, and draws and plays
-- what the server reports. Both share only protocol.lua and the messages.
GAME = { Title = "Ember Drift - a Quillfane demo" }

if SERVER then
  include("server.lua")
else
  include("client.lua")
end
