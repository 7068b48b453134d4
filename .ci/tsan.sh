#!/usr/bin/env bash
# Builds the whole tree with ThreadSanitizer (the tsan preset, clang++) and
# runs every test, the concurrency test included; any report ends the test
# program that makes it with an error, so the test fails.
# Usage: .ci/tsan.sh [BUILD_DIR]   (extra arguments go to ctest, e.g. -L threads)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/tsan}")
shift || true

cd "$root"
cmake --preset tsan -B "$build"
cmake --build "$build" -j8

export TSAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
ctest --test-dir "$build" --output-on-failure -j8 "$@"
