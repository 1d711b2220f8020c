#!/usr/bin/env bash
# The long soak: the demo game headless for 100,000 ticks (or the count given) of
# random button input, with the live memory of the client and server states sampled
# every tenth of the run. Uses the engine_soak test of an existing build folder.
#   tests/soak/run.sh [BUILD_DIR] [TICKS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
ticks="${2:-100000}"
binary="$build/bin/engine_soak"
if [ ! -x "$binary" ]; then
  echo "run.sh: $binary not found; build with the engine first" >&2
  exit 2
fi
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy QUILL_SOAK_TICKS="$ticks"
start=$(date +%s)
"$binary" --gtest_brief=1
echo "soak: $ticks ticks in $(( $(date +%s) - start )) s"
