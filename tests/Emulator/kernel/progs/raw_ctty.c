// Controlling terminals: a process that leads no session never takes one;
// a session leader takes a terminal by TIOCSCTTY or by opening it without
// O_NOCTTY, never through an O_NOCTTY open.
#include "rt.h"
#include "pty.h"
// Forks three children in turn, each working on a terminal from new_pty, and prints whether it
// holds the foreground after each open or claim. The first stays in its parent's session; the
// others call setsid and differ only in how they claim the terminal. Each child is reaped before
// the next starts, which keeps the output in order.
RT_START

enum { SYS_openat = 56, SYS_ioctl = 29, SYS_setsid = 157, AT_FDCWD = -100, O_RDWR = 2, O_NOCTTY = 0x100,
       TIOCSCTTY = 0x540e, TIOCGPGRP = 0x540f };

// Comparing with the pid works because setsid makes the group id equal it; a terminal that isn't
// the caller's controlling one gives the negative error instead.
static long foreground_is_me(long fd) {
    int pg = 0;
    long r = sc(SYS_ioctl, fd, TIOCGPGRP, &pg);
    return r < 0 ? r : pg == sc(SYS_getpid);
}

static int child(int how) {
    char path[32];
    new_pty(path);
    if (how == 0) {  // leads no session
        long s = sc(SYS_openat, AT_FDCWD, path, O_RDWR);
        line("non-leader plain open, foreground", foreground_is_me(s));
        line("non-leader TIOCSCTTY", sc(SYS_ioctl, s, TIOCSCTTY, 0));
        line("non-leader foreground after", foreground_is_me(s));
        return 0;
    }
    line("setsid", sc(SYS_setsid) == sc(SYS_getpid));
    long q = sc(SYS_openat, AT_FDCWD, path, O_RDWR | O_NOCTTY);
    line("leader O_NOCTTY open, foreground", foreground_is_me(q));
    if (how == 1) {
        line("leader TIOCSCTTY", sc(SYS_ioctl, q, TIOCSCTTY, 0));
    } else {
        long s = sc(SYS_openat, AT_FDCWD, path, O_RDWR);
        line("leader plain open", s >= 0);
    }
    line("leader foreground", foreground_is_me(q));
    line("TIOCSCTTY again", sc(SYS_ioctl, q, TIOCSCTTY, 0));
    // A session holds one controlling terminal at most, and this one has its own by now.
    char other[32];
    new_pty(other);
    long o = sc(SYS_openat, AT_FDCWD, other, O_RDWR);
    line("second terminal, foreground", foreground_is_me(o));
    line("second terminal TIOCSCTTY", sc(SYS_ioctl, o, TIOCSCTTY, 0));
    return 0;
}

int main(void) {
    for (int how = 0; how < 3; how++) {
        long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        // A forked child leads no process group, which setsid requires.
        if (pid == 0) sc(SYS_exit_group, child(how));
        int st = -1;
        sc(SYS_wait4, pid, &st, 0, 0);
        line("child status", st);
    }
    return 0;
}
