// SPDX-License-Identifier: MIT
#include <cerrno>

#include "sysspawn.h"

int SYS_run_jobs(const SYS_job_spec* jobs, size_t n, const SYS_run_options* run, SYS_spawn_result* results) {
    (void)jobs, (void)n, (void)run, (void)results;
    errno = ENOSYS;
    return -1;
}
