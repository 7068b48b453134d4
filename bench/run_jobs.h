// SPDX-License-Identifier: MIT
// The comparison's tables for SYS_run_jobs: a batch of short jobs against a
// hand-written pidfd loop, a thousand sleeping jobs from one thread against a
// thousand waiting threads, and the cost per ended job as more run at once.
// Returns the number of targets missed; `quick` takes a few jobs only.
#ifndef SYSSPAWN_BENCH_RUN_JOBS_H
#define SYSSPAWN_BENCH_RUN_JOBS_H

#include <random>

namespace bench {

int run_jobs_section(bool quick, std::mt19937& rng);

}  // namespace bench

#endif
