// Continued children and orphaned stopped groups, as a parent sees them.
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#include <stdarg.h>
static void out(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    write(1, buf, n);
}

// The SIGCHLD waiting for us (SIGCHLD is blocked), taken without waiting.
static void take_sigchld(const char* label) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    struct timespec zero = {0, 0};
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int r = sigtimedwait(&s, &si, &zero);
    if (r < 0)
        out("%s: none\n", label);
    else
        out("%s: code %d status %d\n", label, si.si_code, si.si_status);
}

// A child that stops itself, then writes a byte once it runs again and
// waits for a byte before it stops again; it ends when its pipe closes.
static int up[2], down[2];
static pid_t stopper(void) {
    pipe(up);
    pipe(down);
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        for (;;) {
            raise(SIGSTOP);
            write(up[1], "c", 1);
            char c;
            if (read(down[0], &c, 1) != 1) _exit(0);
        }
    }
    close(up[1]);
    close(down[0]);
    return pid;
}
static void stopped_wait(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, WUNTRACED);
    if (!WIFSTOPPED(st)) out("not stopped %#x\n", st);
}
static void ran(void) {
    char c;
    read(up[0], &c, 1);
}
static void again(void) { write(down[1], "g", 1); }
static void finish(pid_t pid) {
    kill(pid, SIGKILL);
    close(down[1]);
    close(up[0]);
    waitpid(pid, NULL, 0);
    take_sigchld("  left over");
}

static void nocldstop(int on) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = on ? SA_NOCLDSTOP : 0;
    sigaction(SIGCHLD, &sa, NULL);
}

static void continued_wait4(void) {
    out("continue, wait4:\n");
    pid_t pid = stopper();
    stopped_wait(pid);
    take_sigchld("  stop");
    int st = 0;
    out("  before the continue %d\n", waitpid(pid, &st, WCONTINUED | WNOHANG));
    kill(pid, SIGCONT);
    ran();
    take_sigchld("  continue");
    st = 0;
    int r = waitpid(pid, &st, WCONTINUED | WNOHANG);
    out("  wait %d status %#x continued %d\n", r == pid, st, WIFCONTINUED(st));
    out("  again %d\n", waitpid(pid, &st, WCONTINUED | WNOHANG));
    // A wait without WCONTINUED does not report it.
    again();
    stopped_wait(pid);
    take_sigchld("  stop");
    kill(pid, SIGCONT);
    ran();
    take_sigchld("  continue");
    out("  without WCONTINUED %d\n", waitpid(pid, &st, WUNTRACED | WNOHANG));
    r = waitpid(pid, &st, WCONTINUED | WNOHANG);
    out("  then with it %d status %#x\n", r == pid, st);
    // A SIGCONT to a running child tells nothing.
    kill(pid, SIGCONT);
    out("  running child continued %d\n", waitpid(pid, &st, WCONTINUED | WNOHANG));
    finish(pid);
}

static void continued_waitid(void) {
    out("continue, waitid:\n");
    pid_t pid = stopper();
    stopped_wait(pid);
    take_sigchld("  stop");
    kill(pid, SIGCONT);
    ran();
    take_sigchld("  continue");
    for (int k = 0; k < 4; k++) {
        int opts = WCONTINUED | WNOHANG | (k < 2 ? WNOWAIT : 0);
        siginfo_t si;
        memset(&si, 0, sizeof si);
        int r = waitid(P_PID, pid, &si, opts);
        out("  %s %d pid %d code %d status %d\n", k < 2 ? "WNOWAIT" : "wait", r, si.si_pid == pid, si.si_code,
            si.si_status);
    }
    // Continued while the stop was not collected: the stop is gone.
    again();
    siginfo_t si;
    memset(&si, 0, sizeof si);
    for (int k = 0; k < 2; k++) {
        memset(&si, 0, sizeof si);
        waitid(P_PID, pid, &si, WSTOPPED | WNOWAIT | (k ? WNOHANG : 0));
        out("  stopped, WNOWAIT %d code %d status %d\n", si.si_pid == pid, si.si_code, si.si_status);
    }
    take_sigchld("  stop");
    kill(pid, SIGCONT);
    ran();
    take_sigchld("  continue");
    memset(&si, 0, sizeof si);
    waitid(P_PID, pid, &si, WSTOPPED | WNOHANG);
    out("  the stop after the continue %d\n", si.si_pid == pid);
    memset(&si, 0, sizeof si);
    waitid(P_PID, pid, &si, WCONTINUED | WNOHANG);
    out("  the continue %d code %d\n", si.si_pid == pid, si.si_code);
    finish(pid);
}

static void continued_nocldstop(void) {
    out("continue, SA_NOCLDSTOP:\n");
    nocldstop(1);
    pid_t pid = stopper();
    stopped_wait(pid);
    take_sigchld("  stop");
    kill(pid, SIGCONT);
    ran();
    take_sigchld("  continue");
    int st = 0;
    int r = waitpid(pid, &st, WCONTINUED | WNOHANG);
    out("  wait %d status %#x\n", r == pid, st);
    nocldstop(0);
    finish(pid);
}

// A stop not yet whole: one thread of the child waits for its vfork
// child, which waits for a byte from us.
static int vpipe[2];
static volatile int vfork_started;
static void* vforker(void* arg) {
    (void)arg;
    pid_t v = vfork();
    if (v == 0) {
        vfork_started = 1;
        char c;
        read(vpipe[0], &c, 1);
        _exit(0);
    }
    for (;;) pause();
    return NULL;
}
static char state_of(pid_t pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return '?';
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    return p && p[1] ? p[2] : '?';
}
static void continued_while_stopping(void) {
    out("continue before the stop is whole:\n");
    pipe(vpipe);
    pipe(up);
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        pthread_t th;
        pthread_create(&th, NULL, vforker, NULL);
        while (!vfork_started) usleep(1000);
        write(up[1], "s", 1);
        for (;;) pause();
    }
    close(up[1]);
    ran();
    kill(pid, SIGSTOP);
    // The main thread has stopped; the vfork waiter has not.
    for (int i = 0; i < 10000 && state_of(pid) != 'T'; i++) usleep(1000);
    out("  main thread stopped %d\n", state_of(pid) == 'T');
    int st = 0;
    out("  reported stopped %d\n", waitpid(pid, &st, WUNTRACED | WNOHANG));
    take_sigchld("  stop");
    kill(pid, SIGCONT);
    // Its main thread runs again once it has told us.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    struct timespec ten = {10, 0};
    int r = sigtimedwait(&s, &si, &ten);
    out("  SIGCHLD %d code %d status %d\n", r, si.si_code, si.si_status);
    st = 0;
    out("  stopped %d\n", waitpid(pid, &st, WUNTRACED | WNOHANG));
    r = waitpid(pid, &st, WCONTINUED | WNOHANG);
    out("  continued %d status %#x\n", r == pid, st);
    write(vpipe[1], "x", 1);
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    close(up[0]);
    close(vpipe[0]);
    close(vpipe[1]);
    take_sigchld("  left over");
}

// Orphaned groups: what a stopped member is sent, as it writes it.
static int rep[2], member_pid[2];
static void note(int sig, siginfo_t* si, void* uc) {
    (void)uc;
    char buf[64];
    int n = snprintf(buf, sizeof buf, "  member got %d code %d\n", sig, si->si_code);
    write(rep[1], buf, n);
}
static void stopped_member(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = note;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGCONT, &sa, NULL);
    pid_t me = getpid();
    write(member_pid[1], &me, sizeof me);
    raise(SIGSTOP);
    _exit(0);
}
// What the member wrote until it ended; one left stopped for ever is
// ended after a while.
static void report_members(void) {
    close(rep[1]);
    close(member_pid[1]);
    pid_t m = 0;
    read(member_pid[0], &m, sizeof m);
    close(member_pid[0]);
    char buf[512];
    int n = 0, total = 0;
    struct pollfd pf = {rep[0], POLLIN, 0};
    while (poll(&pf, 1, 10000) == 1 && (n = read(rep[0], buf + total, sizeof buf - 1 - total)) > 0) total += n;
    write(1, buf, total);
    if (n > 0 || total == 0) {
        out("  still stopped\n");
        kill(m, SIGKILL);
    }
    close(rep[0]);
}
static void wait_stopped_child(pid_t pid) {
    int st;
    waitpid(pid, &st, WUNTRACED);
}

// A member that runs beside a stopped one in a group an exit orphans is
// sent SIGCONT only: the hang-up is for the stopped ones.
static void running_member(void) {
    // (Written after the stopped member has taken its signals.)
    sleep(1);
    char buf[64];
    int n = snprintf(buf, sizeof buf, "  running member alive 1\n");
    write(rep[1], buf, n);
    _exit(0);
}

// 0: the member's parent, in another group of the session, ends.
// 1: the member's parent ends, in the same group, whose other member's
//    parent is outside it: the group stays, until that member ends.
// 2: the member's parent ends in the group, with no member's parent
//    outside it left.
// 3: as 0, with a running member beside the stopped one.
static void orphan(int how) {
    static const char* what[] = {"parent in another group ends:", "group kept by another member:",
                                 "parent in the group ends:", "a running member beside a stopped one:"};
    out("%s\n", what[how]);
    pipe(rep);
    pipe(member_pid);
    pid_t c1 = fork();
    if (c1 == 0) {
        setsid();
        if (how == 0 || how == 3) {
            pid_t m = fork();
            if (m == 0) {
                setpgid(0, 0);
                stopped_member();
            }
            setpgid(m, m);
            wait_stopped_child(m);
            if (how == 3) {
                pid_t r = fork();
                if (r == 0) {
                    setpgid(0, m);
                    running_member();
                }
                setpgid(r, m);
            }
            _exit(0);
        }
        int p[2];
        pipe(p);
        pid_t g1 = fork();
        if (g1 == 0) {
            setpgid(0, 0);
            pid_t m = fork();
            if (m == 0) stopped_member();
            wait_stopped_child(m);
            write(p[1], &m, sizeof m);
            _exit(0);
        }
        setpgid(g1, g1);
        pid_t keeper = -1;
        if (how == 1) {
            keeper = fork();
            if (keeper == 0) {
                setpgid(0, g1);
                for (;;) pause();
            }
            setpgid(keeper, g1);
        }
        pid_t m;
        read(p[0], &m, sizeof m);
        waitpid(g1, NULL, 0);
        if (how == 1) {
            // Still stopped, until the last member whose parent is in the
            // session ends.
            char buf[64];
            int n = snprintf(buf, sizeof buf, "  member still stopped %d\n", state_of(m) == 'T');
            write(rep[1], buf, n);
            kill(keeper, SIGKILL);
            waitpid(keeper, NULL, 0);
        }
        _exit(0);
    }
    waitpid(c1, NULL, 0);
    report_members();
}

// The stop signals of terminals, at their default action, are thrown away
// in an orphaned group: nothing would continue the process.
static void orphaned_stop_signals(void) {
    out("stop signals in an orphaned group:\n");
    pid_t c = fork();
    if (c == 0) {
        // Its own session: no parent in it is left to continue it.
        setsid();
        raise(SIGTSTP);
        raise(SIGTTIN);
        raise(SIGTTOU);
        _exit(3);
    }
    int st = 0;
    waitpid(c, &st, WUNTRACED);
    out("  went on, exited %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    if (WIFSTOPPED(st)) {
        kill(c, SIGKILL);
        waitpid(c, NULL, 0);
    }
}

// A traced child's group stop is the group's as for any child: a parent
// that does not trace it sees it stop (SIGCHLD, WUNTRACED) and continue
// (WCONTINUED, SIGCHLD) as ever, and one that traces it is told of the
// continue too (of the stop as its tracer only). The tracer holds it in
// the stop's report (attached or seized) or lets it listen there.
static volatile unsigned long spins;
static pid_t wait_a_while(pid_t pid, int* st, int options) {
    pid_t r = 0;
    *st = 0;
    for (int i = 0; i < 5000 && (r = waitpid(pid, st, options | WNOHANG)) == 0; i++) usleep(1000);
    return r;
}
static void trace_into_group_stop(pid_t pid, int how) {
    int st;
    if (how == 0) {
        ptrace(PTRACE_ATTACH, pid, 0, 0);
        waitpid(pid, &st, 0);
        ptrace(PTRACE_CONT, pid, 0, 0);
    } else {
        ptrace(PTRACE_SEIZE, pid, 0, 0);
    }
    kill(pid, SIGSTOP);
    waitpid(pid, &st, 0);
    ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
    waitpid(pid, &st, 0);
    if (how == 2) ptrace(PTRACE_LISTEN, pid, 0, 0);
}
// Lets it go from the stop and the stops a SIGCONT then makes: its
// delivery's, and first a trap when seized.
static void let_go(pid_t pid, int how) {
    int st;
    for (int i = 0; i < (how ? 2 : 1); i++) {
        ptrace(PTRACE_CONT, pid, 0, 0);
        wait_a_while(pid, &st, 0);
    }
    ptrace(PTRACE_CONT, pid, 0, 0);
}
static void traced_child(int by_parent, int how) {
    static const char* hows[] = {"attached", "seized", "listening"};
    out("traced by %s, %s:\n", by_parent ? "its parent" : "another process", hows[how]);
    int st;
    pid_t pid = fork();
    if (pid == 0)
        for (;;) spins++;
    int go[2], done[2];
    pipe(go);
    pipe(done);
    pid_t tracer = 0;
    if (by_parent) {
        trace_into_group_stop(pid, how);
    } else {
        tracer = fork();
        if (tracer == 0) {
            trace_into_group_stop(pid, how);
            char c;
            write(done[1], "s", 1);
            // Let go once the parent has seen the continue.
            read(go[0], &c, 1);
            let_go(pid, how);
            write(done[1], "c", 1);
            read(go[0], &c, 1);
            _exit(0);
        }
        char c;
        read(done[0], &c, 1);
        // (The SIGCHLD comes as the child enters the stop.)
        for (int i = 0; i < 1000 && wait_a_while(pid, &st, WUNTRACED | WNOWAIT) != pid; i++) usleep(1000);
        take_sigchld("  stop");
    }
    // (The stop is whole by now.)
    st = 0;
    pid_t r = waitpid(pid, &st, WUNTRACED | WNOHANG);
    out("  stopped %d %#x\n", r == pid, st);
    kill(pid, SIGCONT);
    r = wait_a_while(pid, &st, WCONTINUED);
    out("  continued %d %#x\n", r == pid, st);
    if (by_parent) {
        let_go(pid, how);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        struct timespec zero = {0, 0};
        while (sigtimedwait(&s, NULL, &zero) > 0) {
        }
    } else {
        char c;
        write(go[1], "g", 1);
        read(done[0], &c, 1);
        take_sigchld("  continue");
        write(go[1], "g", 1);
        waitpid(tracer, NULL, 0);
        take_sigchld("  tracer ended");
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    take_sigchld("  left over");
    close(go[0]);
    close(go[1]);
    close(done[0]);
    close(done[1]);
}

// Which children a wait's flags take: "clone" children (whose exit signal
// is not SIGCHLD) with __WCLONE only, both kinds with __WALL, the others
// without either; __WNOTHREAD leaves out the children of the process's
// other threads. Each answer is "y" (it is reported) or "-" (ECHILD).
static char clone_stack[2][16384] __attribute__((aligned(16)));
static int just_exit(void* arg) {
    (void)arg;
    return 0;
}
static pid_t thread_child;
static int thread_hold[2], thread_forked[2];
static int exit_when_told(void* arg) {
    (void)arg;
    char c;
    read(thread_hold[0], &c, 1);
    return 3;
}
static void* fork_from_thread(void* arg) {
    (void)arg;
    thread_child = fork();
    if (thread_child == 0) _exit(0);
    write(thread_forked[1], "f", 1);
    // (It lives on while the waits are made: its child stays its own.)
    char c;
    read(thread_hold[0], &c, 1);
    return NULL;
}
static void clone_children(void) {
    out("waits for clone children:\n");
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigprocmask(SIG_BLOCK, &s, NULL);
    pid_t kids[4];
    kids[0] = fork();
    if (kids[0] == 0) _exit(0);
    kids[1] = clone(just_exit, clone_stack[0] + sizeof clone_stack[0], 0, NULL);
    kids[2] = clone(just_exit, clone_stack[1] + sizeof clone_stack[1], SIGUSR1, NULL);
    pipe(thread_hold);
    pipe(thread_forked);
    pthread_t th;
    pthread_create(&th, NULL, fork_from_thread, NULL);
    char c;
    read(thread_forked[0], &c, 1);
    kids[3] = thread_child;
    static const struct {
        const char* name;
        int flags;
    } flags[] = {{"none", 0}, {"__WCLONE", __WCLONE}, {"__WALL", __WALL}, {"both", __WCLONE | __WALL},
                 {"__WNOTHREAD", __WNOTHREAD}, {"__WNOTHREAD|__WALL", __WNOTHREAD | __WALL}};
    siginfo_t si;
    // (Each has ended first.)
    for (int k = 0; k < 4; k++) waitid(P_PID, kids[k], &si, WEXITED | WNOWAIT | __WALL);
    out("  (fork, exit signal 0, exit signal SIGUSR1, another thread's fork)\n");
    for (size_t f = 0; f < sizeof flags / sizeof flags[0]; f++) {
        out("  %s:", flags[f].name);
        for (int k = 0; k < 4; k++) {
            memset(&si, 0, sizeof si);
            errno = 0;
            int r = waitid(P_PID, kids[k], &si, WEXITED | WNOHANG | WNOWAIT | flags[f].flags);
            out(" %s", r == 0 && si.si_pid == kids[k] ? "y" : r < 0 && errno == ECHILD ? "-" : "?");
        }
        memset(&si, 0, sizeof si);
        errno = 0;
        int r = waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT | flags[f].flags);
        out("; any %s\n", r == 0 && si.si_pid ? "y" : r < 0 && errno == ECHILD ? "-" : "?");
    }
    // wait4 takes the same flags: it reaps as they let it.
    for (size_t f = 0; f < 3; f++) {
        out("  waitpid, %s:", flags[f].name);
        for (int k = 0; k < 4; k++) {
            if (!kids[k]) {
                out(" .");
                continue;
            }
            errno = 0;
            pid_t r = waitpid(kids[k], NULL, WNOHANG | flags[f].flags);
            out(" %s", r == kids[k] ? "y" : r < 0 && errno == ECHILD ? "-" : "?");
            if (r == kids[k]) kids[k] = 0;
        }
        out("\n");
    }
    write(thread_hold[1], "g", 1);
    pthread_join(th, NULL);
    // (The exit signal taken.)
    struct timespec zero = {0, 0};
    sigtimedwait(&s, NULL, &zero);
    sigprocmask(SIG_UNBLOCK, &s, NULL);
    // A clone child its parent traces is reaped by the parent's plain
    // wait once it has ended: a tracer's wait takes its tracees.
    pid_t traced = clone(exit_when_told, clone_stack[0] + sizeof clone_stack[0], 0, NULL);
    long seized = ptrace(PTRACE_SEIZE, traced, 0, 0);
    write(thread_hold[1], "g", 1);
    int st = 0;
    errno = 0;
    alarm(10);
    pid_t r = waitpid(traced, &st, 0);
    alarm(0);
    out("  traced by its parent: seize %ld, plain waitpid %s, status %#x\n", seized,
        r == traced ? "reaps it" : errno == ECHILD ? "ECHILD" : "?", st);
    close(thread_hold[0]);
    close(thread_hold[1]);
    close(thread_forked[0]);
    close(thread_forked[1]);
}

static void nothing(int sig) { (void)sig; }

// A wait for stops and continues only does not wait for a child that has
// ended: with none other it answers ECHILD at once.
static void dead_child_waits(void) {
    out("waits without WEXITED for an ended child:\n");
    pid_t c = fork();
    if (c == 0) _exit(0);
    siginfo_t si;
    // (Ended, not yet reaped.)
    waitid(P_PID, c, &si, WEXITED | WNOWAIT);
    // (A wait that waited would be broken off by the alarm: EINTR.)
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = nothing;
    sigaction(SIGALRM, &sa, NULL);
    alarm(3);
    errno = 0;
    int r = waitid(P_PID, c, &si, WSTOPPED | WCONTINUED);
    alarm(0);
    out("  waitid %d errno %d\n", r, errno);
    errno = 0;
    r = waitid(P_ALL, 0, &si, WSTOPPED | WCONTINUED | WNOHANG);
    out("  any, WNOHANG %d errno %d\n", r, errno);
    errno = 0;
    r = waitpid(c, NULL, WUNTRACED | WCONTINUED | WNOHANG);
    out("  waitpid reaps it %d\n", r == c);
}

// A wait that a handler with SA_RESTART breaks off is made again, and
// reaps the child when it ends; without SA_RESTART it answers EINTR.  The
// handler lets the child end, so the wait is under way when it comes.
static int let_end[2];
static void let_child_end(int sig) {
    (void)sig;
    write(let_end[1], "g", 1);
}
static void restarted_waits(void) {
    out("waits a handler breaks off:\n");
    for (int call = 0; call < 2; call++)
        for (int restart = 0; restart < 2; restart++) {
            pipe(let_end);
            pid_t c = fork();
            if (c == 0) {
                char x;
                read(let_end[0], &x, 1);
                _exit(5);
            }
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = let_child_end;
            sa.sa_flags = restart ? SA_RESTART : 0;
            sigaction(SIGALRM, &sa, NULL);
            ualarm(100000, 0);
            int st = 0;
            siginfo_t si;
            memset(&si, 0, sizeof si);
            errno = 0;
            int r = call == 0 ? waitpid(c, &st, 0) == c : waitid(P_PID, c, &si, WEXITED) == 0 && si.si_status == 5;
            int e = errno;
            out("  %s, %s: reaped %d errno %d\n", call == 0 ? "waitpid" : "waitid", restart ? "SA_RESTART" : "no SA_RESTART",
                r, e);
            waitpid(c, NULL, 0);
            close(let_end[0]);
            close(let_end[1]);
        }
}

int main(int argc, char** argv) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, NULL);
    const char* c = argc > 1 ? argv[1] : "";
    if (!strcmp(c, "wait4")) continued_wait4();
    else if (!strcmp(c, "waitid")) continued_waitid();
    else if (!strcmp(c, "nocldstop")) continued_nocldstop();
    else if (!strcmp(c, "stopping")) continued_while_stopping();
    else if (!strcmp(c, "orphan-parent")) orphan(0);
    else if (!strcmp(c, "orphan-kept")) orphan(1);
    else if (!strcmp(c, "orphan-member")) orphan(2);
    else if (!strcmp(c, "orphan-running")) orphan(3);
    else if (!strcmp(c, "orphan-stop-signals")) orphaned_stop_signals();
    else if (!strcmp(c, "dead-child")) dead_child_waits();
    else if (!strcmp(c, "restarted-waits")) restarted_waits();
    else if (!strcmp(c, "clone-children")) clone_children();
    else if (!strncmp(c, "traced-", 7) && strlen(c) == 9 && strchr("po", c[7]) && strchr("asl", c[8]))
        traced_child(c[7] == 'p', c[8] == 'a' ? 0 : c[8] == 's' ? 1 : 2);
    else return 2;
    return 0;
}
