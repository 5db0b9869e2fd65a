// The guest page table, guest memory copies and the kernel utilities the
// JIT builds on (locks, byte ring, timers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Emulator/kernel/fifo.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/sync.h"
#include "Emulator/kernel/timer.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/tlb.h"
#include "Emulator/jit/zerudozu.h"
#include "guest.h"
#include "tests/Emulator/failing_malloc.h"

namespace {

struct Mem {
    struct mem m;
    Mem() { mem_init(&m); }
    ~Mem() { mem_destroy(&m); }
    void map(uint64_t page, uint64_t pages, uint32_t flags) {
        write_wrlock(&m.lock);
        ASSERT_EQ(pt_map_nothing(&m, page, pages, flags), 0);
        write_wrunlock(&m.lock);
    }
    void* ptr(uint64_t addr, int type) {
        read_wrlock(&m.lock);
        void* p = mem_ptr(&m, addr, type);
        read_wrunlock(&m.lock);
        return p;
    }
};

int reservation_count(struct mem* m) {
    int n = 0;
    for (struct reservation* r = m->reservations; r; r = r->next) n++;
    return n;
}

}  // namespace

TEST(KernelMemory, HoleSearchStaysAboveTheFirstMegabyteAndBelowTheStackArea) {
    Mem a;
    uint64_t hole = pt_find_hole(&a.m, 16);
    EXPECT_GT(hole, 256u);
    EXPECT_LT(hole + 16, 0xefffeu);
    // Fill most of the low area with a reservation: the next hole goes below it.
    write_wrlock(&a.m.lock);
    ASSERT_EQ(pt_map_lazy(&a.m, 0x1000, 0xefffd - 0x1000, P_READ | P_WRITE), 0);
    uint64_t below = pt_find_hole(&a.m, 16);
    write_wrunlock(&a.m.lock);
    EXPECT_GT(below, 256u);
    EXPECT_LE(below + 16, 0x1000u);
}

TEST(KernelMemory, UnmappingTheMiddleOfAReservationSplitsIt) {
    Mem a;
    write_wrlock(&a.m.lock);
    ASSERT_EQ(pt_map_lazy(&a.m, 0x500, 100, P_READ | P_WRITE), 0);
    pt_unmap_always(&a.m, 0x520, 10);
    EXPECT_EQ(reservation_count(&a.m), 2);
    EXPECT_NE(mem_find_reservation(&a.m, 0x51f), nullptr);
    EXPECT_EQ(mem_find_reservation(&a.m, 0x525), nullptr);
    EXPECT_NE(mem_find_reservation(&a.m, 0x52a), nullptr);
    pt_unmap_always(&a.m, 0x500, 100);
    EXPECT_EQ(reservation_count(&a.m), 0);
    write_wrunlock(&a.m.lock);
}

// A change that splits a reservation in two needs memory for the second
// piece: where there is none, the change answers -ENOMEM and leaves the
// space as it was (the pages in the middle still reserved, the reservation
// whole), never half made; given the memory, it is made whole.
TEST(KernelMemory, AChangeThatSplitsAReservationIsMadeWholeOrNotAtAll) {
#if !FAILING_MALLOC
    GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
    struct piece {
        uint64_t start, count;
        uint32_t prot;
        bool operator==(const piece& o) const { return start == o.start && count == o.count && prot == o.prot; }
    };
    auto pieces = [](struct mem* m) {
        std::vector<piece> v;
        for (struct reservation* r = m->reservations; r; r = r->next) v.push_back({r->start, r->count, r->flags & P_RWX});
        std::sort(v.begin(), v.end(), [](const piece& a, const piece& b) { return a.start < b.start; });
        return v;
    };
    constexpr uint32_t rw = P_READ | P_WRITE;
    const std::vector<piece> whole = {{0x500, 100, rw}};
    const std::vector<piece> ends = {{0x500, 0x20, rw}, {0x52a, 0x3a, rw}};
    const std::vector<piece> three = {{0x500, 0x20, rw}, {0x520, 10, P_READ}, {0x52a, 0x3a, rw}};
    const struct {
        const char* what;
        uint32_t kind;  // of the reservation (a shared one holds a block)
        int (*change)(struct mem*);
        std::vector<piece> after;
        bool middle_mapped;
    } cases[] = {
        {"the middle unmapped", 0, [](struct mem* m) { return pt_unmap_always(m, 0x520, 10); }, ends, false},
        {"the middle of a shared one unmapped", P_SHARED, [](struct mem* m) { return pt_unmap_always(m, 0x520, 10); },
         ends, false},
        {"the middle made read-only", 0,
         [](struct mem* m) { return mem_reservation_protect(m, mem_find_reservation(m, 0x520), 0x520, 10, P_READ); },
         three, false},
        {"the middle of a shared one made read-only", P_SHARED,
         [](struct mem* m) { return mem_reservation_protect(m, mem_find_reservation(m, 0x520), 0x520, 10, P_READ); },
         three, false},
        {"fresh pages mapped over the middle", 0, [](struct mem* m) { return pt_map_nothing(m, 0x520, 10, rw); },
         ends, true},
        {"the middle reserved anew", 0, [](struct mem* m) { return pt_map_lazy(m, 0x520, 10, P_READ); }, three,
         false},
    };
    for (const auto& c : cases) {
        for (long budget = 0; budget < 3; budget++) {
            SCOPED_TRACE(std::string(c.what) + ", allocations that succeed: " + std::to_string(budget));
            Mem a;
            write_wrlock(&a.m.lock);
            ASSERT_EQ(pt_map_lazy(&a.m, 0x500, 100, rw | c.kind), 0);
            struct page_data* block = a.m.reservations->pd;
            if (block) __atomic_add_fetch(&block->refcount, 1, __ATOMIC_RELAXED);  // (kept to look at)
            const int64_t charged = __atomic_load_n(&anon_page_count, __ATOMIC_RELAXED);
            malloc_budget = budget;
            const int err = c.change(&a.m);
            malloc_budget = -1;
            const bool mapped = mem_pt(&a.m, 0x525) != nullptr;
            const std::vector<piece> now = pieces(&a.m);
            // Each reservation over the block holds a reference to it.
            uint32_t holders = 1;
            for (struct reservation* r = a.m.reservations; r; r = r->next) holders += r->pd == block;
            const int64_t charge = __atomic_load_n(&anon_page_count, __ATOMIC_RELAXED) - charged;
            write_wrunlock(&a.m.lock);
            if (block) {
                EXPECT_EQ(block->refcount, holders);
                __atomic_sub_fetch(&block->refcount, 1, __ATOMIC_RELAXED);
            }
            if (err < 0) {
                EXPECT_EQ(err, -ENOMEM);
                EXPECT_TRUE(now == whole) << "a failed change left " << now.size() << " pieces";
                EXPECT_FALSE(mapped);
                EXPECT_EQ(charge, 0);
            } else {
                EXPECT_TRUE(now == c.after) << "the change left " << now.size() << " pieces";
                EXPECT_EQ(mapped, c.middle_mapped);
            }
        }
    }
#endif
}

// A page of a reservation replaced by a copy of its own (copy on write, a
// debugger's copy) replaces its entry only, whatever memory there is: the
// old block's reference and charge go, the reservation stays whole.
TEST(KernelMemory, AReservedPageReplacedByItsOwnCopyLeavesTheReservationWhole) {
#if !FAILING_MALLOC
    GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
    for (long budget = 0; budget < 2; budget++) {
        SCOPED_TRACE("allocations that succeed: " + std::to_string(budget));
        Mem a;
        write_wrlock(&a.m.lock);
        ASSERT_EQ(pt_map_lazy(&a.m, 0x500, 100, P_READ | P_WRITE), 0);
        write_wrunlock(&a.m.lock);
        char* page = static_cast<char*>(a.ptr(0x525000, MEM_WRITE));
        ASSERT_NE(page, nullptr);
        page[0] = 'r';
        write_wrlock(&a.m.lock);
        struct page_data* old = mem_pt(&a.m, 0x525)->data;
        __atomic_add_fetch(&old->refcount, 1, __ATOMIC_RELAXED);  // (kept to look at)
        const uint32_t held = old->refcount;
        const int64_t charged = __atomic_load_n(&anon_page_count, __ATOMIC_RELAXED);
        const size_t size = real_page_size > 4096 ? real_page_size : 4096;
        void* fresh = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        malloc_budget = budget;
        const int err = pt_replace_private_page(&a.m, 0x525, fresh, PAGE_KEEP_BYTES);
        malloc_budget = -1;
        const int reservations = reservation_count(&a.m);
        const bool whole = mem_find_reservation(&a.m, 0x500) == mem_find_reservation(&a.m, 0x563);
        struct pt_entry* e = mem_pt(&a.m, 0x525);
        write_wrunlock(&a.m.lock);
        EXPECT_EQ(reservations, 1);
        EXPECT_TRUE(whole);
        ASSERT_NE(e, nullptr);
        if (err < 0) {
            // Its own copy could not be made: nothing changed.
            EXPECT_EQ(e->data, old);
            EXPECT_EQ(old->refcount, held);
            munmap(fresh, size);
        } else {
            EXPECT_EQ(old->refcount, held - 1) << "the old block is still held by the entry";
            EXPECT_EQ(__atomic_load_n(&anon_page_count, __ATOMIC_RELAXED), charged);
            EXPECT_NE(e->data, old);
        }
        EXPECT_EQ(static_cast<char*>(a.ptr(0x525000, MEM_READ))[0], 'r');
        if (__atomic_sub_fetch(&old->refcount, 1, __ATOMIC_RELAXED) == 0) {
            munmap(old->data, old->size);
            free(old);
        }
    }
#endif
}

// A fork short of memory for its copy of a reservation gives the copy up
// (-ENOMEM) rather than making a child without that memory.
TEST(KernelMemory, ACopyForAForkHoldsEveryReservationOrFails) {
#if !FAILING_MALLOC
    GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
    for (long budget = 0; budget < 4; budget++) {
        SCOPED_TRACE("allocations that succeed: " + std::to_string(budget));
        Mem parent, child;
        write_wrlock(&parent.m.lock);
        for (uint64_t at : {0x500, 0x700, 0x900}) ASSERT_EQ(pt_map_lazy(&parent.m, at, 100, P_READ | P_WRITE), 0);
        malloc_budget = budget;
        const int err = pt_copy_on_write(&parent.m, &child.m, 0, MEM_PAGES);
        malloc_budget = -1;
        write_wrunlock(&parent.m.lock);
        if (err < 0)
            EXPECT_EQ(err, -ENOMEM);
        else
            EXPECT_EQ(reservation_count(&child.m), 3);
    }
#endif
}

TEST(KernelMemory, LazyReservationsCommitOnFirstTouch) {
    Mem a;
    write_wrlock(&a.m.lock);
    ASSERT_EQ(pt_map_lazy(&a.m, 0x600, 8, P_READ | P_WRITE), 0);
    write_wrunlock(&a.m.lock);
    EXPECT_EQ(mem_pt(&a.m, 0x603), nullptr);
    void* p = a.ptr(0x603123, MEM_WRITE);
    ASSERT_NE(p, nullptr);
    uint32_t v = 0xfeedface, back = 0;
    memcpy(p, &v, 4);
    EXPECT_NE(mem_pt(&a.m, 0x603), nullptr);
    memcpy(&back, a.ptr(0x603123, MEM_READ), 4);
    EXPECT_EQ(back, 0xfeedfaceu);
    EXPECT_EQ(a.ptr(0x700000, MEM_READ), nullptr);
}

TEST(KernelMemory, ForkedWriteCopiesThePrivatePageOnly) {
    Mem parent, child;
    parent.map(0x400, 1, P_READ | P_WRITE);
    parent.map(0x401, 1, P_READ | P_WRITE | P_SHARED);
    strcpy(static_cast<char*>(parent.ptr(0x400000, MEM_WRITE)), "parent");
    strcpy(static_cast<char*>(parent.ptr(0x401000, MEM_WRITE)), "shared");
    write_wrlock(&parent.m.lock);
    write_wrlock(&child.m.lock);
    pt_copy_on_write(&parent.m, &child.m, 0, MEM_PAGES);
    write_wrunlock(&child.m.lock);
    write_wrunlock(&parent.m.lock);
    // The parent's page is copy-on-write now: no write translation without the fault path.
    EXPECT_EQ(mem_mmu_translate_write_nofault(&parent.m.mmu, 0x400000), nullptr);
    strcpy(static_cast<char*>(child.ptr(0x400000, MEM_WRITE)), "child");
    strcpy(static_cast<char*>(child.ptr(0x401000, MEM_WRITE)), "both");
    EXPECT_STREQ(static_cast<char*>(parent.ptr(0x400000, MEM_READ)), "parent");
    EXPECT_TRUE(mem_pt(&parent.m, 0x400)->flags & P_COW);
    EXPECT_STREQ(static_cast<char*>(parent.ptr(0x401000, MEM_READ)), "both");
}

TEST(KernelMemory, CodeMarksRefuseWriteTranslationsUntilAStoreClearsThem) {
    Mem a;
    a.map(0x400, 1, P_READ | P_WRITE | P_EXEC);
    a.map(0x401, 1, P_READ);
    EXPECT_NE(mem_mmu_translate_write_nofault(&a.m.mmu, 0x400000), nullptr);
    EXPECT_EQ(mem_mmu_translate_write_nofault(&a.m.mmu, 0x401000), nullptr);  // read-only
    uint64_t changes = a.m.mmu.changes;
    EXPECT_EQ(mmu_mark_code_page(&a.m.mmu, 0x400), 1);
    EXPECT_EQ(mmu_mark_code_page(&a.m.mmu, 0x400), 0);
    EXPECT_EQ(mmu_mark_code_page(&a.m.mmu, 0x999), -1);
    EXPECT_GT(a.m.mmu.changes, changes);
    EXPECT_EQ(mem_mmu_translate_write_nofault(&a.m.mmu, 0x400000), nullptr);
    EXPECT_EQ(mmu_code_page_intact(&a.m.mmu, 0x400), 1);
    EXPECT_NE(a.ptr(0x400010, MEM_WRITE), nullptr);
    EXPECT_EQ(mmu_code_page_intact(&a.m.mmu, 0x400), 0);
    EXPECT_EQ(a.ptr(0x401000, MEM_WRITE), nullptr);
}

TEST(KernelMemory, CopiesRefusePagesMappedWithoutAccess) {
    Mem a;
    a.map(0x400, 1, P_READ | P_WRITE);
    a.map(0x401, 1, 0);  // a guard page
    char buf[16];
    read_wrlock(&a.m.lock);
    EXPECT_EQ(mem_read(&a.m, 0x400ff8, buf, 8), 0);
    EXPECT_EQ(mem_read(&a.m, 0x400ff8, buf, 16), 1);
    EXPECT_EQ(mem_write(&a.m, 0x401000, buf, 4, MEM_WRITE), 1);
    read_wrunlock(&a.m.lock);
}

TEST(JitMemoryGuard, GuestAccessToAPageWithoutAccessFaultsWithItsAddress) {
    guest::Process p;
    std::string log, err;
    std::string path = guest::build_program(".text\n.global _start\n_start:\n ldr x1, =0x401000\n ldr x0, [x1, #8]\n"
                                            " mov x8, #93\n svc #0\n .ltorg\n", &log);
    ASSERT_FALSE(path.empty()) << log;
    ASSERT_TRUE(p.load(path, &err)) << err;
    write_wrlock(&p.mem.lock);
    ASSERT_EQ(pt_map_nothing(&p.mem, 0x401, 1, 0), 0);
    write_wrunlock(&p.mem.lock);
    guest::Result r = guest::run(p, [](int irq, cpu_state&) { return irq == INT_GPF; });
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, 0x401008u);
    EXPECT_FALSE(r.fault_is_write);
}

// The guarded single loads the translator reads code and fixed words with:
// a host page with no bytes (a file's page past its end, also one the
// file was truncated below after the map was made) or no access answers
// false, and a good page its bytes, also a word running up to its last
// byte; a plain read of such a page still ends the process.
TEST(JitMemoryGuard, GuardedLoadsFailOnPagesWithoutBytesAndReadGoodOnes) {
    host_fault_handler_install();
    char path[] = "/tmp/guarded-load-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::vector<unsigned char> bytes(8192);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (unsigned char)(i * 7 + 3);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    // Three pages: two with the file's bytes, one past its end, then (once
    // mapped) the file cut to one page, and a page with no access after.
    auto* p = static_cast<unsigned char*>(mmap(nullptr, 4 * 4096, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(mprotect(p + 3 * 4096, 4096, PROT_NONE), 0);
    uint32_t w32 = 0;
    uint64_t w64 = 0;
    ASSERT_TRUE(host_load32(p + 4096, &w32));  // read before the cut
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    const struct {
        size_t at;
        bool bytes;  // all its bytes on the first page, the file's
    } cases[] = {
        {0, true}, {12, true}, {4088, true}, {4092, true}, {4093, false} /* runs into the cut page */,
        {4096, false}, {4096 + 100, false}, {2 * 4096, false}, {3 * 4096, false} /* no access */,
    };
    for (const auto& c : cases) {
        w32 = 0xdeadbeef;
        w64 = 0xdeadbeefdeadbeefull;
        const bool ok32 = host_load32(p + c.at, &w32);
        const bool ok64 = host_load64(p + c.at, &w64);
        const bool whole64 = c.at + 8 <= 4096;
        EXPECT_EQ(ok32, c.bytes && c.at + 4 <= 4096) << c.at;
        EXPECT_EQ(ok64, c.bytes && whole64) << c.at;
        uint32_t want32 = 0;
        uint64_t want64 = 0;
        if (c.bytes) {
            memcpy(&want32, bytes.data() + c.at, 4);
            if (whole64) memcpy(&want64, bytes.data() + c.at, 8);
        }
        if (ok32) EXPECT_EQ(w32, want32) << c.at;
        if (ok64) EXPECT_EQ(w64, want64) << c.at;
    }
    // The guard is the loads' only: any other read of such a page is the
    // host's fault still.
    EXPECT_EXIT(
        {
            volatile unsigned char* q = p + 4096;
            (void)*q;
            _exit(0);
        },
        [](int status) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
            // (The address sanitizer's own handler reports the fault and
            // exits.)
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
#endif
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
        },
        "");
    munmap(p, 4 * 4096);
    close(fd);
}

// An instruction that crosses a page (at an address that is no multiple of
// four) is fetched from both pages' bytes; a page of the two with no bytes
// (a file's page past its end) fails the fetch, whichever of them it is.
TEST(JitMemoryGuard, FetchAcrossAPageReadsBothPagesOrFails) {
    host_fault_handler_install();
    Mem a;
    auto byte_at = [](uint64_t page, unsigned at) { return (unsigned char)(page * 13 + at * 7 + 3); };
    // A host page with its bytes, or one past the end of a file one page long.
    auto with_bytes = [&](uint64_t page) {
        auto* h = static_cast<unsigned char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (unsigned i = 0; i < 4096; i++) h[i] = byte_at(page, i);
        return static_cast<void*>(h);
    };
    char path[] = "/tmp/fetch-across-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    auto without_bytes = [&] {
        auto* h = static_cast<char*>(mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0));
        munmap(h, 4096);
        return static_cast<void*>(h + 4096);
    };
    const struct {
        uint64_t page;  // the first of the two
        bool first, second;  // each with its bytes
    } pairs[] = {{0x400, true, true}, {0x500, true, false}, {0x600, false, true}};
    write_wrlock(&a.m.lock);
    for (const auto& c : pairs) {
        ASSERT_EQ(pt_map(&a.m, c.page, 1, c.first ? with_bytes(c.page) : without_bytes(), 0, P_READ | P_EXEC), 0);
        ASSERT_EQ(pt_map(&a.m, c.page + 1, 1, c.second ? with_bytes(c.page + 1) : without_bytes(), 0, P_READ | P_EXEC), 0);
    }
    write_wrunlock(&a.m.lock);
    struct tlb* t = tlb_new();
    read_wrlock(&a.m.lock);
    tlb_refresh(t, &a.m.mmu);
    for (const auto& c : pairs) {
        for (unsigned at = 0xffd; at <= 0xfff; at++) {
            const uint64_t address = (c.page << 12) + at;
            uint32_t got = 0xdeadbeef;
            const bool ok = gen_peek_next_insn(address, t, &got);
            EXPECT_EQ(ok, c.first && c.second) << std::hex << address;
            if (!ok) continue;
            unsigned char want[4];
            for (unsigned i = 0; i < 4; i++)
                want[i] = at + i < 4096 ? byte_at(c.page, at + i) : byte_at(c.page + 1, at + i - 4096);
            EXPECT_EQ(memcmp(&got, want, 4), 0) << std::hex << address << " " << got;
        }
    }
    read_wrunlock(&a.m.lock);
    tlb_free(t);
    close(fd);
}

TEST(KernelMemory, StackGrowsDownToTheLimit) {
    Mem a;
    guest::set_current_mem(&a.m);
    a.map(0xffffd, 1, P_READ | P_WRITE | P_GROWSDOWN);
    EXPECT_NE(a.ptr(0xffffd000 - 8, MEM_WRITE), nullptr);
    EXPECT_NE(mem_pt(&a.m, 0xffffc), nullptr);
    // 8 MiB limit (the test's stand-in for the task) plus 128 KiB of slack.
    EXPECT_NE(a.ptr(0xffffe000 - (8ull << 20) - 0x10000, MEM_READ), nullptr);
    EXPECT_EQ(a.ptr(0xffffe000 - (8ull << 20) - 0x30000, MEM_READ), nullptr);
    guest::set_current_mem(nullptr);
}

TEST(KernelMemory, ProtectionChangesNeedMappedOrReservedPages) {
    Mem a;
    a.map(0x400, 2, P_READ | P_WRITE);
    write_wrlock(&a.m.lock);
    EXPECT_EQ(pt_set_flags(&a.m, 0x400, 3, P_READ), -ENOMEM);
    EXPECT_EQ(mem_pt(&a.m, 0x400)->flags & P_WRITE, P_WRITE);
    EXPECT_EQ(pt_set_flags(&a.m, 0x400, 2, P_READ), 0);
    write_wrunlock(&a.m.lock);
    EXPECT_EQ(a.ptr(0x400000, MEM_WRITE), nullptr);
    EXPECT_NE(a.ptr(0x400000, MEM_READ), nullptr);
}

TEST(KernelSync, ReaderWriterLockCountsReadersAndRecordsTheWriter) {
    struct wrlock l;
    wrlock_init(&l);
    read_wrlock(&l);
    read_wrlock(&l);
    EXPECT_EQ(l.val, 2);
    std::atomic<bool> got{false};
    std::thread writer([&] {
        write_wrlock(&l);
        got = true;
        EXPECT_EQ(l.val, -1);
        EXPECT_NE(l.file, nullptr);
        EXPECT_GT(l.line, 0);
        write_wrunlock(&l);
    });
    read_wrunlock(&l);
    read_wrunlock(&l);
    writer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(l.val, 0);
    EXPECT_EQ(l.file, nullptr);
    EXPECT_EQ(write_wrtrylock(&l, __FILE__, __LINE__), 0);
    write_wrunlock(&l);
    wrlock_destroy(&l);
}

TEST(KernelSync, WaitForReturnsWhenNotifiedAndTimesOut) {
    struct lock l;
    struct cond c;
    lock_init(&l);
    cond_init(&c);
    bool ready = false;
    std::thread t([&] {
        lock(&l);
        ready = true;
        notify(&c);
        unlock(&l);
    });
    lock(&l);
    while (!ready) EXPECT_EQ(wait_for(&c, &l, nullptr), 0);
    struct timespec short_wait = {0, 1000000};
    EXPECT_EQ(wait_for(&c, &l, &short_wait), -110);
    unlock(&l);
    t.join();
    cond_destroy(&c);
    lock_destroy(&l);
}

TEST(KernelFifo, OverwriteDropsTheOldestBytesAndPeekReadsTheNewest) {
    struct fifo f;
    ASSERT_EQ(fifo_init(&f, 8), 0);
    EXPECT_EQ(fifo_write(&f, "abcd", 4, 0), 0);
    EXPECT_EQ(fifo_write(&f, "efgh", 4, 0), 0);
    char out[9] = {};
    EXPECT_EQ(fifo_read(&f, out, 4, 0), 0);
    EXPECT_STREQ(out, "abcd");
    // 4 free bytes: 5 do not fit without overwrite; with it exactly one byte goes.
    EXPECT_EQ(fifo_write(&f, "ijklm", 5, 0), 1);
    EXPECT_EQ(fifo_write(&f, "ijk", 3, 0), 0);
    EXPECT_EQ(fifo_write(&f, "lm", 2, FIFO_OVERWRITE), 0);
    EXPECT_EQ(fifo_size(&f), 8u);
    memset(out, 0, sizeof out);
    EXPECT_EQ(fifo_read(&f, out, 3, FIFO_PEEK | FIFO_LAST), 0);
    EXPECT_STREQ(out, "klm");
    EXPECT_EQ(fifo_size(&f), 8u);
    memset(out, 0, sizeof out);
    EXPECT_EQ(fifo_read(&f, out, 8, 0), 0);
    EXPECT_STREQ(out, "fghijklm");
    EXPECT_EQ(fifo_read(&f, out, 1, 0), 1);
    fifo_destroy(&f);
}

TEST(KernelTimer, OneShotFiresOnceAndZeroStopsIt) {
    // The kernel installs this at start: re-arming and freeing wake the
    // timer thread with SIGUSR1.
    install_sigusr1_handler();
    struct Counter {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
    } counter;
    struct timer* t = timer_new(CLOCK_MONOTONIC, [](void* p) {
        auto* c = static_cast<Counter*>(p);
        std::lock_guard<std::mutex> g(c->m);
        c->calls++;
        c->cv.notify_all();
    }, &counter);
    ASSERT_NE(t, nullptr);
    timer_set(t, {{0, 2000000}, {0, 0}}, nullptr);
    {
        std::unique_lock<std::mutex> g(counter.m);
        counter.cv.wait_for(g, std::chrono::seconds(10), [&] { return counter.calls > 0; });
        EXPECT_EQ(counter.calls, 1);
    }
    // Armed for a long time, then disarmed: no further call.
    timer_set(t, {{30, 0}, {0, 0}}, nullptr);
    struct timer_spec old;
    timer_set(t, {{0, 0}, {0, 0}}, &old);
    EXPECT_GT(old.value.tv_sec, 20);
    timer_free(t);
    std::lock_guard<std::mutex> g(counter.m);
    EXPECT_EQ(counter.calls, 1);
}
