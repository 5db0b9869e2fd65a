// Internal to the JIT: the gadget convention and helpers shared by every
// gadget family.
#pragma once

#include <cstdint>
#include <cstring>
#include "Emulator/jit/cpu.h"
#include "Emulator/jit/tlb.h"

// The frame, the word stream and the tlb never overlap each other or guest
// memory, and gadgets never write through `ip`: telling the compiler so lets
// it keep operand words in registers across stores to guest registers.
#define GADGET_ARGS                                                                                  \
    GADGET_FREE_PARAMS [[maybe_unused]] struct jit_frame *__restrict f, [[maybe_unused]] const uint64_t *__restrict ip, \
        [[maybe_unused]] struct tlb *__restrict t, [[maybe_unused]] uint64_t value, [[maybe_unused]] uint64_t addr SLOT_PARAMS
#define GADGET(name) GADGET_CC int64_t name(GADGET_ARGS)

// ---- Likely successors ----
// Every gadget ends in an indirect jump to the next one.  A pass of a
// branchy guest program (the shell running a loop) makes some ten thousand
// such jumps over several hundred gadgets, far more than the host's
// indirect-target predictor holds, and a mispredicted jump costs about 16
// cycles.  The host's conditional predictor holds much more.  So an exit
// that a profile shows going to one of a few gadgets most of the time
// first compares its target with them and branches straight there: the
// host then only predicts the direction of a direct branch.  Other targets
// take the indirect jump as before; the words are the same either way.
// How an exit's compares are laid out is chosen per exit (see
// likely_exit::branch_to_target): falling through to the direct jump keeps
// a taken branch off the likely path of short, well-predicted loops (a
// message schedule ran a third slower with one), branching to it makes a
// failed compare cheap where most jumps pass several.
//
// An exit is named by a hash of its gadget's full name (template arguments
// included, so each instance has its own) and of the kind of exit.
// likely_successor<Id, K> is the K-th likely target of exit Id: an alias of
// that gadget, defined in the file that defines the gadget
// (likely_successor_aliases.h, included at the end of each gadget file);
// likely_successors.h tells how many each exit has.  Both are written from
// a profile of the suite's programs (likely_successors.py).
//
// A template instance with linkage has no one home: every file using it
// has a copy in a section group of its own, and the linker keeps the copy
// of one file and drops the others, the symbols defined in them with
// them.  Its aliases are defined in every gadget file: where the file has
// the copy, the alias lies in the copy's section and stays or goes with
// it, so the copy kept brings its alias along (the dropped ones define
// nothing, so the alias is defined once); where it has none, the alias
// (which cannot name an undefined symbol) is left out and the file only
// refers to it.  The alias stays global, not weak: a weak one would make
// that reference weak, and a renamed gadget would then leave the compare
// against a silent null where it should fail the link.
constexpr uint32_t gadget_exit_id(const char* gadget, unsigned kind) {
    uint32_t h = 2166136261u;
    for (const char* c = gadget; *c; c++) h = (h ^ (uint8_t)*c) * 16777619u;
    return (h ^ kind) * 16777619u;
}
// Exit kinds: the next gadget in the words, the successor transfer of a
// given site (each direction of a branch has its own; a gadget has up to
// 9 sites), a return's jump (counted apart from the gadget's other exits),
// a loop's head.
constexpr unsigned kExitNext = 0, kExitTransfer = 1, kExitReturn = 14, kExitLoop = 15;
static_assert(kExitReturn > kExitTransfer + 9 && kExitReturn < kExitLoop);
struct likely_exit {
    uint32_t id;
    uint32_t targets;
    // How the compares are laid out.  false: each falls through to its
    // direct jump, and a failed compare is a taken branch to the next;
    // true: each branches to its target's jump, and failed compares fall
    // through to the indirect jump.  The first suits an exit that mostly
    // goes to its first target, the second one whose jumps mostly pass
    // several compares (a taken branch costs the front end a fetch).
    // Where the compares are asm (JIT_DIRECT_EXITS, below), each branches
    // straight to its target and this applies to framed exits only.
    bool branch_to_target = false;
};
#include "Emulator/jit/likely_successors.h"
constexpr bool likely_exits_sorted() {
    for (size_t i = 1; i < sizeof(kLikelyExits) / sizeof(kLikelyExits[0]); i++)
        if (kLikelyExits[i - 1].id >= kLikelyExits[i].id) return false;
    return true;
}
static_assert(likely_exits_sorted(), "likely_successors.h must list each exit once, by id");
constexpr likely_exit likely_successors_of(uint32_t id) {
    // The table is sorted by id.
    size_t lo = 0, hi = sizeof(kLikelyExits) / sizeof(kLikelyExits[0]);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kLikelyExits[mid].id == id) return kLikelyExits[mid];
        if (kLikelyExits[mid].id < id) lo = mid + 1;
        else hi = mid;
    }
    return {id, 0};
}
template <uint32_t Id, unsigned K> __attribute__((visibility("hidden"))) GADGET(likely_successor);
#define JIT_LIKELY_ALIAS(symbol, gadget) __asm__(".globl " symbol "\n.hidden " symbol "\n.set " symbol ", " gadget "\n");
// (The same directives: only where the line stands differs.)
#define JIT_LIKELY_SHARED_ALIAS(symbol, gadget) JIT_LIKELY_ALIAS(symbol, gadget)
#if defined(FERNWICK_JIT_SUCCESSOR_PROFILE)
// Counts the targets of each exit (diag.cpp writes them out at exit).
void jit_profile_successor(uint32_t exit, uint64_t target);
#define JIT_PROFILE_SUCCESSOR(exit, target) jit_profile_successor(exit, reinterpret_cast<uint64_t>(target))
#else
#define JIT_PROFILE_SUCCESSOR(exit, target) ((void)0)
#endif
#define JIT_TAIL_TRY_LIKELY(k, target, IP, ADDR)                                                    \
    if constexpr (likely_n_ > (k)) {                                                                \
        if (__builtin_expect((target) == &likely_successor<exit_id_, (k)>, !likely_.branch_to_target)) \
            [[clang::musttail]] return likely_successor<exit_id_, (k)>(GADGET_FREE f, IP, t, value, ADDR SLOTS); \
    }
#define JIT_TAIL_COMPILED_LIKELY(target, IP, ADDR) \
    JIT_TAIL_TRY_LIKELY(0, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(1, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(2, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(3, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(4, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(5, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(6, target, IP, ADDR)        \
    JIT_TAIL_TRY_LIKELY(7, target, IP, ADDR)
// The likely targets' compares, each a conditional branch straight to
// its target (x86-64).  The compiler never makes a conditional jump a tail
// call outside functions optimised for size (which would keep it from
// inlining the gadgets' helpers): it branches to a pad per target, after
// the gadget's indirect jump, that jumps on.  Those pads took two taken
// branches on every likely jump, and their lines, apart from the gadget's
// own code, a good part of the shell loop's instruction-cache misses.
// So the compares and jumps are written out here, with the next gadget's
// arguments pinned to the registers its convention passes them in; a
// target matching none falls through to the compiler's own indirect tail
// call.  (Ending the asm in that jump instead, with the compiler told that
// control does not come back, put every block of a gadget on the way to
// unreachable code, which the compiler seems to take for cold: it stopped
// inlining the gadgets' helpers there, and a hundred gadgets came to save
// registers.)
//
// Jumping from here is only right while the gadget has nothing on the host
// stack: one that saved registers there must restore them first, which its
// own tail call does.  Most gadgets never touch the stack pointer; the
// exits of those that do are listed in framed_exits.h and take the
// compiler's compares and tail calls instead.  A test disassembles the
// built gadgets and fails on any function that jumps from here while some
// instruction of it moves the stack pointer
// (JitBuild.DirectExitsLeaveFromFramelessGadgetsOnly), naming the exits to
// list.  No stack check runs: it cost two instructions at every such exit.
//
// Only optimised builds of the plain JIT take these jumps (the build sets
// FERNWICK_JIT_DIRECT_EXITS): unoptimised or sanitised gadgets keep frames
// of their own, and the profiling build counts every target first.
#if defined(FERNWICK_JIT_DIRECT_EXITS) && defined(__x86_64__) && !defined(FERNWICK_JIT_SUCCESSOR_PROFILE)
#define JIT_DIRECT_EXITS 1
#else
#define JIT_DIRECT_EXITS 0
#endif
#include "Emulator/jit/framed_exits.h"
constexpr bool framed_exits_sorted() {
    for (size_t i = 1; i < sizeof(kFramedExits) / sizeof(kFramedExits[0]); i++)
        if (kFramedExits[i - 1] >= kFramedExits[i]) return false;
    return true;
}
static_assert(framed_exits_sorted(), "framed_exits.h must list each exit once, in order");
constexpr bool exit_is_framed(uint32_t id) {
    size_t lo = 0, hi = sizeof(kFramedExits) / sizeof(kFramedExits[0]);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kFramedExits[mid] == id) return true;
        if (kFramedExits[mid] < id) lo = mid + 1;
        else hi = mid;
    }
    return false;
}
#if JIT_DIRECT_EXITS
#define JIT_DIRECT_CMP(k) "leaq %P[s" #k "](%%rip), %%r10\n\tcmpq %%r10, %%r11\n\tje %P[s" #k "]\n\t"
#define JIT_DIRECT_SYM(k) [s##k] "i"(&likely_successor<exit_id_, k>)
// Each asm also leaves a record, its exit id and its place, in a section
// the linker drops, for the check of the built objects.
#define JIT_DIRECT_RECORD "0:\n\t.pushsection .jit_direct_exits,\"e\",@progbits\n\t.long %c[exit]\n\t.quad 0b\n\t.popsection\n\t"
#define JIT_DIRECT_ASM(chain, ...)                                                                      \
    __asm__ volatile(JIT_DIRECT_RECORD chain                                                          \
                 :                                                                                    \
                 : [exit] "i"(exit_id_), "r"(direct_f_), "r"(direct_ip_), "r"(direct_t_), "r"(direct_value_), "r"(direct_addr_), \
                   "r"(direct_sl0_), "r"(direct_sl1_), "r"(direct_sl2_), "r"(direct_sl3_), "r"(direct_target_), \
                   __VA_ARGS__                                                                        \
                 : "r10", "cc", "memory")
#define JIT_TAIL_DIRECT(target, IP, ADDR)                                                               \
    do {                                                                                              \
        register struct jit_frame* direct_f_ asm("rdx") = f;                                          \
        register const uint64_t* direct_ip_ asm("rdi") = (IP);                                        \
        register struct tlb* direct_t_ asm("rsi") = t;                                                \
        register uint64_t direct_value_ asm("r8") = value;                                            \
        register uint64_t direct_addr_ asm("r9") = (ADDR);                                            \
        register uint64_t direct_sl0_ asm("r12");                                                     \
        register uint64_t direct_sl1_ asm("r13");                                                     \
        __asm__("" : "=r"(direct_sl0_), "=r"(direct_sl1_));                                           \
        register uint64_t direct_sl2_ asm("r14") = sl2;                                               \
        register uint64_t direct_sl3_ asm("r15") = sl3;                                               \
        register Gadget direct_target_ asm("r11") = (target);                                         \
        if constexpr (likely_n_ == 1) JIT_DIRECT_ASM(JIT_DIRECT_CMP(0), JIT_DIRECT_SYM(0));           \
        else if constexpr (likely_n_ == 2)                                                            \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1), JIT_DIRECT_SYM(0), JIT_DIRECT_SYM(1)); \
        else if constexpr (likely_n_ == 3)                                                            \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1) JIT_DIRECT_CMP(2), JIT_DIRECT_SYM(0),   \
                           JIT_DIRECT_SYM(1), JIT_DIRECT_SYM(2));                                     \
        else if constexpr (likely_n_ == 4)                                                            \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1) JIT_DIRECT_CMP(2) JIT_DIRECT_CMP(3),   \
                           JIT_DIRECT_SYM(0), JIT_DIRECT_SYM(1), JIT_DIRECT_SYM(2), JIT_DIRECT_SYM(3)); \
        else if constexpr (likely_n_ == 5)                                                            \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1) JIT_DIRECT_CMP(2) JIT_DIRECT_CMP(3)    \
                               JIT_DIRECT_CMP(4),                                                     \
                           JIT_DIRECT_SYM(0), JIT_DIRECT_SYM(1), JIT_DIRECT_SYM(2), JIT_DIRECT_SYM(3), \
                           JIT_DIRECT_SYM(4));                                                        \
        else if constexpr (likely_n_ == 6)                                                            \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1) JIT_DIRECT_CMP(2) JIT_DIRECT_CMP(3)    \
                               JIT_DIRECT_CMP(4) JIT_DIRECT_CMP(5),                                   \
                           JIT_DIRECT_SYM(0), JIT_DIRECT_SYM(1), JIT_DIRECT_SYM(2), JIT_DIRECT_SYM(3), \
                           JIT_DIRECT_SYM(4), JIT_DIRECT_SYM(5));                                     \
        else if constexpr (likely_n_ == 7)                                                            \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1) JIT_DIRECT_CMP(2) JIT_DIRECT_CMP(3)    \
                               JIT_DIRECT_CMP(4) JIT_DIRECT_CMP(5) JIT_DIRECT_CMP(6),                 \
                           JIT_DIRECT_SYM(0), JIT_DIRECT_SYM(1), JIT_DIRECT_SYM(2), JIT_DIRECT_SYM(3), \
                           JIT_DIRECT_SYM(4), JIT_DIRECT_SYM(5), JIT_DIRECT_SYM(6));                  \
        else                                                                                          \
            JIT_DIRECT_ASM(JIT_DIRECT_CMP(0) JIT_DIRECT_CMP(1) JIT_DIRECT_CMP(2) JIT_DIRECT_CMP(3)    \
                               JIT_DIRECT_CMP(4) JIT_DIRECT_CMP(5) JIT_DIRECT_CMP(6) JIT_DIRECT_CMP(7), \
                           JIT_DIRECT_SYM(0), JIT_DIRECT_SYM(1), JIT_DIRECT_SYM(2), JIT_DIRECT_SYM(3), \
                           JIT_DIRECT_SYM(4), JIT_DIRECT_SYM(5), JIT_DIRECT_SYM(6), JIT_DIRECT_SYM(7)); \
    } while (0)
#endif
// The tail call of exit `kind` to gadget `target` with words `IP`.
#if JIT_DIRECT_EXITS
#define JIT_TAIL_LIKELY(target, IP, ADDR)                        \
    if constexpr (likely_n_ > 0) {                               \
        if constexpr (exit_is_framed(exit_id_)) {                \
            JIT_TAIL_COMPILED_LIKELY(target, IP, ADDR)           \
        } else {                                                 \
            JIT_TAIL_DIRECT(target, IP, ADDR);                   \
        }                                                        \
    }
#else
#define JIT_TAIL_LIKELY(target, IP, ADDR) JIT_TAIL_COMPILED_LIKELY(target, IP, ADDR)
#endif
#define GADGET_TAIL(kind, target, IP, ADDR)                                       \
    do {                                                                          \
        constexpr uint32_t exit_id_ = gadget_exit_id(__PRETTY_FUNCTION__, (kind)); \
        constexpr likely_exit likely_ = likely_successors_of(exit_id_);           \
        constexpr unsigned likely_n_ = likely_.targets;                           \
        static_assert(likely_n_ <= 8);                                            \
        JIT_PROFILE_SUCCESSOR(exit_id_, target);                                  \
        const uint64_t* tail_ip_ = (IP);                                          \
        uint64_t tail_addr_ = (ADDR);                                             \
        JIT_TAIL_LIKELY(target, tail_ip_, tail_addr_)                             \
        [[clang::musttail]] return (target)(GADGET_FREE f, tail_ip_, t, value, tail_addr_ SLOTS); \
    } while (0)

// Continue with the gadget whose address follows the `n` operand words this
// gadget consumed.
#define NEXT(n)                                                           \
    do {                                                                  \
        Gadget next_ = reinterpret_cast<Gadget>(ip[n]);                   \
        GADGET_TAIL(kExitNext, next_, ip + (n) + 1, addr);                \
    } while (0)
// Leave the threaded code with an interrupt number.
#define LEAVE(interrupt)                                  \
    do {                                                  \
        f->exit_code_ptr = reinterpret_cast<uint64_t>(ip); \
        return (interrupt);                               \
    } while (0)

#define G(...) reinterpret_cast<uint64_t>(&__VA_ARGS__)

// x[n]: 31 reads as zero / writes are discarded.
static inline uint64_t rx(struct jit_frame* f, unsigned n) { return n == 31 ? 0 : f->cpu.regs[n]; }
static inline void wx(struct jit_frame* f, unsigned n, uint64_t v) {
    if (n != 31) f->cpu.regs[n] = v;
}
// x[n] with 31 = SP (sp directly follows x30).
static inline uint64_t* xsp_base(struct jit_frame* f) { return &f->cpu.regs[0]; }
// sp directly follows x30, so both are one indexed access.
static_assert(offsetof(struct cpu_state, sp) == offsetof(struct cpu_state, regs) + 31 * sizeof(uint64_t));
static inline uint64_t rsp(struct jit_frame* f, unsigned n) { return xsp_base(f)[n]; }
static inline void wsp(struct jit_frame* f, unsigned n, uint64_t v) { xsp_base(f)[n] = v; }

static inline unsigned fld(uint64_t w, unsigned lo, unsigned bits) { return (unsigned)((w >> lo) & ((1ull << bits) - 1)); }
// A register number kept in the low five bits of byte `k` of the operand
// word, read with one byte load instead of a shift of the whole word.
//
// The byte is read as a load of its own even where the gadget also loads
// the whole word: picked out of the word in a register instead, byte 1
// comes through %ah, which needs a callee-saved register and so a push and
// a pop on every run of the gadget.
static inline unsigned word_byte(const uint64_t* ip, unsigned k) {
    return reinterpret_cast<const volatile uint8_t*>(ip)[k];
}
static inline unsigned reg_byte(const uint64_t* ip, unsigned k) { return word_byte(ip, k) & 31; }
// The same for word layouts whose register bytes hold nothing else (the
// generator writes only the register number there), so no mask is needed;
// even a stray value stays within the frame (regs + 8 * 255).
static inline unsigned clean_reg_byte(const uint64_t* ip, unsigned k) { return word_byte(ip, k); }
// The high half of the operand word (immediates), read with a 32-bit load
// of its own for the same reason.
static inline uint32_t word_hi32(const uint64_t* ip) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<const char*>(ip) + 4, 4);
    return v;
}

// Writes a whole vector register with one 16-byte store.  Written as two
// 8-byte halves (which is what copying a vreg built in general registers
// gives), the next gadget's 16-byte load of the register could not be
// forwarded from the stores and would wait for them to reach the cache.
static inline void vreg_store(vreg* dst, const vreg& r) {
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    u64x2 w = {r.d[0], r.d[1]};
    memcpy(dst, &w, 16);
}

// Condition evaluation on PSTATE-layout flags.
static constexpr bool cond_holds_switch(uint32_t nzcv, unsigned cond) {
    bool n = nzcv & NZCV_N, z = nzcv & NZCV_Z, c = nzcv & NZCV_C, v = nzcv & NZCV_V;
    bool r = false;
    switch (cond >> 1) {
        case 0: r = z; break;
        case 1: r = c; break;
        case 2: r = n; break;
        case 3: r = v; break;
        case 4: r = c && !z; break;
        case 5: r = n == v; break;
        case 6: r = n == v && !z; break;
        default: return true;
    }
    return (cond & 1) ? !r : r;
}
// For each condition, bit k tells whether it holds when NZCV is k.
struct cond_masks {
    uint16_t m[16];
    constexpr cond_masks() : m() {
        for (unsigned c = 0; c < 16; c++)
            for (unsigned k = 0; k < 16; k++)
                if (cond_holds_switch(k << 28, c)) m[c] |= (uint16_t)(1u << k);
    }
};
inline constexpr cond_masks kCondMasks{};
// A condition known at compile time folds to a bit test of the flags; one
// read from the operand word is a table lookup and a shift, where the
// switch would be a jump table that costs a run of pushes in every gadget
// using it.
static inline bool cond_holds(uint32_t nzcv, unsigned cond) {
    if (__builtin_constant_p(cond)) return cond_holds_switch(nzcv, cond);
    return (kCondMasks.m[cond & 15] >> (nzcv >> 28)) & 1;
}

// Memory-fault exit: the TLB's fault address, read or write.
static inline int64_t mem_fault(struct jit_frame* f, const uint64_t* ip, struct tlb* t, int is_write) {
    f->cpu.fault_addr = t->fault_addr;
    f->cpu.fault_is_write = (uint8_t)is_write;
    f->exit_code_ptr = reinterpret_cast<uint64_t>(ip);
    return INT_GPF;
}

// The inline probe: host pointer for an access of n bytes within one page.
template <bool Write>
static inline void* tlb_probe(struct tlb* t, uint64_t a) {
    uint64_t page = a & ~0xfffull;
    uint64_t tag = page | __atomic_load_n(&t->stale_mask, __ATOMIC_RELAXED);
    struct tlb_entry* e = &t->entries[tlb_index(a)];
    if ((Write ? e->write_tag : e->read_tag) == tag) return reinterpret_cast<void*>(a + e->host_offset);
    return tlb_handle_miss(t, a, Write ? 1 : 0);
}

// The probe's fast half: true with the host address when the access lies
// in one page and the entry matches; false sends the gadget to its slow
// member, which keeps all calls out of the fast one.  (Returning a null
// pointer for a miss would make every hit test the pointer again.)
//
// The entry of the first byte's page is compared with the page of the last
// byte, so one compare also tells that the access stays within the page:
// one that runs into the next page compares that page's tag against the
// entry of its own, which never holds it (consecutive pages, and the page
// of an access at the very top of the address space and page 0 that its
// last byte wraps to, have entries apart).
//
// tlb_probe gives the entry an access of N bytes at `a` looks at and the
// tag that entry must hold for the access.
template <unsigned N>
static inline const struct tlb_entry* tlb_probe(struct tlb* t, uint64_t a, uint64_t* tag) {
    // The last byte's address is one LEA from the address, not a copy and
    // an add (moves between registers are not free on every host) nor a
    // second sum of the address's parts.
    uint64_t last;
#if defined(__x86_64__)
    __asm__("lea %c2(%1), %0" : "=r"(last) : "r"(a), "i"(N - 1));
#else
    last = a + (N - 1);
    __asm__("" : "+r"(last));
#endif
    // stale_mask is read as one plain aligned load (other threads store it
    // atomically), which the compiler folds into the OR; an atomic load
    // would take an instruction of its own.
    *tag = (last & ~0xfffull) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    return reinterpret_cast<const struct tlb_entry*>(reinterpret_cast<const char*>(t->entries) + tlb_index_bytes(a));
}
template <bool Write, unsigned N>
static inline bool tlb_fast(struct tlb* t, uint64_t a, void** host) {
    uint64_t tag;
    const struct tlb_entry* e = tlb_probe<N>(t, a, &tag);
    if ((Write ? e->write_tag : e->read_tag) != tag) return false;
    *host = reinterpret_cast<void*>(a + e->host_offset);
    return true;
}

// The same for a load whose address a store later in the gadget writes
// too: the entry must grant both, so the store needs no probe of its own.
// A page that is readable only sends the load to its slow member as well,
// which leaves the store to its own probe.
template <unsigned N>
static inline bool tlb_fast_read_write(struct tlb* t, uint64_t a, void** host) {
    uint64_t tag;
    const struct tlb_entry* e = tlb_probe<N>(t, a, &tag);
    if (e->read_tag != tag || e->write_tag != tag) return false;
    *host = reinterpret_cast<void*>(a + e->host_offset);
    return true;
}

// ---- one probe shared by the accesses of a run ----
// A run of accesses off one base register (a loop stepping through an array
// on the stack, a structure's fields) probes the TLB for each of them,
// though all but the first mostly land in the page the first found.  The
// first access of such a run takes the page it probed (its tag, the slot
// sl2) and the page's host offset (sl3) along in two of the slots every
// gadget hands on; a later access of the run goes to the host through sl3
// without looking at the TLB when it lies in that page and is aligned to
// its size (so that it cannot run into the next page): one mask of its
// address keeps the page and the bits below the size, which must then
// equal the page taken.  Any other access of the run probes the TLB as a
// single one does (and takes the page it finds, see below).  Apart from the
// probe's instructions, the access then does not wait for the entry's load
// before its own.
//
// The page is compared with the stale mask or'ed in, as the probe's tag
// is, so a flush by another thread since (which sets the mask) makes the
// compare fail, and MEMO_NO_PAGE (a bit that neither a page nor the low
// bits an aligned access keeps can have) matches nothing.  A miss of this
// thread (whose handling clears the mask and may empty the entries) is
// kept out by the generator: it lets a later access share only while every
// gadget emitted since the one that took the page is register-only, and no
// block starts in between (the loop enters a block with MEMO_NO_PAGE); an
// access of the run that takes its slow member leaves MEMO_NO_PAGE behind.
//
// A page taken by a load grants reads only: a load that a store of the same
// run follows takes it with both tags checked (MEMO_TAKE_RW), which the
// generator asks for by rewriting the load's gadget when the store comes.
constexpr uint64_t MEMO_NO_PAGE = 0x800;
enum MemoKind : unsigned { MEMO_TAKE = 1, MEMO_TAKE_RW = 2, MEMO_SHARE = 3 };

// Whether an access of N bytes at `a` lies in the page taken (`page`, the
// tag with the stale mask the probe saw; `offset`, its host offset) and is
// aligned to its size; then `host` is its host address.
template <unsigned N, typename P>
static inline bool tlb_kept_hit(struct tlb* t, uint64_t page, uint64_t offset, uint64_t a, P** host) {
    const uint64_t kept = (a & (~0xfffull | (N - 1))) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    if (__builtin_expect(kept != page, 0)) return false;
    *host = reinterpret_cast<P*>(a + offset);
    return true;
}

template <unsigned Memo, bool Write, unsigned N>
static inline bool tlb_fast_memo(struct tlb* t, uint64_t a, void** host, uint64_t& page, uint64_t& offset) {
    static_assert((N & (N - 1)) == 0 && N <= 8);
    if (Memo == MEMO_SHARE && __builtin_expect(tlb_kept_hit<N>(t, page, offset, a, host), 1)) return true;
    uint64_t tag;
    const struct tlb_entry* e = tlb_probe<N>(t, a, &tag);
    bool hit = Memo == MEMO_TAKE_RW ? e->read_tag == tag && e->write_tag == tag
                                    : (Write ? e->write_tag : e->read_tag) == tag;
    if (!hit) {
        page = MEMO_NO_PAGE;
        return false;
    }
    uint64_t o = e->host_offset;
    // A sharing access that found another page through the probe takes it
    // for the rest of the run (a run walking an array goes on past the end
    // of a page so), where the page grants writes too: a store of the run
    // may share it.  (Its offset is written either way, which keeps both
    // ways to the host one add of the same register.)
    if (Memo == MEMO_SHARE)
        page = Write || e->write_tag == tag ? tag : MEMO_NO_PAGE;
    else
        page = tag;
    offset = o;
    *host = reinterpret_cast<void*>(a + offset);
    return true;
}

// A page a gadget's loop keeps across its passes, taken as above: the
// same compare lets a flush by another thread since fail it.
struct tlb_kept_page {
    uint64_t page = MEMO_NO_PAGE, offset = 0;
};

// Takes for `k` the page of an access of N bytes at `a` where its entry
// grants what `Read` and `Write` ask; false where it does not (a miss or a
// fault, for the access's own gadget to handle).
template <unsigned N, bool Read, bool Write>
static inline bool tlb_kept_take(struct tlb* t, tlb_kept_page& k, uint64_t a) {
    uint64_t tag;
    const struct tlb_entry* e = tlb_probe<N>(t, a, &tag);
    if ((Read && e->read_tag != tag) || (Write && e->write_tag != tag)) return false;
    k.page = tag;
    k.offset = e->host_offset;
    return true;
}

// The host address of an access of N bytes at `a` through the page `k`
// keeps, else through the inline probe, which then takes its page for `k`.
template <unsigned N, bool Read, bool Write>
static inline bool tlb_kept_access(struct tlb* t, tlb_kept_page& k, uint64_t a, char** host) {
    if (__builtin_expect(tlb_kept_hit<N>(t, k.page, k.offset, a, host), 1)) return true;
    if (!tlb_kept_take<N, Read, Write>(t, k, a)) return false;
    *host = reinterpret_cast<char*>(a + k.offset);
    return true;
}

// Whole access helpers: false on a fault (t->fault_addr set).
template <unsigned N>
static inline bool mem_read(struct jit_frame* f, struct tlb* t, uint64_t a, void* out) {
    if ((a & 0xfff) > 4096 - N) {
        if (!__tlb_read_cross_page(t, a, f->bounce, N)) return false;
        memcpy(out, f->bounce, N);
        return true;
    }
    void* p = tlb_probe<false>(t, a);
    if (!p) return false;
    memcpy(out, p, N);
    return true;
}

template <unsigned N>
static inline bool mem_write(struct jit_frame* f, struct tlb* t, uint64_t a, const void* in) {
    if ((a & 0xfff) > 4096 - N) {
        f->access_addr = a;
        memcpy(f->bounce, in, N);
        return __tlb_write_cross_page(t, a, f->bounce, N) != 0;
    }
    void* p = tlb_probe<true>(t, a);
    if (!p) return false;
    memcpy(p, in, N);
    return true;
}

// Counts one chained transfer to the successor-address word `W` (the words
// of a block) and leaves the block (code pointer W, pc its start) when the
// count reaches a multiple of kTransferPeriod or the cpu was poked.  The
// low 32 bits count chained transfers in steps of 2^26, so that they wrap
// to zero every 64 of them: one add to memory both counts and tells whether
// a step of 64 is over (a 32-bit add leaves the high half alone).  The high
// half counts those steps; every kTransferPeriodSteps-th ends the period.
//
// The period only bounds how long chained code runs without the kernel
// seeing it: everything that needs the thread sooner (signals, stops,
// exits) pokes it.  A round trip through the kernel costs some 1,700 host
// instructions, a few per cent of the guest's time when it came every
// 1,024 transfers; every 8,192 it is a fraction of one per cent, and the
// stop still comes well within a millisecond.
//
// The poke flag is read only when a step of 64 is over, which keeps its two
// dependent loads off every transfer: a poke is seen at most 63 transfers
// late.  A branch back to the start of its own block reads it every time
// (PokeEvery), so a poked loop stops at its next pass.
//
// A chained transfer does not write pc: the block being run is `last_block`,
// and every way out of translated code that needs pc sets it (here, the
// unchained and missed transfers, the gadgets that leave), or the loop takes
// it from `last_block` (faults).  Only this exit reads the block's header.
constexpr uint32_t kTransferStep = 1u << 26;
constexpr uint32_t kTransferPeriodSteps = 128;
constexpr uint32_t kTransferPeriod = 64 * kTransferPeriodSteps;
static_assert((kTransferPeriodSteps & (kTransferPeriodSteps - 1)) == 0);
// Adds one transfer to the count; true when a step of 64 is over.
static inline bool count_transfer_step(struct jit_frame* f) {
#if defined(__x86_64__)
    bool wrapped;
    __asm__("addl %2, %0" : "+m"(*reinterpret_cast<uint32_t*>(&f->cpu.dispatch_count)), "=@ccz"(wrapped)
            : "i"(kTransferStep));
    return wrapped;
#else
    uint32_t count;
    memcpy(&count, &f->cpu.dispatch_count, 4);
    count += kTransferStep;
    memcpy(&f->cpu.dispatch_count, &count, 4);
    return count == 0;
#endif
}
// Counts a step of 64 transfers that is over; true when it ends the period.
static inline bool count_transfer_period(struct jit_frame* f) {
    uint32_t steps;
    memcpy(&steps, reinterpret_cast<const char*>(&f->cpu.dispatch_count) + 4, 4);
    steps += 1;
    memcpy(reinterpret_cast<char*>(&f->cpu.dispatch_count) + 4, &steps, 4);
    return (steps & (kTransferPeriodSteps - 1)) == 0;
}
// Adds one transfer to the count; true when the period is over.
static inline bool count_transfer(struct jit_frame* f) { return count_transfer_step(f) && count_transfer_period(f); }
// The rare ends of a chained transfer to the successor-address word that
// arrives in `addr`, out of line: a step of 64 transfers is over (counted
// already), or the cpu was seen poked.  Each goes on with the transfer
// when the period is not over and no poke is pending, else leaves the
// block (code pointer addr, pc its start).  Written out in every gadget
// that transfers, these paths made up a third or more of its code, and so
// of the instruction-cache lines its neighbours in the hot layout need.
#define TRANSFER_END_GADGET(name) __attribute__((noinline, visibility("hidden"))) GADGET(name)
TRANSFER_END_GADGET(gadget_transfer_stepped);
TRANSFER_END_GADGET(gadget_transfer_poked);
// The transfer to a successor word that is not chained (it arrives in
// `addr`): leaves to the loop at its guest address.
TRANSFER_END_GADGET(gadget_transfer_unchained);
// `rare` runs before either rare end, which may leave: state the guest
// can see that the gadget keeps only while it stays in translated code
// (a loop's flags) is written there.
#define COUNT_TRANSFER_OR_LEAVE_POKE_RARE(W, PokeEvery, rare)                                    \
    do {                                                                                        \
        if (__builtin_expect(count_transfer_step(f), 0)) {                                      \
            rare;                                                                               \
            [[clang::musttail]] return gadget_transfer_stepped(GADGET_FREE f, ip, t, value, (W) SLOTS); \
        }                                                                                       \
        if ((PokeEvery) && __builtin_expect(*f->cpu.poke_flag_ptr != 0, 0)) {                   \
            rare;                                                                               \
            [[clang::musttail]] return gadget_transfer_poked(GADGET_FREE f, ip, t, value, (W) SLOTS); \
        }                                                                                       \
    } while (0)
#define COUNT_TRANSFER_OR_LEAVE_POKE(W, PokeEvery) COUNT_TRANSFER_OR_LEAVE_POKE_RARE(W, PokeEvery, (void)0)
#define COUNT_TRANSFER_OR_LEAVE(W) COUNT_TRANSFER_OR_LEAVE_POKE(W, false)

// The successor transfer to the successor-address word `word`, expanded
// into every gadget that ends a block so that leaving a block costs no
// extra jump.  A macro, not an inline function: a guaranteed tail call must
// be written in the gadget itself (inlined into a caller, an unoptimised
// build turns it into an ordinary call and the host stack grows with every
// transfer).
//
// `site` numbers the copies within one gadget: copies with different
// numbers are never merged by the compiler, so each direction of a
// conditional branch keeps an indirect jump of its own for the host to
// predict.
#define SUCCESSOR_TRANSFER(word, site)                                                       \
    do {                                                                                     \
        uint64_t W_ = (word);                                                                \
        if (__builtin_expect((W_ & SUCCESSOR_UNCHAINED) != 0, 0))                            \
            [[clang::musttail]] return gadget_transfer_unchained(GADGET_FREE f, ip, t, value, W_ SLOTS); \
        auto* B_ = reinterpret_cast<struct code_block*>(W_ - CODE_BLOCK_HEADER);            \
        COUNT_TRANSFER_OR_LEAVE(W_);                                                         \
        f->last_block = B_;                                                                  \
        const uint64_t* words_ = reinterpret_cast<const uint64_t*>(W_);                     \
        Gadget first_ = reinterpret_cast<Gadget>(words_[0]);                                 \
        if (site) __asm__ volatile("# successor site %c0" ::"i"(site));                      \
        GADGET_TAIL(kExitTransfer + (site), first_, words_ + 1, W_);                         \
    } while (0)

// The transfer through a successor word read from the block's words: a
// relaxed atomic load, since chaining patches the word while other threads
// run the block.
#define TRANSFER_AT(word, site)                                        \
    do {                                                               \
        uint64_t w_ = __atomic_load_n(&(word), __ATOMIC_RELAXED);      \
        SUCCESSOR_TRANSFER(w_, site);                                  \
    } while (0)

// Whether the successor word `L` of a branch back to the start of its own
// block is chained to the block being run.  Written as the word less the
// header against last_block, so that the compare reads last_block as its
// memory operand (the word goes on in its register for the transfer).
static inline bool loops_to_last_block(struct jit_frame* f, uint64_t L) {
    return L - CODE_BLOCK_HEADER == reinterpret_cast<uint64_t>(f->last_block);
}

// The taken side of a branch back to the start of its own block (chosen by
// the generator when the target is the block's start): when the word is
// chained to the block being run — the one `last_block` names — only the
// count and the poke are checked; anything else is the ordinary successor
// transfer.
#define LOOP_TRANSFER(word, site)                                                            \
    do {                                                                                     \
        uint64_t L_ = (word);                                                                \
        if (__builtin_expect(loops_to_last_block(f, L_), 1)) {                             \
            COUNT_TRANSFER_OR_LEAVE_POKE(L_, true);                                          \
            const uint64_t* again_ = reinterpret_cast<const uint64_t*>(L_);                 \
            Gadget head_ = reinterpret_cast<Gadget>(again_[0]);                              \
            GADGET_TAIL(kExitLoop, head_, again_ + 1, L_);                                   \
        }                                                                                    \
        SUCCESSOR_TRANSFER(L_, site);                                                        \
    } while (0)

// Gadgets used by the generator core and the loop.
GADGET(gadget_set_pc);
GADGET(gadget_interrupt);
GADGET(gadget_exit);
GADGET(gadget_svc);
GADGET(gadget_load_reg);
GADGET(gadget_store_reg);
GADGET(gadget_store_addr_to_reg);
GADGET(gadget_branch);
GADGET(gadget_branch_link);
GADGET(gadget_branch_reg);
GADGET(gadget_ret);
GADGET(gadget_ret_x30);
GADGET(gadget_barrier);
