// The system-call table's edges and the small process calls.
#include "rt.h"
RT_START

enum { SYS_uname = 160, SYS_prctl = 167, SYS_getrandom = 278, SYS_membarrier = 283, SYS_clone3 = 435,
       SYS_getrlimit = 163, SYS_prlimit64 = 261, SYS_getgroups = 158, SYS_setuid = 146, SYS_personality = 92,
       SYS_sched_getaffinity = 123, SYS_sysinfo = 179, SYS_syslog = 116, SYS_pselect6 = 72 };

// One byte over 1 MiB (1048576 + 1); static storage keeps it off the stack.
static char big[1048577];

int main(void) {
    line("number 500", sc(500));
    line("number 250", sc(250));
    line("stub 4", sc(4));
    line("silent 300", sc(300));
    line("sync 81", sc(81));
    // Six fields of 65 bytes: 6 * 65 = 390. The offsets below pick the release (2), machine (4)
    // and domain name (5).
    char u[390];
    line("uname", sc(SYS_uname, u));
    puts_(u);
    puts_(" ");
    puts_(u + 65 * 2);
    puts_(" ");
    puts_(u + 65 * 4);
    puts_(" ");
    puts_(u + 65 * 5);
    puts_("\n");
    line("clone with CLONE_NEWPID", sc(SYS_clone, 0x20000000, 0, 0, 0, 0));
    // Eleven words are 88 bytes, but the size passed covers five, short of the 64 that Linux's
    // smallest clone_args takes.
    long args[11] = {0};
    line("clone3 size 40", sc(SYS_clone3, args, 40));
    line("getrandom too much", sc(SYS_getrandom, big, sizeof(big), 0));
    line("getrandom", sc(SYS_getrandom, big, 16, 0));
    line("membarrier query", sc(SYS_membarrier, 0, 0));
    line("membarrier flags", sc(SYS_membarrier, 1, 1));
    // Linux keeps 15 of the 20 letters set below; the 17th zero byte ends the string even if all
    // 16 are filled.
    char name[17] = {0};
    line("set name", sc(SYS_prctl, 15, "abcdefghijklmnopqrst"));
    sc(SYS_prctl, 16, name);
    puts_(name);
    puts_("\n");
    line("dumpable", sc(SYS_prctl, 3));
    unsigned long lim[2];
    line("prlimit nofile", sc(SYS_prlimit64, 0, 7, 0, lim));
    line("nofile cur", (long)lim[0]);
    line("nofile max", (long)lim[1]);
    sc(SYS_prlimit64, 0, 3, 0, lim);
    line("stack cur MiB", (long)(lim[0] >> 20));
    // A size of 0 asks for the count alone, so the list may be null.
    line("groups", sc(SYS_getgroups, 0, 0));
    line("personality query", sc(SYS_personality, 0xffffffff));
    line("personality other", sc(SYS_personality, 8));
    line("syslog capacity", sc(SYS_syslog, 10, 0, 0));
    line("syslog bad type", sc(SYS_syslog, 11, 0, 0));
    unsigned long si[14];
    si[0] = 0x100;  // a stale first word must not keep the record from being filled
    line("sysinfo", sc(SYS_sysinfo, si));
    // Word 13 holds the 32-bit mem_unit and padding; the cast drops the upper half.
    line("sysinfo mem_unit", (long)(unsigned)si[13]);
    line("sysinfo totalram set", si[4] > 0);
    // A descriptor count past the limit is refused; only its low 32 bits count.
    long zero_ts[2] = {0, 0};
    line("pselect huge count", sc(SYS_pselect6, 0x7fffffff, 0, 0, 0, zero_ts, 0));
    // The low half of 0x100000001 is 1; with null sets and a zero timeout there is nothing to wait
    // for.
    line("pselect high bits", sc(SYS_pselect6, 0x100000001L, 0, 0, 0, zero_ts, 0));
    return 0;
}
