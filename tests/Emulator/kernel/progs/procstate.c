// A thread's state in /proc/PID/task/TID/stat: S while it sleeps in a call
// (a read of an empty pipe, a wait for a child, a futex wait of a mutex, a
// condition, a semaphore or a join, an open of a FIFO that has no writer),
// R while it runs, also all through
// calls that never have to wait and once it has woken.  A program that
// waits to see another thread asleep takes that for a sign that its call
// has begun.  A process that has ended and is not reaped yet reads Z, and
// so does a leader that ended while its other threads run, with what they
// still have (the signal actions, the leader's mask) and without what went
// (memory, pending signals).
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

// ---- ended processes and leaders ----

static void handler(int sig) { (void)sig; }

// What the stat line of `path` tells of an ended task: the state, the
// threads, what of its memory is left (size, resident set, stack), and its
// signals: pending, blocked, ignored, caught.
static void print_ended(const char* what, const char* path) {
    char f[52][24];
    int n = stat_fields(path, f);
    if (n < 36) {
        printf("%s: no stat (%d)\n", what, n);
        return;
    }
    // (Fields counted from the state, the third.)
    printf("%s: %s, threads %s, memory %s %s %s, signals %s %s %s %s, exit signal %s\n", what, f[0], f[17],
           f[20], f[21], f[25], f[28], f[29], f[30], f[31], f[35]);
}

// Whether `dir` lists the name `id`.
static int lists(const char* dir, pid_t id) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int found = 0;
    for (struct dirent* e; (e = readdir(d));) found |= atoi(e->d_name) == id;
    closedir(d);
    return found;
}

// The signal state an ended task shows: SIGUSR1 caught, SIGUSR2 ignored,
// SIGHUP and SIGUSR1 blocked, SIGUSR1 pending.
static void set_signals(void) {
    signal(SIGUSR1, handler);
    signal(SIGUSR2, SIG_IGN);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGHUP);
    sigaddset(&s, SIGUSR1);
    sigprocmask(SIG_BLOCK, &s, 0);
    raise(SIGUSR1);
}

static pid_t ended_leader;
static void* looks_at_ended_leader(void* arg) {
    (void)arg;
    char path[64], task_path[64], own[64], task_dir[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)ended_leader);
    snprintf(task_path, sizeof task_path, "/proc/%d/task/%d/stat", (int)ended_leader, (int)ended_leader);
    snprintf(own, sizeof own, "/proc/%d/task/%d/stat", (int)ended_leader, (int)gettid());
    snprintf(task_dir, sizeof task_dir, "/proc/%d/task", (int)ended_leader);
    for (int i = 0; i < 4000 && state_at(path) != 'Z'; i++) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, 0);
    }
    print_ended("a leader ended before its thread", path);
    print_ended("the same under task/", task_path);
    printf("task/ lists the leader %d and the thread %d\n", lists(task_dir, ended_leader), lists(task_dir, gettid()));
    // The process's actions are still the leader's.
    signal(SIGUSR2, handler);
    print_ended("once the thread catches SIGUSR2", path);
    char f[52][24];
    printf("the thread: %c, threads %s\n", state_at(own), stat_fields(own, f) > 17 ? f[17] : "?");
    exit(0);
}

static void ended(void) {
    int go_pipe[2];
    pipe(go_pipe);
    pid_t c = fork();
    if (c == 0) {
        set_signals();
        _exit(3);
    }
    // (Ended, and left unreaped.)
    siginfo_t info;
    waitid(P_PID, c, &info, WEXITED | WNOWAIT);
    char path[64], dir[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)c);
    print_ended("a child that ended", path);
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)c, (int)c);
    print_ended("the same under task/", path);
    snprintf(dir, sizeof dir, "/proc/%d/task", (int)c);
    char own_dir[64];
    snprintf(own_dir, sizeof own_dir, "/proc/%d/task", (int)getpid());
    snprintf(path, sizeof path, "/proc/%d/task/%d", (int)getpid(), (int)c);
    printf("it is listed in /proc %d, in its task/ %d, in its parent's task/ %d, found there %d\n", lists("/proc", c),
           lists(dir, c), lists(own_dir, c), access(path, F_OK) == 0);
    waitpid(c, 0, 0);
    snprintf(path, sizeof path, "/proc/%d/stat", (int)c);
    printf("reaped, its stat reads %c\n", state_at(path));

    c = fork();
    if (c == 0) {
        set_signals();
        ended_leader = getpid();
        pthread_t t;
        pthread_create(&t, 0, looks_at_ended_leader, 0);
        pthread_exit(0);
    }
    int status;
    waitpid(c, &status, 0);
    printf("that process ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

static const char fifo[] = "/tmp/procstate_fifo";
static void* opens_fifo(void* arg) {
    (void)arg;
    tid = gettid();
    close(open(fifo, O_RDONLY));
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

    unlink(fifo);
    mkfifo(fifo, 0600);
    t = start(opens_fifo);
    slept = seen_asleep(tid);
    close(open(fifo, O_WRONLY));
    pthread_join(t, 0);
    unlink(fifo);
    printf("a thread opening a FIFO with no writer: seen asleep %d\n", slept);

    futex_waits();
    ended();
    return 0;
}
