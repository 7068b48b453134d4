// SPDX-License-Identifier: MIT
// The child side of the library's own start path. It runs in the parent's
// memory and with the parent thread's TLS, on a stack of its own, while the
// parent waits for its execve: so it calls nothing but the kernel. No libc
// call (errno and locks belong to the parent thread), no allocation, no
// sanitizer hooks (their per-thread state is the parent's too), and no loop
// the compiler could turn into a memcpy call.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>

#include "child_plan.h"
#include "clone3_trampoline.h"
#include "sysspawn.h"

// ThreadSanitizer's entry and exit hooks would push frames on the parent
// thread's shadow stack that no return pops: clang can leave them out too.
#define SYSSPAWN_NO_SANITIZERS no_sanitize("address", "thread", "undefined")
#if defined(__has_attribute) && __has_attribute(disable_sanitizer_instrumentation)
#define SYSSPAWN_CHILD_CODE __attribute__((disable_sanitizer_instrumentation, SYSSPAWN_NO_SANITIZERS, noinline))
#else
#define SYSSPAWN_CHILD_CODE __attribute__((SYSSPAWN_NO_SANITIZERS, noinline))
#endif
#define SYSSPAWN_CHILD_INLINE inline __attribute__((always_inline, SYSSPAWN_NO_SANITIZERS))

extern char** environ;

namespace sysspawn_detail {
namespace {

SYSSPAWN_CHILD_INLINE long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long ret;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return ret;
}

SYSSPAWN_CHILD_INLINE long raw6(long n, long a, long b, long c, long d, long e, long f) {
    long ret;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
}

template <typename T>
SYSSPAWN_CHILD_INLINE long arg(T* pointer) {
    return reinterpret_cast<long>(pointer);
}

// The kernel's struct sigaction, with its 8-byte mask. Filled field by
// field: a zeroing initialiser may become a call to memset.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

SYSSPAWN_CHILD_INLINE void set_default(KernelSigaction& action) {
    action.handler = SIG_DFL;
    action.flags = 0;
    action.restorer = nullptr;
    action.mask = 0;
}

struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

SYSSPAWN_CHILD_CODE int fail(ChildPlan& plan, ChildFailure step, long rc) {
    plan.error = static_cast<int>(-rc);
    plan.failed = step;
    return 127;
}

// What glibc's child does without CLONE_CLEAR_SIGHAND: every handler the
// caller installed goes back to the default; ignored signals stay ignored.
SYSSPAWN_CHILD_CODE void reset_handlers() {
    for (long sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old;
        if (raw(SYS_rt_sigaction, sig, 0, arg(&old), 8) != 0) continue;
        if (old.handler == SIG_DFL || old.handler == SIG_IGN) continue;
        KernelSigaction dfl;
        set_default(dfl);
        raw(SYS_rt_sigaction, sig, arg(&dfl), 0, 8);
    }
}

// Where close_range is missing (before Linux 5.9): every open descriptor
// from `first` on, as /proc lists them. Closing while reading may skip
// entries, so the list is read again until a pass closes nothing.
SYSSPAWN_CHILD_CODE long close_listed(long first) {
    long dir = raw(SYS_openat, AT_FDCWD, arg("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return dir;
    alignas(8) char buffer[1024];
    long n = 0;
    for (bool closed = true; closed;) {
        closed = false;
        raw(SYS_lseek, dir, 0, SEEK_SET);
        while ((n = raw(SYS_getdents64, dir, arg(buffer), sizeof buffer)) > 0) {
            for (long at = 0; at < n;) {
                const Dirent64* entry = reinterpret_cast<const Dirent64*>(buffer + at);
                at += entry->reclen;
                long fd = 0;
                const char* c = entry->name;
                if (*c < '0' || *c > '9') continue;
                for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
                if (fd >= first && fd != dir && raw(SYS_close, fd) == 0) closed = true;
            }
        }
        if (n < 0) break;
    }
    raw(SYS_close, dir);
    return n < 0 ? n : 0;
}

// A close that fails counts only for a descriptor no process could have,
// as posix_spawn's close action judges it.
SYSSPAWN_CHILD_CODE long close_one(long fd) {
    long rc = raw(SYS_close, fd);
    if (rc == 0 || fd < 0) return fd < 0 ? -EBADF : 0;
    struct rlimit limit;
    if (raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) == 0 && static_cast<rlim_t>(fd) >= limit.rlim_cur)
        return -EBADF;
    return 0;
}

// A descriptor put on itself keeps its number and loses close-on-exec, as
// posix_spawn's dup2 action does.
SYSSPAWN_CHILD_CODE long dup_onto(long fd, long target) {
    if (fd != target) {
        long rc = raw(SYS_dup2, fd, target);
        return rc < 0 ? rc : 0;
    }
    long flags = raw(SYS_fcntl, fd, F_GETFD);
    if (flags < 0) return flags;
    return raw(SYS_fcntl, fd, F_SETFD, flags & ~long{FD_CLOEXEC});
}

SYSSPAWN_CHILD_CODE long open_null(long target) {
    long fd = raw(SYS_openat, AT_FDCWD, arg("/dev/null"), O_RDONLY, 0);
    if (fd < 0 || fd == target) return fd < 0 ? fd : 0;
    long rc = raw(SYS_dup2, fd, target);
    raw(SYS_close, fd);
    return rc < 0 ? rc : 0;
}

// Told before it runs a thing of its own, so a caller that dies from here on
// leaves nothing: a pidfd of its own, sent; the copy here goes at the close.
SYSSPAWN_CHILD_CODE long tell_watcher(WatchNote& note) {
    long self = raw(SYS_getpid);
    long pidfd = raw(SYS_pidfd_open, self, 0);
    if (pidfd < 0) return pidfd;
    note.message.key = self;
    *note.fd_slot = static_cast<int>(pidfd);
    long rc;
    while ((rc = raw(SYS_sendmsg, note.socket, arg(&note.header), MSG_NOSIGNAL)) == -EINTR) {
    }
    raw(SYS_close, pidfd);
    return rc < 0 ? rc : 0;
}

SYSSPAWN_CHILD_CODE long run_step(const ChildPlan& plan, const ChildStep& step) {
    switch (step.kind) {
    case ChildStep::dup2: return dup_onto(step.fd, step.target);
    case ChildStep::close: return close_one(step.fd);
    case ChildStep::open_null: return open_null(step.fd);
    case ChildStep::close_from: {
        long rc = raw(SYS_close_range, step.fd, ~0U, 0);
        return rc == -ENOSYS ? close_listed(step.fd) : rc;
    }
    case ChildStep::chdir: return raw(SYS_chdir, arg(plan.workdir));
    case ChildStep::setpgid: return raw(SYS_setpgid, 0, 0);
    case ChildStep::setsid: {
        long rc = raw(SYS_setsid);
        return rc < 0 ? rc : 0;
    }
    case ChildStep::watch: return tell_watcher(*plan.watch);
    case ChildStep::parent_death: return raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    }
    return -EINVAL;
}

SYSSPAWN_CHILD_CODE ChildFailure failure_of(ChildStep::Kind kind) {
    switch (kind) {
    case ChildStep::dup2: return ChildFailure::dup2;
    case ChildStep::close: return ChildFailure::close;
    case ChildStep::open_null: return ChildFailure::open_null;
    case ChildStep::close_from: return ChildFailure::close_from;
    case ChildStep::chdir: return ChildFailure::chdir;
    case ChildStep::setpgid: return ChildFailure::setpgid;
    case ChildStep::setsid: return ChildFailure::setsid;
    case ChildStep::watch: return ChildFailure::watch;
    case ChildStep::parent_death: return ChildFailure::signals;
    }
    return ChildFailure::none;
}

// execvp's list of errors that mean "not here, try the next entry".
SYSSPAWN_CHILD_CODE bool try_next(long rc) {
    return rc == -ENOENT || rc == -ENOTDIR || rc == -ESTALE || rc == -ENODEV || rc == -ETIMEDOUT || rc == -EACCES;
}

// Keeps the compiler from moving the child's reads of the caller's environ
// across the marks that tell the parent the child is reading it.
SYSSPAWN_CHILD_INLINE void barrier() { asm volatile("" ::: "memory"); }

// The caller's environ as it is now: loaded once, as setenv may swap it.
SYSSPAWN_CHILD_INLINE char* const* caller_environ() { return *reinterpret_cast<char** volatile*>(&environ); }

// Reads through a volatile pointer: a plain loop may become a strlen call.
SYSSPAWN_CHILD_INLINE size_t length_of(const char* text) {
    const volatile char* c = text;
    size_t n = 0;
    while (c[n] != '\0') ++n;
    return n;
}

// Where the entry starting at `entry` ends: at its ':' or the end.
SYSSPAWN_CHILD_INLINE const char* entry_end(const char* entry) {
    const volatile char* c = entry;
    while (*c != '\0' && *c != ':') ++c;
    return const_cast<const char*>(c);
}

SYSSPAWN_CHILD_INLINE const char* path_value(const char* entry) {
    static constexpr char kName[] = "PATH=";
    for (int i = 0; i < 5; ++i)
        if (entry[i] != kName[i]) return nullptr;
    return entry + 5;
}

// As unsetenv matches: an entry without '=' names no variable.
SYSSPAWN_CHILD_INLINE bool dropped(const EnvMerge& merge, const char* entry) {
    const uint64_t hash = name_hash(entry);
    size_t low = 0, high = merge.drop_count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const EnvName& name = merge.drop[mid];
        const int order = hash != name.hash ? (hash < name.hash ? -1 : 1) : name_order(entry, name.name);
        if (order == 0) {
            const volatile char* c = entry;
            while (*c != '=' && *c != '\0') ++c;
            return *c == '=';
        }
        if (order < 0) high = mid;
        else low = mid + 1;
    }
    return false;
}

// The child's list in `room` (or a block mapped where that is short): the
// base's survivors in their order, then the merge's entries, and after the
// list a copy of `copied`, where the parent names that PATH in a message.
// The base is walked at most as far as its first count, as another thread
// may grow it meanwhile.
SYSSPAWN_CHILD_CODE long merge_environment(ChildPlan& plan, const EnvMerge* merge, char* const* base,
                                           const char* copied, char* room, size_t room_bytes) {
    size_t n = 0;
    while (base[n]) ++n;
    const size_t added = merge ? merge->add_count : 0;
    const size_t copied_length = copied ? length_of(copied) : 0;
    const size_t list_bytes = (n + added + 1) * sizeof(char*);
    const size_t bytes = list_bytes + (copied ? copied_length + 1 : 0);
    char* block = room;
    if (bytes > room_bytes) {
        long mapped = raw6(SYS_mmap, 0, static_cast<long>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (mapped < 0) return mapped;
        plan.mapped = reinterpret_cast<void*>(mapped);
        plan.mapped_bytes = bytes;
        block = static_cast<char*>(plan.mapped);
    }
    char* volatile* list = reinterpret_cast<char* volatile*>(block);
    size_t k = 0;
    for (size_t i = 0; i < n && base[i]; ++i)
        if (!merge || !dropped(*merge, base[i])) list[k++] = base[i];
    for (size_t i = 0; i < added; ++i) list[k++] = merge->add[i];
    list[k] = nullptr;
    plan.envp = reinterpret_cast<char* const*>(block);
    if (copied) {
        volatile char* copy = block + list_bytes;
        for (size_t i = 0; i < copied_length; ++i) copy[i] = copied[i];
        copy[copied_length] = '\0';
        plan.search = block + list_bytes;
    }
    return 0;
}

// The environment the child gets, and the PATH it searches where that is
// the caller's. Only here does the child read the caller's environ, and it
// keeps no pointer into that array: what it passes to execve is its own
// list (in `own` where the parent gave no room), as the array may be freed
// while the kernel reads it.
SYSSPAWN_CHILD_CODE long prepare_environment(ChildPlan& plan, char* own, size_t own_bytes) {
    const EnvMerge* merge = plan.merge;
    const bool reads_environ = !plan.envp && !(merge && merge->base);
    if (!reads_environ && !merge) return 0;
    plan.in_environ = reads_environ;
    barrier();
    char* const* base = reads_environ ? caller_environ() : merge->base;
    const char* path = nullptr;
    if (plan.search_environ)
        for (char* const* e = base; *e && !path; ++e) path = path_value(*e);
    // The parent names the child's PATH only where it has an environment of its own.
    const char* copied = merge ? path : nullptr;
    long rc = merge ? merge_environment(plan, merge, base, copied, merge->room, merge->room_bytes)
                    : merge_environment(plan, nullptr, base, nullptr, own, own_bytes);
    if (plan.search_environ) {
        plan.path_unset = !path;
        if (!copied) plan.search = path ? path : kDefaultPath;
    }
    barrier();
    plan.in_environ = false;
    return rc;
}

// The search posix_spawnp makes, without its parent-side allocation: one
// candidate on this stack, byte copies through a volatile pointer. An entry
// too long to join with the name is skipped, as execvp skips it.
SYSSPAWN_CHILD_CODE int exec_program(ChildPlan& plan) {
    const char* file = plan.argv[0];
    if (!plan.search) return fail(plan, ChildFailure::execve, raw(SYS_execve, arg(file), arg(plan.argv), arg(plan.envp)));
    if (*file == '\0') return fail(plan, ChildFailure::execve, -ENOENT);
    const size_t file_length = length_of(file);
    char candidate[PATH_MAX];
    bool denied = false;
    long last = -ENOENT;
    for (const char* entry = plan.search;;) {
        const char* c = entry_end(entry);
        const size_t length = static_cast<size_t>(c - entry);
        if (length + (length ? 1 : 0) + file_length < sizeof candidate) {
            volatile char* out = candidate;
            for (const char* e = entry; e != c; ++e) *out++ = *e;
            if (c != entry) *out++ = '/';  // an empty entry is the working directory
            for (const char* f = file;; ++f) {
                *out++ = *f;
                if (*f == '\0') break;
            }
            last = raw(SYS_execve, arg(candidate), arg(plan.argv), arg(plan.envp));
            if (!try_next(last)) return fail(plan, ChildFailure::execve, last);
            denied = denied || last == -EACCES;
        }
        if (*c == '\0') break;
        entry = c + 1;
    }
    return fail(plan, ChildFailure::execve, denied ? -EACCES : last);
}

}  // namespace

SYSSPAWN_CHILD_CODE int run_child_plan(void* p) {
    ChildPlan& plan = *static_cast<ChildPlan*>(p);
    // Every signal is blocked until the mask below: nothing is delivered here
    // before the handlers are the defaults.
    if (plan.reset_handlers) reset_handlers();
    if (plan.join_fd >= 0) {
        static const char kSelf[] = "0";
        if (long rc = raw(SYS_write, plan.join_fd, arg(kSelf), 1); rc < 0) return fail(plan, ChildFailure::cgroup, rc);
    }
    for (int i = 0; i < plan.count; ++i) {
        const ChildStep& step = plan.steps[i];
        if (long rc = run_step(plan, step); rc < 0) return fail(plan, failure_of(step.kind), rc);
    }
    for (size_t i = 0; i < plan.rlimit_count; ++i) {
        const SYS_rlimit& limit = plan.rlimits[i];
        if (long rc = raw(SYS_prlimit64, 0, limit.resource, arg(&limit.soft), 0); rc < 0)
            return fail(plan, ChildFailure::prlimit, rc);
    }
    if (plan.reset_defaults) {
        // SIGTERM, so a deadline ends a child of a caller that ignores it; SIGINT stays as a shell's background job set it.
        static constexpr long kDefaults[] = {SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM};
        KernelSigaction dfl;
        set_default(dfl);
        for (size_t i = 0; i < sizeof kDefaults / sizeof kDefaults[0]; ++i)
            if (long rc = raw(SYS_rt_sigaction, kDefaults[i], arg(&dfl), 0, 8); rc < 0)
                return fail(plan, ChildFailure::signals, rc);
    }
    // Before the caller's mask is back: a signal then ends no child that is
    // reading the caller's environ.
    alignas(8) char own[4096];
    if (long rc = prepare_environment(plan, own, sizeof own); rc < 0) return fail(plan, ChildFailure::environment, rc);
    if (long rc = raw(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan.mask), 0, 8); rc < 0)
        return fail(plan, ChildFailure::signals, rc);
    return exec_program(plan);
}

SYSSPAWN_CHILD_CODE int run_detached_plan(void* p) {
    ChildPlan& plan = *static_cast<ChildPlan*>(p);
    long child = sysspawn_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, plan.inner_stack, nullptr, run_child_plan, p);
    if (child < 0) return fail(plan, ChildFailure::clone, child);
    if (plan.failed == ChildFailure::none) return 0;
    while (raw(SYS_wait4, child, 0, 0, 0) == -EINTR) {
    }
    return 127;
}

const char* failure_call(ChildFailure failure) {
    switch (failure) {
    case ChildFailure::none: break;
    case ChildFailure::dup2: return "dup2";
    case ChildFailure::close: return "close";
    case ChildFailure::open_null: return "open /dev/null";
    case ChildFailure::close_from: return "close_range";
    case ChildFailure::chdir: return "chdir";
    case ChildFailure::setpgid: return "setpgid";
    case ChildFailure::setsid: return "setsid";
    case ChildFailure::watch: return "pidfd_open or sendmsg to the library's watcher";
    case ChildFailure::prlimit: return "prlimit64";
    case ChildFailure::signals: return "sigaction";
    case ChildFailure::execve: return "execve";
    case ChildFailure::cgroup: return "write cgroup.procs";
    case ChildFailure::clone: return "clone";
    case ChildFailure::environment: return "mmap for the child's environment";
    }
    return "start";
}

}  // namespace sysspawn_detail
