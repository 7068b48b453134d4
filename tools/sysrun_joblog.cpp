// SPDX-License-Identifier: MIT
#include "sysrun_joblog.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sysrun_job_output.h"
#include "sysrun_status.h"

namespace sysrun {
namespace {

// Writes the job log: open puts this header into an emptied file, and each ended job then adds one
// line, built by joblog_line and sent through write_line. The first failed write silences the log
// for good.
const char kHeader[] = "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n";

double realtime_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A tab or newline inside a word would split the line's columns or the line.
std::string one_field(const std::string& command) {
    std::string out;
    for (char ch : command) {
        if (ch == '\t') out += "\\t";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

}  // namespace

// now_s serves only as the start time of a job that never started, whose runtime stays 0. Exit
// status 3 gives the columns 3 and 0, death by signal 11 gives 0 and 11.
std::string joblog_line(size_t seq, const SYS_spawn_result& r, const std::string& command, double now_s) {
    int exitval = 0, sig = 0;
    double start = now_s, runtime = 0;
    if (r.pid <= 0) {
        exitval = kLaunchFailed;  // as a shell reports a program it cannot start
    } else {
        start = static_cast<double>(r.start_realtime_ns) / 1e9;
        runtime = static_cast<double>(r.wall_ns) / 1e9;
        // Tested first, since a timed-out program may still have exited by itself: it gets -1 and
        // 15 whatever its status, or 9 if SIGKILL ended it.
        if (r.timed_out) {
            exitval = -1;
            sig = !r.exited && r.term_signal == SIGKILL ? SIGKILL : SIGTERM;
        } else if (r.exited) {
            exitval = r.exit_status;
        } else {
            sig = r.term_signal;
        }
    }
    char head[128];
    std::snprintf(head, sizeof head, "%zu\t:\t%.3f\t%10.3f\t0\t0\t%d\t%d\t", seq, start, runtime, exitval, sig);
    // The command is joined outside the fixed buffer, so its length has no limit.
    return head + one_field(command) + "\n";
}

JobLog::~JobLog() {
    if (fd_ >= 0) close(fd_);
}

int JobLog::open(const char* path) {
    // Only the pointer is kept, for later messages, so the string must outlive this object.
    path_ = path;
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        std::fprintf(stderr, "sysrun: cannot open job log '%s': %s\n", path, std::strerror(errno));
        return -1;
    }
    return write_line(kHeader);
}

int JobLog::ended(size_t seq, const SYS_spawn_result& r, const std::string& command) {
    return write_line(joblog_line(seq, r, command, realtime_s()));
}

// One write per line, so a reader that follows the file never sees half of one.
int JobLog::write_line(const std::string& line) {
    if (failed_) return -1;
    // write_all can fail without setting errno; an old value would then be reported instead of
    // EIO.
    errno = 0;
    if (write_all(fd_, line.data(), line.size()) == 0) return 0;
    std::fprintf(stderr, "sysrun: cannot write to job log '%s': %s\n", path_, std::strerror(errno ? errno : EIO));
    failed_ = true;
    return -1;
}

}  // namespace sysrun
