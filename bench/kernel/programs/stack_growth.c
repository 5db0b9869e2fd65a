// Grows the main stack down to DEPTH MiB below main's frame (argv[1],
// default 7) by a recursion whose every frame touches its own page, so the
// stack grows a page at a time, and prints how long that took; then the
// same recursion over the stack already grown, the cost of the calls alone.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static char* floor_at;

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// (A frame of less than a page: each page below main's is touched.)
__attribute__((noinline)) static long down(long n) {
    volatile char pad[3900];
    pad[0] = (char)n;
    if ((char*)pad <= floor_at) return pad[0];
    return down(n + 1) + pad[0];
}

int main(int argc, char** argv) {
    const long mib = argc > 1 ? atol(argv[1]) : 7;
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (rlim_t)(mib + 8) << 20) {
        rl.rlim_cur = (rlim_t)(mib + 8) << 20;
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_STACK, &rl);
    }
    floor_at = (char*)__builtin_frame_address(0) - (mib << 20);
    double t0 = now_us();
    long a = down(0);
    double t1 = now_us();
    long b = down(0);
    double t2 = now_us();
    printf("grow us %.0f\nagain us %.0f\nsame %d\n", t1 - t0, t2 - t1, a == b);
    return 0;
}
