#!/usr/bin/env bash
# Builds bench/demo_tick.cpp against the engine and interpreter libraries of a
# release build and runs it: the demo game's time per tick at scale 1 and 2.
#
#   bench/demo.sh [BUILD_DIR] [-- demo_tick arguments]   (default build dir: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/engine_bench.sh "$@"
build_engine_bench demo_tick
exec "$build/bin/demo_tick" "${bench_args[@]}"
