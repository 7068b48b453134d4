// SPDX-License-Identifier: MIT
// sysrun's exit statuses, shared by one program, --jobs and the hosts.
#ifndef SYSRUN_STATUS_H
#define SYSRUN_STATUS_H

#include <stddef.h>

#include "sysspawn.h"

namespace sysrun {

constexpr int kLaunchFailed = 127;
constexpr int kTimedOut = 124;
constexpr int kSignalBase = 128;
constexpr int kMostCounted = 100;  // more failed jobs or hosts than this exit 101

// A batch's job as sysrun gives one program's status, without ending by its signal.
inline int own_status(const SYS_spawn_result& r) {
    if (r.pid <= 0) return kLaunchFailed;
    if (r.timed_out) return kTimedOut;
    if (r.exited) return r.exit_status;
    return kSignalBase + r.term_signal;
}

// The exit status that counts `failed` jobs or hosts.
inline int counted_status(size_t failed) {
    return failed > kMostCounted ? kMostCounted + 1 : static_cast<int>(failed);
}

}  // namespace sysrun

#endif
