// SPDX-License-Identifier: MIT
#include "child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "child_env.h"
#include "child_plan.h"
#include "child_stack.h"
#include "clone3_trampoline.h"
#include "stream_placement.h"
#include "watcher.h"

namespace sysspawn_detail {
namespace {

constexpr uint64_t kCloneVm = CLONE_VM, kCloneVfork = CLONE_VFORK;
constexpr uint64_t kClonePidfd = 0x1000;             // Linux 5.2
constexpr uint64_t kCloneClearSighand = 0x100000000;  // Linux 5.5
constexpr uint64_t kCloneIntoCgroup = 0x200000000;    // Linux 5.7
// clone3's arguments up to the cgroup (CLONE_ARGS_SIZE_VER2); only a start
// into a cgroup passes more than the first 64 bytes, which older kernels know.
struct CloneArgs {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    uint64_t set_tid, set_tid_size, cgroup;
};
constexpr size_t kCloneArgsVer0 = 64;

// clone3 is tried until it is refused for what it is (ENOSYS before 5.3 or
// under a seccomp filter, EINVAL for CLONE_CLEAR_SIGHAND before 5.5, EPERM
// from a filter); from then on this process starts through clone.
std::atomic<bool> g_no_clone3{false};
// clone3 that does not know CLONE_INTO_CGROUP (EINVAL, or E2BIG for the larger
// struct, before 5.7): such starts join the cgroup in the child instead.
std::atomic<bool> g_no_into_cgroup{false};

// Read while the library loads, not at the first start: by then another
// thread may be in setenv, which can free the array a getenv is walking,
// and a launch given its own `env` reads nothing of the caller's.
const bool g_fallback_forced = [] {
    const char* how = std::getenv("SYSSPAWN_START");
    return how && std::strcmp(how, "fallback") == 0;
}();

// Whether pidfds here can be opened and polled (pidfd_open, Linux 5.3): 5.2's
// CLONE_PIDFD gives one no poll waits on, and without pidfd_open the wait
// takes its path for kernels without pidfds. -1 until known.
std::atomic<int> g_pidfd_open{-1};

bool pidfds_usable() {
    int known = g_pidfd_open.load(std::memory_order_relaxed);
    if (known >= 0) return known == 1;
    long fd = syscall(SYS_pidfd_open, getpid(), 0);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return false;  // out of descriptors: asked again next time
    if (fd >= 0) close(static_cast<int>(fd));
    g_pidfd_open.store(fd >= 0 ? 1 : 0, std::memory_order_relaxed);
    return fd >= 0;
}

bool refused(long rc) { return rc == -ENOSYS || rc == -EINVAL || rc == -EPERM; }

// The placements as steps of the child's plan: nothing can fail here.
struct PlanSink {
    ChildPlan& plan;
    int dup2(Reporter&, int fd, int target) {
        plan.add(ChildStep::dup2, fd, target);
        return 0;
    }
    int close(Reporter&, int fd) {
        plan.add(ChildStep::close, fd);
        return 0;
    }
    int open_null(Reporter&, int target) {
        plan.add(ChildStep::open_null, target);
        return 0;
    }
};

// Every signal, the ones glibc keeps for itself included: none may reach a
// handler while the child runs in this memory.
struct BlockedSignals {
    uint64_t old = 0;
    BlockedSignals() {
        uint64_t all = ~uint64_t{0};
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, sizeof all);
    }
    ~BlockedSignals() { syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
};

bool clone3_usable(int cgroup_dir) {
    if (g_no_clone3.load(std::memory_order_relaxed) || g_fallback_forced) return false;
    return cgroup_dir < 0 || !g_no_into_cgroup.load(std::memory_order_relaxed);
}

// The child's pid, or -errno; where clone3 gave one, the pidfd in *pidfd.
long clone_child(ChildPlan& plan, char* stack_top, int* pidfd, int cgroup_dir) {
    if (clone3_usable(cgroup_dir)) {
        int fd = -1;
        CloneArgs args{};
        args.flags = kCloneVm | kCloneVfork | kCloneClearSighand | (pidfd ? kClonePidfd : 0);
        args.pidfd = reinterpret_cast<uintptr_t>(&fd);
        args.exit_signal = SIGCHLD;
        args.stack = reinterpret_cast<uintptr_t>(stack_top - kChildStackSize);
        args.stack_size = kChildStackSize;
        size_t size = kCloneArgsVer0;
        if (cgroup_dir >= 0) {
            args.flags |= kCloneIntoCgroup;
            args.cgroup = static_cast<uint64_t>(cgroup_dir);
            size = sizeof args;
        }
        long rc = sysspawn_clone3(&args, size, run_child_plan, &plan);
        if (rc > 0 && pidfd) *pidfd = fd;
        if (cgroup_dir >= 0 && (rc == -EINVAL || rc == -E2BIG)) {
            g_no_into_cgroup.store(true, std::memory_order_relaxed);
        } else {
            if (!refused(rc)) return rc;
            g_no_clone3.store(true, std::memory_order_relaxed);
        }
    }
    plan.reset_handlers = true;
    if (cgroup_dir >= 0 && (plan.join_fd = openat(cgroup_dir, "cgroup.procs", O_WRONLY | O_CLOEXEC)) < 0) return -errno;
    const unsigned long flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    if (pidfd && !pidfds_usable()) pidfd = nullptr;
    long rc = sysspawn_clone(flags | (pidfd ? kClonePidfd : 0), stack_top, pidfd, run_child_plan, &plan);
    // EINVAL: a kernel or tracer that takes no CLONE_PIDFD in clone; the caller opens one later.
    if (rc == -EINVAL && pidfd) rc = sysspawn_clone(flags, stack_top, nullptr, run_child_plan, &plan);
    if (plan.join_fd >= 0) close(plan.join_fd);
    return rc;
}

// A child that failed before its execve has exited; it is ours to reap
// (unless the system already did: SIGCHLD ignored).
void reap(pid_t child) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

int report_cgroup_start(Reporter& r, const ChildSetup& setup, const char* call, int err) {
    r.error() << call << " error=" << err << " (" << error_text(err) << ") for cgroup '" << setup.cgroup_path << "'\n";
    return r.failed(err);
}

int report_failure(Reporter& r, const ChildSetup& setup, const ChildPlan& plan, const char* program) {
    const int err = plan.error;
    if (plan.failed == ChildFailure::chdir) return report_workdir(r, setup.workdir, err);
    if (plan.failed == ChildFailure::cgroup) return report_cgroup_start(r, setup, "write cgroup.procs", err);
    if (plan.failed != ChildFailure::execve || !setup.env) return r.call_failed(failure_call(plan.failed), err);
    Report report = r.error();
    report << "execve error=" << err << " (" << error_text(err) << ")";
    if (*program != '\0' && !std::strchr(program, '/')) {
        report << " on the child's PATH '" << plan.search << "'";
        if (plan.path_unset) report << " (PATH is unset there: the default)";
    }
    report << "\n";
    return r.failed(err);
}

// A child that died while it read the caller's environ: another thread's
// setenv freed what it walked. Only the child faulted; this start fails.
int report_environ_fault(Reporter& r, pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.error() << "the child ended by signal " << sig
              << " as it read the caller's environment, which another thread changed meanwhile\n";
    return r.failed(EFAULT);
}

// The environment and the search for argv[0]: the caller's own lists are
// read here, the caller's environ only by the child.
void plan_environment(ChildPlan& plan, const ChildSetup& setup) {
    plan.envp = setup.env ? setup.env->envp() : nullptr;
    plan.merge = setup.env ? setup.env->merge() : nullptr;
    if (std::strchr(plan.argv[0], '/')) return;
    plan.search_environ = !setup.env || setup.env->path_from_caller();
    if (plan.search_environ) return;
    plan.search = setup.env->path() ? setup.env->path() : kDefaultPath;
    plan.path_unset = !setup.env->path();
}

// What the child mapped for a list longer than the room it was given.
struct ChildMapping {
    ChildPlan& plan;
    ~ChildMapping() {
        if (plan.mapped) munmap(plan.mapped, plan.mapped_bytes);
    }
};

}  // namespace

long start_hidden_child(ChildPlan& plan) {
    int err = 0;
    char* stack_top = child_stack_top(&err);
    if (!stack_top) return -err;
    const int saved_errno = errno;
    long child;
    {
        BlockedSignals blocked;
        plan.mask = ~uint64_t{0};
        plan.reset_handlers = true;
        plan.inner_stack = stack_top - kChildStackSize / 2;  // the first child needs a few hundred bytes
        child = sysspawn_clone(CLONE_VM | CLONE_VFORK, stack_top, nullptr, run_detached_plan, &plan);
    }
    errno = saved_errno;
    return child;
}

void use_start_fallback(bool fallback) { g_no_clone3.store(fallback); }

int start_child(Reporter& r, Words& words, const Redirect& redirect, const ChildSetup& setup, pid_t* pid,
                int* pidfd) {
    ChildPlan plan;
    WatchNote note;
    if (setup.watch_socket >= 0) {
        prepare_note(note, setup.watch_socket, setup.new_process_group);
        plan.watch = &note;
        plan.add(ChildStep::watch, -1);  // first: nothing of the child's runs untold
    }
    TempFd saved[2];
    PlanSink sink{plan};
    if (place_streams(r, sink, redirect, saved) != 0) return -1;
    // After the streams: closing first would take the pipe ends they come from.
    if (setup.close_other_fds) plan.add(ChildStep::close_from, 3);
    if (setup.workdir) {
        plan.add(ChildStep::chdir, -1);
        plan.workdir = setup.workdir;
    }
    if (setup.new_process_group) plan.add(ChildStep::setpgid, 0);
    if (setup.kill_on_parent_death) plan.add(ChildStep::parent_death, -1);
    plan.rlimits = setup.rlimits;
    plan.rlimit_count = setup.rlimit_count;
    if (words.ensure(r) != 0) return -1;
    plan.argv = words.argv();
    plan_environment(plan, setup);
    plan.reset_defaults = setup.reset_signals;
    int stack_error = 0;
    char* stack_top = child_stack_top(&stack_error);
    if (!stack_top) return r.call_failed("mmap", stack_error);

    const int saved_errno = errno;
    long child;
    int fd = -1;
    ChildMapping mapping{plan};  // the parent's once the child exec'd or ended
    {
        BlockedSignals blocked;
        plan.mask = setup.reset_signals ? 0 : blocked.old;
        child = clone_child(plan, stack_top, pidfd ? &fd : nullptr, setup.cgroup_dir);
    }
    errno = saved_errno;
    const char* call = clone3_usable(setup.cgroup_dir) ? "clone3" : "clone";
    if (child < 0 && setup.cgroup_dir >= 0) return report_cgroup_start(r, setup, call, static_cast<int>(-child));
    if (child < 0) return r.call_failed(call, static_cast<int>(-child));
    if (plan.in_environ) {
        if (fd >= 0) close(fd);
        if (plan.watch) unwatch_process(static_cast<pid_t>(child));
        return report_environ_fault(r, static_cast<pid_t>(child));
    }
    if (plan.failed != ChildFailure::none) {
        if (fd >= 0) close(fd);
        if (plan.watch) unwatch_process(static_cast<pid_t>(child));
        reap(static_cast<pid_t>(child));
        return report_failure(r, setup, plan, plan.argv[0]);
    }
    *pid = static_cast<pid_t>(child);
    if (pidfd) *pidfd = fd;
    return 0;
}

}  // namespace sysspawn_detail
