-- String building: concatenation, table.concat, string.format, sub and find.
local N = 200000
local parts = {}
for i = 1, N do parts[#parts + 1] = string.format("%d:%s;", i % 977, "v" .. (i % 13)) end
local s = table.concat(parts)
local count, pos = 0, 1
while true do
  local a = string.find(s, ";", pos, true)
  if not a then break end
  count = count + 1
  pos = a + 1
end
local acc = ""
local total = 0
for i = 1, 20000 do
  acc = acc .. string.sub(s, i, i + 2)
  if #acc > 300 then total = total + #acc; acc = "" end
end
local hits = 0
for i = 1, #s - 10, 7 do
  if string.sub(s, i, i) == "v" then hits = hits + 1 end
end
print(string.format("%.0f %.0f %.0f %.0f", #s, count, total, hits))
