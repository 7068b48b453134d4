// SPDX-License-Identifier: MIT
// Waiting for one child, with or without a deadline. Internal: not installed.
#ifndef SYSSPAWN_WAIT_CHILD_H
#define SYSSPAWN_WAIT_CHILD_H

#include <sys/types.h>

#include "job.h"

namespace sysspawn_detail {

// Waits for child `pid` alone, with what `job` was given (its group, its
// streams, its settings), until it is done, and reaps it. With `timeout_ms`
// > 0, at the deadline SIGTERM and SIGCONT go to the child, or its group, and
// SIGKILL to what is left `kill_after` later. Returns 0, or -1 with errno
// (ECHILD: not our child, or the system reaped it). Retries every
// interrupted call, so no signal handler cuts the wait short.
int wait_child(pid_t pid, int timeout_ms, Job& job);

}  // namespace sysspawn_detail

#endif
