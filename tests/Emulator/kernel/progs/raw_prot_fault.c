// Reads of a page the process may not read: every form of load, a load
// that runs across into the page from the one before, loops that walk into
// it, a call into it and the system calls that read through it raise
// SIGSEGV with SEGV_ACCERR, the faulting address and the registers as they
// stood at the load, and nothing reads the page's old bytes. mprotect back
// to a readable protection makes them readable again; write-only and
// execute-only pages read as the peer reads them. Each access is a leaf
// routine: the handler prints what the signal says and returns to its
// caller with x0 = -1.
//
// With the argument "syscalls" it prints what the kernel's own reads do on
// write-only and execute-only pages, where qemu-aarch64 refuses what arm64
// Linux allows.
#include "rt.h"
RT_START

// probe_NAME(x0 address) -> x1 after the access: x1, x2 and x9 are set
// before it, x9 stepped after it (a fault seen late shows in x9).
#define PROBE(name, access)                                                                  \
    ".global probe_" #name "\nprobe_" #name ":\n mov x1, #0x11\n mov x2, #0x22\n mov x9, #0x99\n" \
    " " access "\n add x9, x9, #1\n mov x0, x1\n ret\n"
__asm__(".text\n"
        PROBE(ldr_x, "ldr x1, [x0]")
        PROBE(ldr_w, "ldr w1, [x0, #8]")
        PROBE(ldrb, "ldrb w1, [x0, #17]")
        PROBE(ldrsh, "ldrsh x1, [x0, #2]")
        PROBE(ldrsw_reg, "mov x2, #24\n ldrsw x1, [x0, x2]")
        PROBE(ldr_post, "ldr x1, [x0], #8")
        PROBE(ldp_x, "ldp x1, x2, [x0]")
        PROBE(ldp_pre, "ldp x1, x2, [x0, #16]!")
        PROBE(ldp_across, "ldp w1, w2, [x0, #-4]")
        PROBE(ldur_across, "ldur x1, [x0, #-3]")
        PROBE(ldrh_across, "ldurh w1, [x0, #-1]")
        PROBE(ldr_q, "ldr q0, [x0]")
        PROBE(ldr_q_across, "ldur q0, [x0, #-8]")
        PROBE(ld1_two, "ld1 {v0.16b, v1.16b}, [x0]")
        PROBE(ld2_across, "sub x5, x0, #16\n ld2 {v0.4s, v1.4s}, [x5]")
        PROBE(ld1r, "ld1r {v0.4s}, [x0]")
        PROBE(ld1_lane, "ld1 {v0.s}[1], [x0]")
        PROBE(ldar, "ldar x1, [x0]")
        PROBE(ldxr, "ldxr x1, [x0]")
        PROBE(ldaxp, "ldaxp x1, x2, [x0]")
        PROBE(prfm, "prfm pldl1keep, [x0]")
        // A word summed per pass, the pointer stepped by the load.
        ".global sum_loop\nsum_loop:\n mov x1, #0\n mov x9, #0x99\n"
        "1: ldr x2, [x0], #8\n add x1, x1, x2\n subs x3, x3, #1\n b.ne 1b\n mov x0, x1\n ret\n"
        // A string's length, by index.
        ".global len_loop\nlen_loop:\n mov x1, #0\n mov x9, #0x99\n"
        "1: ldrb w2, [x0, x1]\n add x1, x1, #1\n cbnz w2, 1b\n sub x0, x1, #1\n ret\n"
        // Pairs compared against a limit, counted up.
        ".global pair_loop\npair_loop:\n mov x1, #0\n mov x9, #0x99\n"
        "1: add x5, x0, x1, lsl #2\n ldp w2, w4, [x5]\n add x1, x1, #2\n eor w2, w2, w4\n cmp x1, x3\n b.lo 1b\n mov x0, x1\n ret\n");

long probe_ldr_x(char*), probe_ldr_w(char*), probe_ldrb(char*), probe_ldrsh(char*), probe_ldrsw_reg(char*),
    probe_ldr_post(char*), probe_ldp_x(char*), probe_ldp_pre(char*), probe_ldp_across(char*),
    probe_ldur_across(char*), probe_ldrh_across(char*), probe_ldr_q(char*), probe_ldr_q_across(char*),
    probe_ld1_two(char*), probe_ld2_across(char*), probe_ld1r(char*), probe_ld1_lane(char*), probe_ldar(char*),
    probe_ldxr(char*), probe_ldaxp(char*), probe_prfm(char*);
long sum_loop(char* at, long, long, long count);
long len_loop(char* at);
long pair_loop(char* at, long, long, long limit);

static char* g_page;       // addresses are printed as offsets from it
static unsigned long g_fn;  // and the pc as instructions from the routine's entry

static void segv_handler(int sig, void* info, void* uc) {
    unsigned long* s = sigcontext_words(uc);
    puts_("  signal ");
    put_num(sig);
    puts_(" code ");
    put_num(((int*)info)[2]);
    puts_(" addr ");
    put_num((long)(*(unsigned long*)((char*)info + 16) - (unsigned long)g_page));
    puts_(" insn ");
    put_num((long)(s[33] - g_fn) / 4);
    puts_(" x0 ");
    put_num((long)(s[1] - (unsigned long)g_page));
    puts_(" x1 ");
    put_hex(s[2]);
    puts_(" x2 ");
    put_hex(s[3]);
    puts_(" x3 ");
    put_hex(s[4]);
    puts_(" x9 ");
    put_hex(s[10]);
    puts_("\n");
    return_minus_one(s);
}

typedef long (*probe_fn)(char*);
static const struct {
    const char* name;
    probe_fn fn;
    int offset;  // from the page's start
} probes[] = {
    {"ldr x", probe_ldr_x, 0},          {"ldr w", probe_ldr_w, 0},
    {"ldrb", probe_ldrb, 0},            {"ldrsh", probe_ldrsh, 4088},
    {"ldrsw reg", probe_ldrsw_reg, 0},  {"ldr post", probe_ldr_post, 16},
    {"ldp x", probe_ldp_x, 0},          {"ldp pre", probe_ldp_pre, -16},
    {"ldp across", probe_ldp_across, 0}, {"ldur across", probe_ldur_across, 0},
    {"ldurh across", probe_ldrh_across, 0}, {"ldr q", probe_ldr_q, 32},
    {"ldur q across", probe_ldr_q_across, 0}, {"ld1 two", probe_ld1_two, 0},
    {"ld2 across", probe_ld2_across, 8}, {"ld1r", probe_ld1r, 0},
    {"ld1 lane", probe_ld1_lane, 0},    {"ldar", probe_ldar, 0},
    {"ldxr", probe_ldxr, 0},            {"ldaxp", probe_ldaxp, 0},
    {"prfm", probe_prfm, 0},
};

static void run_probes(const char* what, char* page) {
    puts_(what);
    puts_("\n");
    for (unsigned i = 0; i < sizeof probes / sizeof probes[0]; i++) {
        g_page = page;
        g_fn = (unsigned long)probes[i].fn;
        puts_(" ");
        puts_(probes[i].name);
        puts_("\n");
        long v = probes[i].fn(page + probes[i].offset);
        puts_("  gives ");
        put_hex((unsigned long)v);
        puts_("\n");
    }
}

// The loops, started `words` words before the page and run often enough
// for their translations to change form on the way.
static void run_loops(char* page) {
    g_page = page;
    for (long words = 1; words <= 40; words += words < 8 ? 1 : 9) {
        g_fn = (unsigned long)sum_loop;
        puts_(" sum from ");
        put_num(-words);
        puts_("\n");
        long v = sum_loop(page - 8 * words, 0, 0, 1000);
        line("  gives", v);
        g_fn = (unsigned long)len_loop;
        puts_(" length from ");
        put_num(-8 * words);
        puts_("\n");
        line("  gives", len_loop(page - 8 * words));
        g_fn = (unsigned long)pair_loop;
        puts_(" pairs from ");
        put_num(-8 * words);
        puts_("\n");
        line("  gives", pair_loop(page - 8 * words, 0, 0, 1000));
    }
}

static void fill(char* p, long bytes, unsigned long seed) {
    for (long i = 0; i < bytes; i += 8) {
        seed = seed * 6364136223846793005ul + 1442695040888963407ul;
        unsigned long w = seed | 0x0101010101010101ul;  // no zero byte
        memcpy(p + i, &w, 8);
    }
}

static void read_back(const char* what, char* page) {
    g_page = page;
    g_fn = (unsigned long)probe_ldr_x;
    puts_(what);
    puts_("\n");
    unsigned long v = (unsigned long)probe_ldr_x(page + 8);
    puts_("  gives ");
    put_hex(v);
    puts_("\n");
}

static void call_into(const char* what, char* page) {
    g_page = page;
    g_fn = (unsigned long)page;
    puts_(what);
    puts_("\n");
    long v = ((long (*)(char*))page)(page);
    line("  gives", v);
}

enum { PROT_NONE_ = 0, PROT_R = 1, PROT_W = 2, PROT_X = 4, PROT_RW = 3 };

static char* map(long bytes, int prot) { return (char*)sc(SYS_mmap, 0, bytes, prot, 0x22, -1, 0); }

static void syscalls(void) {
    // The kernel reads a write-only and an execute-only page for write(2).
    int prots[] = {PROT_W, PROT_X, PROT_NONE_};
    for (unsigned i = 0; i < 3; i++) {
        char* p = map(4096, PROT_RW);
        fill(p, 4096, 7);
        sc(SYS_mprotect, p, 4096, prots[i]);
        int fds[2];
        sc(SYS_pipe2, fds, 0);
        puts_("prot ");
        put_num(prots[i]);
        line(" write", sc(SYS_write, fds[1], p, 16));
        sc(SYS_close, fds[0]);
        sc(SYS_close, fds[1]);
    }
}

int main(void) { return 0; }
int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc > 1 && argv[1][0] == 's') {
        syscalls();
        return 0;
    }
    catch_signals(segv_handler, (const int[]){11 /* SIGSEGV */, 0});
    // Three pages, the middle one taken away after it was read (so that its
    // TLB entry is filled before the mprotect).
    char* region = map(3 * 4096, PROT_RW);
    char* page = region + 4096;
    fill(region, 3 * 4096, 1);
    read_back("before", page);
    line("mprotect none", sc(SYS_mprotect, page, 4096, PROT_NONE_));
    run_probes("loads from a PROT_NONE page", page);
    run_loops(page);
    call_into("call into it", page);
    // Code that ran, then taken away, then given back.
    char* code = map(4096, PROT_RW);
    static const unsigned words[] = {0xd2800540 /* mov x0, #42 */, 0xd65f03c0 /* ret */};
    memcpy(code, words, sizeof words);
    line("mprotect code", sc(SYS_mprotect, code, 4096, PROT_R | PROT_X));
    call_into("call code", code);
    line("mprotect code none", sc(SYS_mprotect, code, 4096, PROT_NONE_));
    call_into("call code without access", code);
    line("mprotect code back", sc(SYS_mprotect, code, 4096, PROT_R | PROT_X));
    call_into("call code again", code);
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    line("write from it", sc(SYS_write, fds[1], page + 8, 16));
    line("write across into it", sc(SYS_write, fds[1], page - 8, 16));
    sc(SYS_write, fds[1], "abcdefgh", 8);
    line("read into it", sc(SYS_read, fds[0], page, 8));
    sc(SYS_close, fds[0]);
    sc(SYS_close, fds[1]);
    // Readable again, with the bytes it had.
    line("mprotect read", sc(SYS_mprotect, page, 4096, PROT_R));
    read_back("after", page);
    line("mprotect write", sc(SYS_mprotect, page, 4096, PROT_W));
    read_back("write-only", page);
    line("mprotect exec", sc(SYS_mprotect, page, 4096, PROT_X));
    read_back("execute-only", page);
    line("mprotect none again", sc(SYS_mprotect, page, 4096, PROT_NONE_));
    read_back("none again", page);
    // Mapped without access from the start (the page before it made
    // readable for the loads across), small and large (the large one is a
    // reservation nothing is committed for), and a hole.
    char* fresh = map(2 * 4096, PROT_NONE_) + 4096;
    line("mprotect the page before", sc(SYS_mprotect, fresh - 4096, 4096, PROT_RW));
    read_back("fresh PROT_NONE", fresh);
    run_probes("loads from a fresh PROT_NONE page", fresh);
    char* big = map(128l << 20, PROT_NONE_);
    read_back("large PROT_NONE", big + (64l << 20));
    line("mprotect part of it", sc(SYS_mprotect, big + (64l << 20), 4096, PROT_RW));
    read_back("that part", big + (64l << 20));
    read_back("the next page", big + (64l << 20) + 4096);
    sc(SYS_munmap, fresh - 4096, 2 * 4096);
    read_back("unmapped", fresh);
    return 0;
}
