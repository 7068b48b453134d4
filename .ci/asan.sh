#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset) and runs every test, leaks reported. The compiler is $CXX
# (a build folder keeps the one it was first configured with).
# Usage: [CXX=clang++] .ci/asan.sh [BUILD_DIR]   (extra arguments go to ctest, e.g. -L soak)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/asan}")
shift || true

cd "$root"
cmake --preset asan -B "$build"
cmake --build "$build" -j8

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j8 "$@"
