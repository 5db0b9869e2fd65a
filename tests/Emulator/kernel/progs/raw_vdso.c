// The vdso as a program sees it: found through AT_SYSINFO_EHDR, its symbols
// looked up by walking its ELF dynamic section (sysv hash, symbol table,
// version definitions), its time functions called and compared with the
// system calls, signal handlers returning through its trampoline, and its
// place in /proc/self/maps.
#include "rt.h"

enum { SYS_openat = 56, SYS_clock_gettime = 113, SYS_clock_getres = 114, SYS_gettimeofday = 169 };

struct ts {
    long sec, nsec;
};

static unsigned char* vdso;
// Offsets from vdso's start, not addresses: rd16, rd32 and rd64 add the base themselves. They stay
// 0 until main_args has walked the dynamic section, so lookup must not run before that.
static unsigned long strtab, symtab, hash, versym, verdef;

static int streq(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static unsigned long rd64(unsigned long off) { return *(unsigned long*)(vdso + off); }
static unsigned rd32(unsigned long off) { return *(unsigned*)(vdso + off); }
static unsigned short rd16(unsigned long off) { return *(unsigned short*)(vdso + off); }

// Name of the version a symbol index is defined with, or 0.
static const char* version_of(unsigned idx) {
    // The top bit only marks a hidden symbol and is no part of the index: 0x8002 is looked up as
    // version 2.
    unsigned short v = rd16(versym + idx * 2) & 0x7fff;
    unsigned long d = verdef;
    for (;;) {
        // Elf64_Verdef: vd_version, vd_flags, vd_ndx, vd_cnt, vd_hash, vd_aux, vd_next
        if (rd16(d + 4) == v) return (const char*)vdso + strtab + rd32(d + rd32(d + 12));
        if (!rd32(d + 16)) return 0;
        // vd_next counts bytes from the current record, not from the start of the table, and 0
        // marks the last one.
        d += rd32(d + 16);
    }
}

// Goes through the symbols in order and lets the first with a matching name decide: with another
// version, or none, the answer is 0 and no later symbol is tried.
static void* lookup(const char* name, const char* version) {
    // The second word of a sysv hash table is its chain count, which equals the number of symbols;
    // the buckets themselves are not used.
    unsigned count = rd32(hash + 4);
    for (unsigned i = 0; i < count; i++) {
        unsigned long s = symtab + i * 24;
        if (!streq((const char*)vdso + strtab + rd32(s), name)) continue;
        const char* v = version_of(i);
        if (!v || !streq(v, version)) return 0;
        return vdso + rd64(s + 8);
    }
    return 0;
}

static void* sigret_seen;
static void handler(int sig, void* info, void* uc) {
    (void)sig, (void)info, (void)uc;
    // The address the handler returns to is the one the kernel set up for it, so this records
    // where the signal return code lies.
    sigret_seen = __builtin_return_address(0);
}

// Looks for a maps line naming `what` and reports whether it starts at `at`.
static void maps_line(const char* text, long n, const char* what, unsigned long at) {
    long len = (long)slen(what);
    for (long i = 0; i + len <= n; i++) {
        int j = 0;
        while (j < len && text[i + j] == what[j]) j++;
        if (j != len) continue;
        long b = i;
        while (b > 0 && text[b - 1] != '\n') b--;
        unsigned long start = 0;
        // The line begins with the start address in lowercase hex, ended by '-': "7f-" gives 7 *
        // 16 + 15 = 127.
        for (long k = b; text[k] != '-'; k++) start = start * 16 + (text[k] <= '9' ? text[k] - '0' : text[k] - 'a' + 10);
        puts_(what);
        // With `at` 0 the start address is not compared, and being found is enough.
        puts_(at ? (start == at ? " at base\n" : " elsewhere\n") : " listed\n");
        return;
    }
    puts_(what);
    puts_(" missing\n");
}

int main_args(int argc, char** argv, char** envp) {
    (void)argc, (void)argv;
    char** e = envp;
    while (*e) e++;
    // The auxiliary vector begins right after the null that ends the environment, as pairs of type
    // and value up to a type of 0.
    for (unsigned long* a = (unsigned long*)(e + 1); a[0]; a += 2)
        if (a[0] == 33) vdso = (unsigned char*)a[1];  // AT_SYSINFO_EHDR
    if (!vdso) {
        puts_("no AT_SYSINFO_EHDR\n");
        return 1;
    }
    line("elf magic", vdso[0] == 0x7f && vdso[1] == 'E' && vdso[2] == 'L' && vdso[3] == 'F');
    unsigned long phoff = rd64(0x20);
    unsigned phnum = rd16(0x38);
    unsigned long dyn = 0;
    for (unsigned i = 0; i < phnum; i++)
        if (rd32(phoff + i * 56) == 2) dyn = rd64(phoff + i * 56 + 16);  // PT_DYNAMIC p_vaddr
    // Entries are a tag and a value of 8 bytes each, up to tag 0. Without a PT_DYNAMIC header dyn
    // is 0, and the test of d keeps the ELF header from being read as entries.
    for (unsigned long d = dyn; d && rd64(d); d += 16) {
        unsigned long tag = rd64(d), val = rd64(d + 8);
        if (tag == 4) hash = val;
        if (tag == 5) strtab = val;
        if (tag == 6) symtab = val;
        if (tag == 0x6ffffff0) versym = val;
        if (tag == 0x6ffffffc) verdef = val;
    }
    line("dynamic tables", dyn && hash && strtab && symtab && versym && verdef);

    long (*gettime)(long, struct ts*) = (long (*)(long, struct ts*))lookup("__kernel_clock_gettime", "LINUX_2.6.39");
    long (*getres)(long, struct ts*) = (long (*)(long, struct ts*))lookup("__kernel_clock_getres", "LINUX_2.6.39");
    long (*tod)(struct ts*, void*) = (long (*)(struct ts*, void*))lookup("__kernel_gettimeofday", "LINUX_2.6.39");
    void* sigret = lookup("__kernel_rt_sigreturn", "LINUX_2.6.39");
    line("found", (gettime != 0) + (getres != 0) + (tod != 0) + (sigret != 0));
    // The whole version string must match, so a mere prefix of the right one finds nothing.
    line("other version refused", lookup("__kernel_clock_gettime", "LINUX_2.6") == 0);
    if (!gettime || !getres || !tod || !sigret) return 1;

    struct ts a, v, b;
    sc(SYS_clock_gettime, 0, &a);
    long rc = gettime(0, &v);
    sc(SYS_clock_gettime, 0, &b);
    long va = v.sec * 1000000000 + v.nsec;
    line("clock_gettime", rc);
    // The vdso's reading was taken between two system calls and must lie between theirs, ends
    // included.
    line("realtime in order", a.sec * 1000000000 + a.nsec <= va && va <= b.sec * 1000000000 + b.nsec);
    sc(SYS_clock_gettime, 1, &a);
    gettime(1, &v);
    sc(SYS_clock_gettime, 1, &b);
    va = v.sec * 1000000000 + v.nsec;
    line("monotonic in order", a.sec * 1000000000 + a.nsec <= va && va <= b.sec * 1000000000 + b.nsec);
    line("bad clock", gettime(1000, &v));
    struct ts r1 = {0, 0}, r2 = {0, 0};
    line("clock_getres", getres(1, &r1));
    sc(SYS_clock_getres, 1, &r2);
    // Both structs start zeroed, so the test for a positive nsec keeps two unfilled ones from
    // passing as equal.
    line("resolution as the call", r1.sec == r2.sec && r1.nsec == r2.nsec && r1.nsec > 0);
    struct ts tv;  // a timeval has the same two longs
    line("gettimeofday", tod(&tv, 0));
    sc(SYS_clock_gettime, 0, &b);
    // The clock may pass into the next second between the two readings: 99 s here and 100 s from
    // the later call still agree. The second field holds microseconds, hence its limit.
    line("seconds agree", tv.sec <= b.sec && b.sec - tv.sec <= 1 && tv.nsec < 1000000);

    struct ksigaction sa = {handler, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, 10, &sa, 0, 8);
    // A signal a single-threaded process sends itself, when not blocked, is delivered before kill
    // returns, so sigret_seen is set by the next line.
    sc(SYS_kill, sc(SYS_getpid), 10);
    line("handler returns to the trampoline", sigret_seen == sigret);
    line("trampoline offset", (long)((unsigned char*)sigret - vdso));

    static char maps[8192];
    long n = read_text("/proc/self/maps", maps, sizeof maps);
    maps_line(maps, n, "[vdso]", (unsigned long)vdso);
    maps_line(maps, n, "[vvar]", 0);
    return 0;
}

int main(void) { return 0; }

RT_START
