// SPDX-License-Identifier: MIT
#include "sysrun_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "sysspawn.h"

namespace sysrun {
namespace {

const int kForwarded[kForwardedSignals] = {SIGTERM, SIGINT, SIGHUP};
constexpr int64_t kNever = INT64_MAX;
constexpr int kNapMs = 10;  // without a pidfd, how often the program is looked at

// Set by the handler, read by the loop; the signals are blocked outside ppoll,
// so the handler never runs while the loop reads them.
volatile sig_atomic_t g_pending[kForwardedSignals];
volatile sig_atomic_t g_from_kernel[kForwardedSignals];

void note(int sig, siginfo_t* info, void*) {
    for (size_t i = 0; i < kForwardedSignals; ++i)
        if (kForwarded[i] == sig) {
            g_pending[i] = 1;
            g_from_kernel[i] = info->si_code == SI_KERNEL;
        }
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The started program until it is reaped: while it is unreaped its pid, and
// so its group's id, cannot pass to a stranger, so signalling it is safe.
class Program {
public:
    Program(pid_t pid, bool group) : pid_(pid), group_(group) {
#ifdef SYS_pidfd_open
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~Program() {
        if (pidfd_ >= 0) close(pidfd_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void signal(int sig) const { kill(group_ ? -pid_ : pid_, sig); }

    // Ended, and left waitable. A failed look (ECHILD) ends the wait too: the reap says why.
    bool ended() const {
        siginfo_t info{};
        int rc;
        while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        return rc < 0 || info.si_pid == pid_;
    }

    // Sleeps until the program ends, a signal comes or `ms` (-1: no limit)
    // have passed, with the forwarded signals let through only meanwhile.
    void nap(int64_t ms, const sigset_t& open_mask) {
        if (pidfd_ < 0 && (ms < 0 || ms > kNapMs)) ms = kNapMs;  // kernels before 5.3
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        pollfd p{pidfd_, POLLIN, 0};
        if (ppoll(&p, pidfd_ >= 0 ? 1 : 0, ms < 0 ? nullptr : &ts, &open_mask) < 0 && errno != EINTR &&
            pidfd_ >= 0) {
            close(pidfd_);  // cannot poll it: look every few milliseconds instead
            pidfd_ = -1;
        }
    }

    pid_t pid() const { return pid_; }
    bool group() const { return group_; }

private:
    pid_t pid_;
    bool group_;
    int pidfd_ = -1;
};

// A Ctrl-C from the terminal (si_code SI_KERNEL) went to the whole foreground
// group: a program in sysrun's group has had its copy, and a second one would
// be taken for a second keypress.
bool reached_it_already(int sig, bool from_kernel, pid_t pid) {
    return sig == SIGINT && from_kernel && getpgid(pid) == getpgrp();
}

}  // namespace

Waiter::Waiter() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kForwarded) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_mask_);
}

Waiter::~Waiter() {
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    for (size_t i = 0; i < installed_; ++i) sigaction(kForwarded[i], &old_actions_[i], nullptr);
}

int Waiter::wait(pid_t pid, const WaitPlan& plan, SYS_spawn_result* result) {
    // A signal ignored when sysrun started stays ignored, as a shell leaves it.
    struct sigaction act {};
    act.sa_sigaction = note;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    for (int sig : kForwarded) sigaddset(&act.sa_mask, sig);
    for (; installed_ < kForwardedSignals; ++installed_) {
        sigaction(kForwarded[installed_], nullptr, &old_actions_[installed_]);
        if (old_actions_[installed_].sa_handler != SIG_IGN) sigaction(kForwarded[installed_], &act, nullptr);
    }

    Program program(pid, plan.group);
    const int64_t deadline = plan.timeout_ms > 0 ? now_ms() + plan.timeout_ms : kNever;
    int64_t kill_at = kNever;  // from the first SIGTERM sent or signal passed on; later ones do not move it
    bool timed_out = false, passed_on = false, killed = false;
    // The look comes before the pending signals are read, so a handler a
    // sanitizer deferred past ppoll has run by then.
    while (!program.ended()) {
        for (size_t i = 0; i < kForwardedSignals; ++i) {
            if (!g_pending[i]) continue;
            g_pending[i] = 0;
            if (reached_it_already(kForwarded[i], g_from_kernel[i], pid)) continue;
            program.signal(kForwarded[i]);
            passed_on = true;
            if (plan.group && kill_at == kNever) kill_at = now_ms() + plan.kill_after_ms;
        }
        const int64_t now = now_ms();
        if (!timed_out && now >= deadline) {
            timed_out = true;
            program.signal(SIGTERM);
            if (kill_at == kNever) kill_at = now + plan.kill_after_ms;
        }
        if (!killed && now >= kill_at) {
            program.signal(SIGKILL);
            killed = true;
        }
        const int64_t until = std::min(timed_out ? kNever : deadline, killed ? kNever : kill_at);
        program.nap(until == kNever ? -1 : std::max<int64_t>(until - now, 0), old_mask_);
    }
    // Members that outlive their leader would hold its log and stdout. Sent
    // before the reap, while the leader's zombie keeps the group id theirs.
    if (plan.group && (timed_out || passed_on)) program.signal(SIGKILL);
    if (SYS_wait_process(pid, 0, 0, result) != 0) return -1;
    result->timed_out = timed_out;
    return 0;
}

}  // namespace sysrun
