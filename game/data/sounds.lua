-- sounds.lua (client): the music and the noise effect. The engine has one noise
-- voice: plain noise for blasts, noise with a buzzing tone for hits. A burst lasts a
-- number of ticks and then fades; a new burst while one sounds only lengthens it.
local Sounds = {}

local playing     -- name of the music playing, or nil
local noise_left = 0

function Sounds.music(name)
  if name == playing then return end
  playing = name
  if name then snd.music(name, true) else snd.music(nil) end
end

function Sounds.burst(tone, ticks)
  if noise_left <= 0 then snd.noise(tone) end
  if ticks > noise_left then noise_left = ticks end
end

function Sounds.tick()
  if noise_left > 0 then
    noise_left = noise_left - 1
    if noise_left == 0 then snd.noise(nil) end
  end
end

return Sounds
