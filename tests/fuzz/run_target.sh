#!/usr/bin/env bash
# run_target.sh NAME BUILD_DIR SECONDS [LIBFUZZER OPTIONS...]
#
# Runs the fuzz target fuzz_NAME of BUILD_DIR (a -DQUILL_FUZZ=ON build) for SECONDS
# on its corpus in BUILD_DIR/fuzz/corpus/NAME, seeding the corpus first when it is
# empty: the script tests as source text, their binary chunks (made with the build's
# quill) for load_chunk, and tests/fuzz/seeds/NAME for the others. Crashing inputs
# land in BUILD_DIR/fuzz/artifacts; the run's log in BUILD_DIR/fuzz/NAME.log.
# Exits with the fuzzer's status (non-zero when it found a fault).
set -euo pipefail
name=$1 build=$(cd "$2" && pwd) seconds=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../scripts
corpus=$build/fuzz/corpus/$name
artifacts=$build/fuzz/artifacts
mkdir -p "$corpus" "$artifacts"

seed_sources() {
  for f in "$scripts"/*.lua "$scripts"/lib/*.lua; do
    case $(basename "$f") in _*) continue ;; esac
    cp "$f" "$corpus/"
  done
}

seed_chunks() {
  # Chunk names stay short when each script is compiled from its own folder.
  (cd "$scripts" && for f in *.lua lib/*.lua; do
    case $(basename "$f") in _*) continue ;; esac
    "$build/bin/quill" -o "$corpus/$(basename "$f" .lua).chunk" "$f"
  done)
}

if [ -z "$(ls -A "$corpus")" ]; then
  case $name in
    compile | run_source) seed_sources ;;
    load_chunk) seed_chunks ;;
    *) cp "$here/seeds/$name"/* "$corpus/" ;;
  esac
fi

dict=()
case $name in
  compile | run_source | host_config) dict=(-dict="$here/script.dict") ;;
  load_chunk) dict=(-dict="$here/chunk.dict") ;;
  strings) dict=(-dict="$here/strings.dict") ;;
esac

log=$build/fuzz/$name.log
status=0
"$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
  -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "${dict[@]}" "$@" "$corpus" \
  >"$log" 2>&1 || status=$?
# The summary: seeds, coverage at the end, the final figures and any fault report.
grep -E '^INFO: seed corpus|^#[0-9]+ +DONE|^stat::|^==[0-9]+==|^SUMMARY|^fuzz property|^artifact_prefix|Test unit written' "$log" || true
if [ "$status" -ne 0 ]; then tail -n 60 "$log"; fi
exit "$status"
