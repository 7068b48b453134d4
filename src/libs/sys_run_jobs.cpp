// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>

#include "batch.h"
#include "report.h"
#include "sysspawn.h"

int SYS_run_jobs(const SYS_job_spec* jobs, size_t n, const SYS_run_options* run, SYS_spawn_result* results) {
    if ((n > 0 && (!jobs || !results)) || (run && !sysspawn_detail::run_options_ok(run))) {
        errno = EINVAL;
        return -1;
    }
    SYS_run_options settings;
    if (run) std::memcpy(&settings, run, sizeof settings);
    if (n == 0) return 0;
    sysspawn_detail::Batch batch(jobs, n, settings, results);
    if (batch.init() != 0) {
        if (errno == ENOMEM) {
            sysspawn_detail::Report(true, nullptr, 0) << "SYS_run_jobs: ERROR: out of memory for the batch's slots\n";
            errno = ENOMEM;
        }
        return -1;
    }
    batch.run();
    return 0;
}
