// deflate's two hottest loops fault part way: the unrolled compare of two
// strings (the match length), one string running into an unmapped page at
// each of the round's steps and in later rounds, and the slide of a hash
// table (by pointer and by index) running into it.  The handler prints the
// loops' registers and the flags from the signal frame and the faulting
// load's place in its function, and resumes at the function's recovery
// point, which returns the flags.  Then the insertion of a string into the
// hash chains faults at each of its accesses (unmapped or read-only pages):
// the handler prints its registers, and the memory it wrote is printed
// after.
#include "rt.h"
RT_START

#define STEP(k) " ldrb w3, [x0, #" #k "]\n ldrb w4, [x1, #" #k "]\n cmp w3, w4\n"
// match(x0 scan, x1 match, x2 end): which step left (99: the end).
__asm__(
    ".text\n"
    ".global match\nmatch:\n mov w3, #7\n mov w4, #9\n mov x5, #1\n cmp x5, #2\n b 1f\n"
    "1:" STEP(1) " b.ne 2f\n" STEP(2) " b.eq 3f\n mov x5, #2\n b 9f\n"
    "3:" STEP(3) " b.eq 4f\n mov x5, #3\n b 9f\n"
    "4:" STEP(4) " b.eq 5f\n mov x5, #4\n b 9f\n"
    "5:" STEP(5) " b.eq 6f\n mov x5, #5\n b 9f\n"
    "6:" STEP(6) " b.eq 7f\n mov x5, #6\n b 9f\n"
    "7:" STEP(7) " b.eq 10f\n mov x5, #7\n b 9f\n"
    "10: ldrb w3, [x0, #8]!\n ldrb w4, [x1, #8]!\n cmp w3, w4\n b.ne 8f\n cmp x2, x0\n b.hi 1b\n"
    " mov x5, #99\n b 9f\n"
    "2: mov x5, #1\n b 9f\n"
    "8: mov x5, #8\n"
    "9: mov x0, x5\n ret\n"
    ".global match_recover\nmatch_recover:\n mrs x0, nzcv\n ret\n"

    // slide(x0 entries, x1 end): moves each entry down by 0x8000 or to 0.
    ".global slide\nslide:\n mov w4, #0xffff8000\n mov x5, #1\n cmp x5, #2\n b 1f\n"
    "1: ldrh w3, [x0]\n cmp w3, #0x8, lsl #12\n csel w3, w3, w4, hs\n sub w3, w3, #0x8, lsl #12\n"
    " strh w3, [x0], #2\n cmp x1, x0\n b.ne 1b\n mov x0, x3\n ret\n"
    // slide_index(x0 index, x1 unused, x2 base): the same up to index 0x5000.
    ".global slide_index\nslide_index:\n mov w4, #0xffff8000\n mov x5, #1\n cmp x5, #2\n b 1f\n"
    "1: ldrh w3, [x2, x0, lsl #1]\n cmp w3, #0x8, lsl #12\n csel w3, w3, w4, hs\n sub w3, w3, #0x8, lsl #12\n"
    " strh w3, [x2, x0, lsl #1]\n add x0, x0, #1\n cmp x0, #0x5, lsl #12\n b.ne 1b\n mov x0, x3\n ret\n"
    ".global slide_recover\nslide_recover:\n mrs x0, nzcv\n ret\n"

    // insert(x0 window, x1 hash's base, x2 table, x3 S, x4 index): the
    // hash updated with the byte at window + index, S's link the chain's
    // head and S the head; returns the head before.  C and P share x1, I
    // and H x0, as gcc lays it out.
    ".global insert\ninsert:\n mov x7, x0\n mov x9, x1\n mov x11, x2\n mov x0, x4\n mov x1, #0x111\n mov x4, #0x444\n"
    " b 1f\n .p2align 6\n"
    "1: ldrb w1, [x7, x0]\n ldr w0, [x9, #16]\n eor w0, w1, w0, lsl #5\n ubfiz x1, x3, #1, #13\n"
    " and w0, w0, #0x7ff\n str w0, [x9, #16]\n add w0, w0, #0\n ubfiz x0, x0, #1, #11\n"
    " ldrh w4, [x11, x0]\n strh w4, [x11, x1]\n strh w3, [x11, x0]\n mov x0, x4\n ret\n"
    ".global insert_recover\ninsert_recover:\n mov x0, #-1\n ret\n");

long match(char*, char*, char*), slide(unsigned short*, unsigned short*), slide_index(long, long, unsigned short*);
long insert(unsigned char*, unsigned*, unsigned short*, long, long);
void match_recover(void), slide_recover(void), insert_recover(void);

static unsigned long resume_at, function_at, hole;
// Set for the indexed slide: x0 is an index, x2 the base.
static int indexed;
// Set for the insertion: its registers are printed as they are.
static int inserting;

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    if (inserting) {
        puts_("fault: pc ");
        put_num((long)(sc_[33] - function_at));
        puts_(" x0 ");
        put_hex(sc_[1 + 0]);
        puts_(" x1 ");
        put_hex(sc_[1 + 1]);
        puts_(" x4 ");
        put_hex(sc_[1 + 4]);
        puts_("\n");
        sc_[33] = resume_at;
        return;
    }
    puts_("fault: nzcv ");
    put_hex(sc_[34] >> 28);
    puts_(" pc ");
    put_num((long)(sc_[33] - function_at));
    puts_(" x0 ");
    put_num((long)(sc_[1 + 0] - (indexed ? 0 : hole)));
    if (indexed) {
        puts_(" x2 ");
        put_num((long)(sc_[1 + 2] - hole));
    }
    puts_(" x1 ");
    put_num((long)(sc_[1 + 1] - (indexed ? 0 : hole)));
    puts_(" w3 ");
    put_hex(sc_[1 + 3]);
    puts_(" w4 ");
    put_hex(sc_[1 + 4]);
    puts_("\n");
    sc_[33] = resume_at;
}

int main(void) {
    char* end = (char*)page_before_hole(segv_handler);
    char* page = end - 4096;
    hole = (unsigned long)end;
    // Equal strings (zeros) up to the hole: the scan or the match string
    // runs into it d bytes on.
    static const long scans[] = {1, 2, 5, 8, 9, 13, 17, 100}, matches[] = {1, 4, 8, 9, 16};
    resume_at = (unsigned long)match_recover;
    function_at = (unsigned long)match;
    memset(page, 0, 4096);
    for (unsigned i = 0; i < sizeof scans / sizeof scans[0]; i++)
        line("after sigreturn nzcv", match(end - scans[i], end - scans[i] - 2048, end + 100000) >> 28);
    for (unsigned i = 0; i < sizeof matches / sizeof matches[0]; i++)
        line("after sigreturn nzcv", match(end - matches[i] - 2048, end - matches[i], end + 100000) >> 28);
    // Strings that differ, or reach their end, before the hole.
    page[1000] = 1;
    line("differs at step", match(page + 1000 - 21, page + 3000 - 21, end));
    line("ends", match(page + 100, page + 2100, page + 140));
    // Tables of entries i * 0x2f13 running into the hole n entries on.
    static const long slides[] = {1, 3, 100, 2000};
    resume_at = (unsigned long)slide_recover;
    for (unsigned form = 0; form < 2; form++) {
        function_at = form ? (unsigned long)slide_index : (unsigned long)slide;
        indexed = (int)form;
        for (unsigned i = 0; i < sizeof slides / sizeof slides[0]; i++) {
            unsigned short* e = (unsigned short*)page;
            for (unsigned j = 0; j < 2048; j++) e[j] = (unsigned short)(j * 0x2f13);
            unsigned short* from = (unsigned short*)end - slides[i];
            long nzcv = form ? slide_index(100, 0, from - 100) : slide(from, (unsigned short*)end + 2048);
            line("after sigreturn nzcv", nzcv >> 28);
            unsigned long sum = 0;
            for (unsigned j = 0; j < 2048; j++) sum = sum * 31 + e[j];
            puts_("table ");
            put_hex(sum);
            puts_("\n");
        }
    }
    // The insertion, three fresh pages each time: the middle one (`hole`)
    // unmapped or read-only, reached by the byte, the hash (its load or its
    // store), the head (its load or its store) or the link's store; the
    // rest on the pages around it.
    inserting = 1;
    resume_at = (unsigned long)insert_recover;
    function_at = (unsigned long)insert;
    for (int reach = 0; reach < 7; reach++) {
        unsigned char* r = (unsigned char*)sc(SYS_mmap, 0, 12288, 3, 0x22, -1, 0);
        unsigned char *a = r, *b = r + 4096, *c = r + 8192;
        const unsigned byte = 0x5a, hash = 0x1357;
        const unsigned long head = (((byte ^ (hash << 5)) & 0x7ff)) << 1;
        unsigned char* w = reach == 0 ? b : a;
        unsigned* g = (unsigned*)(reach == 1 || reach == 2 ? b + 64 : c + 64);
        // T so that the head lies on `hole` (its faults) or on the page
        // before; the link on `hole` (its fault) or on the page after.
        unsigned char* t = reach == 3 || reach == 5 ? b - head : a + 8 - head;
        unsigned char* link = reach == 4 ? b + 24 : c + 24;
        long s = (long)(link - t) >> 1 | 0x40000;
        w[100] = (unsigned char)byte;
        if (reach != 1) *g = hash;
        *(unsigned short*)(t + head) = 0x2468;
        *(unsigned short*)link = 0x1111;
        if (reach == 0 || reach == 1 || reach == 3)
            sc(SYS_munmap, b, 4096);
        else if (reach != 6)
            sc(SYS_mprotect, b, 4096, 1);
        line("insert returns", insert(w, reach == 1 || reach == 2 ? (unsigned*)(b + 48) : (unsigned*)(c + 48),
                                      (unsigned short*)t, s, 100));
        if (reach != 1 && reach != 2) line("hash", *g);
        if (reach != 3) line("head entry", *(unsigned short*)(t + head));
        if (reach != 4) line("link entry", *(unsigned short*)link);
        sc(SYS_munmap, r, 12288);
    }
    return 0;
}
