// SPDX-License-Identifier: MIT
// Waiting for one child, with or without a deadline. Internal: not installed.
#ifndef SYSSPAWN_WAIT_CHILD_H
#define SYSSPAWN_WAIT_CHILD_H

#include <sys/types.h>

namespace sysspawn_detail {

struct Ending {
    int w_status = 0;
    bool timed_out = false;
};

// Waits for child `pid` alone and reaps it. With `timeout_ms` > 0, at the
// deadline SIGTERM goes to the child, or its group when `group`; SIGKILL
// follows `kill_after_ms` later (at once for 0), and a group is killed whole
// once its leader ended. Returns 0, or -1 with errno (ECHILD: not our child).
// Retries every interrupted call, so no signal handler cuts the wait short.
int wait_child(pid_t pid, int timeout_ms, int kill_after_ms, bool group, Ending* ending);

}  // namespace sysspawn_detail

#endif
