// fcntl record locks that wait (F_SETLKW) between processes: a wait ends
// when the holder unlocks, when it closes any descriptor of the file, or
// when a signal comes (EINTR without SA_RESTART; with it the wait goes on),
// and a wait that would close a circle of waiting processes answers
// EDEADLK.  A lock granted after another thread closed the descriptor is
// given back (EBADF).  Each case forks a waiter; the parent acts once the
// waiter is asleep in its wait (its state in /proc is S), then looks who
// holds the lock and asks for it back with F_SETLKW: an ended wait leaves
// nothing that makes that a circle.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "asleep.h"

static int lock_range(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, cmd, &fl) == 0 ? 0 : -errno;
}

static int asleep(pid_t pid) {
    char where[24];
    snprintf(where, sizeof where, "%d", (int)pid);
    return asleep_at(where);
}

static void on_usr1(int s) { (void)s; }

static const char* path = "record_locks.dat";

// The waiter's second thread (case 4): closes the descriptor its process
// waits on, and says so in the pipe.
static int closed[2];
static void* closer(void* fd) {
    asleep(getpid());
    close(*(int*)fd);
    char x = 1;
    write(closed[1], &x, 1);
    return 0;
}

// The waiter: takes the lock the parent holds, with F_SETLKW, and writes
// what the call answered into the pipe.  It keeps what it got until the
// parent, told to go on, asks for it back.
static pid_t waiter(int report, int restart, int close_it, int go) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigaction(SIGUSR1, &sa, 0);
        int fd = open(path, O_RDWR);
        pthread_t t;
        if (close_it) pthread_create(&t, 0, closer, &fd);
        int r = lock_range(fd, F_SETLKW, F_WRLCK, 0, 10);
        write(report, &r, sizeof r);
        char x;
        read(go, &x, 1);
        asleep(getppid());
        _exit(0);
    }
    return pid;
}

static int answer(int report) {
    int r = 99;
    if (read(report, &r, sizeof r) != sizeof r) return 98;
    return r;
}

static void on_alrm(int s) { (void)s; }

struct wait_in_thread {
    int fd;
    pid_t tid;
    int r;
};
static void* lock_in_thread(void* arg) {
    struct wait_in_thread* w = arg;
    __atomic_store_n(&w->tid, gettid(), __ATOMIC_SEQ_CST);
    w->r = lock_range(w->fd, F_SETLKW, F_WRLCK, 0, 1);
    return 0;
}

// In a new child: an alarm breaks off (EINTR, no restart) a wait that
// would never end, and `name` is opened to lock.
static int open_for_a_wait(const char* name) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alrm;
    sigaction(SIGALRM, &sa, 0);
    return open(name, O_RDWR | O_CREAT, 0644);
}

// Holds a lock of its own on `name`, and once told to (the pipe `go`)
// unlocks it (ask < 0) or asks for the lock the parent holds on `fd`; the
// answer goes to `report` (an alarm ends a wait that never would).
static pid_t holder(const char* name, int go, int report, int fd, int ask) {
    pid_t pid = fork();
    if (pid == 0) {
        int own = open_for_a_wait(name);
        lock_range(own, F_SETLK, F_WRLCK, 0, 1);
        int r = 0;
        write(report, &r, sizeof r);
        char x;
        read(go, &x, 1);
        if (ask) {
            alarm(10);
            r = lock_range(fd, F_SETLKW, F_WRLCK, 0, 1);
            write(report, &r, sizeof r);
        } else {
            asleep(getppid());
        }
        _exit(0);
    }
    return pid;
}

// A circle through two threads of one process, each waiting on its own
// file: this process holds Z; its second thread waits for C's lock on Y,
// its first for B's on X.  B lets X go, so only the second thread still
// waits, and C asking for Z closes the circle: EDEADLK.
static void three_through_threads(int z) {
    const char* x_name = "record_locks.x";
    const char* y_name = "record_locks.y";
    int go_b[2], go_c[2], rep[2];
    pipe(go_b);
    pipe(go_c);
    pipe(rep);
    pid_t b = holder(x_name, go_b[0], rep[1], z, 0);
    answer(rep[0]);
    pid_t c = holder(y_name, go_c[0], rep[1], z, 1);
    answer(rep[0]);
    lock_range(z, F_SETLK, F_WRLCK, 0, 1);
    struct wait_in_thread w = {open(y_name, O_RDWR), 0, 99};
    pthread_t t;
    pthread_create(&t, 0, lock_in_thread, &w);
    char stat[64];
    while (!__atomic_load_n(&w.tid, __ATOMIC_SEQ_CST)) sched_yield();
    snprintf(stat, sizeof stat, "%d/task/%d", (int)getpid(), (int)w.tid);
    int slept = asleep_at(stat);
    char go = 1;
    write(go_b[1], &go, 1);
    int x = open(x_name, O_RDWR);
    int first = lock_range(x, F_SETLKW, F_WRLCK, 0, 1);
    write(go_c[1], &go, 1);
    int asked = answer(rep[0]);
    waitpid(c, 0, 0);
    pthread_join(t, 0);
    waitpid(b, 0, 0);
    printf("a circle of three through two threads of one process: waited %d, answered %d, the threads %d and %d\n",
           slept, asked, first, w.r);
    close(x);
    close(w.fd);
    unlink(x_name);
    unlink(y_name);
}

// Another process holding a lock of its own on `name`, which does what
// it is told through its pipe: 'u' unlocks that lock, 'a' asks for the lock
// this process holds on `z` (saying first that it asks; an alarm ends a
// wait that never would), 'q' ends it.  Each step's answer comes back in
// `rep`.
struct party {
    pid_t pid;
    int cmd, rep;
};
static struct party party(const char* name, off_t start, off_t len, int z) {
    int cmd[2], rep[2];
    pipe(cmd);
    pipe(rep);
    pid_t pid = fork();
    if (pid == 0) {
        int own = open_for_a_wait(name);
        int r = lock_range(own, F_SETLK, F_WRLCK, start, len);
        write(rep[1], &r, sizeof r);
        char c;
        while (read(cmd[0], &c, 1) == 1 && c != 'q') {
            if (c == 'u') r = lock_range(own, F_SETLK, F_UNLCK, start, len);
            if (c == 'a') {
                r = 1;
                write(rep[1], &r, sizeof r);
                alarm(10);
                r = lock_range(z, F_SETLKW, F_WRLCK, 0, 1);
            }
            write(rep[1], &r, sizeof r);
        }
        _exit(0);
    }
    struct party p = {pid, cmd[1], rep[0]};
    answer(p.rep);
    return p;
}

static int tell(struct party* p, char c) {
    write(p->cmd, &c, 1);
    return c == 'q' ? 0 : answer(p->rep);
}

static void thread_waits(struct wait_in_thread* w, pthread_t* t, const char* name) {
    w->fd = open(name, O_RDWR);
    w->tid = 0;
    w->r = 99;
    pthread_create(t, 0, lock_in_thread, w);
    while (!__atomic_load_n(&w->tid, __ATOMIC_SEQ_CST)) sched_yield();
    char stat[64];
    snprintf(stat, sizeof stat, "%d/task/%d", (int)getpid(), (int)w->tid);
    asleep_at(stat);
}

// A wait stays where it is, as its process's older or newer wait, for as
// long as the lock it waits for stands, whatever else of the file is
// unlocked meanwhile; the circle check follows each process's newest wait.
// This process holds Z; its older thread waits for B's lock on X (or C's
// on Y), its newer for the other.  D holds another byte of X.  Then B or C
// asks for Z: through the newest wait that comes back here (EDEADLK), else
// it waits, and gets Z when this process lets it go.  In the end every
// thread gets its lock.
static void waits_that_stand(int z) {
    const char* x_name = "record_locks.x";
    const char* y_name = "record_locks.y";
    static const struct {
        const char* name;
        int older_on_c, asker_c, unlock_before, unlock_during;
    } cases[] = {
        {"older waits on B, D unlocks its byte of X, C asks", 0, 1, 1, 0},
        {"older waits on B, B asks, D unlocks its byte of X", 0, 0, 0, 1},
        {"older waits on C, C asks", 1, 1, 0, 0},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct party b = party(x_name, 0, 2, z), c = party(y_name, 0, 1, z), d = party(x_name, 10, 1, z);
        lock_range(z, F_SETLK, F_WRLCK, 0, 1);
        struct wait_in_thread older, newer;
        pthread_t t_older, t_newer;
        thread_waits(&older, &t_older, cases[i].older_on_c ? y_name : x_name);
        thread_waits(&newer, &t_newer, cases[i].older_on_c ? x_name : y_name);
        // A waiter woken by the unlock would have moved by now.
        struct timespec ts = {0, 50000000};
        if (cases[i].unlock_before) {
            tell(&d, 'u');
            nanosleep(&ts, 0);
        }
        struct party* asker = cases[i].asker_c ? &c : &b;
        write(asker->cmd, "a", 1);
        answer(asker->rep);
        asleep(asker->pid);
        struct pollfd pf = {asker->rep, POLLIN, 0};
        int waited = poll(&pf, 1, 0) == 0;
        if (waited && cases[i].unlock_during) {
            tell(&d, 'u');
            nanosleep(&ts, 0);
        }
        if (waited) lock_range(z, F_SETLK, F_UNLCK, 0, 1);
        int asked = answer(asker->rep);
        tell(&b, 'q');
        tell(&c, 'q');
        tell(&d, 'q');
        pthread_join(t_older, 0);
        pthread_join(t_newer, 0);
        printf("%s: %s %d, the threads %d and %d\n", cases[i].name, waited ? "waited, then answered" : "answered",
               asked, older.r, newer.r);
        waitpid(b.pid, 0, 0);
        waitpid(c.pid, 0, 0);
        waitpid(d.pid, 0, 0);
        lock_range(z, F_SETLK, F_UNLCK, 0, 1);
        close(older.fd);
        close(newer.fd);
    }
    unlink(x_name);
    unlink(y_name);
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(fd, "0123456789", 10);
    int p[2], back[2];
    pipe(p);
    pipe(back);
    pipe(closed);
    const char* cases[] = {"the holder unlocks", "the holder closes another descriptor of the file",
                           "a signal, no SA_RESTART", "a signal with SA_RESTART, then the holder unlocks",
                           "another thread closes the descriptor, then the holder unlocks"};
    for (int c = 0; c < 5; c++) {
        int held = open(path, O_RDWR);
        lock_range(held, F_SETLK, F_WRLCK, 0, 10);
        pid_t pid = waiter(p[1], c == 3, c == 4, back[0]);
        int slept = asleep(pid);
        if (c == 4) {
            char x;
            read(closed[0], &x, 1);
        }
        if (c == 0 || c == 4) lock_range(held, F_SETLK, F_UNLCK, 0, 10);
        if (c == 1) {
            int other = open(path, O_RDONLY);
            close(other);
        }
        if (c == 2) {
            // Until it answers: a signal that comes before the wait has
            // begun breaks nothing off.
            struct pollfd pf = {p[0], POLLIN, 0};
            for (int i = 0; i < 500 && poll(&pf, 1, 0) == 0; i++) {
                kill(pid, SIGUSR1);
                poll(&pf, 1, 20);
            }
        }
        if (c == 3) kill(pid, SIGUSR1);
        if (c == 3) {
            // Still waiting after its handler ran: asleep again, and no
            // answer yet.
            struct timespec ts = {0, 50000000};
            nanosleep(&ts, 0);
            slept = slept && asleep(pid);
            lock_range(held, F_SETLK, F_UNLCK, 0, 10);
        }
        int r = answer(p[0]);
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_len = 10;
        fcntl(held, F_GETLK, &fl);
        char x = 1;
        write(back[1], &x, 1);
        int again = lock_range(held, F_SETLKW, F_WRLCK, 0, 10);
        printf("%s: waited %d, answered %d, the waiter holds it %d, asked back %d\n", cases[c], slept, r,
               fl.l_type == F_WRLCK && fl.l_pid == pid, again);
        waitpid(pid, 0, 0);
        close(held);
    }
    // Two processes each holding what the other asks for: the second to
    // ask is refused, and the first gets the lock once the second lets it
    // go (which of the two asks first is the scheduler's).
    lock_range(fd, F_SETLK, F_WRLCK, 0, 5);
    int go[2];
    pipe(go);
    pid_t pid = fork();
    if (pid == 0) {
        int own = open(path, O_RDWR);
        lock_range(own, F_SETLK, F_WRLCK, 5, 5);
        char x = 1;
        write(go[1], &x, 1);
        int r = lock_range(own, F_SETLKW, F_WRLCK, 0, 5);
        write(p[1], &r, sizeof r);
        // Refused, it lets its own lock go; given the lock, it ends.
        _exit(0);
    }
    char x;
    read(go[0], &x, 1);
    asleep(pid);
    int mine = lock_range(fd, F_SETLKW, F_WRLCK, 5, 5);
    lock_range(fd, F_SETLK, F_UNLCK, 0, 10);
    int theirs = answer(p[0]);
    printf("a circle of two: answered %d and %d\n", mine < theirs ? mine : theirs, mine < theirs ? theirs : mine);
    waitpid(pid, 0, 0);
    three_through_threads(fd);
    waits_that_stand(fd);
    unlink(path);
    return 0;
}
