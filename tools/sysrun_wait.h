// SPDX-License-Identifier: MIT
// sysrun's wait for the program it started: signals passed on, the deadline,
// the grace that follows either and what the program left in its group.
#ifndef SYSRUN_WAIT_H
#define SYSRUN_WAIT_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

struct SYS_spawn_result;

namespace sysrun {

constexpr size_t kForwardedSignals = 3;  // SIGTERM, SIGINT, SIGHUP

struct WaitPlan {
    bool group = false;  // the program leads its own process group: it and its group get the signals
    int timeout_ms = 0;  // 0: no deadline
    int kill_after_ms = 0;
    bool end_group = false;  // with group: when the program ends, what it left there is ended too
};

// Made before the start: SIGTERM, SIGINT and SIGHUP stay blocked from then on,
// so none is lost before the program's pid is known, and are only let through
// inside the wait. On destruction the caller's mask and actions come back, so a
// signal that came while the start failed acts on sysrun as it would have.
class Waiter {
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Waits for `pid` to end, passing on the signals sysrun gets, and for
    // what is left of its group to end where that is owed; then reaps it
    // through the library (SYS_wait_any on the no_wait launch's own
    // `*result`, which keeps its start and its cgroup), which decodes the
    // status and the cost into it (timed_out set here). Returns 0, or -1
    // after a message.
    int wait(pid_t pid, const WaitPlan& plan, SYS_spawn_result* result);

private:

    sigset_t old_mask_;
    struct sigaction old_actions_[kForwardedSignals];
    size_t installed_ = 0;
};

}  // namespace sysrun

#endif
