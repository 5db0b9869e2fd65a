// A small tracer: runs /progs/raw_tracee under PTRACE_SYSCALL with fork
// and exit events, reads and changes its registers and memory, and logs
// what it sees per process (printed at the end, so the order of the two
// processes' stops does not matter); then attaches to, interrupts and
// detaches from a running child, and sets a breakpoint in one.
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/audit.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char logs[2][4096];
static void logf_(int who, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = strlen(logs[who]);
    vsnprintf(logs[who] + n, sizeof(logs[who]) - n, fmt, ap);
    va_end(ap);
}

static int regs_get(pid_t pid, struct user_regs_struct* r) {
    struct iovec iov = {r, sizeof(*r)};
    return (int)ptrace(PTRACE_GETREGSET, pid, (void*)NT_PRSTATUS, &iov);
}
static int regs_set(pid_t pid, struct user_regs_struct* r) {
    struct iovec iov = {r, sizeof(*r)};
    return (int)ptrace(PTRACE_SETREGSET, pid, (void*)NT_PRSTATUS, &iov);
}
static int scno_get(pid_t pid) {
    int n = -2;
    struct iovec iov = {&n, sizeof(n)};
    ptrace(PTRACE_GETREGSET, pid, (void*)NT_ARM_SYSTEM_CALL, &iov);
    return n;
}
static void scno_set(pid_t pid, int n) {
    struct iovec iov = {&n, sizeof(n)};
    ptrace(PTRACE_SETREGSET, pid, (void*)NT_ARM_SYSTEM_CALL, &iov);
}

// The tracee's bytes at addr, word by word through PEEKDATA.
static void peek(pid_t pid, uint64_t addr, char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        errno = 0;
        long w = ptrace(PTRACE_PEEKDATA, pid, (void*)(addr + i), 0);
        memcpy(out + i, &w, n - i < 8 ? n - i : 8);
    }
    out[n] = 0;
}

static void trace_syscalls(void) {
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        execl("/progs/raw_tracee", "raw_tracee", (char*)0);
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    printf("after exec: %#x\n", st);
    long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT;
    printf("setoptions %ld, bad options %ld\n", ptrace(PTRACE_SETOPTIONS, pid, 0, opts),
           ptrace(PTRACE_SETOPTIONS, pid, 0, 0x40000000L) == -1 ? (long)-errno : 0L);
    ptrace(PTRACE_SYSCALL, pid, 0, 0);
    pid_t child = -1;
    int in_call[2] = {0, 0}, writes = 0, live = 2, sigchld = 0, x7_bad = 0, info_bad = 0;
    while (live > 0) {
        pid_t w = waitpid(-1, &st, __WALL);
        if (w < 0) {
            printf("waitpid: %s\n", strerror(errno));
            return;
        }
        int who = w == pid ? 0 : 1;
        if (who == 1 && child < 0) child = w;
        if (WIFEXITED(st)) {
            logf_(who, "exited %d\n", WEXITSTATUS(st));
            live--;
            continue;
        }
        if (!WIFSTOPPED(st)) {
            logf_(who, "status %#x\n", st);
            live--;
            continue;
        }
        int sig = WSTOPSIG(st), event = st >> 16, inject = 0;
        if (sig == (SIGTRAP | 0x80)) {
            struct user_regs_struct r;
            regs_get(w, &r);
            int entry = !in_call[who];
            in_call[who] = entry;
            int n = scno_get(w);
            if (r.regs[7] != (entry ? 0u : 1u)) x7_bad++;
            struct __ptrace_syscall_info si;
            long size = ptrace(PTRACE_GET_SYSCALL_INFO, w, (void*)sizeof(si), &si);
            if (si.op != (entry ? PTRACE_SYSCALL_INFO_ENTRY : PTRACE_SYSCALL_INFO_EXIT) || si.arch != AUDIT_ARCH_AARCH64 ||
                (entry ? (size != 80 || si.entry.nr != (uint64_t)n || si.entry.args[0] != r.regs[0])
                       : (size != 33 || si.exit.rval != (int64_t)r.regs[0])))
                info_bad++;
            // Pids differ from run to run: values that are one are named.
            long long v = (long long)r.regs[0];
            int pid_call = n == 129 || n == 172 || n == 173 || n == 220 || n == 260;
            const char* name = !pid_call ? 0 : v == pid ? "tracee" : v == getpid() ? "tracer" : child > 0 && v == child ? "child" : 0;
            char value[32];
            if (name)
                snprintf(value, sizeof(value), "%s", name);
            else
                snprintf(value, sizeof(value), "%lld", v);
            if (entry && n == 64 && writes >= 2) {
                writes++;  // the tracee's own lines: counted, not logged
            } else if (entry) {
                logf_(who, "enter %d(%s", n, value);
                if (n == 129) logf_(who, ", %lld", (long long)r.regs[1]);
                if (n == 64) {
                    char text[40], again[40];
                    size_t len = r.regs[2] < 32 ? r.regs[2] : 32;
                    peek(w, r.regs[1], text, len);
                    struct iovec mine = {again, len}, theirs = {(void*)r.regs[1], len};
                    ssize_t got = process_vm_readv(w, &mine, 1, &theirs, 1, 0);
                    again[got > 0 ? got : 0] = 0;
                    logf_(who, ", \"%.*s\") vm_readv %zd %s", (int)strcspn(text, "\n"), text, got,
                          strcmp(text, again) ? "differs" : "same");
                    if (++writes == 1) {
                        long word = ptrace(PTRACE_PEEKDATA, w, (void*)r.regs[1], 0);
                        memcpy(&word, "TRACEE", 6);
                        ptrace(PTRACE_POKEDATA, w, (void*)r.regs[1], (void*)word);
                    } else {
                        scno_set(w, -1);
                    }
                } else {
                    logf_(who, ")");
                }
                logf_(who, "\n");
            } else if (n != 64 || writes <= 2) {
                logf_(who, "exit %d = %s\n", n, value);
                if (n == 173) {
                    r.regs[0] = 4242;
                    regs_set(w, &r);
                }
                if (n == -1) {
                    r.regs[0] = 8;
                    regs_set(w, &r);
                }
            }
        } else if (sig == SIGTRAP && event) {
            unsigned long msg = 0;
            ptrace(PTRACE_GETEVENTMSG, w, 0, &msg);
            if (event == PTRACE_EVENT_FORK) {
                if (child < 0) child = (pid_t)msg;
                logf_(who, "fork event, message is the child %d\n", (pid_t)msg == child);
            } else {
                logf_(who, "event %d message %#lx\n", event, msg);
            }
        } else if (sig == SIGCHLD) {
            sigchld++;
            inject = SIGCHLD;
        } else {
            siginfo_t info;
            ptrace(PTRACE_GETSIGINFO, w, 0, &info);
            logf_(who, "signal %d code %d from itself %d\n", sig, info.si_code, info.si_pid == w);
        }
        ptrace(PTRACE_SYSCALL, w, 0, (void*)(long)inject);
    }
    printf("-- tracee --\n%s-- its child --\n%s", logs[0], logs[1]);
    printf("writes %d, SIGCHLD stops %d, x7 wrong %d, syscall info wrong %d\n", writes, sigchld, x7_bad, info_bad);
}

static volatile unsigned long spins;
__attribute__((noinline)) int target(int x) { return x * 3 + 1; }

// The state letter /proc/PID/stat gives.
static char state_of(pid_t pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
    if (fd >= 0) close(fd);
    if (n <= 0) return '?';
    buf[n] = 0;
    char* end = strrchr(buf, ')');
    return end && end[1] == ' ' ? end[2] : '?';
}

static void attach_and_interrupt(void) {
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        spins = 1;
        write(ready[1], "x", 1);
        for (;;) spins++;
    }
    char c;
    read(ready[0], &c, 1);
    int st;
    printf("seize %ld\n", ptrace(PTRACE_SEIZE, pid, 0, 0));
    printf("peek while running %s\n", ptrace(PTRACE_PEEKDATA, pid, (void*)&spins, 0) == -1 && errno == ESRCH ? "ESRCH" : "?");
    printf("interrupt %ld\n", ptrace(PTRACE_INTERRUPT, pid, 0, 0));
    waitpid(pid, &st, 0);
    struct user_regs_struct r;
    regs_get(pid, &r);
    long seen = ptrace(PTRACE_PEEKDATA, pid, (void*)&spins, 0);
    printf("interrupted: %#x, spinning %d, state %c\n", st, seen > 0 && r.pc != 0, state_of(pid));
    printf("detach %ld\n", ptrace(PTRACE_DETACH, pid, 0, 0));
    printf("attach %ld\n", ptrace(PTRACE_ATTACH, pid, 0, 0));
    waitpid(pid, &st, 0);
    printf("attached: %#x, state %c\n", st, state_of(pid));
    printf("attach again %s\n", ptrace(PTRACE_ATTACH, pid, 0, 0) == -1 && errno == EPERM ? "EPERM" : "?");
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
    printf("attach init %s, self %s, nobody %s, cont untraced %s\n",
           ptrace(PTRACE_ATTACH, 1, 0, 0) == -1 && errno == EPERM ? "EPERM" : "?",
           ptrace(PTRACE_ATTACH, getpid(), 0, 0) == -1 && errno == EPERM ? "EPERM" : "?",
           ptrace(PTRACE_ATTACH, 32000, 0, 0) == -1 && errno == ESRCH ? "ESRCH" : "?",
           ptrace(PTRACE_CONT, getppid(), 0, 0) == -1 && errno == ESRCH ? "ESRCH" : "?");
}

// Waits a while for a report: the pid, or 0 when none came.
static pid_t wait_a_while(pid_t pid, int* st, int options, int ms) {
    pid_t r = 0;
    *st = 0;
    for (int i = 0; i < ms && (r = waitpid(pid, st, options | WNOHANG)) == 0; i++) usleep(1000);
    return r;
}
// Whether the tracee's next report (waited for a while) is `want`; one
// other than it, or none, is shown.
static int report_is(pid_t pid, int want, int round, const char* what) {
    int st;
    if (wait_a_while(pid, &st, 0, 10000) != pid) st = -1;
    if (st != want) printf("round %d, %s: %#x where %#x was due\n", round, what, st, want);
    return st == want;
}

// A seized child's states: at the stop its SIGSTOP makes, in the group
// stop its tracer lets it into, and listening there (PTRACE_LISTEN): held
// for its tracer each time ("t", tracing stop); what a SIGCONT then makes.
static void listen_states(void) {
    pid_t pid = fork();
    if (pid == 0)
        for (;;) spins++;
    int st;
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    kill(pid, SIGSTOP);
    waitpid(pid, &st, 0);
    printf("signal stop: %#x, state %c\n", st, state_of(pid));
    ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
    waitpid(pid, &st, 0);
    printf("group stop: %#x, state %c\n", st, state_of(pid));
    printf("listen %ld\n", ptrace(PTRACE_LISTEN, pid, 0, 0));
    // (It may take a moment to leave the tracer's stop for the group's,
    // running or still in the old stop's wait meanwhile.)
    char s = state_of(pid);
    for (int i = 0; i < 1000 && (s == 'R' || s == 'S'); i++) {
        usleep(1000);
        s = state_of(pid);
    }
    printf("listening: state %c\n", s);
    // A SIGCONT ends the stop: the tracee traps again (an event stop) before
    // it runs on, and then stops for the SIGCONT's delivery.
    kill(pid, SIGCONT);
    waitpid(pid, &st, 0);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    long got = ptrace(PTRACE_GETSIGINFO, pid, NULL, &si);
    printf("continued: %#x, siginfo %ld signal %d code %#x\n", st, got, si.si_signo, si.si_code);
    ptrace(PTRACE_CONT, pid, 0, 0);
    // (A tracee that ran on without the first stop would not stop here.)
    st = 0;
    for (int i = 0; i < 10000 && waitpid(pid, &st, WNOHANG) == 0; i++) usleep(1000);
    memset(&si, 0, sizeof si);
    got = ptrace(PTRACE_GETSIGINFO, pid, NULL, &si);
    printf("then: %#x, siginfo %ld signal %d code %#x\n", st, got, si.si_signo, si.si_code);
    // A SIGCONT that comes at once after the listen, or while the tracee
    // is still in its tracer's stop for the group stop (then let go with
    // PTRACE_CONT or with a listen), or once it has settled in the listen,
    // traps it all the same, once: the SIGCONT's own stop comes next.
    int first_trapped[4] = {0, 0, 0, 0};
    for (int round = 0; round < 80; round++) {
        int how = round % 4;
        ptrace(PTRACE_CONT, pid, 0, 0);
        kill(pid, SIGSTOP);
        if (!report_is(pid, 0x137f, round, "the SIGSTOP")) break;
        ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
        if (!report_is(pid, 0x80137f, round, "the group stop")) break;
        if (how == 0 || how == 3) {
            ptrace(PTRACE_LISTEN, pid, 0, 0);
            if (how == 3) usleep(5000);
            kill(pid, SIGCONT);
        } else {
            kill(pid, SIGCONT);
            usleep(1000);
            if (how == 1)
                ptrace(PTRACE_CONT, pid, 0, 0);
            else
                ptrace(PTRACE_LISTEN, pid, 0, 0);
        }
        if (!report_is(pid, 0x80057f, round, "the SIGCONT's trap")) break;
        first_trapped[how]++;
        ptrace(PTRACE_CONT, pid, 0, 0);
        // (The SIGCONT's own stop: let go without it.)
        if (!report_is(pid, 0x127f, round, "the SIGCONT")) break;
    }
    printf("trapped first: a SIGCONT at once after the listen %d of 20, during the trap then a continue %d of 20,"
           " then a listen %d of 20, once listening %d of 20\n",
           first_trapped[0], first_trapped[1], first_trapped[2], first_trapped[3]);
    ptrace(PTRACE_CONT, pid, 0, 0);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// A child spinning on a counter it shares with its tracer, seized and held
// in its group's stop (the SIGSTOP's delivery let go with the signal).
static volatile unsigned long* shared_count;
static pid_t seized_in_group_stop(void) {
    if (!shared_count)
        shared_count = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pid_t pid = fork();
    if (pid == 0)
        for (;;) (*shared_count)++;
    int st;
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    kill(pid, SIGSTOP);
    waitpid(pid, &st, 0);
    ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
    waitpid(pid, &st, 0);
    return pid;
}
// Whether the child's counter moves: it runs.
static int runs(void) {
    unsigned long first = *shared_count;
    for (int i = 0; i < 5000; i++) {
        if (*shared_count != first) return 1;
        usleep(1000);
    }
    return 0;
}
// Until it has left its tracer's stop for the listen or the group's stop.
static char settled_state(pid_t pid) {
    char s = state_of(pid);
    for (int i = 0; i < 1000 && (s == 'R' || s == 'S'); i++) {
        usleep(1000);
        s = state_of(pid);
    }
    return s;
}
static void show_trap(const char* what, pid_t pid) {
    int st;
    int got = wait_a_while(pid, &st, 0, 5000) == pid;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    ptrace(PTRACE_GETSIGINFO, pid, NULL, &si);
    printf("%s: trapped %d %#x, signal %d code %#x\n", what, got, st, si.si_signo, si.si_code);
}

// PTRACE_INTERRUPT of a tracee listening in its group's stop traps it at
// once, in an event stop that shows the stop's signal. From there its
// tracer lets it run on in the stop (another interrupt traps it the same
// way while the group is stopped), or detaches it: it stays stopped with
// its group, as its parent's wait sees, until a SIGCONT.
static void interrupt_listening(void) {
    pid_t pid = seized_in_group_stop();
    int st;
    ptrace(PTRACE_LISTEN, pid, 0, 0);
    char s = settled_state(pid);
    printf("listening: state %c, interrupt %ld\n", s, ptrace(PTRACE_INTERRUPT, pid, 0, 0));
    show_trap("listening", pid);
    ptrace(PTRACE_CONT, pid, 0, 0);
    printf("let go: runs %d\n", runs());
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    show_trap("running in the stop", pid);
    ptrace(PTRACE_LISTEN, pid, 0, 0);
    settled_state(pid);
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    show_trap("listening again", pid);
    long d = ptrace(PTRACE_DETACH, pid, 0, 0);
    s = state_of(pid);
    for (int i = 0; i < 1000 && s != 'T'; i++) {
        usleep(1000);
        s = state_of(pid);
    }
    printf("detach %ld: state %c\n", d, s);
    pid_t r = wait_a_while(pid, &st, WUNTRACED, 5000);
    printf("stopped for its parent %d %#x\n", r == pid, st);
    kill(pid, SIGCONT);
    int ran = runs();
    r = wait_a_while(pid, &st, WCONTINUED, 5000);
    printf("continued: runs %d, for its parent %d %#x\n", ran, r == pid, st);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// PTRACE_LISTEN of an event stop outside a group stop (the trap a SIGCONT
// makes, an interrupt's) holds the tracee: a signal leaves it held, a
// SIGCONT or PTRACE_INTERRUPT traps it again; then it takes its signals.
// A signal's delivery stop cannot listen.
static void listen_in_a_trap(void) {
    pid_t pid = seized_in_group_stop();
    int st;
    ptrace(PTRACE_LISTEN, pid, 0, 0);
    settled_state(pid);
    kill(pid, SIGCONT);
    waitpid(pid, &st, 0);
    long l = ptrace(PTRACE_LISTEN, pid, 0, 0);
    printf("the SIGCONT's trap %#x, listen %ld: state %c\n", st, l, settled_state(pid));
    kill(pid, SIGUSR1);
    printf("a SIGUSR1 reported %d\n", wait_a_while(pid, &st, 0, 200) == pid);
    kill(pid, SIGCONT);
    show_trap("a SIGCONT", pid);
    l = ptrace(PTRACE_LISTEN, pid, 0, 0);
    printf("listen %ld, state %c\n", l, settled_state(pid));
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    show_trap("an interrupt", pid);
    printf("then:");
    for (int i = 0; i < 2; i++) {
        ptrace(PTRACE_CONT, pid, 0, 0);
        wait_a_while(pid, &st, 0, 5000);
        printf(" %#x", st);
    }
    errno = 0;
    l = ptrace(PTRACE_LISTEN, pid, 0, 0);
    printf("\nlisten at a signal's stop %ld errno %d\n", l, errno);
    ptrace(PTRACE_CONT, pid, 0, 0);
    printf("let go: runs %d\n", runs());
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// A tracer that lets each stop go with its signal, as tracers that pass on
// WSTOPSIG(status) do: at the trap a SIGCONT makes (an event stop) the
// signal given is dropped, so the tracee is neither killed by the trap's
// SIGTRAP nor sent the SIGCONT again; it goes on to the SIGCONT's own
// delivery stop and runs.
static void resume_each_stop_with_its_signal(void) {
    if (!shared_count)
        shared_count = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pid_t pid = fork();
    if (pid == 0)
        for (;;) (*shared_count)++;
    int st, trap, delivery = 0;
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    runs();
    kill(pid, SIGCONT);
    waitpid(pid, &st, 0);
    trap = st;
    ptrace(PTRACE_CONT, pid, 0, WSTOPSIG(st));
    if (wait_a_while(pid, &st, 0, 5000) == pid) delivery = st;
    if (WIFSTOPPED(st)) ptrace(PTRACE_CONT, pid, 0, WSTOPSIG(st));
    int ran = runs();
    pid_t r = wait_a_while(pid, &st, 0, 200);
    printf("trap %#x, then %#x, let go: runs %d, reported again %d\n", trap, delivery, ran, r == pid);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// Every traced thread of a process reports its own stop in the group's
// stop (after the delivery of the SIGSTOP to one of them), runs on in it
// once let go, and traps for a SIGCONT, seized; the SIGCONT is then
// delivered to one of them, after that thread's trap.
static volatile pid_t second_tid;
static void* spin_second(void* arg) {
    (void)arg;
    second_tid = syscall(SYS_gettid);
    for (;;) shared_count[1]++;
    return NULL;
}
static int both_run(void) {
    unsigned long first[2] = {shared_count[0], shared_count[1]};
    for (int i = 0; i < 5000; i++) {
        if (shared_count[0] != first[0] && shared_count[1] != first[1]) return 1;
        usleep(1000);
    }
    return 0;
}
static void thread_group_stop(void) {
    if (!shared_count)
        shared_count = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        pthread_t th;
        pthread_create(&th, NULL, spin_second, NULL);
        while (!second_tid) usleep(1000);
        pid_t t = second_tid;
        write(ready[1], &t, sizeof t);
        for (;;) shared_count[0]++;
    }
    pid_t tids[2] = {pid, 0};
    read(ready[0], &tids[1], sizeof tids[1]);
    close(ready[0]);
    close(ready[1]);
    ptrace(PTRACE_SEIZE, tids[0], 0, 0);
    ptrace(PTRACE_SEIZE, tids[1], 0, 0);
    char seen[2][128] = {"", ""};
    // Reports until none comes for a while; each let go as it comes (a
    // SIGSTOP's delivery with the signal).
    int reports = 0;
    int delivered[2] = {0, 0};
    int trapped[2] = {0, 0}, after_trap = 0;
    for (int round = 0; round < 2; round++) {
        if (round == 0)
            kill(pid, SIGSTOP);
        else {
            printf("let go in the stop: both run %d\n", both_run());
            kill(pid, SIGCONT);
        }
        for (;;) {
            int st = 0;
            pid_t r = 0;
            for (int i = 0; i < 1000 && (r = waitpid(-1, &st, WNOHANG | __WALL)) == 0; i++) usleep(1000);
            if (r <= 0) break;
            int k = r == tids[0] ? 0 : r == tids[1] ? 1 : -1;
            if (k < 0 || ++reports > 12) break;
            // (The deliveries are counted apart: which thread takes a
            // process's signal is not fixed.)
            if (st == 0x137f)
                delivered[0]++;
            else if (st == 0x127f) {
                delivered[1]++;
                after_trap += trapped[k];
            } else {
                trapped[k] += st == 0x80057f;
                snprintf(seen[k] + strlen(seen[k]), sizeof seen[k] - strlen(seen[k]), " %#x", st);
            }
            ptrace(PTRACE_CONT, r, 0, st == 0x137f ? SIGSTOP : 0);
        }
        printf("%s: main thread%s, other thread%s\n", round ? "continued" : "stopped", seen[0], seen[1]);
        seen[0][0] = seen[1][0] = 0;
    }
    printf("delivered: SIGSTOP %d, SIGCONT %d (after its thread's trap %d)\n", delivered[0], delivered[1], after_trap);
    int st;
    kill(pid, SIGKILL);
    waitpid(tids[1], &st, __WALL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// A tracer apart from the parent. The parent's wait for the stop does not
// change what the tracer is shown of it: an interrupt in it shows the
// stop's signal. A listen in the trap a SIGCONT makes, outside any stop,
// ends when the tracer exits: the tracee runs.
static void tracer_apart(void) {
    if (!shared_count)
        shared_count = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int to_tracer[2], from_tracer[2];
    pipe(to_tracer);
    pipe(from_tracer);
    pid_t pid = fork();
    if (pid == 0)
        for (;;) (*shared_count)++;
    pid_t tracer = fork();
    char c;
    int st;
    if (tracer == 0) {
        ptrace(PTRACE_SEIZE, pid, 0, 0);
        kill(pid, SIGSTOP);
        waitpid(pid, &st, 0);
        ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
        waitpid(pid, &st, 0);
        printf("group stop %#x\n", st);
        ptrace(PTRACE_LISTEN, pid, 0, 0);
        settled_state(pid);
        write(from_tracer[1], "l", 1);
        read(to_tracer[0], &c, 1);
        ptrace(PTRACE_INTERRUPT, pid, 0, 0);
        show_trap("interrupted after the parent's wait", pid);
        ptrace(PTRACE_CONT, pid, 0, 0);
        kill(pid, SIGCONT);
        show_trap("a SIGCONT", pid);
        long l = ptrace(PTRACE_LISTEN, pid, 0, 0);
        printf("listen %ld: state %c\n", l, settled_state(pid));
        _exit(0);
    }
    read(from_tracer[0], &c, 1);
    pid_t r = wait_a_while(pid, &st, WUNTRACED, 5000);
    printf("the parent's wait %d %#x\n", r == pid, st);
    write(to_tracer[1], "w", 1);
    waitpid(tracer, &st, 0);
    printf("tracer ended %d: runs %d\n", WIFEXITED(st), runs());
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
    close(to_tracer[0]);
    close(to_tracer[1]);
    close(from_tracer[0]);
    close(from_tracer[1]);
}

// A tracee let run on in its group's stop traps for a SIGCONT before it
// stops for its delivery; and it is stopped again by a stop signal it
// takes then: its tracer is told of the new stop, and a listen there
// holds it.
static void stop_after_let_go(void) {
    pid_t pid = seized_in_group_stop();
    int st, then;
    ptrace(PTRACE_CONT, pid, 0, 0);
    printf("let go: runs %d\n", runs());
    kill(pid, SIGCONT);
    wait_a_while(pid, &st, 0, 5000);
    ptrace(PTRACE_CONT, pid, 0, 0);
    wait_a_while(pid, &then, 0, 5000);
    ptrace(PTRACE_CONT, pid, 0, 0);
    printf("a SIGCONT: %#x then %#x\n", st, then);
    kill(pid, SIGSTOP);
    waitpid(pid, &st, 0);
    ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
    waitpid(pid, &st, 0);
    ptrace(PTRACE_CONT, pid, 0, 0);
    printf("let go again: runs %d\n", runs());
    kill(pid, SIGSTOP);
    pid_t r = wait_a_while(pid, &st, 0, 5000);
    printf("a SIGSTOP: reported %d %#x\n", r == pid, st);
    ptrace(PTRACE_CONT, pid, 0, SIGSTOP);
    r = wait_a_while(pid, &st, 0, 5000);
    printf("delivered: reported %d %#x\n", r == pid, st);
    ptrace(PTRACE_LISTEN, pid, 0, 0);
    printf("listening: runs %d\n", runs());
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// A signal given with the resume from an interrupt's trap is dropped, as
// from any event stop's, in a group stop or outside one: the tracee runs
// on. The siginfo of a seized tracee's group-stop report tells the stop.
static void event_stop_signals(void) {
    pid_t pid = seized_in_group_stop();
    int st;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    long got = ptrace(PTRACE_GETSIGINFO, pid, NULL, &si);
    printf("group stop: siginfo %ld signal %d code %#x\n", got, si.si_signo, si.si_code);
    for (int round = 0; round < 2; round++) {
        if (round == 1) {
            // Out of the stop, running.
            kill(pid, SIGCONT);
            for (int i = 0; i < 2; i++) {
                wait_a_while(pid, &st, 0, 5000);
                ptrace(PTRACE_CONT, pid, 0, 0);
            }
        } else {
            ptrace(PTRACE_CONT, pid, 0, 0);
        }
        ptrace(PTRACE_INTERRUPT, pid, 0, 0);
        pid_t r = wait_a_while(pid, &st, 0, 5000);
        int trap = st;
        ptrace(PTRACE_CONT, pid, 0, SIGUSR1);
        int ran = runs();
        int again = wait_a_while(pid, &st, 0, 200) == pid;
        printf("%s: interrupted %d %#x, given SIGUSR1: runs %d, reported %d\n", round ? "running" : "in the stop",
               r == pid, trap, ran, again);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("killed: signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// Stops asked for while the child sleeps in a call: the call runs on
// afterwards as if nothing had come (the child would see EINTR otherwise);
// and a tracer that set PTRACE_O_EXITKILL takes its tracee with it.
static void blocked_calls(void) {
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        char c = 0;
        ssize_t n = read(p[0], &c, 1);
        struct timespec ts = {0, 300000000};
        int r = nanosleep(&ts, NULL);
        _exit(n == 1 && r == 0 ? c : 100 + errno);
    }
    int st;
    usleep(100000);
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    waitpid(pid, &st, 0);
    printf("interrupted in read: %#x\n", st);
    ptrace(PTRACE_CONT, pid, 0, 0);
    write(p[1], "A", 1);
    usleep(100000);
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    waitpid(pid, &st, 0);
    printf("interrupted in nanosleep: %#x, detach %ld\n", st, ptrace(PTRACE_DETACH, pid, 0, 0));
    waitpid(pid, &st, 0);
    printf("child exit %d\n", WEXITSTATUS(st));

    pid_t victim = fork();
    if (victim == 0) {
        char c;
        read(p[0], &c, 1);
        _exit(0);
    }
    pid_t tracer = fork();
    if (tracer == 0) _exit(ptrace(PTRACE_SEIZE, victim, 0, PTRACE_O_EXITKILL) == 0 ? 0 : 1);
    waitpid(tracer, &st, 0);
    int seized = WEXITSTATUS(st);
    waitpid(victim, &st, 0);
    printf("exit-kill: seized %d, tracee signalled %d by %d\n", seized == 0, WIFSIGNALED(st), WTERMSIG(st));
}

// x0 and x8 of a stopped tracee.
static void x0_x8(pid_t pid, long* x0, long* x8) {
    struct user_regs_struct r;
    regs_get(pid, &r);
    *x0 = (long)r.regs[0];
    *x8 = (long)r.regs[8];
}
static void set_x0(pid_t pid, long x0) {
    struct user_regs_struct r;
    regs_get(pid, &r);
    r.regs[0] = (unsigned long)x0;
    regs_set(pid, &r);
}

// A call a signal breaks off, seen by its tracer: at its exit stop x0 holds
// the kernel's note of how it may go on (-512 to be made again unless a
// handler without SA_RESTART runs, -514 unless any handler runs, -516 to go
// on through restart_syscall, plain -4 never), and with the signal taken
// away at its stop the call is made again, by its own number or through
// restart_syscall, or answers EINTR. An answer its tracer writes there
// instead is the call's, with the handler run: it is not made again.
static void on_usr1(int sig) { (void)sig; }
// Waits (bounded) until the tracee sleeps in its call.
static void seen_asleep(pid_t pid) {
    for (int i = 0; i < 2000 && state_of(pid) != 'S'; i++) {
        struct timespec nap = {0, 5000000};
        nanosleep(&nap, 0);
    }
}
static void broken_off_calls(void) {
    static const struct {
        const char* name;
        long nr;
    } calls[] = {{"read", SYS_read},
                 {"nanosleep", SYS_nanosleep},
                 {"ppoll", SYS_ppoll},
                 {"epoll_pwait", SYS_epoll_pwait},
                 {"read answered 7 by its tracer", SYS_read}};
    for (unsigned k = 0; k < sizeof(calls) / sizeof(calls[0]); k++) {
        int p[2];
        pipe(p);
        pid_t pid = fork();
        if (pid == 0) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_usr1;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGUSR1, &sa, 0);
            ptrace(PTRACE_TRACEME, 0, 0, 0);
            raise(SIGSTOP);
            char c;
            struct timespec ts = {5, 0};
            struct pollfd pf = {p[0], POLLIN, 0};
            int ep = epoll_create1(0);
            switch (k) {
                case 0: syscall(SYS_read, p[0], &c, 1); break;
                case 4: syscall(SYS_exit_group, (int)syscall(SYS_read, p[0], &c, 1)); break;
                case 1: syscall(SYS_nanosleep, &ts, 0); break;
                case 2: syscall(SYS_ppoll, &pf, 1, &ts, 0, 8); break;
                case 3: {
                    struct epoll_event ev = {EPOLLIN, {0}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
                    syscall(SYS_epoll_pwait, ep, &ev, 1, 5000, 0, 8);
                    break;
                }
            }
            syscall(SYS_exit_group, 0);
        }
        int st;
        long ret, nr;
        waitpid(pid, &st, 0);
        ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        do {
            ptrace(PTRACE_SYSCALL, pid, 0, 0);
            waitpid(pid, &st, 0);
            x0_x8(pid, &ret, &nr);
        } while (!(WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80) && nr == calls[k].nr));
        ptrace(PTRACE_SYSCALL, pid, 0, 0);
        seen_asleep(pid);
        kill(pid, SIGUSR1);
        waitpid(pid, &st, 0);
        x0_x8(pid, &ret, &nr);
        if (k == 4) {
            set_x0(pid, 7);
            ptrace(PTRACE_CONT, pid, 0, 0);
            waitpid(pid, &st, 0);
            ptrace(PTRACE_CONT, pid, 0, (void*)(long)SIGUSR1);
            write(p[1], "x", 1);  // (a read made again would answer 1)
            waitpid(pid, &st, 0);
            printf("%s: exited %d with %d\n", calls[k].name, WIFEXITED(st), WEXITSTATUS(st));
            close(p[0]);
            close(p[1]);
            continue;
        }
        printf("%s broken off: exit stop %d, x0 %ld, its own number %d\n", calls[k].name,
               WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80), ret, nr == calls[k].nr);
        ptrace(PTRACE_SYSCALL, pid, 0, 0);
        waitpid(pid, &st, 0);
        int sig = WIFSTOPPED(st) ? WSTOPSIG(st) : -1;
        ptrace(PTRACE_SYSCALL, pid, 0, 0);  // the signal taken away
        waitpid(pid, &st, 0);
        x0_x8(pid, &ret, &nr);
        printf("  stopped for %d, then enters %s\n", sig,
               nr == calls[k].nr ? "itself" : nr == SYS_restart_syscall ? "restart_syscall"
                                    : nr == SYS_exit_group ? "exit_group" : "?");
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        close(p[0]);
        close(p[1]);
    }
}

// A call a SIGSTOP broke off, in its tracer's stops: the signal's and the
// group's. In each x8 is still the call's own number; once it runs again a
// sleep goes on through restart_syscall, which x8 names in a stop of the
// call made again, while a read is made again as itself.
static void stopped_in_a_call(void) {
    for (int k = 0; k < 2; k++) {
        int p[2];
        pipe(p);
        pid_t pid = fork();
        if (pid == 0) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_usr1;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGUSR1, &sa, 0);
            ptrace(PTRACE_TRACEME, 0, 0, 0);
            raise(SIGSTOP);
            struct timespec ts = {5, 0};
            char c;
            if (k == 0)
                syscall(SYS_nanosleep, &ts, 0);
            else
                syscall(SYS_read, p[0], &c, 1);
            syscall(SYS_exit_group, 0);
        }
        const char* name = k == 0 ? "nanosleep" : "read";
        const long own = k == 0 ? SYS_nanosleep : SYS_read;
        int st;
        long x0, x8;
        waitpid(pid, &st, 0);
        ptrace(PTRACE_CONT, pid, 0, 0);
        seen_asleep(pid);
        kill(pid, SIGSTOP);
        waitpid(pid, &st, 0);
        x0_x8(pid, &x0, &x8);
        printf("%s: the SIGSTOP's stop %#x, its own number %d\n", name, st, x8 == own);
        ptrace(PTRACE_CONT, pid, 0, (void*)(long)SIGSTOP);
        waitpid(pid, &st, 0);
        x0_x8(pid, &x0, &x8);
        printf("  the group's stop %#x, its own number %d\n", st, x8 == own);
        // (Let run on in the group's stop, it goes back to its call.)
        ptrace(PTRACE_CONT, pid, 0, 0);
        seen_asleep(pid);
        kill(pid, SIGUSR1);
        waitpid(pid, &st, 0);
        x0_x8(pid, &x0, &x8);
        printf("  made again, a SIGUSR1's stop %#x: x8 %s\n", st,
               x8 == own ? "its own number" : x8 == SYS_restart_syscall ? "restart_syscall" : "?");
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        close(p[0]);
        close(p[1]);
    }
}

// A breakpoint written into code the child has already run: it must stop
// there, and run on once the instruction is put back.
static void breakpoint(void) {
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        int a = target(1);
        raise(SIGSTOP);
        int b = target(2);
        printf("child: target gave %d and %d\n", a, b);
        fflush(stdout);
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    uint64_t at = (uint64_t)&target;
    long orig = ptrace(PTRACE_PEEKTEXT, pid, (void*)at, 0);
    long patched = (orig & ~0xffffffffL) | 0xd4200000L;  // brk #0
    printf("stopped %#x, poke %ld\n", st, ptrace(PTRACE_POKETEXT, pid, (void*)at, (void*)patched));
    ptrace(PTRACE_CONT, pid, 0, 0);
    waitpid(pid, &st, 0);
    struct user_regs_struct r;
    regs_get(pid, &r);
    siginfo_t info;
    ptrace(PTRACE_GETSIGINFO, pid, 0, &info);
    printf("breakpoint: %#x at target %d, code %d\n", st, r.pc == at, info.si_code);
    ptrace(PTRACE_POKETEXT, pid, (void*)at, (void*)orig);
    ptrace(PTRACE_CONT, pid, 0, 0);
    waitpid(pid, &st, 0);
    printf("child ended %#x\n", st);
}

// Single steps, requests from a thread of the tracer other than the
// tracing one (refused, as on Linux), and a tracee in the middle of a step
// whose tracer goes away: it runs on as if it had never been traced.
static volatile int spin_done;
static volatile unsigned long spin_count;
static long peek_result;
static void* peek_thread(void* arg) {
    errno = 0;
    long v = ptrace(PTRACE_PEEKDATA, *(pid_t*)arg, (void*)&spin_done, 0);
    peek_result = v == -1 && errno == ESRCH ? -ESRCH : v;
    return 0;
}

static void stepping(void) {
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        write(ready[1], "x", 1);
        while (!spin_done) spin_count++;
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    int st, steps = 0, traps = 0;
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    waitpid(pid, &st, 0);
    pthread_t th;
    pthread_create(&th, 0, peek_thread, &pid);
    pthread_join(th, 0);
    printf("peek from the tracer's other thread %s, from itself %ld\n", peek_result == -ESRCH ? "ESRCH" : "?",
           ptrace(PTRACE_PEEKDATA, pid, (void*)&spin_done, 0));
    for (; steps < 20; steps++) {
        if (ptrace(PTRACE_SINGLESTEP, pid, 0, 0) != 0) break;
        if (waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st)) break;
        traps += WSTOPSIG(st) == SIGTRAP;
    }
    printf("steps %d, traps %d\n", steps, traps);
    ptrace(PTRACE_POKEDATA, pid, (void*)&spin_done, (void*)1L);
    ptrace(PTRACE_DETACH, pid, 0, 0);
    waitpid(pid, &st, 0);
    printf("stepped process: exited %d status %d\n", WIFEXITED(st), WEXITSTATUS(st));

    int go[2];
    pipe(go);
    pid_t victim = fork();
    if (victim == 0) {
        char b;
        _exit(read(go[0], &b, 1) == 1 ? 0 : 4);
    }
    pid_t tracer = fork();
    if (tracer == 0) {
        usleep(100000);
        int s;
        if (ptrace(PTRACE_SEIZE, victim, 0, 0) || ptrace(PTRACE_INTERRUPT, victim, 0, 0) ||
            waitpid(victim, &s, 0) != victim || ptrace(PTRACE_SINGLESTEP, victim, 0, 0))
            _exit(1);
        usleep(100000);
        _exit(0);
    }
    waitpid(tracer, &st, 0);
    printf("tracer left mid-step %d\n", WEXITSTATUS(st));
    write(go[1], "x", 1);
    waitpid(victim, &st, 0);
    printf("its tracee: exited %d status %d, signalled %d\n", WIFEXITED(st), WEXITSTATUS(st), WIFSIGNALED(st));
}

// Threads of a traced process that run on while the tracer changes their
// code: a breakpoint written into a loop another thread is running stops
// that thread (again and again, the word put back in between), and one
// thread single-stepped through a loop its untraced sibling runs too
// steps every time while the sibling goes on.
static volatile int sib_done;
static volatile unsigned long sib_count;
__attribute__((noinline)) void sib_body(void) { sib_count++; }
static void* sib_loop(void* arg) {
    int fd = *(int*)arg;
    pid_t tid = (pid_t)syscall(SYS_gettid);
    write(fd, &tid, sizeof(tid));
    while (!sib_done) sib_body();
    return 0;
}

static volatile int spin2_done;
static volatile unsigned long spin2_count[2];
__attribute__((noinline)) void spin2(int who) {
    while (!spin2_done) spin2_count[who]++;
}
static void* spin2_thread(void* arg) {
    int fd = *(int*)arg;
    pid_t tid = (pid_t)syscall(SYS_gettid);
    write(fd, &tid, sizeof(tid));
    spin2(1);
    return 0;
}

// Waits up to 20 s for a stop or end of tid, looking every `us`
// microseconds; 0 when none came.
static pid_t wait_tid_every(pid_t tid, int* st, int us) {
    for (int i = 0; i < 20000000 / us; i++) {
        pid_t w = waitpid(tid, st, __WALL | WNOHANG);
        if (w != 0) return w;
        usleep(us);
    }
    return 0;
}
static pid_t wait_tid(pid_t tid, int* st) { return wait_tid_every(tid, st, 10000); }

static void threads_code(void) {
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        pthread_t th;
        pthread_create(&th, 0, sib_loop, &ready[1]);
        pthread_join(th, 0);
        _exit(sib_count > 0 ? 0 : 3);
    }
    pid_t sib;
    read(ready[0], &sib, sizeof(sib));
    int st;
    // The sibling runs; the main thread (asleep in its join) is the one
    // stopped, and the code is written through it.
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    waitpid(pid, &st, __WALL);
    ptrace(PTRACE_SEIZE, sib, 0, 0);
    uint64_t at = (uint64_t)&sib_body;
    long orig = ptrace(PTRACE_PEEKTEXT, pid, (void*)at, 0);
    long patched = (orig & ~0xffffffffL) | 0xd4200000L;  // brk #0
    int rounds = 0, hits = 0, wrong = 0;
    for (; rounds < 30; rounds++) {
        usleep(2000);  // the sibling runs the loop's translated code again
        if (ptrace(PTRACE_POKETEXT, pid, (void*)at, (void*)patched) != 0) break;
        if (wait_tid(sib, &st) != sib) break;
        struct user_regs_struct r;
        regs_get(sib, &r);
        if (WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP && r.pc == at)
            hits++;
        else
            wrong++;
        ptrace(PTRACE_POKETEXT, pid, (void*)at, (void*)orig);
        ptrace(PTRACE_CONT, sib, 0, 0);
    }
    printf("breakpoint in a running sibling's loop: rounds %d, hits %d, wrong %d\n", rounds, hits, wrong);
    ptrace(PTRACE_POKEDATA, pid, (void*)&sib_done, (void*)1L);
    ptrace(PTRACE_INTERRUPT, sib, 0, 0);
    wait_tid(sib, &st);
    ptrace(PTRACE_DETACH, sib, 0, 0);
    ptrace(PTRACE_DETACH, pid, 0, 0);
    if (rounds < 30) kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("its process: exited %d status %d\n", WIFEXITED(st), WEXITSTATUS(st));

    pid = fork();
    if (pid == 0) {
        pthread_t th;
        pthread_create(&th, 0, spin2_thread, &ready[1]);
        spin2(0);
        pthread_join(th, 0);
        _exit(0);
    }
    read(ready[0], &sib, sizeof(sib));
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    // Stopped in the loop itself (not yet on the way into it).
    for (int tries = 0; tries < 100; tries++) {
        ptrace(PTRACE_INTERRUPT, pid, 0, 0);
        waitpid(pid, &st, __WALL);
        struct user_regs_struct r;
        regs_get(pid, &r);
        if (r.pc >= (uint64_t)&spin2 && r.pc < (uint64_t)&spin2 + 256) break;
        ptrace(PTRACE_CONT, pid, 0, 0);
        usleep(1000);
    }
    long before = ptrace(PTRACE_PEEKDATA, pid, (void*)&spin2_count[1], 0);
    int steps = 0, traps = 0, outside = 0;
    for (; steps < 200; steps++) {
        if (ptrace(PTRACE_SINGLESTEP, pid, 0, 0) != 0) break;
        if (wait_tid(pid, &st) != pid || !WIFSTOPPED(st)) break;
        traps += WSTOPSIG(st) == SIGTRAP;
        struct user_regs_struct r;
        regs_get(pid, &r);
        outside += r.pc < (uint64_t)&spin2 || r.pc >= (uint64_t)&spin2 + 256;
    }
    long after = ptrace(PTRACE_PEEKDATA, pid, (void*)&spin2_count[1], 0);
    printf("stepping beside an untraced sibling: steps %d, traps %d, outside the loop %d, sibling ran on %d\n", steps,
           traps, outside, after > before);
    ptrace(PTRACE_POKEDATA, pid, (void*)&spin2_done, (void*)1L);
    ptrace(PTRACE_DETACH, pid, 0, 0);
    if (steps < 200) kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    printf("its process: exited %d status %d\n", WIFEXITED(st), WEXITSTATUS(st));
}

// One thread stepped a long way through the loop an untraced sibling
// runs too, with interrupts and resumes in between: the tracer writes and
// puts back step words under the sibling's feet all the time, also onto
// the place the sibling is just deciding about. Every request is taken,
// every step ends in one SIGTRAP stop in the loop, no stop is reported
// twice, and the process (siblings included) runs on to its normal end.
// With several siblings spinning, each step's code write must still get
// the address space from all of them.
enum { CROWD = 3, CROWD_ROUNDS = 40, CROWD_STEPS = 40 };
static volatile int crowd_done;
static volatile unsigned long crowd_count[CROWD + 1];
// Three instructions, so that every step puts its words where the
// sibling runs all the time.
__attribute__((noinline)) void crowd_spin(int who) {
    unsigned long n = 0;
    __asm__ volatile("1: ldr w9, [%1]\n\tadd %0, %0, #1\n\tcbz w9, 1b" : "+r"(n) : "r"(&crowd_done) : "x9", "memory");
    crowd_count[who] = n;
}
static pthread_barrier_t crowd_start;
static void* crowd_thread(void* arg) {
    pthread_barrier_wait(&crowd_start);
    crowd_spin((int)(intptr_t)arg);
    return 0;
}
static int in_crowd_spin(uint64_t pc) { return pc >= (uint64_t)&crowd_spin && pc < (uint64_t)&crowd_spin + 256; }

// Thousands of stops are waited for: looked for closely.
static pid_t wait_close(pid_t tid, int* st) { return wait_tid_every(tid, st, 100); }

static void crowd(int siblings) {
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        // The threads start spinning together once all are made and the
        // counters' page is in, so that the steps meet all of them in the
        // loop.
        for (int i = 0; i <= siblings; i++) crowd_count[i] = 0;
        pthread_barrier_init(&crowd_start, 0, siblings + 1);
        pthread_t th[CROWD];
        for (int i = 0; i < siblings; i++) pthread_create(&th[i], 0, crowd_thread, (void*)(intptr_t)(i + 1));
        pthread_barrier_wait(&crowd_start);
        write(ready[1], "x", 1);
        crowd_spin(0);
        int ran = 1;
        for (int i = 0; i < siblings; i++) {
            pthread_join(th[i], 0);
            ran &= crowd_count[i + 1] > 1000;
        }
        _exit(ran ? 0 : 3);
    }
    char c;
    read(ready[0], &c, 1);
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    int st, rounds = 0, interrupts = 0, steps = 0, refused = 0, lost = 0, odd = 0, twice = 0, outside = 0;
    // The main thread may still be on its way into the loop (in its write,
    // or just after it). A tracee let go and interrupted at once need not
    // run an instruction in between (the trap may come first), so it is
    // given a moment to get there before the rounds, which then find it in
    // the loop each time.
    for (int i = 0; i < 2000; i++) {
        struct user_regs_struct r;
        ptrace(PTRACE_INTERRUPT, pid, 0, 0);
        if (wait_close(pid, &st) != pid) break;
        regs_get(pid, &r);
        ptrace(PTRACE_CONT, pid, 0, 0);
        if (in_crowd_spin(r.pc)) break;
        usleep(1000);
    }
    for (; rounds < CROWD_ROUNDS; rounds++) {
        if (ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0) refused++;
        if (wait_close(pid, &st) != pid) {
            lost++;
            break;
        }
        if (st >> 8 == (SIGTRAP | PTRACE_EVENT_STOP << 8)) interrupts++;
        else odd++;
        if (waitpid(pid, &st, __WALL | WNOHANG) != 0) twice++;
        struct user_regs_struct r;
        regs_get(pid, &r);
        // Stepped only inside the loop (not on the way into it).
        for (int i = 0; i < CROWD_STEPS && in_crowd_spin(r.pc); i++, steps++) {
            if (ptrace(PTRACE_SINGLESTEP, pid, 0, 0) != 0) {
                refused++;
                break;
            }
            if (wait_close(pid, &st) != pid) {
                lost++;
                break;
            }
            if (st != ((SIGTRAP << 8) | 0x7f)) odd++;
            if (waitpid(pid, &st, __WALL | WNOHANG) != 0) twice++;
            regs_get(pid, &r);
            outside += !in_crowd_spin(r.pc);
        }
        if (lost || ptrace(PTRACE_CONT, pid, 0, 0) != 0) break;
    }
    printf("crowd: rounds %d, interrupt stops %d, steps over 1200 %d, refused %d, lost %d, odd %d, twice %d, outside %d\n",
           rounds, interrupts, steps > 1200, refused, lost, odd, twice, outside);
    if (rounds < CROWD_ROUNDS) {
        kill(pid, SIGKILL);
    } else {
        ptrace(PTRACE_INTERRUPT, pid, 0, 0);
        wait_close(pid, &st);
        ptrace(PTRACE_POKEDATA, pid, (void*)&crowd_done, (void*)1L);
        ptrace(PTRACE_DETACH, pid, 0, 0);
    }
    waitpid(pid, &st, 0);
    printf("crowd's process: exited %d status %d, signalled %d\n", WIFEXITED(st), WEXITSTATUS(st), WIFSIGNALED(st));
}

// /proc/PID/mem of another process: open to a process that may trace it
// (root writes into its child, which sees the change), refused to one
// with other ids (a child that gave up root cannot read or patch its
// parent); a process's own memory stays open to it.
static volatile long mem_word = 5;
static void proc_mem(void) {
    int ready[2], go[2], res[2];
    pipe(ready);
    pipe(go);
    pipe(res);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        char path[64], c;
        long w = 0, patch = 99;
        int ok = setresgid(1000, 1000, 1000) == 0 && setresuid(1000, 1000, 1000) == 0;
        snprintf(path, sizeof(path), "/proc/%d/mem", (int)parent);
        int fd = open(path, O_RDWR);
        int rerr = 0, werr = 0;
        if (fd < 0) {
            rerr = werr = errno;
        } else {
            rerr = pread(fd, &w, sizeof(w), (off_t)(uintptr_t)&mem_word) < 0 ? errno : 0;
            werr = pwrite(fd, &patch, sizeof(patch), (off_t)(uintptr_t)&mem_word) < 0 ? errno : 0;
            close(fd);
        }
        int self = open("/proc/self/mem", O_RDONLY);
        long own = 0;
        int own_ok = self >= 0 && pread(self, &own, sizeof(own), (off_t)(uintptr_t)&mem_word) == sizeof(own) && own == 5;
        // A process of the same ids that made itself undumpable is closed
        // to its own child too.
        prctl(PR_SET_DUMPABLE, 0);
        pid_t me = getpid(), g = fork();
        if (g == 0) {
            snprintf(path, sizeof(path), "/proc/%d/mem", (int)me);
            int gfd = open(path, O_RDONLY);
            long gw = 0;
            _exit(gfd >= 0 && pread(gfd, &gw, sizeof(gw), (off_t)(uintptr_t)&mem_word) == sizeof(gw) ? 0 : 1);
        }
        int gst;
        waitpid(g, &gst, 0);
        prctl(PR_SET_DUMPABLE, 1);
        char line[200];
        int n = snprintf(line, sizeof(line), "undumpable parent's memory %s to its child; "
                         "dropped root %d; parent's memory: read %s, write %s; own memory read %d\n",
                         WEXITSTATUS(gst) ? "refused" : "allowed",
                         ok, rerr == EPERM || rerr == EACCES ? "refused" : rerr ? strerror(rerr) : "allowed",
                         werr == EPERM || werr == EACCES ? "refused" : werr ? strerror(werr) : "allowed", own_ok);
        write(res[1], line, n);
        write(ready[1], "x", 1);
        read(go[0], &c, 1);
        _exit((int)mem_word);
    }
    char c, line[200] = {0};
    read(ready[0], &c, 1);
    read(res[0], line, sizeof(line) - 1);
    printf("%sparent's word still %ld\n", line, mem_word);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDWR);
    long patch = 42, seen = 0;
    ssize_t wrote = pwrite(fd, &patch, sizeof(patch), (off_t)(uintptr_t)&mem_word);
    ssize_t got = pread(fd, &seen, sizeof(seen), (off_t)(uintptr_t)&mem_word);
    close(fd);
    write(go[1], "x", 1);
    int st;
    waitpid(pid, &st, 0);
    printf("root into its child: wrote %zd, read back %ld (%zd), child exit %d\n", wrote, seen, got, WEXITSTATUS(st));
}

// A debugger reads and writes pages the tracee may not read (PEEKDATA,
// /proc/PID/mem and POKEDATA, as Linux's forced accesses do): one
// mprotected to PROT_NONE after it was written, one mapped PROT_NONE and
// never touched. The tracee's own read of the first then stops it with
// SIGSEGV (SEGV_ACCERR at the page), and so does a single step from the
// page; the signal passed on ends it. process_vm_readv is no forced read:
// it fails on the page. A page of a shared file map past the file's end has
// no bytes at all: a debugger's read and write there fail with EIO. A
// debugger may not write a shared map the tracee cannot write (EIO for
// POKEDATA and /proc/PID/mem alike, whether the file is open to write or
// not, and for a shared anonymous map): the file and the map keep their
// bytes; a private one gets a copy of its own that the tracee reads.
static const struct {
    const char* name;
    int access, flags;
} read_only_maps[] = {
    {"shared, file open to read", O_RDONLY, MAP_SHARED},
    {"shared, file open to read and write", O_RDWR, MAP_SHARED},
    {"shared anonymous", -1, MAP_SHARED | MAP_ANONYMOUS},
    {"private, file open to read", O_RDONLY, MAP_PRIVATE},
};
enum { READ_ONLY_MAPS = sizeof read_only_maps / sizeof read_only_maps[0] };
static void map_read_only(char* maps[], int fds[]) {
    for (int k = 0; k < READ_ONLY_MAPS; k++) {
        fds[k] = -1;
        if (read_only_maps[k].access < 0) {
            maps[k] = mmap(NULL, 4096, PROT_READ | PROT_WRITE, read_only_maps[k].flags, -1, 0);
            if (maps[k] != MAP_FAILED) memset(maps[k], 'a', 4096);
            mprotect(maps[k], 4096, PROT_READ);
            continue;
        }
        char path[] = "/tmp/read-only-map-XXXXXX";
        int w = mkstemp(path);
        char fill[4096];
        memset(fill, 'a', sizeof fill);
        fds[k] = w >= 0 && write(w, fill, sizeof fill) == sizeof fill ? open(path, read_only_maps[k].access) : -1;
        maps[k] = fds[k] >= 0 ? mmap(NULL, 4096, PROT_READ, read_only_maps[k].flags, fds[k], 0) : MAP_FAILED;
        unlink(path);
        close(w);
    }
}
static void poke_read_only(pid_t pid, int mem, char* maps[], int fds[]) {
    for (int k = 0; k < READ_ONLY_MAPS; k++) {
        if (maps[k] == MAP_FAILED) {
            printf("%s: map failed\n", read_only_maps[k].name);
            continue;
        }
        errno = 0;
        long poked = ptrace(PTRACE_POKEDATA, pid, maps[k], (void*)0x4242424242424242L);
        const int poke_errno = errno;
        errno = 0;
        ssize_t wrote = pwrite(mem, "Z", 1, (off_t)(uintptr_t)(maps[k] + 8));
        const int write_errno = errno;
        char in_file[10] = "-";
        if (fds[k] >= 0) pread(fds[k], in_file, 9, 0);
        char seen[10] = {0};
        pread(mem, seen, 9, (off_t)(uintptr_t)maps[k]);
        printf("%s: poke %ld errno %d, /proc mem write %zd errno %d; file %s, tracee's map %s, own map %c\n",
               read_only_maps[k].name, poked, poke_errno, wrote, write_errno, in_file, seen, maps[k][0]);
    }
}
static void guard_pages(void) {
    char* ro_maps[READ_ONLY_MAPS];
    int ro_fds[READ_ONLY_MAPS];
    map_read_only(ro_maps, ro_fds);
    char past_path[] = "/tmp/past-end-XXXXXX";
    int past_fd = mkstemp(past_path);
    char* past = past_fd >= 0 && write(past_fd, "abc", 3) == 3 ? mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, past_fd, 0) : MAP_FAILED;
    unlink(past_path);
    char* never = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    long* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    page[0] = 0x5eed;
    page[1] = 0x600d;
    mprotect(page, 4096, PROT_NONE);
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        _exit((int)*(volatile long*)page);
    }
    int st;
    waitpid(pid, &st, 0);
    errno = 0;
    long w = ptrace(PTRACE_PEEKDATA, pid, page, 0);
    printf("peek written page %#lx errno %d\n", w, errno);
    errno = 0;
    w = ptrace(PTRACE_PEEKDATA, pid, never, 0);
    printf("peek untouched page %#lx errno %d\n", w, errno);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDONLY);
    long seen = 0;
    ssize_t got = pread(fd, &seen, sizeof(seen), (off_t)(uintptr_t)(page + 1));
    close(fd);
    printf("proc mem %zd %#lx\n", got, seen);
    struct iovec local = {&seen, sizeof(seen)}, remote = {page, sizeof(seen)};
    errno = 0;
    ssize_t vm = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    printf("vm_readv %zd errno %d\n", vm, errno);
    if (past != MAP_FAILED) {
        errno = 0;
        long peeked = ptrace(PTRACE_PEEKDATA, pid, past + 4096, 0);
        const int peek_errno = errno;
        errno = 0;
        long poked_past = ptrace(PTRACE_POKEDATA, pid, past + 4096, (void*)1L);
        printf("past a file's end: peek %ld errno %d, poke %ld errno %d\n", peeked, peek_errno, poked_past, errno);
    } else {
        printf("past a file's end: map failed\n");
    }
    int mem = open(path, O_RDWR);
    poke_read_only(pid, mem, ro_maps, ro_fds);
    close(mem);
    // A debugger's writes reach both pages and leave them without access.
    long poked = ptrace(PTRACE_POKEDATA, pid, page, (void*)0x7777L);
    long poked_never = ptrace(PTRACE_POKEDATA, pid, never, (void*)0x8888L);
    printf("poke %ld %ld, read back %#lx %#lx\n", poked, poked_never, ptrace(PTRACE_PEEKDATA, pid, page, 0),
           ptrace(PTRACE_PEEKDATA, pid, never, 0));
    ptrace(PTRACE_CONT, pid, 0, 0);
    waitpid(pid, &st, 0);
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    ptrace(PTRACE_GETSIGINFO, pid, 0, &si);
    printf("stopped %#x: signal %d code %d at the page %d\n", st, si.si_signo, si.si_code, si.si_addr == (void*)page);
    // A single step from the page itself faults on its fetch.
    struct user_regs_struct r;
    regs_get(pid, &r);
    r.pc = (uint64_t)(uintptr_t)page;
    regs_set(pid, &r);
    long stepped = ptrace(PTRACE_SINGLESTEP, pid, 0, 0);
    if (stepped == 0) waitpid(pid, &st, 0);
    memset(&si, 0, sizeof(si));
    ptrace(PTRACE_GETSIGINFO, pid, 0, &si);
    regs_get(pid, &r);
    printf("step into it %ld, stopped %#x: signal %d code %d at the page %d, pc there %d\n", stepped, st, si.si_signo,
           si.si_code, si.si_addr == (void*)page, r.pc == (uint64_t)(uintptr_t)page);
    ptrace(PTRACE_CONT, pid, 0, SIGSEGV);
    waitpid(pid, &st, 0);
    printf("signalled %d by %d\n", WIFSIGNALED(st), WTERMSIG(st));
}

// Single steps through calls and returns that ran chained: a child goes
// round a loop of a BL and a BLR to leaf functions (their returns on to
// the instruction after each call) until a tracer stops it, then each step
// goes exactly one instruction on, with x30 the call's return address
// inside a callee.
extern char call_spin[], call_bl[], call_back1[], call_back2[], call_again[], call_leaf[], call_leaf2[];
__asm__(".text\n.global call_spin\ncall_spin:\n adr x1, call_leaf2\n"
        ".global call_bl\ncall_bl: bl call_leaf\n"
        ".global call_back1\ncall_back1: blr x1\n"
        ".global call_back2\ncall_back2: add x3, x3, #1\n"
        ".global call_again\ncall_again: b call_bl\n"
        ".global call_leaf\ncall_leaf: add x2, x2, #1\n ret\n"
        ".global call_leaf2\ncall_leaf2: add x4, x4, #1\n ret\n");

// The instruction after `pc` in the loop (0: not one of its own), and the
// x30 a callee's instructions run with (0: any).
static uintptr_t call_step_next(uintptr_t pc, uintptr_t* x30) {
    uintptr_t bl = (uintptr_t)call_bl, b1 = (uintptr_t)call_back1, b2 = (uintptr_t)call_back2,
              again = (uintptr_t)call_again, l1 = (uintptr_t)call_leaf, l2 = (uintptr_t)call_leaf2;
    *x30 = 0;
    if (pc == bl) return l1;
    if (pc == l1) return *x30 = b1, l1 + 4;
    if (pc == l1 + 4) return *x30 = b1, b1;
    if (pc == b1) return l2;
    if (pc == l2) return *x30 = b2, l2 + 4;
    if (pc == l2 + 4) return *x30 = b2, b2;
    if (pc == b2) return again;
    if (pc == again) return bl;
    return 0;
}

static void stepping_calls(void) {
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        write(ready[1], "x", 1);
        __asm__ volatile("b call_spin");
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    // Long enough for the loop's calls and returns to run chained.
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, 0);
    int st, steps = 0, wrong = 0, in_callee = 0;
    ptrace(PTRACE_SEIZE, pid, 0, 0);
    ptrace(PTRACE_INTERRUPT, pid, 0, 0);
    waitpid(pid, &st, 0);
    struct user_regs_struct r;
    regs_get(pid, &r);
    uintptr_t want_x30 = 0, next = call_step_next(r.pc, &want_x30);
    if (!next) wrong++;
    for (; steps < 64 && next; steps++) {
        if (ptrace(PTRACE_SINGLESTEP, pid, 0, 0) != 0) break;
        if (waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) break;
        regs_get(pid, &r);
        uintptr_t after = call_step_next(r.pc, &want_x30);
        if (r.pc != next || (want_x30 && r.regs[30] != want_x30)) wrong++;
        in_callee += want_x30 != 0;
        next = after;
    }
    printf("steps through calls %d, wrong %d, in a callee %d\n", steps, wrong, in_callee > 0);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
}

// ---- exec and exit_group of threads the tracer follows ----

static const char* exec_self_path = "/progs/ptrace";
static int exec_go[2], exit_go[2], main_go[2], tids_pipe[2];
static volatile pid_t other_tid, execer_tid;
// The main thread of the next traced process runs guest code for ever
// instead of waiting in a call.
static volatile int main_spins;

static void* exec_thread(void* a) {
    (void)a;
    execer_tid = (pid_t)syscall(SYS_gettid);
    char c;
    if (read(exec_go[0], &c, 1) == 1) execl(exec_self_path, "ptrace", "exec-image", (char*)0);
    _exit(127);
}
// Waits; the second case's order ends the process through it.
static void* exit_thread(void* a) {
    (void)a;
    other_tid = (pid_t)syscall(SYS_gettid);
    char c;
    if (read(exit_go[0], &c, 1) == 1) syscall(SYS_exit_group, 7);
    for (;;) pause();
    return a;
}

// The process under trace is a grandchild, so that its tracer is not its
// parent; the middle process passes on how it ended as its own exit code.
static pid_t traced_process(pid_t tids[3], pid_t* mid_out) {
    pipe(exec_go);
    pipe(exit_go);
    pipe(main_go);
    pipe(tids_pipe);
    pid_t mid = fork();
    if (mid == 0) {
        // (Neither holds the output open: only the tracer reports.)
        close(1);
        close(2);
        pid_t p = fork();
        if (p == 0) {
            pthread_t a, b;
            pthread_create(&a, 0, exit_thread, 0);
            pthread_create(&b, 0, exec_thread, 0);
            while (!other_tid || !execer_tid) sched_yield();
            pid_t t[3] = {getpid(), other_tid, execer_tid};
            write(tids_pipe[1], t, sizeof(t));
            while (main_spins) __asm__ volatile("" ::: "memory");
            // Told to, the main thread ends alone.
            char c;
            if (read(main_go[0], &c, 1) == 1) syscall(SYS_exit, 5);
            for (;;) pause();
        }
        int st = 0;
        waitpid(p, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st));
    }
    *mid_out = mid;
    read(tids_pipe[0], tids, 3 * sizeof(pid_t));
    return tids[0];
}

static const char* thread_name(pid_t pid, const pid_t tids[3]) {
    return pid == tids[0] ? "main thread" : pid == tids[1] ? "other thread" : pid == tids[2] ? "exec'ing thread" : "?";
}

// The exit stops kept so far, shown in the threads' order and continued.
static void show_held(const pid_t tids[3], pid_t* held, int* nheld) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < *nheld; j++)
            if (held[j] == tids[i]) {
                unsigned long msg = 0;
                ptrace(PTRACE_GETEVENTMSG, held[j], 0, &msg);
                printf("  %s: exit stop, message %#lx\n", thread_name(held[j], tids), msg);
            }
    for (int j = 0; j < *nheld; j++) ptrace(PTRACE_CONT, held[j], 0, 0);
    *nheld = 0;
}

// What the tracer's wait gives, until the middle process has ended (it
// reaps the traced one only after the tracer has). The first `hold` exit
// stops are kept until all of them have come (or something else does),
// then shown in the threads' order, since they come in any order.
static void report_until_end(const pid_t tids[3], pid_t mid, int hold) {
    pid_t held[3];
    int nheld = 0;
    for (;;) {
        int st;
        pid_t w = waitpid(-1, &st, __WALL);
        unsigned long msg = 0;
        if (w > 0 && w != mid && WIFSTOPPED(st)) ptrace(PTRACE_GETEVENTMSG, w, 0, &msg);
        if (w > 0 && WIFSTOPPED(st) && st >> 16 == PTRACE_EVENT_EXIT && hold > 0) {
            held[nheld++] = w;
            if (--hold == 0) {
                // Held a while, as a debugger might: longer than the kernel
                // waits for a thread that does not end before it gives up
                // on it.
                struct timespec ts = {2, 0};
                nanosleep(&ts, 0);
                show_held(tids, held, &nheld);
            }
            continue;
        }
        hold = 0;
        show_held(tids, held, &nheld);
        if (w < 0) {
            printf("  wait %d\n", -errno);
            break;
        }
        if (w == mid) {
            printf("  process ended %d\n", WEXITSTATUS(st));
            break;
        }
        const char* who = thread_name(w, tids);
        if (WIFEXITED(st)) {
            printf("  %s exited %d\n", who, WEXITSTATUS(st));
        } else if (WIFSIGNALED(st)) {
            printf("  %s killed %d\n", who, WTERMSIG(st));
        } else if (WIFSTOPPED(st)) {
            if (st >> 16 == PTRACE_EVENT_EXEC)
                printf("  %s: exec stop, former thread the %s\n", who, thread_name((pid_t)msg, tids));
            else if (st >> 16 == PTRACE_EVENT_EXIT)
                printf("  %s: exit stop, message %#lx\n", who, msg);
            else
                printf("  %s: stop %#x\n", who, st >> 8);
            ptrace(PTRACE_CONT, w, 0, 0);
        }
    }
}

// A thread calls exit_group and is held in its exit stop while the main
// thread runs guest code: the main thread takes its end there, out of no
// call, and stops at its own exit; neither lets the held thread go.
static void exit_group_beside_running_code(void) {
    pid_t tids[3], mid;
    int st;
    struct timespec ts = {0, 200 * 1000 * 1000};
    printf("exit_group held while the main thread runs:\n");
    main_spins = 1;
    traced_process(tids, &mid);
    main_spins = 0;
    ptrace(PTRACE_SEIZE, tids[0], 0, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_SEIZE, tids[1], 0, PTRACE_O_TRACEEXIT);
    write(exit_go[1], "g", 1);
    for (int i = 1; i >= 0; i--) {
        unsigned long msg = 0;
        int stopped = waitpid(tids[i], &st, __WALL) == tids[i] && WIFSTOPPED(st);
        ptrace(PTRACE_GETEVENTMSG, tids[i], 0, &msg);
        printf("  %s: exit stop %d, message %#lx\n", thread_name(tids[i], tids), stopped && st >> 16 == PTRACE_EVENT_EXIT, msg);
    }
    nanosleep(&ts, 0);
    printf("  still held %d\n", waitpid(-1, &st, __WALL | WNOHANG) == 0);
    ptrace(PTRACE_CONT, tids[1], 0, 0);
    ptrace(PTRACE_CONT, tids[0], 0, 0);
    report_until_end(tids, mid, 0);
}

// Many threads run, in guest code or in and out of calls, when one calls
// exit_group: every one of them stops at its exit for its tracer, also one
// that meets the end before its own SIGKILL is queued. The tracer lets each
// go as it comes, and the process ends with the exit's code.
enum { EXIT_CROWD = 24, EXIT_CROWD_ROUNDS = 4 };
static volatile unsigned long exit_crowd_spins;
static int exit_crowd_tids[2];
static void* exit_crowd_thread(void* a) {
    pid_t tid = (pid_t)syscall(SYS_gettid);
    write(exit_crowd_tids[1], &tid, sizeof(tid));
    if ((intptr_t)a & 1)
        for (;;) syscall(SYS_getppid);
    for (;;) exit_crowd_spins++;
    return a;
}
static void exit_group_among_running_threads(void) {
    int whole = 0, ended = 0;
    for (int round = 0; round < EXIT_CROWD_ROUNDS; round++) {
        int go[2];
        pipe(exit_crowd_tids);
        pipe(go);
        pid_t pid = fork();
        if (pid == 0) {
            for (intptr_t i = 0; i < EXIT_CROWD; i++) {
                pthread_t th;
                pthread_create(&th, 0, exit_crowd_thread, (void*)i);
            }
            char c;
            if (read(go[0], &c, 1) == 1) syscall(SYS_exit_group, 7);
            _exit(1);
        }
        int options = PTRACE_O_TRACEEXIT;
        ptrace(PTRACE_SEIZE, pid, 0, options);
        for (int i = 0; i < EXIT_CROWD; i++) {
            pid_t tid;
            read(exit_crowd_tids[0], &tid, sizeof(tid));
            ptrace(PTRACE_SEIZE, tid, 0, options);
        }
        // (All run a while first.)
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, 0);
        write(go[1], "g", 1);
        int stops = 0, st;
        for (;;) {
            pid_t w = waitpid(-1, &st, __WALL);
            if (w < 0) break;
            if (WIFSTOPPED(st)) {
                stops += st >> 16 == PTRACE_EVENT_EXIT;
                ptrace(PTRACE_CONT, w, 0, 0);
            } else if (w == pid) {
                ended += WIFEXITED(st) && WEXITSTATUS(st) == 7;
                break;
            }
        }
        whole += stops == EXIT_CROWD + 1;
        close(exit_crowd_tids[0]);
        close(exit_crowd_tids[1]);
        close(go[0]);
        close(go[1]);
    }
    printf("exit_group among %d running threads: all stopped at their exits %d of %d times, ended with its code %d\n",
           EXIT_CROWD + 1, whole, EXIT_CROWD_ROUNDS, ended);
}

static void exec_and_exit(void) {
    pid_t tids[3], mid;
    int st;
    // (A kernel that loses a report leaves a wait here for ever.)
    alarm(60);
    // A thread other than the main one execs, every thread traced.
    printf("exec from a thread:\n");
    traced_process(tids, &mid);
    for (int i = 0; i < 3; i++) ptrace(PTRACE_SEIZE, tids[i], 0, PTRACE_O_TRACEEXEC);
    write(exec_go[1], "g", 1);
    report_until_end(tids, mid, 0);
    // The same with exit stops: the two threads the exec ends stop at
    // their exits first (the exec waits for them), and the new image at
    // its own.
    printf("exec from a thread, exits traced:\n");
    traced_process(tids, &mid);
    for (int i = 0; i < 3; i++) ptrace(PTRACE_SEIZE, tids[i], 0, PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT);
    write(exec_go[1], "g", 1);
    report_until_end(tids, mid, 2);
    // The main thread ends alone first, then another thread execs: the
    // main thread's end is not reported while the process has other
    // threads, and not at all once the exec takes its pid.
    printf("exec after the main thread ended:\n");
    traced_process(tids, &mid);
    ptrace(PTRACE_SEIZE, tids[0], 0, PTRACE_O_TRACEEXEC);
    ptrace(PTRACE_SEIZE, tids[2], 0, PTRACE_O_TRACEEXEC);
    write(main_go[1], "g", 1);
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, 0);
    printf("  nothing to wait for yet %d\n", waitpid(-1, &st, __WALL | WNOHANG) == 0);
    write(exec_go[1], "g", 1);
    report_until_end(tids, mid, 0);
    // A thread calls exit_group, and is held in its exit stop while
    // another one is told to exec and the process and the thread are sent
    // SIGKILL: the exit has ended the exec'ing thread already, and the
    // kills find an ending process, which takes no more signals. The main
    // thread stops at its exit too while the first is held.
    printf("exec and kills while an exit_group is held:\n");
    traced_process(tids, &mid);
    ptrace(PTRACE_SEIZE, tids[0], 0, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_SEIZE, tids[1], 0, PTRACE_O_TRACEEXIT);
    write(exit_go[1], "g", 1);
    unsigned long msg = 0;
    for (int i = 1; i >= 0; i--) {
        waitpid(tids[i], &st, __WALL);
        ptrace(PTRACE_GETEVENTMSG, tids[i], 0, &msg);
        printf("  %s: exit stop %d, message %#lx\n", thread_name(tids[i], tids), st >> 16 == PTRACE_EVENT_EXIT, msg);
    }
    write(exec_go[1], "g", 1);
    kill(tids[0], SIGKILL);
    syscall(SYS_tgkill, tids[0], tids[1], SIGKILL);
    nanosleep(&ts, 0);
    printf("  still held %d\n", waitpid(-1, &st, __WALL | WNOHANG) == 0);
    ptrace(PTRACE_CONT, tids[1], 0, 0);
    ptrace(PTRACE_CONT, tids[0], 0, 0);
    report_until_end(tids, mid, 0);
    exit_group_beside_running_code();
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    const char* what = argc > 1 ? argv[1] : "all";
    if (!strcmp(what, "exec-image")) return 3;
    if (!strcmp(what, "all") || !strcmp(what, "syscalls")) trace_syscalls();
    if (!strcmp(what, "all") || !strcmp(what, "broken-off")) broken_off_calls();
    if (!strcmp(what, "all") || !strcmp(what, "stopped-call")) stopped_in_a_call();
    if (!strcmp(what, "all") || !strcmp(what, "attach")) attach_and_interrupt();
    if (!strcmp(what, "all") || !strcmp(what, "listen")) listen_states();
    if (!strcmp(what, "all") || !strcmp(what, "interrupt-listening")) interrupt_listening();
    if (!strcmp(what, "all") || !strcmp(what, "listen-trap")) listen_in_a_trap();
    if (!strcmp(what, "all") || !strcmp(what, "resume-with-signal")) resume_each_stop_with_its_signal();
    if (!strcmp(what, "all") || !strcmp(what, "thread-group-stop")) thread_group_stop();
    if (!strcmp(what, "all") || !strcmp(what, "tracer-apart")) tracer_apart();
    if (!strcmp(what, "all") || !strcmp(what, "stop-after-let-go")) stop_after_let_go();
    if (!strcmp(what, "all") || !strcmp(what, "event-stop-signals")) event_stop_signals();
    if (!strcmp(what, "all") || !strcmp(what, "breakpoint")) breakpoint();
    if (!strcmp(what, "all") || !strcmp(what, "blocked")) blocked_calls();
    if (!strcmp(what, "all") || !strcmp(what, "step")) stepping();
    if (!strcmp(what, "all") || !strcmp(what, "stepcalls")) stepping_calls();
    if (!strcmp(what, "all") || !strcmp(what, "mem")) proc_mem();
    if (!strcmp(what, "all") || !strcmp(what, "threads")) threads_code();
    if (!strcmp(what, "all") || !strcmp(what, "guard")) guard_pages();
    if (!strcmp(what, "all") || !strcmp(what, "crowd")) crowd(1);
    if (!strcmp(what, "all") || !strcmp(what, "crowd3")) crowd(CROWD);
    if (!strcmp(what, "all") || !strcmp(what, "exec")) exec_and_exit();
    if (!strcmp(what, "exit-crowd")) {
        alarm(60);
        exit_group_among_running_threads();
    }
    if (!strcmp(what, "exit-spin")) {
        alarm(60);
        exit_group_beside_running_code();
    }
    return 0;
}
