# SPDX-License-Identifier: MIT
# Sourced by sanitize.sh and fuzz.sh: the clang they build with, and what its reports need.
# clang 14 cannot compile libstdc++ 12's std::expected; clang 16 can, but still reports the older
# concepts level that libstdc++ tests before offering it.
cc=${ZORB_CLANG:-clang-16}
cxx=${ZORB_CLANGXX:-clang++-16}
libcxxFix="-D__cpp_concepts=202002L -Wno-macro-redefined"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
# Leaks inside third-party libraries (fontconfig, pango, libwayland) are theirs; ours must be none.
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
