#!/usr/bin/env bash
# Builds bench/demo_tick.cpp against the engine and interpreter libraries of a
# release build and runs it: the demo game's time per tick at scale 1 and 2.
#
#   bench/demo.sh [BUILD_DIR] [-- demo_tick arguments]   (default build dir: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift
[ -f "$build/libquill_engine.a" ] || { echo "build first: $build/libquill_engine.a is missing" >&2; exit 1; }
g++ -std=c++20 -O2 -Wall -Wextra -Iengine -Iscript/api $(sdl-config --cflags) bench/demo_tick.cpp \
  "$build/libquill_engine.a" "$build/libquill_script.a" $(sdl-config --libs) -lSDL_mixer -lm \
  -o "$build/bin/demo_tick"
exec "$build/bin/demo_tick" "$@"
