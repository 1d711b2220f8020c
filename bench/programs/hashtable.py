seed = 42
def rand():
    global seed
    seed = seed * 16807 % 2147483647
    return seed
N = 200000
keys = ["k%d" % rand() for i in range(N)]
t = {}
for i in range(N):
    t[keys[i]] = i + 1
found = 0; s = 0
for rnd in range(5):
    for i in range(N):
        v = t.get(keys[i])
        if v is not None:
            found += 1
            s = (s + v) % 1000003
for i in range(0, N, 2):
    t.pop(keys[i], None)
missing = 0
for i in range(N):
    if keys[i] not in t:
        missing += 1
left = len(t)
print("%.0f %.0f %.0f %.0f" % (found, s, missing, left))
