#!/usr/bin/env bash
# Builds Quillfane and runs every test: a release build (profile-guided, as
# run_game.sh builds it), a build with AddressSanitizer + UBSan (which also runs the
# script suite under collector stress), a short run of every fuzz target (clang +
# libFuzzer), and the script suite on a 32-bit build.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"
. tools/ensure_packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev libsdl1.2-dev libsdl-mixer1.2-dev libsdl-image1.2-dev \
  libedit-dev libenet-dev clang libclang-rt-14-dev g++-multilib python3 pkg-config

export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# Runs one stage, noting a failure and how long it took (listed at the end).
timings=""
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@" || status=1
  timings+=$(printf '  %-10s %5d s' "$name" $((SECONDS - start)))$'\n'
}

sanitizer_build() {
  # The sanitizer build also keeps the VM's switch dispatch compiled and tested.
  ASAN_OPTIONS=detect_leaks=1 run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON -DQUILL_SWITCH_DISPATCH=ON
}

# Fuzzing: each target runs about ten seconds from its seed corpus (tests/fuzz).
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_FUZZ=ON &&
    cmake --build build-fuzz -j "$jobs" --target fuzz_all &&
    ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz --timeout 600
}

# The release build is the one run_game.sh makes: optimised with a profile of its own
# training run, or a plain release build when the training fails.
release_build() {
  tools/pgo_configure.sh build &&
    cmake --build build -j "$jobs" &&
    ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
}

stage release release_build
stage sanitizer sanitizer_build
stage fuzz fuzz_build
stage m32 tests/portability/m32.sh build-m32

printf 'run_tests: time per stage\n%s' "$timings"
if [ "$status" -ne 0 ]; then echo "run_tests: FAILED" >&2; else echo "run_tests: all passed"; fi
exit "$status"
