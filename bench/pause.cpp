// SPDX-License-Identifier: MIT
// A child that waits for a signal and costs almost nothing while it does: no
// libc, no dynamic loader; pause(2) in a loop until a signal ends it.
asm(R"(
    .globl _start
    .type _start, @function
_start:
    movl $34, %eax
    syscall
    jmp _start
)");
