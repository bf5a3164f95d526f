#!/usr/bin/env bash
# Builds every libFuzzer target (clang-19, AddressSanitizer + UBSan) and runs
# each for a while on a working copy of its committed seed corpus.
#
#   scripts/fuzz.sh [NAME_FILTER]
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     targets run at once (default 1)
#
# A target fails on a crash, a leak, an input slower than 10 s or more than
# 2 GiB of memory; its reproducer lands in build/fuzz/artifacts/. The last
# line of each log in build/fuzz/logs/ gives the executions.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
secs="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"
filter="${1:-}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build/fuzz/corpus build/fuzz/logs build/fuzz/artifacts
mapfile -t targets < <(find build/fuzz/src -type f -name '*_fuzz' -perm -u+x | sort)
export QL_SOURCE_DIR="$root"
# Readable stacks: any llvm-symbolizer reads clang-19's debug information.
for sym in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$sym" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$sym")" UBSAN_SYMBOLIZER_PATH="$(command -v "$sym")"
    break
  fi
done
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

run_one() {
  local exe="$1" name seeds work
  name="$(basename "$exe")"
  seeds="$(find src -type d -path "*/fuzz_corpus/$name" | head -1)"
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  # The working corpus comes first: new inputs go there, never into the tree.
  if "$exe" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$work" ${seeds:+"$seeds"} \
      >"build/fuzz/logs/$name.log" 2>&1; then
    echo "$name: ok, $(grep -m1 'stat::number_of_executed_units' "build/fuzz/logs/$name.log" | awk '{print $2}') runs"
  else
    echo "$name: FAILED (build/fuzz/logs/$name.log)"
    return 1
  fi
}

status=0
running=0
for exe in "${targets[@]}"; do
  [[ -n "$filter" && "$(basename "$exe")" != *"$filter"* ]] && continue
  run_one "$exe" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
