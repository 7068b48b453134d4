// SPDX-License-Identifier: MIT
#include <cerrno>

#include "report.h"
#include "sysspawn.h"
#include "wait_list.h"

// Every ended job at once, and the caller's signal handler ends the wait.
int SYS_wait_ended(SYS_spawn_result* const* jobs, size_t n, int timeout_ms, size_t* ended, size_t max_ended,
                   size_t* n_ended) {
    sysspawn_detail::Reporter r("SYS_wait_ended", nullptr, false);
    // The tests run in order and stop at the first fault, so a null `ended` with max_ended 0
    // reports only "ended is null".
    const char* problem = !ended ? "ended is null" : !n_ended ? "n_ended is null" : max_ended == 0 ? "max_ended is 0" : nullptr;
    if (problem) {
        r.report() << "SYS_wait_ended: ERROR: " << problem << "\n";
        return r.failed(EINVAL);
    }
    *n_ended = 0;
    sysspawn_detail::ListWait how;
    // wait_list gets the caller's array itself, so this cap must not exceed the slots `ended` has.
    how.max_ended = max_ended;
    how.interruptible = true;
    return sysspawn_detail::wait_list(r, how, jobs, n, timeout_ms, ended, n_ended);
}
