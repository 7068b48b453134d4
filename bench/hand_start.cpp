// SPDX-License-Identifier: MIT
#include "hand_start.h"

#include "contenders.h"

#include <clone3_trampoline.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// Starts a program by vfork, by posix_spawn or by a raw clone3, and hands each child that started
// to reap for the wait. In the clone3 path, run_hand_clone3 fills a Child on its own frame, blocks
// signals and starts child_main on the thread's stack. The child shares that memory, so it reads
// its orders from Child and writes a failed step's code back there. CLONE_VFORK holds the calling
// thread until the child has called execve or exited, which makes both the frame and the stack
// reusable afterwards.
extern char** environ;

namespace bench {

void run_vfork_execve(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = vfork();
    if (pid == 0) {
        execve(path, argv, environ);
        // The child still runs in the parent's memory, so exit() would run the parent's exit
        // handlers and flush its stdio buffers.
        _exit(127);
    }
    if (pid < 0)
        fail("vfork", std::strerror(errno));
    reap("vfork + execve", pid, path);
}

void run_posix_spawn(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself, so errno is not read here.
    if (int err = posix_spawn(&pid, path, nullptr, nullptr, argv, environ); err != 0)
        fail("posix_spawn", std::strerror(err));
    reap("posix_spawn", pid, path);
}

namespace {

// The child shares the parent's memory and TLS: system calls only, no errno.
inline long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long ret;
    // The kernel takes the fourth argument in r10, since the syscall instruction overwrites rcx. A
    // failure comes back as a negative error number, such as -2 for ENOENT.
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return ret;
}

struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

struct Child {
    const HandActions* actions;
    const char* path;
    char* const* argv;
    uint64_t mask;   // the child's signal mask, set last
    long failed_rc;  // written by a child whose step failed
};

#define CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

CHILD_CODE int fail_with(Child& c, long rc) {
    c.failed_rc = rc;
    return 127;
}

// dup2 comes first, then the read end is closed. pipe_out and pipe_err must be different pipes, or
// the second call would close the same read end again and fail with EBADF.
CHILD_CODE long onto(const int* pipe, long target) {
    long rc = raw(SYS_dup2, pipe[1], target);
    return rc < 0 ? rc : raw(SYS_close, pipe[0]);
}

CHILD_CODE int child_main(void* arg) {
    Child& c = *static_cast<Child*>(arg);
    const HandActions& a = *c.actions;
    long rc = 0;
    if (a.null_stdin) {
        long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
        if (fd < 0) return fail_with(c, fd);
        // With stdin closed in the caller, openat may return 0 itself; closing it then would undo
        // the step.
        if (fd != 0 && ((rc = raw(SYS_dup2, fd, 0)) < 0 || (rc = raw(SYS_close, fd)) < 0)) return fail_with(c, rc);
    }
    if (a.pipe_out && (rc = onto(a.pipe_out, 1)) < 0) return fail_with(c, rc);
    if (a.pipe_err && (rc = onto(a.pipe_err, 2)) < 0) return fail_with(c, rc);
    // This must follow the dup2 calls, because the pipe ends they copy from may be numbered 3 or
    // higher.
    if (a.close_from_3 && (rc = raw(SYS_close_range, 3, ~0U, 0)) < 0) return fail_with(c, rc);
    if (a.workdir && (rc = raw(SYS_chdir, reinterpret_cast<long>(a.workdir))) < 0) return fail_with(c, rc);
    if (a.new_group && (rc = raw(SYS_setpgid, 0, 0)) < 0) return fail_with(c, rc);
    if (a.reset_signals) {
        // All zeros means SIG_DFL. CLONE_CLEAR_SIGHAND resets handled signals but leaves ignored
        // ones ignored, so these four are set explicitly.
        KernelSigaction dfl{};
        for (long sig : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM})
            if ((rc = raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8)) < 0) return fail_with(c, rc);
    }
    // It starts with every signal blocked, as the parent was at the clone.
    if ((rc = raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&c.mask), 0, 8)) < 0) return fail_with(c, rc);
    rc = raw(SYS_execve, reinterpret_cast<long>(c.path), reinterpret_cast<long>(c.argv),
             reinterpret_cast<long>(environ));
    return fail_with(c, rc);
}

// clone3's arguments up to the cgroup (CLONE_ARGS_SIZE_VER2); a start
// without one passes the first 64 bytes only, as the library does.
struct CloneArgs {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    uint64_t set_tid, set_tid_size, cgroup;
};
constexpr size_t kCloneArgsSizeVer0 = 64;
constexpr uint64_t kCloneClearSighand = 0x100000000;
constexpr uint64_t kCloneIntoCgroup = 0x200000000;
constexpr size_t kStackSize = 64 * 1024;

// Mapped at a thread's first launch and kept: a launch maps nothing.
char* thread_stack() {
    thread_local char* stack = nullptr;
    if (!stack) {
        void* p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED)
            fail("mmap", std::strerror(errno));
        stack = static_cast<char*>(p);
    }
    return stack;
}

}  // namespace

void run_hand_clone3(const char* path, const HandActions& actions, int cgroup_dir) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    Child child{&actions, path, argv, 0, 0};
    CloneArgs args{};
    args.flags = CLONE_VM | CLONE_VFORK | kCloneClearSighand;
    args.exit_signal = SIGCHLD;
    // clone3 wants the lowest address of the stack plus its size, not the top as clone does.
    args.stack = reinterpret_cast<uintptr_t>(thread_stack());
    args.stack_size = kStackSize;
    size_t size = kCloneArgsSizeVer0;
    if (cgroup_dir >= 0) {
        args.flags |= kCloneIntoCgroup;
        args.cgroup = static_cast<uint64_t>(cgroup_dir);
        size = sizeof args;
    }
    // No signal may reach a handler while the child runs in this memory.
    uint64_t all = ~uint64_t{0}, old = 0;
    // The raw call also blocks the signals that glibc's own wrappers refuse to block.
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, sizeof all);
    child.mask = actions.reset_signals ? 0 : old;
    long pid = sysspawn_clone3(&args, size, child_main, &child);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    if (pid < 0)
        fail("clone3", std::strerror(static_cast<int>(-pid)));
    // The child's write is visible by now: a missing program leaves -2 here, reported as ENOENT's
    // text.
    if (child.failed_rc != 0)
        fail("hand-written clone3 child", std::strerror(static_cast<int>(-child.failed_rc)));
    reap("hand-written clone3", static_cast<pid_t>(pid), path);
}

}  // namespace bench
