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
#include <cstdio>
#include <cstring>

#include "sysrun_group.h"
#include "sysspawn.h"

namespace sysrun {
namespace {

const int kForwarded[kForwardedSignals] = {SIGTERM, SIGINT, SIGHUP};
constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kMs = 1000000;
constexpr int64_t kNap = 10 * kMs;  // without a pidfd, how often the program is looked at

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

// Nanoseconds, so a deadline is never taken as passed before it has.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Sleeps until `p` (if any) is ready, a forwarded signal comes or `ns` (-1:
// no limit) have passed; those signals are let through only meanwhile.
// Returns ppoll's result.
int sleep_open(pollfd* p, int64_t ns, const sigset_t& open_mask) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return ppoll(p, p ? 1 : 0, ns < 0 ? nullptr : &ts, &open_mask);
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

    // A stopped program would hold SIGTERM pending until SIGKILL came.
    void terminate() const {
        signal(SIGTERM);
        signal(SIGCONT);
    }

    // Ended, and left waitable. A failed look (ECHILD) ends the wait too: the reap says why.
    bool ended() const {
        siginfo_t info{};
        int rc;
        while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        return rc < 0 || info.si_pid == pid_;
    }

    // Sleeps until the program ends, a signal comes or `ns` (-1: no limit) have passed.
    void nap(int64_t ns, const sigset_t& open_mask) {
        if (pidfd_ < 0 && (ns < 0 || ns > kNap)) ns = kNap;  // kernels before 5.3
        pollfd p{pidfd_, POLLIN, 0};
        if (sleep_open(pidfd_ >= 0 ? &p : nullptr, ns, open_mask) < 0 && errno != EINTR && pidfd_ >= 0) {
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

// What the wait has sent, and when the grace ends.
struct Clocks {
    int64_t deadline = kNever;
    int64_t kill_at = kNever;  // from the first SIGTERM sent or signal passed on; later ones do not move it
    bool timed_out = false, passed_on = false, killed = false;
};

void pass_on_signals(const Program& program, const WaitPlan& plan, Clocks& c) {
    for (size_t i = 0; i < kForwardedSignals; ++i) {
        if (!g_pending[i]) continue;
        g_pending[i] = 0;
        if (reached_it_already(kForwarded[i], g_from_kernel[i], program.pid())) continue;
        program.signal(kForwarded[i]);
        c.passed_on = true;
        const bool again = kForwarded[i] != SIGHUP && c.kill_at != kNever;  // a second Ctrl-C cuts the grace short
        if (plan.group && (c.kill_at == kNever || again)) c.kill_at = now_ns() + (again ? 0 : plan.kill_after_ms * kMs);
    }
}

// Until the program ends: the signals passed on, the deadline's SIGTERM and
// SIGCONT, and the SIGKILL when the grace ends.
void wait_for_program(Program& program, const WaitPlan& plan, Clocks& c, const sigset_t& open_mask) {
    // The look comes before the pending signals are read, so a handler a
    // sanitizer deferred past ppoll has run by then.
    while (!program.ended()) {
        pass_on_signals(program, plan, c);
        const int64_t now = now_ns();
        if (!c.timed_out && now >= c.deadline) {
            c.timed_out = true;
            program.terminate();
            if (c.kill_at == kNever) c.kill_at = now_ns() + plan.kill_after_ms * kMs;  // the grace runs from the signal
        }
        if (!c.killed && now >= c.kill_at) {
            program.signal(SIGKILL);
            c.killed = true;
        }
        const int64_t until = std::min(c.timed_out ? kNever : c.deadline, c.killed ? kNever : c.kill_at);
        program.nap(until == kNever ? -1 : std::max<int64_t>(until - now, 0), open_mask);
    }
}

// Once the program ended, the rest of its group has what is left of the same
// grace, or with --end-group a grace of its own; the program's zombie keeps
// the group id theirs, so every signal goes before the reap. Returns once no
// live member is left, after the SIGKILL that ends the grace if need be.
void end_the_rest(const Program& program, const WaitPlan& plan, Clocks& c, const sigset_t& open_mask) {
    if (!plan.group || !(c.timed_out || c.passed_on || plan.end_group)) return;
    GroupWatch watch(program.pid());
    if (c.kill_at == kNever) {  // --end-group, and the program ended before any signal
        if (!watch.members_left(now_ns())) return;
        program.terminate();
        c.kill_at = now_ns() + plan.kill_after_ms * kMs;
    }
    for (;;) {
        pass_on_signals(program, plan, c);
        const int64_t now = now_ns();
        if (!c.killed && now >= c.kill_at) {
            program.signal(SIGKILL);
            c.killed = true;
        }
        if (!watch.members_left(now)) return;
        const int64_t until = std::min(c.killed ? kNever : c.kill_at, watch.next_look_ns());
        sleep_open(nullptr, std::max<int64_t>(until - now, 0), open_mask);
    }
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
    Clocks clocks;
    if (plan.timeout_ms > 0) clocks.deadline = now_ns() + plan.timeout_ms * kMs;
    wait_for_program(program, plan, clocks, old_mask_);
    end_the_rest(program, plan, clocks, old_mask_);
    // The launch's own result: its start, its cgroup and its watch go with it to the reap.
    size_t ended = 0;
    if (SYS_wait_any(&result, 1, -1, &ended) != 0 || result->error != 0) {
        std::fprintf(stderr, "sysrun: cannot wait for pid %ld: %s\n", static_cast<long>(pid),
                     std::strerror(result->error ? result->error : errno));
        return -1;
    }
    result->timed_out = clocks.timed_out;
    return 0;
}

}  // namespace sysrun
