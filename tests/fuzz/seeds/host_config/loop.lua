local n = 0
for i = 1, 100 do n = n + i end
Render = { Resolution = { n * 640 / n } }
Keyboard = {}
for i = 1, 40 do Keyboard[i + 255] = i % 16 end
