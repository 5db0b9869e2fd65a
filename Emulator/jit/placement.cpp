// Where frames and blocks lie in memory.
//
// Every gadget stores guest registers into the frame and loads its words
// from a block.  The host matches a load against the stores still in
// flight by the low twelve bits of their addresses first, so a load of a
// word whose offset in its page equals that of a register being stored
// waits for the store as if it depended on it.  A loop whose words shared
// their page offsets with the registers it writes ran a tenth slower, and
// whether it did changed from run to run with where the allocator put the
// two.  So the frame starts a page, which puts its general registers, pc
// and flags at the first page offsets, and no block's hot part (the line
// with its start and retired flag, and its words) lies at those offsets.
#include "Emulator/jit/placement.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

namespace {
constexpr uintptr_t kPage = 4096;
// The page offsets the frame's integer state occupies, rounded up to a
// cache line so that a block moved past them stays line-aligned.
constexpr uintptr_t kFrameHotEnd =
    (offsetof(struct jit_frame, cpu) + offsetof(struct cpu_state, vregs) + CODE_BLOCK_LINE - 1) & ~(CODE_BLOCK_LINE - 1);
static_assert(offsetof(struct jit_frame, cpu) == 0);
static_assert(offsetof(struct code_block, retired) % CODE_BLOCK_LINE == 0);
}  // namespace

struct jit_frame* jit_frame_new() {
    void* p = nullptr;
    if (posix_memalign(&p, kPage, sizeof(struct jit_frame)) != 0) return nullptr;
    memset(p, 0, sizeof(struct jit_frame));
    return static_cast<struct jit_frame*>(p);
}

uintptr_t code_block_shift(uintptr_t block, size_t hot_bytes) {
    // A hot part longer than a page less the frame's offsets overlaps them
    // wherever it lies.
    if (hot_bytes > kPage - kFrameHotEnd) return 0;
    uintptr_t at = (block + offsetof(struct code_block, retired)) & (kPage - 1);
    if (at < kFrameHotEnd) return kFrameHotEnd - at;
    if (at + hot_bytes > kPage) return kPage - at + kFrameHotEnd;
    return 0;
}

size_t code_block_hot_bytes(uint32_t words) {
    return CODE_BLOCK_HEADER - offsetof(struct code_block, retired) + (size_t)words * sizeof(uint64_t);
}

// ---- the blocks' own memory
//
// Blocks are translated on the guest's task threads, each of which gets a
// malloc arena of its own; glibc grows such an arena one mprotect call per
// page it needs and hands pages back when its top is free, so a first
// run of a program (python's start: some 5 000 calls) paid a system call
// and a fault for nearly every block.  Blocks come instead from slabs of
// one size class each, cut from one range of address space reserved once
// (pages cost nothing until touched).  A slab whose blocks are all freed
// goes to any class, and gives its pages back beyond the few kept; blocks
// larger than the largest class, or placed once the range is used up,
// come from malloc.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define FW_BLOCK_SLABS 0  // the sanitizer's own checks of each allocation stay
#endif
#endif
#ifndef FW_BLOCK_SLABS
#define FW_BLOCK_SLABS 1
#endif

#if FW_BLOCK_SLABS
namespace {
constexpr size_t kSlab = 64 * 1024;
constexpr size_t kReserve = size_t{1} << 31;
constexpr uint32_t kSlabs = kReserve / kSlab;
constexpr uint32_t kNone = ~0u;
// Empty slabs whose pages stay (24 MiB): more than python's start takes
// (some 18 MiB of slabs; with 16 MiB kept each run faulted the rest in
// again).
// Blocks are freed and placed again all the time while a program runs (a
// block laid out again after its first runs, code written over), and a
// slab given back at each such moment was faulted in again at once: with
// 4 MiB kept, python's start measured slower than with malloc's arenas.
// The limit bounds empty slabs only: the free slots of a slab that still
// holds a live block keep their pages, and a slab serves one class until
// it is empty, so a program that frees and places many blocks of
// changing sizes can hold more pages than its live blocks fill (at most
// the range), until its blocks go at its exit.
constexpr uint32_t kKeptEmpty = 384;
// Where a block's slot may start in its page: one starting before this
// would have its hot part on the frame's offsets.
constexpr uintptr_t kSlotFrom = kFrameHotEnd - offsetof(struct code_block, retired);

// Sizes a line apart up to 1 KiB, then four to each doubling up to 32 KiB.
constexpr uint32_t kClasses = 16 + 5 * 4;
constexpr size_t class_size(uint32_t c) {
    return c < 16 ? (size_t)(c + 1) * 64 : (size_t{1024} << ((c - 16) / 4)) * (4 + (c - 16) % 4 + 1) / 4;
}
constexpr size_t kLargest = class_size(kClasses - 1);
static_assert(kLargest == CODE_BLOCK_LARGEST_SLOT && kSlab / kLargest >= 2);
// Classes up to this size keep each slot within one page and past
// kSlotFrom, where no block needs moving (its hot part, which starts
// `retired` into it, ends within its slot); larger ones lie end to end,
// and a block moves within its slot where that has room for it.
constexpr size_t kPaged = 1024;
constexpr uint32_t kSlabPages = kSlab / kPage;
static_assert(class_size(15) == kPaged && (kPage - kSlotFrom) / kPaged >= 2);
uint32_t per_page(size_t size) { return (uint32_t)((kPage - kSlotFrom) / size); }
uint32_t per_slab(size_t size) { return size <= kPaged ? per_page(size) * kSlabPages : (uint32_t)(kSlab / size); }
size_t slot_offset(size_t size, uint32_t k) {
    if (size > kPaged) return (size_t)k * size;
    return (size_t)(k / per_page(size)) * kPage + kSlotFrom + (size_t)(k % per_page(size)) * size;
}
uint32_t class_of(size_t bytes) {
    if (bytes <= 1024) return bytes ? (uint32_t)((bytes - 1) / 64) : 0;
    uint32_t c = 16;
    while (class_size(c) < bytes) c++;
    return c;
}

struct Slab {
    void* free_list;        // freed blocks of this slab, linked through their first word
    uint32_t live;          // blocks in use
    uint32_t bumped;        // blocks cut so far from its start
    uint32_t next, prev;    // in its class's list of slabs with room, or an empty list
    uint8_t cls;
    bool listed;            // in its class's list of slabs with room
    bool resident;          // empty, with its pages kept
};

// A list of empty slabs, linked through `next`.
struct EmptyList {
    uint32_t head = kNone;
    uint32_t count = 0;
};

struct Slabs {
    std::mutex mu;
    char* base = nullptr;
    bool reserved = false;
    uint32_t used = 0;           // slabs taken from the range so far
    // Slabs emptied, for any class: those whose pages are kept, taken
    // first (they cost no fault), and those whose pages went back.
    EmptyList kept, given;
    uint32_t room[kClasses];     // per class: slabs with room
    Slab slab[kSlabs];
    Slabs() {
        for (uint32_t& r : room) r = kNone;
    }
};
Slabs& slabs() {
    static auto* s = new Slabs;
    return *s;
}

void unlink_room(Slabs& S, uint32_t i) {
    Slab& x = S.slab[i];
    if (x.prev != kNone) S.slab[x.prev].next = x.next;
    else S.room[x.cls] = x.next;
    if (x.next != kNone) S.slab[x.next].prev = x.prev;
    x.listed = false;
}

void link_room(Slabs& S, uint32_t i) {
    Slab& x = S.slab[i];
    x.prev = kNone;
    x.next = S.room[x.cls];
    if (x.next != kNone) S.slab[x.next].prev = i;
    S.room[x.cls] = i;
    x.listed = true;
}

void push_empty(Slabs& S, EmptyList& l, uint32_t i) {
    S.slab[i].next = l.head;
    l.head = i;
    l.count++;
}

uint32_t pop_empty(Slabs& S, EmptyList& l) {
    uint32_t i = l.head;
    if (i != kNone) {
        l.head = S.slab[i].next;
        l.count--;
    }
    return i;
}

// A block of the class's size, or nullptr (the range cannot give one);
// `room` receives that size.
void* slab_take(size_t bytes, size_t* room) {
    Slabs& S = slabs();
    const uint32_t c = class_of(bytes);
    const size_t size = class_size(c);
    const uint32_t slots = per_slab(size);
    *room = size;
    char* fresh = nullptr;  // a slab whose pages are not in memory yet
    std::unique_lock<std::mutex> g(S.mu);
    if (!S.reserved) {
        S.reserved = true;
        void* r = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        S.base = r == MAP_FAILED ? nullptr : static_cast<char*>(r);
    }
    if (!S.base) return nullptr;
    uint32_t i = S.room[c];
    if (i == kNone) {
        i = pop_empty(S, S.kept);
        if (i == kNone) {
            i = pop_empty(S, S.given);
            if (i == kNone && S.used < kSlabs) i = S.used++;
            if (i == kNone) return nullptr;
            fresh = S.base + (size_t)i * kSlab;
        }
        S.slab[i] = Slab{nullptr, 0, 0, kNone, kNone, (uint8_t)c, false, false};
        link_room(S, i);
    }
    Slab& x = S.slab[i];
    char* p;
    if (x.free_list) {
        p = static_cast<char*>(x.free_list);
        x.free_list = *reinterpret_cast<void**>(p);
    } else {
        p = S.base + (size_t)i * kSlab + slot_offset(size, x.bumped++);
    }
    if (++x.live == slots) unlink_room(S, i);
    if (fresh) {
        // Its pages in one call instead of a fault at the first block on
        // each (a program's first run fills hundreds of slabs), unlocked:
        // the others' blocks may go there meanwhile, which the call does
        // not disturb.  A host without the call faults them in as before,
        // and is not asked again.
        static std::atomic<bool> unsupported{false};
        g.unlock();
        if (!unsupported.load(std::memory_order_relaxed) &&
            madvise(fresh, kSlab, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
            unsupported.store(true, std::memory_order_relaxed);
    }
    return p;
}

// Gives a block back; false when it is not the slabs' (malloc's).
bool slab_give(void* p) {
    Slabs& S = slabs();
    char* c = static_cast<char*>(p);
    std::unique_lock<std::mutex> g(S.mu);
    if (!S.base || c < S.base || c >= S.base + kReserve) return false;
    const uint32_t i = (uint32_t)((size_t)(c - S.base) / kSlab);
    Slab& x = S.slab[i];
    if (--x.live == 0) {
        // All of it free: the slab goes to any class, and its pages back to
        // the host beyond the few kept for the next program's blocks (a
        // program's exit frees all of its blocks at once, and the next one
        // would fault them all in again).
        if (x.listed) unlink_room(S, i);
        x.resident = S.kept.count < kKeptEmpty;
        if (x.resident) {
            push_empty(S, S.kept, i);
            return true;
        }
        // Out of every list meanwhile, so that no one places a block there,
        // and unlocked, so that threads translating do not wait for the
        // host to drop the pages.
        g.unlock();
        madvise(S.base + (size_t)i * kSlab, kSlab, MADV_DONTNEED);
        g.lock();
        push_empty(S, S.given, i);
        return true;
    }
    *reinterpret_cast<void**>(c) = x.free_list;
    x.free_list = c;
    if (!x.listed) link_room(S, i);
    return true;
}
}  // namespace
#endif

namespace {
// Memory for `bytes` bytes or more; `room` receives how many.
void* block_memory(size_t bytes, size_t* room) {
#if FW_BLOCK_SLABS
    if (bytes <= kLargest)
        if (void* p = slab_take(bytes, room)) return p;
#endif
    void* p = nullptr;
    *room = bytes;
    return posix_memalign(&p, CODE_BLOCK_LINE, bytes) == 0 ? p : nullptr;
}

void block_memory_free(void* p) {
#if FW_BLOCK_SLABS
    if (slab_give(p)) return;
#endif
    free(p);
}
}  // namespace

struct code_block* code_block_place(size_t bytes, uint32_t hot_words) {
    size_t hot = code_block_hot_bytes(hot_words);
    size_t room = 0;
    void* p = block_memory(bytes, &room);
    if (!p) return nullptr;
    uintptr_t shift = code_block_shift(reinterpret_cast<uintptr_t>(p), hot);
    if (shift && bytes + shift > room) {
        // Room for the largest move there may be, wherever this one lies,
        // taken before the first is given back (which could empty its slab
        // only for this block to fill it again).
        void* first = p;
        p = block_memory(bytes + hot + kFrameHotEnd, &room);
        block_memory_free(first);
        if (!p) return nullptr;
        shift = code_block_shift(reinterpret_cast<uintptr_t>(p), hot);
    }
    auto* b = reinterpret_cast<struct code_block*>(static_cast<char*>(p) + shift);
    b->placement_shift = (uint16_t)shift;
    return b;
}

void code_block_free(struct code_block* b) {
    if (b) block_memory_free(reinterpret_cast<char*>(b) - b->placement_shift);
}

size_t code_block_slab_bytes_taken() {
#if FW_BLOCK_SLABS
    Slabs& S = slabs();
    std::lock_guard<std::mutex> g(S.mu);
    return (size_t)S.used * kSlab;
#else
    return 0;
#endif
}
