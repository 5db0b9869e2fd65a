// Reads /proc/self/status N times (argv[1], default 2000), each an open, a
// read of the whole file and a close, and prints the microseconds a read
// took on average; then the same of /proc/self/statm, a file with no count
// across the processes, for the cost the rest of the path has.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double per_read(const char* path, long n) {
    static char buf[8192];
    double start = now_us();
    for (long i = 0; i < n; i++) {
        int fd = open(path, O_RDONLY);
        if (fd < 0 || read(fd, buf, sizeof buf) <= 0) {
            perror(path);
            exit(1);
        }
        close(fd);
    }
    return (now_us() - start) / (double)n;
}

int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 2000;
    // (A first read of each, untimed, for the lookups' first costs.)
    per_read("/proc/self/status", 1);
    per_read("/proc/self/statm", 1);
    printf("status us %f\n", per_read("/proc/self/status", n));
    printf("statm us %f\n", per_read("/proc/self/statm", n));
    return 0;
}
