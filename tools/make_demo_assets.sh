#!/usr/bin/env bash
# Rebuilds the demo game's pictures and music: compiles tools/demo_assets.cpp
# (needs g++ and libvorbis-dev) and writes its output into game/data. The output
# is committed, so playing the demo does not need this step.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh
ensure_packages g++ pkg-config libvorbis-dev
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra tools/demo_assets.cpp -o "$out/demo_assets" \
  $(pkg-config --cflags --libs vorbisenc vorbis ogg)
mkdir -p game/data/Music game/data/Sounds
"$out/demo_assets" game/data
echo "demo assets written to game/data"
