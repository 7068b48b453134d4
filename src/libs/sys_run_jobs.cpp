// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "batch.h"
#include "report.h"
#include "sysspawn.h"

namespace {

// A bad batch has no result to keep its message: stderr gets it unless every
// job asked for quiet (a null list cannot say so).
bool all_quiet(const SYS_job_spec* jobs, size_t n) {
    if (!jobs) return false;
    for (size_t i = 0; i < n; ++i) {
        const SYS_spawn_options* o = jobs[i].options;
        if (!o || o->size < offsetof(SYS_spawn_options, quiet) + sizeof o->quiet || !o->quiet) return false;
    }
    return true;
}

}  // namespace

int SYS_run_jobs(const SYS_job_spec* jobs, size_t n, const SYS_run_options* run, SYS_spawn_result* results) {
    sysspawn_detail::Reporter r("SYS_run_jobs", nullptr, all_quiet(jobs, n));
    if (n > 0 && (!jobs || !results)) {
        r.error() << (!jobs ? "jobs is null\n" : "results is null\n");
        return r.failed(EINVAL);
    }
    if (const char* problem = run ? sysspawn_detail::run_options_problem(run) : nullptr) {
        r.error() << problem << "\n";
        return r.failed(EINVAL);
    }
    SYS_run_options settings;
    if (run) std::memcpy(&settings, run, sizeof settings);
    if (n == 0) return 0;
    sysspawn_detail::Batch batch(jobs, n, settings, results);
    if (batch.init(r) != 0) return -1;
    batch.run();
    return 0;
}
