// SPDX-License-Identifier: MIT
// Interposes on libc's spawn calls; see support/fault_shim.h.
// It allocates nothing, so heap measurements in the tests see only the library.
#include "support/fault_shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Each value indexes function_names, calls, armed, unlocked and the cache in real(), so a new
// entry goes before FunctionCount, and its name goes at the same position in function_names.
enum Function {
    Init, AddOpen, AddDup2, AddClose, Destroy, Spawnp,
    AddChdir, AddClosefrom, AttrInit, AttrDestroy, AttrSetflags, Ppoll,
    Mmap, Mprotect, Clone, Fcntl, PidfdOpen, Waitid, Realloc,
    FunctionCount
};

// Serves two lookups: the name a test passes, and for calls forwarded through real() the symbol
// given to dlsym. A name out of step with the enum would forward a call to the wrong function.
// "pidfd_open" is only a name for arming, as that call is caught inside syscall().
const char* const function_names[FunctionCount] = {
    "posix_spawn_file_actions_init",    "posix_spawn_file_actions_addopen",
    "posix_spawn_file_actions_adddup2", "posix_spawn_file_actions_addclose",
    "posix_spawn_file_actions_destroy", "posix_spawnp",
    "posix_spawn_file_actions_addchdir_np", "posix_spawn_file_actions_addclosefrom_np",
    "posix_spawnattr_init", "posix_spawnattr_destroy", "posix_spawnattr_setflags", "ppoll",
    "mmap", "mprotect", "clone", "fcntl", "pidfd_open", "waitid", "realloc",
};

// With countdown 3 and times 1, two calls pass, the third returns error, and later ones pass
// again.
struct Armed {
    int error = 0;
    int countdown = 0;  // 0: not armed
    int times = 1;      // calls that fail in a row once the countdown reaches them
};

constexpr int max_live = 64;

// Guards the plain counters, the armed table, the live list and the trace, and also the lookup
// cache in real(). The atomics below are kept without it.
std::mutex state_mutex;
int calls[FunctionCount];
Armed armed[FunctionCount];
// Addresses of the file actions initialised and not yet destroyed. Only the first live_count slots
// count, in no particular order, since forget() moves the last one into a gap.
const posix_spawn_file_actions_t* live[max_live];
int live_count;
int live_attrs;
int stray_destroys;
char trace[16384];
size_t trace_used;
// Read by realloc without the lock, which a realloc inside a locked call would deadlock on.
std::atomic<size_t> refuse_realloc_from{0};
// Counts only refusals made by the size threshold, not those from an armed countdown.
std::atomic<int> refused_reallocs{0};

// An unknown name aborts, so a misspelt function in a test can't pass as a fault that never fired.
int function_index(const char* name) {
    for (int i = 0; i < FunctionCount; ++i)
        if (std::strcmp(name, function_names[i]) == 0) return i;
    std::fprintf(stderr, "fault_shim: unknown function %s\n", name);
    std::abort();
}

// Finds the next definition after this object's own with RTLD_NEXT; a plain call by name would
// come back to the wrapper. Call it with state_mutex held, as the cache is filled without any
// other protection.
template <typename Fn>
Fn real(Function f) {
    // One table per Fn type, since a static in a template belongs to each instantiation. A
    // function's slot is therefore filled only in the table of its own signature.
    static void* resolved[FunctionCount];
    if (!resolved[f]) resolved[f] = dlsym(RTLD_NEXT, function_names[f]);
    if (!resolved[f]) {
        std::fprintf(stderr, "fault_shim: no real %s\n", function_names[f]);
        std::abort();
    }
    return reinterpret_cast<Fn>(resolved[f]);
}

// Needs state_mutex. Text that doesn't fit is cut off, and once the buffer is full further calls
// add nothing.
void append_trace(const char* format, ...) {
    if (trace_used >= sizeof trace - 1) return;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(trace + trace_used, sizeof trace - trace_used, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote, hence the cap. With 16380 bytes
    // used and 10 more wanted, 3 fit before the NUL and trace_used becomes 16383, not 16390.
    if (n > 0) trace_used = std::min(trace_used + static_cast<size_t>(n), sizeof trace - 1);
}

// Counts the call and tells whether it is the one to fail (0: go on).
int enter(Function f) {
    ++calls[f];
    Armed& a = armed[f];
    // A countdown of 0 must be tested before the decrement, or an unarmed entry would go negative.
    if (a.countdown == 0 || --a.countdown != 0) return 0;
    // Setting the countdown back to 1 makes the very next call fail too. With times 3, the value
    // drops to 2, 1 and 0 over three failing calls, and the last leaves the entry unarmed.
    if (--a.times > 0) a.countdown = 1;
    return a.error;
}

// For the calls libc itself may make while the lock is held: counts and
// countdowns of their own, kept without it.
struct Unlocked {
    std::atomic<int> calls{0}, countdown{0}, times{0}, error{0};
};
Unlocked unlocked[FunctionCount];

// Lock-free counterpart of enter(). The exchange loop lets each step of the countdown be taken by
// one thread only, so just the caller that moved it from 1 to 0 sees left == 1 and fails.
int enter_unlocked(Function f) {
    Unlocked& u = unlocked[f];
    u.calls.fetch_add(1);
    int left = u.countdown.load();
    while (left > 0 && !u.countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return 0;
    // fetch_sub gives the value before the subtraction: for times 3 it yields 3, 2, 1, so the
    // first two failures arm the next call and the third does not.
    if (u.times.fetch_sub(1) > 1) u.countdown.store(1);
    return u.error.load();
}

// ppoll too: a sanitizer's ppoll interceptor calls it with its own lock tracking
// off, so a lock taken inside would not order one thread's counts before another's.
bool is_unlocked(Function f) { return f == PidfdOpen || f == Waitid || f == Realloc || f == Ppoll; }

// Ends the trace line the wrapper began and hands the error back unchanged. The posix_spawn family
// returns its error number instead of setting errno, so wrappers can return this directly.
int finish(int error) {
    if (error != 0) append_trace(" -> error=%d", error);
    append_trace("\n");
    return error;
}

// Fills the gap with the last entry, so removal needs no shifting. An address not in the list
// counts as a stray destroy, which covers a second destroy and one without a successful init.
void forget(const posix_spawn_file_actions_t* actions) {
    for (int i = 0; i < live_count; ++i) {
        if (live[i] == actions) {
            live[i] = live[--live_count];
            return;
        }
    }
    ++stray_destroys;
}

// The countdown is cleared first and set last, so a call running in another thread can't fire on
// the new countdown while error or times is still being replaced.
void arm_unlocked(Function f, int error, int countdown, int times) {
    unlocked[f].countdown.store(0);
    unlocked[f].error.store(error);
    unlocked[f].times.store(times);
    unlocked[f].countdown.store(countdown);
}

}  // namespace

extern "C" {

// nth_call 1 fails the next call, counting from now and not from the last reset; 0 disarms.
void fault_arm(const char* function, int error, int nth_call) {
    Function f = static_cast<Function>(function_index(function));
    if (is_unlocked(f)) return arm_unlocked(f, error, nth_call, 1);
    std::lock_guard<std::mutex> lock(state_mutex);
    armed[f] = Armed{error, nth_call};
}

// Starts with the next call and fails that many in a row.
void fault_arm_times(const char* function, int error, int times) {
    Function f = static_cast<Function>(function_index(function));
    if (is_unlocked(f)) return arm_unlocked(f, error, 1, times);
    std::lock_guard<std::mutex> lock(state_mutex);
    armed[f] = Armed{error, 1, times};
}

// Objects still live here are forgotten, so destroying one afterwards counts as stray. The
// allocation countdown and the epoll_pwait2 error are left as they are; their own arming calls
// change them.
void fault_reset() {
    std::lock_guard<std::mutex> lock(state_mutex);
    for (int i = 0; i < FunctionCount; ++i) {
        calls[i] = 0;
        armed[i] = Armed{};
        arm_unlocked(static_cast<Function>(i), 0, 0, 0);
        unlocked[i].calls.store(0);
    }
    live_count = 0;
    live_attrs = 0;
    stray_destroys = 0;
    trace_used = 0;
    trace[0] = '\0';
    refuse_realloc_from = 0;
    refused_reallocs = 0;
}

// Refuses every realloc of at least this many bytes until changed; 0 turns it off.
void fault_refuse_realloc(size_t at_least) { refuse_realloc_from = at_least; }

int fault_refused_reallocs() { return refused_reallocs; }

// Calls that were made to fail are included, as both kinds of entry count before they decide.
int fault_calls(const char* function) {
    Function f = static_cast<Function>(function_index(function));
    if (is_unlocked(f)) return unlocked[f].calls.load();
    std::lock_guard<std::mutex> lock(state_mutex);
    return calls[f];
}

int fault_live_actions() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return live_count;
}

// Covers file actions and attributes together, plus any init for which the live list had no room.
int fault_stray_destroys() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return stray_destroys;
}

int fault_live_attrs() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return live_attrs;
}

// Points at the live buffer, not a copy: later traced calls extend it and fault_reset empties it.
const char* fault_trace() { return trace; }

int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("init");
    int err = enter(Init);
    if (err == 0) err = real<int (*)(posix_spawn_file_actions_t*)>(Init)(actions);
    // Only a successful init is recorded, whether the failure was armed or came from libc, because
    // a failed one leaves nothing to destroy.
    if (err == 0) {
        if (live_count < max_live) live[live_count++] = actions;
        else ++stray_destroys;  // more live objects than a test can mean to hold
    }
    return finish(err);
}

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd, const char* path,
                                     int flags, mode_t mode) {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Written before the fault is decided, so a refused call is in the trace as well. Flags and
    // mode are octal: O_WRONLY|O_CREAT|O_TRUNC with mode 0644 on "out" as fd 1 gives "addopen 1
    // out 1101 644".
    append_trace("addopen %d %s %o %o", fd, path, static_cast<unsigned>(flags), static_cast<unsigned>(mode));
    int err = enter(AddOpen);
    if (err == 0)
        err = real<int (*)(posix_spawn_file_actions_t*, int, const char*, int, mode_t)>(AddOpen)(
            actions, fd, path, flags, mode);
    return finish(err);
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int newfd) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("adddup2 %d %d", fd, newfd);
    int err = enter(AddDup2);
    if (err == 0) err = real<int (*)(posix_spawn_file_actions_t*, int, int)>(AddDup2)(actions, fd, newfd);
    return finish(err);
}

int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t* actions, int fd) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("addclose %d", fd);
    int err = enter(AddClose);
    if (err == 0) err = real<int (*)(posix_spawn_file_actions_t*, int)>(AddClose)(actions, fd);
    return finish(err);
}

int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* actions) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("destroy");
    // Counted directly and not through enter(), so arming a destroy has no effect and the real one
    // runs each time.
    ++calls[Destroy];
    forget(actions);
    return finish(real<int (*)(posix_spawn_file_actions_t*)>(Destroy)(actions));
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    std::unique_lock<std::mutex> lock(state_mutex);
    append_trace("spawnp %s", file);
    int err = enter(Spawnp);
    if (err != 0) return finish(err);
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]);
    // Looked up before the unlock, as the cache in real() relies on the lock.
    Fn spawn = real<Fn>(Spawnp);
    lock.unlock();  // the start can take a while; nothing here needs the lock
    err = spawn(pid, file, actions, attr, argv, envp);
    // finish() writes to the trace, so the lock has to be held again.
    lock.lock();
    return finish(err);
}

int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("addchdir %s", path);
    int err = enter(AddChdir);
    if (err == 0) err = real<int (*)(posix_spawn_file_actions_t*, const char*)>(AddChdir)(actions, path);
    return finish(err);
}

int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("addclosefrom %d", from);
    int err = enter(AddClosefrom);
    if (err == 0) err = real<int (*)(posix_spawn_file_actions_t*, int)>(AddClosefrom)(actions, from);
    return finish(err);
}

int posix_spawnattr_init(posix_spawnattr_t* attr) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("attrinit");
    int err = enter(AttrInit);
    if (err == 0) err = real<int (*)(posix_spawnattr_t*)>(AttrInit)(attr);
    if (err == 0) ++live_attrs;
    return finish(err);
}

int posix_spawnattr_destroy(posix_spawnattr_t* attr) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("attrdestroy");
    ++calls[AttrDestroy];
    // Attributes are only counted, not remembered by address, so a destroy is stray only when none
    // is live.
    if (live_attrs > 0) --live_attrs;
    else ++stray_destroys;
    return finish(real<int (*)(posix_spawnattr_t*)>(AttrDestroy)(attr));
}

int posix_spawnattr_setflags(posix_spawnattr_t* attr, short flags) {
    std::lock_guard<std::mutex> lock(state_mutex);
    append_trace("setflags %#x", static_cast<unsigned>(flags));
    int err = enter(AttrSetflags);
    if (err == 0) err = real<int (*)(posix_spawnattr_t*, short)>(AttrSetflags)(attr, flags);
    return finish(err);
}

// Not traced: a wait makes many of them.
// Resolved at load, before any thread: a lookup inside the interceptor would race as its lock does.
static int (*poll_for_real)(pollfd*, nfds_t, const timespec*, const sigset_t*);
__attribute__((constructor)) static void resolve_ppoll() {
    poll_for_real = reinterpret_cast<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>(dlsym(RTLD_NEXT, "ppoll"));
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    if (!poll_for_real) resolve_ppoll();  // a call from another library's constructor
    int err = enter_unlocked(Ppoll);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return poll_for_real(fds, count, timeout, mask);
}


// The library's own start path: its child's stack, the fallback's start and
// the copy of a pipe end above the standard streams. Not traced.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    std::unique_lock<std::mutex> lock(state_mutex);
    int err = enter(Mmap);
    using Fn = void* (*)(void*, size_t, int, int, int, off_t);
    Fn map = real<Fn>(Mmap);
    lock.unlock();
    if (err != 0) {
        errno = err;
        // mmap reports failure with MAP_FAILED, not a null pointer, and callers test for that
        // value.
        return MAP_FAILED;
    }
    return map(addr, length, prot, flags, fd, offset);
}

int mprotect(void* addr, size_t length, int prot) {
    std::unique_lock<std::mutex> lock(state_mutex);
    int err = enter(Mprotect);
    using Fn = int (*)(void*, size_t, int);
    Fn protect = real<Fn>(Mprotect);
    lock.unlock();
    if (err != 0) {
        errno = err;
        return -1;
    }
    return protect(addr, length, prot);
}

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    void* parent_tid = va_arg(ap, void*);  // read whatever the flags say, as libc's own may
    void* tls = va_arg(ap, void*);
    void* child_tid = va_arg(ap, void*);
    va_end(ap);
    std::unique_lock<std::mutex> lock(state_mutex);
    int err = enter(Clone);
    using Fn = int (*)(int (*)(void*), void*, int, void*, ...);
    Fn start = real<Fn>(Clone);
    // Must come before the start: a child made while the mutex is held would find it locked, in
    // shared or copied memory alike, and block at its first intercepted call that takes it.
    lock.unlock();
    if (err != 0) {
        errno = err;
        return -1;
    }
    return start(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

// Only F_DUPFD_CLOEXEC counts and can fail: the other commands pass untouched.
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    // Read as a long, so a pointer argument such as F_SETLK's passes through whole, as does an
    // int.
    long value = va_arg(ap, long);
    va_end(ap);
    static auto forward = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, "fcntl"));
    if (cmd == F_DUPFD_CLOEXEC) {
        // Held only for the count; the block ends before the call is forwarded.
        std::unique_lock<std::mutex> lock(state_mutex);
        if (int err = enter(Fcntl); err != 0) {
            errno = err;
            return -1;
        }
    }
    return forward(fd, cmd, value);
}

// Resolved once at load, so no lookup runs inside an allocation or a syscall.
static long (*real_syscall)(long, ...);
static int (*real_waitid)(idtype_t, id_t, siginfo_t*, int);
__attribute__((constructor)) static void resolve_unlocked() {
    real_syscall = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    real_waitid = reinterpret_cast<int (*)(idtype_t, id_t, siginfo_t*, int)>(dlsym(RTLD_NEXT, "waitid"));
}

// Only pidfd_open counts and can fail: every other number passes untouched,
// with six words as libc's own syscall takes whatever the call. Without the
// lock, as libc may call these from inside a lookup that holds it.
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a) arg = va_arg(ap, long);
    va_end(ap);
    int err = number == SYS_pidfd_open ? enter_unlocked(PidfdOpen) : 0;
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (!real_syscall) resolve_unlocked();  // a call from another library's constructor
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    int err = enter_unlocked(Waitid);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (!real_waitid) resolve_unlocked();
    return real_waitid(type, id, info, options);
}

// Allocation faults, epoll_pwait2 and a syscall refused for good: the heap
// calls take no lock, as dlsym calls them under the lock above.
}

namespace {

// Shared by malloc, calloc and realloc, and separate from the countdown that fault_arm("realloc")
// sets.
std::atomic<int> alloc_countdown{0};  // 0: not armed
std::atomic<int> alloc_calls{0};
std::atomic<int> epoll_pwait2_calls{0}, epoll_wait_calls{0};
std::atomic<int> epoll_pwait2_error{0};

// True for the allocation to refuse.
bool alloc_refused() {
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    // Armed with 2, the first allocation takes the countdown to 1 and passes, and the second takes
    // it to 0 and is refused. After that it stays at 0, so one arming refuses one allocation.
    int left = alloc_countdown.load(std::memory_order_relaxed);
    while (left > 0 && !alloc_countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

}  // namespace

extern "C" {

// glibc's own entry points. Finding the real functions with dlsym could itself allocate and come
// straight back into these wrappers.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void fault_arm_alloc(int nth_call) {
    alloc_calls = 0;
    alloc_countdown = nth_call;
}

int fault_alloc_calls() { return alloc_calls; }

void* malloc(size_t size) {
    if (alloc_refused()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (alloc_refused()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

// Not traced: the heap is used everywhere.
void* realloc(void* block, size_t size) {
    // Three checks in turn: the size threshold, the shared allocation countdown, then the one
    // armed by name. A refusal at one keeps the call out of the later ones' counts. In each case
    // the old block is untouched and still the caller's.
    size_t from = refuse_realloc_from;
    if (from != 0 && size >= from) {
        ++refused_reallocs;
        errno = ENOMEM;
        return nullptr;
    }
    // A size of 0 is a request to free in glibc, so it is neither counted nor refused here.
    if (size != 0 && alloc_refused()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (int err = enter_unlocked(Realloc); err != 0) {
        errno = err;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

// The error stays in force for every later call until this is called with 0. Both epoll counters
// restart as well.
void fault_epoll_pwait2(int error) {
    epoll_pwait2_error = error;
    epoll_pwait2_calls = epoll_wait_calls = 0;
}

int fault_epoll_pwait2_calls() { return epoll_pwait2_calls; }
int fault_epoll_wait_calls() { return epoll_wait_calls; }

int epoll_pwait2(int epfd, epoll_event* events, int max, const timespec* timeout, const sigset_t* mask) {
    epoll_pwait2_calls.fetch_add(1);
    if (int err = epoll_pwait2_error.load(); err != 0) {
        errno = err;
        return -1;
    }
    static auto forward = reinterpret_cast<int (*)(int, epoll_event*, int, const timespec*, const sigset_t*)>(
        dlsym(RTLD_NEXT, "epoll_pwait2"));
    return forward(epfd, events, max, timeout, mask);
}

int epoll_wait(int epfd, epoll_event* events, int max, int timeout) {
    // Waits without a time limit (a negative timeout) are forwarded but not counted.
    if (timeout >= 0) epoll_wait_calls.fetch_add(1);
    static auto forward = reinterpret_cast<int (*)(int, epoll_event*, int, int)>(dlsym(RTLD_NEXT, "epoll_wait"));
    return forward(epfd, events, max, timeout);
}

// Unlike the other faults this can't be undone: a seccomp filter stays for the life of the process
// and passes to its children, through exec too. It also reaches system calls that don't go through
// the wrappers here.
int fault_refuse_syscall(long number, int error) {
    // Jump counts are relative to the next instruction. A matching architecture skips 1, over the
    // first ALLOW, to load the number; another one is allowed, as its numbers mean different
    // calls. A matching number skips 0 and gets the errno; any other skips 1 to the final ALLOW.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The kernel accepts a filter from an unprivileged process only once this is set.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    // TSYNC puts the filter on all threads, not just this one. The result is 0 on success, -1 with
    // errno, or the id of a thread that could not be brought in line, so test for 0 and not for a
    // negative value.
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program));
}
}
