// Maps at the address asked for: MAP_FIXED of a large range without a
// reserve (which the kernel may place on an aligned line when it chooses
// the address itself) lands where asked and replaces what was there, and
// MAP_FIXED_NOREPLACE refuses a range in use (EEXIST), leaving it as it
// was, and maps a free one where asked.
#include "rt.h"
RT_START

enum {
    PROT_R = 1, PROT_W = 2, MAP_PRIVATE_ = 2, MAP_FIXED_ = 0x10, MAP_ANON_ = 0x20, MAP_NORESERVE_ = 0x4000,
    MAP_FIXED_NOREPLACE_ = 0x100000,
};
#define MIB (1ul << 20)

static long map_at(unsigned long at, unsigned long len, int flags) {
    return sc(SYS_mmap, at, len, PROT_R | PROT_W, MAP_PRIVATE_ | MAP_ANON_ | flags, -1, 0);
}

int main(void) {
    // A free line of address space, with a page in use inside it, off the
    // 1 GiB line a large reserve-less map is put on when not fixed.
    long base = map_at(0, 1024 * MIB, MAP_NORESERVE_);
    sc(SYS_munmap, base, 1024 * MIB);
    const unsigned long at = ((unsigned long)base + 64 * MIB) | 0x5000;
    long free_big = map_at(at, 300 * MIB, MAP_FIXED_ | MAP_NORESERVE_);
    line("fixed large map on a free range where asked", free_big == (long)at);
    sc(SYS_munmap, free_big, 300 * MIB);
    long old = map_at(at, 4096, MAP_FIXED_);
    line("old page where asked", old == (long)at);
    *(volatile char*)at = 41;

    // Fixed, large, no reserve: exactly there, over the old page.
    long big = map_at(at, 300 * MIB, MAP_FIXED_ | MAP_NORESERVE_);
    line("fixed large map where asked", big == (long)at);
    line("its first byte", *(volatile char*)at);
    *(volatile char*)(at + 299 * MIB) = 7;
    line("its far byte", *(volatile char*)(at + 299 * MIB));
    sc(SYS_munmap, at, 300 * MIB);

    // No replace: refused over a page in use, which keeps its byte.
    old = map_at(at, 4096, MAP_FIXED_);
    *(volatile char*)at = 42;
    line("no replace over a page in use", map_at(at - 4096, 3 * 4096, MAP_FIXED_NOREPLACE_));
    line("the page's byte", *(volatile char*)at);
    long free_at = map_at(at + 8192, 4096, MAP_FIXED_NOREPLACE_);
    line("no replace on a free range where asked", free_at == (long)(at + 8192));
    line("unaligned", map_at(at + 100, 4096, MAP_FIXED_NOREPLACE_));
    return 0;
}
