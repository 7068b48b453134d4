// SPDX-License-Identifier: MIT
// glibc 2.36 has no clone3 wrapper, and a raw syscall(SYS_clone3) cannot be
// used for a child on a new stack: the child would return into the caller's
// C frame on a stack that holds none of it. So the child side is a few
// instructions that never return: take the function and its argument from
// registers the syscall keeps (r8, r9), call it on the new stack, exit with
// its value. x86-64 only, as the library is.
#include "clone3_trampoline.h"

#if !defined(__x86_64__)
#error "sysspawn's child start is written for x86-64"
#endif

asm(R"(
    .text
    .globl  sysspawn_clone3
    .hidden sysspawn_clone3
    .type   sysspawn_clone3, @function
    .p2align 4
sysspawn_clone3:
    .cfi_startproc
    movq    %rdx, %r8
    movq    %rcx, %r9
    movl    $435, %eax
    syscall
    testq   %rax, %rax
    jz      1f
    ret
1:
    .cfi_undefined rip
    xorl    %ebp, %ebp
    movq    %r9, %rdi
    callq   *%r8
    movl    %eax, %edi
    movl    $60, %eax
    syscall
    hlt
    .cfi_endproc
    .size   sysspawn_clone3, .-sysspawn_clone3
)");
