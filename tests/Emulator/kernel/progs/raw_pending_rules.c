// What becomes of pending signals: which is taken first (a fault's, then
// the lowest number; real-time ones in number order, each one's records in
// the order they came), what a SIGCONT or a stop signal throws away of
// what waits, that a process that has ended but is not reaped is still
// there for kill, that a timed call that a stop and its continue cut
// short goes on for what was left of its time, which calls go on after a
// handler with SA_RESTART, that a thread its tracer holds stopped
// leaves the process's signals to another, that sigtimedwait never takes
// SIGKILL or SIGSTOP, that tgkill still names a main thread that has
// ended and a SIGCONT to its process continues it, and what the senders
// answer when they find no one or may not send.
#include "rt.h"
RT_START

enum {
    SYS_clock_nanosleep = 115, SYS_clock_gettime = 113, SYS_rt_sigpending = 136, SYS_rt_sigtimedwait = 137,
    SYS_rt_tgsigqueueinfo = 240, SYS_ptrace = 117, SYS_ppoll = 73, SYS_epoll_create1 = 20, SYS_epoll_pwait = 22,
    SYS_fcntl = 25, SYS_openat = 56, SYS_readv = 65, SYS_writev = 66, SYS_mknodat = 33, SYS_unlinkat = 35,
    SYS_socketpair = 199, SYS_setsockopt = 208, SYS_recvmmsg = 243, SYS_sendmmsg = 269, SYS_preadv2 = 286,
    SYS_pwritev2 = 287,
};
enum { AT_FDCWD = -100 };
enum { SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2 };
enum { SIGTRAP = 5, SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGTERM = 15, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19 };
enum { SIGTSTP = 20, SIGTTIN = 21, SIGTTOU = 22, SIGRT = 36 };

static char stack[65536] __attribute__((aligned(16)));

static unsigned long bit(int sig) { return 1ul << (sig - 1); }
static void block(unsigned long set) { sc(SYS_rt_sigprocmask, SIG_BLOCK, &set, 0, 8); }
static void unblock(unsigned long set) { sc(SYS_rt_sigprocmask, SIG_UNBLOCK, &set, 0, 8); }
static unsigned long pending(void) {
    unsigned long set = 0;
    sc(SYS_rt_sigpending, &set, 8);
    return set;
}
static void set_flag(volatile int* flag) {
    *flag = 1;
    sc(SYS_futex, flag, 1 /* WAKE */, 1);
}
static long getpid_(void) { return sc(SYS_getpid); }
static long to_self(int sig) { return sc(SYS_tgkill, getpid_(), sc(SYS_gettid), sig); }
static long to_process(int sig) { return sc(SYS_kill, getpid_(), sig); }
// SIGUSR1 to the process, the rest to the thread.
static long usr1_to_process(int sig) { return sig == SIGUSR1 ? to_process(sig) : to_self(sig); }
// A real-time signal to this thread with `value` in its record.
static long queue_value(int sig, long value) {
    int info[32];
    memset(info, 0, sizeof(info));
    info[0] = sig;
    info[2] = -1;  // SI_QUEUE
    info[4] = (int)getpid_();
    *(long*)&info[6] = value;
    return sc(SYS_rt_tgsigqueueinfo, getpid_(), sc(SYS_gettid), sig, info);
}
// A signal of `set` that is pending now: its number and, for a queued
// record, its value in *value.
static long take_within(unsigned long set, long sec, long* value) {
    int info[32];
    long ts[2] = {sec, 0};
    long r = sc(SYS_rt_sigtimedwait, &set, info, ts, 8);
    if (value) *value = r > 0 ? *(long*)&info[6] : 0;
    return r;
}
static long take(unsigned long set, long* value) { return take_within(set, 0, value); }
static long nap_ms(long ms) {
    long ts[2] = {ms / 1000, ms % 1000 * 1000000};
    return sc(SYS_nanosleep, ts, 0);
}
static long now_ms(void) {
    long ts[2];
    sc(SYS_clock_gettime, 1 /* CLOCK_MONOTONIC */, ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

// Each case in a child of its own; its status follows its lines.
static void run_case(const char* name, int (*body)(void)) {
    puts_(name);
    puts_(":\n");
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, body());
    int status = -1;
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
}

// ---- the order pending signals are taken in ----

// Sent in the order given, blocked, then taken one by one.
static void taken_in_order(const char* name, const int* sigs, int n, long (*send)(int)) {
    unsigned long set = 0;
    for (int i = 0; i < n; i++) set |= bit(sigs[i]);
    block(set);
    for (int i = 0; i < n; i++) send(sigs[i]);
    puts_("  ");
    puts_(name);
    puts_(":");
    for (int i = 0; i < n; i++) {
        puts_(" ");
        put_num(take(set, 0));
    }
    puts_("\n");
    unblock(set);
}
static int order_of_taking(void) {
    static const int standard[] = {SIGUSR2, SIGTERM, SIGUSR1};
    static const int real_time[] = {SIGRT + 3, SIGRT + 1, SIGRT + 2};
    static const int mixed[] = {SIGRT, SIGUSR2, SIGRT + 1, SIGUSR1};
    static const int thread_and_process[] = {SIGUSR1, SIGTERM, SIGUSR2};
    static const struct {
        const char* name;
        const int* sigs;
        int n;
        long (*send)(int);
    } cases[] = {
        {"to the thread", standard, 3, to_self},
        {"to the process", standard, 3, to_process},
        {"real-time by number", real_time, 3, to_process},
        {"standard before real-time", mixed, 4, to_self},
        {"the thread's own before the process's", thread_and_process, 3, usr1_to_process},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        taken_in_order(cases[i].name, cases[i].sigs, cases[i].n, cases[i].send);
    // Two real-time signals queued twice each, the higher first: the lower
    // one's records come first, each one's in the order they came.
    block(bit(SIGRT) | bit(SIGRT + 1));
    queue_value(SIGRT + 1, 1);
    queue_value(SIGRT, 2);
    queue_value(SIGRT + 1, 3);
    queue_value(SIGRT, 4);
    puts_("  records:");
    for (int i = 0; i < 4; i++) {
        long value = 0;
        long sig = take(bit(SIGRT) | bit(SIGRT + 1), &value);
        puts_(" ");
        put_num(sig);
        puts_("/");
        put_num(value);
    }
    puts_("\n");
    return 0;
}

// A fault's signal before a lower one (qemu-user keeps SIGSEGV for its own
// faults, so this one runs alone).
static int fault_first(void) {
    static const int sigs[] = {SIGUSR1, SIGSEGV, SIGUSR2};
    taken_in_order("a fault's first", sigs, 3, to_self);
    return 0;
}

// Handlers that block everything while they run, so that each runs to its
// end before the next is delivered: they note the order they ran in.
static volatile int ran[8], runs;
static void note_run(int sig, void* info, void* uc) {
    (void)info;
    (void)uc;
    if (runs < 8) ran[runs] = sig;
    runs++;
}
// A fault's record (the kernel's code, SEGV_MAPERR) taken by a handler
// before a lower signal a sender sent (SIGTRAP by tgkill): the instruction
// that faulted cannot go on without its signal.
static int fault_record_first(void) {
    struct ksigaction sa = {note_run, 4, 0, ~0ul};
    sc(SYS_rt_sigaction, SIGTRAP, &sa, 0, 8);
    sc(SYS_rt_sigaction, SIGSEGV, &sa, 0, 8);
    block(bit(SIGTRAP) | bit(SIGSEGV));
    to_self(SIGTRAP);
    int info[32];
    memset(info, 0, sizeof(info));
    info[0] = SIGSEGV;
    info[2] = 1;  // SEGV_MAPERR
    sc(SYS_rt_tgsigqueueinfo, getpid_(), sc(SYS_gettid), SIGSEGV, info);
    unblock(bit(SIGTRAP) | bit(SIGSEGV));
    puts_("  ran:");
    for (int i = 0; i < runs && i < 8; i++) {
        puts_(" ");
        put_num(ran[i]);
    }
    puts_("\n");
    return 0;
}
static int handlers_in_order(void) {
    static const int sigs[] = {SIGUSR2, SIGRT + 1, SIGUSR1, SIGRT};
    struct ksigaction sa = {note_run, 4, 0, ~0ul};
    unsigned long set = 0;
    for (int i = 0; i < 4; i++) {
        sc(SYS_rt_sigaction, sigs[i], &sa, 0, 8);
        set |= bit(sigs[i]);
    }
    block(set);
    for (int i = 0; i < 4; i++) to_process(sigs[i]);
    unblock(set);
    puts_("  ran:");
    for (int i = 0; i < runs && i < 8; i++) {
        puts_(" ");
        put_num(ran[i]);
    }
    puts_("\n");
    return 0;
}

// ---- SIGCONT and the stop signals throw each other away ----

static volatile int other_go, other_done;
static volatile unsigned long other_saw[2];
static volatile long other_tid;
static void other_thread(void) {
    block(bit(SIGTSTP) | bit(SIGTTIN) | bit(SIGTTOU) | bit(SIGCONT));
    other_tid = sc(SYS_gettid);
    wait_flag(&other_go);
    other_saw[0] = pending();
    other_go = 0;
    set_flag(&other_done);
    wait_flag(&other_go);
    other_saw[1] = pending();
    set_flag(&other_done);
    sc(SYS_exit, 0);
}
static void show_set(const char* label, unsigned long set) {
    puts_(label);
    for (int sig = 1; sig <= 64; sig++)
        if (set & bit(sig)) {
            puts_(" ");
            put_num(sig);
        }
    puts_("\n");
}
static int continue_and_stop(void) {
    block(bit(SIGTSTP) | bit(SIGTTIN) | bit(SIGTTOU) | bit(SIGCONT));
    spawn_thread(other_thread, stack + sizeof(stack));
    while (!other_tid) nap_ms(1);
    to_process(SIGTSTP);
    to_self(SIGTTIN);
    sc(SYS_tgkill, getpid_(), other_tid, SIGTTOU);
    show_set("  stops pending:", pending());
    to_process(SIGCONT);
    show_set("  after SIGCONT:", pending());
    set_flag(&other_go);
    wait_flag(&other_done);
    other_done = 0;
    show_set("  after SIGCONT, the other thread:", other_saw[0]);
    sc(SYS_tgkill, getpid_(), other_tid, SIGCONT);
    to_self(SIGCONT);
    show_set("  SIGCONT pending:", pending());
    to_self(SIGTTOU);
    show_set("  after a stop signal:", pending());
    set_flag(&other_go);
    wait_flag(&other_done);
    show_set("  after a stop signal, the other thread:", other_saw[1]);
    // (Exiting with stop signals blocked and pending stops nothing.)
    return 0;
}

// ---- a sleep that stops and continues cut short sleeps what is left ----

// The calls that sleep, each for a second.
static const long a_second[2] = {1, 0};
static long sleep_nanosleep(void) { return sc(SYS_nanosleep, a_second, 0); }
static long sleep_clock(void) { return sc(SYS_clock_nanosleep, 1 /* CLOCK_MONOTONIC */, 0, a_second, 0); }
static long sleep_clock_realtime(void) { return sc(SYS_clock_nanosleep, 0 /* CLOCK_REALTIME */, 0, a_second, 0); }
static long sleep_timedwait(void) {
    unsigned long set = bit(SIGUSR1);
    long ts[2] = {1, 0};
    return sc(SYS_rt_sigtimedwait, &set, 0, ts, 8);
}
static long sleep_futex(void) {
    static int word;
    long ts[2] = {1, 0};
    return sc(SYS_futex, &word, 0 /* WAIT */, 0, ts);
}
static long sleep_epoll(void) {
    long ep = sc(SYS_epoll_create1, 0);
    long events[2];
    return sc(SYS_epoll_pwait, ep, events, 1, 1000, 0, 8);
}
static long sleep_ppoll(void) {
    long ts[2] = {1, 0};
    return sc(SYS_ppoll, 0, 0, ts, 0, 8);
}

// The child sleeps while the parent stops and continues it every 100 ms
// for three seconds, then reports how the call ended and whether it took
// about its second: less than three and a half (a sleep that starts over
// at each continue ends a second after the last one, four at the least;
// the rest is room for a loaded machine).
// sigtimedwait and epoll_wait answer EINTR at the first continue instead.
static void stopped_while_sleeping(const char* name, long (*sleeper)(void)) {
    puts_(name);
    puts_(" stopped and continued");
    puts_(":\n");
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        sc(SYS_close, fds[0]);
        long start = now_ms();
        sc(SYS_write, fds[1], "s", 1);
        long r = sleeper();
        long took = now_ms() - start;
        line("  the call", r);
        line("  about on time", took >= 950 && took < 3500);
        sc(SYS_exit_group, 0);
    }
    sc(SYS_close, fds[1]);
    char c;
    sc(SYS_read, fds[0], &c, 1);
    int status = -1;
    for (int i = 0; i < 30; i++) {
        nap_ms(50);
        if (sc(SYS_kill, pid, SIGSTOP) != 0) break;
        if (sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0) != pid || (status & 0xff) != 0x7f) break;
        nap_ms(50);
        sc(SYS_kill, pid, SIGCONT);
    }
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
    sc(SYS_close, fds[0]);
}

// ---- kill of a process that has ended but is not reaped ----

static int kill_of_a_zombie(void) {
    block(bit(SIGCHLD));
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        sc(154 /* setpgid */, 0, 0);
        sc(SYS_exit_group, 3);
    }
    // Its SIGCHLD comes once it has ended.
    line("  ended", take_within(bit(SIGCHLD), 10, 0));
    line("  kill with 0", sc(SYS_kill, pid, 0));
    line("  kill with SIGTERM", sc(SYS_kill, pid, SIGTERM));
    line("  kill of its group", sc(SYS_kill, -pid, SIGTERM));
    line("  tgkill", sc(SYS_tgkill, pid, pid, SIGTERM));
    int status = -1;
    line("  reaped", sc(SYS_wait4, pid, &status, 0, 0) == pid);
    line("  its status", status);
    line("  kill once reaped", sc(SYS_kill, pid, 0));
    return 0;
}

// ---- calls that an SA_RESTART handler breaks off ----

// The main thread makes the call; another thread sends it SIGUSR1 once it
// waits in it and 200 ms later makes the call's wait end (a byte in the
// pipe and in each socket, the futex word changed and woken, the full pipe
// and socket emptied, the FIFO opened). A call that goes on
// after the handler ends then; one that answers EINTR ends at the signal.
static int handler_pipe[2], handler_full[2], handler_dgram[2], handler_stream[2], handler_timed[2];
static volatile int handler_word, handler_runs;
static volatile long handler_main;
static const char handler_fifo[] = "handler_fifo";
static void count_run(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    handler_runs++;
}
static void set_nonblocking(long fd, int on) { sc(SYS_fcntl, fd, 4 /* F_SETFL */, on ? 04000 /* O_NONBLOCK */ : 0); }
// Writes into fd until it takes no more.
static void fill(long fd) {
    static char b[4096];
    set_nonblocking(fd, 1);
    while (sc(SYS_write, fd, b, sizeof(b)) > 0) {
    }
    while (sc(SYS_write, fd, b, 1) > 0) {
    }
    set_nonblocking(fd, 0);
}
static void drain(long fd) {
    static char b[4096];
    set_nonblocking(fd, 1);
    while (sc(SYS_read, fd, b, sizeof(b)) > 0) {
    }
}
static void signal_then_end_wait(void) {
    wait_until_asleep(getpid_(), handler_main);
    sc(SYS_tgkill, getpid_(), handler_main, SIGUSR1);
    nap_ms(200);
    handler_word = 1;
    sc(SYS_futex, &handler_word, 1 /* WAKE */, 1);
    sc(SYS_write, handler_pipe[1], "x", 1);
    sc(SYS_write, handler_dgram[1], "x", 1);
    sc(SYS_write, handler_timed[1], "x", 1);
    drain(handler_full[0]);
    drain(handler_stream[1]);
    sc(SYS_openat, AT_FDCWD, handler_fifo, 2 /* O_RDWR: a writer at once */);
    sc(SYS_exit, 0);
}
static long call_read(void) {
    char c;
    return sc(SYS_read, handler_pipe[0], &c, 1);
}
static long call_epoll(void) {
    long ep = sc(SYS_epoll_create1, 0);
    long ev[2] = {1 /* EPOLLIN */, 0};
    sc(21 /* epoll_ctl */, ep, 1 /* ADD */, handler_pipe[0], ev);
    long events[2];
    return sc(SYS_epoll_pwait, ep, events, 1, -1, 0, 8);
}
static long call_futex(void) { return sc(SYS_futex, &handler_word, 0 /* WAIT */, 0, 0); }
static long call_futex_timed(void) {
    long ts[2] = {2, 0};
    return sc(SYS_futex, &handler_word, 0 /* WAIT */, 0, ts);
}
static long call_nanosleep(void) {
    long ts[2] = {2, 0};
    return sc(SYS_nanosleep, ts, 0);
}
static char handler_byte;
static long one_byte[2] = {(long)&handler_byte, 1};  // an iovec
static long call_readv(void) { return sc(SYS_readv, handler_pipe[0], one_byte, 1); }
static long call_writev(void) { return sc(SYS_writev, handler_full[1], one_byte, 1); }
// At offset -1: the pipe's own.
static long call_preadv2(void) { return sc(SYS_preadv2, handler_pipe[0], one_byte, 1, -1, 0, 0); }
static long call_pwritev2(void) { return sc(SYS_pwritev2, handler_full[1], one_byte, 1, -1, 0, 0); }
// The FIFO's open for reading waits for a writer: 1 once it has one.
static long call_open_fifo(void) {
    long fd = sc(SYS_openat, AT_FDCWD, handler_fifo, 0);
    return fd >= 0 ? 1 : fd;
}
// One datagram, with a timeout of the call's own.
static long call_recvmmsg(void) {
    long msg[8] = {0, 0, (long)one_byte, 1, 0, 0, 0, 0};  // an mmsghdr
    long ts[2] = {5, 0};
    return sc(SYS_recvmmsg, handler_dgram[0], msg, 1, 0, ts);
}
static long call_sendmmsg(void) {
    long msg[8] = {0, 0, (long)one_byte, 1, 0, 0, 0, 0};
    return sc(SYS_sendmmsg, handler_stream[0], msg, 1, 0);
}
// A socket with a timeout for reading answers EINTR all the same.
static long call_readv_timed_socket(void) { return sc(SYS_readv, handler_timed[0], one_byte, 1); }
static long (*handler_call)(void);
static int broken_off_by_a_handler(void) {
    struct ksigaction sa = {count_run, 4 | 0x10000000 /* SA_SIGINFO | SA_RESTART */, 0, 0};
    sc(SYS_rt_sigaction, SIGUSR1, &sa, 0, 8);
    sc(SYS_pipe2, handler_pipe, 0);
    sc(SYS_pipe2, handler_full, 0);
    fill(handler_full[1]);
    sc(SYS_socketpair, 1 /* AF_UNIX */, 2 /* SOCK_DGRAM */, 0, handler_dgram);
    sc(SYS_socketpair, 1, 1 /* SOCK_STREAM */, 0, handler_stream);
    fill(handler_stream[0]);
    sc(SYS_socketpair, 1, 1, 0, handler_timed);
    long tv[2] = {5, 0};
    sc(SYS_setsockopt, handler_timed[0], 1 /* SOL_SOCKET */, 20 /* SO_RCVTIMEO */, tv, sizeof(tv));
    sc(SYS_unlinkat, AT_FDCWD, handler_fifo, 0);
    sc(SYS_mknodat, AT_FDCWD, handler_fifo, 0010600, 0);
    handler_main = sc(SYS_gettid);
    spawn_thread(signal_then_end_wait, stack + sizeof(stack));
    line("  the call", handler_call());
    line("  handled", handler_runs);
    sc(SYS_unlinkat, AT_FDCWD, handler_fifo, 0);
    return 0;
}

// ---- a thread its tracer holds stopped does not take the process's signal ----

static volatile long main_tid;
static long result_fd;
static void note_taker(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    sc(SYS_write, result_fd, sc(SYS_gettid) == main_tid ? "m" : "t", 1);
}
static void sleep_on(void) {
    for (;;) nap_ms(10000);
}
// A byte from `fd` within five seconds, or 0.
static char byte_within(long fd) {
    struct {
        int fd;
        short events, revents;
    } pfd = {(int)fd, 1 /* POLLIN */, 0};
    long ts[2] = {5, 0};
    char c = 0;
    if (sc(SYS_ppoll, &pfd, 1, ts, 0, 8) == 1) sc(SYS_read, fd, &c, 1);
    return c;
}
static void traced_main_thread(void) {
    puts_("a thread its tracer holds stopped:\n");
    int ready[2], result[2];
    sc(SYS_pipe2, ready, 0);
    sc(SYS_pipe2, result, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        result_fd = result[1];
        main_tid = sc(SYS_gettid);
        int sigs[] = {SIGUSR1, 0};
        catch_signals(note_taker, sigs);
        spawn_thread(sleep_on, stack + sizeof(stack));
        sc(SYS_write, ready[1], "r", 1);
        sleep_on();
    }
    char c;
    sc(SYS_read, ready[0], &c, 1);
    int status = -1;
    sc(SYS_ptrace, 0x4206 /* PTRACE_SEIZE */, pid, 0, 0);
    sc(SYS_ptrace, 0x4207 /* PTRACE_INTERRUPT */, pid, 0, 0);
    line("  main thread stopped", sc(SYS_wait4, pid, &status, 0x40000000 /* __WALL */, 0) == pid && (status & 0xff) == 0x7f);
    sc(SYS_kill, pid, SIGUSR1);
    c = byte_within(result[0]);
    line("  handled meanwhile", c != 0);
    line("  by the other thread", c == 't');
    sc(SYS_ptrace, 17 /* PTRACE_DETACH */, pid, 0, 0);
    if (!c) line("  handled after the detach", byte_within(result[0]) != 0);
    sc(SYS_kill, pid, 9);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
}

// ---- sigtimedwait on every signal, sent SIGKILL or SIGSTOP ----

// The child blocks everything and waits for every signal for three
// seconds; it ends with 100 and what the call answered. SIGKILL kills it
// all the same; SIGSTOP stops it, and after the continue the call answers
// EINTR.
static void wait_on_every_signal(const char* name, int sig) {
    puts_("sigtimedwait on every signal, ");
    puts_(name);
    puts_(":\n");
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        unsigned long every = ~0ul;
        sc(SYS_rt_sigprocmask, SIG_BLOCK, &every, 0, 8);
        sc(SYS_write, fds[1], "s", 1);
        long r = take_within(every, 3, 0);
        sc(SYS_exit_group, 100 + r);
    }
    char c;
    sc(SYS_read, fds[0], &c, 1);
    nap_ms(100);
    sc(SYS_kill, pid, sig);
    int status = -1;
    if (sig == SIGSTOP) {
        sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0);
        line("  stopped", status);
        sc(SYS_kill, pid, SIGCONT);
    }
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
    sc(SYS_close, fds[0]);
    sc(SYS_close, fds[1]);
}

// ---- a SIGCONT to a main thread that has ended ----

// The child's main thread ends alone; the other thread answers each byte
// it reads with the same byte. The parent stops the process and sends
// SIGCONT to the ended main thread alone (tgkill): it answers 0 (the
// thread is still there to be named), and a SIGCONT to the process makes
// it run again. The main thread's end is awaited through the word the
// kernel clears when it ends (set_tid_address), in a page shared with the
// parent. Whether the tgkill continues the process is not asked: that
// word is cleared a little before the thread has quite ended, and a
// SIGCONT that comes in between finds it alive (under qemu-aarch64 on a
// loaded machine it did).
static int echo_in[2], echo_out[2];
static void echo_thread(void) {
    sc(SYS_write, echo_out[1], "r", 1);
    char c;
    while (sc(SYS_read, echo_in[0], &c, 1) == 1) sc(SYS_write, echo_out[1], &c, 1);
    sc(SYS_exit_group, 0);
}
static void continue_of_an_ended_main_thread(void) {
    puts_("SIGCONT to a main thread that has ended:\n");
    sc(SYS_pipe2, echo_in, 0);
    sc(SYS_pipe2, echo_out, 0);
    volatile int* main_tid = (volatile int*)sc(SYS_mmap, 0, 4096, 3, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
    *main_tid = -1;
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        *main_tid = (int)sc(96 /* set_tid_address */, main_tid);
        spawn_thread(echo_thread, stack + sizeof(stack));
        sc(SYS_exit, 0);
    }
    line("  other thread ready", byte_within(echo_out[0]) == 'r');
    while (*main_tid != 0) sc(124 /* sched_yield */);
    sc(SYS_kill, pid, SIGSTOP);
    int status = -1;
    sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0);
    line("  stopped", status);
    line("  tgkill of the main thread", sc(SYS_tgkill, pid, pid, SIGCONT));
    line("  kill of the process", sc(SYS_kill, pid, SIGCONT));
    sc(SYS_write, echo_in[1], "x", 1);
    line("  runs again then", byte_within(echo_out[0]) == 'x');
    sc(SYS_kill, pid, 9);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
    sc(SYS_munmap, main_tid, 4096);
}

// ---- what the senders answer when they find no one or may not send ----

static int no_one_or_not_allowed(void) {
    int info[32];
    memset(info, 0, sizeof(info));
    info[0] = SIGRT + 4;
    info[2] = -1;  // SI_QUEUE
    info[4] = (int)getpid_();
    line("  rt_sigqueueinfo to pid 0", sc(138 /* rt_sigqueueinfo */, 0, SIGRT + 4, info));
    line("  rt_sigqueueinfo to pid -1", sc(138, -1, SIGRT + 4, info));
    info[2] = 0;  // SI_USER: only a process sending to itself may claim kill
    line("  rt_sigqueueinfo as kill to the parent", sc(138, sc(173 /* getppid */), SIGRT + 4, info));
    line("  rt_tgsigqueueinfo as kill to 0, 0", sc(SYS_rt_tgsigqueueinfo, 0, 0, SIGRT + 4, info));
    // A child is in its parent's process group: its pid leads none.
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, 0);
    line("  kill of a group its pid does not lead", sc(SYS_kill, -pid, 0));
    sc(SYS_wait4, pid, 0, 0, 0);
    return 0;
}

// kill(-1), which signals every process but init and the caller's: a
// child that has ended but is not reaped is one. (Whether it finds none
// else depends on what other runs of the same kernel left.)
static void kill_of_every_process(void) {
    puts_("kill of every process:\n");
    block(bit(SIGCHLD));
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, 0);
    take_within(bit(SIGCHLD), 10, 0);
    line("  only a child not reaped", sc(SYS_kill, -1, 0));
    sc(SYS_wait4, pid, 0, 0, 0);
}

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc > 1 && argv[1][0] == 'f') {
        run_case("a fault's signal first", fault_first);
        run_case("a fault's record before a lower signal", fault_record_first);
        return 0;
    }
    if (argc > 1 && argv[1][0] == 'e') {
        kill_of_every_process();
        return 0;
    }
    if (argc > 1 && argv[1][0] == 't') {
        traced_main_thread();
        return 0;
    }
    if (argc > 1 && argv[1][0] == 'v') {
        handler_call = call_preadv2;
        run_case("preadv2, a handler with SA_RESTART runs", broken_off_by_a_handler);
        handler_call = call_pwritev2;
        run_case("pwritev2, a handler with SA_RESTART runs", broken_off_by_a_handler);
        return 0;
    }
    run_case("order of taking", order_of_taking);
    run_case("handlers in order", handlers_in_order);
    run_case("SIGCONT and stops", continue_and_stop);
    run_case("kill of a zombie", kill_of_a_zombie);
    static const struct {
        const char* name;
        long (*sleeper)(void);
    } sleeps[] = {
        {"nanosleep", sleep_nanosleep},
        {"clock_nanosleep", sleep_clock},
        {"clock_nanosleep on the real-time clock", sleep_clock_realtime},
        {"futex wait", sleep_futex},
        {"ppoll", sleep_ppoll},
        {"sigtimedwait", sleep_timedwait},
        {"epoll_pwait", sleep_epoll},
    };
    for (unsigned i = 0; i < sizeof(sleeps) / sizeof(sleeps[0]); i++)
        stopped_while_sleeping(sleeps[i].name, sleeps[i].sleeper);
    static const struct {
        const char* name;
        long (*call)(void);
    } calls[] = {
        {"read, a handler with SA_RESTART runs", call_read},
        {"epoll_pwait, a handler with SA_RESTART runs", call_epoll},
        {"futex wait, a handler with SA_RESTART runs", call_futex},
        {"futex wait for a time, a handler with SA_RESTART runs", call_futex_timed},
        {"nanosleep, a handler with SA_RESTART runs", call_nanosleep},
        {"readv, a handler with SA_RESTART runs", call_readv},
        {"writev, a handler with SA_RESTART runs", call_writev},
        {"open of a FIFO, a handler with SA_RESTART runs", call_open_fifo},
        {"recvmmsg, a handler with SA_RESTART runs", call_recvmmsg},
        {"sendmmsg, a handler with SA_RESTART runs", call_sendmmsg},
        {"readv of a socket with a timeout, a handler with SA_RESTART runs", call_readv_timed_socket},
    };
    for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
        handler_call = calls[i].call;
        run_case(calls[i].name, broken_off_by_a_handler);
    }
    wait_on_every_signal("sent SIGKILL", SIGKILL);
    wait_on_every_signal("sent SIGSTOP", SIGSTOP);
    continue_of_an_ended_main_thread();
    run_case("senders that find no one or may not send", no_one_or_not_allowed);
    return 0;
}
int main(void) { return 0; }
