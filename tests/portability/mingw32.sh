#!/usr/bin/env bash
# mingw32.sh [--wine] [BUILD_DIR] — the 32-bit Windows check: cross-builds the
# interpreter library, quill.exe and the unit tests for i686 Windows with Debian's
# MinGW-w64 compiler (toolchain file beside this script; GoogleTest built from
# Debian's sources) in BUILD_DIR (default build-win32), then
#
#   1. fails on any compiler warning (-Wall -Wextra) of the cross build;
#   2. checks that quill.exe is a 32-bit Windows program needing only system DLLs;
#   3. fails on printf length modifiers that the Windows C runtime (msvcrt) does not
#      know (%zu, %lld, %jd, %td, %hhd) anywhere in script/, engine/ or quill;
#   4. compiles every engine/*.cpp for Windows against Debian's SDL 1.2 headers, so
#      the _WIN32 branches (the GUI entry point, the MessageBoxA box) are compiled.
#      Debian ships no SDL for MinGW, so the engine is compiled, not linked; nor
#      ENet, so it is compiled without networking (QUILL_NETWORK unset: the local
#      mode only, Net and --server refused at start-up); only the
#      platform layer is linked: the entry point with stand-ins for SDL and the game
#      (it must be found as the GUI entry WinMain@16), and the message box against
#      user32;
#   5. when wine can run 32-bit programs, runs the unit tests, the script suite with
#      quill.exe (each file also with --gc-stress) and the entry point, which must
#      hand a module handle to SDL and return the game's exit code. Without wine
#      steps 1 to 4 run and the script says that the tests were skipped.
#
# Three unit tests are not built: alloc_failure (forks a child per refused
# allocation), auxlib (temporary files through mkstemp, Linux error texts) and
# runner (starts quill with posix_spawn); the script suite covers the runner.
#
# Wine for 32-bit programs needs Debian's i386 architecture (wine32:i386, a large
# download): --wine installs it. This script is not part of run_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. tools/ensure_packages.sh

install_wine=false
if [ "${1:-}" = "--wine" ]; then
  install_wine=true
  shift
fi
build=${1:-build-win32}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

ensure_packages cmake ninja-build g++-mingw-w64-i686 googletest libsdl1.2-dev libsdl-mixer1.2-dev libsdl-image1.2-dev
if $install_wine && ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq wine wine32:i386
fi

cxx=i686-w64-mingw32-g++-posix
failed=0
fail() {
  echo "mingw32: $*" >&2
  failed=1
}

# ---- 1. the interpreter, quill.exe and the unit tests -------------------------------
toolchain=$root/tests/portability/mingw32-toolchain.cmake
gtest_src=/usr/src/googletest
cmake -S "$gtest_src" -B "$build/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=OFF >/dev/null
cmake --build "$build/googletest" -j "$jobs" >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_WITH_ENGINE=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DGTEST_LIBRARY="$build/googletest/lib/libgtest.a" -DGTEST_MAIN_LIBRARY="$build/googletest/lib/libgtest_main.a" \
  -DGTEST_INCLUDE_DIR="$gtest_src/googletest/include" >/dev/null
posix_only=" alloc_failure auxlib runner "
unit_tests=()
for src in tests/unit/*.cpp; do
  name=$(basename "$src" .cpp)
  [[ $posix_only == *" $name "* ]] || unit_tests+=("unit_$name")
done
# A clean rebuild, so that warnings of files built before are seen again.
cmake --build "$build" --target clean >/dev/null
cmake --build "$build" -j "$jobs" --target quill "${unit_tests[@]}" 2>&1 | tee "$build/cross-build.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "mingw32: the cross build failed" >&2; exit 1; }
grep -q 'warning:' "$build/cross-build.log" && fail "the cross build has warnings (see $build/cross-build.log)"

# ---- 2. a self-contained 32-bit Windows program --------------------------------------
exe=$build/bin/quill.exe
[[ $(file "$exe") == *'PE32 executable (console) Intel 80386'* ]] || fail "quill.exe is no 32-bit Windows console program"
dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
[ "$dlls" = "kernel32.dll msvcrt.dll " ] || fail "quill.exe needs DLLs beside the system's: $dlls"

# ---- 3. printf length modifiers the Windows C runtime lacks ---------------------------
if grep -rnE '"[^"]*%[-+ #0]*[0-9*]*(\.[0-9*]+)?(z|ll|j|t|hh)[diouxXn]' script engine tools/quill.cpp tools/repl.cpp; then
  fail "printf length modifiers above are unknown to msvcrt (cast to int, long or double instead)"
fi

# ---- 4. the engine against Debian's SDL headers ---------------------------------------
# Debian's SDL configuration header names iconv.h, which MinGW lacks; the engine
# converts no text, so two declarations stand in for it.
shim=$build/sdl-shim
objects=$build/engine-objects
mkdir -p "$shim" "$objects"
cat >"$shim/iconv.h" <<'EOF'
/* Stand-in for the C library's character set conversion, which MinGW lacks. */
typedef void *iconv_t;
iconv_t iconv_open(const char *to, const char *from);
int iconv_close(iconv_t cd);
EOF
engine_flags=(-std=c++20 -O2 -Wall -Wextra -msse2 -mfpmath=sse -DQUILL_PNG=1 -isystem /usr/include/SDL -isystem "$shim"
              -Iscript/api -Iengine)
: >"$build/engine-build.log"
for src in engine/*.cpp; do
  name=$(basename "$src" .cpp)
  if ! $cxx "${engine_flags[@]}" -c "$src" -o "$objects/$name.o" >>"$build/engine-build.log" 2>&1; then
    fail "engine/$name.cpp does not compile for Windows"
  fi
done
cat "$build/engine-build.log"
grep -q 'warning:' "$build/engine-build.log" && fail "the engine has warnings for Windows (see $build/engine-build.log)"

# The entry point: WinMain must be what the GUI start-up code calls, and it must hand
# its module handle to SDL and return the game's exit code.
cat >"$objects/entry_stand_ins.cpp" <<'EOF'
// Stand-ins for SDL's module handle call, the options and the game, to link
// engine/main.cpp alone.
#include "command_line.h"
#include "main_loop.h"

void parse_command_line(int, char **) {}

static void *module_handle = nullptr;

extern "C" void SDL_SetModuleHandle(void *handle) { module_handle = handle; }

int engine_main(int, char **) { return module_handle != nullptr ? 42 : 3; }
EOF
entry=$build/bin/entry_check.exe
if [ -f "$objects/main.o" ] && $cxx "${engine_flags[@]}" -c "$objects/entry_stand_ins.cpp" -o "$objects/entry_stand_ins.o" &&
   $cxx -mwindows -static -o "$entry" "$objects/main.o" "$objects/entry_stand_ins.o"; then
  [[ $(file "$entry") == *'PE32 executable (GUI) Intel 80386'* ]] || fail "the entry point does not make a GUI program"
else
  fail "engine/main.cpp does not link as the Windows GUI entry point"
fi

# The message box: the hand-written MessageBoxA declaration must meet user32's.
cat >"$objects/box_caller.cpp" <<'EOF'
// Links engine/platform.cpp's box against user32; the box is never shown.
#include "platform.h"

int main(int argc, char **) {
  if (argc > 99) show_error_box("never shown");
  return 0;
}
EOF
box=$build/bin/box_check.exe
if [ -f "$objects/platform.o" ] && $cxx "${engine_flags[@]}" -c "$objects/box_caller.cpp" -o "$objects/box_caller.o" &&
   $cxx -static -o "$box" "$objects/box_caller.o" "$objects/platform.o" -luser32; then
  imports=$(i686-w64-mingw32-objdump -p "$box")
  grep -q 'MessageBoxA' <<<"$imports" || fail "the message box does not import MessageBoxA"
else
  fail "engine/platform.cpp does not link against user32"
fi

# ---- 5. the script suite under wine ----------------------------------------------------
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One persistent server for all the runs below: a server that stops between two runs
# can drop the next one's connection.
if command -v wineserver >/dev/null; then
  mkdir -p "$WINEPREFIX"
  wineserver -p 60 || true
fi
wine_runs() { command -v wine >/dev/null && wine "$exe" -e 'x = 1' >/dev/null 2>&1; }
if ! wine_runs; then
  echo "mingw32: wine cannot run 32-bit programs here; no test was run (--wine installs it)"
else
  passed=0 suite_failed=0
  for test in "${unit_tests[@]}"; do
    log=$build/wine-$test.log
    if timeout 900 wine "$build/bin/$test.exe" >"$log" 2>&1; then
      passed=$((passed + 1))
    else
      suite_failed=$((suite_failed + 1))
      echo "FAILED: $test (output in $log)"
      grep -E '^\[  FAILED|Failure' "$log" | head -n 10 || true
    fi
  done
  run_script() {
    local log=$build/wine-$(echo "$*" | tr ' ' '_').log
    if (cd tests/scripts && timeout 600 wine "$exe" "$@" >"$log" 2>&1); then
      passed=$((passed + 1))
    else
      suite_failed=$((suite_failed + 1))
      echo "FAILED: quill.exe $* (output in $log)"
      tail -n 5 "$log"
    fi
  }
  for src in tests/scripts/*.lua; do
    file=$(basename "$src")
    run_script "$file"
    run_script --gc-stress "$file"
  done
  # A binary chunk piped to quill - arrives unchanged: its string holds CR LF and
  # the byte 26, which a text-mode standard input would turn into LF and an end.
  printf 'local s = "\\r\\n\\26" assert(#s == 3 and s:byte(3) == 26) print("chunk from stdin")\n' >"$build/stdin-chunk.lua"
  if wine "$exe" -o "$build/stdin-chunk.out" "$build/stdin-chunk.lua" &&
     [[ $(wine "$exe" - <"$build/stdin-chunk.out" 2>&1) == "chunk from stdin"* ]]; then
    passed=$((passed + 1))
  else
    suite_failed=$((suite_failed + 1))
    echo "FAILED: a binary chunk piped to quill.exe -"
  fi
  set +e
  wine "$entry"
  entry_status=$?
  set -e
  if [ "$entry_status" -eq 42 ]; then
    passed=$((passed + 1))
  else
    suite_failed=$((suite_failed + 1))
    echo "FAILED: the entry point gave $entry_status, not the game's 42 with a module handle"
  fi
  wineserver -k || true
  echo "mingw32: $passed passed, $suite_failed failed"
  [ "$suite_failed" -eq 0 ] || failed=1
fi

if [ "$failed" -ne 0 ]; then
  echo "mingw32: FAILED" >&2
  exit 1
fi
echo "mingw32: all checks passed"
