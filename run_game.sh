#!/usr/bin/env bash
# Builds Quillfane (release) and starts the demo game "Ember Drift" in its data tree,
# game/. Installs the Debian packages that are missing first (apt-get, through sudo
# when not run as root). The game's own settings are in game/Config.lua.
set -euo pipefail
cd "$(dirname "$0")"
. tools/ensure_packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev libsdl1.2-dev libsdl-mixer1.2-dev libsdl-image1.2-dev libedit-dev \
  libenet-dev
# A release build optimised with a profile of its own training run (a plain one
# when the training fails).
tools/pgo_configure.sh build
cmake --build build --target quillfane -j "$(nproc 2>/dev/null || echo 2)"
cd game
exec ../build/bin/quillfane
