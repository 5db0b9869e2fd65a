// Open file description locks (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK):
// owned by the description, so two opens in one process conflict, a dup
// and a forked child's copy share the lock, and only the description's
// last close lets it go (a close of another descriptor of the file does
// not); they conflict with POSIX locks both ways, F_OFD_GETLK and F_GETLK
// tell an OFD holder as pid -1, l_pid must be 0; a wait ends when the
// holder lets go (an unlock, its last close) or a signal comes (EINTR).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "asleep.h"

static const char* path = "ofd_locks.dat";

static int lk(int fd, int cmd, short type, off_t start, off_t len, pid_t pid) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    fl.l_pid = pid;
    return fcntl(fd, cmd, &fl) == 0 ? 0 : -errno;
}

static int set(int fd, short type) { return lk(fd, F_OFD_SETLK, type, 0, 10, 0); }
static int posix_set(int fd, short type) { return lk(fd, F_SETLK, type, 0, 10, 0); }

static const char* type_name(short t) { return t == F_RDLCK ? "read" : t == F_WRLCK ? "write" : "none"; }

// What a lookup through `fd` with `cmd` answers for a write lock of the
// range: "none", or the holder's type, range and pid ("own" for this
// process's).
static const char* who(int fd, int cmd) {
    static char out[64];
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 10;
    if (fcntl(fd, cmd, &fl) != 0) {
        snprintf(out, sizeof out, "error %d", errno);
    } else if (fl.l_type == F_UNLCK) {
        snprintf(out, sizeof out, "none");
    } else {
        char pid[16];
        if (fl.l_pid == getpid())
            snprintf(pid, sizeof pid, "own");
        else
            snprintf(pid, sizeof pid, "%d", (int)fl.l_pid);
        snprintf(out, sizeof out, "%s %lld+%lld pid %s", type_name(fl.l_type), (long long)fl.l_start,
                 (long long)fl.l_len, pid);
    }
    return out;
}

static int fresh(void) { return open(path, O_RDWR); }

// Waits (bounded) until thread `tid` sleeps, as it does inside its wait.
static int asleep(pid_t tid) {
    char where[48];
    snprintf(where, sizeof where, "self/task/%d", (int)tid);
    return asleep_at(where);
}

struct waiter {
    int fd, cmd;
    pid_t tid;
    int answered, result;
};

static void* wait_for_lock(void* arg) {
    struct waiter* w = arg;
    __atomic_store_n(&w->tid, gettid(), __ATOMIC_SEQ_CST);
    w->result = lk(w->fd, w->cmd, F_WRLCK, 0, 10, 0);
    __atomic_store_n(&w->answered, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// A thread waits with `cmd` through a description of its own for the lock
// `holder` has; `release` lets it go.
static void waits(const char* what, int cmd, int holder, void (*release)(int)) {
    int fd = fresh();
    struct waiter w = {fd, cmd, 0, 0, 0};
    pthread_t t;
    pthread_create(&t, 0, wait_for_lock, &w);
    while (!__atomic_load_n(&w.tid, __ATOMIC_SEQ_CST)) sched_yield();
    const int slept = asleep(w.tid) && !__atomic_load_n(&w.answered, __ATOMIC_SEQ_CST);
    release(holder);
    pthread_join(t, 0);
    int probe = fresh();
    printf("%-44s waited %d, answered %d, the waiter holds it: %s\n", what, slept, w.result, who(probe, F_OFD_GETLK));
    close(probe);
    close(fd);
}

static void unlock_it(int fd) {
    set(fd, F_UNLCK);
    close(fd);
}
static void close_it(int fd) { close(fd); }

static void on_alarm(int s) { (void)s; }

int main(void) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(fd, "0123456789abcdef", 16);
    close(fd);

    // Two descriptions of one process.
    int a = fresh(), b = fresh();
    printf("%-44s %d\n", "a write lock through A", set(a, F_WRLCK));
    // (Each call in its turn: the arguments of a call are taken in no
    // order.)
    int r1 = set(b, F_WRLCK), r2 = set(b, F_RDLCK);
    printf("%-44s %d %d\n", "then through B: a write lock, a read lock", r1, r2);
    printf("%-44s %s\n", "B's F_OFD_GETLK", who(b, F_OFD_GETLK));
    printf("%-44s %s\n", "B's F_GETLK", who(b, F_GETLK));
    printf("%-44s %s\n", "A's own F_OFD_GETLK", who(a, F_OFD_GETLK));
    r1 = set(a, F_RDLCK), r2 = set(b, F_RDLCK);
    printf("%-44s %d %d\n", "read locks through both", r1, r2);
    set(b, F_UNLCK);

    // A dup is the same description.
    set(a, F_WRLCK);
    int d = dup(a);
    r1 = set(d, F_WRLCK);
    printf("%-44s %d, F_OFD_GETLK: %s\n", "a dup of A takes the lock again", r1, who(d, F_OFD_GETLK));
    close(d);
    printf("%-44s %s\n", "the dup closed, B sees", who(b, F_OFD_GETLK));
    close(b);
    b = fresh();
    printf("%-44s %s\n", "B closed and opened again, it sees", who(b, F_OFD_GETLK));
    close(a);
    printf("%-44s %s", "A closed, B sees", who(b, F_OFD_GETLK));
    printf(", locks %d\n", set(b, F_WRLCK));
    close(b);

    // A forked child's copy is the same description: it shares the lock,
    // its exit leaves it, its unlock lets it go.
    a = fresh();
    set(a, F_WRLCK);
    int report[2];
    pipe(report);
    pid_t c = fork();
    if (c == 0) {
        int own = fresh();
        char line[160];
        int shared = set(a, F_WRLCK), mine = set(own, F_WRLCK), posix = posix_set(own, F_WRLCK);
        snprintf(line, sizeof line, "%-44s %d, own open %d, a POSIX lock %d\n", "the child locks through the copy",
                 shared, mine, posix);
        write(report[1], line, strlen(line));
        _exit(0);
    }
    waitpid(c, 0, 0);
    char line[256];
    ssize_t n = read(report[0], line, sizeof line - 1);
    line[n > 0 ? n : 0] = 0;
    fputs(line, stdout);
    b = fresh();
    printf("%-44s %s\n", "the child ended, B sees", who(b, F_OFD_GETLK));
    c = fork();
    if (c == 0) _exit(set(a, F_UNLCK) == 0 ? 0 : 1);
    int st;
    waitpid(c, &st, 0);
    printf("%-44s %d, B sees %s\n", "a child unlocks through its copy", WEXITSTATUS(st), who(b, F_OFD_GETLK));
    close(b);
    close(a);

    // OFD and POSIX locks conflict both ways, in one process too.
    a = fresh(), b = fresh();
    r1 = posix_set(a, F_WRLCK), r2 = set(b, F_WRLCK);
    printf("%-44s %d, an OFD lock through B %d\n", "a POSIX lock through A", r1, r2);
    printf("%-44s %s\n", "B's F_OFD_GETLK", who(b, F_OFD_GETLK));
    posix_set(a, F_UNLCK);
    r1 = set(b, F_WRLCK), r2 = posix_set(a, F_WRLCK);
    printf("%-44s %d, a POSIX lock through A %d\n", "an OFD lock through B", r1, r2);
    printf("%-44s %s\n", "A's F_GETLK", who(a, F_GETLK));
    // The POSIX rule of closes does not reach an OFD lock.
    int other = fresh();
    close(other);
    printf("%-44s %s\n", "another descriptor closed, A's F_GETLK", who(a, F_GETLK));
    close(a);
    close(b);

    // l_pid must be 0; a read lock needs a readable description.
    a = fresh();
    r1 = lk(a, F_OFD_SETLK, F_WRLCK, 0, 10, 1), r2 = lk(a, F_OFD_SETLKW, F_WRLCK, 0, 10, 1);
    int r3 = lk(a, F_OFD_GETLK, F_WRLCK, 0, 10, 1);
    b = fresh();
    printf("%-44s %d %d %d, locked %s\n", "l_pid 1: F_OFD_SETLK, F_OFD_SETLKW, GETLK", r1, r2, r3, who(b, F_OFD_GETLK));
    close(b);
    int wo = open(path, O_WRONLY);
    r1 = set(wo, F_RDLCK), r2 = set(a, 7), r3 = lk(a, F_OFD_SETLK, F_WRLCK, -1, 10, 0);
    printf("%-44s %d, bad type %d, a negative start %d\n", "a read lock, write-only", r1, r2, r3);
    close(wo);
    close(a);

    // F_OFD_SETLKW waits for the holder, in the same process.
    a = fresh();
    set(a, F_WRLCK);
    waits("F_OFD_SETLKW, the holder unlocks:", F_OFD_SETLKW, a, unlock_it);
    a = fresh();
    set(a, F_WRLCK);
    waits("F_OFD_SETLKW, the holder's last close:", F_OFD_SETLKW, a, close_it);
    a = fresh();
    posix_set(a, F_WRLCK);
    waits("F_OFD_SETLKW, a POSIX holder's close:", F_OFD_SETLKW, a, close_it);

    // A signal breaks the wait off.
    a = fresh(), b = fresh();
    set(a, F_WRLCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    struct itimerval it = {{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &it, 0);
    const int r = lk(b, F_OFD_SETLKW, F_WRLCK, 0, 10, 0);
    printf("%-44s %d, A's lock stands: %s\n", "F_OFD_SETLKW, an alarm comes:", r, who(b, F_OFD_GETLK));
    close(a);
    close(b);
    unlink(path);
    return 0;
}
