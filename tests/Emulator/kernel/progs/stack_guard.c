// A thread that runs off the end of its stack, and one that reads below
// it, hit the C library's guard page: SIGSEGV with SEGV_ACCERR at an
// address inside the guard, on the thread's alternate stack.
#define _GNU_SOURCE
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Each thread has its own bounds, a half-open range that run() fills in before it provokes the
// fault, since handler() compares the address with them.
static __thread char* guard_lo;
static __thread char* guard_hi;
static __thread sigjmp_buf back;

static void handler(int sig, siginfo_t* si, void* uc) {
    (void)uc;
    char* a = (char*)si->si_addr;
    char line[128];
    int n = snprintf(line, sizeof line, " signal %d code %d in the guard %d\n", sig, si->si_code,
                     a >= guard_lo && a < guard_hi);
    write(1, line, (size_t)n);
    // Returning instead would repeat the faulting access. The jump makes sigsetjmp in run() give
    // 1, and restores the mask saved there, so SIGSEGV is no longer blocked.
    siglongjmp(back, 1);
}

__attribute__((noinline)) static long deeper(long n) {
    volatile char frame[512];
    frame[0] = (char)n;
    // The addition after the call needs this level's volatile frame, so levels pile up: at 512
    // bytes or more each, 128 KiB is gone within 256 of them.
    return deeper(n + 1) + frame[0];
}

static void* run(void* arg) {
    // The alternate stack is set per thread; without it the handler would have no room once
    // recursion has used up the thread's own.
    stack_t ss = {.ss_sp = malloc(1 << 16), .ss_size = 1 << 16};
    sigaltstack(&ss, NULL);
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    void* lo;
    size_t size, guard;
    pthread_attr_getstack(&a, &lo, &size);
    pthread_attr_getguardsize(&a, &guard);
    // The stack's lowest usable address is also the guard's exclusive end, so the read at guard_hi
    // - 16 lands inside the guard.
    guard_hi = (char*)lo;
    guard_lo = (char*)lo - guard;
    if (sigsetjmp(back, 1) == 0) {
        puts(strcmp((const char*)arg, "read") == 0 ? "read below the stack" : "recursion");
        fflush(stdout);
        if (strcmp((const char*)arg, "read") == 0)
            printf("read %d\n", *(volatile char*)(guard_hi - 16));
        else
            printf("returned %ld\n", deeper(0));
    }
    return NULL;
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, NULL);
    static const char* whats[] = {"recursion", "read"};
    for (int i = 0; i < 2; i++) {
        const char* what = whats[i];
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 128 << 10);
        pthread_attr_setguardsize(&attr, 4096);
        pthread_t t;
        pthread_create(&t, &attr, run, (void*)what);
        pthread_join(t, NULL);
    }
    puts("done");
    return 0;
}
