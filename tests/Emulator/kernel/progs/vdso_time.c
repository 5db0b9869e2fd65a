// The C library's clock calls with the vdso in place: the dynamic loader
// lists the vdso among the loaded objects and the times agree with the
// system calls.
#define _GNU_SOURCE
#include <link.h>
#include <stdio.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// The callback clears the caller's word when a loaded object sits at the vdso's address, so main
// reads a zero left in its probe as found. The library's clock results are then compared with raw
// system calls and with one another.
static int vdso_listed(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (info->dlpi_addr == *(unsigned long*)data) *(unsigned long*)data = 0;
    return 0;
}

static long long ns(const struct timespec* t) { return t->tv_sec * 1000000000ll + t->tv_nsec; }

int main(void) {
    unsigned long base = getauxval(AT_SYSINFO_EHDR);
    printf("vdso given %d\n", base != 0);
    unsigned long probe = base;
    dl_iterate_phdr(vdso_listed, &probe);
    printf("vdso loaded %d\n", base != 0 && probe == 0);
    int in_order = 1;
    for (int i = 0; i < 100; i++) {
        struct timespec a, v, b;
        // The library's reading is bracketed by two raw calls; any step backwards in the 100
        // rounds clears the flag for good.
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &a);
        clock_gettime(CLOCK_MONOTONIC, &v);
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &b);
        if (ns(&a) > ns(&v) || ns(&v) > ns(&b)) in_order = 0;
    }
    printf("monotonic in order %d\n", in_order);
    struct timespec rt, res, sres;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    clock_gettime(CLOCK_REALTIME, &rt);
    // gettimeofday ran first, so a second may turn in between: 9 then 10 still agrees, 10 then 9
    // does not.
    printf("seconds agree %d\n", rt.tv_sec - tv.tv_sec >= 0 && rt.tv_sec - tv.tv_sec <= 1);
    clock_getres(CLOCK_MONOTONIC, &res);
    syscall(SYS_clock_getres, CLOCK_MONOTONIC, &sres);
    printf("resolution as the call %d\n", res.tv_sec == sres.tv_sec && res.tv_nsec == sres.tv_nsec);
    printf("bad clock %d\n", clock_gettime(1000, &rt));
    return 0;
}
