// The SigQ line of /proc/self/status counts the signal records queued for
// the user of the process: on any of its threads, for the process, and for
// its other processes, and not those of another user's; each taken drops
// the count by one. The lines tell how far the count moved from before.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static long queued(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long n = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "SigQ:", 5) == 0) n = strtol(line + 5, 0, 10);
    if (f) fclose(f);
    return n;
}

static void queue(pid_t pid, int sig, int n) {
    union sigval v = {0};
    for (int i = 0; i < n; i++) sigqueue(pid, sig, v);
}

static pthread_barrier_t queued_b, done_b;
static long worker_tid;

static void* worker(void* arg) {
    (void)arg;
    union sigval v = {0};
    siginfo_t si = {0};
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_value = v;
    worker_tid = syscall(SYS_gettid);
    for (int i = 0; i < 2; i++) syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), SIGRTMIN + 2, &si);
    pthread_barrier_wait(&queued_b);
    pthread_barrier_wait(&done_b);
    return 0;
}

// A child that queues `n` to itself (as user `uid`, when not -1), tells
// the parent, and waits to be let go.
static pid_t child(int n, int uid, int* let_go) {
    int ready[2], go[2];
    pipe(ready);
    pipe(go);
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        if (uid >= 0 && setuid((uid_t)uid) != 0) _exit(3);
        queue(getpid(), SIGRTMIN + 3, n);
        char c = 1;
        write(ready[1], &c, 1);
        read(go[0], &c, 1);
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    *let_go = go[1];
    return pid;
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    sigset_t rt;
    sigemptyset(&rt);
    for (int s = SIGRTMIN; s <= SIGRTMIN + 3; s++) sigaddset(&rt, s);
    sigprocmask(SIG_BLOCK, &rt, 0);
    const long base = queued();
    queue(getpid(), SIGRTMIN, 3);
    printf("3 queued for the process: %ld\n", queued() - base);
    pthread_barrier_init(&queued_b, 0, 2);
    pthread_barrier_init(&done_b, 0, 2);
    pthread_t t;
    pthread_create(&t, 0, worker, 0);
    pthread_barrier_wait(&queued_b);
    printf("and 2 for another thread: %ld\n", queued() - base);
    int go_same, go_other;
    pid_t same = child(4, -1, &go_same);
    printf("and 4 in a child: %ld\n", queued() - base);
    pid_t other = child(5, 65534, &go_other);
    printf("and 5 in a child of another user: %ld\n", queued() - base);
    siginfo_t si;
    struct timespec none = {0, 0};
    sigtimedwait(&rt, &si, &none);
    printf("one taken: %ld\n", queued() - base);
    close(go_same);
    close(go_other);
    waitpid(same, 0, 0);
    waitpid(other, 0, 0);
    printf("the children reaped: %ld\n", queued() - base);
    pthread_barrier_wait(&done_b);
    pthread_join(t, 0);
    // The join returns once the thread has cleared its id, which comes
    // before its records are dropped (on Linux too): the count is read once
    // the thread is gone from the process's task folder.
    char task[64];
    snprintf(task, sizeof task, "/proc/self/task/%ld", worker_tid);
    for (int i = 0; i < 10000 && access(task, F_OK) == 0; i++) usleep(1000);
    printf("the thread ended: %ld\n", queued() - base);
    return 0;
}
