#!/usr/bin/env bash
# Native instructions per executed virtual machine instruction: callgrind's count of
# the release runner's instructions (less those of an empty script: start-up and
# shutdown) divided by the number of VM instructions the script executes, counted
# by bench/vm_count.cpp with a count hook at every instruction.
#
#   bench/instruction_cost.sh [BUILD_DIR] [NAME...]   (default: build, loop fib)
# Needs valgrind (apt-get install valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(loop fib)
[ -x "$build/bin/quill" ] && [ -f "$build/libquill_script.a" ] || { echo "build first: $build/bin/quill is missing" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
g++ -std=c++20 -O2 -Wall -Wextra -Iscript/api bench/vm_count.cpp "$build/libquill_script.a" -lm -o "$build/bin/vm_count"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$tmp/empty.lua"

native() {  # file: callgrind's instruction count for one run of the runner
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" "$build/bin/quill" "$1" > /dev/null 2> "$tmp/vg"
  awk '/Collected :/ {print $NF}' "$tmp/vg"
}

empty=$(native "$tmp/empty.lua")
printf '%-12s %16s %16s %12s\n' benchmark native VM per-VM-instr
for name in "${names[@]}"; do
  file=bench/programs/$name.lua
  ir=$(native "$file")
  vm=$("$build/bin/vm_count" "$file" 2>&1 > /dev/null | awk '/^instructions / {print $2}')
  awk -v n="$name" -v ir="$ir" -v e="$empty" -v vm="$vm" \
    'BEGIN {printf "%-12s %16.0f %16.0f %12.2f\n", n, ir - e, vm, (ir - e) / vm}'
done
