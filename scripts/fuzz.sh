#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target for the given number of seconds each (default 30) on a scratch copy of
# its seed corpus; fails on the first finding. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}
. scripts/clang16.sh
# Libraries get coverage and sanitizers too; only the targets link libFuzzer's main.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=$cc CXX=$cxx cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_FUZZ=ON -DZORB_TESTS=ON \
  -DZORB_BENCH=OFF -DZORB_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags $libcxxFix" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz-targets

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"

targets=()
for corpus in tests/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  [[ -x $build/tests/fuzz/targets/$target ]] || { echo "fuzz.sh: no fuzz target built for corpus $target" >&2; exit 1; }
  targets+=("$target")
done

# One target per core at a time: each still runs for the full time, the whole run takes less.
fuzzOne() {
  local target=$1 work=$build/fuzz-work/$1
  # Findings and grown inputs stay in the build directory; the committed corpus never changes.
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
  local options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
                 -artifact_prefix="$work/artifacts/")
  [[ -f tests/fuzz/dict/$target.dict ]] && options+=(-dict="tests/fuzz/dict/$target.dict")
  if "$build/tests/fuzz/targets/$target" "${options[@]}" "$work/corpus" >"$work/log" 2>&1; then
    echo ok >"$work/status"
  else
    echo FAILED >"$work/status"
  fi
}

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  fuzzOne "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
report=()
for target in "${targets[@]}"; do
  work=$build/fuzz-work/$target
  status=$(cat "$work/status" 2>/dev/null || echo FAILED)
  if [[ $status != ok ]]; then
    failed+=("$target")
    echo "== $target"
    tail -n 60 "$work/log"
    ls "$work/artifacts"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  report+=("$(printf '%-16s %-7s %12s executions' "$target" "$status" "${executions:-?}")")
done

printf '%s\n' "${report[@]}"
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/fuzz-work/<target>/artifacts)" >&2
  exit 1
fi
