// SPDX-License-Identifier: MIT
// Faults on demand in the spawn calls, for tests.
//
// Linking libfault_shim into a test program puts its definitions of
// posix_spawn_file_actions_init / _addopen / _adddup2 / _addclose / _destroy /
// _addchdir_np / _addclosefrom_np, posix_spawnattr_init / _destroy / _setflags,
// posix_spawnp, ppoll, mmap, mprotect, clone, fcntl (F_DUPFD_CLOEXEC only),
// malloc, calloc, realloc, epoll_pwait2 and epoll_wait
// in front of libc's for the whole process, the library's calls included. Each one forwards to the real call unless a failure is
// armed for it; it also counts calls and keeps a trace, so a test can see
// which actions were added and that every initialised object was destroyed.
//
// Function names are the libc names, e.g. "posix_spawn_file_actions_adddup2".
#ifndef SYSSPAWN_TEST_FAULT_SHIM_H
#define SYSSPAWN_TEST_FAULT_SHIM_H

#include <stddef.h>

extern "C" {

// Makes the nth call of `function` from now on (1 = the next one) return
// `error` without calling the real one. One failure is armed per function;
// arming again replaces it. A failing init counts as no initialisation.
void fault_arm(const char* function, int error, int nth_call);

// Makes the next `times` calls of `function` fail with `error`.
void fault_arm_times(const char* function, int error, int times);

// Makes every realloc of `at_least` bytes or more fail with ENOMEM, as a
// heap under RLIMIT_AS would; 0 (and fault_reset) lets all through.
void fault_refuse_realloc(size_t at_least);

// realloc calls refused since the last reset.
int fault_refused_reallocs();

// Disarms everything and sets all counters and the trace back to zero.
void fault_reset();

// Calls of `function` since the last reset, failed ones included.
int fault_calls(const char* function);

// File-actions objects initialised (successfully) and not destroyed yet.
int fault_live_actions();

// Attribute objects initialised (successfully) and not destroyed yet.
int fault_live_attrs();

// Destroy calls on an object that was not initialised, or destroyed twice.
int fault_stray_destroys();

// The calls since the last reset, one a line: "init", "addopen FD PATH FLAGS MODE"
// (FLAGS in octal, MODE in octal), "adddup2 FD NEWFD", "addclose FD", "destroy",
// "spawnp FILE", "addchdir PATH", "addclosefrom FD", "attrinit", "attrdestroy",
// "setflags 0xN" and, for a call that was made to fail, " -> error=N" behind it.
// Calls past the trace's fixed room, and ppoll calls, are counted but not traced.
const char* fault_trace();

// Makes the nth heap allocation from now on (malloc, calloc, or realloc to a
// nonzero size; operator new comes through malloc) fail with ENOMEM, and
// counts allocations from now. 0 disarms. Where a sanitizer or valgrind owns
// the heap calls, the shim's are never reached: fault_alloc_calls() stays 0.
void fault_arm_alloc(int nth_call);
int fault_alloc_calls();

// Makes every epoll_pwait2 call fail with `error` (0: forward again) and
// sets its count and that of epoll_wait calls with a timeout (not -1) to zero.
void fault_epoll_pwait2(int error);
int fault_epoll_pwait2_calls();
int fault_epoll_wait_calls();

// Makes system call `number` fail with `error` in every thread of the
// process and every process it starts from now on, for good (a seccomp
// filter): raw system calls included. 0, or -1 with errno.
int fault_refuse_syscall(long number, int error);
}

#endif
