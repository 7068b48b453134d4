// SPDX-License-Identifier: MIT
// The stacks the library's own children run on until their execve.
// Internal: not installed.
#ifndef SYSSPAWN_CHILD_STACK_H
#define SYSSPAWN_CHILD_STACK_H

#include <cstddef>

namespace sysspawn_detail {

constexpr size_t kChildStackSize = 64 * 1024;

// The top of the calling thread's child stack (kChildStackSize below it are
// writable), or null with *err set. A thread keeps its stack until it exits,
// then gives it to a process-wide pool that the next thread's first start
// takes it from, so neither maps nor faults in anything.
char* child_stack_top(int* err);

}  // namespace sysspawn_detail

#endif
