$seed = 42
def rand_lcg
  $seed = $seed * 16807 % 2147483647
end
n = 200000
keys = Array.new(n) { "k#{rand_lcg}" }
t = {}
n.times { |i| t[keys[i]] = i + 1 }
found = 0; s = 0
5.times do
  n.times do |i|
    v = t[keys[i]]
    if v
      found += 1
      s = (s + v) % 1000003
    end
  end
end
(0...n).step(2) { |i| t.delete(keys[i]) }
missing = 0
n.times { |i| missing += 1 unless t.key?(keys[i]) }
printf("%.0f %.0f %.0f %.0f\n", found, s, missing, t.size)
