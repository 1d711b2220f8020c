def a(i, j)
  ij = i + j - 1
  1.0 / (ij * (ij - 1) * 0.5 + i)
end
def av(x, y, n)
  i = 1
  while i <= n
    s = 0.0
    j = 1
    while j <= n
      s = s + x[j] * a(i, j)
      j += 1
    end
    y[i] = s
    i += 1
  end
end
def atv(x, y, n)
  i = 1
  while i <= n
    s = 0.0
    j = 1
    while j <= n
      s = s + x[j] * a(j, i)
      j += 1
    end
    y[i] = s
    i += 1
  end
end
def atav(x, y, t, n)
  av(x, t, n)
  atv(t, y, n)
end
n = 250
u = Array.new(n + 1, 1.0); v = Array.new(n + 1, 0.0); t = Array.new(n + 1, 0.0)
10.times { atav(u, v, t, n); atav(v, u, t, n) }
vbv = 0.0; vv = 0.0
(1..n).each { |i| vbv = vbv + u[i] * v[i]; vv = vv + v[i] * v[i] }
printf("%0.9f\n", Math.sqrt(vbv / vv))
