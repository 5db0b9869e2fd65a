// How /proc/self/maps lists maps that lie next to one another: each case
// lays maps over a free range and prints the listed lines over it (first
// page and length in pages from the range's start, permissions, offset,
// name). Private anonymous neighbours of one kind are one line (listed at
// offset 0, also after a split; maps made without reserve and stacks are
// kinds of their own); shared anonymous memory is an object of
// each mmap, named "/dev/zero (deleted)", listed with its offset in the
// object.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, PROT_X = 4, MAP_SHARED_ = 1, MAP_PRIVATE_ = 2, MAP_FIXED_ = 0x10, MAP_ANON_ = 0x20 };
enum { MAP_NORESERVE_ = 0x4000, MAP_STACK_ = 0x20000 };
enum { MAYMOVE = 1, FIXED = 2, DONTUNMAP = 4 };
#define PG 4096ul

static char text[1 << 16];

// A free range of `pages` pages with a free page on either side.
static char* area(unsigned long pages) {
    char* p = (char*)sc(SYS_mmap, 0, (pages + 2) * PG, 0, MAP_PRIVATE_ | MAP_ANON_, -1, 0);
    sc(SYS_munmap, p, (pages + 2) * PG);
    return p + PG;
}
static void put(char* at, unsigned long pages, int prot, int flags) {
    sc(SYS_mmap, at, pages * PG, prot, flags | MAP_FIXED_, -1, 0);
}
static void listed(const char* label, char* at, unsigned long pages) {
    read_text("/proc/self/maps", text, sizeof text);
    const unsigned long lo = (unsigned long)at, hi = lo + pages * PG;
    puts_(label);
    puts_(":");
    for (const char* c = text; *c;) {
        const unsigned long from = read_hex(&c);
        c++;
        const unsigned long to = read_hex(&c);
        c++;
        const char* perms = c;
        c += 5;
        const unsigned long off = read_hex(&c);
        // (Device and inode are skipped.)
        for (int field = 0; field < 2 && *c; field++) {
            while (*c == ' ') c++;
            while (*c && *c != ' ' && *c != '\n') c++;
        }
        while (*c == ' ') c++;
        const char* name = c;
        while (*c && *c != '\n') c++;
        const char* name_end = c;
        if (*c) c++;
        if (to <= lo || from >= hi) continue;
        puts_(" [");
        if (from < lo) {
            puts_("-");
            put_num((long)((lo - from) / PG));
        } else {
            put_num((long)((from - lo) / PG));
        }
        puts_("+");
        put_num((long)((to - from) / PG));
        puts_(" ");
        sc(SYS_write, 1, perms, 4);
        puts_(" ");
        put_hex(off);
        if (name_end > name) {
            puts_(" ");
            sc(SYS_write, 1, name, name_end - name);
        }
        puts_("]");
    }
    puts_("\n");
}

static void neighbours(void) {
    const int rw = PROT_R | PROT_W, pa = MAP_PRIVATE_ | MAP_ANON_, sa = MAP_SHARED_ | MAP_ANON_;
    char* a = area(4);
    put(a, 2, rw, pa);
    put(a + 2 * PG, 2, rw, pa);
    a[0] = 1;
    a[2 * PG] = 1;
    listed("two private maps", a, 4);
    a = area(4);
    put(a, 2, rw, sa);
    put(a + 2 * PG, 2, rw, sa);
    listed("two shared maps", a, 4);
    a = area(4);
    put(a, 2, rw, sa);
    put(a + 2 * PG, 2, rw, pa);
    listed("a shared map, then a private one", a, 4);
    a = area(6);
    put(a, 2, rw, pa);
    put(a + 2 * PG, 2, rw, pa | MAP_NORESERVE_);
    put(a + 4 * PG, 2, rw, pa | MAP_NORESERVE_);
    listed("a private map, then two made without reserve", a, 6);
    sc(SYS_mprotect, a, 6 * PG, PROT_R);
    sc(SYS_mprotect, a, 6 * PG, rw);
    listed("  all made read-only and writable again", a, 6);
    // (128 MiB without access: only reserved.)
    a = area(32769);
    put(a, 32768, 0, pa);
    put(a + 32768 * PG, 1, 0, pa);
    listed("a large map without access, then a page", a, 32769);
    a = area(4);
    put(a, 4, rw, pa);
    sc(SYS_mprotect, a + 2 * PG, PG, PROT_R);
    listed("a private map with a read-only page", a, 4);
    sc(SYS_mprotect, a + 2 * PG, PG, rw);
    listed("  writable again", a, 4);
    a = area(4);
    put(a, 4, rw, sa);
    sc(SYS_mprotect, a + 2 * PG, PG, PROT_R);
    listed("a shared map with a read-only page", a, 4);
    sc(SYS_mprotect, a + 2 * PG, PG, rw);
    listed("  writable again", a, 4);
}

// Linux's answers that qemu-user does not give (it lists an executable map
// and a stack as their neighbour's kind, has no second mappings, and lays
// moved maps out its own way): a map moved with its pages touched keeps the place in its
// memory it had, and is a map of its own where it lands; one never touched
// is taken as made where it lands.
static void linux_only(void) {
    const int rw = PROT_R | PROT_W, pa = MAP_PRIVATE_ | MAP_ANON_, sa = MAP_SHARED_ | MAP_ANON_;
    char* a = area(4);
    put(a, 2, rw, pa);
    put(a + 2 * PG, 2, rw | PROT_X, pa);
    listed("a private map, then an executable one", a, 4);
    a = area(4);
    put(a, 2, rw, pa);
    put(a + 2 * PG, 2, rw, pa | MAP_STACK_);
    listed("a private map, then a stack", a, 4);
    a = area(4);
    put(a, 2, rw, sa);
    sc(SYS_mremap, a, 0, 2 * PG, MAYMOVE | FIXED, a + 2 * PG);
    listed("a second mapping next to its first", a, 4);
    // (Each map to be moved is made 2 pages above the listed range, out of
    // the way of the places it is moved to.)
    a = area(8);
    put(a, 2, rw, pa);
    a[0] = 1;
    char* m = a + 6 * PG;
    put(m, 2, rw, pa);
    m[0] = 2;
    sc(SYS_mremap, m, 2 * PG, 2 * PG, MAYMOVE | FIXED, a + 2 * PG);
    listed("a map moved above a private one", a, 4);
    a = area(8);
    put(a + 2 * PG, 2, rw, pa);
    put(m = a + 6 * PG, 2, rw, pa);
    sc(SYS_mremap, m, 2 * PG, 2 * PG, MAYMOVE | FIXED, a);
    listed("a map never touched, moved below one", a, 4);
    a = area(8);
    put(a, 4, rw, pa);
    a[0] = 1;
    sc(SYS_mremap, a + 2 * PG, 2 * PG, 2 * PG, MAYMOVE | FIXED, a + 6 * PG);
    sc(SYS_mremap, a + 6 * PG, 2 * PG, 2 * PG, MAYMOVE | FIXED, a + 2 * PG);
    listed("a map's part moved away and back", a, 8);
    a = area(10);
    put(a, 2, rw, pa);
    put(m = a + 8 * PG, 2, rw, pa);
    sc(SYS_mremap, m, 2 * PG, 2 * PG, MAYMOVE | FIXED, a + 4 * PG);
    sc(SYS_mremap, a + 4 * PG, 2 * PG, 4 * PG, 0, 0);
    put(a + 2 * PG, 2, rw, pa);
    listed("a moved map grown, then a map below it", a, 8);
    a = area(8);
    put(a, 2, rw, pa);
    put(m = a + 6 * PG, 2, rw, pa);
    m[0] = 3;
    sc(SYS_mremap, m, 2 * PG, 2 * PG, MAYMOVE | DONTUNMAP, a + 2 * PG);
    listed("dontunmap to a free place above a private map", a, 4);
    a = area(10);
    put(a, 2, rw, pa);
    a[0] = 1;
    put(m = a + 8 * PG, 2, rw, pa);
    m[0] = 4;
    sc(SYS_mremap, m, 2 * PG, 2 * PG, MAYMOVE | FIXED, a + 2 * PG);
    sc(SYS_mremap, a + 2 * PG, 2 * PG, 4 * PG, 0, 0);
    listed("a touched map moved above a private one, then grown", a, 6);
    {
        // (A store while a child shares the page takes a copy of it.)
        int fds[2];
        sc(SYS_pipe2, fds, 0);
        long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
        if (pid == 0) {
            char c;
            sc(SYS_read, fds[0], &c, 1);
            sc(SYS_exit_group, 0);
        }
        a[2 * PG] = 7;
        listed("  written while a child shares it", a, 6);
        sc(SYS_write, fds[1], "x", 1);
        sc(SYS_wait4, pid, 0, 0, 0);
        sc(SYS_close, fds[0]);
        sc(SYS_close, fds[1]);
    }
    // Its pages first touched after the move are where it moved too.
    const unsigned long big = 32768;  // 128 MiB: only reserved
    a = area(2 * big + 4);
    put(a, 2, rw, pa);
    a[0] = 1;
    m = a + (big + 4) * PG;
    put(m, big, 0, pa);
    sc(SYS_mprotect, m, big * PG, rw);
    m[0] = 5;
    sc(SYS_mremap, m, big * PG, big * PG, MAYMOVE | FIXED, a + 2 * PG);
    a[102 * PG] = 6;
    listed("a large reserved map moved above a private one, then touched", a, big + 2);
}

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc > 1 && argv[1][0] == 'l')
        linux_only();
    else
        neighbours();
    return 0;
}
int main(void) { return 0; }
