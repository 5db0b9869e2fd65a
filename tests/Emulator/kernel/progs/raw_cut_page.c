// Accesses to a shared file map's page that the file was cut below after
// the page had been touched (so that the thread's translation may still
// hold it, or, with the mappings changed since, finds it again): each
// stops with SIGBUS (BUS_ADRERR) at the access itself, with every
// instruction before it done and none after.  The handler prints what the
// signal frame holds, grows the file again and returns: the access then
// runs again (on the page's new zeros) and the routine goes on to its
// end, the counter it bumped before the access bumped once.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_RW = 3, MAP_SHARED_ = 1 };

static unsigned long g_page, g_at;
static long g_fd;

// Each routine(x0 page, x1 counters): x9 = 0, counters[0] += 1 with the
// new count in x3, x6 = 0x77, x7 = x3 + x6, then an access to the page (at the
// routine's `_at` label), then counters[1] = what it read plus x7 (or x7
// alone after a store); it returns counters[1].  The store routines write
// x7 to the page.
#define OPENING(name) \
    ".global " #name "\n" #name ":\n mov x9, #0\n ldr x3, [x1]\n add x3, x3, #1\n str x3, [x1]\n mov x6, #0x77\n add x7, x3, x6\n"
#define CLOSING(name) \
    " add x4, x4, x7\n str x4, [x1, #8]\n mov x0, x4\n ret\n"
__asm__(
    ".text\n"
    OPENING(cut_load) ".global cut_load_at\ncut_load_at:\n ldr x4, [x0, #16]\n" CLOSING(cut_load)
    OPENING(cut_load_byte) ".global cut_load_byte_at\ncut_load_byte_at:\n ldrb w4, [x0, #3]\n" CLOSING(cut_load_byte)
    OPENING(cut_load_pair) ".global cut_load_pair_at\ncut_load_pair_at:\n ldp x4, x5, [x0]\n add x4, x4, x5\n"
        CLOSING(cut_load_pair)
    OPENING(cut_store) ".global cut_store_at\ncut_store_at:\n str x7, [x0, #8]\n ldr x4, [x0, #8]\n sub x4, x4, x7\n"
        CLOSING(cut_store)
    OPENING(cut_store_word) ".global cut_store_word_at\ncut_store_word_at:\n str w7, [x0, #4]\n mov x4, #0\n"
        CLOSING(cut_store_word)
    // A register-only instruction right before the access, which writes
    // a register it reads (run twice, it would show).
    OPENING(cut_step_load) " add x7, x7, #1\n.global cut_step_load_at\ncut_step_load_at:\n ldr x4, [x0, #16]\n"
        CLOSING(cut_step_load)
    OPENING(cut_step_store) " add x7, x7, #1\n.global cut_step_store_at\ncut_step_store_at:\n str x7, [x0, #8]\n mov x4, #0\n"
        CLOSING(cut_step_store)
    // A load of the counters' page right before the access.
    OPENING(cut_second) " ldr x9, [x1]\n.global cut_second_at\ncut_second_at:\n ldr x4, [x0, #16]\n add x4, x4, x9\n"
        CLOSING(cut_second)
    // The access after a loop over the words of the page before it.
    OPENING(cut_after_loop) " mov x2, #0\n mov x4, #0\n sub x8, x0, #4096\n1: ldr x5, [x8, x2, lsl #3]\n add x4, x4, x5\n add x2, x2, #1\n"
        " cmp x2, #8\n b.ne 1b\n add x6, x6, x2\n"
        ".global cut_after_loop_at\ncut_after_loop_at:\n ldr x5, [x0, #64]\n add x4, x4, x5\n" CLOSING(cut_after_loop)
    // A load through the pointer the load before it loaded (counters[2]
    // holds the page): run again, the first load would find the page's
    // new zeros and the second would load through 0.
    OPENING(cut_chase) " add x10, x1, #16\n ldr x10, [x10]\n.global cut_chase_at\ncut_chase_at:\n ldr x4, [x10, #16]\n"
        CLOSING(cut_chase)
    // A store, then a load from the page before's last bytes into the cut
    // page: the fault's address is the cut page's first byte, not the
    // load's own.
    OPENING(cut_across) " sub x8, x0, #4\n str x7, [x8, #-12]\n.global cut_across_at\ncut_across_at:\n ldr x4, [x8]\n"
        CLOSING(cut_across));

long cut_load(char*, unsigned long*), cut_load_byte(char*, unsigned long*), cut_load_pair(char*, unsigned long*),
    cut_store(char*, unsigned long*), cut_store_word(char*, unsigned long*), cut_step_load(char*, unsigned long*),
    cut_step_store(char*, unsigned long*), cut_second(char*, unsigned long*), cut_after_loop(char*, unsigned long*),
    cut_chase(char*, unsigned long*), cut_across(char*, unsigned long*);
extern char cut_load_at[], cut_load_byte_at[], cut_load_pair_at[], cut_store_at[], cut_store_word_at[],
    cut_step_load_at[], cut_step_store_at[], cut_second_at[], cut_after_loop_at[], cut_chase_at[], cut_across_at[];

static void on_signal(int sig, void* info, void* uc) {
    // (The pc as a distance from the access that should fault.)
    unsigned long* s = signal_report_at(sig, info, uc, g_page, g_at);
    puts_(" x3 ");
    put_num((long)s[4]);
    puts_(" x6 ");
    put_hex(s[7]);
    puts_(" x7 ");
    put_hex(s[8]);
    puts_(" x9 ");
    put_hex(s[10]);
    puts_("\n");
    // (No access here reaches an unmapped page: one that does was run
    // with wrong registers, and would fault again for ever.)
    if (sig == 11) sc(SYS_exit_group, 3);
    set_length(g_fd, 2 * PG);
}

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 0});
    static const char path[] = "cut-page";
    g_fd = open_empty(path);
    line("grown", set_length(g_fd, 2 * PG));
    char* p = (char*)sc(SYS_mmap, 0, 2 * PG, PROT_RW, MAP_SHARED_, g_fd, 0);
    g_page = (unsigned long)p + PG;
    static unsigned long counters[3];
    struct {
        const char* name;
        long (*fn)(char*, unsigned long*);
        char* at;
    } cases[] = {
        {"load", cut_load, cut_load_at},
        {"byte load", cut_load_byte, cut_load_byte_at},
        {"pair load", cut_load_pair, cut_load_pair_at},
        {"store", cut_store, cut_store_at},
        {"word store", cut_store_word, cut_store_word_at},
        {"load after a step", cut_step_load, cut_step_load_at},
        {"store after a step", cut_step_store, cut_step_store_at},
        {"load after a load", cut_second, cut_second_at},
        {"load after a loop", cut_after_loop, cut_after_loop_at},
        {"load through a loaded pointer", cut_chase, cut_chase_at},
        {"load into the page after a store", cut_across, cut_across_at},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        g_at = (unsigned long)cases[i].at;
        // 0: the first run after the cut; 1: a run before it too; 2: that,
        // and a map made and unmapped after the cut, so that the access
        // finds the page the slow way.
        for (int touched = 0; touched < 3; touched++) {
            puts_(cases[i].name);
            puts_(touched == 2 ? ", run once before the cut, mappings changed after it\n"
                  : touched    ? ", run once before the cut\n"
                               : "\n");
            set_length(g_fd, 2 * PG);
            // Bytes for the loads to read while the file holds the page.
            for (int k = 0; k < 16; k++) ((unsigned long*)p)[k] = ((unsigned long*)g_page)[k] = 0x1000u + (unsigned long)k;
            counters[0] = counters[1] = 0;
            counters[2] = g_page;
            if (touched) line("  whole run", cases[i].fn((char*)g_page, counters));
            set_length(g_fd, PG);
            if (touched == 2) sc(SYS_munmap, sc(SYS_mmap, 0, PG, PROT_RW, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0), PG);
            line("  cut run", cases[i].fn((char*)g_page, counters));
            line("  count", (long)counters[0]);
        }
    }
    remove_file(path);
    return 0;
}
