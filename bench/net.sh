#!/usr/bin/env bash
# Builds bench/net_tick.cpp against the engine and interpreter libraries of a
# release build and runs it on 127.0.0.1: the server's tick with 8 clients each
# sending 50 messages of 100 bytes per tick, and a message's round trip through the
# server.
#
#   bench/net.sh [BUILD_DIR] [-- net_tick arguments]   (default build dir: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/engine_bench.sh "$@"
build_engine_bench net_tick
exec "$build/bin/net_tick" "${bench_args[@]}"
