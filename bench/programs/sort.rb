$seed = 42
def rand_lcg
  $seed = $seed * 16807 % 2147483647
end
n = 200000
a = Array.new(n) { rand_lcg % 1000000 }
a.sort! { |x, y| y <=> x }
s = 0
(1..n).step(997) { |i| s = (s + a[i - 1] * (i % 7 + 1)) % 1000003 }
printf("%.0f %.0f %.0f %.0f\n", a[0], a[n - 1], a[100000 - 1], s)
