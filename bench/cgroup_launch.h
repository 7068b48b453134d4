// SPDX-License-Identifier: MIT
// The comparison's tables for one waiting launch that ends whole: a plain
// SYS_spawn_argv_opts, with a cgroup of its own, with a cgroup and
// end_group_on_exit, and the kernel's floor for a job in a fresh cgroup,
// interleaved; then the same with about 2,000 processes on the host, and
// end_group_on_exit without a cgroup at both sizes. Returns the number of
// targets missed; `quick` takes a few rounds only.
#ifndef SYSSPAWN_BENCH_CGROUP_LAUNCH_H
#define SYSSPAWN_BENCH_CGROUP_LAUNCH_H

#include <random>
#include <string>

namespace bench {

// `noop` is the static no-op's absolute path.
int cgroup_launch_section(const std::string& noop, bool quick, std::mt19937& rng);

}  // namespace bench

#endif
