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

int64_t sys_mmap64(int64_t addr, int64_t len, int64_t prot, int64_t flags, int64_t fd, int64_t offset);
int64_t sys_munmap(int64_t addr, int64_t len);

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

}  // namespace
