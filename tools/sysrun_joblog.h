// SPDX-License-Identifier: MIT
// sysrun --joblog: one tab-separated line per job as it ends, after a
// header: Seq Host Starttime JobRuntime Send Receive Exitval Signal Command.
#ifndef SYSRUN_JOBLOG_H
#define SYSRUN_JOBLOG_H

#include <stddef.h>

#include <string>

#include "sysspawn.h"

namespace sysrun {

class JobLog {
public:
    JobLog() = default;
    ~JobLog();
    JobLog(const JobLog&) = delete;
    JobLog& operator=(const JobLog&) = delete;

    // Truncates or makes `path` and writes the header. 0, or -1 after a message.
    int open(const char* path);
    bool is_open() const { return fd_ >= 0; }

    // The line of job `seq` (from 1) that ended with `r`; `command` its text.
    // 0, or -1 after a message (said once; later lines are dropped).
    int ended(size_t seq, const SYS_spawn_result& r, const std::string& command);

private:
    int write_line(const std::string& line);

    int fd_ = -1;
    const char* path_ = nullptr;
    bool failed_ = false;
};

// The line for a job, without its newline's end: the form --joblog writes.
std::string joblog_line(size_t seq, const SYS_spawn_result& r, const std::string& command, double now_s);

}  // namespace sysrun

#endif
