// SPDX-License-Identifier: MIT
#include "wait_child.h"

#include <sys/wait.h>

#include <cerrno>

#include "child_reap.h"
#include "watcher.h"

namespace sysspawn_detail {

int wait_child(pid_t pid, int timeout_ms, Job& job) {
    // Nothing to watch while it runs: the plain wait, with no pidfd to open.
    if (timeout_ms <= 0 && !job.end_group && !job.cgroup.made() && job.out_fd < 0 && job.err_fd < 0 && job.in_fd < 0) {
        if (job.watched && has_watcher()) {
            siginfo_t info{};
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            unwatch_process(pid);  // before the reap, while the zombie holds the pid
        }
        int err = reap_child(pid, job.pidfd, &job.w_status, &job.usage);
        job.reaped_at = monotonic_ns();
        job.state = Job::State::reaped;
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
    if (job.watch(pid) != 0) return -1;
    if (timeout_ms > 0) job.deadline = monotonic_ns() + int64_t{timeout_ms} * 1000000;
    GroupScan scan;
    while (!job.done()) step(&job, 1, 0, scan);
    errno = job.error;
    return job.error != 0 ? -1 : 0;
}

}  // namespace sysspawn_detail
