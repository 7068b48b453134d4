#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset) and runs every test, leaks reported. The compiler is $CXX
# (a build folder keeps the one it was first configured with). Reports go to
# files, since many tests capture their stderr, and are printed at the end;
# any report fails the job, even one whose test passed.
# Usage: [CXX=clang++] .ci/asan.sh [BUILD_DIR]   (extra arguments go to ctest, e.g. -L soak)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/asan}")
shift || true

cd "$root"
cmake --preset asan -B "$build"
cmake --build "$build" -j8

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Quoted, since a blank or a colon in the path would otherwise end the value.
quote=\'; [[ $reports == *\'* ]] && quote=\"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$quote$reports/asan$quote"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$quote$reports/ubsan$quote"
# g++'s UndefinedBehaviorSanitizer ignores log_path beside AddressSanitizer
# (its runtime sets the path through ASan's copy of the call) and writes to
# stderr; a test that captured stderr and was halted leaves that capture file
# in TMPDIR, so the tests get a TMPDIR of their own to look through.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sysspawn-asan-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # tests that run as nobody make folders in it
status=0
TMPDIR=$scratch ctest --test-dir "$build" --output-on-failure -j8 "$@" || status=$?
mapfile -t left < <(grep -rlE "runtime error:|ERROR: (Address|Leak)Sanitizer" "$scratch" || true)
if compgen -G "$reports/*" >/dev/null || ((${#left[@]})); then
    echo "== sanitizer reports:"
    for report in "$reports"/* "${left[@]}"; do
        [[ -f $report ]] || continue
        echo "-- $report"
        cat "$report"
    done
    status=1
fi
exit "$status"
