// Signals sent to a process (kill of its pid or its process group, its
// timer, a child's exit) reach a thread that takes them: the main thread
// when it does not block the signal, else another thread that does not
// block it or waits for it; one that every thread blocks stays pending for
// the process, seen by every thread, until one unblocks it.  A process
// whose main thread ended alone is still signalled by its pid, and a
// signal pending for the process outlives an exec from another thread.
// A blocked signal whose default is to ignore it stays pending; real-time
// signals queue one record each; records that wait while the process is
// stopped reach both threads that take them, the second while the first
// one's handler blocks it; a sleep stopped before a record's handler runs
// answers EINTR, and so does a read unless the handler has SA_RESTART:
// then a read, readv, writev or an open of a FIFO is made again; and a
// call that another thread's taking of the signal woke for nothing goes
// on.
#include "rt.h"
RT_START

enum {
    SYS_set_tid_address = 96, SYS_setitimer = 103, SYS_rt_sigpending = 136, SYS_rt_sigtimedwait = 137,
    SYS_setpgid = 154, SYS_execve = 221, SYS_rt_sigsuspend = 133,
};
enum { SIG_BLOCK = 0, SIG_UNBLOCK = 1 };
enum { SIGINT = 2, SIGKILL = 9, SIGUSR1 = 10, SIGUSR2 = 12, SIGALRM = 14, SIGTERM = 15, SIGCHLD = 17 };
enum { SIGCONT = 18, SIGSTOP = 19, SIGURG = 23, SIGWINCH = 28, SIGIO = 29, SIGRT = 36 };

static const char* const self = "/progs/raw_process_signal";
static char stacks[2][65536] __attribute__((aligned(16)));
static char* stack_top(int i) { return stacks[i] + sizeof(stacks[i]); }

static unsigned long bit(int sig) { return 1ul << (sig - 1); }
static void block(unsigned long set) { sc(SYS_rt_sigprocmask, SIG_BLOCK, &set, 0, 8); }
static void unblock(unsigned long set) { sc(SYS_rt_sigprocmask, SIG_UNBLOCK, &set, 0, 8); }
static unsigned long pending(void) {
    unsigned long set = 0;
    sc(SYS_rt_sigpending, &set, 8);
    return set;
}
static long getpid_(void) { return sc(SYS_getpid); }
static void pause_forever(void) {
    for (;;) {
        long ts[2] = {10, 0};
        sc(SYS_nanosleep, ts, 0);
    }
}

// A signal of `set` waited for up to `sec` seconds: its number (the
// sender's pid in *from), or the error.
static long wait_signal(unsigned long set, long sec, volatile long* from) {
    int info[32];
    long ts[2] = {sec, 0};
    long r = sc(SYS_rt_sigtimedwait, &set, info, ts, 8);
    if (from) *from = r > 0 ? info[4] : 0;
    return r;
}

static void set_flag(volatile int* flag) {
    *flag = 1;
    sc(SYS_futex, flag, 1 /* WAKE */, 1);
}
// Waits up to about ten seconds for *flag; whether it came.  (A signal
// that never arrives ends a case with what it left, not a hang.)
static int wait_flag_for(volatile int* flag) {
    for (int i = 0; i < 1000 && !*flag; i++) {
        long ts[2] = {0, 10000000};
        sc(SYS_futex, flag, 0 /* WAIT */, 0, ts);
    }
    return *flag != 0;
}

static volatile int handled, handled_sig, handled_tid;
static void on_signal(int sig, void* info, void* uc) {
    (void)info;
    (void)uc;
    handled_sig = sig;
    handled_tid = (int)sc(SYS_gettid);
    set_flag(&handled);
}
static void catch_one(int sig) {
    int sigs[] = {sig, 0};
    catch_signals(on_signal, sigs);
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

// ---- the main thread takes what it does not block ----

static volatile int sent;
static void send_to_own_process(void) {
    sc(SYS_kill, getpid_(), SIGUSR1);
    set_flag(&sent);
    sc(SYS_exit, 0);
}
// Another thread sends; neither blocks the signal.
static int leader_takes_it(void) {
    catch_one(SIGUSR1);
    spawn_thread(send_to_own_process, stack_top(0));
    line("  handled", wait_flag_for(&handled));
    line("  by the main thread", handled_tid == getpid_());
    wait_flag_for(&sent);
    return 0;
}

// ---- a thread that waits for what the main thread blocks ----

static volatile int waited;
static volatile long waited_sig, waited_from;
static void sigwaiter(void) {
    waited_sig = wait_signal(bit(SIGTERM) | bit(SIGINT), 5, &waited_from);
    set_flag(&waited);
    sc(SYS_exit, 0);
}
// Every thread blocks SIGTERM and SIGINT, one waits for them.
static int signal_thread_waits(void) {
    block(bit(SIGTERM) | bit(SIGINT));
    spawn_thread(sigwaiter, stack_top(0));
    sc(SYS_kill, getpid_(), SIGTERM);
    wait_flag_for(&waited);
    line("  the waiting thread got", waited_sig);
    line("  from this process", waited_from == getpid_());
    line("  left pending", (long)pending());
    return 0;
}

// ---- a thread that handles what the main thread blocks ----

static volatile int ready, finished;
static void unblocking_thread(void) {
    unblock(bit(SIGUSR1));
    set_flag(&ready);
    wait_flag_for(&handled);
    set_flag(&finished);
    sc(SYS_exit, 0);
}
static int thread_handles_it(void) {
    catch_one(SIGUSR1);
    block(bit(SIGUSR1));
    long tid = spawn_thread(unblocking_thread, stack_top(0));
    wait_flag(&ready);
    sc(SYS_kill, getpid_(), SIGUSR1);
    wait_flag(&finished);
    line("  handled", handled);
    line("  by the thread that does not block it", handled_tid == tid);
    line("  left pending", (long)pending());
    return 0;
}

// ---- every thread blocks it: pending for the process ----

static volatile int go;
static volatile unsigned long thread_saw;
static void late_unblocker(void) {
    wait_flag(&go);
    thread_saw = pending();
    unblock(bit(SIGUSR2));  // the handler runs on the way out of this call
    set_flag(&finished);
    sc(SYS_exit, 0);
}
static int pending_until_unblocked(void) {
    catch_one(SIGUSR2);
    block(bit(SIGUSR2));
    long tid = spawn_thread(late_unblocker, stack_top(0));
    sc(SYS_kill, getpid_(), SIGUSR2);
    line("  pending in the sender", pending() == bit(SIGUSR2));
    line("  handled while blocked", handled);
    set_flag(&go);
    wait_flag(&finished);
    line("  pending in the other thread", thread_saw == bit(SIGUSR2));
    line("  handled", handled);
    line("  by the thread that unblocked it", handled_tid == tid);
    line("  left pending", (long)pending());
    return 0;
}

// ---- a thread that waits in sigsuspend for what the main thread blocks ----

static volatile long suspended;
static void suspending_thread(void) {
    unsigned long none = 0;
    suspended = sc(SYS_rt_sigsuspend, &none, 8);
    set_flag(&finished);
    sc(SYS_exit, 0);
}
static int thread_suspends_for_it(void) {
    catch_one(SIGUSR1);
    block(bit(SIGUSR1));
    long tid = spawn_thread(suspending_thread, stack_top(0));
    sc(SYS_kill, getpid_(), SIGUSR1);
    wait_flag(&finished);
    line("  sigsuspend", suspended);
    line("  handled", handled);
    line("  by the suspended thread", handled_tid == tid);
    line("  left pending", (long)pending());
    return 0;
}

// ---- a handler's mask hands the next signal on ----

static volatile int second_handled, second_tid, first_saw_second, never;
static void on_second(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    second_tid = (int)sc(SYS_gettid);
    set_flag(&second_handled);
}
// SIGUSR1's handler blocks SIGUSR2 and runs until SIGUSR2 was handled.
static void on_first(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    first_saw_second = wait_flag_for(&second_handled);
}
// Sleeps without end (SIGUSR1 blocked) until a handler ends the sleep.
static void sleeper(void) {
    block(bit(SIGUSR1));
    set_flag(&ready);
    sc(SYS_futex, &never, 0 /* WAIT */, 0, 0, 0, 0);
    set_flag(&finished);
    sc(SYS_exit, 0);
}
// Sends both to the process and ends (blocking both itself).
static void sends_both(void) {
    block(bit(SIGUSR1) | bit(SIGUSR2));
    sc(SYS_kill, getpid_(), SIGUSR1);
    sc(SYS_kill, getpid_(), SIGUSR2);
    sc(SYS_exit, 0);
}
// The main thread takes SIGUSR1; SIGUSR2, which its handler blocks, goes
// to the sleeping thread.
static int handler_mask_hands_on(void) {
    struct ksigaction first = {on_first, 4, 0, bit(SIGUSR2)};
    struct ksigaction second = {on_second, 4, 0, 0};
    sc(SYS_rt_sigaction, SIGUSR1, &first, 0, 8);
    sc(SYS_rt_sigaction, SIGUSR2, &second, 0, 8);
    long tid = spawn_thread(sleeper, stack_top(0));
    wait_flag(&ready);
    spawn_thread(sends_both, stack_top(1));
    line("  the sleeper ended", wait_flag_for(&finished));
    line("  the first handler saw the second handled", first_saw_second);
    line("  the second handled by the sleeper", second_tid == tid);
    return 0;
}

// ---- a child of another thread: its SIGCHLD goes to the process ----

static void forking_thread(void) {
    block(bit(SIGCHLD));
    if (sc(SYS_clone, SIGCHLD, 0, 0, 0, 0) == 0) sc(SYS_exit_group, 7);
    wait_flag_for(&handled);
    set_flag(&finished);
    sc(SYS_exit, 0);
}
static int child_of_a_thread(void) {
    catch_one(SIGCHLD);
    spawn_thread(forking_thread, stack_top(0));
    wait_flag(&finished);
    line("  handled", handled);
    line("  by the main thread", handled_tid == getpid_());
    int status = -1;
    line("  wait gives the child", sc(SYS_wait4, -1, &status, 0, 0) > 0);
    line("  its status", status);
    return 0;
}

// ---- ignored by default, but blocked: it stays pending ----

// Each of those signals sent to the process while blocked is pending and
// taken by a wait; SIGCHLD also from a child's exit.
static int blocked_ignored_kept(void) {
    static const int sigs[] = {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGIO};
    for (unsigned i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
        block(bit(sigs[i]));
        sc(SYS_kill, getpid_(), sigs[i]);
        line("  sent, pending", pending() == bit(sigs[i]));
        line("  waited for", wait_signal(bit(sigs[i]), 1, 0));
    }
    block(bit(SIGCHLD));
    if (sc(SYS_clone, SIGCHLD, 0, 0, 0, 0) == 0) sc(SYS_exit_group, 7);
    line("  a child's exit, waited for", wait_signal(bit(SIGCHLD), 1, 0));
    int status = -1;
    sc(SYS_wait4, -1, &status, 0, 0);
    line("  left pending", (long)pending());
    return 0;
}

// ---- real-time signals queue on the process ----

static int real_time_queued(void) {
    block(bit(SIGRT) | bit(SIGRT + 1));
    sc(SYS_kill, getpid_(), SIGRT);
    sc(SYS_kill, getpid_(), SIGRT);
    sc(SYS_kill, getpid_(), SIGRT + 1);
    for (int i = 0; i < 3; i++) {
        long from = 0;
        long got = wait_signal(bit(SIGRT) | bit(SIGRT + 1), 1, &from);
        line("  waited for", got);
        line("  pending then", (long)pending());
    }
    line("  none left", wait_signal(bit(SIGRT), 0, 0));
    return 0;
}

// ---- two records wait while the process is stopped ----

static volatile int rt_runs, rt_second, rt_first_saw_second, rt_ended, sleeper_up;
static volatile long sleeper_fd;
static int add_one(volatile int* p) {
    int v, failed;
    __asm__ volatile("1: ldaxr %w0, [%2]\n add %w0, %w0, #1\n stlxr %w1, %w0, [%2]\n cbnz %w1, 1b"
                     : "=&r"(v), "=&r"(failed)
                     : "r"(p)
                     : "memory");
    return v;
}
static void on_rt(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    // The first handler keeps the signal blocked in its thread while it
    // waits: the second record must reach the other thread meanwhile.
    if (add_one(&rt_runs) == 1)
        rt_first_saw_second = wait_flag_for(&rt_second);
    else
        set_flag(&rt_second);
    add_one(&rt_ended);
}
// Sleeps in a read that nothing ends: only a signal wakes it.
static void deep_sleeper(void) {
    set_flag(&sleeper_up);
    char c;
    for (;;) sc(SYS_read, sleeper_fd, &c, 1);
}
static void stopped_then_two(void) {
    puts_("two records while stopped:\n");
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        struct ksigaction sa = {on_rt, 4, 0, 0};
        sc(SYS_rt_sigaction, SIGRT, &sa, 0, 8);
        int never[2];
        sc(SYS_pipe2, never, 0);
        sleeper_fd = never[0];
        spawn_thread(deep_sleeper, stack_top(0));
        wait_flag(&sleeper_up);
        sc(SYS_write, fds[1], "r", 1);
        // Either thread may take the first record: the answer is read once
        // both handlers have ended, not as soon as the second has run (its
        // thread may be this one while the first still waits to go on).
        for (int i = 0; i < 2000 && rt_ended < 2; i++) {
            long ts[2] = {0, 10000000};
            sc(SYS_nanosleep, ts, 0);
        }
        sc(SYS_exit_group, rt_ended < 2 ? 12 : rt_first_saw_second ? 10 : 11);
    }
    char c;
    sc(SYS_read, fds[0], &c, 1);
    int status = -1;
    sc(SYS_kill, pid, SIGSTOP);
    line("  stopped", sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0) == pid && (status & 0xff) == 0x7f);
    sc(SYS_kill, pid, SIGRT);
    sc(SYS_kill, pid, SIGRT);
    sc(SYS_kill, pid, SIGCONT);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
}

// ---- a sleep stopped, then a handler for what came meanwhile ----

static volatile int rt_marked;
static void on_rt_mark(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    rt_marked = 1;
}
// A record sent while the process is stopped in a sleep runs its handler
// as the stop ends: the sleep answers EINTR to it, with x8 as the program
// set it, so that a loop that loads x8 once sleeps again next time.
static void stopped_sleep_then_handler(void) {
    puts_("a sleep stopped, then a handler:\n");
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        struct ksigaction sa = {on_rt_mark, 4, 0, 0};
        sc(SYS_rt_sigaction, SIGRT, &sa, 0, 8);
        sc(SYS_write, fds[1], "r", 1);
        // x8 is loaded once: each sleep is the call that the one before
        // left in it.
        register long x8 __asm__("x8") = 101 /* nanosleep */;
        register long x1 __asm__("x1") = 0;
        long answer = 1;
        for (int i = 0; i < 10 && !rt_marked; i++) {
            long ts[2] = {1, 0};
            register long x0 __asm__("x0") = (long)ts;
            __asm__ volatile("svc #0" : "+r"(x0), "+r"(x8) : "r"(x1) : "memory");
            answer = x0;
        }
        long number = x8;
        line("  handled", rt_marked);
        line("  the sleep", answer);
        line("  x8 kept", number == 101);
        sc(SYS_exit_group, 0);
    }
    char c;
    sc(SYS_read, fds[0], &c, 1);
    wait_until_asleep(pid, pid);
    int status = -1;
    sc(SYS_kill, pid, SIGSTOP);
    line("  stopped", sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0) == pid && (status & 0xff) == 0x7f);
    sc(SYS_kill, pid, SIGRT);
    sc(SYS_kill, pid, SIGCONT);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
}

// The same stop, record and continue for calls that a handler breaks off
// or, with SA_RESTART, makes again: each waits on what the parent gives it
// after the continue (a byte in the pipe, the full pipe emptied, the FIFO
// opened).
static int stopped_pipe[2], stopped_full[2];
static const char stopped_fifo[] = "stopped_fifo";
static char stopped_byte;
static long stopped_iov[2] = {(long)&stopped_byte, 1};
static long stopped_read(void) { return sc(SYS_read, stopped_pipe[0], &stopped_byte, 1); }
static long stopped_readv(void) { return sc(65 /* readv */, stopped_pipe[0], stopped_iov, 1); }
static long stopped_writev(void) { return sc(66 /* writev */, stopped_full[1], stopped_iov, 1); }
static long stopped_open_fifo(void) {
    long fd = sc(56 /* openat */, -100, stopped_fifo, 0);
    return fd >= 0 ? 1 : fd;
}
static void stopped_call_then_handler(const char* name, long (*call)(void), int restart) {
    puts_(name);
    puts_(":\n");
    static char b[4096];
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    sc(SYS_pipe2, stopped_pipe, 0);
    // (Its reading end stays non-blocking, for the parent to empty it.)
    sc(SYS_pipe2, stopped_full, 04000 /* O_NONBLOCK */);
    while (sc(SYS_write, stopped_full[1], b, sizeof(b)) > 0) {
    }
    while (sc(SYS_write, stopped_full[1], b, 1) > 0) {
    }
    sc(25 /* fcntl */, stopped_full[1], 4 /* F_SETFL */, 0);
    sc(35 /* unlinkat */, -100, stopped_fifo, 0);
    sc(33 /* mknodat */, -100, stopped_fifo, 0010600, 0);
    rt_marked = 0;
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        struct ksigaction sa = {on_rt_mark, 4 | (restart ? 0x10000000 /* SA_RESTART */ : 0), 0, 0};
        sc(SYS_rt_sigaction, SIGRT, &sa, 0, 8);
        sc(SYS_write, fds[1], "r", 1);
        long answer = call();
        line("  handled", rt_marked);
        line("  the call", answer);
        sc(SYS_exit_group, 0);
    }
    char c;
    sc(SYS_read, fds[0], &c, 1);
    wait_until_asleep(pid, pid);
    int status = -1;
    sc(SYS_kill, pid, SIGSTOP);
    sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0);
    sc(SYS_kill, pid, SIGRT);
    sc(SYS_kill, pid, SIGCONT);
    sc(SYS_write, stopped_pipe[1], "x", 1);
    while (sc(SYS_read, stopped_full[0], b, sizeof(b)) > 0) {
    }
    // (Opened for both, it has a writer whether the open it waits for is
    // made again yet or not.)
    long writer = sc(56 /* openat */, -100, stopped_fifo, 2 /* O_RDWR */);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
    if (writer >= 0) sc(SYS_close, writer);
    sc(35 /* unlinkat */, -100, stopped_fifo, 0);
    long all[] = {fds[0], fds[1], stopped_pipe[0], stopped_pipe[1], stopped_full[0], stopped_full[1]};
    for (unsigned i = 0; i < sizeof(all) / sizeof(all[0]); i++) sc(SYS_close, all[i]);
}
static void stopped_calls_then_handler(void) {
    static const struct {
        const char* name;
        long (*call)(void);
        int restart;
    } calls[] = {
        {"a read stopped, then a handler", stopped_read, 0},
        {"a read stopped, then a handler with SA_RESTART", stopped_read, 1},
        {"a readv stopped, then a handler with SA_RESTART", stopped_readv, 1},
        {"a writev stopped, then a handler with SA_RESTART", stopped_writev, 1},
        {"an open of a FIFO stopped, then a handler with SA_RESTART", stopped_open_fifo, 1},
    };
    for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++)
        stopped_call_then_handler(calls[i].name, calls[i].call, calls[i].restart);
}

// ---- a call woken for what another thread took goes on ----

static volatile int reader_handled, readers_done, reads_cut_short;
static volatile long reader_fd, reader_tid;
static void on_usr1_mark(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    if (sc(SYS_gettid) == reader_tid) reader_handled = 1;
}
static void reader(void) {
    char c;
    reader_tid = sc(SYS_gettid);
    for (;;) {
        reader_handled = 0;
        long r = sc(SYS_read, reader_fd, &c, 1);
        if (r == 1 && c == 'q') break;
        if (r == -4 && !reader_handled) reads_cut_short++;
    }
    set_flag(&readers_done);
    sc(SYS_exit, 0);
}
static void busy_thread(void) {
    while (!finished) sc(SYS_getpid);
    sc(SYS_exit, 0);
}
// The main thread blocks SIGUSR1 and sends it to the process many times; a
// reader sleeps in read, another thread makes calls all the time: whichever
// of the two takes it, the reader's read ends only with its handler run.
static int woken_for_nothing(void) {
    struct ksigaction sa = {on_usr1_mark, 4, 0, 0};
    sc(SYS_rt_sigaction, SIGUSR1, &sa, 0, 8);
    block(bit(SIGUSR1));
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    reader_fd = fds[0];
    spawn_thread(busy_thread, stack_top(1));
    spawn_thread(reader, stack_top(0));
    for (int i = 0; i < 300; i++) {
        sc(SYS_kill, getpid_(), SIGUSR1);
        long ts[2] = {0, 300000};
        sc(SYS_nanosleep, ts, 0);
    }
    set_flag(&finished);
    sc(SYS_write, fds[1], "q", 1);
    wait_flag(&readers_done);
    line("  reads cut short with nothing run", reads_cut_short);
    return 0;
}

// ---- the main thread ended alone ----

enum { SLEEPS, HANDLES_USR1, OWN_TIMER };
static volatile int leader_alive = 1;
static long report_fd;
static volatile int survivor_mode;
static void on_usr1_exit(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    sc(SYS_exit_group, 3);
}
// Tells the parent its id once the main thread's exit cleared
// leader_alive, then sleeps, handles SIGUSR1 or waits for its timer.
static void survivor(void) {
    for (int seen; (seen = leader_alive) != 0;) sc(SYS_futex, &leader_alive, 0 /* WAIT */, seen, 0, 0, 0);
    long tid = sc(SYS_gettid);
    sc(SYS_write, report_fd, &tid, sizeof(tid));
    if (survivor_mode == OWN_TIMER) {
        block(bit(SIGALRM));
        long timer[4] = {0, 0, 0, 20000};
        sc(SYS_setitimer, 0, timer, 0);
        long got = wait_signal(bit(SIGALRM), 5, 0);
        sc(SYS_exit_group, got == SIGALRM ? 4 : 5);
    }
    pause_forever();
}
static void noop(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
}
// The child leaves its main thread with exit (the other thread runs on);
// the parent signals it and waits, for ten seconds at most, then ends the
// other thread itself.
static void main_thread_ended(const char* name, int mode, int by_group, int sig) {
    puts_(name);
    puts_(":\n");
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        sc(SYS_close, fds[0]);
        report_fd = fds[1];
        survivor_mode = mode;
        sc(SYS_setpgid, 0, 0);
        if (mode == HANDLES_USR1) {
            struct ksigaction sa = {on_usr1_exit, 4, 0, 0};
            sc(SYS_rt_sigaction, SIGUSR1, &sa, 0, 8);
        }
        sc(SYS_set_tid_address, &leader_alive);
        spawn_thread(survivor, stack_top(0));
        sc(SYS_exit, 0);
    }
    sc(SYS_close, fds[1]);
    long tid = 0;
    line("  the other thread runs", sc(SYS_read, fds[0], &tid, sizeof(tid)) == sizeof(tid));
    sc(SYS_close, fds[0]);
    if (sig) line("  kill", sc(SYS_kill, by_group ? -pid : pid, sig));
    int sigs[] = {SIGALRM, 0};
    catch_signals(noop, sigs);
    long timer[4] = {0, 0, 10, 0};
    sc(SYS_setitimer, 0, timer, 0);
    int status = -1;
    long r = sc(SYS_wait4, pid, &status, 0, 0);
    alarm_stop();
    if (r != pid) {
        line("  not ended, wait", r);
        sc(SYS_tgkill, pid, tid, SIGKILL);
        sc(SYS_wait4, pid, &status, 0, 0);
    }
    line("  status", status);
}

// ---- exec from another thread ----

static void keep_sending(void) {
    for (;;) {
        sc(SYS_kill, getpid_(), SIGUSR1);
        set_flag(&sent);
        long ts[2] = {0, 1000000};
        sc(SYS_nanosleep, ts, 0);
    }
}
static void exec_once_sent(void) {
    wait_flag(&sent);
    char* argv[] = {(char*)self, "after exec", 0};
    char* envp[] = {0};
    line("execve failed", sc(SYS_execve, self, argv, envp));
    sc(SYS_exit_group, 100);
}
// Every thread blocks SIGUSR1; one sends it to the process over and over
// while another execs.
static int exec_from_a_thread(void) {
    block(bit(SIGUSR1));
    spawn_thread(keep_sending, stack_top(0));
    spawn_thread(exec_once_sent, stack_top(1));
    pause_forever();
    return 0;
}
static int after_exec(void) {
    line("  pending after the exec", pending() == bit(SIGUSR1));
    line("  taken by a wait", wait_signal(bit(SIGUSR1), 0, 0));
    return 0;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc > 1 && same(argv[1], "after exec")) return after_exec();
    if (argc > 1 && same(argv[1], "exec")) {
        run_case("exec from another thread", exec_from_a_thread);
        return 0;
    }
    run_case("leader takes it", leader_takes_it);
    run_case("a thread waits for what all block", signal_thread_waits);
    run_case("a thread handles what the main thread blocks", thread_handles_it);
    run_case("pending until a thread unblocks it", pending_until_unblocked);
    run_case("a thread suspends for what the main thread blocks", thread_suspends_for_it);
    run_case("a handler's mask hands the next on", handler_mask_hands_on);
    run_case("SIGCHLD of a thread's child", child_of_a_thread);
    run_case("blocked, ignored by default", blocked_ignored_kept);
    run_case("real-time signals queue", real_time_queued);
    stopped_then_two();
    stopped_sleep_then_handler();
    stopped_calls_then_handler();
    run_case("a read woken for what another thread took", woken_for_nothing);
    main_thread_ended("main thread ended, SIGTERM by pid", SLEEPS, 0, SIGTERM);
    main_thread_ended("main thread ended, SIGKILL by pid", SLEEPS, 0, SIGKILL);
    main_thread_ended("main thread ended, SIGTERM to its group", SLEEPS, 1, SIGTERM);
    main_thread_ended("main thread ended, SIGUSR1 it handles", HANDLES_USR1, 0, SIGUSR1);
    main_thread_ended("main thread ended, its own timer", OWN_TIMER, 0, 0);
    return 0;
}
int main(void) { return 0; }
