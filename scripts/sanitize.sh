#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with clang under AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ASAN_BUILD_DIR:-build-asan}
jobs=${JOBS:-$(nproc)}
. scripts/clang16.sh
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# Set before the build too: test discovery runs the instrumented binaries.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"

CC=$cc CXX=$cxx cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=ON -DZORB_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags $libcxxFix" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j"$jobs"

ctest --test-dir "$build" --output-on-failure -j"${TEST_JOBS:-$jobs}" --timeout 300
