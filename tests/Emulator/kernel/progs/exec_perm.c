// Instructions are fetched only from pages mapped with PROT_EXEC: a call
// into a readable page without it, or running on from an executable page
// into one without it, stops with SIGSEGV (SEGV_ACCERR) at the fetched
// address; mprotect that gives or takes PROT_EXEC takes effect at once,
// also for code that ran before.  The same holds for the two functions at
// STAND_IN_AT, for which the test run registers host code that stands in
// for them while they may be fetched.
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#define PG 4096
#define STAND_IN_AT 0x3e5700000000ul

static sigjmp_buf back;
static volatile uintptr_t fault_addr;
static volatile int fault_code;

static void on_segv(int sig, siginfo_t* info, void* uc) {
    (void)sig;
    (void)uc;
    fault_addr = (uintptr_t)info->si_addr;
    fault_code = info->si_code;
    siglongjmp(back, 1);
}

// Calls code at `at`: its result, or -1 after a SIGSEGV (fault_* set).
static long call(void* at) {
    fault_addr = 0;
    fault_code = 0;
    if (sigsetjmp(back, 1)) return -1;
    long (*fn)(void) = (long (*)(void))at;
    return fn();
}

static void report(const char* what, long r, uintptr_t expect_at) {
    printf("%s: %ld", what, r);
    if (r == -1) printf(", code %d, at the fetch %d", fault_code, fault_addr == expect_at);
    printf("\n");
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &sa, 0);

    // mov x0, #42; ret
    static const uint32_t ret42[] = {0xd2800540, 0xd65f03c0};
    unsigned char* p = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memcpy(p, ret42, sizeof ret42);
    __builtin___clear_cache((char*)p, (char*)p + sizeof ret42);
    report("writable, not executable", call(p), (uintptr_t)p);
    mprotect(p, PG, PROT_READ);
    report("readable, not executable", call(p), (uintptr_t)p);
    mprotect(p, PG, PROT_READ | PROT_EXEC);
    report("executable", call(p), 0);
    report("executable again", call(p), 0);
    mprotect(p, PG, PROT_READ);
    report("executable no more", call(p), (uintptr_t)p);
    mprotect(p, PG, PROT_EXEC);
    report("execute only", call(p), 0);

    // Two instructions at the end of an executable page run on into a
    // readable page without PROT_EXEC: the fault is at that page's start.
    // mov x0, #7; mov x0, #8 | mov x0, #9; ret
    mprotect(p, 2 * PG, PROT_READ | PROT_WRITE);
    uint32_t* end = (uint32_t*)(p + PG) - 2;
    end[0] = 0xd28000e0;
    end[1] = 0xd2800100;
    end[2] = 0xd2800120;
    end[3] = 0xd65f03c0;
    __builtin___clear_cache((char*)end, (char*)(end + 4));
    mprotect(p, PG, PROT_READ | PROT_EXEC);
    mprotect(p + PG, PG, PROT_READ);
    report("running into a page without exec", call(end), (uintptr_t)(p + PG));
    mprotect(p + PG, PG, PROT_READ | PROT_EXEC);
    report("running into an executable page", call(end), 0);
    mprotect(p + PG, PG, PROT_READ);
    report("and without exec again", call(end), (uintptr_t)(p + PG));
    // One mprotect over both pages takes exec from code on either.
    mprotect(p, 2 * PG, PROT_READ | PROT_EXEC);
    report("both pages executable", call(p + PG), 0);
    mprotect(p, 2 * PG, PROT_READ);
    report("both without exec at once", call(p + PG), (uintptr_t)(p + PG));

    // Code on the first and last of three pages, the middle one without
    // exec: one mprotect that takes exec from all three changes the two
    // ends, which lie apart, and code on each of them faults after it.
    // mov x0, #1; ret | mov x0, #3; ret
    unsigned char* q = mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    static const uint32_t ret1[] = {0xd2800020, 0xd65f03c0}, ret3[] = {0xd2800060, 0xd65f03c0};
    memcpy(q, ret1, sizeof ret1);
    memcpy(q + 2 * PG, ret3, sizeof ret3);
    __builtin___clear_cache((char*)q, (char*)q + 3 * PG);
    mprotect(q, 3 * PG, PROT_READ | PROT_EXEC);
    mprotect(q + PG, PG, PROT_READ);
    report("first of three pages", call(q), 0);
    report("last of three pages", call(q + 2 * PG), 0);
    mprotect(q, 3 * PG, PROT_READ);
    report("first of three, without exec", call(q), (uintptr_t)q);
    report("last of three, without exec", call(q + 2 * PG), (uintptr_t)(q + 2 * PG));

    // A prebuilt block at the page's start, a symbol handler 16 bytes on.
    unsigned char* s = mmap((void*)STAND_IN_AT, PG, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (s != (unsigned char*)STAND_IN_AT) {
        printf("no mapping at %#lx\n", STAND_IN_AT);
        return 1;
    }
    memcpy(s, ret42, sizeof ret42);
    memcpy(s + 16, ret42, sizeof ret42);
    __builtin___clear_cache((char*)s, (char*)s + 16 + sizeof ret42);
    for (int round = 0; round < 2; round++) {
        static const char* const what[] = {"stood in for", "handled"};
        unsigned char* fn = s + 16 * round;
        char line[64];
        mprotect(s, PG, PROT_READ | PROT_WRITE);
        snprintf(line, sizeof line, "%s, not executable", what[round]);
        report(line, call(fn), (uintptr_t)fn);
        mprotect(s, PG, PROT_READ | PROT_EXEC);
        snprintf(line, sizeof line, "%s, executable", what[round]);
        report(line, call(fn), 0);
        mprotect(s, PG, PROT_READ);
        snprintf(line, sizeof line, "%s, executable no more", what[round]);
        report(line, call(fn), (uintptr_t)fn);
    }
    return 0;
}
