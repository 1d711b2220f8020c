class Point:
    __slots__ = ("x", "y")
    def __init__(self, x, y):
        self.x = x; self.y = y
    def add(self, o):
        return Point(self.x + o.x, self.y + o.y)
    def dot(self, o):
        return self.x * o.x + self.y * o.y
    def scale(self, k):
        self.x = self.x * k; self.y = self.y * k
        return self
def counter():
    n = 0
    def step(d):
        nonlocal n
        n = n + d
        return n
    return step
acc = Point(0, 0)
step = Point(1, 2)
c = counter()
total = 0
for i in range(1, 1000001):
    acc = acc.add(step)
    total = (total + acc.dot(step)) % 1000003
    if i % 1000 == 0:
        acc.scale(0.5)
    c(1)
print("%.0f %.6f %.6f %.0f" % (total, acc.x, acc.y, c(0)))
