#!/usr/bin/env bash
# Compile speed: generates one large script in this dialect and the equivalent Python
# module (the same functions, tables and expressions, line for line where the two
# languages allow), then times compiling each REPEAT times in one process: quill's
# loadfile against Python's compile(). Startup is measured with an empty file and
# subtracted. Prints lines per second for each and Python's time divided by ours.
#
#   bench/compile.sh [-n RUNS] [FUNCTIONS]     (default: 5 runs, 8334 functions = 100,000 lines)
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd .. && pwd)
quill="${QUILL:-$root/build/bin/quill}"
runs=5
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
functions=${1:-8334}
repeat=5
[ -x "$quill" ] || { echo "build first: $quill is missing" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Twelve lines per function in this dialect, ten in Python (no 'end').
awk -v n="$functions" 'BEGIN {
  for (i = 0; i < n; i++) {
    printf "function f_%d(a, b)\n", i
    printf "  local t = { a, b, a + b, x = a * %d, y = b / 3, name = \"item_%d\" }\n", i % 17 + 2, i
    printf "  local s = 0\n"
    printf "  for i = 1, #t do\n"
    printf "    s = s + (t[i] or 0) * i - (a %% 7) + %d.5\n", i % 101
    printf "  end\n"
    printf "  if s > 100 then s = s - 100\n"
    printf "  elseif s < -100 then s = s + 100\n"
    printf "  else s = s * 2 end\n"
    printf "  t.sum = s + t.x - t.y * (a - b) / (1 + b * b)\n"
    printf "  return t\n"
    printf "end\n"
  }
}' > "$tmp/big.lua"
awk -v n="$functions" 'BEGIN {
  for (i = 0; i < n; i++) {
    printf "def f_%d(a, b):\n", i
    printf "    t = {1: a, 2: b, 3: a + b, \"x\": a * %d, \"y\": b / 3, \"name\": \"item_%d\"}\n", i % 17 + 2, i
    printf "    s = 0\n"
    printf "    for i in range(1, len(t) + 1):\n"
    printf "        s = s + (t.get(i) or 0) * i - (a %% 7) + %d.5\n", i % 101
    printf "    if s > 100: s = s - 100\n"
    printf "    elif s < -100: s = s + 100\n"
    printf "    else: s = s * 2\n"
    printf "    t[\"sum\"] = s + t[\"x\"] - t[\"y\"] * (a - b) / (1 + b * b)\n"
    printf "    return t\n"
  }
}' > "$tmp/big.py"
: > "$tmp/empty.lua"
: > "$tmp/empty.py"

cat > "$tmp/load.lua" <<EOF
for _ = 1, $repeat do assert(loadfile(arg[1])) end
EOF
cat > "$tmp/load.py" <<EOF
import sys
for _ in range($repeat):
    with open(sys.argv[1]) as f: compile(f.read(), sys.argv[1], "exec")
EOF

now() { date +%s%N; }
# median wall time in seconds of RUNS runs of the command
time_median() {
  for ((i = 0; i < runs; i++)); do
    local t0; t0=$(now); "$@" > /dev/null; echo $(( $(now) - t0 ))
  done | sort -n | awk '{a[NR] = $1} END {printf "%.6f\n", a[int((NR + 1) / 2)] / 1e9}'
}

q_lines=$(wc -l < "$tmp/big.lua")
p_lines=$(wc -l < "$tmp/big.py")
q=$(awk -v a="$(time_median "$quill" "$tmp/load.lua" "$tmp/big.lua")" -v b="$(time_median "$quill" "$tmp/load.lua" "$tmp/empty.lua")" \
  -v r=$repeat 'BEGIN {printf "%.6f", (a - b) / r}')
p=""
if command -v python3 > /dev/null; then
  p=$(awk -v a="$(time_median python3 "$tmp/load.py" "$tmp/big.py")" -v b="$(time_median python3 "$tmp/load.py" "$tmp/empty.py")" \
    -v r=$repeat 'BEGIN {printf "%.6f", (a - b) / r}')
fi

printf '%-10s %9s %10s %12s %9s\n' compile functions lines seconds lines/s
awk -v f="$functions" -v l="$q_lines" -v t="$q" 'BEGIN {printf "%-10s %9d %10d %12.4f %9.0f\n", "quill", f, l, t, l / t}'
if [ -n "$p" ]; then
  awk -v f="$functions" -v l="$p_lines" -v t="$p" 'BEGIN {printf "%-10s %9d %10d %12.4f %9.0f\n", "python3", f, l, t, l / t}'
  awk -v p="$p" -v q="$q" 'BEGIN {printf "python3/q  %.2f (time to compile the same functions)\n", p / q}'
fi
