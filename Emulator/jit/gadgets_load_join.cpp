// Loads joined with the instructions around them in one gadget.
#include <array>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/mem_access.h"
#include "Emulator/jit/pair_ops.h"

namespace {

// ---- a load, a register-only instruction and a load as one gadget ----
// Compilers put an independent instruction between two loads to give the
// first time to arrive (a hash round's table constant and message word,
// with a step of a rotate chain between them):
//
//     ldur  w26, [x26, #-4]
//     eor   w27, w0, w2, ror #25
//     ldur  w1, [x25, #-4]
//
// Apart they are three gadgets; as one, two transfers fewer, in program
// order, so nothing is reordered.  [first load's word][the instruction's
// word (as a pair member's)][second load's word], each load's word as a
// two-access gadget's, the second's holding its own address (see
// second_pc).  A fault of the first leaves from the gadget with nothing
// done, so it is reported as the first's; a second that cannot be done
// leaves to the loop at it with the first and the instruction done, where
// it runs alone and its fault names it.  The second's loaded value goes
// on in the value register.
constexpr int kLoadUopLoadOps[] = {L8, L4, L8RS, L4RS};
constexpr unsigned kLoadUopLoadLoads = sizeof(kLoadUopLoadOps) / sizeof(kLoadUopLoadOps[0]);
constexpr unsigned kLoadUopLoadUops[] = {
    pair_ops::ADD32,  pair_ops::ADD64,     pair_ops::SUB64,   pair_ops::AND32, pair_ops::EOR32,
    pair_ops::ORR64,  pair_ops::EOR_ROR32, pair_ops::ADDI32,  pair_ops::ADDI64, pair_ops::SUBI64,
    pair_ops::MOV32,  pair_ops::MOV64,     pair_ops::LSLI64,  pair_ops::ADD_LSL64, pair_ops::MOVI,
    pair_ops::RORI32, pair_ops::ANDI32,    pair_ops::ANDI64};
constexpr unsigned kLoadUopLoadUopCount = sizeof(kLoadUopLoadUops) / sizeof(kLoadUopLoadUops[0]);

// The instruction and the second load, the first done.
#define LOAD_UOP_LOAD_REST()                                                                                  \
    do {                                                                                                      \
        pair_ops::uop<U>(f, ip + 1);                                                                          \
        uint64_t a2_ = mem2_address<O2>(f, ip + 2);                                                            \
        void* p2_;                                                                                            \
        if (__builtin_expect(!tlb_fast<false, op_size(O2)>(t, a2_, &p2_), 0))                                  \
            [[clang::musttail]] return gadget_uop_load_slow<O2>(GADGET_FREE f, ip + 1, t, value, a2_ SLOTS);   \
        value = mem2_access<O2>(f, clean_reg_byte(ip + 2, 0), p2_);                                            \
        addr = a2_;                                                                                           \
        NEXT(3);                                                                                              \
    } while (0)

template <int O1, unsigned U, int O2>
static GADGET(gadget_load_uop_load_first) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    uint64_t v = 0;
    if (!mem_read<op_size(O1)>(f, t, addr & GUEST_ADDR_MASK, &v)) return mem_fault(f, ip, t, 0);
    f->cpu.regs[clean_reg_byte(ip, 0)] = v;
    LOAD_UOP_LOAD_REST();
}

template <int O1, unsigned U, int O2>
static GADGET(gadget_load_uop_load) {
    uint64_t a = mem2_address<O1>(f, ip);
    void* p;
    if (__builtin_expect(!tlb_fast<false, op_size(O1)>(t, a, &p), 0))
        [[clang::musttail]] return gadget_load_uop_load_first<O1, U, O2>(GADGET_FREE f, ip, t, value, a SLOTS);
    mem2_access<O1>(f, clean_reg_byte(ip, 0), p);
    LOAD_UOP_LOAD_REST();
}
#undef LOAD_UOP_LOAD_REST

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> load_uop_load_table(std::index_sequence<I...>) {
    return {{G(gadget_load_uop_load<kLoadUopLoadOps[I / (kLoadUopLoadUopCount * kLoadUopLoadLoads)],
                                    kLoadUopLoadUops[I / kLoadUopLoadLoads % kLoadUopLoadUopCount],
                                    kLoadUopLoadOps[I % kLoadUopLoadLoads]>)...}};
}

// Whether an access at an immediate offset off register a or b (31: SP)
// comes within the few register-only instructions from `pc` on (the
// register may be written between: a pointer stepping on): such accesses
// share one probe with the loads (see tlb_fast_memo), which the gadget
// does not take part in, and a run of them off one pointer (a message
// schedule's loads and store) ran slower with two of its loads joined so.
bool accessed_soon(const struct gen_state* s, uint64_t pc, unsigned a, unsigned b) {
    for (unsigned k = 0; k < 8; k++, pc += 4) {
        uint32_t insn;
        if (!gen_peek_next_insn(pc, s->tlb, &insn)) return false;
        bool imm12 = (insn & 0x3b000000) == 0x39000000, imm9 = (insn & 0x3b200000) == 0x38000000;
        unsigned rn = (insn >> 5) & 31;
        if ((imm12 || imm9) && (rn == a || rn == b)) return true;
        pair_ops::decoded d;
        if (!pair_ops::classify(insn, pc, &d)) return false;
    }
    return false;
}

}  // namespace

bool gen_load_uop_load(struct gen_state* s, uint32_t insn) {
    if (g_trace_highbits) return false;
    const uint64_t mid_pc = s->ip, load_pc = s->ip + 4;
    uint64_t w1, w2;
    uint32_t mid, next, after;
    int o1 = mem2_op(insn, &w1);
    if (o1 < 0 || op_store(o1) || (int64_t)(load_pc + 4 - s->block->start) > 4080 ||
        !gen_peek_next_insn(mid_pc, s->tlb, &mid) || !gen_peek_next_insn(load_pc, s->tlb, &next))
        return false;
    // (A renamed loop's left-out moves and its closing instructions are
    // not taken along.)
    if (s->renamed && (mid == GEN_RENAMED_MOVE || next == GEN_RENAMED_MOVE || gen_renamed_tail_pc(s) == mid_pc ||
                       gen_renamed_tail_pc(s) == load_pc || gen_renamed_back_pc(s) == mid_pc ||
                       gen_renamed_back_pc(s) == load_pc))
        return false;
    int o2 = mem2_op(next, &w2);
    int l1 = -1, l2 = -1, u = -1;
    for (unsigned i = 0; i < kLoadUopLoadLoads; i++) {
        if (kLoadUopLoadOps[i] == o1) l1 = (int)i;
        if (kLoadUopLoadOps[i] == o2) l2 = (int)i;
    }
    pair_ops::decoded d;
    if (l1 < 0 || l2 < 0 || !pair_ops::classify(mid, mid_pc, &d) || d.sets_flags) return false;
    for (unsigned i = 0; i < kLoadUopLoadUopCount; i++)
        if (kLoadUopLoadUops[i] == d.uop) u = (int)i;
    if (u < 0 || (gen_peek_next_insn(load_pc + 4, s->tlb, &after) && compares_reg(after, next & 31)) ||
        !second_pc_word(s, load_pc, op_mode(o2), &w2))
        return false;
    // (Not where the loads' bases are shared with other accesses.)
    const unsigned rn1 = (insn >> 5) & 31, rn2 = (next >> 5) & 31;
    if (s->memo_reg == rn1 || s->memo_reg == rn2 || accessed_soon(s, load_pc + 4, rn1, rn2)) return false;
    static const auto table = load_uop_load_table(
        std::make_index_sequence<kLoadUopLoadLoads * kLoadUopLoadUopCount * kLoadUopLoadLoads>());
    gen(s, table[((unsigned)l1 * kLoadUopLoadUopCount + (unsigned)u) * kLoadUopLoadLoads + (unsigned)l2]);
    gen(s, w1);
    gen(s, d.word);
    gen(s, w2);
    s->ip = load_pc + 4;
    s->value_reg = next & 31;
    s->memo_keep = true;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_load_join
#include "Emulator/jit/likely_successor_aliases.h"
