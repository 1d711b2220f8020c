#!/usr/bin/env bash
# pgo_configure.sh BUILD_DIR [CMAKE_OPTION...] — configures a release build in
# BUILD_DIR that is optimised with a profile of the sources being built:
#   1. builds quill and quillfane instrumented in BUILD_DIR/pgo-train
#      (QUILL_PGO=GENERATE, with the same options);
#   2. trains them: every program of bench/programs, the script suite
#      (tests/scripts) and 300 ticks of the demo game, headless;
#   3. configures BUILD_DIR with QUILL_PGO=USE and that profile.
# When a step fails it says so and configures BUILD_DIR without a profile, so the
# build goes on as a plain release build. The caller then builds BUILD_DIR as usual.
# A second run trains again only when the instrumented programs were rebuilt or the
# training's inputs changed.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: tools/pgo_configure.sh BUILD_DIR [CMAKE_OPTION...]" >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
train=$build/pgo-train
profile=$build/pgo-profile
log=$build/pgo-train.log
jobs=$(nproc 2>/dev/null || echo 2)

# Runs each script given from its own folder; fails on the first that fails. Every
# training run has a time limit, so that a run that hangs ends in the plain build.
run_scripts() {  # quill file...
  local quill=$1 file
  shift
  for file in "$@"; do
    (cd "$(dirname "$file")" && timeout 300 "$quill" "$(basename "$file")" < /dev/null > /dev/null) ||
      { echo "pgo: training run failed: $file"; return 1; }
  done
}

train_profile() {
  cmake -S . -B "$train" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" \
    -DQUILL_PGO=GENERATE -DQUILL_PGO_DIR="$profile" || return 1
  local targets=(quill) engine=0
  if grep -q '^QUILL_WITH_ENGINE:BOOL=ON' "$train/CMakeCache.txt"; then targets+=(quillfane); engine=1; fi
  cmake --build "$train" -j "$jobs" --target "${targets[@]}" || return 1
  # Train again only when something that shapes the profile changed.
  if [ -f "$profile/trained" ] && [ -z "$(find "$train/bin" bench/programs tests/scripts game \
      -newer "$profile/trained" -print -quit)" ]; then
    echo "pgo: the profile is up to date"
    return 0
  fi
  rm -rf "$profile" "$train/game"
  local demo=""
  if [ "$engine" = 1 ]; then
    # The demo plays in a copy of its data tree: a game may write into base/.
    cp -r game "$train/game"
    (cd "$train/game" && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 ../bin/quillfane --ticks 300) &
    demo=$!
  fi
  local status=0
  run_scripts "$train/bin/quill" bench/programs/*.lua tests/scripts/*.lua || status=1
  if [ -n "$demo" ]; then wait "$demo" || { echo "pgo: training run failed: the demo game"; status=1; }; fi
  [ "$status" = 0 ] || return 1
  ls "$profile"/*.gcda > /dev/null || { echo "pgo: the training wrote no profile"; return 1; }
  touch "$profile/trained"
}

echo "pgo: building and training the instrumented programs (log: $log)"
start=$SECONDS
if train_profile "$@" > "$log" 2>&1; then
  echo "pgo: the profile is ready ($((SECONDS - start)) s); configuring $build with it"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" -DQUILL_PGO=USE -DQUILL_PGO_DIR="$profile" > /dev/null
else
  tail -n 5 "$log" >&2
  echo "pgo: the training failed (log: $log); building without a profile" >&2
  rm -rf "$profile"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" -DQUILL_PGO=OFF > /dev/null
fi
