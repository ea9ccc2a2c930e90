#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with clang under AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ASAN_BUILD_DIR:-build-asan}
jobs=${JOBS:-$(nproc)}
# clang 14 cannot compile libstdc++ 12's std::expected; clang 16 can, but still reports the older
# concepts level that libstdc++ tests before offering it.
cc=${ZORB_CLANG:-clang-16}
cxx=${ZORB_CLANGXX:-clang++-16}
libcxxFix="-D__cpp_concepts=202002L -Wno-macro-redefined"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# Set before the build too: test discovery runs the instrumented binaries.
# Leaks inside third-party libraries (fontconfig, pango, libwayland) are theirs; ours must be none.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer

CC=$cc CXX=$cxx cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=ON -DZORB_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags $libcxxFix" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j"$jobs"

ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300
