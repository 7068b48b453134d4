// SPDX-License-Identifier: MIT
// The raw clone3 entry the child start uses. Internal: not installed.
#ifndef SYSSPAWN_CLONE3_TRAMPOLINE_H
#define SYSSPAWN_CLONE3_TRAMPOLINE_H

#include <cstddef>

extern "C" {
// clone3(args, size); in the child, on the stack the args name, calls
// fn(arg) and exits with what it returns. The parent gets the child's pid or
// -errno. Only for flags that give the child a stack of its own.
long sysspawn_clone3(void* args, size_t size, int (*fn)(void*), void* arg);
// The same through clone(flags, stack_top, pidfd): no tid, no TLS. With
// CLONE_PIDFD the kernel writes the pidfd to *pidfd (clone's parent_tid slot,
// rdx), so fn and arg travel in r8 (tls, unread without CLONE_SETTLS) and r9.
long sysspawn_clone(unsigned long flags, void* stack_top, int* pidfd, int (*fn)(void*), void* arg);
}

#endif
