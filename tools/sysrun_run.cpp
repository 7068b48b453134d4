// SPDX-License-Identifier: MIT
#include "sysrun_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sysrun_status.h"
#include "sysrun_usage.h"
#include "sysrun_wait.h"
#include "sysspawn.h"

#ifdef SYSRUN_GCOV_DUMP
extern "C" void __gcov_dump(void);
#endif

namespace sysrun {
namespace {

// So that the deadline, or the end of the cgroup, ends its children too.
bool leads_group(const RunRequest& request) { return request.timeout_ms > 0 || request.cgroup; }

int start(const RunRequest& request, SYS_spawn_result* result) {
    SYS_spawn_options options;
    options.logfile = request.logfile;
    options.workdir = request.workdir;
    options.close_other_fds = request.close_fds;
    static const char* const kEmpty[] = {nullptr};
    options.env = request.clear_env ? kEmpty : nullptr;
    options.env_unset = request.env_unset.empty() ? nullptr : request.env_unset.data();
    options.env_set = request.env_set.empty() ? nullptr : request.env_set.data();
    options.new_process_group = leads_group(request);
    options.no_wait = 1;  // sysrun waits itself, knowing the pid to pass signals on to
    apply_limits(request, options);
    if (request.cgroup) {  // what the program leaves in its cgroup ends with it, so the folder can go
        options.end_group_on_exit = 1;
        options.kill_after_ms = request.kill_after_ms;
    }
    // With --no-wait sysrun is gone at once, and the program must live on.
    options.end_with_caller = request.wait && !request.outlive && can_end_with_sysrun();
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

// sysrun's exit status for how the program ended; for a signal, sysrun first
// tries to end by it.
int end_as(const SYS_spawn_result& result) {
    if (result.timed_out) return kTimedOut;
    if (result.exited) return result.exit_status;
    if (result.core_dumped)
        std::fprintf(stderr, "sysrun: pid %ld ended by signal %d (%s) and dumped core\n",
                     static_cast<long>(result.pid), result.term_signal, strsignal(result.term_signal));
    die_by(result.term_signal);
    return kSignalBase + result.term_signal;
}

}  // namespace

void apply_limits(const RunRequest& request, SYS_spawn_options& options) {
    options.cgroup = request.cgroup;
    options.cgroup_parent = request.cgroup_parent;
    options.rlimits = request.rlimits.empty() ? nullptr : request.rlimits.data();
    options.rlimit_count = request.rlimits.size();
    options.memory_max = request.memory_max;
    options.pids_max = request.pids_max;
    options.cpu_max = request.cpu_max.empty() ? nullptr : request.cpu_max.c_str();
}

bool can_end_with_sysrun() {
    static const bool can = [] {
#ifdef SYS_pidfd_open
        int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (fd >= 0) close(fd);
        return fd >= 0;
#else
        return false;
#endif
    }();
    return can;
}

// Ends sysrun by `sig`, as the program ended, so that a calling shell sees
// that death (a loop at a Ctrl-C stops only for a child that died by SIGINT).
// Returns where `sig` cannot end sysrun, such as pid 1 of a pid namespace.
void die_by(int sig) {
#ifdef SYSRUN_GCOV_DUMP
    __gcov_dump();  // a death by signal skips the exit that writes the counters
#endif
    // Only the program's core is wanted; RLIMIT_CORE binds no core_pattern that pipes.
    prctl(PR_SET_DUMPABLE, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

int finish_output() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int err = errno ? errno : EIO;
    std::fprintf(stderr, "sysrun: cannot write to standard output: %s\n", std::strerror(err));
    if (err == EPIPE) die_by(SIGPIPE);  // no reader left: as a peer in the pipeline ends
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
    {
        Waiter waiter;  // before the start, so no signal is lost before the pid is known
        if (start(request, &result) != 0) return kLaunchFailed;
        WaitPlan plan;
        plan.group = leads_group(request);
        plan.timeout_ms = request.timeout_ms;
        plan.kill_after_ms = request.kill_after_ms;
        plan.end_group = request.end_group;
        if (waiter.wait(result.pid, plan, &result) != 0) return 1;
    }  // sysrun's own signal actions back before it ends as the program did
    if (request.usage) print_usage(result, request.cgroup, 0);
    return end_as(result);
}

}  // namespace sysrun
