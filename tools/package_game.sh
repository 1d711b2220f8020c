#!/usr/bin/env bash
# package_game.sh GAME_DIR OUT.tar.gz — makes a self-contained Linux archive of a
# game: unpack it anywhere and start NAME/run.sh (NAME is OUT without .tar.gz).
#
#   NAME/run.sh         the launcher: runs bin/quillfane in game/ with lib/ searched
#                       first for shared libraries
#   NAME/bin/quillfane  the host (QUILLFANE=PATH picks another build than
#                       build/bin/quillfane)
#   NAME/lib/           the shared libraries it needs beyond the base system
#   NAME/game/          the game's data tree: everything in GAME_DIR but the
#                       contents of base/, which holds the players' own files (a
#                       developer's save files are not shipped); base/ itself is
#                       shipped empty
#
# Which libraries ship: the host's needed libraries and theirs, walked from the
# binary, except those of the base system, which every Linux desktop has and which
# must match the player's own system rather than the build machine's:
#   - the C library and its parts (libc, libm, libdl, libpthread, librt, the
#     loader, ...) and the GCC runtime (libstdc++, libgcc_s);
#   - the clients of the display, sound and message servers and of the graphics
#     drivers (X11 and xcb, Wayland, xkbcommon, GL, EGL, DRM, GBM, ALSA, PulseAudio,
#     D-Bus, systemd/udev): a copy from another distribution may not speak to the
#     player's servers or drivers.
# The walk stops at these, so what only they need is not shipped either. Everything
# else (SDL, SDL_mixer and its decoders, ...) is copied from where the build
# machine's loader finds it.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: package_game.sh GAME_DIR OUT.tar.gz" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
game=$1
out=$2
binary=${QUILLFANE:-$repo/build/bin/quillfane}
fail() {
  echo "package_game: $*" >&2
  exit 1
}
[ -f "$game/Config.lua" ] && [ -d "$game/data" ] || fail "$game is no game folder (Config.lua and data/)"
[ -x "$binary" ] || fail "no quillfane at $binary (build it, or set QUILLFANE)"
name=$(basename "$out")
name=${name%.tar.gz}
name=${name%.tgz}
[ -n "$name" ] && [ "$name" != "$(basename "$out")" ] || fail "$out must end in .tar.gz or .tgz"

system_library() {
  case $1 in
  ld-linux*.so* | libc.so.* | libm.so.* | libmvec.so.* | libdl.so.* | libpthread.so.* | librt.so.* | \
    libresolv.so.* | libutil.so.* | libanl.so.* | libnsl.so.* | libBrokenLocale.so.* | \
    libstdc++.so.* | libgcc_s.so.* | \
    libX*.so* | libxcb*.so* | libwayland-*.so* | libxkbcommon*.so* | libGL*.so* | libEGL*.so* | \
    libOpenGL*.so* | libdrm*.so* | libgbm*.so* | libasound.so.* | libpulse*.so* | libdbus-*.so* | \
    libsystemd.so.* | libudev.so.*)
    return 0 ;;
  esac
  return 1
}

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
root=$staging/$name
mkdir -p "$root/bin" "$root/lib" "$root/game"

# Where the build machine's loader finds each library the binary pulls in.
declare -A location
while read -r soname arrow path _; do
  [ "$arrow" = "=>" ] && [ -f "$path" ] && location[$soname]=$path
done < <(ldd "$binary")

declare -A shipped
walk() {
  local lib
  for lib in $(needed "$1"); do
    system_library "$lib" && continue
    [ -n "${shipped[$lib]:-}" ] && continue
    [ -n "${location[$lib]:-}" ] || fail "$lib, needed by $(basename "$1"), is not found"
    shipped[$lib]=1
    cp -L "${location[$lib]}" "$root/lib/$lib"
    walk "${location[$lib]}"
  done
}
walk "$binary"
cp "$binary" "$root/bin/quillfane"

tar -C "$game" --exclude='./base/*' --exclude='./base/.*' -cf - . | tar -C "$root/game" -xf -
mkdir -p "$root/game/base"

cat >"$root/run.sh" <<'LAUNCHER'
#!/bin/sh
# Starts the game from wherever this folder was unpacked, with its own libraries.
here=$(cd "$(dirname "$0")" && pwd)
LD_LIBRARY_PATH="$here/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
cd "$here/game" || exit 1
exec "$here/bin/quillfane" "$@"
LAUNCHER
chmod +x "$root/run.sh"

mkdir -p "$(dirname "$out")"
tar -C "$staging" -czf "$out" "$name"
echo "package_game: $out ($(ls "$root/lib" | wc -l) libraries: $(ls "$root/lib" | tr '\n' ' '))"
