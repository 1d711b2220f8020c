-- String-keyed table: insert, look up, delete.
local seed = 42
local function rand() seed = seed * 16807 % 2147483647; return seed end
local N = 200000
local keys = {}
for i = 1, N do keys[i] = "k" .. rand() end
local t = {}
for i = 1, N do t[keys[i]] = i end
local found, sum = 0, 0
for round = 1, 5 do
  for i = 1, N do
    local v = t[keys[i]]
    if v then found = found + 1; sum = (sum + v) % 1000003 end
  end
end
for i = 1, N, 2 do t[keys[i]] = nil end
local missing = 0
for i = 1, N do if t[keys[i]] == nil then missing = missing + 1 end end
local left = 0
for _ in pairs(t) do left = left + 1 end
print(string.format("%.0f %.0f %.0f %.0f", found, sum, missing, left))
