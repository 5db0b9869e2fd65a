// Per-thread software TLB: guest page -> host memory, with the miss and
// cross-page slow paths and the C memory operations used by gadgets.
#pragma once

#include <cstdint>
#include "Emulator/jit/cpu.h"

constexpr uint64_t TLB_EMPTY_TAG = 0x8000000000000001ull;
constexpr uint64_t TLB_STALE_MASK = 1ull << 48;
constexpr unsigned TLB_ENTRIES = 8192;
constexpr unsigned JUMP_CACHE_SIZE = 4096;

struct tlb_entry {
    uint64_t read_tag;
    uint64_t write_tag;
    uint64_t host_offset;  // host address - guest page address
    uint64_t changes;
};

struct tlb {
    struct mmu* mmu;
    uint32_t changes_seen;
    uint64_t stale_mask;     // 0 or TLB_STALE_MASK (set by other threads)
    uint64_t fault_addr;
    struct tlb_entry entries[TLB_ENTRIES];
    struct code_block* jump_cache[JUMP_CACHE_SIZE];
    uint32_t jump_cache_generation;
    struct jit_frame* frame;
    struct mmu* attached_mmu;
    struct list registry_link;
    // The stop request flag of the thread that runs with this tlb (null:
    // none), set by its owner before it attaches: mmu_poke_attached raises
    // it.
    uint8_t* poke_flag;
    // The entries filled since the last emptying, so that emptying clears
    // only those (a short-lived process fills few). Until fill_log_ok is
    // set by a full clearing, every entry counts as filled.
    bool fill_log_ok;
    uint32_t fill_log_len;
    uint16_t fill_log[512];
    // What the host said of the last file pages a fixed-word check asked
    // about (whether each is still the file's page), good while the mmu's
    // `contents` count stays at own_changes: a copied page becomes the
    // file's page again only when another host block comes behind it (an
    // unmap, a map over it), and a page that cannot be written is not
    // copied meanwhile (an answer of "the file's" may only grow stale
    // towards "its own", which costs a fixed word, never exactness).  A
    // program that flips its pages' flags all the time (a JIT) would
    // otherwise ask the host once for every call site after every flip.
    struct mmu* own_mmu;
    uint64_t own_changes;
    uintptr_t own_host[64];  // host address of the page, by its number; 0: empty
    bool own_answer[64];
    // The page last found executable (its number plus one; 0: none), its
    // host bytes where a fetch found them (null: not yet), and the mmu and
    // count of changes they were found under: translation looks at each
    // instruction some nine times (every fusion looks ahead), and each
    // look asked the page table and the entries again.  Any map, unmap,
    // copy or change of flags moves the count on (as for the entries).
    struct mmu* fetch_mmu;
    uint64_t fetch_page;
    uint64_t fetch_changes;
    const char* fetch_host;
    const uint64_t* fetch_count;  // the count of fetch_mmu, with fetch_host
};

// The entry of a page is picked by the low bits of its number: the fast
// path's index is one shift and one mask of the address, and consecutive
// pages never share an entry (which the fast path's page-cross test relies
// on).
inline unsigned tlb_index(uint64_t addr) { return (addr >> 12) & (TLB_ENTRIES - 1); }
// The same index as a byte offset into `entries` (entries are 32 bytes):
// shifting by 5 less saves the scaling step on the gadgets' fast path.
static_assert(sizeof(struct tlb_entry) == 32);
inline uint64_t tlb_index_bytes(uint64_t addr) { return (addr >> 7) & ((TLB_ENTRIES - 1) << 5); }

// Allocates a zero-filled tlb (nullptr when out of memory).
struct tlb* tlb_new();
void tlb_free(struct tlb* t);
void tlb_refresh(struct tlb* t, struct mmu* m);
void tlb_flush(struct tlb* t);
void tlb_attach(struct tlb* t, struct mmu* m);
void tlb_detach(struct tlb* t);
// Makes every TLB attached to m miss on its next inline probe.
void mmu_tlbs_stale(struct mmu* m);
// Asks every thread whose tlb is attached to m to leave translated code at
// its next stop check (a writer waits for the address space's lock).
void mmu_poke_attached(struct mmu* m);

bool mmu_page_executable(struct mmu* m, uint64_t addr);
// Instructions come only from pages mapped executable (a TLB with no
// memory behind it fetches from anywhere): the rule for translating code,
// for a prebuilt block standing in for it and for a symbol's host handler.
bool tlb_fetchable(struct tlb* t, uint64_t address);
// The instruction at address (which does not cross a page) as a fetch
// finds it, read guarded: false where it cannot be fetched.  Where it can,
// the page is kept for tlb_fetch_page.
bool tlb_fetch_insn_slow(struct tlb* t, uint64_t address, uint32_t* out);
// The host bytes of the page at address while the page kept by the last
// fetch is still the one found executable (null: ask tlb_fetch_insn_slow).
// Its reads are guarded still: a file's page may lose its bytes with no
// change of the mappings (host_load32).
static inline const char* tlb_fetch_page(const struct tlb* t, uint64_t address) {
    if (__builtin_expect(t->fetch_host && t->fetch_page == (address >> 12) + 1 && t->fetch_mmu == t->mmu &&
                             t->fetch_changes == __atomic_load_n(t->fetch_count, __ATOMIC_ACQUIRE),
                         1))
        return t->fetch_host;
    return nullptr;
}

// type 0 read, 1 write; host pointer for addr or null (fault_addr set).
// Called from gadgets, so in their convention (GADGET_CC, see cpu.h), as
// are the atomic and structure helpers below.
GADGET_CC void* tlb_handle_miss(struct tlb* t, uint64_t addr, int type);
GADGET_CC int __tlb_read_cross_page(struct tlb* t, uint64_t addr, void* dst, unsigned size);
GADGET_CC int __tlb_write_cross_page(struct tlb* t, uint64_t addr, const void* src, unsigned size);

// The count of changes of the mappings (and their flags) of t's address
// space, to watch (null without one).
const uint64_t* tlb_changes_count(struct tlb* t);
// True when the aligned word at addr holds `expect` and lies where no
// store can reach it while the mappings stay as they are: a private page
// mapped readable and not writable (nor a debugger's copy of one, which
// the debugger writes through) whose bytes are the address space's own:
// anonymous, or a file map's page already copied by a write (ld.so's
// relocations copy a GOT's).  A file map's page never written is still
// the file's, which writes to the file and its truncation change with no
// change of the mappings, so it is never fixed.  Such a word changes only
// with a change of the mappings or their flags, and every one bumps the
// count: *count
// gets the count as it stood before the look, so that a change made
// meanwhile shows as a count moved on.
bool tlb_word_fixed(struct tlb* t, uint64_t addr, uint64_t expect, uint64_t* count);
// A gadget that takes such a word for a constant keeps four operand words
// for it: [the address of the count][the count the word was found fixed
// at][the word as it was translated][the count it was last found not
// fixed at].  The second starts as a count the address space never
// reaches; the fourth tells the gadget not to look again until the count
// moves.  Without an address space (a bare TLB) the count is a constant
// that neither matches.
constexpr uint64_t TLB_FIXED_NOT_CHECKED = ~0ull - 1;
inline const uint64_t tlb_no_changes = ~0ull;
inline void tlb_fixed_words(struct tlb* t, uint64_t translated, uint64_t out[4]) {
    const uint64_t* count = tlb_changes_count(t);
    out[0] = reinterpret_cast<uint64_t>(count ? count : &tlb_no_changes);
    out[1] = TLB_FIXED_NOT_CHECKED;
    out[2] = translated;
    out[3] = count ? TLB_FIXED_NOT_CHECKED : tlb_no_changes;
}

// The C lookup: host pointer or null.
void* tlb_read_ptr(struct tlb* t, uint64_t addr);
void* tlb_write_ptr(struct tlb* t, uint64_t addr);

// Complete memory operations: 0 on success, -1 on a failed translation
// (t->fault_addr holds the failing address).
int c_load64(struct tlb* t, uint64_t addr, uint64_t* out);
int c_load32(struct tlb* t, uint64_t addr, uint32_t* out);
int c_load16(struct tlb* t, uint64_t addr, uint16_t* out);
int c_load8(struct tlb* t, uint64_t addr, uint8_t* out);
int c_load32_sx(struct tlb* t, uint64_t addr, uint64_t* out);
int c_load16_sx64(struct tlb* t, uint64_t addr, uint64_t* out);
int c_load8_sx64(struct tlb* t, uint64_t addr, uint64_t* out);
int c_load16_sx32(struct tlb* t, uint64_t addr, uint32_t* out);
int c_load8_sx32(struct tlb* t, uint64_t addr, uint32_t* out);
int c_store64(struct tlb* t, uint64_t addr, uint64_t v);
int c_store32(struct tlb* t, uint64_t addr, uint32_t v);
int c_store16(struct tlb* t, uint64_t addr, uint16_t v);
int c_store8(struct tlb* t, uint64_t addr, uint8_t v);
int c_ldp64(struct tlb* t, uint64_t addr, uint64_t* a, uint64_t* b);
int c_ldp32(struct tlb* t, uint64_t addr, uint32_t* a, uint32_t* b);
int c_stp64(struct tlb* t, uint64_t addr, uint64_t a, uint64_t b);
int c_stp32(struct tlb* t, uint64_t addr, uint32_t a, uint32_t b);
// op: 0 add, 1 clear, 2 eor, 3 or, 4 smax, 5 smin, 6 umax, 7 umin, 8 swap.
GADGET_CC int c_atomic_rmw(struct tlb* t, uint64_t addr, uint64_t operand, int size_code, int op, uint64_t* out);
GADGET_CC int c_atomic_cas(struct tlb* t, uint64_t addr, uint64_t expected, uint64_t desired, int size_code, uint64_t* out);
GADGET_CC int c_atomic_cas128(struct tlb* t, uint64_t addr, uint64_t exp_lo, uint64_t exp_hi, uint64_t new_lo, uint64_t new_hi,
                    uint64_t* out_lo, uint64_t* out_hi);
GADGET_CC int c_stxr_cas(struct tlb* t, uint64_t addr, uint64_t expected, uint64_t desired, int size_code);
GADGET_CC int c_stxp_cas(struct tlb* t, uint64_t addr, uint64_t e1, uint64_t e2, uint64_t n1, uint64_t n2, int size_code);
// LD2-LD4 / ST2-ST4 (count 2-4; single-register lists are plain copies the
// caller makes): -1, with nothing moved, where a page is missing.
GADGET_CC int c_simd_load_interleaved(struct jit_frame* f, struct tlb* t, uint64_t addr, unsigned first, unsigned count,
                            unsigned size_code, bool full);
GADGET_CC int c_simd_store_interleaved(struct jit_frame* f, struct tlb* t, uint64_t addr, unsigned first, unsigned count,
                             unsigned size_code, bool full);
int c_ic_ivau(struct tlb* t, uint64_t addr);
