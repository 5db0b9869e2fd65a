// A load, a compare of what it loaded and a conditional branch the block
// goes on past, as one gadget.
//
// Search loops test each loaded byte or element at once:
//
//     ldrb  w15, [x1, w21, sxtw]      ldrh  w4, [x11, x4]
//     cmp   w15, w9                   cmp   w8, w4
//     b.ne  next                      b.hs  out
//
// As a load gadget and a compare-and-branch gadget the loaded value is
// handed on through the value register, but it still costs a transfer
// between the two.  Here the fast member loads, compares and branches;
// on a TLB miss or an access across pages it goes to the slow member,
// which makes the access the ordinary way (a fault is reported at the
// load, before anything was written) and then goes on with an ordinary
// compare-and-branch gadget on the same words.
//
// Words: [gadget][load word][compare gadget][compare word][exit offset].
// Load word: byte 0 Rt, byte 1 Rn (31 = SP), byte 2 Rm, high half the byte
// offset.  Compare word and exit offset: those of the compare-and-branch
// gadget (byte 1 Rn, byte 2 Rm, high half the immediate).
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

// Address forms: an unsigned immediate offset, a register index as it is
// (LSL #0), scaled by the access size, or a sign-extended W index.
enum LoadForm { IMM_OFF, INDEX, INDEX_SCALED, INDEX_SXTW };
// Compare forms: CMP Rt, #imm; CMP Rt, Xo; CMP Xo, Rt.
enum CmpForm { LOADED_IMM, LOADED_FIRST, LOADED_SECOND };

constexpr unsigned log2_of(unsigned size) { return size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0; }

template <unsigned Size>
GADGET(gadget_load_cmp_slow) {
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr, &v)) return mem_fault(f, ip, t, 0);
    f->cpu.regs[clean_reg_byte(ip, 0)] = v;
    value = v;
    Gadget compare = reinterpret_cast<Gadget>(ip[1]);
    [[clang::musttail]] return compare(f, ip + 2, t, value, addr);
}

template <unsigned Size, unsigned Form, unsigned Cmp, unsigned Cond>
GADGET(gadget_load_cmp_bcond_stay) {
    constexpr bool sf = Size == 8;
    uint64_t a = xsp_base(f)[clean_reg_byte(ip, 1)];
    if (Form == IMM_OFF) {
        a += word_hi32(ip);
    } else {
        uint64_t m = f->cpu.regs[clean_reg_byte(ip, 2)];
        if (Form == INDEX_SXTW) m = (uint64_t)(int64_t)(int32_t)m;
        a += m << (Form == INDEX_SCALED ? log2_of(Size) : 0);
    }
    // Probed on the address as computed: one above 48 bits matches no
    // entry, so the slow member gets it reduced.
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_load_cmp_slow<Size>(f, ip, t, a & GUEST_ADDR_MASK, a & GUEST_ADDR_MASK);
    uint64_t v = 0;
    memcpy(&v, p, Size);
    f->cpu.regs[clean_reg_byte(ip, 0)] = v;
    uint64_t o = Cmp == LOADED_IMM      ? word_hi32(ip + 2)
                 : Cmp == LOADED_FIRST ? f->cpu.regs[clean_reg_byte(ip + 2, 2)]
                                       : f->cpu.regs[clean_reg_byte(ip + 2, 1)];
    uint64_t x = Cmp == LOADED_SECOND ? o : v, y = Cmp == LOADED_SECOND ? v : o;
    uint32_t nzcv;
    sub_flags<sf>(x, y, &nzcv);
    f->cpu.nzcv = nzcv;
    value = v;
    if (__builtin_expect(compare_holds<sf, Cond>(x, y), 1)) NEXT(4);
    SUCCESSOR_TRANSFER(__atomic_load_n(&ip[3 + ip[3]], __ATOMIC_RELAXED), 1);
}

template <unsigned Size, unsigned Form, unsigned Cmp>
uint64_t load_cmp_member(unsigned cond) {
#define M(c) G(gadget_load_cmp_bcond_stay<Size, Form, Cmp, c>)
    static const uint64_t table[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
    return table[cond];
}

template <unsigned Size, unsigned Form>
uint64_t load_cmp_pick_cmp(unsigned cmp, unsigned cond) {
    return cmp == LOADED_IMM     ? load_cmp_member<Size, Form, LOADED_IMM>(cond)
           : cmp == LOADED_FIRST ? load_cmp_member<Size, Form, LOADED_FIRST>(cond)
                                 : load_cmp_member<Size, Form, LOADED_SECOND>(cond);
}

template <unsigned Size>
uint64_t load_cmp_pick_form(unsigned form, unsigned cmp, unsigned cond) {
    switch (form) {
        case IMM_OFF: return load_cmp_pick_cmp<Size, IMM_OFF>(cmp, cond);
        case INDEX: return load_cmp_pick_cmp<Size, INDEX>(cmp, cond);
        case INDEX_SCALED: return load_cmp_pick_cmp<Size, INDEX_SCALED>(cmp, cond);
        default: return load_cmp_pick_cmp<Size, INDEX_SXTW>(cmp, cond);
    }
}

uint64_t load_cmp_pick(unsigned size_log2, unsigned form, unsigned cmp, unsigned cond) {
    switch (size_log2) {
        case 0: return load_cmp_pick_form<1>(form, cmp, cond);
        case 1: return load_cmp_pick_form<2>(form, cmp, cond);
        case 2: return load_cmp_pick_form<4>(form, cmp, cond);
        default: return load_cmp_pick_form<8>(form, cmp, cond);
    }
}

}  // namespace

int gen_fused_load_cmp_bcond(struct gen_state* s, uint32_t insn) {
    // LDRB, LDRH, LDR W and LDR X (zero-extending, no writeback), with an
    // unsigned offset or a register index.
    unsigned size_log2 = insn >> 30, rt = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    unsigned form;
    uint64_t offset = 0;
    if ((insn & 0x3fc00000) == 0x39400000) {
        form = IMM_OFF;
        offset = (uint64_t)((insn >> 10) & 0xfff) << size_log2;
    } else if ((insn & 0x3fe00c00) == 0x38600800) {
        unsigned option = (insn >> 13) & 7;
        bool scaled = (insn & (1u << 12)) && size_log2 > 0;
        if (rm == 31) return 0;
        if (option == 3 || option == 7)
            form = scaled ? INDEX_SCALED : INDEX;
        else if (option == 6 && !scaled)
            form = INDEX_SXTW;
        else
            return 0;
    } else {
        return 0;
    }
    if (rt == 31) return 0;
    if ((int64_t)(s->ip + 8 - s->block->start) > 4080) return 0;
    uint32_t cmp, br;
    if (!gen_peek_next_insn(s->ip, s->tlb, &cmp) || !gen_peek_next_insn(s->ip + 4, s->tlb, &br)) return 0;
    bool imm;
    if ((cmp & 0x7f80001f) == 0x7100001f)
        imm = true;
    else if ((cmp & 0x7fe0fc1f) == 0x6b00001f)
        imm = false;
    else
        return 0;
    // The compare is as wide as the load (W for the narrow loads).
    if ((cmp >> 31) != (size_log2 == 3 ? 1u : 0u)) return 0;
    unsigned crn = (cmp >> 5) & 31, crm = (cmp >> 16) & 31;
    unsigned cmp_form;
    if (imm && crn == rt)
        cmp_form = LOADED_IMM;
    else if (!imm && crn == rt && crm != rt && crm != 31)
        cmp_form = LOADED_FIRST;
    else if (!imm && crm == rt && crn != rt && crn != 31)
        cmp_form = LOADED_SECOND;
    else
        return 0;
    uint64_t ck = (cmp >> 10) & 0xfff;
    if (imm && (cmp & (1u << 22))) ck <<= 12;
    if ((br & 0xff000010) != 0x54000000 || (br & 0xf) >= 14) return 0;
    uint64_t branch_pc = s->ip + 4;
    uint64_t target = branch_pc + ((int64_t)((uint64_t)((br >> 5) & 0x7ffff) << 45) >> 43);
    unsigned cond = br & 0xf;
    bool copy = gen_loop_stays(s, branch_pc, target);
    bool side = !copy && !gen_loops_to_start(s, target) && gen_side_exits(s, target);
    if (!copy && !side) return 0;
    if (side) cond ^= 1;
    bool sf = size_log2 == 3;
    gen(s, load_cmp_pick(size_log2, form, cmp_form, cond));
    gen(s, rt | rn << 8 | (form == IMM_OFF ? 0 : rm) << 16 | offset << 32);
    gen(s, gen_cmp_stay_member(sf, imm, cond));
    gen(s, 31 | crn << 8 | (uint64_t)(imm ? 0 : crm) << 16 | (uint64_t)sf << 24 | (imm ? ck : 0) << 32);
    s->ip += 8;
    if (side)
        gen_side_exit(s, target);
    else
        gen_loop_stay_exit(s, branch_pc);
    return 1;
}
