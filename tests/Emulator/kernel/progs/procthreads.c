// /proc lists processes, not their threads; a thread's own directory is
// still reached by its id, and under its process's task/.
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

// The worker blocks reading this pipe, which stays empty until main has finished looking, so the
// thread's /proc entries exist throughout the checks.
static int fds[2];
// Zero until the worker stores its id; main spins on it, and volatile makes each pass read it
// again.
static volatile int tid;

static void* worker(void* arg) {
    (void)arg;
    tid = (int)syscall(SYS_gettid);
    char c;
    if (read(fds[0], &c, 1) != 1) return (void*)1;
    return 0;
}

int main(void) {
    if (pipe(fds) != 0) return 2;
    pthread_t t;
    if (pthread_create(&t, 0, worker, 0) != 0) return 3;
    while (!tid) sched_yield();
    int self_listed = 0, thread_listed = 0;
    DIR* d = opendir("/proc");
    if (!d) return 4;
    for (struct dirent* e; (e = readdir(d));) {
        // Names that are not numbers give 0, which matches neither id.
        int id = atoi(e->d_name);
        if (id == getpid()) self_listed = 1;
        if (id == tid) thread_listed = 1;
    }
    closedir(d);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", tid);
    int stat_id = 0;
    FILE* f = fopen(path, "r");
    if (f) {
        // Neither -1 nor the 0 left by a failed open can equal a thread id, so both print as 0.
        if (fscanf(f, "%d", &stat_id) != 1) stat_id = -1;
        fclose(f);
    }
    snprintf(path, sizeof path, "/proc/%d/task/%d", getpid(), tid);
    int in_task = access(path, F_OK) == 0;
    int listed_in_task = 0, others_in_task = 0;
    d = opendir("/proc/self/task");
    if (!d) return 6;
    for (struct dirent* e; (e = readdir(d));) {
        int id = atoi(e->d_name);
        if (id == getpid() || id == tid)
            listed_in_task++;
        else if (id)
            others_in_task++;
    }
    closedir(d);
    printf("process listed %d, thread listed %d, thread's stat names it %d, under task/ %d, task/ lists %d and %d "
           "others\n",
           self_listed, thread_listed, stat_id == tid, in_task, listed_in_task, others_in_task);
    // Ends the worker's read; without this byte the join would wait forever.
    if (write(fds[1], "x", 1) != 1) return 5;
    pthread_join(t, 0);
    return 0;
}
