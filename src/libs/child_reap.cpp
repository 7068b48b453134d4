// SPDX-License-Identifier: MIT
#include "child_reap.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace sysspawn_detail {
namespace {

constexpr long kPidfdId = 3;  // P_PIDFD, which older headers lack

// The status waitpid would have given for the same end.
int status_of(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    }
    return 0;
}

}  // namespace

// glibc's waitid takes no rusage, so the system call is made raw.
int reap_child(pid_t pid, int pidfd, int* w_status, rusage* usage) {
    if (pidfd >= 0) {
        siginfo_t info{};
        long rc;
        while ((rc = syscall(SYS_waitid, kPidfdId, pidfd, &info, WEXITED, usage)) < 0 && errno == EINTR) {
        }
        if (rc == 0) {
            *w_status = status_of(info);
            return 0;
        }
        if (errno != EINVAL) return errno;  // EINVAL: P_PIDFD came in 5.4, a release after pidfd_open
    }
    pid_t got;
    while ((got = wait4(pid, w_status, 0, usage)) < 0 && errno == EINTR) {
    }
    return got < 0 ? errno : 0;
}

}  // namespace sysspawn_detail
