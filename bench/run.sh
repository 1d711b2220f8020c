#!/usr/bin/env bash
# Runs every benchmark in bench/programs with build/bin/quill and with each installed
# peer (python3, ruby, perl), checks that all print the same output, and prints the
# median wall time of several runs, each peer's time divided by Quillfane's, and the
# peak resident memory (median run).
#
#   bench/run.sh [-n RUNS] [NAME...]      (default: 5 runs, every benchmark)
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd .. && pwd)
quill="${QUILL:-$root/build/bin/quill}"
runs=5
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
[ -x "$quill" ] || { echo "build first: $quill is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

declare -A ext=([quill]=lua [python3]=py [ruby]=rb [perl]=pl)
runtimes=(quill)
for p in python3 ruby perl; do command -v "$p" >/dev/null && runtimes+=("$p"); done

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in programs/*.lua; do names+=("$(basename "$f" .lua)"); done
fi

cmd_for() {  # runtime file
  if [ "$1" = quill ]; then echo "$quill $2"; else echo "$1 $2"; fi
}

# median of numbers on stdin
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

printf '%-12s' benchmark
for r in "${runtimes[@]}"; do printf ' %10s' "$r"; done
for r in "${runtimes[@]:1}"; do printf ' %9s' "$r/q"; done
for r in "${runtimes[@]}"; do printf ' %9s' "${r:0:5}MB"; done
echo

for name in "${names[@]}"; do
  declare -A med=() mem=()
  want=""
  for r in "${runtimes[@]}"; do
    file="programs/$name.${ext[$r]}"
    [ -f "$file" ] || { med[$r]="-"; mem[$r]="-"; continue; }
    : > "$tmp/times"; : > "$tmp/mems"
    for ((i = 0; i < runs; i++)); do
      /usr/bin/time -f '%e %M' -o "$tmp/tm" $(cmd_for "$r" "$file") > "$tmp/out" 2> "$tmp/err" || {
        echo "$name: $r failed:" >&2; cat "$tmp/err" >&2; status=1; break; }
      read -r t m < "$tmp/tm"
      echo "$t" >> "$tmp/times"; echo "$m" >> "$tmp/mems"
    done
    got=$(cat "$tmp/out")
    if [ -z "$want" ]; then want=$got
    elif [ "$got" != "$want" ]; then
      echo "$name: $r printed a different result:" >&2; diff <(echo "$want") <(echo "$got") >&2 || true; status=1
    fi
    med[$r]=$(median < "$tmp/times")
    mem[$r]=$(awk '{printf "%.1f\n", $1 / 1024}' "$tmp/mems" | median)
  done
  printf '%-12s' "$name"
  for r in "${runtimes[@]}"; do printf ' %10s' "${med[$r]}"; done
  for r in "${runtimes[@]:1}"; do
    if [[ "${med[$r]}" != "-" && "${med[quill]}" != "-" ]]; then
      ratio=$(awk -v p="${med[$r]}" -v q="${med[quill]}" 'BEGIN { if (q <= 0) q = 0.005; printf "%.4f", p / q }')
      echo "$ratio" >> "$tmp/ratios.$r"
      printf ' %9.2f' "$ratio"
    else printf ' %9s' -; fi
  done
  for r in "${runtimes[@]}"; do printf ' %9s' "${mem[$r]}"; done
  echo
  unset med mem
done

# Geometric mean of each peer's ratios over the benchmarks both ran.
printf '%-12s' geomean
for r in "${runtimes[@]}"; do printf ' %10s' ""; done
for r in "${runtimes[@]:1}"; do
  if [ -s "$tmp/ratios.$r" ]; then
    awk '{ s += log($1); n++ } END { printf " %9.2f", exp(s / n) }' "$tmp/ratios.$r"
  else printf ' %9s' -; fi
done
echo
exit $status
