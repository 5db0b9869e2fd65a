// Processes: fork, exit statuses, wait4, pipes between parent and child;
// the owner of a process's /proc file (and of a pipe and /dev/null).
#include "rt.h"
RT_START

static long fork_(void) { return sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0); }

int main(void) {
    int fds[2];
    line("pipe2", sc(SYS_pipe2, fds, 0));
    long pid = fork_();
    if (pid == 0) {
        sc(SYS_close, fds[0]);
        sc(SYS_write, fds[1], "from child", 10);
        sc(SYS_exit_group, 3);
    }
    sc(SYS_close, fds[1]);
    char buf[32];
    long n = sc(SYS_read, fds[0], buf, sizeof(buf));
    buf[n > 0 ? n : 0] = 0;
    puts_("parent read: ");
    puts_(buf);
    puts_("\n");
    line("read at end", sc(SYS_read, fds[0], buf, sizeof(buf)));
    int status = 0;
    long w = sc(SYS_wait4, -1, &status, 0, 0);
    line("waited for the child", w == pid);
    puts_("status ");
    put_hex((unsigned)status);
    puts_("\n");
    line("no more children", sc(SYS_wait4, -1, &status, 1, 0));
    // A child killed by a signal.
    pid = fork_();
    if (pid == 0) {
        sc(SYS_kill, sc(SYS_getpid), 15);
        for (;;) {
        }
    }
    sc(SYS_wait4, pid, &status, 0, 0);
    puts_("killed status ");
    put_hex((unsigned)status);
    puts_("\n");
    // WNOHANG on a running child, then reap it.
    pid = fork_();
    if (pid == 0) {
        long ts[2] = {0, 100000000};
        sc(SYS_nanosleep, ts, 0);
        sc(SYS_exit_group, 0);
    }
    line("wnohang", sc(SYS_wait4, pid, &status, 1, 0));
    line("reaped", sc(SYS_wait4, pid, &status, 0, 0) == pid);
    // (As root: the owner a pipe, /dev/null and a /proc file are given.)
    int pp[2];
    sc(SYS_pipe2, pp, 0);
    long nul = sc(56 /* openat */, -100, "/dev/null", 2);
    long stat_fd = sc(56 /* openat */, -100, "/proc/self/stat", 0);
    line("/dev/null and a /proc file open", nul >= 0 && stat_fd >= 0);
    const long owned[] = {pp[0], nul, stat_fd};
    static const char* const owned_names[] = {"a pipe", "/dev/null", "a /proc file"};
    for (int i = 0; i < 3; i++) {
        puts_("fchown ");
        puts_(owned_names[i]);
        line(", changing neither", sc(55 /* fchown */, owned[i], -1, -1));
        puts_("fchown ");
        puts_(owned_names[i]);
        line(" to root", sc(55, owned[i], 0, 0));
    }
    line("fchownat a /proc file by name to root", sc(54 /* fchownat */, -100, "/proc/self/stat", 0, 0, 0));
    sc(SYS_close, nul);
    sc(SYS_close, stat_fd);
    return 0;
}
