// SPDX-License-Identifier: MIT
// glibc 2.36 has no clone3 wrapper, and a raw syscall(SYS_clone3) cannot be
// used for a child on a new stack: the child would return into the caller's
// C frame on a stack that holds none of it. So the child side is a few
// instructions that never return: take the function and its argument from
// registers the syscall keeps (r8, r9), call it on the new stack, exit with
// its value. The fallback's clone gets the same few instructions rather than
// glibc's clone(): sanitizer runtimes intercept that one and treat the child
// as a fork, which a child sharing the caller's memory is not. x86-64 only,
// as the library is.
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
    jz      sysspawn_clone_child
    ret
    .cfi_endproc
    .size   sysspawn_clone3, .-sysspawn_clone3

    .globl  sysspawn_clone
    .hidden sysspawn_clone
    .type   sysspawn_clone, @function
    .p2align 4
sysspawn_clone:
    .cfi_startproc
    movq    %r8, %r9
    movq    %rcx, %r8
    movl    $56, %eax
    syscall
    testq   %rax, %rax
    jz      sysspawn_clone_child
    ret
    .cfi_endproc
    .size   sysspawn_clone, .-sysspawn_clone

    .type   sysspawn_clone_child, @function
    .p2align 4
sysspawn_clone_child:
    .cfi_startproc
    .cfi_undefined rip
    xorl    %ebp, %ebp
    movq    %r9, %rdi
    callq   *%r8
    movl    %eax, %edi
    movl    $60, %eax
    syscall
    hlt
    .cfi_endproc
    .size   sysspawn_clone_child, .-sysspawn_clone_child
)");
