// A map of a terabyte of a file one page long, private and shared: the
// file's page reads as the file, /proc/self/maps lists the map whole, a
// page past the end raises SIGBUS (BUS_ADRERR, at the address touched)
// near the file, far from it and at the map's last byte, a page the file
// grows over later reads the new bytes (and faults again once the file is
// cut back), mprotect acts over the whole range (to PROT_NONE and back), a
// page made writable there keeps a child's store from its parent, munmap
// of the upper half leaves it unmapped (SEGV_MAPERR), and mremap grows the
// map back in place and shrinks it. A sparse file of a terabyte maps
// whole too, mincore telling the file's pages in memory there.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, MAP_SHARED_ = 1, MAP_PRIVATE_ = 2 };
#define TERA (1ul << 40)
#define GIGA (1ul << 30)

static volatile long sig, code, addr;

static void on_fault(int s, void* info, void* uc) {
    sig = s;
    code = ((int*)info)[2];
    addr = *(long*)((char*)info + 16);
    sigcontext_words(uc)[33] += 4;
}

static const char* base;

// "label: value" of a load, or the signal it raised with its code and the
// address as a distance from the map's start.
static void touch(const char* label, const volatile char* p, int write) {
    sig = 0;
    long v = 0;
    if (write)
        store_byte((volatile char*)p, 'w');
    else
        v = load_byte(p);
    puts_(label);
    if (!sig) {
        puts_(": ");
        put_num(v);
        puts_("\n");
        return;
    }
    puts_(": signal ");
    put_num(sig);
    puts_(" code ");
    put_num(code);
    puts_(" at ");
    put_hex((unsigned long)(addr - (long)base));
    puts_("\n");
}

// The length /proc/self/maps gives the map that starts at m, else 0.
static unsigned long listed_length(const char* m) {
    static char text[1 << 16];
    read_text("/proc/self/maps", text, sizeof text);
    for (const char* c = text; *c;) {
        unsigned long from = read_hex(&c);
        if (*c) c++;
        unsigned long to = read_hex(&c);
        if (from == (unsigned long)m) return to - from;
        while (*c && *c != '\n') c++;
        if (*c) c++;
    }
    return 0;
}

int main(void) {
    static const int sigs[] = {7, 11, 0};
    catch_signals(on_fault, sigs);
    const char* path = "huge.map";
    long fd = open_empty(path);
    char page[4096];
    for (int i = 0; i < 4096; i++) page[i] = (char)('a' + i % 26);
    write_at(fd, page, sizeof page, 0);
    static const struct {
        const char* name;
        int flags;
    } kinds[] = {{"private", MAP_PRIVATE_}, {"shared", MAP_SHARED_}};
    for (unsigned k = 0; k < 2; k++) {
        const int shared = kinds[k].flags == MAP_SHARED_;
        puts_(kinds[k].name);
        puts_(":\n");
        char* m = (char*)sc(SYS_mmap, 0, TERA, PROT_R, kinds[k].flags, fd, 0);
        base = m;
        line("mapped", (long)m > 0 && ((long)m & 4095) == 0);
        puts_("listed as a map of ");
        put_hex(listed_length(m));
        puts_("\n");
        touch("first byte", m, 0);
        touch("last byte of the file", m + 4095, 0);
        touch("the next page", m + 4096, 0);
        touch("a page a gigabyte on", m + GIGA, 0);
        touch("the last byte", m + TERA - 1, 0);
        // The file grows over a page far from its end, and is cut back.
        write_at(fd, "G", 1, GIGA + 10);
        touch("grown over, its byte", m + GIGA + 10, 0);
        touch("grown over, the page before", m + GIGA - 4096, 0);
        set_length(fd, 4096);
        touch("cut back, a page it had", m + GIGA + 8192, 0);
        line("mprotect all to none", sc(SYS_mprotect, m, TERA, 0));
        touch("no access, first byte", m, 0);
        touch("no access, the last byte", m + TERA - 1, 0);
        line("mprotect all back to read", sc(SYS_mprotect, m, TERA, PROT_R));
        touch("readable again, first byte", m, 0);
        touch("readable again, the last byte", m + TERA - 1, 0);
        // A page far out made writable before the file reaches it, then a
        // fork: the child's store is its own in a private map, the file's
        // in a shared one.
        if (shared) {
            line("mprotect all to read-write", sc(SYS_mprotect, m, TERA, PROT_R | PROT_W));
        } else {
            line("mprotect a far page to read-write", sc(SYS_mprotect, m + 2 * GIGA, 4096, PROT_R | PROT_W));
        }
        touch("store past the end", m + 2 * GIGA, 1);
        write_at(fd, "F", 1, 2 * GIGA);
        long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        if (pid == 0) {
            store_byte(m + 2 * GIGA, 'c');
            sc(SYS_exit_group, load_byte(m + 2 * GIGA));
        }
        int st = 0;
        sc(SYS_wait4, pid, &st, 0, 0);
        line("the child read its store", ((st >> 8) & 0xff) == 'c');
        touch("the parent reads", m + 2 * GIGA, 0);
        char got = 0;
        sc(67 /* pread64 */, fd, &got, 1, 2 * GIGA);
        line("the file holds", got);
        if (shared) store_byte(m, 'S');
        sc(67, fd, &got, 1, 0);
        line("a shared store reaches the file", got == 'S');
        write_at(fd, "a", 1, 0);
        set_length(fd, 4096);
        line("munmap the upper half", sc(SYS_munmap, m + TERA / 2, TERA / 2));
        touch("unmapped", m + TERA / 2, 0);
        touch("below it", m + TERA / 2 - 1, 0);
        line("mremap grows back in place", sc(SYS_mremap, m, TERA / 2, TERA, 0) == (long)m);
        touch("grown, the last byte", m + TERA - 1, 0);
        write_at(fd, "R", 1, TERA / 2 + 5);
        touch("grown, a byte the file grew over", m + TERA / 2 + 5, 0);
        set_length(fd, 4096);
        line("mremap shrinks to two pages", sc(SYS_mremap, m, TERA, 8192, 0) == (long)m);
        touch("shrunk, first byte", m, 0);
        touch("shrunk, the next page", m + 4096, 0);
        touch("shrunk, past it", m + 8192, 0);
        line("munmap", sc(SYS_munmap, m, 8192));
        touch("unmapped, first byte", m, 0);
    }
    // A sparse file of a terabyte, mapped whole.
    puts_("sparse:\n");
    set_length(fd, TERA);
    char* m = (char*)sc(SYS_mmap, 0, TERA, PROT_R, MAP_SHARED_, fd, 0);
    base = m;
    line("mapped", (long)m > 0 && ((long)m & 4095) == 0);
    touch("first byte", m, 0);
    touch("the last byte", m + TERA - 1, 0);
    write_at(fd, "T", 1, TERA / 2);
    touch("a byte written half way", m + TERA / 2, 0);
    // A page the file holds in memory that the process never touched.
    write_at(fd, "Q", 1, TERA / 4);
    unsigned char in_core[2] = {9, 9};
    line("mincore", sc(232 /* mincore */, m + TERA / 4 - 4096, 8192, in_core));
    line("a page never written, resident", in_core[0]);
    line("a page written by another descriptor, resident", in_core[1]);
    set_length(fd, TERA / 2);
    touch("cut to half, a page near the end", m + TERA - 8192, 0);
    line("munmap", sc(SYS_munmap, m, TERA));
    sc(SYS_close, fd);
    remove_file(path);
    return 0;
}
