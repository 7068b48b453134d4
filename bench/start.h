// SPDX-License-Identifier: MIT
// The comparison's tables for the per-launch start path: SYS_spawn_argv_opts
// against the kernel's floor, posix_spawn and a hand-written clone3 launch
// with the same actions, and the fallback start (clone, chosen once per
// process) against posix_spawnp in a process of its own, all in one
// interleaved run. Returns the number of targets missed; `quick` takes a few
// rounds only.
#ifndef SYSSPAWN_BENCH_START_H
#define SYSSPAWN_BENCH_START_H

#include <random>
#include <string>
#include <vector>

#include "sysspawn.h"

namespace bench {

// A program the start tables launch by path.
struct Program {
    std::string label, path;
};

// The static no-op at `noop`, then /bin/true.
std::vector<Program> programs(const std::string& noop);

// One waiting launch of `path` with `options`; a failure ends the run.
void run_argv_opts(const char* path, const SYS_spawn_options& options);

// `noop` is the static no-op's absolute path: every launch here names its
// program by path, so none of them searches PATH.
int start_section(const std::string& noop, bool quick, std::mt19937& rng);

// The flag that makes the comparison binary the fallback worker.
constexpr const char* kStartWorkerFlag = "--start-worker";

// The fallback process: started by start_section as this same binary with
// SYSSPAWN_START=fallback, requests on fd 3 and answers on fd 4.
[[noreturn]] void start_worker(const std::string& noop);

}  // namespace bench

#endif
