// A thread maps a file while another cuts it, mapped nowhere then, from
// many megabytes (the host's cut of them takes a while) down to a page: the
// map, which comes while the cut is under way, goes through once the cut is
// done, and reads the file as it is then (its second page raises SIGBUS).
// Round after round; then a map made at the end reads the file as it is.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_RW = 3, MAP_SHARED_ = 1, ROUNDS = 8, TAIL = 16 << 20 };

static const char path[] = "cut-maps";
static long g_fd;
static volatile int g_cutting, g_mapped;
static volatile long g_maps, g_failed;
static char g_stack[65536] __attribute__((aligned(16)));
static char g_bytes[65536];

static void map_at_each_cut(void) {
    for (int i = 0; i < ROUNDS; i++) {
        while (g_cutting != i + 1) sc(SYS_futex, &g_cutting, 0 /* WAIT */, g_cutting, 0, 0, 0);
        const long p = sc(SYS_mmap, 0, 2 * PG, PROT_RW, MAP_SHARED_, g_fd, 0);
        if (p < 0 && p > -4096) {
            g_failed++;
        } else {
            // (A byte, or a fault stepped over: the map may come before
            // the host's cut begins.)
            load_byte((volatile char*)p + PG);
            sc(SYS_munmap, p, 2 * PG);
            g_maps++;
        }
        g_mapped = i + 1;
        sc(SYS_futex, &g_mapped, 1 /* WAKE */, 1, 0, 0, 0);
    }
    sc(SYS_exit, 0);
}

int main(void) {
    catch_signals(step_over_fault, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 0});
    g_fd = open_empty(path);
    spawn_thread(map_at_each_cut, g_stack + sizeof g_stack);
    long cuts = 0;
    for (int i = 0; i < ROUNDS; i++) {
        for (long at = 0; at < TAIL; at += sizeof g_bytes) write_at(g_fd, g_bytes, sizeof g_bytes, at);
        g_cutting = i + 1;
        sc(SYS_futex, &g_cutting, 1 /* WAKE */, 1, 0, 0, 0);
        cuts += set_length(g_fd, PG) == 0;
        while (g_mapped != i + 1) sc(SYS_futex, &g_mapped, 0 /* WAIT */, g_mapped, 0, 0, 0);
    }
    line("cuts", cuts);
    line("maps", g_maps);
    line("maps that failed", g_failed);
    set_length(g_fd, 2 * PG);
    write_at(g_fd, "m", 1, PG);
    volatile char* p = (volatile char*)sc(SYS_mmap, 0, 2 * PG, PROT_RW, MAP_SHARED_, g_fd, 0);
    touch_line("a map made after, its second page", p + PG, 0, 0);
    set_length(g_fd, PG);
    touch_line("cut below it", p + PG, 0, 0);
    remove_file(path);
    return 0;
}
