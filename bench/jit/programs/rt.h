// Freestanding start-up for the benchmark programs: no C library, only the
// write and exit system calls (aarch64 numbers on the guest, the host's own
// when built natively).
#pragma once
typedef unsigned long size_t;
typedef unsigned long uint64_t;
typedef unsigned int uint32_t;

#if defined(__aarch64__)
static inline long sys3(long n, long a, long b, long c) {
    register long x8 __asm__("x8") = n, x0 __asm__("x0") = a, x1 __asm__("x1") = b, x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
#define SYS_WRITE 64
#define SYS_EXIT 93
#else
static inline long sys3(long n, long a, long b, long c) {
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}
#define SYS_WRITE 1
#define SYS_EXIT 60
#endif

static void put_str(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    sys3(SYS_WRITE, 1, (long)s, (long)n);
}

static void put_hex(uint64_t v) {
    char buf[19];
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < 16; i++) buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
    buf[18] = '\n';
    sys3(SYS_WRITE, 1, (long)buf, 19);
}

int bench_main(void);

__attribute__((noreturn, used)) void _start_c(void) {
    int rc = bench_main();
    sys3(SYS_EXIT, rc, 0, 0);
    __builtin_unreachable();
}

#if defined(__aarch64__)
__asm__(".global _start\n_start:\n mov x29, #0\n bl _start_c\n");
#else
__asm__(".global _start\n_start:\n xor %rbp, %rbp\n and $-16, %rsp\n call _start_c\n");
#endif

// Compilers may emit calls to these even without a C library.
void* memset(void* d, int c, size_t n) {
    unsigned char* p = (unsigned char*)d;
    while (n--) *p++ = (unsigned char)c;
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    unsigned char* p = (unsigned char*)d;
    const unsigned char* q = (const unsigned char*)s;
    while (n--) *p++ = *q++;
    return d;
}
