-- sounds.lua (client): the music, the sound effects of "Sounds" and the engine's
-- noise bursts. Effects play side by side, panned to where they happen on screen.
local Sounds = {}

local playing     -- name of the music playing, or nil

function Sounds.music(name)
  if name == playing then return end
  playing = name
  if name then snd.music(name, true) else snd.music(nil) end
end

-- An effect at screen x (0 to 320), or in the middle without one.
function Sounds.effect(name, volume, x)
  local pan = x and math.max(-1, math.min(1, x / 160 - 1)) or 0
  snd.play(name, volume or 1, pan)
end

-- A burst of noise for ticks ticks, with the buzzing tone when tone is true.
function Sounds.burst(tone, ticks) snd.noise(tone, ticks) end

return Sounds
