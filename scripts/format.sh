#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats every C and C++ file git tracks with the repository's .clang-format;
# `format.sh --check` changes nothing and fails when a file is not formatted or lacks its licence line.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.c' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
  scripts/spdx.py --check
else
  clang-format -i "${files[@]}"
fi
