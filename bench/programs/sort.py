import functools
seed = 42
def rand():
    global seed
    seed = seed * 16807 % 2147483647
    return seed
N = 200000
a = [rand() % 1000000 for i in range(N)]
def cmp(x, y):
    if x > y:
        return -1
    if y > x:
        return 1
    return 0
a.sort(key=functools.cmp_to_key(cmp))
s = 0
for i in range(1, N + 1, 997):
    s = (s + a[i - 1] * (i % 7 + 1)) % 1000003
print("%.0f %.0f %.0f %.0f" % (a[0], a[N - 1], a[100000 - 1], s))
