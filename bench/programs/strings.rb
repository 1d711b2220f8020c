n = 200000
parts = []
(1..n).each { |i| parts << format("%d:%s;", i % 977, "v" + (i % 13).to_s) }
s = parts.join
count = 0; pos = 0
while (a = s.index(";", pos))
  count += 1
  pos = a + 1
end
acc = ""
total = 0
(1..20000).each do |i|
  acc = acc + s[i - 1, 3]
  if acc.size > 300
    total += acc.size
    acc = ""
  end
end
hits = 0
i = 1
while i <= s.size - 10
  hits += 1 if s[i - 1, 1] == "v"
  i += 7
end
printf("%.0f %.0f %.0f %.0f\n", s.size, count, total, hits)
