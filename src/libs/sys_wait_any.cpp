// SPDX-License-Identifier: MIT
#include <cerrno>

#include "sysspawn.h"

int SYS_wait_any(SYS_spawn_result* const* jobs, size_t n, int timeout_ms, size_t* ended) {
    (void)jobs, (void)n, (void)timeout_ms, (void)ended;
    errno = ENOSYS;
    return -1;
}
