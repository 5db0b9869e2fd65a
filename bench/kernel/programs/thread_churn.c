// Starts and joins N threads one after another (argv[1], default 300)
// after growing its memory to argv[2] MiB (default 64, touched, so that
// it is resident), and prints the microseconds a thread's start and end
// took on average.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void* body(void* arg) { return arg; }

int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 300;
    const long mib = argc > 2 ? atol(argv[2]) : 64;
    char* heap = malloc((size_t)mib << 20);
    if (!heap) return 1;
    memset(heap, 1, (size_t)mib << 20);
    pthread_t t;
    // (One untimed, for the first thread's own costs.)
    if (pthread_create(&t, NULL, body, NULL) != 0 || pthread_join(t, NULL) != 0) return 1;
    double start = now_us();
    for (long i = 0; i < n; i++) {
        if (pthread_create(&t, NULL, body, NULL) != 0 || pthread_join(t, NULL) != 0) {
            perror("thread");
            return 1;
        }
    }
    printf("thread us %f\n", (now_us() - start) / (double)n);
    return heap[12345] == 1 ? 0 : 1;
}
