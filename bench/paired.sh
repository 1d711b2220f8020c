#!/usr/bin/env bash
# Two builds of the runner side by side on the same programs: runs A and B in turns
# (A B A B ...) so that both see the same load of a shared machine, and prints the
# median user-space instructions and cycles of each (perf stat) and B's share of A's.
# Instructions hardly move with the load; cycles do, which is why the runs alternate.
#
#   bench/paired.sh [-n RUNS] QUILL_A QUILL_B [NAME...]   (default: 7 runs; loop fib)
# Needs perf (apt-get install linux-perf).
set -euo pipefail
runs=7
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
[ $# -ge 2 ] || { echo "usage: bench/paired.sh [-n RUNS] QUILL_A QUILL_B [NAME...]" >&2; exit 2; }
a=$(realpath "$1") b=$(realpath "$2")
shift 2
cd "$(dirname "$0")"
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(loop fib)
command -v perf > /dev/null || { echo "needs perf (apt-get install linux-perf)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

measure() {  # binary file -> "instructions cycles"
  perf stat -x, -e instructions:u,cycles:u -o "$tmp/stat" "$1" "$2" > /dev/null
  awk -F, '$3 ~ /^instructions/ {i = $1} $3 ~ /^cycles/ {c = $1} END {print i, c}' "$tmp/stat"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-12s %14s %14s %7s %14s %14s %7s\n' benchmark instr-A instr-B B/A cycles-A cycles-B B/A
for name in "${names[@]}"; do
  file=programs/$name.lua
  : > "$tmp/a"; : > "$tmp/b"
  for ((r = 0; r < runs; r++)); do
    measure "$a" "$file" >> "$tmp/a"
    measure "$b" "$file" >> "$tmp/b"
  done
  ia=$(awk '{print $1}' "$tmp/a" | median); ca=$(awk '{print $2}' "$tmp/a" | median)
  ib=$(awk '{print $1}' "$tmp/b" | median); cb=$(awk '{print $2}' "$tmp/b" | median)
  awk -v n="$name" -v ia="$ia" -v ib="$ib" -v ca="$ca" -v cb="$cb" \
    'BEGIN {printf "%-12s %14.0f %14.0f %7.3f %14.0f %14.0f %7.3f\n", n, ia, ib, ib / ia, ca, cb, cb / ca}'
done
