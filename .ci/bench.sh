#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks and runs every part of them once in quick mode, so
# that they cannot rot. Fails on a build error or a crash, never on timings.
set -euo pipefail
cd "$(dirname "$0")/.."
bench/compare --quick --build-dir "${1:-build/ci-bench}"  # every group, the start paths and their fallback process included
# The preparation rows beside another commit's library, where the tree is a clone.
if git rev-parse --verify --quiet HEAD >/dev/null; then
    bench/compare --quick --build-dir "${1:-build/ci-bench}" --against HEAD
fi
# sysrun --jobs beside xargs -P, GNU parallel (where installed) and a hand-written pidfd loop.
bench/many-jobs --quick --build-dir "${1:-build/ci-bench}-many-jobs"
