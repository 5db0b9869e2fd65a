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

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

struct code_block* code_block_place(size_t bytes, uint32_t hot_words) {
    size_t hot = code_block_hot_bytes(hot_words);
    void* p = nullptr;
    if (posix_memalign(&p, CODE_BLOCK_LINE, bytes) != 0) return nullptr;
    uintptr_t shift = code_block_shift(reinterpret_cast<uintptr_t>(p), hot);
    if (shift) {
        // Room for the largest move there may be, wherever this one lies.
        free(p);
        p = nullptr;
        if (posix_memalign(&p, CODE_BLOCK_LINE, bytes + hot + kFrameHotEnd) != 0) return nullptr;
        shift = code_block_shift(reinterpret_cast<uintptr_t>(p), hot);
    }
    auto* b = reinterpret_cast<struct code_block*>(static_cast<char*>(p) + shift);
    b->placement_shift = (uint16_t)shift;
    return b;
}

void code_block_free(struct code_block* b) {
    if (b) free(reinterpret_cast<char*>(b) - b->placement_shift);
}
