N = 200000
parts = []
for i in range(1, N + 1):
    parts.append("%d:%s;" % (i % 977, "v" + str(i % 13)))
s = "".join(parts)
count = 0; pos = 0
while True:
    a = s.find(";", pos)
    if a < 0:
        break
    count += 1
    pos = a + 1
acc = ""
total = 0
for i in range(1, 20001):
    acc = acc + s[i - 1:i + 2]
    if len(acc) > 300:
        total += len(acc)
        acc = ""
hits = 0
for i in range(1, len(s) - 10 + 1, 7):
    if s[i - 1:i] == "v":
        hits += 1
print("%.0f %.0f %.0f %.0f" % (len(s), count, total, hits))
