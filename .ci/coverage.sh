#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tree with g++ --coverage (no optimisation, so each line counts
# as written), runs every test, and prints the line and branch coverage of
# the library (src/libs) and of sysrun (tools/), with the lines no test reaches.
# Branches that only an exception thrown by the C++ runtime would take are
# left out of the branch figures.
# Usage: .ci/coverage.sh [BUILD_DIR]   (extra arguments go to ctest)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/coverage}")
shift || true

cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug -DSYSSPAWN_DEVELOPER_MODE=ON \
    -DSYSSPAWN_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=--coverage -fprofile-update=atomic -DSYSRUN_GCOV_DUMP" -DCMAKE_EXE_LINKER_FLAGS=--coverage \
    -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
# SYSRUN_GCOV_DUMP: sysrun writes its counters before it ends by a signal of its own.
# Atomic counters: the library's counters are bumped from many threads at once,
# and plain increments lose counts or go negative, which gcov cannot read.
cmake --build "$build" -j8
find "$build" -name '*.gcda' -delete  # counts from an earlier run would add up
# Left out: it runs sysrun as another user, who cannot write root's counters,
# and the coverage runtime's complaint lands in the stderr the test compares.
status=0
ctest --test-dir "$build" --output-on-failure -j8 -E '^(fallback\.)?Sysrun\.LogFileRefusedByPermissions$' "$@" \
    || status=$?

# Relative filters are taken from the current folder, so the clone's path needs no escaping.
sources=(--root . --object-directory "$build" --filter 'src/libs/' --filter 'tools/sysrun' -j 8
         --exclude-directories '.*/CMakeFiles/[0-9.]+/CompilerId.*')  # cmake's compiler checks, never run
echo "== lines (Missing: the lines no test reaches)"
gcovr "${sources[@]}"
echo "== branches"
gcovr "${sources[@]}" --branches --exclude-throw-branches --print-summary
exit "$status"
