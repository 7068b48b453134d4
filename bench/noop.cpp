// SPDX-License-Identifier: MIT
// The smallest program a launch can start: no libc, no dynamic loader, no
// start-up code; its entry point calls exit_group(0) directly.
asm(R"(
    .globl _start
    .type _start, @function
_start:
    movl $231, %eax
    xorl %edi, %edi
    syscall
)");
