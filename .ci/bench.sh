#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks and runs every part of them once in quick mode, so
# that they cannot rot. Fails on a build error or a crash, never on timings.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every group: the start paths with their fallback process, and the remote and
# hosts tables, which start an sshd of their own (pdsh and parallel-ssh are not
# installed for them: their rows say so and are skipped).
bench/compare --quick --build-dir "${1:-build/ci-bench}"
# The preparation rows beside another commit's library, where the tree is a clone.
if git rev-parse --verify --quiet HEAD >/dev/null; then
    bench/compare --quick --build-dir "${1:-build/ci-bench}" --against HEAD
fi
# sysrun --jobs beside xargs -P, GNU parallel (where installed) and a hand-written pidfd loop.
bench/many-jobs --quick --build-dir "${1:-build/ci-bench}-many-jobs"
