// SPDX-License-Identifier: MIT
#include <cerrno>

#include "report.h"
#include "sysspawn.h"
#include "wait_list.h"

// One job per call, and an interrupted poll is polled again, as 1.4 callers expect.
int SYS_wait_any(SYS_spawn_result* const* jobs, size_t n, int timeout_ms, size_t* ended) {
    sysspawn_detail::Reporter r("SYS_wait_any", nullptr, false);
    if (!ended) {
        r.report() << "SYS_wait_any: ERROR: ended is null\n";
        return r.failed(EINVAL);
    }
    sysspawn_detail::ListWait how;
    size_t one = 0, taken = 0;
    int rc = sysspawn_detail::wait_list(r, how, jobs, n, timeout_ms, &one, &taken);
    if (rc == 0) *ended = one;
    return rc;
}
