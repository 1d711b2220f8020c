#!/usr/bin/env bash
# Collector: the time of one full collection per live object, for a heap of 100,000
# tables (the collection the host runs after every tick), next to Python's
# gc.collect() on 100,000 dicts. Each object holds a number, a string and a
# reference to the previous one, so Python's collector tracks every dict. Each
# program builds the heap and then collects COUNT times; a second run builds the
# same heap and collects once, and the difference, divided by COUNT - 1 collections
# and by the objects, is the figure.
#
#   bench/collect.sh [-n RUNS] [OBJECTS]     (default: 5 runs, 100000 objects)
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd .. && pwd)
quill="${QUILL:-$root/build/bin/quill}"
runs=5
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
objects=${1:-100000}
count=101
[ -x "$quill" ] || { echo "build first: $quill is missing" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/heap.lua" <<'EOF'
local objects, count = tonumber(arg[1]), tonumber(arg[2])
local heap, prev = {}, false
for i = 1, objects do
  local t = { id = i, name = "n", next = prev }
  heap[i] = t
  prev = t
end
for _ = 1, count do collectgarbage("collect") end
print(#heap)
EOF
cat > "$tmp/heap.py" <<'EOF'
import gc, sys
objects, count = int(sys.argv[1]), int(sys.argv[2])
heap, prev = [], False
for i in range(1, objects + 1):
    t = {"id": i, "name": "n", "next": prev}
    heap.append(t)
    prev = t
for _ in range(count):
    gc.collect()
print(len(heap))
EOF

now() { date +%s%N; }
time_median() {
  for ((i = 0; i < runs; i++)); do
    local t0; t0=$(now); "$@" > /dev/null; echo $(( $(now) - t0 ))
  done | sort -n | awk '{a[NR] = $1} END {printf "%.6f\n", a[int((NR + 1) / 2)] / 1e9}'
}

# nanoseconds per object of one full collection
per_object() {  # command file
  local many one
  many=$(time_median "$1" "$2" "$objects" "$count")
  one=$(time_median "$1" "$2" "$objects" 1)
  awk -v a="$many" -v b="$one" -v c=$count -v n="$objects" 'BEGIN {printf "%.2f", (a - b) / (c - 1) / n * 1e9}'
}

q=$(per_object "$quill" "$tmp/heap.lua")
printf '%-10s %9s %16s\n' collect objects ns/object
printf '%-10s %9d %16s\n' quill "$objects" "$q"
if command -v python3 > /dev/null; then
  p=$(per_object python3 "$tmp/heap.py")
  printf '%-10s %9d %16s\n' python3 "$objects" "$p"
  awk -v p="$p" -v q="$q" 'BEGIN {printf "python3/q  %.2f\n", p / q}'
fi
