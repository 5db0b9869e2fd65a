// A thread's state in /proc/PID/task/TID/stat: S while it sleeps in a call
// (a read of an empty pipe, a wait for a child, a futex wait of a mutex, a
// condition, a semaphore or a join), R while it runs, also all through
// calls that never have to wait and once it has woken.  A program that
// waits to see another thread asleep takes that for a sign that its call
// has begun.
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The stat line of a path, its fields after the name in f[0..] (f[0] the
// state): their count, or -1 where it cannot be read.
static int stat_fields(const char* path, char f[52][24]) {
    char buf[1024];
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    int n = (int)read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    if (!p) return -1;
    int count = 0;
    for (char* w = strtok(p + 1, " \n"); w && count < 52; w = strtok(0, " \n")) snprintf(f[count++], 24, "%s", w);
    return count;
}

static char state_at(const char* path) {
    char f[52][24];
    return stat_fields(path, f) > 0 ? f[0][0] : '?';
}

static char state_of(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)getpid(), (int)tid);
    return state_at(path);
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

// ---- futex waits: each thread sleeps in one, is woken, then spins ----

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static sem_t sem;
static unsigned futex_word;
static volatile int go, woke;
static pthread_t joinee;
static int joinee_pipe[2];

static void wait_mutex(void) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
}
static void wake_mutex(void) { pthread_mutex_unlock(&mutex); }

static void wait_cond(void) {
    pthread_mutex_lock(&mutex);
    while (!go) pthread_cond_wait(&cond, &mutex);
    pthread_mutex_unlock(&mutex);
}
static void wake_cond(void) {
    pthread_mutex_lock(&mutex);
    go = 1;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

static void wait_sem(void) { sem_wait(&sem); }
static void wake_sem(void) { sem_post(&sem); }

static void wait_futex(void) {
    while (!__atomic_load_n(&futex_word, __ATOMIC_SEQ_CST)) syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 0, 0, 0, 0);
}
static void wake_futex(void) {
    __atomic_store_n(&futex_word, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &futex_word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0);
}

static void* joinee_reads(void* arg) {
    (void)arg;
    char c;
    read(joinee_pipe[0], &c, 1);
    return 0;
}
static void wait_join(void) { pthread_join(joinee, 0); }
static void wake_join(void) { write(joinee_pipe[1], "x", 1); }

static const struct futex_case {
    const char* name;
    void (*wait)(void);
    void (*wake)(void);
} futex_cases[] = {
    {"pthread_mutex_lock", wait_mutex, wake_mutex}, {"pthread_cond_wait", wait_cond, wake_cond},
    {"sem_wait", wait_sem, wake_sem},               {"FUTEX_WAIT", wait_futex, wake_futex},
    {"pthread_join", wait_join, wake_join},
};
static const struct futex_case* running_case;

static void* waits_then_spins(void* arg) {
    (void)arg;
    tid = gettid();
    running_case->wait();
    woke = 1;
    while (!stop) {
    }
    return 0;
}

static pthread_t start(void* (*fn)(void*));

static void futex_waits(void) {
    sem_init(&sem, 0, 0);
    pipe(joinee_pipe);
    for (size_t i = 0; i < sizeof futex_cases / sizeof futex_cases[0]; i++) {
        const struct futex_case* c = running_case = &futex_cases[i];
        stop = go = woke = 0;
        if (c->wait == wait_mutex) pthread_mutex_lock(&mutex);
        if (c->wait == wait_join) pthread_create(&joinee, 0, joinee_reads, 0);
        pthread_t t = start(waits_then_spins);
        int slept = seen_asleep(tid);
        c->wake();
        while (!woke) sched_yield();
        int asleep = 0, looks = 200;
        for (int k = 0; k < looks; k++) asleep += state_of(tid) == 'S';
        stop = 1;
        pthread_join(t, 0);
        printf("a thread in %s: seen asleep %d, woken asleep in %d of %d looks\n", c->name, slept, asleep, looks);
    }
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

    futex_waits();
    return 0;
}
