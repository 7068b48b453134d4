#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzzers with clang and runs each, side by side, for a fixed
# number of inputs, starting from a scratch copy of the checked-in seeds.
# Usage: .ci/fuzz.sh [BUILD_DIR]   (FUZZ_RUNS_SUBS / _SPLIT / _START override the counts)
# fuzz_start launches a child twice per input (about 250 inputs a second), so
# it gets far fewer inputs than the text fuzzers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/fuzz}")
declare -A runs=([subs]=${FUZZ_RUNS_SUBS:-3000000} [split]=${FUZZ_RUNS_SPLIT:-5000000} [start]=${FUZZ_RUNS_START:-15000})
declare -A max_len=([subs]=512 [split]=4096 [start]=1024)  # fuzz_subs passes over longer inputs

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSYSSPAWN_BUILD_FUZZ=ON -DSYSSPAWN_BUILD_TESTS=OFF -DSYSSPAWN_BUILD_BENCH=OFF -DSYSSPAWN_BUILD_EXAMPLES=OFF
cmake --build "$build" --target fuzz_subs fuzz_split fuzz_start -j8

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
declare -A pids
for name in subs split start; do
    cp -r "$root/fuzz/corpus/$name" "$scratch/$name"
    mkdir -p "$build/fuzz/artifacts/$name"
    "$build/fuzz/fuzz_$name" -runs="${runs[$name]}" -max_len="${max_len[$name]}" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/artifacts/$name/" "$scratch/$name" >"$scratch/$name.log" 2>&1 &
    pids[$name]=$!
done

failed=0
for name in subs split start; do
    if wait "${pids[$name]}"; then
        echo "fuzz_$name: passed"
        grep -E '^#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec)' "$scratch/$name.log" || true
    else
        failed=1
        echo "fuzz_$name: FAILED (inputs kept in $build/fuzz/artifacts/$name/)"
        tail -n 60 "$scratch/$name.log"
    fi
done
exit "$failed"
