// SPDX-License-Identifier: MIT
#include "wait_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sysspawn_detail {
namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor that becomes readable when the child ends: no SIGCHLD handler,
// no thread, and other children of the caller are left alone.
class PidFd {
public:
    explicit PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
        (void)pid;
        errno = ENOSYS;
#endif
    }
    ~PidFd() {
        if (fd_ >= 0) close(fd_);
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;

    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Ended, but left waitable: its pid, and so its group's id, cannot be reused yet.
// A failed look (ECHILD: the system reaped it) ends the wait too; the reap says why.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    return rc < 0 || info.si_pid == pid;
}

// True once the child has ended, false when `until` (a now_ms() value) came first.
bool ended_before(const PidFd& pidfd, pid_t pid, int64_t until) {
    for (;;) {
        int64_t left = until - now_ms();
        if (pidfd.get() >= 0) {
            pollfd p{pidfd.get(), POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
            if (n > 0) return true;
            if (n == 0) return false;
            if (errno != EINTR) return has_ended(pid);  // cannot poll: look once, then the deadline acts
        } else {
            // No pidfd (kernels before 5.3): look, then sleep at most 10 ms.
            if (has_ended(pid)) return true;
            if (left <= 0) return false;
            timespec nap{0, static_cast<long>(std::min<int64_t>(left, 10)) * 1000000};
            nanosleep(&nap, nullptr);
        }
    }
}

// Through the pidfd where there is one, so the signal cannot reach a process
// that took over the pid of a child the system reaped.
void signal_child(const PidFd& pidfd, pid_t pid, bool group, int sig) {
#ifdef SYS_pidfd_send_signal
    if (!group && pidfd.get() >= 0 &&
        (syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 || errno != ENOSYS))
        return;
#endif
    kill(group ? -pid : pid, sig);
}

int reap(pid_t pid, Ending* ending) {
    pid_t got;
    while ((got = waitpid(pid, &ending->w_status, 0)) < 0 && errno == EINTR) {
    }
    return got < 0 ? -1 : 0;
}

}  // namespace

int wait_child(pid_t pid, int timeout_ms, int kill_after_ms, bool group, Ending* ending) {
    if (timeout_ms <= 0) return reap(pid, ending);
    const int64_t deadline = now_ms() + timeout_ms;
    // The pidfd first, then the check that the pid is a child of ours: a
    // child the system reaps in between cannot hand its pid to a stranger
    // that would then be signalled.
    PidFd pidfd(pid);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return -1;
    if (ended_before(pidfd, pid, deadline)) return reap(pid, ending);

    ending->timed_out = true;
    signal_child(pidfd, pid, group, SIGTERM);
    bool ended = kill_after_ms > 0 && ended_before(pidfd, pid, now_ms() + kill_after_ms);
    // A group is ended whole: members that outlive their leader would keep its
    // log file and pipes open.
    if (!ended || group) signal_child(pidfd, pid, group, SIGKILL);
    return reap(pid, ending);
}

}  // namespace sysspawn_detail
