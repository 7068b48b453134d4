#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the test suite of the normal build under valgrind memcheck: any memory
# error or definitely lost block fails the test it happens in. The programs
# the tests start are not followed (--trace-children=no), and the package
# tests, which only drive cmake, are left out.
# Usage: .ci/memcheck.sh [BUILD_DIR] [ctest arguments, e.g. -R Split]
#        MEMCHECK_EXCLUDE='package|soak' .ci/memcheck.sh ...   (labels to leave out)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/dev}")
shift || true

cd "$root"
cmake --preset dev -B "$build"
cmake --build "$build" -j8

options=(--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite
         --trace-children=no --num-callers=30)
# valgrind refuses clone3 (ENOSYS), so every launch there takes the start's
# fallback already: the fallback.* copies of the tests would repeat the runs.
ctest --test-dir "$build" -T memcheck -j8 --output-on-failure -LE "${MEMCHECK_EXCLUDE:-package}" -E '^fallback\.' \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckCommandOptions="${options[*]}" "$@"
