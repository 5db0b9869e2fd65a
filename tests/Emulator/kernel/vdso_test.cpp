// The built-in vdso (its image, its symbols, programs that use it) and the
// kernel's reports to the store watch.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/jit/diag.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

int64_t sys_openat(int64_t dirfd, int64_t path_addr, int64_t flags, int64_t mode);
int64_t sys_ftruncate64(int64_t fdn, int64_t len);
int64_t sys_mmap64(int64_t addr, int64_t len, int64_t prot, int64_t flags, int64_t fd, int64_t offset);
int64_t sys_munmap(int64_t addr, int64_t len);

namespace {

uint32_t insn_at(uint32_t off, int i) {
    uint32_t w;
    memcpy(&w, vdso_data + off + 4 * i, 4);
    return w;
}

constexpr uint32_t SVC0 = 0xd4000001, RET = 0xd65f03c0;
constexpr uint32_t mov_x8(uint32_t n) { return 0xd2800008 | (n << 5); }

TEST(Vdso, ImageIsTwoAlignedPagesOfElf) {
    EXPECT_EQ(sizeof(vdso_data), 8192u);
    EXPECT_EQ((uintptr_t)vdso_data % 4096, 0u);
    EXPECT_EQ(memcmp(vdso_data, "\x7f" "ELF\x02\x01\x01", 7), 0);
    uint16_t type, machine;
    memcpy(&type, vdso_data + 16, 2);
    memcpy(&machine, vdso_data + 18, 2);
    EXPECT_EQ(type, 3);  // shared object
    EXPECT_EQ(machine, 183);
}

// Each symbol leads to its system call; unknown names and prefixes give 0.
TEST(Vdso, SymbolsLeadToTheirSystemCalls) {
    EXPECT_EQ(vdso_symbol("__kernel_rt_sigreturn"), 0x320u);
    EXPECT_EQ(insn_at(0x320, 0), mov_x8(139));
    EXPECT_EQ(insn_at(0x320, 1), SVC0);
    struct {
        const char* name;
        uint32_t nr;
    } calls[] = {{"__kernel_clock_gettime", 113}, {"__kernel_gettimeofday", 169}, {"__kernel_clock_getres", 114}};
    for (auto& c : calls) {
        uint32_t off = vdso_symbol(c.name);
        ASSERT_GT(off, 0u) << c.name;
        ASSERT_LT(off, 8192u - 12) << c.name;
        EXPECT_EQ(insn_at(off, 0), mov_x8(c.nr)) << c.name;
        EXPECT_EQ(insn_at(off, 1), SVC0) << c.name;
        EXPECT_EQ(insn_at(off, 2), RET) << c.name;
    }
    for (const char* name : {"__kernel_getcpu", "__kernel_clock", "", "LINUX_2.6.39", "linux-vdso.so.1"})
        EXPECT_EQ(vdso_symbol(name), 0u) << name;
}

// A guest that makes its vdso writable and stores into it changes only its
// own copy; unmapping it leaves the image in place.
TEST(Vdso, WritesNeverReachTheImage) {
    kt::boot();
    current = kt::init_task();
    struct mem* mem = current->mem;
    write_wrlock(&mem->lock);
    uint64_t page = pt_find_hole(mem, 2);
    ASSERT_NE(page, MEM_PAGES);
    ASSERT_EQ(pt_map(mem, page, 2, const_cast<unsigned char*>(vdso_data), 0, P_READ | P_EXEC | P_COW), 0);
    ASSERT_EQ(pt_set_flags(mem, page, 2, P_READ | P_WRITE), 0);
    write_wrunlock(&mem->lock);
    uint64_t at = page * 4096 + 0x320;
    uint32_t bad = 0, seen = 0;
    EXPECT_EQ(user_write(at, &bad, 4), 0);
    EXPECT_EQ(user_read(at, &seen, 4), 0);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(insn_at(0x320, 0), mov_x8(139));
    write_wrlock(&mem->lock);
    pt_unmap_always(mem, page, 2);
    write_wrunlock(&mem->lock);
    EXPECT_EQ(vdso_symbol("__kernel_rt_sigreturn"), 0x320u);
}

// Every guest case needs a guest that runs at all: one that does not is a
// failure, never a skipped case.
#define REQUIRE_GUEST() ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program"

// A program that finds the vdso by itself: symbols with their version, the
// time functions against the system calls, the signal trampoline, the maps.
TEST(Vdso, FreestandingProgramWalksAndCallsIt) {
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("raw_vdso"), {"raw_vdso"});
    EXPECT_EQ(r.out,
              "elf magic 1\ndynamic tables 1\nfound 4\nother version refused 1\n"
              "clock_gettime 0\nrealtime in order 1\nmonotonic in order 1\nbad clock -22\n"
              "clock_getres 0\nresolution as the call 1\ngettimeofday 0\nseconds agree 1\n"
              "handler returns to the trampoline 1\ntrampoline offset 800\n"
              "[vdso] at base\n[vvar] listed\n");
    EXPECT_EQ(r.status, 0);
}

// glibc sets the vdso up (statically linked and through ld.so) and its clock
// calls go through it.
TEST(Vdso, LibraryClockCallsUseIt) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("vdso_time", dyn), {"vdso_time"});
        EXPECT_EQ(r.out,
                  "vdso given 1\nvdso loaded 1\nmonotonic in order 1\nseconds agree 1\n"
                  "resolution as the call 1\nbad clock -1\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// ---- the store watch ----

struct WatchSettings {
    WatchSettings(uint64_t lo, uint64_t hi, uint64_t lo2 = 0, uint64_t hi2 = 0) {
        g_watch_lo = lo, g_watch_hi = hi, g_watch_lo2 = lo2, g_watch_hi2 = hi2, g_watch_field = 0;
    }
    ~WatchSettings() { g_watch_lo = g_watch_hi = g_watch_lo2 = g_watch_hi2 = g_watch_field = 0; }
};

using Hits = std::vector<std::pair<uint32_t, uint64_t>>;  // kind, address

template <class F>
Hits hits_of(F&& f) {
    uint32_t n0 = watch_ring_n;
    f();
    Hits h;
    for (uint32_t i = n0; i != watch_ring_n; i++)
        h.emplace_back(watch_ring[i % WATCH_RING_SIZE].kind, watch_ring[i % WATCH_RING_SIZE].addr);
    return h;
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        kt::boot();
        current = kt::init_task();
        buf = kt::guest_alloc(3 * 4096);
        buf = (buf + 4095) & ~4095ull;
    }
    uint64_t buf = 0;
    const uint64_t word = 0x1122334455667788ull;
};

TEST_F(Watch, OffRecordsNothing) {
    WatchSettings off(0, 0);
    EXPECT_EQ(hits_of([&] {
                  EXPECT_EQ(user_write(buf + 0x100, &word, 8), 0);
                  EXPECT_EQ(user_write_string(buf + 0x200, "text"), 0);
              }),
              Hits{});
}

// Kernel stores into a range are kind 1; write translations of the watched
// page are kind 2, wherever on the page; other pages record nothing.
TEST_F(Watch, KernelStoresAndWriteTranslations) {
    WatchSettings on(buf + 0x100, buf + 0x110);
    struct {
        uint64_t at;
        size_t size;
        Hits want;
    } cases[] = {
        {0x100, 8, {{2, buf + 0x100}, {1, buf + 0x100}}},
        {0x10f, 1, {{2, buf + 0x10f}, {1, buf + 0x10f}}},
        {0x110, 8, {{2, buf + 0x110}}},                    // just past the range
        {0x0f0, 0x20, {{2, buf + 0xf0}, {1, buf + 0x100}}},  // covers its start
        {0x1100, 8, {}},                                   // another page
    };
    for (auto& c : cases) {
        std::vector<char> bytes(c.size, 'x');
        EXPECT_EQ(hits_of([&] { EXPECT_EQ(user_write(buf + c.at, bytes.data(), c.size), 0); }), c.want)
            << std::hex << c.at;
    }
    EXPECT_EQ(hits_of([&] { EXPECT_EQ(user_write_string(buf + 0x108, "ab"), 0); }),
              (Hits{{2, buf + 0x108}, {1, buf + 0x108}, {2, buf + 0x109}, {1, buf + 0x109}, {2, buf + 0x10a},
                    {1, buf + 0x10a}}));

    struct mem* mem = current->mem;
    Hits translated = hits_of([&] {
        read_wrlock(&mem->lock);
        EXPECT_NE(mem_ptr(mem, buf + 0x800, MEM_WRITE), nullptr);
        EXPECT_NE(mem_ptr(mem, buf + 0x800, MEM_READ), nullptr);
        EXPECT_NE(mem_ptr(mem, buf + 0x1800, MEM_WRITE), nullptr);
        read_wrunlock(&mem->lock);
    });
    EXPECT_EQ(translated, (Hits{{2, buf + 0x800}}));
}

// The watched field's word is read at every hit; where it lies in a shared
// file map's page past the file's end, which has no bytes, the hit still
// goes down (with a word that says so) and the store is made.
TEST_F(Watch, FieldWithoutBytesStillRecordsTheHit) {
    kt::fresh_tmp();
    const char path[] = "/tmp/watched-field";
    ASSERT_EQ(user_write(buf, path, sizeof path), 0);
    const int64_t fd = sys_openat(-100, (int64_t)buf, 0102 /* O_RDWR | O_CREAT */, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_ftruncate64(fd, 1), 0);
    const int64_t map = sys_mmap64(0, 8192, 1 /* PROT_READ */, 1 /* MAP_SHARED */, fd, 0);
    ASSERT_GT(map, 0);
    WatchSettings on(buf + 0x100, buf + 0x110);
    g_watch_field = (uint64_t)map + 4096;
    const uint32_t n0 = watch_ring_n;
    EXPECT_EQ(user_write(buf + 0x100, &word, 8), 0);
    ASSERT_EQ(watch_ring_n - n0, 2u);
    EXPECT_EQ(watch_ring[(n0 + 1) % WATCH_RING_SIZE].addr, buf + 0x100);
    EXPECT_EQ(watch_ring[(n0 + 1) % WATCH_RING_SIZE].field, 0xdead0003u);
    g_watch_field = (uint64_t)map;
    EXPECT_EQ(user_write(buf + 0x100, &word, 8), 0);
    EXPECT_EQ(watch_ring[(watch_ring_n - 1) % WATCH_RING_SIZE].field, 0u);  // the file's byte and three past it
    sys_munmap(map, 8192);
    sys_close(fd);
}

// The second range watches its own page; a range is only armed by its end.
TEST_F(Watch, SecondRange) {
    {
        WatchSettings both(buf + 0x100, buf + 0x110, buf + 0x2010, buf + 0x2020);
        EXPECT_EQ(hits_of([&] { EXPECT_EQ(user_write(buf + 0x2018, &word, 8), 0); }),
                  (Hits{{2, buf + 0x2018}, {1, buf + 0x2018}}));
        EXPECT_EQ(hits_of([&] { EXPECT_EQ(user_write(buf + 0x1010, &word, 8), 0); }), Hits{});
    }
    WatchSettings unset_second(buf + 0x100, buf + 0x110, buf + 0x2010, 0);
    EXPECT_EQ(hits_of([&] { EXPECT_EQ(user_write(buf + 0x2018, &word, 8), 0); }), Hits{});
}

}  // namespace
