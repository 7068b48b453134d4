// SPDX-License-Identifier: MIT
// sysrun --jobs: each line of a file started as it is read (no_wait launches
// reaped through SYS_wait_any in one poll loop), their output
// printed whole as each ends, a summary and the batch's exit status.
#ifndef SYSRUN_JOBS_H
#define SYSRUN_JOBS_H

#include <stddef.h>

#include "sysrun_run.h"

namespace sysrun {

// sysrun's own failure with --jobs (a usage error, a job file it cannot read),
// set apart from 1 to 101, which count failed jobs.
constexpr int kJobsUsageError = 255;

struct JobsRequest {
    const char* file = nullptr;  // "-": standard input
    bool null_words = false;     // -a --null: NUL-separated word lists
    bool shell = false;          // --shell: each line runs as /bin/sh -c LINE
    bool keep_order = false;
    bool tag = false;
    bool halt_on_error = false;
    const char* joblog = nullptr;  // a line per ended job, in the form described by --help
    size_t max_running = 0;  // 0: the number of processors online
};

// Runs every job of `jobs.file` with the settings of `each` (its text, words,
// log and wait are not used). Returns 0 when every job succeeded, 1 to 100 for
// that many failed, 101 for more; with halt_on_error the first failed job's own
// status. After SIGINT, SIGTERM or SIGHUP sysrun ends by that signal.
int run_jobs(const JobsRequest& jobs, const RunRequest& each);

}  // namespace sysrun

#endif
