// fcntl record locks that wait (F_SETLKW) between processes: a wait ends
// when the holder unlocks, when it closes any descriptor of the file, or
// when a signal comes (EINTR without SA_RESTART; with it the wait goes on),
// and a wait that would close a circle of waiting processes answers
// EDEADLK.  Each case forks a waiter; the parent acts once the waiter is
// asleep in its wait (its state in /proc is S).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int lock_range(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, cmd, &fl) == 0 ? 0 : -errno;
}

// Waits (bounded) until process `pid` sleeps, as it does inside its wait.
static int asleep(pid_t pid) {
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    for (int i = 0; i < 4000; i++) {
        FILE* f = fopen(path, "r");
        if (f) {
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            buf[n] = 0;
            const char* p = strrchr(buf, ')');
            if (p && p[1] == ' ' && p[2] == 'S') return 1;
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, 0);
    }
    return 0;
}

static void on_usr1(int s) { (void)s; }

static const char* path = "record_locks.dat";

// The waiter: takes the lock the parent holds, with F_SETLKW, and writes
// what the call answered into the pipe.
static pid_t waiter(int report, int restart) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigaction(SIGUSR1, &sa, 0);
        int fd = open(path, O_RDWR);
        int r = lock_range(fd, F_SETLKW, F_WRLCK, 0, 10);
        write(report, &r, sizeof r);
        _exit(0);
    }
    return pid;
}

static int answer(int report) {
    int r = 99;
    if (read(report, &r, sizeof r) != sizeof r) return 98;
    return r;
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(fd, "0123456789", 10);
    int p[2];
    pipe(p);
    const char* cases[] = {"the holder unlocks", "the holder closes another descriptor of the file",
                           "a signal, no SA_RESTART", "a signal with SA_RESTART, then the holder unlocks"};
    for (int c = 0; c < 4; c++) {
        int held = open(path, O_RDWR);
        lock_range(held, F_SETLK, F_WRLCK, 0, 10);
        pid_t pid = waiter(p[1], c == 3);
        int slept = asleep(pid);
        if (c == 0) lock_range(held, F_SETLK, F_UNLCK, 0, 10);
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
        printf("%s: waited %d, answered %d\n", cases[c], slept, answer(p[0]));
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
    unlink(path);
    return 0;
}
