#!/usr/bin/env bash
# Builds bench/tick_scaling.cpp against a release build's engine and interpreter
# libraries and runs it for each collector setting: the host's per-tick work for a
# game state holding 10k, 100k and 1M live objects.
#
#   bench/tick_scaling.sh [BUILD_DIR] [-- tick_scaling arguments]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/engine_bench.sh "$@"
build_engine_bench tick_scaling
if [ ${#bench_args[@]} -gt 0 ]; then exec "$build/bin/tick_scaling" "${bench_args[@]}"; fi
"$build/bin/tick_scaling" --collector full
"$build/bin/tick_scaling" --collector incremental
"$build/bin/tick_scaling" --collector generational
