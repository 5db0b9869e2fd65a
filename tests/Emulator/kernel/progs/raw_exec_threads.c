// execve in a process with other threads: the others end before the new
// image runs (from the leader and from another thread, which then takes
// the leader's pid), the parent's wait sees only the process, a failed
// execve leaves every thread running, the word a thread had the kernel
// clear at its exit is forgotten, and a SIGKILL the process was sent just
// before ends it rather than the main thread alone.
#include "rt.h"
RT_START

enum { SYS_openat = 56, SYS_getdents64 = 61, SYS_fcntl = 25, SYS_execve = 221 };

static const char* const self = "/progs/raw_exec_threads";
static char stacks[2][65536] __attribute__((aligned(16)));
static int pipe_fds[2];
static volatile int go, answered[2];

static long to_num(const char* s) {
    long v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}
static char* to_text(long v, char* buf) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
    buf[n] = 0;
    return buf;
}

// The entries of /proc/self/task.
static long task_count(void) {
    long fd = sc(SYS_openat, -100, "/proc/self/task", 040000 /* O_DIRECTORY */, 0);
    if (fd < 0) return fd;
    char buf[4096];
    long count = 0;
    for (long n; (n = sc(SYS_getdents64, fd, buf, sizeof(buf))) > 0;)
        for (long at = 0; at < n;) {
            unsigned short reclen = *(unsigned short*)(buf + at + 16);
            const char* name = buf + at + 19;
            if (name[0] != '.') count++;
            at += reclen;
        }
    sc(SYS_close, fd);
    return count;
}

static void pause_forever(void) {
    for (;;) {
        long ts[2] = {10, 0};
        sc(SYS_nanosleep, ts, 0);
    }
}

// Writes to the pipe as long as it runs (blocking when it is full).
static void writer(void) {
    for (;;) sc(SYS_write, pipe_fds[1], "w", 1);
}
static void sleeper(void) { pause_forever(); }

static void exec_self(const char* mode, long number) {
    char text[24];
    char fd_text[24];
    char tid_text[24];
    char* argv[] = {(char*)self, (char*)mode, to_text(number, text), to_text(pipe_fds[0], fd_text),
                    to_text(sc(SYS_gettid), tid_text), 0};
    char* envp[] = {0};
    long err = sc(SYS_execve, self, argv, envp);
    line("execve failed", err);
    sc(SYS_exit_group, 100);
}

// A writing and a sleeping thread; the main thread execs once the writer
// has written.
static void exec_from_leader(void) {
    sc(SYS_pipe2, pipe_fds, 0);
    spawn_thread(writer, stacks[0] + sizeof(stacks[0]));
    spawn_thread(sleeper, stacks[1] + sizeof(stacks[1]));
    char c;
    sc(SYS_read, pipe_fds[0], &c, 1);
    exec_self("leader", sc(SYS_getpid));
}

static volatile long leader_pid;
static void exec_from_thread(void) { exec_self("thread", leader_pid); }
static void exec_from_clearing_thread(void) { exec_self("cleared", leader_pid); }

// The same program's word at the same address in the new image: the exec'ing
// thread's exit would clear it if the kernel still had its address.
static volatile int tid_word;

// The thread execs after it was made with CLONE_CHILD_CLEARTID on tid_word.
static void exec_from_thread_with_tid_word(void) {
    sc(SYS_pipe2, pipe_fds, 0);
    leader_pid = sc(SYS_getpid);
    register long x8 __asm__("x8") = SYS_clone;
    // spawn_thread's flags and CLONE_CHILD_CLEARTID
    register long x0 __asm__("x0") = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x200000;
    register long x1 __asm__("x1") = (long)(stacks[0] + sizeof(stacks[0]));
    register long x2 __asm__("x2") = 0, x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = (long)&tid_word;
    register void (*x9)(void) __asm__("x9") = exec_from_clearing_thread;
    __asm__ volatile("svc #0\ncbnz x0, 1f\nblr x9\n1:\n"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9)
                     : "memory", "x30");
    pause_forever();
}

// In the new image: the leader ends alone while a second thread watches
// tid_word (a wake from a clearing exit, or 300 ms).
static void watch_tid_word(void) {
    long ts[2] = {0, 300000000};
    sc(SYS_futex, &tid_word, 0 /* WAIT */, 5, ts);
    line("  tid word after the leader's exit", tid_word);
    sc(SYS_exit_group, 10);
}

// A second thread execs while the main thread (the leader) sleeps.
static void exec_from_non_leader(void) {
    sc(SYS_pipe2, pipe_fds, 0);
    leader_pid = sc(SYS_getpid);
    spawn_thread(exec_from_thread, stacks[0] + sizeof(stacks[0]));
    pause_forever();
}

// A second thread execs while the main thread waits for its vfork child,
// which sleeps on: the wait ends with the main thread.
static void exec_from_thread_beside_vfork(void) {
    long ts[2] = {0, 50000000};
    sc(SYS_nanosleep, ts, 0);
    exec_self("beside vfork", leader_pid);
}
static void exec_beside_vfork(void) {
    sc(SYS_pipe2, pipe_fds, 0);
    leader_pid = sc(SYS_getpid);
    spawn_thread(exec_from_thread_beside_vfork, stacks[0] + sizeof(stacks[0]));
    if (sc(SYS_clone, 0x4000 | 0x100 | 17 /* CLONE_VFORK | CLONE_VM | SIGCHLD */, 0, 0, 0, 0) == 0) {
        long ts[2] = {2, 0};
        sc(SYS_nanosleep, ts, 0);
        sc(SYS_exit, 0);
    }
    pause_forever();
}

// A second thread sends its process SIGKILL and execs at once, or the
// parent sends it and then tells the second thread (blocked reading a
// pipe) to exec: the kill ends every thread as it is sent, so the execve
// never starts. Many rounds in one child each, since the main thread,
// asleep, wakes to it only later.
enum { KILL_ROUNDS = 40 };
static int exec_go[2], ready[2];
static void kill_then_exec(void) {
    sc(SYS_kill, sc(SYS_getpid), 9);
    exec_self("after the kill", leader_pid);
}
static void exec_when_told(void) {
    char c;
    if (sc(SYS_read, exec_go[0], &c, 1) == 1) exec_self("after the kill", leader_pid);
    pause_forever();
}
static void killed_before_exec(void) {
    for (int by_parent = 0; by_parent < 2; by_parent++) {
        long killed = 0;
        for (int i = 0; i < KILL_ROUNDS; i++) {
            sc(SYS_pipe2, exec_go, 0);
            sc(SYS_pipe2, ready, 0);
            long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
            if (pid == 0) {
                sc(SYS_pipe2, pipe_fds, 0);
                leader_pid = sc(SYS_getpid);
                spawn_thread(by_parent ? exec_when_told : kill_then_exec, stacks[0] + sizeof(stacks[0]));
                if (by_parent) sc(SYS_write, ready[1], "r", 1);
                pause_forever();
            }
            if (by_parent) {
                // (Once the child's threads are there.)
                char c;
                sc(SYS_read, ready[0], &c, 1);
                sc(SYS_kill, pid, 9);
                sc(SYS_write, exec_go[1], "g", 1);
            }
            int status = 0;
            sc(SYS_wait4, pid, &status, 0, 0);
            killed += (status & 0x7f) == 9;
            for (int f = 0; f < 2; f++) {
                sc(SYS_close, exec_go[f]);
                sc(SYS_close, ready[f]);
            }
        }
        line(by_parent ? "rounds ended by the parent's kill" : "rounds ended by the kill", killed);
    }
    sc(SYS_exit_group, 12);
}

static void answer(int i) {
    wait_flag(&go);
    answered[i] = 1;
    sc(SYS_futex, &answered[i], 1 /* WAKE */, 1);
    sc(SYS_exit, 0);
}
static void answer0(void) { answer(0); }
static void answer1(void) { answer(1); }

// An execve that fails leaves the process as it was: both threads answer.
static void failed_exec(void) {
    spawn_thread(answer0, stacks[0] + sizeof(stacks[0]));
    spawn_thread(answer1, stacks[1] + sizeof(stacks[1]));
    char* argv[] = {"missing", 0};
    char* envp[] = {0};
    line("missing program", sc(SYS_execve, "/progs/no_such_program", argv, envp));
    line("tasks after the failed execve", task_count());
    go = 1;
    sc(SYS_futex, &go, 1 /* WAKE */, 2);
    wait_flag(&answered[0]);
    wait_flag(&answered[1]);
    line("both threads answered", answered[0] + answered[1]);
    sc(SYS_exit_group, 9);
}

// The new image: its pid, its threads, and whether the old image's writer
// still writes to the pipe.
static int after_exec(const char* mode, long old_pid, long read_fd, long old_tid) {
    if (mode[0] == 'a') return 13;  // (the kill lost)
    puts_(mode);
    puts_(":\n");
    long pid = sc(SYS_getpid);
    // (Another thread's exec leaves no task at its old thread id.)
    if (old_tid != old_pid) line("  old tid", sc(SYS_kill, old_tid, 0));
    line("  same pid", pid == old_pid);
    line("  tid is pid", sc(SYS_gettid) == pid);
    line("  tasks", task_count());
    sc(SYS_fcntl, read_fd, 4 /* F_SETFL */, 04000 /* O_NONBLOCK */);
    char buf[4096];
    while (sc(SYS_read, read_fd, buf, sizeof(buf)) > 0) {
    }
    long ts[2] = {0, 50000000};
    sc(SYS_nanosleep, ts, 0);
    line("  pipe quiet", sc(SYS_read, read_fd, buf, sizeof(buf)));
    if (mode[0] == 'c') {
        tid_word = 5;
        spawn_thread(watch_tid_word, stacks[1] + sizeof(stacks[1]));
        sc(SYS_exit, 0);
    }
    return mode[0] == 'l' ? 7 : mode[0] == 'b' ? 11 : 8;
}

static volatile int children_ended;
static void on_child(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    children_ended++;
}

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc == 5) return after_exec(argv[1], to_num(argv[2]), to_num(argv[3]), to_num(argv[4]));
    // Each case's end reaches this process as one SIGCHLD, whichever
    // thread exec'd.
    struct ksigaction sa = {on_child, 4 | 0x10000000 /* SA_SIGINFO | SA_RESTART */, 0, 0};
    sc(SYS_rt_sigaction, 17, &sa, 0, 8);
    void (*const cases[])(void) = {exec_from_leader, exec_from_non_leader, failed_exec,
                                   exec_from_thread_with_tid_word, exec_beside_vfork, killed_before_exec};
    for (int i = 0; i < 6; i++) {
        long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
        if (pid == 0) cases[i]();
        int status = 0;
        line("wait gives the child", sc(SYS_wait4, -1, &status, 0, 0) == pid);
        line("status", status >> 8);
        line("nothing more to wait for", sc(SYS_wait4, -1, &status, 1 /* WNOHANG */, 0));
        line("SIGCHLD", children_ended == i + 1);
    }
    return 0;
}

int main(void) { return 0; }
