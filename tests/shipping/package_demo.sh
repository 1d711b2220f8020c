#!/usr/bin/env bash
# package_demo.sh QUILLFANE — packages the demo game (game/) with
# tools/package_game.sh, unpacks the archive in a temporary folder and starts its
# launcher from elsewhere, headless. The game must load the libraries shipped with
# it, get through its start-up (both states' scripts and Init hooks) into the main
# loop, and end cleanly when it is asked to quit with SIGTERM: between two scripts
# that is the close button's quit (exit code 0, nothing on standard error); a signal
# that meets a running script ends it with "Client: interrupted" or "Server:
# interrupted" and exit code 1, after the same shutdown.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
quillfane=$1
tmp=$(mktemp -d)
game_pid=
cleanup() {
  [ -n "$game_pid" ] && kill -KILL "$game_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "package_demo: $*" >&2
  exit 1
}

QUILLFANE=$quillfane "$repo/tools/package_game.sh" "$repo/game" "$tmp/out/ember-drift.tar.gz" >/dev/null
mkdir "$tmp/unpacked"
tar -C "$tmp/unpacked" -xzf "$tmp/out/ember-drift.tar.gz"
root=$tmp/unpacked/ember-drift

# What the archive holds: launcher, host, the game's tree with an empty base/, the
# media libraries, and none of the base system's.
for f in run.sh bin/quillfane; do [ -x "$root/$f" ] || fail "no executable $f in the archive"; done
for f in game/Config.lua game/data/init.lua lib/libSDL-1.2.so.0 lib/libSDL_mixer-1.2.so.0 lib/libvorbisfile.so.3; do
  [ -f "$root/$f" ] || fail "no $f in the archive"
done
[ -d "$root/game/base" ] && [ -z "$(ls -A "$root/game/base")" ] || fail "game/base is not shipped empty"
for f in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libX11.so.6 libasound.so.2; do
  [ ! -e "$root/lib/$f" ] || fail "the base system's $f is in the archive"
done

# Headless, from another folder, without the build's environment.
cd "$tmp"
env -u LD_LIBRARY_PATH SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "$root/run.sh" >"$tmp/out.txt" 2>"$tmp/err.txt" &
game_pid=$!

# The media library catches SIGTERM once its video part is up; until then the
# signal would kill the game. Wait (bounded) for that, then for the main loop.
caught_term() {
  local mask
  mask=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$game_pid/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask >> 14) & 1))
}
# Ends the game if it still runs and collects it, for a failure's report.
stop_game() {
  kill -KILL "$game_pid" 2>/dev/null || true
  wait "$game_pid" 2>/dev/null || true
  game_pid=
}
for _ in $(seq 300); do
  caught_term && break
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 0.1
done
caught_term || { stop_game; fail "the game was not up in 30 s: $(cat "$tmp/err.txt")"; }
grep -q "$root/lib/libSDL-1.2.so.0" "/proc/$game_pid/maps" || { stop_game; fail "the game does not run on its shipped SDL"; }
sleep 1 # a few ticks of the loop; nothing depends on how many
kill -0 "$game_pid" 2>/dev/null || { stop_game; fail "the game ended by itself: $(cat "$tmp/err.txt")"; }
kill -TERM "$game_pid"
status=0
wait "$game_pid" || status=$?
game_pid=
err=$(cat "$tmp/err.txt")
if [ "$status" -eq 0 ]; then
  [ -z "$err" ] || fail "the game wrote to standard error: $err"
elif [ "$status" -ne 1 ] || { [ "$err" != "Client: interrupted" ] && [ "$err" != "Server: interrupted" ]; }; then
  fail "the game ended with exit code $status on SIGTERM: $err"
fi
echo "package_demo: the packaged demo ran and quit cleanly"
