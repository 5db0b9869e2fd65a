// Maps laid over, beside and below others, where a file map's pages past
// the file's end are not all made when it is mapped:
// - a shared file map just below the stack reads the file's bytes there
//   (near the stack and further below it than the stack may grow), and a
//   store through it reaches the file;
// - a map laid over part of a read-only file's shared map (an anonymous
//   page, a large anonymous range without access) is the new map's alone:
//   it can be made writable, and /proc/self/maps lists it as anonymous;
// - a shared map reads what the file grows over, on the line of the pages
//   made with it and far out, where a child touches it first;
// - a large map without access laid over written memory has no access;
// - a static array of hundreds of megabytes is one listed map, also while
//   its pages are touched between the reads of the listing;
// - mremap refuses to grow a range of two maps (two files, or one file's
//   pages out of order) and grows one map, listed whole afterwards.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, MAP_SHARED_ = 1, MAP_PRIVATE_ = 2, MAP_FIXED_ = 0x10, MAP_ANON_ = 0x20 };
#define MIB (1ul << 20)


static long map(unsigned long at, unsigned long len, int prot, int flags, long fd) {
    return sc(SYS_mmap, at, len, prot, flags, fd, 0);
}
static long map_at(unsigned long at, unsigned long len, int prot, int flags, long fd, unsigned long off) {
    return sc(SYS_mmap, at, len, prot, flags | MAP_FIXED_, fd, off);
}

static char text[1 << 16];
static long text_len;

// /proc/self/maps, read `chunk` bytes at a time; `between` runs between
// the reads.
static void read_maps(long chunk, void (*between)(void)) {
    long fd = sc(56 /* openat */, -100, "/proc/self/maps", 0, 0);
    long n = 0, got;
    while (n < (long)sizeof text - 1) {
        long want = (long)sizeof text - 1 - n < chunk ? (long)sizeof text - 1 - n : chunk;
        if ((got = sc(SYS_read, fd, text + n, want)) <= 0) break;
        n += got;
        if (between) between();
    }
    sc(SYS_close, fd);
    text_len = n > 0 ? n : 0;
    text[text_len] = 0;
}

struct maps_line {
    unsigned long from, to;
    char perms[5];
    int named;
};

static unsigned long hex_at(const char** c, char end) {
    unsigned long v = 0;
    for (; **c && **c != end; (*c)++) v = v * 16 + (unsigned long)(**c <= '9' ? **c - '0' : **c - 'a' + 10);
    if (**c) (*c)++;
    return v;
}

// The next line of the listing at *c; 0 at its end.
static int next_line(const char** c, struct maps_line* l) {
    if (!**c) return 0;
    l->from = hex_at(c, '-');
    l->to = hex_at(c, ' ');
    for (int i = 0; i < 4; i++) l->perms[i] = **c ? *(*c)++ : '?';
    l->perms[4] = 0;
    // offset, device, inode, then the name, if any.
    for (int field = 0; field < 3 && **c && **c != '\n'; field++) {
        while (**c == ' ') (*c)++;
        while (**c && **c != ' ' && **c != '\n') (*c)++;
    }
    while (**c == ' ') (*c)++;
    l->named = **c && **c != '\n';
    while (**c && **c != '\n') (*c)++;
    if (**c) (*c)++;
    return 1;
}

// "label: perms anonymous|file" of the listed map that holds addr.
static void listed_at(const char* label, unsigned long addr) {
    read_maps(sizeof text, 0);
    puts_(label);
    struct maps_line l;
    for (const char* c = text; next_line(&c, &l);) {
        if (l.from <= addr && addr < l.to) {
            puts_(": ");
            puts_(l.perms);
            puts_(l.named ? " file\n" : " anonymous\n");
            return;
        }
    }
    puts_(": not listed\n");
}

// The length of the listed map that starts at m, else 0.
static unsigned long listed_length(unsigned long m) {
    read_maps(sizeof text, 0);
    struct maps_line l;
    for (const char* c = text; next_line(&c, &l);)
        if (l.from == m) return l.to - l.from;
    return 0;
}

static long file_of(const char* path, unsigned long length) {
    long fd = open_empty(path);
    char page[4096];
    for (int i = 0; i < 4096; i++) page[i] = (char)('a' + i % 26);
    write_at(fd, page, sizeof page, 0);
    if (length > 4096) set_length(fd, length);
    return fd;
}

static char big[300 * MIB];
static unsigned long big_touches;

static void touch_big_page(void) {
    big_touches++;
    big[big_touches * 37 * 4096 % sizeof big] = 1;
}

int main(void) {
    static const int sigs[] = {7, 11, 0};
    catch_signals(step_over_fault, sigs);

    puts_("below the stack:\n");
    {
        long fd = file_of("layers.a", 4096);
        char* m = (char*)map_at(0xff000000ul, 15 * MIB, PROT_R | PROT_W, MAP_SHARED_, fd, 0);
        line("mapped there", m == (char*)0xff000000ul);
        write_at(fd, "Q", 1, 14 * MIB);
        write_at(fd, "R", 1, 2 * MIB);
        touch_line("a byte the file grew over near the stack", m + 14 * MIB, 0, 0);
        touch_line("one far below the stack", m + 2 * MIB, 0, 0);
        touch_line("a store near the stack", m + 13 * MIB, 1, 'S');
        char got = 0;
        sc(67 /* pread64 */, fd, &got, 1, 13 * MIB);
        line("the file holds", got);
        sc(SYS_munmap, m, 15 * MIB);
        sc(SYS_close, fd);
        remove_file("layers.a");
    }

    puts_("laid over a read-only file's shared map:\n");
    {
        long rw = file_of("layers.b", 4096);
        long fd = sc(56 /* openat */, -100, "layers.b", 0 /* O_RDONLY */, 0);
        char* s = (char*)map(0, 1024 * MIB, PROT_R, MAP_SHARED_, fd);
        line("mapped", s != (char*)-1 && ((long)s & 4095) == 0);
        line("making it writable", sc(SYS_mprotect, s + 512 * MIB, 4096, PROT_R | PROT_W));
        line("an anonymous page over it", map_at((unsigned long)(s + 512 * MIB), 4096, PROT_R,
                                                 MAP_PRIVATE_ | MAP_ANON_, -1, 0) == (long)(s + 512 * MIB));
        line("  made writable", sc(SYS_mprotect, s + 512 * MIB, 4096, PROT_R | PROT_W));
        touch_line("  a store", s + 512 * MIB, 1, 'P');
        touch_line("  read back", s + 512 * MIB, 0, 0);
        listed_at("  listed", (unsigned long)(s + 512 * MIB));
        line("256 MiB without access over it", map_at((unsigned long)(s + 256 * MIB), 256 * MIB, 0,
                                                      MAP_PRIVATE_ | MAP_ANON_, -1, 0) == (long)(s + 256 * MIB));
        touch_line("  a load", s + 300 * MIB, 0, 0);
        line("  its first page made writable", sc(SYS_mprotect, s + 256 * MIB, 4096, PROT_R | PROT_W));
        touch_line("  a store there", s + 256 * MIB, 1, 'N');
        listed_at("  listed, its first page", (unsigned long)(s + 256 * MIB));
        listed_at("  listed, further on", (unsigned long)(s + 300 * MIB));
        listed_at("  listed, the file's map above it", (unsigned long)(s + 600 * MIB));
        touch_line("the file's first byte", s, 0, 0);
        sc(SYS_munmap, s, 1024 * MIB);
        sc(SYS_close, fd);
        sc(SYS_close, rw);
        remove_file("layers.b");
    }

    puts_("the file grows under a shared map:\n");
    {
        long fd = file_of("layers.e", 4096);
        char* m = (char*)map(0, 1024 * MIB, PROT_R | PROT_W, MAP_SHARED_, fd);
        touch_line("the first byte", m, 0, 0);
        // A page on the 2 MiB line of the pages made with the map, and
        // pages far out that a child touches first.
        write_at(fd, "L", 1, 3 * MIB / 2);
        touch_line("a byte on the first line", m + 3 * MIB / 2, 0, 0);
        long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        if (pid == 0) {
            write_at(fd, "X", 1, 100 * MIB);
            long got = load_byte(m + 100 * MIB);
            store_byte(m + 100 * MIB - 1, 'Y');
            sc(SYS_exit_group, got);
        }
        int st = 0;
        sc(SYS_wait4, pid, &st, 0, 0);
        line("the child read", (st >> 8) & 0xff);
        touch_line("the parent reads its store", m + 100 * MIB - 1, 0, 0);
        char got = 0;
        sc(67 /* pread64 */, fd, &got, 1, 100 * MIB - 1);
        line("the file holds", got);
        sc(SYS_munmap, m, 1024 * MIB);
        sc(SYS_close, fd);
        remove_file("layers.e");
    }

    puts_("without access over written memory:\n");
    {
        char* r = (char*)map(0, 512 * MIB, 0, MAP_PRIVATE_ | MAP_ANON_, -1);
        char* w = (char*)map_at((unsigned long)r, 4096, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1, 0);
        touch_line("a store", w, 1, 'D');
        line("256 MiB without access over it",
             map_at((unsigned long)r, 256 * MIB, 0, MAP_PRIVATE_ | MAP_ANON_, -1, 0) == (long)r);
        touch_line("  a load", w, 0, 0);
        sc(SYS_munmap, r, 512 * MIB);
    }

    puts_("a static array of 300 MiB:\n");
    {
        big[0] = 1;
        big[sizeof big - 1] = 1;
        const unsigned long first = ((unsigned long)big + 4095) & ~4095ul, end = (unsigned long)big + sizeof big;
        read_maps(64, touch_big_page);
        int covering = 0, in_order = 1;
        unsigned long last_end = 0;
        struct maps_line l;
        for (const char* c = text; next_line(&c, &l);) {
            if (l.from < last_end) in_order = 0;
            last_end = l.to;
            if (l.from <= first && end <= l.to) {
                covering++;
                puts_("  listed as ");
                puts_(l.perms);
                puts_(l.named ? " file\n" : " anonymous\n");
            }
        }
        line("  maps holding it, read while touched", covering);
        line("  lines in order", in_order);
    }

    puts_("mremap:\n");
    {
        long a = file_of("layers.c", 4096), b = file_of("layers.d", 4096);
        static const struct {
            const char* name;
            int second_file;
            unsigned long second_offset;
        } pairs[] = {
            {"two files side by side", 1, 4 * MIB},
            {"one file, its pages out of order", 0, 8 * MIB},
        };
        for (unsigned i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
            char* t = (char*)map(0, 32 * MIB, 0, MAP_PRIVATE_ | MAP_ANON_, -1);
            map_at((unsigned long)t, 4 * MIB, PROT_R, MAP_SHARED_, a, 0);
            map_at((unsigned long)(t + 4 * MIB), 4 * MIB, PROT_R, MAP_SHARED_, pairs[i].second_file ? b : a,
                   pairs[i].second_offset);
            sc(SYS_munmap, t + 8 * MIB, 24 * MIB);
            puts_("  ");
            puts_(pairs[i].name);
            line(", grown", sc(SYS_mremap, t, 8 * MIB, 16 * MIB, 0));
            sc(SYS_munmap, t, 32 * MIB);
        }
        // (Short files: the map's tail lies past the end.)
        for (int len = 0; len < 2; len++) {
            set_length(a, len ? 16 * MIB : 4096);
            char* u = (char*)map(0, 16 * MIB, 0, MAP_PRIVATE_ | MAP_ANON_, -1);
            map_at((unsigned long)u, 8 * MIB, PROT_R, MAP_SHARED_, a, 0);
            sc(SYS_munmap, u + 8 * MIB, 8 * MIB);
            puts_(len ? "  one map of a long file" : "  one map of a short file");
            line(", grown in place", sc(SYS_mremap, u, 8 * MIB, 16 * MIB, 0) == (long)u);
            puts_("  listed as a map of ");
            put_hex(listed_length((unsigned long)u));
            puts_("\n");
            touch_line("  its first byte", u, 0, 0);
            sc(SYS_munmap, u, 16 * MIB);
        }
        sc(SYS_close, a);
        sc(SYS_close, b);
        remove_file("layers.c");
        remove_file("layers.d");
    }
    return 0;
}
