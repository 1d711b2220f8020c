-- Sorting 200,000 numbers with a comparison function.
local seed = 42
local function rand() seed = seed * 16807 % 2147483647; return seed end
local N = 200000
local a = {}
for i = 1, N do a[i] = rand() % 1000000 end
table.sort(a, function(x, y) return x > y end)
local sum = 0
for i = 1, N, 997 do sum = (sum + a[i] * (i % 7 + 1)) % 1000003 end
print(string.format("%.0f %.0f %.0f %.0f", a[1], a[N], a[100000], sum))
