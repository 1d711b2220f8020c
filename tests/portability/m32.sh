#!/usr/bin/env bash
# m32.sh [BUILD_DIR] — the 32-bit portability check: builds the interpreter library
# and quill with -m32 (Debian's g++-multilib) in BUILD_DIR (default build-m32) and
# runs the script suite with that quill, in both collector modes (script_gen.* is
# the generational one). The game ships for 32-bit Windows, where
# pointers and size_t are 4 bytes; this catches code that assumes 8.
#
# Numbers use SSE2 arithmetic (-msse2 -mfpmath=sse), as 64-bit builds and current
# 32-bit Windows compilers do. With the old x87 unit, intermediate results keep 80
# bits in registers, so constant folding and the VM can give different results for
# the same expression (a modulo of 2^63 by 3 folds to -512 while the VM gives 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/ensure_packages.sh
ensure_packages g++-multilib
build=${1:-build-m32}
jobs=$(nproc 2>/dev/null || echo 2)
# The unit tests are not built here (Debian has no 32-bit GoogleTest); the 64-bit
# library only satisfies the configuration step. Nor is libedit there for 32 bits
# without Debian's i386 architecture, so quill's prompt reads plain lines. The host,
# and with it the network (ENet), is not built here.
gtest=/usr/lib/x86_64-linux-gnu
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_WITH_ENGINE=OFF -DQUILL_NETWORK=OFF -DQUILL_LINE_EDITING=OFF \
  -DCMAKE_C_FLAGS="-m32 -msse2 -mfpmath=sse" -DCMAKE_CXX_FLAGS="-m32 -msse2 -mfpmath=sse" -DCMAKE_EXE_LINKER_FLAGS=-m32 \
  -DGTEST_LIBRARY=$gtest/libgtest.a -DGTEST_MAIN_LIBRARY=$gtest/libgtest_main.a \
  -DGTEST_INCLUDE_DIR=/usr/include >/dev/null
cmake --build "$build" -j "$jobs" --target quill number_text_check
file "$build/bin/quill" | grep -q 'ELF 32-bit' || { echo "m32: quill is not a 32-bit program" >&2; exit 1; }
ctest --test-dir "$build" --output-on-failure -j "$jobs" -R '^(script\.|script_gen\.|unit\.number_text$)' --timeout 600
