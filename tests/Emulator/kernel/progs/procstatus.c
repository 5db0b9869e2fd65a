// /proc/PID/status of the program itself, of its threads and of its
// children, checked against what the program knows: its ids, its name, its
// umask, its threads, its signal masks and actions, its memory, its
// children's states and tracer. Each check prints 1 when the file agrees;
// then the names of the lines, in their order, of a live process and of a
// zombie.
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char text[8192];

// The status file at `path`, read whole into `text`.
static const char* status_of(const char* path) {
    text[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return text;
    size_t got = 0;
    for (ssize_t n; got < sizeof text - 1 && (n = read(fd, text + got, sizeof text - 1 - got)) > 0;) got += (size_t)n;
    close(fd);
    text[got] = 0;
    return text;
}

static const char* status_pid(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    return status_of(path);
}

// The value of line `name` (what follows its tab), or "-" when it has none.
static char value[512];
static const char* field(const char* name) {
    size_t n = strlen(name);
    for (const char* l = text; *l;) {
        const char* end = strchr(l, '\n');
        if (!end) end = l + strlen(l);
        if ((size_t)(end - l) > n + 1 && !strncmp(l, name, n) && l[n] == ':' && l[n + 1] == '\t') {
            snprintf(value, sizeof value, "%.*s", (int)(end - l - n - 2), l + n + 2);
            return value;
        }
        l = *end ? end + 1 : end;
    }
    return "-";
}

static long number(const char* name) { return strtol(field(name), 0, 10); }
static unsigned long long mask(const char* name) { return strtoull(field(name), 0, 16); }
static unsigned long long bit(int sig) { return 1ull << (sig - 1); }
static long kb(const char* name) { return strtol(field(name), 0, 10); }

static int failures;
static void check(const char* what, int ok, const char* got) {
    if (ok)
        printf("%s: 1\n", what);
    else {
        printf("%s: 0 (%s)\n", what, got);
        failures++;
    }
}

static int same(const char* name, const char* want) {
    return !strcmp(field(name), want);
}

// The names of the lines, in order, one line.
static void names(const char* what) {
    printf("%s:", what);
    for (const char* l = text; *l;) {
        const char* colon = strchr(l, ':');
        const char* end = strchr(l, '\n');
        if (!colon || !end) break;
        printf(" %.*s", (int)(colon - l), l);
        l = end + 1;
    }
    printf("\n");
}

// A state seen within a bounded number of looks at the file at `path`
// (the task gets there on its own time).
static int state_becomes(const char* path, const char* want) {
    for (int i = 0; i < 2000; i++) {
        status_of(path);
        if (same("State", want)) return 1;
        usleep(1000);
    }
    return 0;
}

static int pipe_fds[2];
static volatile int worker_tid[2];

static void* worker(void* arg) {
    int i = (int)(long)arg;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &s, 0);
    worker_tid[i] = (int)syscall(SYS_gettid);
    char c;
    return read(pipe_fds[0], &c, 1) == 1 ? 0 : (void*)1;
}

static void on_signal(int sig) { (void)sig; }

// The parent's id in the stat file at `path` (the field after the state).
static long stat_ppid(const char* path) {
    status_of(path);
    const char* close_paren = strrchr(text, ')');
    return close_paren ? strtol(close_paren + 4, 0, 10) : -1;
}
// A thread that forks: the child's stat names the process as its parent,
// not the thread (its exit code says whether it does).
static void* forker(void* arg) {
    (void)arg;
    fflush(stdout);
    int child = fork();
    if (child == 0) _exit(stat_ppid("/proc/self/stat") == getppid() ? 0 : 1);
    int st = 0;
    waitpid(child, &st, 0);
    return (void*)(long)(WIFEXITED(st) ? WEXITSTATUS(st) : 2);
}

int main(void) {
    char want[256];
    const int me = getpid();

    // Ids, name and umask.
    prctl(PR_SET_NAME, "status\\probe");
    umask(027);
    status_pid(me);
    snprintf(want, sizeof want, "%d", me);
    check("Pid and Tgid are getpid()", same("Pid", want) && same("Tgid", want) && same("NStgid", want), text);
    check("PPid is getppid()", number("PPid") == getppid(), field("PPid"));
    check("Name is the name prctl set", same("Name", "status\\\\probe"), field("Name"));
    check("Umask is the umask set", same("Umask", "0027"), field("Umask"));
    check("State of the reader is running", same("State", "R (running)"), field("State"));
    check("TracerPid is 0 untraced", number("TracerPid") == 0, field("TracerPid"));
    uid_t r, e, s;
    gid_t gr, ge, gs;
    getresuid(&r, &e, &s);
    getresgid(&gr, &ge, &gs);
    snprintf(want, sizeof want, "%u\t%u\t%u\t%u", r, e, s, e);
    check("Uid is real, effective, saved and file uid", same("Uid", want), field("Uid"));
    snprintf(want, sizeof want, "%u\t%u\t%u\t%u", gr, ge, gs, ge);
    check("Gid is real, effective, saved and file gid", same("Gid", want), field("Gid"));
    snprintf(want, sizeof want, "%d", getpgrp());
    check("NSpgid is the process group", same("NSpgid", want), field("NSpgid"));
    snprintf(want, sizeof want, "%d", getsid(0));
    check("NSsid is the session", same("NSsid", want), field("NSsid"));
    names("lines of a live process");

    // Descriptors: the table holds the highest one.
    dup2(0, 70);
    status_pid(me);
    check("FDSize holds descriptor 70", number("FDSize") > 70, field("FDSize"));
    close(70);

    // Signals: the mask, ignored and caught ones (a real-time one among
    // each), pending ones of the thread and of the process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, 40);
    sigprocmask(SIG_BLOCK, &block, 0);
    status_pid(me);
    check("SigBlk after sigprocmask", mask("SigBlk") == (bit(SIGUSR1) | bit(40)), field("SigBlk"));
    check("SigBlk is 16 digits", strlen(field("SigBlk")) == 16, field("SigBlk"));
    unsigned long long ign = mask("SigIgn"), cgt = mask("SigCgt"), pnd = mask("SigPnd"), shd = mask("ShdPnd");
    signal(SIGUSR2, SIG_IGN);
    signal(45, SIG_IGN);
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sigaction(SIGHUP, &sa, 0);
    sigaction(50, &sa, 0);
    raise(SIGUSR1);
    kill(me, 40);
    status_pid(me);
    check("SigIgn after SIG_IGN", mask("SigIgn") == (ign | bit(SIGUSR2) | bit(45)), field("SigIgn"));
    check("SigCgt after a handler", mask("SigCgt") == (cgt | bit(SIGHUP) | bit(50)), field("SigCgt"));
    check("SigPnd holds the thread's blocked signal", mask("SigPnd") == (pnd | bit(SIGUSR1)), field("SigPnd"));
    check("ShdPnd holds the process's blocked signal", mask("ShdPnd") == (shd | bit(40)), field("ShdPnd"));
    check("SigQ counts the queued signals", strtol(field("SigQ"), 0, 10) >= 2 && strchr(field("SigQ"), '/'),
          field("SigQ"));
    signal(SIGUSR1, SIG_IGN);
    signal(40, SIG_IGN);
    sigprocmask(SIG_UNBLOCK, &block, 0);

    // Memory: a map counts in the size at once, its pages in the resident
    // set once written; the peaks stay after it is gone.
    long size0 = kb("VmSize"), rss0 = kb("VmRSS"), anon0 = kb("RssAnon");
    const size_t bytes = 8 << 20;
    char* p = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    status_pid(me);
    long size1 = kb("VmSize");
    check("VmSize grows by a map", size1 - size0 >= 8192, field("VmSize"));
    memset(p, 1, bytes);
    status_pid(me);
    long rss1 = kb("VmRSS");
    check("VmRSS grows as its pages are written", rss1 - rss0 >= 8000, field("VmRSS"));
    check("RssAnon holds them", kb("RssAnon") - anon0 >= 8000, field("RssAnon"));
    check("VmRSS is RssAnon, RssFile and RssShmem",
          rss1 == kb("RssAnon") + kb("RssFile") + kb("RssShmem"), text);
    check("VmData holds them", kb("VmData") >= 8192, field("VmData"));
    check("VmStk and VmExe are there", kb("VmStk") > 0 && kb("VmExe") > 0, text);
    munmap(p, bytes);
    status_pid(me);
    check("VmSize shrinks after munmap", kb("VmSize") <= size1 - 8192, field("VmSize"));
    snprintf(want, sizeof want, "VmPeak %ld, VmSize %ld, VmHWM %ld, VmRSS %ld", kb("VmPeak"), kb("VmSize"),
             kb("VmHWM"), kb("VmRSS"));
    check("VmPeak and VmHWM keep the map's pages after it is gone",
          kb("VmPeak") >= kb("VmSize") + 8192 && kb("VmHWM") >= kb("VmRSS") + 7000, want);
    char* shared = mmap(0, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    memset(shared, 1, 1 << 20);
    status_pid(me);
    check("RssShmem holds shared memory written", kb("RssShmem") >= 1024, field("RssShmem"));
    munmap(shared, 1 << 20);
    status_of("/proc/self/statm");
    const unsigned long statm_size = strtoul(text, 0, 10);
    status_pid(me);
    check("VmSize is statm's size", (unsigned long)kb("VmSize") == statm_size * 4, field("VmSize"));

    // The processors: as many as the affinity mask has.
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    snprintf(want, sizeof want, CPU_COUNT(&cpus) > 1 ? "0-%d" : "0", CPU_COUNT(&cpus) - 1);
    check("Cpus_allowed_list is the affinity", same("Cpus_allowed_list", want), field("Cpus_allowed_list"));

    // Threads: counted, each with its own file under task/ and its own mask.
    if (pipe(pipe_fds) != 0) return 2;
    pthread_t th[2];
    for (long i = 0; i < 2; i++)
        if (pthread_create(&th[i], 0, worker, (void*)i) != 0) return 3;
    while (!worker_tid[0] || !worker_tid[1]) sched_yield();
    status_pid(me);
    check("Threads counts the threads made", number("Threads") == 3, field("Threads"));
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", me, worker_tid[1]);
    check("a thread reading an empty pipe is S (sleeping)", state_becomes(path, "S (sleeping)"), field("State"));
    snprintf(want, sizeof want, "%d", worker_tid[1]);
    check("a thread's Pid is its id", same("Pid", want), field("Pid"));
    snprintf(want, sizeof want, "%d", me);
    check("a thread's Tgid and PPid are its process's", same("Tgid", want) && number("PPid") == getppid(), text);
    check("a thread's SigBlk is its own", mask("SigBlk") == bit(SIGUSR2), field("SigBlk"));
    check("a thread's Threads is its process's", number("Threads") == 3, field("Threads"));
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", me, worker_tid[1]);
    check("a thread's stat names its process's parent", stat_ppid(path) == getppid(), text);
    pthread_t fork_thread;
    void* forked = 0;
    if (pthread_create(&fork_thread, 0, forker, 0) != 0) return 3;
    pthread_join(fork_thread, &forked);
    check("a child a thread forked has the process for its parent in stat", forked == 0, "");
    if (write(pipe_fds[1], "xx", 2) != 2) return 4;
    for (int i = 0; i < 2; i++) pthread_join(th[i], 0);
    // (A joined thread may still be on its way out, and counted, for a
    // moment after its join returns: on Linux too.)
    int left = 0;
    for (int i = 0; i < 2000 && !left; i++) {
        status_pid(me);
        left = number("Threads") == 1;
        if (!left) usleep(1000);
    }
    check("Threads counts the threads left", left, field("Threads"));

    // A child: stopped, sleeping, traced, then a zombie.
    int to_child[2];
    if (pipe(to_child) != 0) return 5;
    fflush(stdout);
    int child = fork();
    if (child == 0) {
        close(to_child[1]);
        raise(SIGSTOP);
        char c;
        while (read(to_child[0], &c, 1) == 1) {
        }
        _exit(0);
    }
    close(to_child[0]);
    int st;
    waitpid(child, &st, WUNTRACED);
    status_pid(child);
    check("a stopped child is T (stopped)", same("State", "T (stopped)"), field("State"));
    check("a child's PPid is its parent", number("PPid") == me, field("PPid"));
    check("a child's Name is its parent's", same("Name", "status\\\\probe"), field("Name"));
    kill(child, SIGCONT);
    snprintf(path, sizeof path, "/proc/%d/status", child);
    check("a child reading an empty pipe is S (sleeping)", state_becomes(path, "S (sleeping)"), field("State"));
    ptrace(PTRACE_ATTACH, child, 0, 0);
    waitpid(child, &st, 0);
    status_pid(child);
    check("a traced child's TracerPid is its tracer", number("TracerPid") == me, field("TracerPid"));
    check("a traced child in its stop is t (tracing stop)", same("State", "t (tracing stop)"), field("State"));
    ptrace(PTRACE_DETACH, child, 0, 0);
    status_pid(child);
    check("a child let go has TracerPid 0", number("TracerPid") == 0, field("TracerPid"));
    close(to_child[1]);
    siginfo_t info;
    waitid(P_PID, child, &info, WEXITED | WNOWAIT);
    status_pid(child);
    check("a child ended and not reaped is Z (zombie)", same("State", "Z (zombie)"), field("State"));
    check("a zombie has no memory or umask lines", !strstr(text, "VmRSS") && !strstr(text, "Umask"), text);
    check("a zombie counts one thread", number("Threads") == 1, field("Threads"));
    names("lines of a zombie");
    waitpid(child, &st, 0);

    // A child whose main thread ends while another thread lives on: the
    // leader reads as a zombie, the thread as a whole one.
    int tids[2];
    if (pipe(tids) != 0 || pipe(pipe_fds) != 0) return 6;
    worker_tid[0] = 0;
    fflush(stdout);
    child = fork();
    if (child == 0) {
        pthread_t t;
        if (pthread_create(&t, 0, worker, 0) != 0) _exit(1);
        while (!worker_tid[0]) sched_yield();
        if (write(tids[1], (const void*)&worker_tid[0], sizeof(int)) != sizeof(int)) _exit(1);
        syscall(SYS_exit, 0);  // (the main thread alone, without the unwinder pthread_exit needs)
        return 0;
    }
    int tid = 0;
    if (read(tids[0], &tid, sizeof tid) != sizeof tid) return 7;
    snprintf(path, sizeof path, "/proc/%d/status", child);
    check("a leader ended before its thread is Z (zombie)", state_becomes(path, "Z (zombie)"), field("State"));
    check("it has no memory or umask lines", !strstr(text, "VmRSS") && !strstr(text, "Umask"), text);
    check("it counts itself and its thread", number("Threads") == 2, field("Threads"));
    names("lines of an ended leader");
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", child, tid);
    check("its thread reading an empty pipe is S (sleeping)", state_becomes(path, "S (sleeping)"), field("State"));
    check("its thread has its memory lines", strstr(text, "\nVmRSS:\t") && strstr(text, "\nUmask:\t"), text);
    if (write(pipe_fds[1], "x", 1) != 1) return 8;
    waitpid(child, &st, 0);
    check("that process ends when the thread does", WIFEXITED(st) && WEXITSTATUS(st) == 0, "");

    // Ids, groups and capabilities as a child changes them.
    fflush(stdout);
    child = fork();
    if (child == 0) {
        gid_t groups[] = {5, 7};
        int ok = setgroups(2, groups) == 0 && setresgid(2001, 2002, 2003) == 0 && setresuid(1001, 1002, 0) == 0;
        status_pid(getpid());
        check("Uid after setresuid", ok && same("Uid", "1001\t1002\t0\t1002"), field("Uid"));
        check("Gid after setresgid", ok && same("Gid", "2001\t2002\t2003\t2002"), field("Gid"));
        check("Groups after setgroups", ok && same("Groups", "5 7 "), field("Groups"));
        check("CapEff is empty without effective root, CapPrm kept for saved root",
              mask("CapEff") == 0 && mask("CapPrm") != 0 && mask("CapBnd") != 0, text);
        ok = setresuid(1001, 1002, 1002) == 0;
        status_pid(getpid());
        check("CapPrm is empty without root", ok && mask("CapPrm") == 0 && mask("CapBnd") != 0, text);
        fflush(stdout);
        _exit(failures);
    }
    fflush(stdout);
    waitpid(child, &st, 0);
    return failures || !WIFEXITED(st) || WEXITSTATUS(st);
}
