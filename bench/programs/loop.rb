s = 0
i = 1
while i <= 10000000
  s = (s + i * i) % 1000003
  i += 1
end
printf("%.0f\n", s)
