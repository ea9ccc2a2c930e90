#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak for longer than CI runs it: generated shutdowns over the controller (the test backend's virtual
# clock, the stand-in's real processes) for the given minutes, then as many whole runs of the program on
# a headless sway as the same time allows. Each failing seed prints the one line that runs it again.
#   scripts/soak.sh [--minutes N] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
build=${BUILD_DIR:-build}
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: scripts/soak.sh [--minutes N] [--build DIR]" >&2; exit 2 ;;
  esac
done
[[ -f $build/CMakeCache.txt ]] || cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=ON
cmake --build "$build" -j"$(nproc)" --target test_soak e2e-soak-tests >/dev/null

status=0
first=$(( $(date +%s) * 1000 ))
echo "soak: the controller, $minutes min, seeds from $first"
ZORB_SOAK_SECONDS=$((minutes * 60)) ZORB_SOAK_FIRST=$first "$build/tests/unit/ui/test_soak" --gtest_brief=1 || status=1

echo "soak: whole runs, $minutes min"
end=$((SECONDS + minutes * 60))
runs=0
seed=$first
while [ $SECONDS -lt $end ]; do
  if ! ZORB_SOAK_SEED=$seed "$build/tests/e2e/soak/e2e-soak-tests" --gtest_filter='*Seeded*/0' --gtest_brief=1 >/tmp/zorb-soak-$$.log 2>&1; then
    grep -E '^soak' /tmp/zorb-soak-$$.log || tail -n 40 /tmp/zorb-soak-$$.log
    status=1
  fi
  runs=$((runs + 1))
  seed=$((seed + 1))
done
rm -f /tmp/zorb-soak-$$.log
echo "soak: $runs whole runs from seed $first"
exit $status
