// The stack growing down under the program's own stores: a page at a time
// and 64 KiB at a time, one map throughout with the stack's protection;
// never to within the guard gap (1 MiB) of an accessible map below it, for
// a store (SIGSEGV) or a call's buffer (EFAULT), while a map without access
// there is passed over; a MAP_GROWSDOWN map alike; and no further than
// RLIMIT_STACK from its top.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#define KiB 1024ul
#define MiB (1024ul * 1024ul)
#define PAGE 4096ul

static char* top;  // main's frame: the main stack
static sigjmp_buf back;
static volatile int fault_code;
static int pipes[2];

static char* below(char* from, unsigned long bytes) { return (char*)(((uintptr_t)from - bytes) & ~(PAGE - 1)); }

// The map holding addr, as the maps file lists it: its start (0: none) and
// its permissions.
static uintptr_t map_of(const void* addr, char* perms) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return 0;
    uintptr_t found = 0, lo, hi;
    char line[512], p[8];
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, p) < 3 || (uintptr_t)addr < lo || (uintptr_t)addr >= hi) continue;
        found = lo;
        if (perms) strcpy(perms, p);
    }
    fclose(f);
    return found;
}

static void segv(int sig, siginfo_t* info, void* uc) {
    (void)sig, (void)uc;
    fault_code = info->si_code;
    siglongjmp(back, 1);
}

// A store at p: 0, or the code of the SIGSEGV it raised.
static int store(char* p) {
    fault_code = 0;
    if (sigsetjmp(back, 1) == 0) *(volatile char*)p = 7;
    return fault_code;
}

// A call's copy from p (a write into a pipe): its answer, or -errno.
static long call_from(char* p) {
    long r = write(pipes[1], p, 16);
    if (r > 0) {
        char sink[16];
        read(pipes[0], sink, sizeof sink);
    }
    return r < 0 ? -errno : r;
}

static char* map_at(char* at, int prot) { return mmap(at, PAGE, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0); }

// Stores and calls just below the region whose lowest page is `low`, with a
// map 512 KiB below it: refused while the map is accessible, passed over
// when it is not; then a map 2 MiB below: the region grows down to 1 MiB
// above it and no further.
static void gap_cases(const char* what, char* low) {
    char* m = map_at(low - 512 * KiB, PROT_READ | PROT_WRITE);
    int s = store(low - PAGE);
    long c = call_from(low - PAGE);
    int in_map = store(m);
    printf("%s, a map 512 KiB below: store %d, call %ld, store within the map %d, lowest as it was %d\n", what, s, c,
           in_map, map_of(low, NULL) == (uintptr_t)low);
    map_at(m, PROT_NONE);
    s = store(low - PAGE);
    printf("%s, it without access: store %d, lowest page moved %d\n", what, s,
           map_of(low, NULL) == (uintptr_t)(low - PAGE));
    munmap(m, PAGE);
    low = (char*)map_of(low, NULL);
    char* far = map_at(low - 2 * MiB, PROT_READ);
    char* edge = far + PAGE + 1 * MiB;
    s = store(edge - PAGE);
    c = call_from(edge - PAGE);
    int at_edge = store(edge);
    int there = map_of(low, NULL) == (uintptr_t)edge;
    printf(
        "%s, a map 2 MiB below: one page past the gap's edge %d, call %ld, at the edge %d, lowest there %d, "
        "below it again %d\n",
        what, s, c, at_edge, there, store(edge - PAGE));
    munmap(far, PAGE);
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    static char alt[64 * 1024];
    stack_t ss = {.ss_sp = alt, .ss_size = sizeof alt};
    sigaltstack(&ss, NULL);
    struct sigaction sa = {.sa_sigaction = segv, .sa_flags = SA_SIGINFO | SA_ONSTACK};
    sigaction(SIGSEGV, &sa, NULL);
    if (pipe2(pipes, O_NONBLOCK) != 0) return 1;
    top = (char*)__builtin_frame_address(0);
    struct rlimit rl;
    getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = 12 * MiB;
    if (setrlimit(RLIMIT_STACK, &rl) != 0) perror("setrlimit");

    // A page at a time down to 3 MiB, then 64 KiB at a time to 6 MiB.
    int faults = 0;
    char* p = top;
    for (unsigned long at = PAGE; at <= 3 * MiB; at += PAGE) faults += store(p = below(top, at)) != 0;
    char perms[8] = "";
    const uintptr_t start = map_of(top, perms);
    printf("a page at a time to 3 MiB: faults %d, one map to there %d, %s\n", faults,
           start == map_of(p, NULL) && start <= (uintptr_t)p, perms);
    for (unsigned long at = 3 * MiB + 64 * KiB; at <= 6 * MiB; at += 64 * KiB) faults += store(p = below(top, at)) != 0;
    const uintptr_t start2 = map_of(top, perms);
    printf("64 KiB at a time to 6 MiB: faults %d, one map to there %d, lowest page the last stored %d, %s\n", faults,
           start2 == map_of(p, NULL), start2 == (uintptr_t)p, perms);

    gap_cases("main stack", (char*)map_of(top, NULL));

    // RLIMIT_STACK, from the stack's top: a store past it faults, one
    // within it grows the stack.
    int past = store(below(top, 12 * MiB + 256 * KiB));
    long past_call = call_from(below(top, 12 * MiB + 256 * KiB));
    printf("past the limit: store %d, call %ld; within it: store %d\n", past, past_call, store(below(top, 11 * MiB)));

    // A MAP_GROWSDOWN map, with free space below it.
    char* room = mmap(NULL, 16 * MiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(room, 16 * MiB);
    char* g = mmap(room + 16 * MiB - 8 * PAGE, 4 * PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED, -1, 0);
    if (g == MAP_FAILED) {
        perror("MAP_GROWSDOWN");
        return 1;
    }
    int grown = store(g - 64 * KiB);
    printf("below a MAP_GROWSDOWN map: store %d, its lowest page moved %d\n", grown,
           map_of(g, NULL) == (uintptr_t)(g - 64 * KiB));
    gap_cases("MAP_GROWSDOWN map", (char*)map_of(g, NULL));

    // Cut in two, the map's lower part counts the limit from its own top:
    // grown 512 KiB, a page 256 KiB down unmapped, a limit of 1 MiB, and a
    // store 1 MiB less a page below the cut (from the map's old top it
    // would be far past the limit).
    room = mmap(NULL, 8 * MiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(room, 8 * MiB);
    char* h = mmap(room + 8 * MiB - 8 * PAGE, 4 * PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED, -1, 0);
    int grown_h = store(h - 512 * KiB);
    munmap(h - 256 * KiB, PAGE);
    rl.rlim_cur = 1 * MiB;
    setrlimit(RLIMIT_STACK, &rl);
    char* cut = h - 256 * KiB;
    int within = store(cut - 1 * MiB + PAGE);
    int past_cut = store(cut - 1 * MiB - 256 * KiB);
    printf(
        "a MAP_GROWSDOWN map cut in two: grown %d, its lower part to 1 MiB less a page below the cut %d, "
        "past the limit %d\n",
        grown_h, within, past_cut);
    return 0;
}
