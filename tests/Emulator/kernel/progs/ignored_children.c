// A process whose SIGCHLD is ignored (SIG_IGN), or whose SIGCHLD action has
// SA_NOCLDWAIT, leaves no zombies: its children go as they end, and a wait
// blocks until none is left, then answers ECHILD. Children that had ended
// before the change stay to be reaped; a child with another exit signal, or
// one its parent traces, stays too. A clone with CLONE_PARENT makes a
// sibling of the caller. A wait a handler interrupts answers ECHILD once
// no child is left. Under SIG_IGN no SIGCHLD is queued for such a child,
// nor for its stop or continue, even while it is blocked; a handler with
// SA_NOCLDWAIT gets one, from the child's pid also when its main thread
// ended first; waited for, such a child reports its last thread's code. A
// tracer that ignores SIGCHLD or asked SA_NOCLDSTOP is sent none for its
// tracee's stops. A child with another exit signal whose parent has run a
// program since is reported with SIGCHLD, and so goes as it ends. A
// program run with SIGCHLD ignored keeps it ignored, with none of its old
// flags.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Whether `pid` goes (its /proc entry and all) within a few seconds.
static int gone(pid_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", pid);
    for (int i = 0; i < 5000; i++) {
        if (kill(pid, 0) == -1 && errno == ESRCH) return access(path, F_OK) == -1;
        usleep(1000);
    }
    return 0;
}

// Waits for the end of `pid` without reaping it.
static void ended(pid_t pid) {
    siginfo_t si;
    waitid(P_PID, pid, &si, WEXITED | WNOWAIT);
}

static void set_chld(void (*handler)(int), int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigaction(SIGCHLD, &sa, NULL);
}

static pid_t child(int code, int delay_ms) {
    pid_t p = fork();
    if (p == 0) {
        usleep(delay_ms * 1000);
        _exit(code);
    }
    return p;
}

static void wait_line(const char* what) {
    errno = 0;
    int st;
    pid_t r = waitpid(-1, &st, 0);
    printf("  %s %d errno %d\n", what, r, errno);
}

static volatile int chld_count, chld_status;
static volatile pid_t chld_pid;
static void on_chld(int sig, siginfo_t* si, void* uc) {
    (void)sig, (void)uc;
    chld_count++;
    chld_pid = si->si_pid;
    chld_status = si->si_status;
}

static volatile int usr1_count;
static void on_usr1(int sig) { (void)sig, usr1_count++; }

// This program's own path, for the cases that run it again.
static const char* self_path(void) {
    static char path[256];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    return path;
}

static int chld_pending(void) {
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, SIGCHLD);
}

static void block_chld(int how) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(how, &s, NULL);
}

static void set_chld_info(int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_chld;
    sa.sa_flags = SA_SIGINFO | flags;
    sigaction(SIGCHLD, &sa, NULL);
}

static void ignored(void) {
    printf("SIG_IGN:\n");
    set_chld(SIG_IGN, 0);
    pid_t a = child(3, 0);
    printf("  gone 1: %d\n", gone(a));
    wait_line("wait");
    // Two that end while the parent waits: neither is reported.
    pid_t b = child(4, 50), c = child(5, 100);
    wait_line("blocked wait");
    printf("  both gone %d\n", gone(b) && gone(c));
    // The same for waitid, WNOWAIT or not.
    pid_t d = child(6, 50);
    siginfo_t si;
    errno = 0;
    int r = waitid(P_ALL, 0, &si, WEXITED | WNOWAIT), err = errno;
    printf("  waitid WNOWAIT %d errno %d, gone %d\n", r, err, gone(d));
    d = child(6, 50);
    errno = 0;
    r = waitid(P_PID, d, &si, WEXITED);
    err = errno;
    printf("  waitid for it %d errno %d, gone %d\n", r, err, gone(d));
    // A child with another exit signal is kept.
    signal(SIGUSR1, on_usr1);
    pid_t e = (pid_t)syscall(SYS_clone, SIGUSR1, 0, 0, 0, 0);
    if (e == 0) _exit(7);
    int st = 0;
    pid_t got = waitpid(e, &st, __WALL);
    printf("  exit signal SIGUSR1 kept: %d code %d\n", got == e, WEXITSTATUS(st));
    set_chld(SIG_DFL, 0);
}

static void nocldwait(void) {
    printf("SA_NOCLDWAIT with a handler:\n");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_chld;
    sa.sa_flags = SA_NOCLDWAIT | SA_SIGINFO;
    sigaction(SIGCHLD, &sa, NULL);
    chld_count = 0;
    pid_t a = child(9, 0);
    int g = gone(a);
    for (int i = 0; i < 5000 && !chld_count; i++) usleep(1000);
    printf("  gone %d, SIGCHLD %d from it %d status %d\n", g, chld_count, chld_pid == a, chld_status);
    wait_line("wait");
    printf("SA_NOCLDWAIT with SIG_DFL:\n");
    set_chld(SIG_DFL, SA_NOCLDWAIT);
    a = child(9, 0);
    printf("  gone %d\n", gone(a));
    wait_line("wait");
    set_chld(SIG_DFL, 0);
}

static void ended_before(void) {
    printf("ended before SIG_IGN:\n");
    pid_t a = child(11, 0);
    ended(a);
    set_chld(SIG_IGN, 0);
    printf("  still there %d\n", kill(a, 0) == 0);
    int st = 0;
    pid_t r = waitpid(-1, &st, 0);
    printf("  reaped %d code %d\n", r == a, WEXITSTATUS(st));
    wait_line("then");
    set_chld(SIG_DFL, 0);
}

static void* forker(void* arg) {
    (void)arg;
    return (void*)(long)child(12, 0);
}

static void from_thread(void) {
    printf("a child of another thread:\n");
    set_chld(SIG_IGN, 0);
    pthread_t th;
    void* p;
    pthread_create(&th, NULL, forker, NULL);
    pthread_join(th, &p);
    printf("  gone %d\n", gone((pid_t)(long)p));
    wait_line("wait");
    set_chld(SIG_DFL, 0);
}

static void traced(void) {
    printf("traced by its ignoring parent:\n");
    set_chld(SIG_IGN, 0);
    pid_t a = fork();
    if (a == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        _exit(13);
    }
    int st = 0;
    pid_t r = waitpid(a, &st, 0);
    printf("  stop reported %d sig %d\n", r == a && WIFSTOPPED(st), WSTOPSIG(st));
    ptrace(PTRACE_CONT, a, 0, 0);
    st = 0;
    r = waitpid(a, &st, 0);
    printf("  end reported %d code %d\n", r == a && WIFEXITED(st), WEXITSTATUS(st));
    wait_line("then");
    set_chld(SIG_DFL, 0);
}

static void subreaper(void) {
    printf("a marked ignoring process takes in orphans:\n");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    set_chld(SIG_IGN, 0);
    // (Blocked, a SIGCHLD sent would stay pending.)
    block_chld(SIG_BLOCK);
    int pipefd[2];
    pipe(pipefd);
    pid_t mid = fork();
    if (mid == 0) {
        set_chld(SIG_DFL, 0);
        pid_t kids[2];
        kids[0] = fork();  // ends before its parent, unreaped
        if (kids[0] == 0) _exit(14);
        pid_t was = getpid();
        kids[1] = fork();  // runs on past its parent's end
        if (kids[1] == 0) {
            for (int i = 0; i < 5000 && getppid() == was; i++) usleep(1000);
            usleep(20000);
            _exit(15);
        }
        ended(kids[0]);
        write(pipefd[1], kids, sizeof kids);
        _exit(0);
    }
    close(pipefd[1]);
    pid_t kids[2] = {0, 0};
    read(pipefd[0], kids, sizeof kids);
    close(pipefd[0]);
    printf("  middle one gone %d\n", gone(mid));
    printf("  the orphan that had ended gone %d\n", gone(kids[0]));
    printf("  the running orphan gone %d\n", gone(kids[1]));
    printf("  SIGCHLD pending %d\n", chld_pending());
    wait_line("wait");
    set_chld(SIG_DFL, 0);
    block_chld(SIG_UNBLOCK);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

static void clone_parent(void) {
    printf("CLONE_PARENT:\n");
    pid_t top = getpid();
    int pipefd[2];
    pipe(pipefd);
    pid_t mid = fork();
    if (mid == 0) {
        // Its exit signal is the caller's own, whatever the call asks.
        pid_t s = (pid_t)syscall(SYS_clone, CLONE_PARENT | SIGUSR1, 0, 0, 0, 0);
        if (s == 0) _exit(getppid() == top ? 16 : 17);
        errno = 0;
        int st;
        pid_t r = waitpid(s, &st, __WALL);
        printf("  the caller's wait %d errno %d\n", r, errno);
        write(pipefd[1], &s, sizeof s);
        _exit(0);
    }
    close(pipefd[1]);
    int st;
    waitpid(mid, &st, 0);
    pid_t s = 0;
    read(pipefd[0], &s, sizeof s);
    close(pipefd[0]);
    st = 0;
    pid_t r = waitpid(s, &st, 0);
    printf("  reaped by the caller's parent without __WCLONE %d code %d\n", r == s, WEXITSTATUS(st));
}

static void interrupted(void) {
    printf("a wait the handler interrupts:\n");
    set_chld_info(SA_NOCLDWAIT);
    chld_count = 0;
    child(1, 100);
    child(2, 600);
    // The first end leaves a child to wait for, the second none.
    wait_line("with one left");
    wait_line("with none left");
    printf("  SIGCHLD %d\n", chld_count);
    set_chld(SIG_DFL, 0);
}

static void blocked(void) {
    printf("SIGCHLD blocked:\n");
    block_chld(SIG_BLOCK);
    set_chld(SIG_IGN, 0);
    pid_t a = fork();
    if (a == 0) {
        raise(SIGSTOP);
        _exit(0);
    }
    int st = 0;
    int stopped = waitpid(a, &st, WUNTRACED) == a && WIFSTOPPED(st);
    printf("  SIG_IGN: stopped %d, pending %d\n", stopped, chld_pending());
    kill(a, SIGCONT);
    int g = gone(a);
    int pending = chld_pending();
    chld_count = 0;
    set_chld_info(0);
    block_chld(SIG_UNBLOCK);
    printf("  continued and gone %d, pending %d, a handler put in later ran %d\n", g, pending, chld_count);
    block_chld(SIG_BLOCK);
    set_chld_info(SA_NOCLDWAIT);
    a = child(8, 0);
    g = gone(a);
    pending = chld_pending();
    block_chld(SIG_UNBLOCK);
    printf("  SA_NOCLDWAIT with a handler: gone %d, pending %d, ran %d from it %d status %d\n", g, pending,
           chld_count, chld_pid == a, chld_status);
    set_chld(SIG_DFL, 0);
}

// Runs in the program run again by its parent: the children it was given
// asked for SIGUSR1 and for no signal at their end.
static void after_exec(pid_t kept, pid_t ignored) {
    signal(SIGUSR1, on_usr1);
    set_chld_info(0);
    chld_count = 0;
    int st = 0;
    errno = 0;
    pid_t r = waitpid(kept, &st, __WALL);
    for (int i = 0; i < 5000 && !chld_count; i++) usleep(1000);
    printf("  reaped %d code %d, SIGCHLD %d from it %d, SIGUSR1 %d\n", r == kept, WEXITSTATUS(st), chld_count,
           chld_pid == kept, usr1_count);
    set_chld(SIG_IGN, 0);
    int g = gone(ignored);
    errno = 0;
    r = waitpid(ignored, &st, __WALL | WNOHANG);
    printf("  under SIG_IGN: gone %d, waitpid %d errno %d, SIGUSR1 %d\n", g, r, errno, usr1_count);
}

static void parent_exec(void) {
    printf("a parent that runs a program again:\n");
    pid_t mid = fork();
    if (mid == 0) {
        pid_t kids[2];
        for (int i = 0; i < 2; i++) {
            kids[i] = (pid_t)syscall(SYS_clone, i ? 0 : SIGUSR1, 0, 0, 0, 0);
            if (kids[i] == 0) {
                usleep(200000 * (i + 1));
                _exit(3 + i);
            }
        }
        char a[16], b[16];
        snprintf(a, sizeof a, "%d", kids[0]);
        snprintf(b, sizeof b, "%d", kids[1]);
        execl(self_path(), "ignored_children", "after-exec", a, b, (char*)NULL);
        _exit(99);
    }
    int st = 0;
    waitpid(mid, &st, 0);
    printf("  ended %d\n", WEXITSTATUS(st));
}

// Runs in a program started with SIGCHLD ignored under SA_NOCLDWAIT.
static void exec_flags_after(void) {
    struct sigaction old;
    sigaction(SIGCHLD, NULL, &old);
    printf("  ignored %d, flags %#x, SIGUSR2 in its mask %d\n", old.sa_handler == SIG_IGN,
           old.sa_flags & (SA_NOCLDWAIT | SA_NOCLDSTOP | SA_RESTART), sigismember(&old.sa_mask, SIGUSR2));
    // SIG_DFL with the flags read back: a child stays to be reaped.
    old.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &old, NULL);
    pid_t a = child(5, 0);
    ended(a);
    int st = 0;
    errno = 0;
    pid_t r = waitpid(a, &st, 0);
    printf("  reaped %d code %d errno %d\n", r == a, WEXITSTATUS(st), errno);
}

static void exec_flags(void) {
    printf("a program run with SIGCHLD ignored under SA_NOCLDWAIT:\n");
    pid_t a = fork();
    if (a == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        sa.sa_flags = SA_NOCLDWAIT | SA_RESTART;
        sigaddset(&sa.sa_mask, SIGUSR2);
        sigaction(SIGCHLD, &sa, NULL);
        execl(self_path(), "ignored_children", "exec-flags-after", (char*)NULL);
        _exit(99);
    }
    int st = 0;
    waitpid(a, &st, 0);
    printf("  ended %d\n", WEXITSTATUS(st));
}

// Words the kernel clears as the thread they were given to ends: the main
// thread's first, then each other's in turn.
static volatile int alive_word[3];

static void wait_end(volatile int* w) {
    for (int v; (v = *w) != 0;) syscall(SYS_futex, w, FUTEX_WAIT, v, NULL, NULL, 0);
}

// Ends its thread once the one before it has ended: code 5, then 7.
static void* end_after(void* arg) {
    long i = (long)arg;
    syscall(SYS_set_tid_address, &alive_word[i]);
    wait_end(&alive_word[i - 1]);
    syscall(SYS_exit, 3 + 2 * (int)i);
    return NULL;
}

// A child whose main thread ends with code 2 before its `threads` others.
static pid_t leader_first_child(int threads) {
    pid_t a = fork();
    if (a == 0) {
        for (int i = 0; i <= threads; i++) alive_word[i] = 1;
        syscall(SYS_set_tid_address, &alive_word[0]);
        pthread_t th;
        for (long i = 1; i <= threads; i++) pthread_create(&th, NULL, end_after, (void*)i);
        syscall(SYS_exit, 2);
    }
    return a;
}

static void leader_first(void) {
    printf("a child whose main thread ends first:\n");
    set_chld_info(SA_NOCLDWAIT | SA_RESTART);
    chld_count = 0;
    pid_t a = leader_first_child(1);
    wait_line("wait");
    for (int i = 0; i < 5000 && !chld_count; i++) usleep(1000);
    printf("  SIGCHLD %d from it %d status %d\n", chld_count, chld_pid == a, chld_status);
    // Waited for, it reports its last thread's code, as its SIGCHLD does.
    for (int threads = 1; threads <= 2; threads++) {
        set_chld_info(SA_RESTART);
        chld_count = 0;
        a = leader_first_child(threads);
        int st = 0;
        pid_t r = waitpid(a, &st, 0);
        for (int i = 0; i < 5000 && !chld_count; i++) usleep(1000);
        printf("  with %d threads after it: waited %d code %d, SIGCHLD status %d\n", threads, r == a,
               WEXITSTATUS(st), chld_status);
    }
    set_chld(SIG_DFL, 0);
}

// Takes a SIGCHLD left pending (blocked), and says whether there was one.
static int take_chld(void) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    struct timespec none = {0, 0};
    return sigtimedwait(&s, NULL, &none) == SIGCHLD;
}

static void traced_stops(void) {
    printf("stops of a child traced by a parent that ignores SIGCHLD or asked SA_NOCLDSTOP:\n");
    block_chld(SIG_BLOCK);
    for (int nocldstop = 0; nocldstop <= 1; nocldstop++) {
        if (nocldstop)
            set_chld_info(SA_NOCLDSTOP);
        else
            set_chld(SIG_IGN, 0);
        pid_t a = fork();
        if (a == 0) {
            ptrace(PTRACE_TRACEME, 0, 0, 0);
            raise(SIGSTOP);
            getppid();
            _exit(13);
        }
        // Its wait hears of each stop; no SIGCHLD is sent for one. Its end
        // sends one, also under SIG_IGN.
        int st = 0;
        int sig = waitpid(a, &st, 0) == a && WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP;
        int sig_pending = take_chld();
        ptrace(PTRACE_SETOPTIONS, a, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT);
        ptrace(PTRACE_SYSCALL, a, 0, 0);
        int call = waitpid(a, &st, 0) == a && WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80);
        int call_pending = take_chld();
        ptrace(PTRACE_CONT, a, 0, 0);
        int event = waitpid(a, &st, 0) == a && WIFSTOPPED(st) && (st >> 16) == PTRACE_EVENT_EXIT;
        int event_pending = take_chld();
        ptrace(PTRACE_CONT, a, 0, 0);
        int end = waitpid(a, &st, 0) == a && WIFEXITED(st) && WEXITSTATUS(st) == 13;
        int end_pending = take_chld();
        printf("  %s: signal stop %d pending %d, call stop %d pending %d, exit event %d pending %d, end %d "
               "pending %d\n",
               nocldstop ? "SA_NOCLDSTOP" : "SIG_IGN", sig, sig_pending, call, call_pending, event, event_pending,
               end, end_pending);
        set_chld(SIG_DFL, 0);
    }
    block_chld(SIG_UNBLOCK);
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    const char* only = argc > 1 ? argv[1] : NULL;
    if (only && !strcmp(only, "after-exec") && argc > 3) {
        after_exec(atoi(argv[2]), atoi(argv[3]));
        return 0;
    }
    if (only && !strcmp(only, "exec-flags-after")) {
        exec_flags_after();
        return 0;
    }
    struct {
        const char* name;
        void (*run)(void);
    } cases[] = {
        {"ignored", ignored},           {"nocldwait", nocldwait},     {"ended-before", ended_before},
        {"thread", from_thread},        {"traced", traced},           {"subreaper", subreaper},
        {"clone-parent", clone_parent}, {"interrupted", interrupted}, {"blocked", blocked},
        {"parent-exec", parent_exec},   {"exec-flags", exec_flags},   {"leader-first", leader_first},
        {"traced-stops", traced_stops},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        if (!only || !strcmp(only, cases[i].name)) cases[i].run();
    return 0;
}
