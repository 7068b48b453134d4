// SPDX-License-Identifier: MIT
// sysrun --usage: what a program cost, as one line on stderr.
#ifndef SYSRUN_USAGE_H
#define SYSRUN_USAGE_H

#include <stddef.h>

#include "sysspawn.h"

namespace sysrun {

// "sysrun: usage: [job=N ]wall=S user=S system=S peak_rss=BYTES", seconds
// with six decimals; with `cgroup` also cgroup_user=S cgroup_system=S
// memory_peak=BYTES pids_peak=N oom_killed=0|1. `job` 0: a single program.
void print_usage(const SYS_spawn_result& result, bool cgroup, size_t job);

}  // namespace sysrun

#endif
