#!/usr/bin/env bash
# Builds bench/net_tick.cpp against the engine and interpreter libraries of a
# release build and runs it on 127.0.0.1: the server's tick with 8 clients each
# sending 50 messages of 100 bytes per tick, and a message's round trip through the
# server.
#
#   bench/net.sh [BUILD_DIR] [-- net_tick arguments]   (default build dir: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift
[ -f "$build/libquill_engine.a" ] || { echo "build first: $build/libquill_engine.a is missing" >&2; exit 1; }
g++ -std=c++20 -O2 -Wall -Wextra -Iengine -Iscript/api $(sdl-config --cflags) bench/net_tick.cpp \
  "$build/libquill_engine.a" "$build/libquill_script.a" $(sdl-config --libs) -lSDL_mixer -lenet -lm \
  -o "$build/bin/net_tick"
exec "$build/bin/net_tick" "$@"
