def make(d):
    if d == 0:
        return [False, False]
    d -= 1
    return [make(d), make(d)]
def check(t):
    if t[0]:
        return 1 + check(t[0]) + check(t[1])
    return 1
N = 15
maxdepth = N
stretch = maxdepth + 1
print("stretch tree of depth %d\t check: %d" % (stretch, check(make(stretch))))
long = make(maxdepth)
for d in range(4, maxdepth + 1, 2):
    iters = 2 ** (maxdepth - d + 4)
    c = 0
    for _ in range(iters):
        c += check(make(d))
    print("%d\t trees of depth %d\t check: %d" % (iters, d, c))
print("long lived tree of depth %d\t check: %d" % (maxdepth, check(long)))
