#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the toolkit benchmarks: redraw time of the overlay with 20 and 1000 rows, and tree memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-bench}
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=Release -DZORB_BENCH=ON >/dev/null
cmake --build "$build" --target bench_toolkit -j"$(nproc)" >/dev/null
"$build/bench/toolkit/bench_toolkit" "$@"
