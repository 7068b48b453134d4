// SPDX-License-Identifier: MIT
// The wait over a caller's list of no_wait results, shared by SYS_wait_any
// and SYS_wait_ended. Internal: not installed.
#ifndef SYSSPAWN_WAIT_LIST_H
#define SYSSPAWN_WAIT_LIST_H

#include <cstddef>

#include "report.h"
#include "sysspawn.h"

namespace sysspawn_detail {

struct ListWait {
    size_t max_ended = 1;       // reaped at most in one call
    bool interruptible = false;  // a signal handler that ran during the poll ends the call with EINTR
};

// Waits until a listed job is done or `timeout_ms` passes, then reaps up to
// how.max_ended of the done ones, their indexes into ended[] in ascending
// order and their count into *n_ended. Returns 0, 1 when the time passed
// first, or -1 with errno after a message through `r` (EINVAL, ECHILD: no
// listed job runs, ENOMEM, EINTR where interruptible). Every listed job
// without a pidfd gets one of the library's, kept in its result until done.
int wait_list(Reporter& r, const ListWait& how, SYS_spawn_result* const* jobs, size_t n, int timeout_ms,
              size_t* ended, size_t* n_ended);

}  // namespace sysspawn_detail

#endif
