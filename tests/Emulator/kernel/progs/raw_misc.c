// SA_RESTART, signals waited for, record locks between processes, event and
// timer descriptors under epoll.
#include "rt.h"
RT_START

enum { SYS_openat = 56, SYS_fcntl = 25, SYS_epoll_create1 = 20, SYS_epoll_ctl = 21, SYS_epoll_pwait = 22,
       SYS_eventfd2 = 19, SYS_timerfd_create = 85, SYS_timerfd_settime = 86, SYS_rt_sigtimedwait = 137,
       SYS_getppid = 173, SYS_flock = 32, SYS_ppoll = 73, SYS_pselect6 = 72 };

static volatile int usr1;
static void on_usr1(int s, void* i, void* u) {
    (void)s;
    (void)i;
    (void)u;
    usr1++;
}
static void sleep_ms(long ms) {
    // Seconds, then the rest as nanoseconds: 30 ms becomes {0, 30000000}.
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sc(SYS_nanosleep, ts, 0);
}
// 17 is SIGCHLD. With no sharing flags and a null stack, clone acts as a plain fork, and wait4 can
// collect the child.
static long fork_(void) { return sc(SYS_clone, 17, 0, 0, 0, 0); }
static int wait_(long pid) {
    int st = 0;
    sc(SYS_wait4, pid, &st, 0, 0);
    return st;
}

// Matches the kernel's 64-bit struct flock: pad puts start on an 8-byte boundary, and pid follows
// len.
struct flock_ {
    short type, whence;
    int pad;
    long start, len;
    int pid, pad2;
};

int main(void) {
    // A read interrupted by a handler installed with SA_RESTART goes on.
    struct ksigaction sa = {on_usr1, 4 | 0x10000000, 0, 0};
    sc(SYS_rt_sigaction, 10, &sa, 0, 8);
    int p[2];
    sc(SYS_pipe2, p, 0);
    long parent = sc(SYS_getpid);
    long pid = fork_();
    if (pid == 0) {
        // The first sleep lets the parent block in read before the signal comes. The second leaves
        // time for the handler to run before the byte that ends the restarted read.
        sleep_ms(30);
        sc(SYS_kill, parent, 10);
        sleep_ms(30);
        sc(SYS_write, p[1], "x", 1);
        sc(SYS_exit_group, 0);
    }
    char c;
    line("restarted read", sc(SYS_read, p[0], &c, 1));
    line("handler ran", usr1);
    wait_(pid);

    // A blocked signal waited for with rt_sigtimedwait.
    unsigned long set = 1ul << 9;
    // Bit 9 stands for signal 10. It is blocked before the fork so that the child's signal stays
    // pending for rt_sigtimedwait instead of going to on_usr1.
    sc(SYS_rt_sigprocmask, 0, &set, 0, 8);
    long zero[2] = {0, 0};
    line("timedwait with nothing pending", sc(SYS_rt_sigtimedwait, &set, 0, zero, 8));
    pid = fork_();
    if (pid == 0) {
        sleep_ms(20);
        sc(SYS_kill, sc(SYS_getppid), 10);
        sc(SYS_exit_group, 0);
    }
    // A null timeout waits without limit, and the result is the signal number, 10. The zero
    // timeout above only polls.
    line("timedwait", sc(SYS_rt_sigtimedwait, &set, 0, 0, 8));
    wait_(pid);

    // Record locks between processes.
    long fd = sc(SYS_openat, -100, "lockfile", 0x42, 0644);
    sc(SYS_write, fd, "0123456789", 10);
    // A write lock on bytes 0 to 99. A record lock may reach past the end of the file, which holds
    // 10 bytes.
    struct flock_ fl = {1, 0, 0, 0, 100, 0, 0};
    line("parent locks", sc(SYS_fcntl, fd, 6, &fl));
    pid = fork_();
    if (pid == 0) {
        struct flock_ q = {0, 0, 0, 50, 10, 0, 0};
        // Command 5 (F_GETLK) takes no lock. It overwrites q with the lock in the way: type 1,
        // start 0, length 100 and the parent's pid.
        sc(SYS_fcntl, fd, 5, &q);
        line("child sees type", q.type);
        line("child sees start", q.start);
        line("child sees len", q.len);
        line("child sees the parent", q.pid == sc(SYS_getppid));
        struct flock_ w = {0, 0, 0, 50, 10, 0, 0};
        // The child inherits the descriptor but not the record lock, so its read lock on bytes 50
        // to 59 conflicts with the parent's.
        line("child lock", sc(SYS_fcntl, fd, 6, &w));
        sc(SYS_exit_group, 0);
    }
    wait_(pid);
    // Type 2 unlocks, and a length of 0 reaches to the end of the file however far it grows.
    struct flock_ un = {2, 0, 0, 0, 0, 0, 0};
    sc(SYS_fcntl, fd, 6, &un);
    pid = fork_();
    if (pid == 0) {
        struct flock_ w = {1, 0, 0, 0, 0, 0, 0};
        line("child lock after unlock", sc(SYS_fcntl, fd, 6, &w));
        sc(SYS_exit_group, 0);
    }
    wait_(pid);

    // flock: two descriptors of one file conflict, also within a process.
    long fd2 = sc(SYS_openat, -100, "lockfile", 2, 0);
    line("flock exclusive", sc(SYS_flock, fd, 2));
    // A flock lock belongs to the open file, and fd2 comes from an open of its own. Without the 4
    // (LOCK_NB) this call would wait forever for a lock its own process holds.
    line("second descriptor refused", sc(SYS_flock, fd2, 2 | 4));
    line("unlock", sc(SYS_flock, fd, 8));
    line("second descriptor now", sc(SYS_flock, fd2, 2 | 4));
    sc(SYS_close, fd2);

    // ppoll and pselect on a pipe.
    int q[2];
    sc(SYS_pipe2, q, 0);
    struct {
        int fd;
        short events, revents;
    } pf = {q[0], 1, 0};
    long zero_ts[2] = {0, 0};
    line("ppoll empty pipe", sc(SYS_ppoll, &pf, 1, zero_ts, 0, 8));
    sc(SYS_write, q[1], "d", 1);
    line("ppoll with data", sc(SYS_ppoll, &pf, 1, zero_ts, 0, 8));
    line("revents", pf.revents);
    unsigned long rset = 1ul << q[0], wset = 1ul << q[1];
    // The sixth argument points to a signal set pointer and its size. The null pointer leaves the
    // signal mask alone.
    long mask[2] = {0, 8};
    // The first argument is the highest descriptor plus one. The pipe has data and room, so both
    // ends count and the result is 2.
    line("pselect", sc(SYS_pselect6, q[1] + 1, &rset, &wset, 0, zero_ts, mask));
    line("read set", rset == (1ul << q[0]));
    line("write set", wset == (1ul << q[1]));
    sc(SYS_close, q[0]);
    sc(SYS_close, q[1]);

    // Event and timer descriptors under epoll.
    long ep = sc(SYS_epoll_create1, 0);
    long ev = sc(SYS_eventfd2, 0, 0x800);
    long tf = sc(SYS_timerfd_create, 1, 0);
    // On arm64 epoll_event is not packed, so pad is needed to put data at byte 8.
    struct {
        unsigned events, pad;
        unsigned long data;
    } e = {1, 0, 11}, out[4];
    line("add eventfd", sc(SYS_epoll_ctl, ep, 1, ev, &e));
    line("add twice", sc(SYS_epoll_ctl, ep, 1, ev, &e));
    e.data = 22;
    line("add timerfd", sc(SYS_epoll_ctl, ep, 1, tf, &e));
    line("add regular file", sc(SYS_epoll_ctl, ep, 1, fd, &e));
    line("nothing ready", sc(SYS_epoll_pwait, ep, out, 4, 0, 0, 8));
    unsigned long one = 1;
    sc(SYS_write, ev, &one, 8);
    line("eventfd ready", sc(SYS_epoll_pwait, ep, out, 4, 1000, 0, 8));
    line("with its data", (long)out[0].data);
    unsigned long got = 0;
    // Reading resets the counter to 0. Otherwise the eventfd would stay ready and the next wait
    // could report it instead of the timer.
    sc(SYS_read, ev, &got, 8);
    // The first pair is the interval and the second the first expiry: once, after 10 ms, hence one
    // expiration.
    long spec[4] = {0, 0, 0, 10000000};
    sc(SYS_timerfd_settime, tf, 0, spec, 0);
    line("timer ready", sc(SYS_epoll_pwait, ep, out, 4, 5000, 0, 8));
    line("with its data", (long)out[0].data);
    sc(SYS_read, tf, &got, 8);
    line("expirations", (long)got);

    // A semaphore event counter gives one at a time; a plain one all it
    // holds. A buffer of fewer than 8 bytes is refused either way.
    long sem = sc(SYS_eventfd2, 2, 1 | 0x800);
    line("semaphore", sem >= 0);
    unsigned long three = 3;
    sc(SYS_write, sem, &three, 8);
    // The counter starts at 2 and gains 3, so five reads take 1 each and the sixth finds it empty
    // and fails at once, being non-blocking.
    for (int i = 0; i < 6; i++) {
        got = 0;
        long n = sc(SYS_read, sem, &got, 8);
        line("took", n < 0 ? n : (long)got);
    }
    line("short buffer", sc(SYS_read, sem, &got, 4));
    sc(SYS_write, ev, &three, 8);
    sc(SYS_write, ev, &three, 8);
    got = 0;
    // The two writes add up, so one read takes 6 and the next finds nothing.
    line("plain took", sc(SYS_read, ev, &got, 8) < 0 ? -1 : (long)got);
    line("then", sc(SYS_read, ev, &got, 8));
    line("unknown flag", sc(SYS_eventfd2, 0, 4));
    return 0;
}
