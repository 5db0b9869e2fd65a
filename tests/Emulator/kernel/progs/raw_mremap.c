// mremap that moves a map: grown where the next pages are taken, to a
// place the kernel picks or to one asked for (over what was there), the
// map's pages keeping their bytes and kinds:
// - anonymous pages, also shared with a forked child (copy-on-write) and
//   written after the fork, and reserved pages of a large map (also one
//   whose last page was written, which grows without being charged);
// - code, which runs at the new place, and not at the old place once
//   something else is mapped there;
// - a private and a shared file map (a store through the moved shared map
//   reaches the file), and one whose far pages have no entries yet;
// - a shared anonymous map still shared with a child after the move, and a
//   large reserve-less one shared with a child in pages nobody touched
//   before the fork; one grown, whose grown part is past its object's end
//   (SIGBUS);
// - the old place is gone (a load faults, mincore says ENOMEM, the listing
//   of maps has it at its new place only), also for another thread that
//   read it just before;
// - the errors, as Linux gives them.
// With the argument "linux", the cases qemu-user does not do as Linux
// does: the vdso moved (a signal handler still returns through it),
// MREMAP_DONTUNMAP and a second mapping of a shared map (also of a large
// reserve-less one, one longer than its object, and of a file map whose far
// pages have no entries).
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, PROT_X = 4, MAP_SHARED_ = 1, MAP_PRIVATE_ = 2, MAP_FIXED_ = 0x10, MAP_ANON_ = 0x20 };
enum { MAP_NORESERVE_ = 0x4000 };
enum { MAYMOVE = 1, FIXED = 2, DONTUNMAP = 4 };
#define MIB (1ul << 20)
#define PG 4096ul


static long map(unsigned long len, int prot, int flags, long fd) { return sc(SYS_mmap, 0, len, prot, flags, fd, 0); }
static long map_at(unsigned long at, unsigned long len, int prot, int flags, long fd) {
    return sc(SYS_mmap, at, len, prot, flags | MAP_FIXED_, fd, 0);
}
static long remap(void* at, unsigned long old_len, unsigned long new_len, long flags, unsigned long to) {
    return sc(SYS_mremap, at, old_len, new_len, flags, to);
}
static void fill(char* p, unsigned long len, char first) {
    for (unsigned long i = 0; i < len; i += PG) p[i] = (char)(first + i / PG);
}
// How many of the pages of [p, p + len) do not hold what fill wrote.
static long unlike(const char* p, unsigned long len, char first) {
    long n = 0;
    for (unsigned long i = 0; i < len; i += PG) n += p[i] != (char)(first + i / PG);
    return n;
}
// A map of len bytes whose next page is taken by a map of its own, so that
// a grow cannot stay in place. (Both are laid over a range the kernel
// picked: qemu-user may keep its own memory next to the guest's maps.)
static char* map_blocked(unsigned long len, int prot, int flags, long fd) {
    char* base = (char*)map(len + PG, 0, MAP_PRIVATE_ | MAP_ANON_, -1);
    sc(SYS_mprotect, base + len, PG, PROT_R);
    return (char*)map_at((unsigned long)base, len, prot, flags, fd);
}
static long mincore_of(void* p) {
    unsigned char v;
    return sc(232 /* mincore */, p, PG, &v);
}

static char text[1 << 16];

// The line of /proc/self/maps that holds addr: its length (0 where none
// does) and its permissions.
static unsigned long listed_map(unsigned long addr, char perms[5]) {
    read_text("/proc/self/maps", text, sizeof text);
    for (const char* c = text; *c;) {
        unsigned long from = read_hex(&c);
        if (*c) c++;
        unsigned long to = read_hex(&c);
        if (*c) c++;
        if (from <= addr && addr < to) {
            for (int i = 0; i < 4; i++) perms[i] = c[i];
            perms[4] = 0;
            return to - from;
        }
        while (*c && *c != '\n') c++;
        if (*c) c++;
    }
    return 0;
}

// "label: perms" of the listed map that holds addr (and its length, with
// `length`), or "not listed".
static void listed_at(const char* label, unsigned long addr, int length) {
    char perms[5];
    const unsigned long len = listed_map(addr, perms);
    puts_(label);
    if (!len) {
        puts_(": not listed\n");
        return;
    }
    puts_(": ");
    puts_(perms);
    if (length) {
        puts_(" ");
        put_hex(len);
    }
    puts_("\n");
}

static long file_of(const char* path, unsigned long length) {
    long fd = open_empty(path);
    static char page[PG];
    for (unsigned long at = 0; at < length; at += PG) {
        for (unsigned i = 0; i < PG; i++) page[i] = (char)('a' + at / PG);
        write_at(fd, page, PG, at);
    }
    return fd;
}

static long file_byte(long fd, unsigned long at) {
    char got = 0;
    sc(67 /* pread64 */, fd, &got, 1, at);
    return got;
}

// A child that waits for the parent's word on a pipe, then reports the byte
// at p as its exit status.
static long child_reading(volatile char* p, long* pipe_w) {
    int fds[2];
    sc(SYS_pipe2, fds, 0);
    long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (pid == 0) {
        char c;
        sc(SYS_read, fds[0], &c, 1);
        sc(SYS_exit_group, load_byte(p));
    }
    sc(SYS_close, fds[0]);
    *pipe_w = fds[1];
    return pid;
}
static long child_status(long pid, long pipe_w) {
    sc(SYS_write, pipe_w, "go", 1);
    sc(SYS_close, pipe_w);
    int st = 0;
    sc(SYS_wait4, pid, &st, 0, 0);
    return (st >> 8) & 0xff;
}

static volatile int reader_started, reader_moved, reader_done;
static volatile char* reader_at;
static volatile long reader_sig, reader_after;

static void reader(void) {
    reader_started = 1;
    sc(SYS_futex, &reader_started, 1 /* WAKE */, 1);
    for (;;) {
        step_sig = 0;
        load_byte(reader_at);
        if (step_sig) {
            reader_sig = step_sig;
            break;
        }
        // (Loads begun once the move is over must fault.)
        if (reader_moved && ++reader_after > 100000) break;
    }
    reader_done = 1;
    sc(SYS_futex, &reader_done, 1 /* WAKE */, 1);
    sc(SYS_exit, 0);
}

static void moves(void) {
    puts_("grown where the next page is taken:\n");
    {
        char* m = map_blocked(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        fill(m, 2 * PG, 'a');
        line("  in place only", remap(m, 2 * PG, 16 * PG, 0, 0));
        char* n = (char*)remap(m, 2 * PG, 16 * PG, MAYMOVE, 0);
        line("  moved", n != m && n != (char*)-12);
        line("  pages unlike before", unlike(n, 2 * PG, 'a'));
        touch_line("  its grown part", n + 15 * PG, 0, 0);
        touch_line("  a store there", n + 15 * PG, 1, 'g');
        touch_line("  the old place", m, 0, 0);
        line("  mincore of the old place", mincore_of(m));
        listed_at("  listed at the new place", (unsigned long)n, 0);
        listed_at("  at the old place", (unsigned long)m, 0);
        line("  shrunk in place", remap(n, 16 * PG, PG, 0, 0) == (long)n);
        touch_line("  past it", n + PG, 0, 0);
        sc(SYS_munmap, n, PG);
        sc(SYS_munmap, m + 2 * PG, PG);
    }

    puts_("file maps moved:\n");
    {
        long fd = file_of("mremap.a", 4 * PG);
        static const struct {
            const char* name;
            int flags;
        } kinds[] = {{"  private", MAP_PRIVATE_}, {"  shared", MAP_SHARED_}};
        for (unsigned k = 0; k < 2; k++) {
            puts_(kinds[k].name);
            puts_(":\n");
            char* m = map_blocked(2 * PG, PROT_R | PROT_W, kinds[k].flags, fd);
            touch_line("    a store before", m + PG, 1, 'A' + k);
            char* n = (char*)remap(m, 2 * PG, 4 * PG, MAYMOVE, 0);
            line("    moved", n != m && n != (char*)-12);
            touch_line("    its first page", n, 0, 0);
            touch_line("    the store before", n + PG, 0, 0);
            touch_line("    its grown part, the file's", n + 3 * PG, 0, 0);
            touch_line("    a store after", n + 2 * PG, 1, 'X' + k);
            line("    the file holds, before", file_byte(fd, PG));
            line("    the file holds, after", file_byte(fd, 2 * PG));
            touch_line("    the old place", m, 0, 0);
            listed_at("    listed at the new place", (unsigned long)n, 1);
            sc(SYS_munmap, n, 4 * PG);
            sc(SYS_munmap, m + 2 * PG, PG);
        }
        // A long map of a short file: its pages past the end have no
        // entries until the file reaches them.
        char* m = map_blocked(64 * MIB, PROT_R | PROT_W, MAP_SHARED_, fd);
        write_at(fd, "F", 1, 40 * MIB);
        char* n = (char*)remap(m, 64 * MIB, 128 * MIB, MAYMOVE, 0);
        puts_("  a long map of a short file:\n");
        line("    moved", n != m && n != (char*)-12);
        touch_line("    a byte the file grew over", n + 40 * MIB, 0, 0);
        touch_line("    one past the file's end", n + 50 * MIB, 0, 0);
        write_at(fd, "G", 1, 100 * MIB);
        touch_line("    in the grown part, after the file grew", n + 100 * MIB, 0, 0);
        touch_line("    a store far in", n + 40 * MIB + 1, 1, 'H');
        line("    the file holds", file_byte(fd, 40 * MIB + 1));
        listed_at("    listed at the new place", (unsigned long)n, 1);
        sc(SYS_munmap, n, 128 * MIB);
        sc(SYS_munmap, m + 64 * MIB, PG);
        sc(SYS_close, fd);
        remove_file("mremap.a");
    }

    puts_("shared anonymous maps grown:\n");
    {
        // The object keeps the size it was made with: what the map grows
        // by has no bytes.
        char* s = map_blocked(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        fill(s, 2 * PG, 'o');
        char* n = (char*)remap(s, 2 * PG, 4 * PG, MAYMOVE, 0);
        line("  moved", n != s && n != (char*)-12);
        line("  pages unlike before", unlike(n, 2 * PG, 'o'));
        touch_line("  its grown part", n + 2 * PG, 0, 0);
        touch_line("  a store there", n + 3 * PG, 1, 'O');
        listed_at("  listed at the new place", (unsigned long)n, 1);
        sc(SYS_munmap, n, 4 * PG);
        sc(SYS_munmap, s + 2 * PG, PG);
        // (Its grown part is of its kind: one map.)
        s = map_blocked(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_ | MAP_NORESERVE_, -1);
        n = (char*)remap(s, 2 * PG, 4 * PG, MAYMOVE, 0);
        listed_at("  one made without reserve, grown, listed", (unsigned long)n, 1);
        sc(SYS_munmap, n, 4 * PG);
        sc(SYS_munmap, s + 2 * PG, PG);
        char* a = (char*)map(4 * PG, 0, MAP_PRIVATE_ | MAP_ANON_, -1);
        map_at((unsigned long)a, 2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        sc(SYS_munmap, a + 2 * PG, 2 * PG);
        line("  grown in place", remap(a, 2 * PG, 4 * PG, 0, 0) == (long)a);
        touch_line("  its first page", a, 1, 'i');
        touch_line("  its grown part", a + 3 * PG, 0, 0);
        sc(SYS_munmap, a, 4 * PG);
    }

    puts_("reserved pages moved:\n");
    {
        char* r = map_blocked(256 * MIB, 0, MAP_PRIVATE_ | MAP_ANON_, -1);
        sc(SYS_mprotect, r, 256 * MIB, PROT_R | PROT_W);
        touch_line("  a store", r + 100 * MIB, 1, 'R');
        char* n = (char*)remap(r, 256 * MIB, 512 * MIB, MAYMOVE, 0);
        line("  moved", n != r && n != (char*)-12);
        touch_line("  the store", n + 100 * MIB, 0, 0);
        touch_line("  a page never touched", n + 200 * MIB, 0, 0);
        touch_line("  a store there", n + 200 * MIB, 1, 'T');
        touch_line("  read back", n + 200 * MIB, 0, 0);
        touch_line("  in the grown part", n + 400 * MIB, 1, 'U');
        touch_line("  the old place", r + 100 * MIB, 0, 0);
        listed_at("  listed at the new place", (unsigned long)n, 0);
        sc(SYS_munmap, n, 512 * MIB);
        sc(SYS_munmap, r + 256 * MIB, PG);
        // Larger than the anonymous memory a process may have: its grown
        // part is reserved as the rest is, though its last page was written.
        char* g = (char*)map(1024 * MIB, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_ | MAP_NORESERVE_, -1);
        touch_line("  the last byte of a 1 GiB map, a store", g + 1024 * MIB - 1, 1, 'L');
        char* h = (char*)remap(g, 1024 * MIB, 2048 * MIB, MAYMOVE, 0);
        line("  grown to 2 GiB", (long)h > 0);
        touch_line("  the byte stored", h + 1024 * MIB - 1, 0, 0);
        touch_line("  a store into the grown part's last byte", h + 2048 * MIB - 1, 1, 'M');
        touch_line("  read back", h + 2048 * MIB - 1, 0, 0);
        sc(SYS_munmap, (long)h > 0 ? h : g, (long)h > 0 ? 2048 * MIB : 1024 * MIB);
    }

    puts_("code moved:\n");
    {
        // (A store into a page code ran from is seen by the next call.)
        char* m = map_blocked(PG, PROT_R | PROT_W | PROT_X, MAP_PRIVATE_ | MAP_ANON_, -1);
        volatile unsigned* code = (volatile unsigned*)m;
        code[0] = 0x52800060;  // mov w0, #3
        code[1] = 0xd65f03c0;  // ret
        line("  ran", ((long (*)(void))m)());
        char* k = (char*)map(PG, PROT_R | PROT_W | PROT_X, MAP_PRIVATE_ | MAP_ANON_, -1);
        ((volatile unsigned*)k)[0] = 0x528000a0;  // mov w0, #5
        ((volatile unsigned*)k)[1] = 0xd65f03c0;
        char* n = (char*)remap(m, PG, 2 * PG, MAYMOVE, 0);
        line("  moved", n != m && n != (char*)-12);
        line("  ran at the new place", ((long (*)(void))n)());
        ((volatile unsigned*)n)[0] = 0x52800080;  // mov w0, #4
        line("  after a store there", ((long (*)(void))n)());
        // Other code moved to where it was runs as itself (nothing stores
        // to the old place, which could drop what was translated there).
        line("  other code moved to the old place",
             remap(k, PG, PG, MAYMOVE | FIXED, (unsigned long)m) == (long)m ? ((long (*)(void))m)() : -1);
        sc(SYS_munmap, m, 2 * PG);
        sc(SYS_munmap, n, 2 * PG);
    }

    puts_("fixed:\n");
    {
        char* a = (char*)map(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        char* b = (char*)map(3 * PG, PROT_R, MAP_PRIVATE_ | MAP_ANON_, -1);
        fill(a, 2 * PG, 'a');
        line("  over another map", remap(a, 2 * PG, 2 * PG, MAYMOVE | FIXED, (unsigned long)b) == (long)b);
        line("  its pages unlike before", unlike(b, 2 * PG, 'a'));
        touch_line("  a store (it is writable)", b, 1, 'w');
        touch_line("  the other map's last page", b + 2 * PG, 0, 0);
        touch_line("  the old place", a, 0, 0);
        char* c = (char*)map(4 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        fill(c, 4 * PG, 'c');
        line("  shrunk while moved", remap(c, 4 * PG, PG, MAYMOVE | FIXED, (unsigned long)a) == (long)a);
        touch_line("  its page", a, 0, 0);
        touch_line("  the next", a + PG, 0, 0);
        touch_line("  the old place's last page", c + 3 * PG, 0, 0);
        line("  grown while moved", remap(a, PG, 4 * PG, MAYMOVE | FIXED, (unsigned long)c) == (long)c);
        touch_line("  its page", c, 0, 0);
        touch_line("  its grown part", c + 3 * PG, 0, 0);
        sc(SYS_munmap, b, 3 * PG);
        sc(SYS_munmap, c, 4 * PG);
    }

    puts_("errors:\n");
    {
        char* m = (char*)map(4 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        sc(SYS_mprotect, m + 2 * PG, PG, PROT_R);
        sc(SYS_munmap, m + 3 * PG, PG);
        char* s = (char*)map(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        // (A map made without reserve is a map of its own beside another.)
        char* k = (char*)map(4 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        map_at((unsigned long)k + 2 * PG, 2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_ | MAP_NORESERVE_, -1);
        const struct {
            const char* name;
            char* at;
            unsigned long old_len, new_len;
            long flags;
            unsigned long to;
        } cases[] = {
            {"an unknown flag", m, PG, PG, 8, 0},
            {"fixed without maymove", m, PG, 2 * PG, FIXED, (unsigned long)s},
            {"dontunmap without maymove", m, PG, PG, DONTUNMAP, 0},
            {"dontunmap resizing", m, PG, 2 * PG, MAYMOVE | DONTUNMAP, 0},
            {"an unaligned address", m + 1, PG, 2 * PG, MAYMOVE, 0},
            {"an unmapped address", m + 3 * PG, PG, 2 * PG, MAYMOVE, 0},
            {"two maps", m + PG, 2 * PG, 4 * PG, MAYMOVE, 0},
            {"a map and a hole", m + 2 * PG, 2 * PG, 4 * PG, MAYMOVE, 0},
            {"fixed, unaligned", m, PG, PG, MAYMOVE | FIXED, (unsigned long)s + 1},
            {"fixed, overlapping", m, 2 * PG, 2 * PG, MAYMOVE | FIXED, (unsigned long)m + PG},
            {"fixed, past the address space", m, PG, 2 * PG, MAYMOVE | FIXED, (1ul << 48) - PG},
            {"a zero length without maymove", s, 0, PG, 0, 0},
            {"a shrink of a length past the address space", m, 1ul << 50, PG, 0, 0},
            {"fixed from an unmapped address, unaligned", m + 3 * PG, PG, PG, MAYMOVE | FIXED, (unsigned long)s + 1},
            {"fixed from an unmapped address, overlapping", m + 3 * PG, PG, PG, MAYMOVE | FIXED,
             (unsigned long)m + 3 * PG},
            {"grown in place over a map", m, PG, 2 * PG, 0, 0},
            {"a map and one made without reserve", k, 4 * PG, 8 * PG, MAYMOVE, 0},
        };
        for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            puts_("  ");
            line(cases[i].name, remap(cases[i].at, cases[i].old_len, cases[i].new_len, cases[i].flags, cases[i].to));
        }
        touch_line("  the shared map after them", s, 0, 0);
        sc(SYS_munmap, m, 3 * PG);
        sc(SYS_munmap, s, 2 * PG);
        sc(SYS_munmap, k, 4 * PG);
    }

    puts_("forks:\n");
    {
        // Pages a child shares copy-on-write when the parent moves them,
        // one written by the parent since, one not.
        char* m = map_blocked(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        fill(m, 2 * PG, 'p');
        long w;
        long pid = child_reading(m + PG, &w);
        touch_line("  a store after the fork", m, 1, 'q');
        char* n = (char*)remap(m, 2 * PG, 4 * PG, MAYMOVE, 0);
        line("  moved", n != m && n != (char*)-12);
        touch_line("  a store into the shared page", n + PG, 1, 'r');
        line("  the child reads its own", child_status(pid, w));
        touch_line("  the parent's first page", n, 0, 0);
        touch_line("  the parent's second page", n + PG, 0, 0);
        // A fork after the move.
        pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        if (pid == 0) {
            long was = load_byte(n + PG);
            store_byte(n + PG, 'c');
            sc(SYS_exit_group, was);
        }
        int st = 0;
        sc(SYS_wait4, pid, &st, 0, 0);
        line("  a child after the move reads", (st >> 8) & 0xff);
        touch_line("  the parent after its store", n + PG, 0, 0);
        sc(SYS_munmap, n, 4 * PG);
        sc(SYS_munmap, m + 2 * PG, PG);

        // A shared anonymous map moved stays shared with the child.
        char* s = map_blocked(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        fill(s, 2 * PG, 's');
        pid = child_reading(s + PG, &w);
        char* t = (char*)remap(s, 2 * PG, 3 * PG, MAYMOVE, 0);
        line("  a shared map moved", t != s && t != (char*)-12);
        touch_line("  a store through it", t + PG, 1, 'S');
        line("  the child reads", child_status(pid, w));
        sc(SYS_munmap, t, 3 * PG);
        sc(SYS_munmap, s + 2 * PG, PG);

        // A large reserve-less shared map: its pages nobody touched before
        // the fork are shared too, both ways.
        char* z = (char*)map(512 * MIB, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_ | MAP_NORESERVE_, -1);
        pid = child_reading(z + 200 * MIB, &w);
        touch_line("  a large shared map, a store after the fork", z + 200 * MIB, 1, 'Z');
        line("  the child reads", child_status(pid, w));
        pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        if (pid == 0) {
            store_byte(z + 300 * MIB, 42);
            sc(SYS_exit_group, 0);
        }
        sc(SYS_wait4, pid, &st, 0, 0);
        touch_line("  the child's store, read by the parent", z + 300 * MIB, 0, 0);
        sc(SYS_munmap, z, 512 * MIB);
    }

    puts_("another thread:\n");
    {
        char* m = map_blocked(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        m[0] = 'z';
        static char stack[16384] __attribute__((aligned(16)));
        reader_at = m;
        spawn_thread(reader, stack + sizeof stack);
        wait_flag(&reader_started);
        char* n = (char*)remap(m, 2 * PG, 4 * PG, MAYMOVE, 0);
        reader_moved = 1;
        wait_flag(&reader_done);
        line("  moved", n != m && n != (char*)-12);
        line("  its load of the old place after the move: signal", reader_sig);
        touch_line("  the byte at the new place", n, 0, 0);
        sc(SYS_munmap, n, 4 * PG);
        sc(SYS_munmap, m + 2 * PG, PG);
    }
}

static volatile int handled;
static void on_signal(int s, void* info, void* uc) {
    (void)s, (void)info, (void)uc;
    handled = 1;
}

// Linux's answers that qemu-user does not give.
static void linux_only(unsigned long vdso) {
    puts_("the vdso moved:\n");
    {
        char perms[5];
        const unsigned long len = listed_map(vdso, perms);
        char* to = (char*)map(len, PROT_R, MAP_PRIVATE_ | MAP_ANON_, -1);
        line("  moved", remap((void*)vdso, len, len, MAYMOVE | FIXED, (unsigned long)to) == (long)to);
        touch_line("  the old place", (char*)vdso, 0, 0);
        // (Its handler returns through the vdso's trampoline.)
        struct ksigaction sa = {on_signal, 4 /* SA_SIGINFO */, 0, 0};
        sc(SYS_rt_sigaction, 10, &sa, 0, 8);
        sc(SYS_kill, sc(SYS_getpid), 10);
        line("  a handler returned", handled);
    }
    puts_("dontunmap:\n");
    {
        char* m = (char*)map(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        fill(m, 2 * PG, 'd');
        char* n = (char*)remap(m, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP, 0);
        line("  moved", n != m && (long)n > 0);
        line("  pages unlike before", unlike(n, 2 * PG, 'd'));
        touch_line("  the old place, zero", m + PG, 0, 0);
        touch_line("  a store there", m + PG, 1, 'x');
        touch_line("  the new place keeps its own", n + PG, 0, 0);
        listed_at("  listed at the old place", (unsigned long)m, 0);
        char* f = (char*)map(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        line("  fixed", remap(n, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP | FIXED, (unsigned long)f) == (long)f);
        touch_line("  its page", f, 0, 0);
        touch_line("  the place it left", n, 0, 0);
        char* h = (char*)map(2 * PG, PROT_R, MAP_PRIVATE_ | MAP_ANON_, -1);
        sc(SYS_munmap, h, 2 * PG);
        line("  to a free address given as a hint",
             remap(f, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP, (unsigned long)h) == (long)h);
        touch_line("  its page", h, 0, 0);
        sc(SYS_munmap, m, 2 * PG);
        sc(SYS_munmap, n, 2 * PG);
        sc(SYS_munmap, f, 2 * PG);
        sc(SYS_munmap, h, 2 * PG);
        // A shared map's old place maps the same pages as the new one.
        char* s = (char*)map(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        fill(s, 2 * PG, 's');
        char* t = (char*)remap(s, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP, 0);
        line("  a shared map, moved", t != s && (long)t > 0);
        touch_line("  the old place", s + PG, 0, 0);
        touch_line("  a store through the new place", t + PG, 1, 'S');
        touch_line("  read through the old", s + PG, 0, 0);
        touch_line("  a store through the old place", s, 1, 'T');
        touch_line("  read through the new", t, 0, 0);
        listed_at("  listed at the old place", (unsigned long)s, 0);
        sc(SYS_munmap, s, 2 * PG);
        sc(SYS_munmap, t, 2 * PG);
        // A private file map's old place maps the file again; its own
        // stores went with the move.
        long fd = file_of("mremap.d", 2 * PG);
        char* p = (char*)map(2 * PG, PROT_R | PROT_W, MAP_PRIVATE_, fd);
        store_byte(p, 'P');
        char* q = (char*)remap(p, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP, 0);
        line("  a private file map, moved", q != p && (long)q > 0);
        touch_line("  the old place, the file's", p, 0, 0);
        touch_line("  the new place keeps its store", q, 0, 0);
        touch_line("  a store at the old place", p + PG, 1, 'Q');
        line("  the file holds", file_byte(fd, PG));
        touch_line("  the new place's page", q + PG, 0, 0);
        listed_at("  listed at the old place", (unsigned long)p, 1);
        // A shared one's old place is the file's too.
        char* u = (char*)map(2 * PG, PROT_R | PROT_W, MAP_SHARED_, fd);
        char* v = (char*)remap(u, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP, 0);
        line("  a shared file map, moved", v != u && (long)v > 0);
        touch_line("  a store through the new place", v + PG, 1, 'V');
        touch_line("  read through the old", u + PG, 0, 0);
        line("  the file holds", file_byte(fd, PG));
        sc(SYS_munmap, p, 2 * PG);
        sc(SYS_munmap, q, 2 * PG);
        sc(SYS_munmap, u, 2 * PG);
        sc(SYS_munmap, v, 2 * PG);
        sc(SYS_close, fd);
        remove_file("mremap.d");
    }
    puts_("errors:\n");
    {
        // (qemu-user says ENOMEM to the first four.)
        char* m = (char*)map(PG, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_, -1);
        line("  a new length of 0", remap(m, PG, 0, MAYMOVE, 0));
        line("  a zero length of a private map", remap(m, 0, PG, MAYMOVE, 0));
        line("  a new length that rounds up to 0", remap(m, PG, 0xfffffffffffff001ul, 0, 0));
        line("  grown past the address space", remap(m, PG, 1ul << 50, MAYMOVE, 0));
        // (The new place goes first, and with it the map's first page.)
        char* s = (char*)map(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        line("  a second mapping fixed over the first page", remap(s, 0, PG, MAYMOVE | FIXED, (unsigned long)s));
        // (The lengths are compared in pages.)
        char* d = (char*)remap(m, PG, 4000, MAYMOVE | DONTUNMAP, 0);
        line("  dontunmap to a length of the same pages, moved", d != m && (long)d > 0);
        sc(SYS_munmap, m, PG);
        sc(SYS_munmap, s, 2 * PG);
        if ((long)d > 0) sc(SYS_munmap, d, PG);
    }
    puts_("a second mapping of a shared map:\n");
    {
        char* s = (char*)map(2 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        fill(s, 2 * PG, 'k');
        char* t = (char*)remap(s, 0, 2 * PG, MAYMOVE, 0);
        line("  made", t != s && (long)t > 0);
        line("  pages unlike the first", unlike(t, 2 * PG, 'k'));
        touch_line("  a store through the second", t + PG, 1, 'K');
        touch_line("  read through the first", s + PG, 0, 0);
        sc(SYS_munmap, t, 2 * PG);
        sc(SYS_munmap, s, 2 * PG);
        // Of a large reserve-less one, in pages nobody had touched.
        char* z = (char*)map(512 * MIB, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_ | MAP_NORESERVE_, -1);
        char* y = (char*)remap(z, 0, 2 * PG, MAYMOVE, 0);
        line("  of a large map, made", y != z && (long)y > 0);
        store_byte(z, 7);
        store_byte(y + PG, 9);
        touch_line("  the first's store, read through the second", y, 0, 0);
        touch_line("  the second's store, read through the first", z + PG, 0, 0);
        sc(SYS_munmap, y, 2 * PG);
        sc(SYS_munmap, z, 512 * MIB);
        // Longer than the object: past its end the pages have no bytes;
        // short of it, they are the object's, though the first map no
        // longer reaches them.
        char* o = (char*)map(4 * PG, PROT_R | PROT_W, MAP_SHARED_ | MAP_ANON_, -1);
        fill(o, 4 * PG, 'w');
        sc(SYS_munmap, o + 2 * PG, 2 * PG);
        char* l = (char*)remap(o, 0, 6 * PG, MAYMOVE, 0);
        line("  longer than the object, made", l != o && (long)l > 0);
        touch_line("  a page the first map lost", l + 3 * PG, 0, 0);
        touch_line("  a store there", l + 3 * PG, 1, 'W');
        touch_line("  a page past the object", l + 4 * PG, 0, 0);
        touch_line("  a store there", l + 5 * PG, 1, 'W');
        sc(SYS_munmap, l, 6 * PG);
        sc(SYS_munmap, o, 2 * PG);
        // Of a long map of a short file: both keep the pages past its end.
        long fd = file_of("mremap.t", 4 * PG);
        char* f = (char*)map(64 * MIB, PROT_R | PROT_W, MAP_SHARED_, fd);
        char* g = (char*)remap(f, 0, 64 * MIB, MAYMOVE, 0);
        line("  of a file map, made", g != f && (long)g > 0);
        write_at(fd, "F", 1, 40 * MIB);
        touch_line("  a byte the file grew over, through the first", f + 40 * MIB, 0, 0);
        touch_line("  through the second", g + 40 * MIB, 0, 0);
        touch_line("  a store through the second", g + 40 * MIB, 1, 'G');
        touch_line("  read through the first", f + 40 * MIB, 0, 0);
        line("  the file holds", file_byte(fd, 40 * MIB));
        sc(SYS_munmap, f, 64 * MIB);
        sc(SYS_munmap, g, 64 * MIB);
        sc(SYS_close, fd);
        remove_file("mremap.t");
    }
}

int main_args(int argc, char** argv, char** envp) {
    static const int sigs[] = {7, 11, 0};
    catch_signals(step_over_fault, sigs);
    unsigned long* aux = (unsigned long*)envp;
    while (*aux) aux++;
    unsigned long vdso = 0;
    for (aux++; aux[0]; aux += 2)
        if (aux[0] == 33 /* AT_SYSINFO_EHDR */) vdso = aux[1];
    if (argc > 1 && argv[1][0] == 'l')
        linux_only(vdso);
    else
        moves();
    return 0;
}
int main(void) { return 0; }
