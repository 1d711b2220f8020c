#!/usr/bin/env bash
# Builds Quillfane and runs every test: a release build and a build with
# AddressSanitizer + UBSan. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"
. tools/ensure_packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev libsdl1.2-dev libsdl-mixer1.2-dev

export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_build build -DCMAKE_BUILD_TYPE=Release || status=1
# The sanitizer build also keeps the VM's switch dispatch compiled and tested.
ASAN_OPTIONS=detect_leaks=1 run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON -DQUILL_SWITCH_DISPATCH=ON || status=1

if [ "$status" -ne 0 ]; then echo "run_tests: FAILED" >&2; else echo "run_tests: all passed"; fi
exit "$status"
