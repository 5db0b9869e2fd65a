// The mapping calls: mmap, munmap, mprotect, mremap, MAP_NORESERVE, brk.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, MAP_PRIV = 2, MAP_ANON = 0x20, MAP_FIX = 0x10, MAP_NORES = 0x4000 };

static volatile int faulted;
static void segv(int sig, void* info, void* uc) {
    (void)sig;
    (void)uc;
    puts_("fault at offset ");
    put_num((long)(*(unsigned long*)((char*)info + 16) & 0xfff));
    puts_(" code ");
    put_num(((int*)info)[2]);
    puts_("\n");
    sc(SYS_exit_group, 9);
}

int main(void) {
    line("len 0", sc(SYS_mmap, 0, 0, PROT_R, MAP_PRIV | MAP_ANON, -1, 0));
    line("shared and private", sc(SYS_mmap, 0, 4096, PROT_R, 3 | MAP_ANON, -1, 0));
    char* p = (char*)sc(SYS_mmap, 0, 4 * 4096, PROT_R | PROT_W, MAP_PRIV | MAP_ANON, -1, 0);
    line("mapped", (long)p > 0 && ((long)p & 4095) == 0);
    sc(SYS_munmap, p + 3 * 4096, 4096);
    line("fresh memory is zero", p[0] + p[3 * 4096 - 1]);
    p[0] = 1;
    p[8191] = 2;
    line("mremap same size", sc(SYS_mremap, p, 3 * 4096, 3 * 4096, 0) == (long)p);
    line("mremap shrink", sc(SYS_mremap, p, 3 * 4096, 2 * 4096, 0) == (long)p);
    long grown = sc(SYS_mremap, p, 2 * 4096, 4 * 4096, 0);
    line("mremap grow in place", grown == (long)p);
    line("grown part is zero", p[3 * 4096 + 5]);
    line("kept contents", p[0] + p[8191]);
    line("munmap unaligned", sc(SYS_munmap, p + 1, 4096));
    line("munmap", sc(SYS_munmap, p + 4096, 4096));
    long fixed = sc(SYS_mmap, p + 4096, 4096, PROT_R | PROT_W, MAP_PRIV | MAP_ANON | MAP_FIX, -1, 0);
    line("fixed lands where asked", fixed == (long)(p + 4096));
    // 3 GiB of address space without memory behind it.
    char* big = (char*)sc(SYS_mmap, 0, 3ul << 30, PROT_R | PROT_W, MAP_PRIV | MAP_ANON | MAP_NORES, -1, 0);
    line("noreserve mapped", (long)big > 0);
    big[0] = 1;
    big[(3ul << 30) - 1] = 2;
    big[1ul << 30] = 3;
    line("noreserve touched", big[0] + big[(3ul << 30) - 1] + big[1ul << 30]);
    line("noreserve unmapped", sc(SYS_munmap, big, 3ul << 30));
    // Copy on write around forks: a child's writes stay its own, a parent's
    // writes while its child lives do not reach the child, and the parent
    // keeps writing its pages rightly once the child has gone, round after
    // round (the stack page included).
    char* c = (char*)sc(SYS_mmap, 0, 2 * 4096, PROT_R | PROT_W, MAP_PRIV | MAP_ANON, -1, 0);
    volatile long on_stack = 5;
    c[0] = 10;
    c[4096] = 20;
    for (int round = 0; round < 3; round++) {
        int go[2];
        sc(SYS_pipe2, go, 0);
        long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        if (pid == 0) {
            char x;
            sc(SYS_read, go[0], &x, 1);
            long seen = c[0] + c[4096] + on_stack;
            c[0] = 0;
            on_stack = 0;
            sc(SYS_exit_group, seen);
        }
        c[4096] = 99;  // while the child lives, before it reads
        sc(SYS_write, go[1], "x", 1);
        int st = 0;
        sc(SYS_wait4, pid, &st, 0, 0);
        line("child saw the values at its fork", (st >> 8) & 0xff);
        sc(SYS_close, go[0]);
        sc(SYS_close, go[1]);
        c[0] += 1;
        c[4096] = (char)(20 + round + 1);
        on_stack += 1;
    }
    line("parent after its children", c[0] + c[4096] + on_stack);
    // /proc/self/mem copies up to a hole and says how much; at a hole, EIO.
    {
        char* m = (char*)sc(SYS_mmap, 0, 3 * 4096, PROT_R | PROT_W, MAP_PRIV | MAP_ANON, -1, 0);
        sc(SYS_munmap, m + 4096, 4096);
        for (int i = 0; i < 4096; i++) m[i] = 'm';
        long fd = sc(56 /* openat */, -100, "/proc/self/mem", 2 /* O_RDWR */, 0);
        char buf[100];
        line("proc mem read up to a hole", sc(67 /* pread64 */, fd, buf, sizeof buf, m + 4096 - 10));
        line("its bytes", buf[0] == 'm' && buf[9] == 'm');
        line("proc mem write up to a hole", sc(68 /* pwrite64 */, fd, "0123456789abcdef", 16, m + 4096 - 10));
        line("its bytes", m[4095] == '9');
        line("proc mem read at a hole", sc(67, fd, buf, sizeof buf, m + 4096));
        line("proc mem write at a hole", sc(68, fd, buf, sizeof buf, m + 4096));
        sc(SYS_close, fd);
    }
    struct ksigaction sa = {segv, 4, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    line("mprotect read-only", sc(SYS_mprotect, p, 4096, PROT_R));
    line("still readable", p[0]);
    p[100] = 5;
    return 0;
}
