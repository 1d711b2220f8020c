def make(d)
  return [false, false] if d == 0
  d -= 1
  [make(d), make(d)]
end
def check(t)
  return 1 + check(t[0]) + check(t[1]) if t[0]
  1
end
maxdepth = 15
stretch = maxdepth + 1
printf("stretch tree of depth %d\t check: %d\n", stretch, check(make(stretch)))
long = make(maxdepth)
4.step(maxdepth, 2) do |d|
  iters = 2**(maxdepth - d + 4)
  c = 0
  iters.times { c += check(make(d)) }
  printf("%d\t trees of depth %d\t check: %d\n", iters, d, c)
end
printf("long lived tree of depth %d\t check: %d\n", maxdepth, check(long))
