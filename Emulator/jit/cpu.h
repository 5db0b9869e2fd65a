// Guest register file, the per-thread frame translated code runs in, the
// translated block layout and the interrupt numbers shared with the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csetjmp>

struct mmu;
struct tlb;
struct code_block;

// Interrupt numbers a run of translated code ends with.
enum : int {
    INT_NONE = -1,          // continue dispatching at pc (internal to the loop)
    INT_DEBUG = 1,          // debug trap (known to the kernel; never produced here)
    INT_BREAKPOINT = 3,     // BRK
    INT_UNDEFINED = 6,      // undefined or unsupported instruction
    INT_GPF = 13,           // page fault / bad pc / compile failure; see fault_* fields
    INT_TIMER = 32,         // periodic stop or stop request (poke)
    INT_SYSCALL = 128,      // SVC; pc is already past the instruction
    INT_HOST_CRASH = 256,   // host fault inside translated code (internal)
    INT_HOST_RETURN = 512,  // pc reached HOST_RETURN_PC (prebuilt_call)
};

// The processor features the gadgets were compiled for and this processor
// lacks (a readable list), or null when translated code can run here.
const char* jit_host_missing_features();

// Return address given to guest functions called from native code.
constexpr uint64_t HOST_RETURN_PC = 0xfffffffff000ull;
constexpr uint64_t GUEST_ADDR_MASK = 0xffffffffffffull;
// Bit 63 of a successor-address word: not chained, the low 48 bits are the guest address.
constexpr uint64_t SUCCESSOR_UNCHAINED = 1ull << 63;
// A call's successor words (of its return address and of its target) are
// each followed, CALL_COPY_AT words on, by a copy of the first word of the
// block it is chained to, the gadget that block starts with: the call jumps
// to the callee's, and hands the return block's on to the return, from its
// own words, without waiting for the line of either block.  A copy is
// written when its word is chained and is only a hint: each jump through
// one is checked against the block's own first word, a branch the host
// predicts.
constexpr unsigned CALL_COPY_AT = 3;

// Condition flags in PSTATE layout.
enum : uint32_t {
    NZCV_N = 1u << 31,
    NZCV_Z = 1u << 30,
    NZCV_C = 1u << 29,
    NZCV_V = 1u << 28,
};

union alignas(16) vreg {
    uint8_t b[16];
    uint16_t h[8];
    uint32_t s[4];
    uint64_t d[2];
    float f[4];
    double df[2];
};
static_assert(sizeof(vreg) == 16);

struct cpu_state {
    struct mmu* mmu;
    uint64_t dispatch_count;
    uint64_t regs[31];          // x0..x30
    uint64_t sp;
    uint64_t pc;
    uint8_t flag_n, flag_z, flag_c, flag_v;  // written by sigreturn only
    uint32_t nzcv;              // N bit 31, Z 30, C 29, V 28
    vreg vregs[32];
    uint32_t fpcr;
    uint32_t fpsr;
    uint64_t tpidr_el0;
    uint64_t excl_addr;         // all ones: no reservation
    uint64_t excl_value;
    uint64_t excl_value_hi;
    uint64_t fault_addr;
    uint8_t fault_is_write;
    uint8_t fault_unaligned;    // an atomic access that spans two pages, or a pc no multiple of four
    uint64_t fault_block_pc;
    uint64_t fault_insn_pc;
    int32_t last_interrupt;
    uint8_t* poke_flag_ptr;
    uint8_t poke_flag;
};

struct list {
    struct list* next;
    struct list* prev;
};

// What a call left for the return to its return address: the operand
// pointer to go on with and the block it enters (last_block), whose
// retirement makes the entry stale.  When the call's return word was
// chained, the gadget is the copy the call's words keep of the one before
// the operands (ip[-1]; see CALL_COPY_AT), which the return jumps to once
// it matches; else it is the one that leaves from the call's words.
struct return_entry {
    uint64_t ret;
    uint64_t gadget;
    const uint64_t* ip;
    struct code_block* block;
};
// Calls push their entries on a small ring and returns pop them, so the
// entries in use stay in a few cache lines (entries spread by return
// address cost a cache miss on most calls).  Returns that do not match the
// top (longjmp, a changed link register, a ring overrun by deep recursion)
// leave to the loop.
constexpr unsigned RETURN_STACK_SIZE = 64;

struct jit_frame {
    struct cpu_state cpu;
    uint64_t access_addr;
    alignas(16) uint8_t bounce[32];
    struct code_block* last_block;
    uint64_t host_sp;
    uint64_t exit_code_ptr;
    struct return_entry return_stack[RETURN_STACK_SIZE];
    // The top entry's byte offset in return_stack, counted on without
    // wrapping (see return_entry_at): calls add an entry's size, returns
    // take it off.
    uint32_t return_depth;
    // Blocks the loop entered at a guest address, for register branches to
    // go straight on to: sets of two ways (see branch_cache_index), the
    // block entered last in the first.  Filled only with blocks a chained
    // transfer may enter, cleared with the loop's other caches.
    struct code_block* branch_cache[1024];
    uint32_t caches_generation;
    // Set by a branch gadget that left because the chained-transfer count
    // reached its period; the loop then returns the periodic stop.
    bool periodic_exit;
    // The flags of a loop's compare-and-branch that went back to its own
    // block's start without writing them (see gen_loop_flags_deferred):
    // its operands and width (32 or 64; 0: none deferred).  The loop
    // writes them into nzcv whenever translated code returns to it.
    uint32_t deferred_bits;
    uint64_t deferred_a, deferred_b;
    // Host-side state of the fault trampoline (not seen by gadgets).
    sigjmp_buf crash_jmp;
};

// One successor-address word of a block: where it is, what it held before
// it was chained (with CHAIN_LINK_COPY where a copy of the first word of
// the block it is chained to goes CALL_COPY_AT words after it; the word
// itself never holds that bit), and its place in the chained-in list of
// the block it is chained to.
constexpr uint64_t CHAIN_LINK_COPY = 1ull << 62;
struct chain_link {
    uint64_t* slot;
    uint64_t initial;
    struct list link;
};

struct code_block {
    uint64_t end;
    // The page of page_link[1]: the one the block ends in, or, for a block
    // within one page, that of a PLT stub a call of its runs in its place
    // (a write there must retire the block as well).
    uint64_t second_page;
    // The block's chainable successor words (they lie after words[capacity],
    // in the same allocation).
    struct chain_link* links;
    uint32_t capacity;
    uint32_t link_count;
    // Links of blocks (this one included) chained to this one.
    struct list chained_in;
    struct list hash_link;
    struct list page_link[2];
    struct list retired_link;
    // While the block's first entries are counted to lay it out again (see
    // block_probation in zerudozu.cpp; null once they are over): the
    // counts, in the same allocation.  Blocks in probation are neither
    // chained to nor from, so every entry and exit passes the loop.
    struct block_probation* probation;
    // The directions of the block's conditional branches that were chosen
    // from counts (see gen_state::layout): layout[0] holds their number in
    // its low half and the rounds of counting behind the block in its high
    // half, the choices follow.  Null for a block laid out from its code
    // alone.  Also in the block's allocation.
    const uint64_t* layout;
    // The two fields every indirect transfer and return reads along with
    // the first words come last, so that they share the words' cache line
    // (the rest of the header is read only when blocks are looked up,
    // chained or retired): blocks are placed at a line boundary, and the
    // header's size puts these two fields at the start of a line.
    bool retired;
    // How far the block lies past the start of its allocation (see
    // code_block_place); code_block_free gives the allocation back.
    uint16_t placement_shift;
    // The block holds copies of a loop whose registers are renamed (see
    // loop_rename.cpp; a translation again must rename too, and one of a
    // block translated plainly after all must not), and whether a load
    // may leave them half-way: a run that left from inside them has its
    // registers put back.
    bool renamed;
    bool renamed_leaves;
    uint64_t start;
    alignas(8) uint64_t words[];
};

constexpr size_t CODE_BLOCK_HEADER = offsetof(code_block, words);
constexpr size_t CODE_BLOCK_LINE = 64;
static_assert(offsetof(code_block, start) + 8 == CODE_BLOCK_HEADER);
static_assert(offsetof(code_block, retired) % CODE_BLOCK_LINE == 0);
static_assert(offsetof(code_block, placement_shift) + 2 <= offsetof(code_block, start));

// The gadget convention: every gadget has this prototype and ends with a
// guaranteed tail call of the next word of the stream.
// The first of the two ways of pc's set in the branch cache.  Two ways,
// because hot targets of register branches collide in one slot often
// enough (a switch case and a function called through a pointer, taken in
// turn, would each leave to the loop every time).
inline unsigned branch_cache_index(uint64_t pc) { return (unsigned)((pc >> 2) ^ (pc >> 12)) & 1022; }

// Beyond the five arguments every gadget uses, every gadget carries four
// more, sl0..sl3: host registers that stay with translated code across
// gadgets.  A run of accesses sharing one probe keeps its page in sl2 and
// sl3 (see tlb_fast_memo); sl0 and sl1 carry nothing.  All of them must
// travel in registers, which the host's default convention does not give
// for more than six arguments; on x86-64 gadgets use regcall, which passes
// eleven (sl0..sl3 in r12..r15).
//
// regcall keeps r12..r15 for the caller, so a slot handed on untouched is
// a register the gadget cannot use without saving it: with sl0 and sl1
// carried so, a gadget had four scratch registers (rax, rcx, r10, r11) and
// one needing a fifth pushed rbx.  So each tail call passes whatever r12
// and r13 hold (SLOT_FREE, an empty asm statement), and gadget bodies take
// them as scratch.  What a chain of gadgets leaves in r12..r15 is then not
// what went in, which the one place that enters a chain from C
// (block_enter) tells the compiler.
//
// regcall passes its first two arguments in rax and rcx, the registers
// LAHF/SETO and variable shifts need: two unnamed leading arguments keep
// them free for the gadget bodies, and GADGET_FREE fills them at each tail
// call with whatever the registers hold (an empty asm statement, no
// instruction), as plain scratch registers would be.  Functions that
// gadgets call on their fast paths are regcall too (GADGET_CC): regcall
// keeps xmm8..xmm15, which a call in the default convention may clobber,
// so such a call would cost the gadget sixteen vector saves and restores.
#if defined(__x86_64__)
#define GADGET_CC __attribute__((regcall))
#define GADGET_FREE_PARAMS uint64_t, uint64_t,
#define GADGET_FREE_TYPES uint64_t, uint64_t,
#define GADGET_FREE                \
    ({                             \
        uint64_t free_;            \
        __asm__("" : "=a"(free_)); \
        free_;                     \
    }),                            \
        ({                         \
            uint64_t free_;        \
            __asm__("" : "=c"(free_)); \
            free_;                 \
        }),
#define GADGET_FREE_ZERO 0, 0,
#else
#define GADGET_CC
#define GADGET_FREE_PARAMS
#define GADGET_FREE_TYPES
#define GADGET_FREE
#define GADGET_FREE_ZERO
#endif
#define SLOT_PARAMS \
    , [[maybe_unused]] uint64_t sl0, [[maybe_unused]] uint64_t sl1, [[maybe_unused]] uint64_t sl2, [[maybe_unused]] uint64_t sl3
#define SLOT_TYPES , uint64_t, uint64_t, uint64_t, uint64_t
#if defined(__x86_64__)
#define SLOT_FREE(reg)                    \
    ({                                    \
        register uint64_t free_ asm(reg); \
        __asm__("" : "=r"(free_));        \
        free_;                            \
    })
#define SLOTS , SLOT_FREE("r12"), SLOT_FREE("r13"), sl2, sl3
#else
#define SLOTS , sl0, sl1, sl2, sl3
#endif
#define SLOTS_ZERO , 0, 0, 0, 0

using Gadget = GADGET_CC int64_t (*)(GADGET_FREE_TYPES struct jit_frame* f, const uint64_t* ip, struct tlb* t, uint64_t value, uint64_t addr SLOT_TYPES);

// Thread-locals of the running thread.
extern thread_local struct jit_frame* jit_frame_current;  // frame whose code runs, else null
extern thread_local int in_jit;
extern thread_local uint64_t jit_saved_pc;
extern thread_local int ziv_thread_marker;

// Kernel entry: run until something needs the kernel.  The caller holds the
// address space's read lock and has attached the tlb.
int cpu_run_to_interrupt(struct cpu_state* cpu, struct tlb* t);
int cpu_step_to_interrupt(struct cpu_state* cpu, struct tlb* t);
// Ask the thread running cpu to stop at its next block boundary (any thread).
void cpu_poke(struct cpu_state* cpu);
// Run a guest function to completion from native code; returns its x0.
uint64_t prebuilt_call(struct cpu_state* cpu, struct tlb* t, uint64_t guest_function);

// Provided by the kernel (interrupt dispatch); prebuilt_call passes every
// interrupt of the nested run to it.
void handle_interrupt(int interrupt);
