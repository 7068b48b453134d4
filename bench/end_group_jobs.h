// SPDX-License-Identifier: MIT
// The comparison's tables for batches of jobs that end whole: a thousand
// `sleep 1` at once, plain, with end_group_on_exit and with a cgroup each;
// and a job writing 50 MB to a capture under a 2 s deadline among 400
// /bin/true, 4 at once, that the others' ends must not hold up, with the
// host as it is and with about 2,000 processes on it. Returns the
// number of targets missed; `quick` takes a few jobs and one round.
#ifndef SYSSPAWN_BENCH_END_GROUP_JOBS_H
#define SYSSPAWN_BENCH_END_GROUP_JOBS_H

#include <random>

namespace bench {

int end_group_jobs_section(bool quick, std::mt19937& rng);

}  // namespace bench

#endif
