// A thread's state in /proc/PID/task/TID/stat: S while it sleeps in a call
// (a read of an empty pipe, a wait for a child), R while it runs, also all
// through calls that never have to wait.  A program that waits to see
// another thread asleep takes that for a sign that its call has begun.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char state_of(pid_t tid) {
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)getpid(), (int)tid);
    FILE* f = fopen(path, "r");
    if (!f) return '?';
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    return p && p[1] == ' ' ? p[2] : '?';
}

// Looks (bounded) until the thread sleeps.
static int seen_asleep(pid_t tid) {
    for (int i = 0; i < 4000; i++) {
        if (state_of(tid) == 'S') return 1;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, 0);
    }
    return 0;
}

static int pipe_fds[2];
static volatile int stop;
static volatile pid_t tid;

// Writes a byte into its pipe and reads it back, over and over: neither
// call ever waits.
static void* writes_and_reads_back(void* arg) {
    (void)arg;
    tid = gettid();
    char c;
    while (!stop)
        if (write(pipe_fds[1], "x", 1) != 1 || read(pipe_fds[0], &c, 1) != 1) break;
    return 0;
}

static void* reads_empty_pipe(void* arg) {
    (void)arg;
    tid = gettid();
    char c;
    read(pipe_fds[0], &c, 1);
    return 0;
}

static pid_t child;
static void* waits_for_child(void* arg) {
    (void)arg;
    tid = gettid();
    waitpid(child, 0, 0);
    return 0;
}

static pthread_t start(void* (*fn)(void*)) {
    tid = 0;
    pthread_t t;
    pthread_create(&t, 0, fn, 0);
    while (!tid) sched_yield();
    return t;
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    pipe(pipe_fds);
    pthread_t t = start(writes_and_reads_back);
    int asleep = 0, looks = 2000;
    for (int i = 0; i < looks; i++) asleep += state_of(tid) == 'S';
    stop = 1;
    pthread_join(t, 0);
    printf("a thread writing into a pipe and reading it back: asleep in %d of %d looks\n", asleep, looks);

    t = start(reads_empty_pipe);
    int slept = seen_asleep(tid);
    write(pipe_fds[1], "x", 1);
    pthread_join(t, 0);
    printf("a thread reading an empty pipe: seen asleep %d\n", slept);

    int go[2];
    pipe(go);
    child = fork();
    if (child == 0) {
        char c;
        read(go[0], &c, 1);
        _exit(0);
    }
    t = start(waits_for_child);
    slept = seen_asleep(tid);
    write(go[1], "x", 1);
    pthread_join(t, 0);
    printf("a thread waiting for its child's end: seen asleep %d\n", slept);
    return 0;
}
