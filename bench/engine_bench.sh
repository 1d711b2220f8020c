# bench/engine_bench.sh — the build step the engine benchmarks share, sourced from
# the repository's top folder with the benchmark's arguments:
#
#   . bench/engine_bench.sh "$@"      # [BUILD_DIR] [-- program arguments]
#   build_engine_bench demo_tick      # bench/demo_tick.cpp -> $build/bin/demo_tick
#
# It sets build (default: build) and bench_args (the words after "--"), and links
# the program as the build linked the engine: with SDL_image and ENet when the build
# has PNG pictures and the network.
build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift
bench_args=("$@")
[ -f "$build/libquill_engine.a" ] || { echo "build first: $build/libquill_engine.a is missing" >&2; exit 1; }

build_engine_bench() {
  local name=$1 libs=()
  grep -q '^QUILL_WITH_PNG:BOOL=ON$' "$build/CMakeCache.txt" && libs+=(-lSDL_image)
  grep -q '^QUILL_NETWORK:BOOL=ON$' "$build/CMakeCache.txt" && libs+=(-lenet)
  # shellcheck disable=SC2046  # sdl-config's flags are words
  g++ -std=c++20 -O2 -Wall -Wextra -Iengine -Iscript/api $(sdl-config --cflags) "bench/$name.cpp" \
    "$build/libquill_engine.a" "$build/libquill_script.a" $(sdl-config --libs) -lSDL_mixer "${libs[@]}" -lm \
    -o "$build/bin/$name"
}
