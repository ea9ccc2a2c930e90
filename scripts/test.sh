#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs every test: unit, end-to-end on headless sway, the fault
# table, the fuzz corpora, the completions, the restore script and the manual-page lint; configures the
# program alone with none of the test tools in reach and builds the Debian package, judged by lintian and
# hardening-check; then the whole suite again under ASan+UBSan, the program's end-to-end tests under
# valgrind memcheck, and (when CI is set) each fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=${BUILD_DIR:-build}
# The tests spend most of their time waiting on a compositor, a timer or a process: on a small machine
# four run at once whatever its cores, on a larger one one per core.
cores=$(nproc)
TEST_JOBS=${TEST_JOBS:-$((cores < 4 ? 4 : cores))}
export TEST_JOBS
step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

step "formatting"
scripts/format.sh --check

step "build and test"
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=ON -DZORB_BENCH=ON -DZORB_WERROR=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$TEST_JOBS" --timeout 300

step "plain build: the program's own dependencies only"
# The README's `cmake -B build` with the test stack out of reach: sway, swaymsg and grim hidden from PATH,
# and CMake's search kept to PATH, which hides GoogleTest and Google Benchmark too. A default that needs
# any of them stops this configure. The package step below compiles these same defaults, so the program
# is not compiled a second time here.
hidden=$(mktemp -d)
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] || continue
  for tool in "$dir"/*; do
    name=${tool##*/}
    case $name in sway | swaymsg | grim) continue ;; esac
    # The first of a name on PATH wins, as it would.
    [ -e "$hidden/$name" ] || [ -L "$hidden/$name" ] || ln -s "$tool" "$hidden/$name"
  done
done
plain=$build-plain
rm -rf "$plain"
PATH=$hidden cmake -B "$plain" -S . -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null
rm -rf "$hidden"

step "package"
BUILD_DIR=$build JOBS=$(nproc) scripts/package.sh --check

step "sanitizers"
scripts/sanitize.sh

step "valgrind"
BUILD_DIR=$build scripts/valgrind.sh

if [ -n "${CI:-}" ]; then
  step "fuzzing"
  scripts/fuzz.sh 30
fi
step "all passed"
