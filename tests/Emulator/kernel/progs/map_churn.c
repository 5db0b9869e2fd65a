// Threads that only compute beside one that changes the memory map all the
// time: maps, writes, protects, reads back, unmaps, and makes and joins
// short-lived threads (each a fresh stack mapping), also from a signal
// handler, while the computing threads take signals of their own. The
// computing threads make no system calls until told to stop; every change
// of the map must still go through, and every result is checked. With
// "exec PATH", the program then runs itself (at PATH) again while they still
// compute.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { SPINNERS = 4, ROUNDS = 150, PAGES = 3 };

static volatile int stop;
static volatile int started;
static uint64_t seeds[SPINNERS], finals[SPINNERS], counts[SPINNERS];

#define MUL 6364136223846793005ull
#define ADD 1442695040888963407ull
static uint64_t step(uint64_t x) { return x * MUL + ADD; }
// n steps at once (by squaring the step), to check a spinner's result.
static uint64_t steps(uint64_t x, uint64_t n) {
    uint64_t mul = MUL, add = ADD, acc_mul = 1, acc_add = 0;
    for (; n; n >>= 1) {
        if (n & 1) {
            acc_mul *= mul;
            acc_add = acc_add * mul + add;
        }
        add = add * mul + add;
        mul *= mul;
    }
    return x * acc_mul + acc_add;
}

static volatile int handled_maps, spinner_signals;

// Runs on the mapping thread: a map change from inside a handler.
static void map_in_handler(int sig) {
    (void)sig;
    void* p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        *(volatile char*)p = 1;
        handled_maps += munmap(p, 4096) == 0;
    }
}
// Runs on the computing threads.
static void count_signal(int sig) {
    (void)sig;
    __atomic_add_fetch(&spinner_signals, 1, __ATOMIC_SEQ_CST);
}

static void* spinner(void* arg) {
    int id = (int)(intptr_t)arg;
    uint64_t x = seeds[id], n = 0;
    __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
    while (!stop) {
        x = step(x);
        n++;
    }
    finals[id] = x;
    counts[id] = n;
    return 0;
}

static void* short_lived(void* arg) {
    // A page of its own stack, written and read.
    volatile char buf[2048];
    for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (char)(i + (intptr_t)arg);
    long sum = 0;
    for (unsigned i = 0; i < sizeof buf; i++) sum += buf[i];
    return (void*)sum;
}

int main(int argc, char** argv) {
    if (argc > 1 && !strcmp(argv[1], "again")) {
        printf("ran again\n");
        return 0;
    }
    signal(SIGUSR1, map_in_handler);
    signal(SIGUSR2, count_signal);
    pthread_t th[SPINNERS];
    for (int i = 0; i < SPINNERS; i++) {
        seeds[i] = 0x9e3779b97f4a7c15ull * (i + 1);
        pthread_create(&th[i], 0, spinner, (void*)(intptr_t)i);
    }
    while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < SPINNERS) {
    }
    int mapped = 0, protected_ok = 0, unmapped = 0, threads_ok = 0;
    long page = 4096;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned char* p = mmap(0, PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) break;
        memset(p, r & 0xff, PAGES * page);
        mapped += p[PAGES * page - 1] == (r & 0xff);
        if (mprotect(p, PAGES * page, PROT_READ) == 0 && p[page] == (r & 0xff) &&
            mprotect(p + page, page, PROT_NONE) == 0 && mprotect(p + page, page, PROT_READ | PROT_WRITE) == 0 &&
            (p[page] = 7, p[page] == 7))
            protected_ok++;
        unmapped += munmap(p, PAGES * page) == 0;
        pthread_t t;
        void* res = 0;
        long want = 0;
        for (unsigned i = 0; i < 2048; i++) want += (char)(i + r);
        if (pthread_create(&t, 0, short_lived, (void*)(intptr_t)r) == 0 && pthread_join(t, &res) == 0 &&
            (long)res == want)
            threads_ok++;
        raise(SIGUSR1);
        // (Each taken before the next is sent: a second one pending would
        // merge with the first.)
        pthread_kill(th[r % SPINNERS], SIGUSR2);
        while (__atomic_load_n(&spinner_signals, __ATOMIC_SEQ_CST) < r + 1) {
        }
    }
    if (argc > 2 && !strcmp(argv[1], "exec")) {
        // The computing threads go with the old image.
        printf("mapped %d protected %d unmapped %d threads %d in handler %d\n", mapped, protected_ok, unmapped,
               threads_ok, handled_maps);
        fflush(stdout);
        execl(argv[2], argv[0], "again", (char*)0);
        printf("exec failed\n");
        return 1;
    }
    stop = 1;
    int right = 0, ran = 0;
    for (int i = 0; i < SPINNERS; i++) {
        pthread_join(th[i], 0);
        right += steps(seeds[i], counts[i]) == finals[i];
        ran += counts[i] > 0;
    }
    printf("mapped %d protected %d unmapped %d threads %d in handler %d\n", mapped, protected_ok, unmapped,
           threads_ok, handled_maps);
    printf("spinners %d ran %d right %d signals %d\n", SPINNERS, ran, right, spinner_signals);
    return 0;
}
