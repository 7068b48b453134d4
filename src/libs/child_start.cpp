// SPDX-License-Identifier: MIT
#include "child_start.h"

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
#include "clone3_trampoline.h"
#include "stream_placement.h"
#include "watcher.h"

extern char** environ;

namespace sysspawn_detail {
namespace {

constexpr uint64_t kCloneVm = CLONE_VM, kCloneVfork = CLONE_VFORK;
constexpr uint64_t kClonePidfd = 0x1000;             // Linux 5.2
constexpr uint64_t kCloneClearSighand = 0x100000000;  // Linux 5.5
// clone3's first 64 bytes (CLONE_ARGS_SIZE_VER0), all this start needs.
struct CloneArgs {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// The child's stack: one per thread, mapped at its first start and kept
// until it exits, so a start maps nothing. Never the caller's stack, which
// may be a 16 KiB thread's. A guard page below catches an overrun.
constexpr size_t kStackSize = 64 * 1024, kGuard = 4096;
struct ChildStack {
    char* top = nullptr;
    ChildStack() = default;
    ~ChildStack() {
        if (top) munmap(top - kStackSize - kGuard, kStackSize + kGuard);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    // 0, or an errno.
    int ensure() {
        if (top) return 0;
        void* base = mmap(nullptr, kStackSize + kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return errno;
        char* low = static_cast<char*>(base) + kGuard;
        if (mprotect(low, kStackSize, PROT_READ | PROT_WRITE) != 0) {
            int err = errno;
            munmap(base, kStackSize + kGuard);
            return err;
        }
        top = low + kStackSize;
        return 0;
    }
};
thread_local ChildStack t_stack;

// clone3 is tried until it is refused for what it is (ENOSYS before 5.3 or
// under a seccomp filter, EINVAL for CLONE_CLEAR_SIGHAND before 5.5, EPERM
// from a filter); from then on this process starts through clone.
std::atomic<bool> g_no_clone3{false};

// Read while the library loads, not at the first start: by then another
// thread may be in setenv, which can free the array a getenv is walking,
// and a launch given its own `env` reads nothing of the caller's.
const bool g_fallback_forced = [] {
    const char* how = std::getenv("SYSSPAWN_START");
    return how && std::strcmp(how, "fallback") == 0;
}();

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

// The child's pid, or -errno; where clone3 gave one, the pidfd in *pidfd.
long clone_child(ChildPlan& plan, char* stack_top, int* pidfd) {
    if (!g_no_clone3.load(std::memory_order_relaxed) && !g_fallback_forced) {
        int fd = -1;
        CloneArgs args{};
        args.flags = kCloneVm | kCloneVfork | kCloneClearSighand | (pidfd ? kClonePidfd : 0);
        args.pidfd = reinterpret_cast<uintptr_t>(&fd);
        args.exit_signal = SIGCHLD;
        args.stack = reinterpret_cast<uintptr_t>(stack_top - kStackSize);
        args.stack_size = kStackSize;
        long rc = sysspawn_clone3(&args, sizeof args, run_child_plan, &plan);
        if (rc > 0 && pidfd) *pidfd = fd;
        if (!refused(rc)) return rc;
        g_no_clone3.store(true, std::memory_order_relaxed);
    }
    plan.reset_handlers = true;
    return sysspawn_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, stack_top, run_child_plan, &plan);
}

// A child that failed before its execve has exited; it is ours to reap
// (unless the system already did: SIGCHLD ignored).
void reap(pid_t child) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

int report_failure(Reporter& r, const ChildSetup& setup, const ChildPlan& plan, const char* program) {
    const int err = plan.error;
    if (plan.failed == ChildFailure::chdir) return report_workdir(r, setup.workdir, err);
    if (plan.failed != ChildFailure::execve || !setup.env) return r.call_failed(failure_call(plan.failed), err);
    Report report = r.error();
    report << "execve error=" << err << " (" << error_text(err) << ")";
    if (*program != '\0' && !std::strchr(program, '/')) {
        report << " on the child's PATH '" << plan.search << "'";
        if (!setup.env->path()) report << " (PATH is unset there: the default)";
    }
    report << "\n";
    return r.failed(err);
}

// The search list for argv[0] and a candidate buffer for it; null for a
// name with a '/', which runs as named.
const char* search_path(const ChildSetup& setup, const char* file) {
    if (std::strchr(file, '/')) return nullptr;
    const char* path = setup.env ? setup.env->path() : std::getenv("PATH");
    return path ? path : kDefaultPath;
}

}  // namespace

long start_hidden_child(ChildPlan& plan) {
    if (int err = t_stack.ensure(); err != 0) return -err;
    const int saved_errno = errno;
    long child;
    {
        BlockedSignals blocked;
        plan.mask = ~uint64_t{0};
        plan.reset_handlers = true;
        plan.inner_stack = t_stack.top - kStackSize / 2;  // the first child needs a few hundred bytes
        child = sysspawn_clone(CLONE_VM | CLONE_VFORK, t_stack.top, run_detached_plan, &plan);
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
    if (words.ensure(r) != 0) return -1;
    plan.argv = words.argv();
    plan.envp = setup.env ? setup.env->envp() : environ;
    plan.search = search_path(setup, plan.argv[0]);
    std::unique_ptr<char, decltype(&std::free)> own_candidate(nullptr, &std::free);
    if (plan.search) {
        plan.candidate = setup.env ? setup.env->candidate() : nullptr;
        if (!plan.candidate) {
            own_candidate.reset(static_cast<char*>(std::malloc(std::strlen(plan.search) + std::strlen(plan.argv[0]) + 2)));
            if (!own_candidate) return r.call_failed("malloc", ENOMEM);
            plan.candidate = own_candidate.get();
        }
    }
    plan.reset_defaults = setup.reset_signals;
    if (int err = t_stack.ensure(); err != 0) return r.call_failed("mmap", err);

    const int saved_errno = errno;
    long child;
    int fd = -1;
    {
        BlockedSignals blocked;
        plan.mask = setup.reset_signals ? 0 : blocked.old;
        child = clone_child(plan, t_stack.top, pidfd ? &fd : nullptr);
    }
    errno = saved_errno;
    if (child < 0) return r.call_failed(g_no_clone3.load() || g_fallback_forced ? "clone" : "clone3", static_cast<int>(-child));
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
