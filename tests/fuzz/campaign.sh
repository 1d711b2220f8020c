#!/usr/bin/env bash
# campaign.sh [SECONDS] [BUILD_DIR] — a longer fuzzing campaign: builds the fuzz
# targets (clang, -DQUILL_FUZZ=ON) in BUILD_DIR (default build-fuzz), runs every
# target for SECONDS (default 1800) in parallel, one process each, and prints a table
# of the figures: executions, coverage (edges), corpus size and findings (crashing
# inputs in BUILD_DIR/fuzz/artifacts). The corpora grow from run to run. A target
# stops at its first finding; BUILD_DIR/bin/fuzz_NAME ARTIFACT replays it. Exits
# non-zero when any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-1800}
build=${2:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUILL_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --target fuzz_all >/dev/null

targets=()
for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
pids=()
for t in "${targets[@]}"; do
  tests/fuzz/run_target.sh "$t" "$build" "$seconds" >/dev/null 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

printf '| target | seconds | executions | coverage (edges) | corpus | findings |\n|---|---|---|---|---|---|\n'
for t in "${targets[@]}"; do
  log=$build/fuzz/$t.log
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  corpus=$(ls "$build/fuzz/corpus/$t" | wc -l)
  findings=$(ls "$build/fuzz/artifacts" 2>/dev/null | grep -c "^$t-" || true)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$t" "$seconds" "$execs" "$cov" "$corpus" "$findings"
done
exit "$status"
