// Anonymous guest mappings and the host memory behind them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"
#include "tests/Emulator/failing_malloc.h"

int64_t sys_mmap64(int64_t addr, int64_t len, int64_t prot, int64_t flags, int64_t fd, int64_t offset);
int64_t sys_munmap(int64_t addr, int64_t len);
int64_t sys_mremap(int64_t addr, int64_t old_len, int64_t new_len, int64_t flags, int64_t new_addr);

namespace {

constexpr uint64_t kHuge = 2ull << 20;

// The VmFlags line of the host mapping that holds `p`, or "" when none does.
std::string host_vm_flags(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = (uintptr_t)p;
    while (std::getline(smaps, line)) {
        uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (line.find("VmFlags:") == 0) {
            if (inside) return line;
            continue;
        }
        if ((head >> std::hex >> lo >> dash >> hi) && dash == '-') inside = lo <= at && at < hi;
    }
    return "";
}

bool host_has_huge_pages() { return access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0; }

// Large private writable data starts on a host huge-page line with the
// huge-page advice, the data reads back at both ends, and unmapping gives
// the whole block back; stacks, small, read-only and shared mappings stay
// on ordinary pages.
TEST(AnonMemory, LargePrivateDataGoesOnHostHugePages) {
    kt::boot();
    current = kt::init_task();
    struct mem* mem = current->mem;
    const int rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANONYMOUS;
    struct {
        const char* what;
        uint64_t len;
        int prot, flags;
        bool huge;
    } cases[] = {
        {"4 MiB data", 4 << 20, rw, priv, true},
        {"odd-sized data", (6 << 20) + 12288 + 5, rw, priv, true},
        {"exactly one huge page", kHuge, rw, priv, true},
        {"a thread stack", 8 << 20, rw, priv | MAP_STACK, false},
        {"below a huge page", kHuge - 4096, rw, priv, false},
        {"read-only", 4 << 20, PROT_READ, priv, false},
        {"shared", 4 << 20, rw, MAP_SHARED | MAP_ANONYMOUS, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t at = sys_mmap64(0, (int64_t)c.len, c.prot, c.flags, -1, 0);
        ASSERT_GT(at, 0);
        const uint64_t pages = (c.len + 4095) / 4096;
        read_wrlock(&mem->lock);
        char* first = static_cast<char*>(mem_ptr(mem, (uint64_t)at, MEM_READ));
        char* last = static_cast<char*>(mem_ptr(mem, (uint64_t)at + (pages - 1) * 4096, MEM_READ));
        read_wrunlock(&mem->lock);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(last, first + (pages - 1) * 4096) << "one host block backs the mapping";
        if (c.huge) EXPECT_EQ((uintptr_t)first % kHuge, 0u);
        if (host_has_huge_pages()) EXPECT_EQ(host_vm_flags(first).find(" hg") != std::string::npos, c.huge);
        if (c.prot & PROT_WRITE) {
            const uint64_t ends[] = {(uint64_t)at, (uint64_t)at + pages * 4096 - 8};
            for (uint64_t e : ends) {
                uint64_t v = e ^ 0x5a5a5a5a5a5a5a5aull, seen = 0;
                ASSERT_EQ(user_write(e, &v, 8), 0);
                ASSERT_EQ(user_read(e, &seen, 8), 0);
                EXPECT_EQ(seen, v);
            }
        }
        ASSERT_EQ(sys_munmap(at, (int64_t)c.len), 0);
        // Both ends of the host block are gone with the guest mapping.
        EXPECT_NE(msync(first, 4096, MS_ASYNC), 0);
        EXPECT_NE(msync(last, 4096, MS_ASYNC), 0);
    }
}

// munmap of the middle of a map only reserved, and an mremap shrink that
// unmaps its middle, answer ENOMEM where there is no memory to split the
// reservation, and leave it as it was (the middle still reserved); given the
// memory, they unmap it.
TEST(AnonMemory, UnmapsThatWouldSplitAReservationFailWholeWithoutMemory) {
#if !FAILING_MALLOC
    GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
    kt::boot();
    current = kt::init_task();
    struct mem* mem = current->mem;
    constexpr int64_t mib = 1 << 20;
    const struct {
        const char* what;
        int64_t (*call)(int64_t at);
        int64_t done;  // its answer given the memory (-1: the address)
    } cases[] = {
        {"munmap", [](int64_t at) { return sys_munmap(at + mib, mib); }, 0},
        {"mremap shrink", [](int64_t at) { return sys_mremap(at, 2 * mib, mib, 0, 0); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = sys_mmap64(0, 512 * mib, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_GT(at, 0);
        const uint64_t middle = (uint64_t)(at + mib) / 4096;
        read_wrlock(&mem->lock);
        struct reservation* whole = mem_find_reservation(mem, middle);
        read_wrunlock(&mem->lock);
        ASSERT_NE(whole, nullptr);
        malloc_budget = 0;
        const int64_t refused = c.call(at);
        malloc_budget = -1;
        EXPECT_EQ(refused, -ENOMEM);
        read_wrlock(&mem->lock);
        EXPECT_EQ(mem_find_reservation(mem, middle), whole);
        EXPECT_EQ(whole->start, (uint64_t)at / 4096);
        EXPECT_EQ(whole->count, (uint64_t)(512 * mib) / 4096);
        read_wrunlock(&mem->lock);
        EXPECT_EQ(c.call(at), c.done < 0 ? at : c.done);
        read_wrlock(&mem->lock);
        EXPECT_EQ(mem_find_reservation(mem, middle), nullptr);
        read_wrunlock(&mem->lock);
        EXPECT_EQ(sys_munmap(at, 512 * mib), 0);
    }
    // A move to a fixed place inside another reserved map, shrinking: the
    // place is cleared before the map's tail goes, so that where only one
    // of the two splits can be made the map is left whole (the place
    // cleared, as Linux clears it first).
    const int64_t a = sys_mmap64(0, 512 * mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const int64_t b = sys_mmap64(0, 512 * mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    malloc_budget = 1;
    const int64_t moved = sys_mremap(a, 2 * mib, mib, 3 /* MAYMOVE | FIXED */, b + 2 * mib);
    malloc_budget = -1;
    EXPECT_EQ(moved, -ENOMEM);
    read_wrlock(&mem->lock);
    struct reservation* kept = mem_find_reservation(mem, (uint64_t)(a + mib + mib / 2) / 4096);
    EXPECT_NE(kept, nullptr);
    if (kept) EXPECT_EQ(kept->count, (uint64_t)(512 * mib) / 4096) << "the map's tail went";
    read_wrunlock(&mem->lock);
    EXPECT_EQ(sys_munmap(a, 512 * mib), 0);
    EXPECT_EQ(sys_munmap(b, 512 * mib), 0);
#endif
}

}  // namespace
