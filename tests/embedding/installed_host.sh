#!/usr/bin/env bash
# installed_host.sh CMAKE BUILD_DIR CC [CFLAGS...] — installs the build into a
# temporary prefix, moves the installed tree elsewhere (its pkg-config file must not
# depend on where it was put), builds c_host.c against it with only what
# `pkg-config --cflags --libs quill` gives, as a position-independent executable
# (Debian's default for programs, asked for here whatever the compiler's default),
# and runs it. Also runs the installed quill.
set -euo pipefail
cmake=$1 build=$2 cc=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/staged" >"$tmp/install.log"
mv "$tmp/staged" "$tmp/moved"
prefix=$tmp/moved
out=$("$prefix/bin/quill" -e 'print("installed " .. 6 * 7)')
[ "$out" = "installed 42" ] || { echo "installed quill printed: $out" >&2; exit 1; }
if grep -q quillfane "$tmp/install.log"; then
  [ -x "$prefix/bin/quillfane" ] || { echo "quillfane was not installed" >&2; exit 1; }
fi

pc=$(find "$prefix" -name quill.pc)
[ -n "$pc" ] || { echo "no quill.pc installed" >&2; exit 1; }
# Only the installed tree's pkg-config files, none of the system's.
export PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH=
flags=$(pkg-config --cflags --libs quill)
case $flags in *"$tmp/moved/"*) ;; *) echo "pkg-config flags point elsewhere: $flags" >&2; exit 1 ;; esac
# A copy of the source in an empty folder, so that no header beside it is found.
cp "$here/c_host.c" "$tmp/c_host.c"
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -fPIE -pie "$@" "$tmp/c_host.c" $flags -o "$tmp/c_host"
readelf -h "$tmp/c_host" | grep -q 'Type: *DYN' || { echo "c_host was not linked as a position-independent executable" >&2; exit 1; }
"$tmp/c_host"
echo "installed_host: built and ran c_host against $flags"
