#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/placement.h"
#include "guest.h"

namespace {

// The page offsets that gadgets store to all the time: the transfer count,
// the general registers, sp, pc and the flags, in a frame that starts a
// page; and the cache lines they lie in.
constexpr uintptr_t kRegsFrom = offsetof(struct jit_frame, cpu) + offsetof(struct cpu_state, dispatch_count);
constexpr uintptr_t kRegsTo = offsetof(struct jit_frame, cpu) + offsetof(struct cpu_state, nzcv) + 4;
constexpr uintptr_t kLinesFrom = kRegsFrom & ~uintptr_t{63};
constexpr uintptr_t kLinesTo = (kRegsTo + 63) & ~uintptr_t{63};

// Whether some byte of [from, from + n) lies at one of the page offsets
// in [lo, hi).
bool meets(uintptr_t from, size_t n, uintptr_t lo = kRegsFrom, uintptr_t hi = kRegsTo) {
    for (uintptr_t a = from; a < from + n; a++) {
        uintptr_t off = a & 4095;
        if (off >= lo && off < hi) return true;
    }
    return false;
}
bool meets_registers(uintptr_t from, size_t n) { return meets(from, n); }

uintptr_t hot_from(uintptr_t block) { return block + offsetof(struct code_block, retired); }

}  // namespace

TEST(JitPlacement, EveryBlockStartAndSizeMovesClearOfTheRegisters) {
    // Blocks start on a cache line; try each line of a page with hot parts
    // from one word to the longest that fits in a page from the first line
    // past the registers.
    uint32_t longest = 0;
    while (code_block_hot_bytes(longest + 1) <= 4096 - kLinesTo + kLinesFrom) longest++;
    ASSERT_GT(longest, 300u);
    const uint32_t sizes[] = {1, 2, 6, 7, 40, 100, 200, longest - 1, longest};
    for (uint32_t words : sizes) {
        size_t hot = code_block_hot_bytes(words);
        for (uintptr_t line = 0; line < 4096; line += 64) {
            uintptr_t block = 0x7f0000000000ull + line - offsetof(struct code_block, retired);
            uintptr_t shift = code_block_shift(block, hot);
            SCOPED_TRACE("words " + std::to_string(words) + ", line " + std::to_string(line));
            EXPECT_EQ(shift % 64, 0u);
            EXPECT_LE(shift, hot + 0x140);
            EXPECT_FALSE(meets_registers(hot_from(block + shift), hot));
            // A block already clear of the registers' lines stays where it is.
            if (!meets(hot_from(block), hot, kLinesFrom, kLinesTo)) EXPECT_EQ(shift, 0u);
        }
    }
    // A hot part no place keeps clear is left where it lies.
    EXPECT_EQ(code_block_shift(0x7f0000000000ull, code_block_hot_bytes(longest + 64)), 0u);
}

TEST(JitPlacement, PlacedBlocksAndFramesComeFromTheAllocator) {
    // Real allocations of many sizes (under the sanitizers a write past the
    // room asked for, or a free of a moved pointer, fails the test).
    std::vector<struct code_block*> blocks;
    for (uint32_t i = 0; i < 400; i++) {
        uint32_t words = 1 + (i * 37) % 420;
        size_t bytes = CODE_BLOCK_HEADER + (words + i % 5) * sizeof(uint64_t) + (i % 7) * 32;
        struct code_block* b = code_block_place(bytes, words);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % CODE_BLOCK_LINE, 0u);
        EXPECT_FALSE(meets_registers(hot_from(reinterpret_cast<uintptr_t>(b)), code_block_hot_bytes(words)));
        uint16_t shift = b->placement_shift;
        memset(b, 0xa5, bytes);
        b->placement_shift = shift;
        blocks.push_back(b);
    }
    for (struct code_block* b : blocks) code_block_free(b);
    struct jit_frame* f = jit_frame_new();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 4096, 0u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(f);
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof *f; i++) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    free(f);
}

TEST(JitPlacement, TranslatedBlocksLieClearOfTheRegisters) {
    // Through the generator: every block of a run (the map names the start
    // of each one's words) keeps its first line clear.  Each block here is
    // far shorter than a page, so its whole hot part fits elsewhere.
    char tmpl[] = "/tmp/fw-jit-place-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string map = std::string(tmpl) + "/map";
    setenv("ZIV_BLOCK_MAP_FILE", map.c_str(), 1);
    jit_diag_reload();
    // Eighty calls to eighty functions: some two hundred blocks, so that a
    // generator placing them anywhere puts some on the registers' lines.
    std::string calls, functions;
    for (int i = 1; i <= 80; i++) {
        calls += "        bl f" + std::to_string(i) + "\n";
        functions += "f" + std::to_string(i) + ":  add x1, x1, #" + std::to_string(i) + "\n        ret\n";
    }
    guest::Result r = guest::run_source(R"(
        .text
        .global _start
_start: mov x0, #3
        mov x1, #0
outer:
)" + calls + R"(
        subs x0, x0, #1
        b.ne outer
        and x0, x1, #0x7f
        mov x8, #93
        svc #0
)" + functions);
    unsetenv("ZIV_BLOCK_MAP_FILE");
    jit_diag_reload();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, (3 * 80 * 81 / 2) & 0x7f);
    FILE* in = fopen(map.c_str(), "r");
    ASSERT_NE(in, nullptr);
    unsigned long long start, end, words, words_end;
    int lines = 0;
    while (fscanf(in, "%llx %llx %llx %llx %*d", &start, &end, &words, &words_end) == 4) {
        lines++;
        uintptr_t block = (uintptr_t)words - CODE_BLOCK_HEADER;
        EXPECT_FALSE(meets_registers(hot_from(block), CODE_BLOCK_LINE)) << std::hex << start;
    }
    fclose(in);
    EXPECT_GT(lines, 150);
    unlink(map.c_str());
    rmdir(tmpl);
}

namespace {

// A block of `bytes` bytes filled with a pattern of its own.
struct Placed {
    struct code_block* b;
    size_t bytes;
    unsigned char fill;
};

Placed place_filled(size_t bytes, unsigned char fill) {
    uint32_t words = (uint32_t)std::min<size_t>((bytes - CODE_BLOCK_HEADER) / 8, 300);
    struct code_block* b = code_block_place(bytes, words);
    if (!b) return {nullptr, bytes, fill};
    uint16_t shift = b->placement_shift;
    memset(b, fill, bytes);
    b->placement_shift = shift;
    return {b, bytes, fill};
}

// Whether the block still holds its pattern (nothing else was placed over it).
bool intact(const Placed& p) {
    const unsigned char* c = reinterpret_cast<const unsigned char*>(p.b);
    for (size_t i = offsetof(struct code_block, placement_shift) + 2; i < p.bytes; i++)
        if (c[i] != p.fill) return false;
    return true;
}

size_t resident_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

// Whether this kernel can bring a mapping's pages in with one call.
bool host_populates_pages() {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void* m = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    const bool ok = madvise(m, page, MADV_POPULATE_WRITE) == 0;
    munmap(m, page);
    return ok;
}

}  // namespace

// Blocks of every size, from one word to some 70 KB, are each their own
// room, and so are those placed again in the memory of freed ones; once a
// program's blocks are all freed, the next program's of the same sizes
// take the same memory again.
TEST(JitPlacement, BlocksOfEverySizeAreEachTheirOwn) {
    std::vector<size_t> sizes;
    for (size_t bytes = CODE_BLOCK_HEADER + 8; bytes < 70000; bytes += bytes / 7 + 24) sizes.push_back(bytes);
    // What the second round cuts from the range beyond the first: the
    // first's blocks are all given back, so their slabs serve it.  (Other
    // tests run before this one in the same process may hold slabs of
    // their own, so where in the range the blocks land says nothing.)
    size_t taken[2] = {0, 0};
    for (int round = 0; round < 2; round++) {
        std::vector<Placed> blocks;
        for (int copy = 0; copy < 12; copy++)
            for (size_t i = 0; i < sizes.size(); i++) {
                blocks.push_back(place_filled(sizes[i], (unsigned char)(blocks.size() * 13 + 1)));
                ASSERT_NE(blocks.back().b, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().b) % CODE_BLOCK_LINE, 0u);
            }
        taken[round] = code_block_slab_bytes_taken();
        size_t broken = 0;
        for (const Placed& p : blocks) broken += !intact(p);
        EXPECT_EQ(broken, 0u) << "round " << round;
        // Freed out of order, as retired blocks are.
        for (size_t i = 1; i < blocks.size(); i += 2) code_block_free(blocks[i].b);
        for (size_t i = 0; i < blocks.size(); i += 2) code_block_free(blocks[i].b);
    }
    if (!guest::address_sanitized) {
        EXPECT_GT(taken[0], 0u);
        EXPECT_LE(taken[1], taken[0] + 65536);
    }
}

// Small blocks, the most common, share pages: a run of them takes little
// more memory than their sizes add up to, whether placed at once or placed
// again into the room of blocks freed in between.
TEST(JitPlacement, SmallBlocksShareTheirPages) {
    const size_t sizes[] = {CODE_BLOCK_HEADER + 8, 192, 256, 320, 448, 512, 640, 1024};
    for (size_t bytes : sizes) {
        SCOPED_TRACE("bytes " + std::to_string(bytes));
        std::vector<Placed> blocks;
        for (unsigned i = 0; i < 3000; i++) blocks.push_back(place_filled(bytes, (unsigned char)(i % 200 + 1)));
        // Every second block goes, and as many come again in their room.
        for (size_t i = 0; i < blocks.size(); i += 2) code_block_free(blocks[i].b);
        for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = place_filled(bytes, (unsigned char)(i % 200 + 1));
        std::vector<uintptr_t> pages;
        size_t broken = 0;
        for (const Placed& p : blocks) {
            ASSERT_NE(p.b, nullptr);
            broken += !intact(p);
            uintptr_t from = reinterpret_cast<uintptr_t>(p.b);
            for (uintptr_t a = from & ~uintptr_t{4095}; a < from + bytes; a += 4096) pages.push_back(a);
        }
        EXPECT_EQ(broken, 0u);
        std::sort(pages.begin(), pages.end());
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        const size_t need = (blocks.size() * bytes + 4095) / 4096;
        if (!guest::address_sanitized) EXPECT_LE(pages.size(), need + need / 3 + 2) << "pages for " << need << " pages of blocks";
        for (const Placed& p : blocks) code_block_free(p.b);
    }
}

// Threads translating at once place and free blocks side by side.
TEST(JitPlacement, ThreadsPlaceAndFreeBlocksAtOnce) {
    std::vector<std::thread> threads;
    std::vector<size_t> broken(6, 0), missing(6, 0);
    for (unsigned t = 0; t < 6; t++)
        threads.emplace_back([t, &broken, &missing] {
            std::vector<Placed> held;
            for (unsigned i = 0; i < 3000; i++) {
                size_t bytes = CODE_BLOCK_HEADER + 8 * (1 + (i * 131 + t * 17) % 900);
                Placed p = place_filled(bytes, (unsigned char)(t * 40 + i % 40 + 1));
                if (!p.b) {
                    missing[t]++;
                    continue;
                }
                held.push_back(p);
                if (i % 3 == 2) {
                    // One of those held goes, as blocks of a page written over.
                    size_t k = (i * 7) % held.size();
                    broken[t] += !intact(held[k]);
                    code_block_free(held[k].b);
                    held.erase(held.begin() + (long)k);
                }
            }
            for (const Placed& p : held) {
                broken[t] += !intact(p);
                code_block_free(p.b);
            }
        });
    for (std::thread& th : threads) th.join();
    for (unsigned t = 0; t < 6; t++) {
        EXPECT_EQ(broken[t], 0u) << "thread " << t;
        EXPECT_EQ(missing[t], 0u) << "thread " << t;
    }
}

// The memory of freed blocks goes back to the host, but for a little kept
// for the next program.
TEST(JitPlacement, FreedBlocksGiveTheirPagesBack) {
    if (guest::address_sanitized) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
    const size_t before = resident_bytes();
    std::vector<Placed> blocks;
    for (unsigned i = 0; i < 6000; i++) blocks.push_back(place_filled(CODE_BLOCK_HEADER + 8 * (1000 + i % 2000), 0x5a));
    const size_t placed = resident_bytes();
    ASSERT_GT(placed, before + (80u << 20));
    for (const Placed& p : blocks) code_block_free(p.b);
    EXPECT_LT(resident_bytes(), before + (32u << 20)) << "placed " << ((placed - before) >> 20) << " MiB";
}

// A program's blocks go to the pages the last one's left resident before
// any whose pages went back to the host; what is kept holds a python
// start's blocks (some 18 MiB of slabs), so that running it again
// faults none of them in.
TEST(JitPlacement, NextBlocksTakeTheKeptPagesFirst) {
    if (guest::address_sanitized) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
    for (unsigned next : {1500u, 2560u}) {  // 12 MiB, 20 MiB
        SCOPED_TRACE("blocks " + std::to_string(next));
        std::vector<Placed> blocks;
        for (unsigned i = 0; i < 6144; i++) blocks.push_back(place_filled(8000, 0x3c));  // 48 MiB
        for (const Placed& p : blocks) code_block_free(p.b);
        blocks.clear();
        const size_t before = resident_bytes();
        for (unsigned i = 0; i < next; i++) blocks.push_back(place_filled(8000, 0xc3));
        const size_t after = resident_bytes();
        size_t broken = 0;
        for (const Placed& p : blocks) broken += !intact(p);
        EXPECT_EQ(broken, 0u);
        EXPECT_LT(after, before + (3u << 20)) << "faulted in " << ((after - before) >> 20) << " MiB";
        for (const Placed& p : blocks) code_block_free(p.b);
    }
}

// A slab new to the blocks (cut from the range, or one whose pages went
// back) is in memory whole once its first block is placed, before any
// block there is written: one call brings its pages in, not a fault at
// each page's first block.
TEST(JitPlacement, FreshSlabsAreInMemoryWhole) {
    if (guest::address_sanitized) GTEST_SKIP() << "the sanitizer's allocator places the blocks";
    if (!host_populates_pages()) GTEST_SKIP() << "this kernel has no MADV_POPULATE_WRITE";
    // The empty slabs kept from earlier tests go first (their pages are in
    // memory anyway): these take every one of them.
    std::vector<struct code_block*> held;
    for (unsigned i = 0; i < 1000; i++) held.push_back(code_block_place(30000, 8));
    const size_t before = resident_bytes();
    for (unsigned i = 0; i < 64; i++) held.push_back(code_block_place(30000, 8));  // two to a slab
    const size_t after = resident_bytes();
    for (struct code_block* b : held) ASSERT_NE(b, nullptr);
    // Each block's placement wrote only its first page.
    EXPECT_GE(after, before + 30 * 65536) << "in memory: " << ((after - before) >> 10) << " KiB";
    for (struct code_block* b : held) code_block_free(b);
}
