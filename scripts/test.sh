#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs every test: unit, end-to-end on headless sway, the fault
# table and the fuzz corpora; builds the Debian package and checks what it holds; then the whole suite
# again under ASan+UBSan, the program's end-to-end tests under valgrind memcheck, and (when CI is set)
# each fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=${BUILD_DIR:-build}
step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

step "formatting"
scripts/format.sh --check

step "build and test"
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_BENCH=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300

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
