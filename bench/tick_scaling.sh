#!/usr/bin/env bash
# Builds bench/tick_scaling.cpp against a release build's engine and interpreter
# libraries and runs it for both collector settings: the host's per-tick work for a
# game state holding 10k, 100k and 1M live objects.
#
#   bench/tick_scaling.sh [BUILD_DIR] [-- tick_scaling arguments]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift
[ -f "$build/libquill_engine.a" ] || { echo "build first: $build/libquill_engine.a is missing" >&2; exit 1; }
g++ -std=c++20 -O2 -Wall -Wextra -Iengine -Iscript/api $(sdl-config --cflags) bench/tick_scaling.cpp \
  "$build/libquill_engine.a" "$build/libquill_script.a" $(sdl-config --libs) -lSDL_mixer -lSDL_image -lenet -lm \
  -o "$build/bin/tick_scaling"
if [ $# -gt 0 ]; then exec "$build/bin/tick_scaling" "$@"; fi
"$build/bin/tick_scaling" --collector full
"$build/bin/tick_scaling" --collector incremental
"$build/bin/tick_scaling" --collector generational
