// The guest's vdso: the signal return trampoline and three time functions.
// The time functions make the real system calls; the kernel keeps no time
// data for the guest to read, so there is nothing faster to do in here.

    .text

// Unwinders look up the instruction before a return address, so a signal
// frame's return address must not be the first instruction of its symbol's
// section: one nop stands in front of the trampoline.
    .section .text.sigreturn, "ax", %progbits
    .balign 4
    nop
    .globl __kernel_rt_sigreturn
    .type __kernel_rt_sigreturn, %function
__kernel_rt_sigreturn:
    mov x8, #139            // rt_sigreturn
    svc #0
    .size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

    .section .text, "ax", %progbits
    .balign 4

    .globl __kernel_clock_gettime
    .type __kernel_clock_gettime, %function
__kernel_clock_gettime:     // (clock id, struct timespec*)
    mov x8, #113
    svc #0
    ret
    .size __kernel_clock_gettime, . - __kernel_clock_gettime

    .globl __kernel_gettimeofday
    .type __kernel_gettimeofday, %function
__kernel_gettimeofday:      // (struct timeval*, struct timezone*)
    mov x8, #169
    svc #0
    ret
    .size __kernel_gettimeofday, . - __kernel_gettimeofday

    .globl __kernel_clock_getres
    .type __kernel_clock_getres, %function
__kernel_clock_getres:      // (clock id, struct timespec*)
    mov x8, #114
    svc #0
    ret
    .size __kernel_clock_getres, . - __kernel_clock_getres

    .section .note.GNU-stack, "", %progbits
