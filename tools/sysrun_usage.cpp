// SPDX-License-Identifier: MIT
#include "sysrun_usage.h"

#include <cinttypes>
#include <cstdio>

namespace sysrun {
namespace {

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

void print_usage(const SYS_spawn_result& r, bool cgroup, size_t job) {
    char line[512];
    char prefix[32] = "";
    if (job > 0) std::snprintf(prefix, sizeof prefix, "job=%zu ", job);
    int n = std::snprintf(line, sizeof line, "sysrun: usage: %swall=%.6f user=%.6f system=%.6f peak_rss=%" PRId64,
                          prefix, seconds(r.wall_ns), seconds(r.user_ns), seconds(r.system_ns), r.peak_rss);
    if (cgroup && n > 0 && static_cast<size_t>(n) < sizeof line)
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                      " cgroup_user=%.6f cgroup_system=%.6f memory_peak=%" PRId64 " pids_peak=%" PRId64
                      " oom_killed=%d",
                      seconds(r.cgroup_user_ns), seconds(r.cgroup_system_ns), r.memory_peak, r.pids_peak,
                      r.oom_killed);
    std::fprintf(stderr, "%s\n", line);  // one write, whole beside the program's own lines
}

}  // namespace sysrun
