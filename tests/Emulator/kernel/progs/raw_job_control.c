// Job control of a background process group on its controlling terminal:
// a read sends SIGTTIN to the whole group, a write with TOSTOP set and a
// change of the terminal's settings send SIGTTOU; the caller that ignores
// or blocks the signal gets EIO for a read and goes on otherwise, and an
// orphaned group gets EIO where it would have stopped.
#include "rt.h"
#include "pty.h"
RT_START

enum { SYS_openat = 56, SYS_ioctl = 29, SYS_fcntl = 25, SYS_setsid = 157, SYS_setpgid = 154, SYS_getpgid = 155,
       SYS_getsid = 156, SYS_getppid = 173, SYS_rt_sigpending = 136, SYS_rt_sigsuspend = 133, SYS_waitid = 95,
       AT_FDCWD = -100, O_RDWR = 2, O_NONBLOCK = 0x800, SIGKILL = 9, SIGUSR1 = 10, SIGCHLD = 17, SIGTTIN = 21,
       SIGTTOU = 22, WUNTRACED = 2, TOSTOP = 0x100 };

struct termios_ {
    unsigned iflag, oflag, cflag, lflag;
    unsigned char line, cc[19];
};

static long slave, master;
static volatile int got[32], code[32];
static void on(int s, void* info, void* u) {
    (void)u;
    got[s]++;
    code[s] = ((int*)info)[2];
}
static void set_action(int s, void (*h)(int, void*, void*)) {
    struct ksigaction sa = {h, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, s, &sa, 0, 8);
}
static void handle(int s) { set_action(s, on); }
static void ignore(int s) { set_action(s, (void (*)(int, void*, void*))1); }
static void by_default(int s) { set_action(s, 0); }
static void block(int s) {
    unsigned long m = 1ul << (s - 1);
    sc(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, &m, 0, 8);
}
static long pending(int s) {
    unsigned long p = 0;
    sc(SYS_rt_sigpending, &p, 8);
    return (p >> (s - 1)) & 1;
}
static long fork_(void) { return sc(SYS_clone, SIGCHLD, 0, 0, 0, 0); }
static long read1(void) {
    char ch;
    return sc(SYS_read, slave, &ch, 1);
}
static long write1(void) { return sc(SYS_write, slave, "a", 1); }
static long set_termios(unsigned long cmd) {
    struct termios_ t;
    sc(SYS_ioctl, slave, 0x5401 /* TCGETS */, &t);
    return sc(SYS_ioctl, slave, cmd, &t);
}
static long set_foreground_through(long fd, long pgid) {
    int pg = (int)pgid;
    return sc(SYS_ioctl, fd, 0x5410 /* TIOCSPGRP */, &pg);
}
static long set_foreground(long pgid) { return set_foreground_through(slave, pgid); }
static long foreground(void) {
    int pg = 0;
    sc(SYS_ioctl, slave, 0x540f /* TIOCGPGRP */, &pg);
    return pg;
}
static void set_tostop(int on) {
    struct termios_ t;
    sc(SYS_ioctl, slave, 0x5401, &t);
    t.lflag = on ? t.lflag | TOSTOP : t.lflag & ~TOSTOP;
    sc(SYS_ioctl, slave, 0x5402, &t);
}

// How the child ended, or the signal that stopped it (it is killed then).
static void report(const char* name, long c) {
    int st = -1;
    sc(SYS_wait4, c, &st, WUNTRACED, 0);
    puts_(name);
    if ((st & 0xff) == 0x7f) {
        line(": stopped by", (st >> 8) & 0xff);
        sc(SYS_kill, c, SIGKILL);
        sc(SYS_wait4, c, &st, 0, 0);
    } else {
        line(": status", st);
    }
}

// Runs fn in a child that leads a background group of its own.
static void in_background(const char* name, void (*fn)(void)) {
    long c = fork_();
    if (c == 0) {
        sc(SYS_setpgid, 0, 0);
        fn();
        sc(SYS_exit_group, 0);
    }
    report(name, c);
}

static void read_handled(void) {
    handle(SIGTTIN);
    line("read", read1());
    line("SIGTTIN", got[SIGTTIN]);
    line("code", code[SIGTTIN]);
}
static void read_ignored(void) {
    ignore(SIGTTIN);
    line("read", read1());
}
static void read_blocked(void) {
    block(SIGTTIN);
    line("read", read1());
    line("pending", pending(SIGTTIN));
}
static void read_default(void) { line("read", read1()); }

// A second process of the group, which blocks SIGTTIN, has it pending
// once the reader is told to go on; the reader then lets it report.
static void read_group(void) {
    int p[2];
    sc(SYS_pipe2, p, 0);
    long sib = fork_();
    if (sib == 0) {
        handle(SIGUSR1);
        block(SIGTTIN);
        block(SIGUSR1);
        sc(SYS_write, p[1], "x", 1);
        unsigned long all_but_usr1 = ~(1ul << (SIGUSR1 - 1));
        while (!got[SIGUSR1]) sc(SYS_rt_sigsuspend, &all_but_usr1, 8);
        line("other process SIGTTIN pending", pending(SIGTTIN));
        sc(SYS_exit_group, 0);
    }
    char x;
    sc(SYS_read, p[0], &x, 1);
    handle(SIGTTIN);
    line("read", read1());
    line("reader SIGTTIN", got[SIGTTIN]);
    sc(SYS_kill, sib, SIGUSR1);
    int st = -1;
    sc(SYS_wait4, sib, &st, 0, 0);
    line("other process status", st);
}

// A thread other than the main one reads: it takes the signal itself.
static char thread_stack[16384] __attribute__((aligned(16)));
static volatile int thread_done;
static void thread_reads(void) {
    line("thread read", read1());
    line("thread took SIGTTIN", got[SIGTTIN]);
    thread_done = 1;
    sc(SYS_futex, &thread_done, 1 /* WAKE */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}
static void read_thread(void) {
    handle(SIGTTIN);
    spawn_thread(thread_reads, thread_stack + sizeof thread_stack);
    wait_flag(&thread_done);
    line("SIGTTIN", got[SIGTTIN]);
}

static void write_handled(void) {
    handle(SIGTTOU);
    line("write", write1());
    line("SIGTTOU", got[SIGTTOU]);
    line("code", code[SIGTTOU]);
}
static void write_ignored(void) {
    ignore(SIGTTOU);
    line("write", write1());
}
static void write_blocked(void) {
    block(SIGTTOU);
    line("write", write1());
    line("pending", pending(SIGTTOU));
}
static void write_default(void) { line("write", write1()); }

struct call {
    const char* name;
    int master;  // made through the master
    unsigned long cmd;
    int arg;  // 0: a termios, 1: the caller's group, 2: the number 0, 3: a winsize, 4: an int out,
              // 5: a termio, 6: the number 1
};
static const struct call calls[] = {
    {"TCSETS", 0, 0x5402, 0},     {"TCSETSW", 0, 0x5403, 0},    {"TCSETSF", 0, 0x5404, 0},
    {"TCSETA", 0, 0x5406, 5},     {"TCSETAW", 0, 0x5407, 5},    {"TCSETAF", 0, 0x5408, 5},
    {"TIOCSPGRP", 0, 0x5410, 1},  {"TCFLSH", 0, 0x540b, 2},     {"TCSBRK", 0, 0x5409, 6},
    {"TCSBRKP", 0, 0x5425, 2},    {"TIOCSBRK", 0, 0x5427, 2},   {"TIOCCBRK", 0, 0x5428, 2},
    {"TIOCSWINSZ", 0, 0x5414, 3}, {"TCGETS", 0, 0x5401, 0},     {"TCGETA", 0, 0x5405, 5},
    {"TIOCGWINSZ", 0, 0x5413, 3}, {"TIOCGPGRP", 0, 0x540f, 4},  {"FIONREAD", 0, 0x541b, 4},
    // The master's settings and foreground are the slave's; its flush
    // and its break are its own.
    {"master TCSETS", 1, 0x5402, 0}, {"master TIOCSPGRP", 1, 0x5410, 1}, {"master TCFLSH", 1, 0x540b, 2},
    {"master TCSBRK", 1, 0x5409, 6},
};
static void changes_handled(void) {
    handle(SIGTTOU);
    handle(SIGTTIN);
    struct termios_ t;
    sc(SYS_ioctl, slave, 0x5401, &t);
    unsigned short o[9];
    sc(SYS_ioctl, slave, 0x5405, o);
    unsigned short ws[4];
    sc(SYS_ioctl, slave, 0x5413, ws);
    int me = (int)sc(SYS_getpgid, 0), out = 0;
    for (unsigned i = 0; i < sizeof calls / sizeof *calls; i++) {
        void* args[] = {&t, &me, 0, ws, &out, o, (void*)1};
        got[SIGTTOU] = got[SIGTTIN] = 0;
        long r = sc(SYS_ioctl, calls[i].master ? master : slave, calls[i].cmd, args[calls[i].arg]);
        puts_(calls[i].name);
        puts_(" ");
        put_num(r);
        line(" SIGTTOU", got[SIGTTOU] + 100 * got[SIGTTIN]);
    }
}
static void changes_ignored(void) {
    ignore(SIGTTOU);
    line("TCSETS", set_termios(0x5402));
    line("TIOCSPGRP", set_foreground(sc(SYS_getpgid, 0)));
    line("foreground is mine", foreground() == sc(SYS_getpgid, 0));
}
static void changes_blocked(void) {
    block(SIGTTOU);
    line("TCSETS", set_termios(0x5402));
    line("TCFLSH", sc(SYS_ioctl, slave, 0x540b, 0));
    line("pending", pending(SIGTTOU));
}
static void changes_default(void) { line("TCSETS", set_termios(0x5402)); }

// A handler with SA_RESTART that brings its group to the foreground: the
// change is made again, and goes through.
static void take_foreground(int s, void* info, void* u) {
    (void)info, (void)u;
    got[s]++;
    ignore(SIGTTOU);
    set_foreground(sc(SYS_getpgid, 0));
}
static void change_restarted(void) {
    struct ksigaction sa = {take_foreground, 4 | 0x10000000 /* SA_SIGINFO | SA_RESTART */, 0, 0};
    sc(SYS_rt_sigaction, SIGTTOU, &sa, 0, 8);
    line("TCSETS", set_termios(0x5402));
    line("SIGTTOU", got[SIGTTOU]);
}
// A group stopped by its change, then put in the foreground and
// continued: the change is made again once it goes on.
static void stopped_then_continued(void) {
    long c = fork_();
    if (c == 0) {
        sc(SYS_setpgid, 0, 0);
        by_default(SIGTTOU);
        line("TCSETS", set_termios(0x5402));
        sc(SYS_exit_group, 0);
    }
    int st = -1;
    sc(SYS_wait4, c, &st, WUNTRACED, 0);
    line("stopped by", (st & 0xff) == 0x7f ? (st >> 8) & 0xff : -st);
    set_foreground(c);
    sc(SYS_kill, c, 18 /* SIGCONT */);
    sc(SYS_wait4, c, &st, 0, 0);
    line("continued in the foreground: status", st);
}

// The group is orphaned: its one live process's parent has left for a
// session of its own (the other, a child of the session's leader, has
// ended and is not reaped: it counts no more). Every case that would stop
// it answers EIO instead.
static void orphaned(void) {
    line("read", read1());
    handle(SIGTTIN);
    line("read handled", read1());
    line("SIGTTIN", got[SIGTTIN]);
    line("TCSETS", set_termios(0x5402));
    line("TIOCSPGRP", set_foreground(sc(SYS_getpgid, 0)));
    line("TCFLSH", sc(SYS_ioctl, slave, 0x540b, 0));
    line("write", write1());
    ignore(SIGTTOU);
    line("write ignored", write1());
    line("TCSETS ignored", set_termios(0x5402));
    by_default(SIGTTOU);
    ignore(SIGTTIN);
    line("read ignored", read1());
    line("SIGTTOU", got[SIGTTOU]);
}
static int to_leader[2], from_leader[2];
static void orphan_group(void) {
    int go[2], ready[2];
    sc(SYS_pipe2, go, 0);
    sc(SYS_pipe2, ready, 0);
    long c = fork_();
    char x;
    if (c == 0) {
        sc(SYS_setpgid, 0, 0);
        sc(SYS_write, ready[1], "x", 1);
        sc(SYS_read, go[0], &x, 1);
        orphaned();
        sc(SYS_exit_group, 0);
    }
    sc(SYS_read, ready[0], &x, 1);
    line("parent's own session", sc(SYS_setsid) > 0);
    sc(SYS_write, to_leader[1], &c, sizeof c);
    sc(SYS_read, from_leader[0], &x, 1);
    sc(SYS_write, go[1], "x", 1);
    report("orphaned", c);
}

static void session(void) {
    sc(SYS_setsid);
    char path[32];
    long m = master = new_pty(path);
    slave = sc(SYS_openat, AT_FDCWD, path, O_RDWR);
    in_background("read handled", read_handled);
    in_background("read ignored", read_ignored);
    in_background("read blocked", read_blocked);
    in_background("read default", read_default);
    in_background("read group", read_group);
    in_background("read thread", read_thread);
    in_background("write without TOSTOP", write_default);
    set_tostop(1);
    in_background("write handled", write_handled);
    in_background("write ignored", write_ignored);
    in_background("write blocked", write_blocked);
    in_background("write default", write_default);
    set_tostop(0);
    in_background("changes handled", changes_handled);
    in_background("changes ignored", changes_ignored);
    line("leader's group in the foreground", foreground() == sc(SYS_getpgid, 0));
    ignore(SIGTTOU);
    line("leader takes the foreground back", set_foreground(sc(SYS_getpgid, 0)));
    by_default(SIGTTOU);
    in_background("changes blocked", changes_blocked);
    in_background("changes default", changes_default);
    in_background("change restarted", change_restarted);
    ignore(SIGTTOU);
    set_foreground(sc(SYS_getpgid, 0));
    stopped_then_continued();
    set_foreground(sc(SYS_getpgid, 0));
    by_default(SIGTTOU);
    // TCSETA sets the low halves of the flags, the line and the first
    // eight control characters, and keeps the rest.
    struct termios_ keep, t;
    sc(SYS_ioctl, slave, 0x5401, &keep);
    t = keep;
    t.iflag |= 0x10000;
    t.cc[16] = 0x21;
    sc(SYS_ioctl, slave, 0x5402, &t);
    unsigned char o[18];
    sc(SYS_ioctl, slave, 0x5405, o);
    o[0] = 0x34, o[1] = 0x12, o[8] = 5, o[16] = 0x22;
    line("TCSETA", sc(SYS_ioctl, slave, 0x5406, o));
    sc(SYS_ioctl, slave, 0x5401, &t);
    line("iflag", t.iflag);
    line("line", t.line);
    line("cc 7", t.cc[7]);
    line("cc 16", t.cc[16]);
    memset(o, 0, sizeof o);
    line("master TCGETA", sc(SYS_ioctl, m, 0x5405, o));
    line("iflag", o[0] | o[1] << 8);
    line("line", o[8]);
    line("cc 7", o[16]);
    sc(SYS_ioctl, slave, 0x5402, &keep);
    line("master TIOCSPGRP", set_foreground_through(m, sc(SYS_getpgid, 0)));
    // The foreground is a group of the session.
    long gone = fork_();
    if (gone == 0) sc(SYS_exit_group, 0);
    sc(SYS_wait4, gone, 0, 0, 0);
    line("TIOCSPGRP -1", set_foreground(-1));
    line("TIOCSPGRP of no group", set_foreground(gone));
    line("TIOCSPGRP of another session's group", set_foreground(sc(SYS_getpgid, sc(SYS_getppid))));
    line("getsid of another session's process is another", sc(SYS_getsid, sc(SYS_getppid)) != sc(SYS_getsid, 0));
    line("getsid of no process", sc(SYS_getsid, gone));
    set_tostop(1);
    sc(SYS_pipe2, to_leader, 0);
    sc(SYS_pipe2, from_leader, 0);
    long c = fork_();
    if (c == 0) {
        orphan_group();
        sc(SYS_exit_group, 0);
    }
    long group = 0;
    sc(SYS_read, to_leader[0], &group, sizeof group);
    long z = fork_();
    if (z == 0) {
        sc(SYS_setpgid, 0, group);
        sc(SYS_exit_group, 0);
    }
    char info[128];
    // waitid(P_PID, z, WEXITED | WNOWAIT): ended, and left unreaped.
    sc(SYS_waitid, 1, z, info, 4 | 0x1000000, 0);
    line("ended process in the group", sc(SYS_getpgid, z) == group);
    sc(SYS_write, from_leader[1], "x", 1);
    report("orphan's parent", c);
    sc(SYS_wait4, z, 0, 0, 0);
    // What went through: the writes that were let by.
    sc(SYS_fcntl, m, 4 /* F_SETFL */, O_RDWR | O_NONBLOCK);
    char buf[64];
    line("master read", sc(SYS_read, m, buf, sizeof buf));
}

int main(void) {
    long c = fork_();
    if (c == 0) {
        session();
        sc(SYS_exit_group, 0);
    }
    int st = -1;
    sc(SYS_wait4, c, &st, 0, 0);
    line("status", st);
    return 0;
}
