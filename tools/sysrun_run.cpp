// SPDX-License-Identifier: MIT
#include "sysrun_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sysspawn.h"

namespace sysrun {
namespace {

constexpr int kLaunchFailed = 127;
constexpr int kTimedOut = 124;
constexpr int kSignalBase = 128;

const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t g_pid = 0;    // the program, once started
volatile sig_atomic_t g_group = 0;  // it leads its own process group
volatile sig_atomic_t g_passed_on = 0;

void pass_on(int sig) {
    int saved = errno;
    pid_t pid = g_pid;
    siginfo_t info{};
    // Only while the pid is still ours, unreaped: never a reused one.
    if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        kill(g_group ? -pid : pid, sig);
        g_passed_on = 1;
    }
    errno = saved;
}

// Blocks the forwarded signals from before the start until the pid is stored,
// so none is lost between the two; a signal that came while the start failed
// then acts as it would have on sysrun.
class Forwarding {
public:
    Forwarding() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kForwarded) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_mask_);
    }
    ~Forwarding() {
        g_pid = 0;
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        for (size_t i = 0; i < installed_; ++i) sigaction(kForwarded[i], &old_actions_[i], nullptr);
    }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

    // A signal ignored when sysrun started stays ignored, as a shell leaves it.
    void to(pid_t pid, bool group) {
        g_pid = pid;
        g_group = group;
        struct sigaction act {};
        act.sa_handler = pass_on;
        act.sa_flags = 0;  // no SA_RESTART: the wait retries on EINTR, and a sanitizer's deferred handler runs then
        sigemptyset(&act.sa_mask);
        for (int sig : kForwarded) sigaddset(&act.sa_mask, sig);
        for (; installed_ < sizeof kForwarded / sizeof kForwarded[0]; ++installed_) {
            sigaction(kForwarded[installed_], nullptr, &old_actions_[installed_]);
            if (old_actions_[installed_].sa_handler != SIG_IGN) sigaction(kForwarded[installed_], &act, nullptr);
        }
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }

private:
    sigset_t old_mask_;
    struct sigaction old_actions_[sizeof kForwarded / sizeof kForwarded[0]];
    size_t installed_ = 0;
};

int start(const RunRequest& request, SYS_spawn_result* result) {
    SYS_spawn_options options;
    options.logfile = request.logfile;
    options.workdir = request.workdir;
    options.close_other_fds = request.close_fds;
    static const char* const kEmpty[] = {nullptr};
    options.env = request.clear_env ? kEmpty : nullptr;
    options.env_unset = request.env_unset.empty() ? nullptr : request.env_unset.data();
    options.env_set = request.env_set.empty() ? nullptr : request.env_set.data();
    options.new_process_group = request.timeout_ms > 0;  // so that the deadline ends its children too
    options.no_wait = 1;  // sysrun waits itself, knowing the pid to pass signals on to
    return request.words ? SYS_spawn_argv_opts(request.words, &options, result)
                         : SYS_spawn_process_opts(request.text, &options, result);
}

// A pid nobody learnt of would leave an untracked process behind.
int end_unreported(pid_t pid) {
    int err = errno ? errno : EIO;
    kill(pid, SIGTERM);
    SYS_spawn_result ended;
    SYS_wait_process(pid, 2000, 0, &ended);  // SIGKILL if it outlasts its SIGTERM
    std::fprintf(stderr, "sysrun: cannot write the pid to standard output: %s; ended pid %ld with SIGTERM\n",
                 std::strerror(err), static_cast<long>(pid));
    return 1;
}

int status_of(const SYS_spawn_result& result) {
    if (result.timed_out) return kTimedOut;
    if (result.exited) return result.exit_status;
    if (result.core_dumped)
        std::fprintf(stderr, "sysrun: pid %ld ended by signal %d (%s) and dumped core\n",
                     static_cast<long>(result.pid), result.term_signal, strsignal(result.term_signal));
    return kSignalBase + result.term_signal;
}

}  // namespace

int finish_output() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "sysrun: cannot write to standard output: %s\n", std::strerror(errno ? errno : EIO));
    return 1;
}

int run(const RunRequest& request) {
    SYS_spawn_result result;
    if (!request.wait) {
        if (start(request, &result) != 0) return kLaunchFailed;
        errno = 0;
        if (std::printf("%ld\n", static_cast<long>(result.pid)) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout))
            return end_unreported(result.pid);
        return 0;
    }
    Forwarding forwarding;
    if (start(request, &result) != 0) return kLaunchFailed;
    const bool group = request.timeout_ms > 0;
    forwarding.to(result.pid, group);
    if (SYS_wait_process(result.pid, request.timeout_ms, request.kill_after_ms, &result) != 0) return 1;
    // As the deadline does: members that outlive their leader would hold its
    // log and stdout. The group id stays theirs while any of them is left.
    if (group && g_passed_on) kill(-result.pid, SIGKILL);
    return status_of(result);
}

}  // namespace sysrun
