// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>

#include "batch.h"
#include "sysspawn.h"

namespace {

// This version's struct, or a newer one that asks nothing more.
bool run_options_ok(const SYS_run_options* run) {
    if (run->size < sizeof(SYS_run_options) || run->reserved_20 != 0) return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(run);
    for (size_t i = sizeof(SYS_run_options); i < run->size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

int SYS_run_jobs(const SYS_job_spec* jobs, size_t n, const SYS_run_options* run, SYS_spawn_result* results) {
    if ((n > 0 && (!jobs || !results)) || (run && !run_options_ok(run))) {
        errno = EINVAL;
        return -1;
    }
    SYS_run_options settings;
    if (run) std::memcpy(&settings, run, sizeof settings);
    if (n == 0) return 0;
    sysspawn_detail::Batch batch(jobs, n, settings, results);
    if (batch.init() != 0) return -1;
    batch.run();
    return 0;
}
