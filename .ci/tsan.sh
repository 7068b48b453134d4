#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole tree with ThreadSanitizer (the tsan preset, clang++) and
# runs every test, the concurrency test included. The first report ends the
# test program with status 66, so that test fails; reports go to files, since
# many tests capture their stderr, and are printed at the end.
# Usage: .ci/tsan.sh [BUILD_DIR]   (extra arguments go to ctest, e.g. -L threads)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/tsan}")
shift || true

cd "$root"
cmake --preset tsan -B "$build"
cmake --build "$build" -j8

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Quoted, since a blank or a colon in the path would otherwise end the value.
quote=\'; [[ $reports == *\'* ]] && quote=\"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$quote$reports/report$quote"
status=0
ctest --test-dir "$build" --output-on-failure -j8 "$@" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
    echo "== ThreadSanitizer reports:"
    cat "$reports"/report.*
    status=1
fi
exit "$status"
