// Internal to the JIT: the address forms of the general-register load and
// store gadgets, and the helpers of gadgets that run two accesses (or an
// access and its neighbours) as one, shared by the files defining them.
#pragma once

#include <cstdint>
#include <cstring>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"

// REG: x[Rm] (LSL/SXTX), REGU: zero-extended w[Rm], REGS: sign-extended w[Rm];
// the *L forms scale the index by the access size.  The shift is part of
// the mode so that the gadget shifts by a constant.
enum Mode { OFF = 0, PRE = 1, POST = 2, REG = 3, LIT = 4, REGU = 5, REGS = 6, REGL = 7, REGUL = 8, REGSL = 9 };
constexpr bool scaled_mode(int m) { return m >= REGL; }
constexpr unsigned log2_size(unsigned size) { return size >= 16 ? 4 : size >= 8 ? 3 : size >= 4 ? 2 : size >= 2 ? 1 : 0; }

// (L2R and S2R: halfwords at an unscaled index, as deflate's hash chains
// keep them: the index is shifted by the instruction before.)
enum MemOp { L8, L4, L1, S8, S4, S1, L8R, S8R, L1R, L8RS, S8RS, L4RS, L2, S2, L2R, S2R, MEM_OPS };
constexpr unsigned op_size(int o) {
    return o == L8 || o == S8 || o == L8R || o == S8R || o == L8RS || o == S8RS ? 8
           : o == L4 || o == S4 || o == L4RS                                    ? 4
           : o == L2 || o == S2 || o == L2R || o == S2R                         ? 2
                                                                                : 1;
}
constexpr bool op_store(int o) { return o == S8 || o == S4 || o == S1 || o == S8R || o == S8RS || o == S2 || o == S2R; }
constexpr int op_mode(int o) {
    return o == L2 || o == S2 ? OFF : o == L2R || o == S2R ? REG : o >= L8RS ? REGL : o >= L8R ? REG : OFF;
}

// Where a gadget of two instructions keeps the second's address, which it
// needs only to leave to the loop there when the second cannot be done: a
// distance from the block's start in instructions (the block being run is
// last_block), in a 16-bit field of an access word that its form leaves
// empty: bytes 2-3 of an immediate-offset access (no index register), the
// low half of bits 32-63 of a register-offset one (no immediate).  A word
// of its own for it would make every such member a word longer.
constexpr unsigned second_pc_field(int mode) { return mode == OFF ? 16 : 32; }
static inline uint64_t second_pc(const struct jit_frame* f, const uint64_t* w, int mode) {
    int16_t d;
    memcpy(&d, reinterpret_cast<const char*>(w) + second_pc_field(mode) / 8, 2);
    return f->last_block->start + 4 * (int64_t)d;
}
// The field's contents for the instruction at `pc`, or false when the
// distance does not fit (the instructions then run apart).
static inline bool second_pc_word(const struct gen_state* s, uint64_t pc, int mode, uint64_t* w) {
    int64_t d = (int64_t)(pc - s->block->start) / 4;
    if (d < INT16_MIN || d > INT16_MAX) return false;
    *w |= (uint64_t)(uint16_t)(int16_t)d << second_pc_field(mode);
    return true;
}

// The address of access `O` of operand word `w`; Fwd: the base is `fwd`
// (the instruction before wrote it).
template <int O, bool Fwd = false>
static inline uint64_t mem2_address(struct jit_frame* f, const uint64_t* w, [[maybe_unused]] uint64_t fwd = 0) {
    uint64_t b = Fwd ? fwd : rsp(f, clean_reg_byte(w, 1));
    if (op_mode(O) == OFF) return b + (int64_t)(int32_t)word_hi32(w);
    return b + (f->cpu.regs[clean_reg_byte(w, 2)] << (op_mode(O) == REGL ? log2_size(op_size(O)) : 0));
}

// Access O of register rt at host address p (the probe found the page);
// returns the value stored or loaded.
template <int O>
static inline uint64_t mem2_access(struct jit_frame* f, unsigned rt, void* p) {
    constexpr unsigned S = op_size(O);
    uint64_t v = 0;
    if (op_store(O)) {
        v = f->cpu.regs[rt];
        memcpy(p, &v, S);
    } else {
        memcpy(&v, p, S);
        f->cpu.regs[rt] = v;
    }
    return v;
}

// Fast: Rt and Rm are registers 0-30, read and written without the
// zero-register test.
// Fwd 1 takes the base, Fwd 3 the index from `value` (see gadget_mem).
template <int M, bool Fast = false, unsigned Size = 1, unsigned Fwd = 0>
static inline uint64_t effective(struct jit_frame* f, const uint64_t* ip, uint64_t* base, unsigned rn, uint64_t value = 0) {
    if (M == LIT) return ip[1];
    uint64_t b = Fwd == 1 ? value : rsp(f, rn);
    *base = b;
    int64_t imm = (int32_t)word_hi32(ip);
    if (M == OFF || M == PRE) return b + imm;
    if (M == POST) return b;
    uint64_t m = Fwd == 3 ? value : Fast ? f->cpu.regs[clean_reg_byte(ip, 2)] : rx(f, clean_reg_byte(ip, 2));
    if (M == REGU || M == REGUL) m = (uint32_t)m;
    if (M == REGS || M == REGSL) m = (uint64_t)(int64_t)(int32_t)m;
    return b + (m << (scaled_mode(M) ? log2_size(Size) : 0));
}

// ---- a load, a compare of the loaded register and B.cond, as one gadget ----
// [load word (as a single load's)][compare word: byte 0 the other register
// (register forms), bits 32-63 the immediate]
// then either [taken word][not-taken word] (the block ends), or, as a
// stay member, [exit offset]: the block goes on when the condition holds
// and leaves through the successor word `exit offset` words on otherwise.
// Form: CMP_IMM compares the loaded register with the immediate,
// CMP_LOADED_N the loaded register with the other, CMP_LOADED_M the other
// with the loaded one.  Rt, Rm and the other register are not 31; the
// compare is 64-bit for 8-byte loads and 32-bit otherwise.  A fault leaves
// from the load with nothing written, so it is reported as the load's.
// Flagless (a stay member only): where it stays, the flags are dead (see
// gen_stay_member and gen_pending_flags), so only leaving writes them.
// The condition is a template argument: the host branch then waits only
// for a compare of the two values, not for the flags gathered from the
// host's flags register (a run-time condition tested on those added their
// latency to every mispredicted branch, and the fused gadget lost to the
// separate ones).
enum CmpForm { CMP_IMM = 0, CMP_LOADED_N = 1, CMP_LOADED_M = 2 };

// The load-compare-and-branch members (mem_cmp_gadgets.h) of an address
// form (kind: 0 ending the block, 1 a stay member, 2 a flagless stay
// member).  The immediate offset and the sign-extended index, each also
// with the base taken from the value register (fwd), are in
// gadgets_mem_cmp_0.cpp; x[Rm], the zero-extended index and the scaled
// x[Rm] in gadgets_mem_cmp_1.cpp.  0 for the forms a file does not have.
uint64_t load_cmp_gadget_forwardable(int mode, unsigned size_log2, int form, unsigned kind, unsigned cond, bool fwd);
uint64_t load_cmp_gadget_indexed(int mode, unsigned size_log2, int form, unsigned kind, unsigned cond);

// The slow member of a gadget that runs a register-only instruction (its
// word first) and then load O (its word next, holding the load's address:
// see second_pc), the instruction done: a load that cannot be done leaves
// to the loop at the load, where it runs alone and its fault names it.
// The loaded value goes on in the value register.  (A gadget with work
// before the instruction tail-calls it with its words from the
// instruction's on.)
template <int O>
static GADGET(gadget_uop_load_slow) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    uint64_t v = 0;
    if (!mem_read<op_size(O)>(f, t, addr & GUEST_ADDR_MASK, &v)) {
        f->cpu.pc = second_pc(f, ip + 1, op_mode(O));
        LEAVE(INT_NONE);
    }
    f->cpu.regs[clean_reg_byte(ip + 1, 0)] = v;
    value = v;
    NEXT(2);
}

// Whether insn compares or tests register rt (a CMP or CMN of it, a
// CBZ/CBNZ): a load into rt right before it joins that instead.
static inline bool compares_reg(uint32_t insn, unsigned rt) {
    bool cmp = ((insn & 0x7f80001f) == 0x7100001f || (insn & 0x7f20001f) == 0x6b00001f) &&
               (((insn >> 5) & 31) == rt || ((insn >> 16) & 31) == rt);
    return cmp || ((insn & 0x7e000000) == 0x34000000 && (insn & 31) == rt);
}

// An access's operand word: byte 0 Rt, byte 1 Rn, byte 2 Rm, bits 32-63 the
// signed byte offset.
static inline uint64_t OW(unsigned rt, unsigned rn, unsigned rm, int64_t imm) {
    return rt | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)imm << 32);
}

// A single general-register access of the sizes, kinds and address forms
// two-access gadgets have: its MemOp, or -1.
static inline int mem2_op(uint32_t insn, uint64_t* word) {
    bool imm12 = (insn & 0x3f000000) == 0x39000000, imm9 = (insn & 0x3f200c00) == 0x38000000;
    bool reg = (insn & 0x3f200c00) == 0x38200800;
    unsigned size = insn >> 30, opc = (insn >> 22) & 3, rt = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    if ((!imm12 && !imm9 && !reg) || opc > 1 || rt == 31) return -1;
    bool load = opc == 1;
    if (reg) {
        // x[Rm] (LSL or SXTX), scaled or not.
        if (((insn >> 13) & 3) != 3 || rm == 31) return -1;
        bool scaled = (insn >> 12) & 1 && size != 0;
        *word = OW(rt, rn, rm, 0);
        if (!scaled) return size == 3 ? (load ? L8R : S8R) : size == 1 ? (load ? L2R : S2R) : size == 0 && load ? L1R : -1;
        return size == 3 ? (load ? L8RS : S8RS) : size == 2 && load ? L4RS : -1;
    }
    int64_t off = imm12 ? (int64_t)(((insn >> 10) & 0xfff) << size) : (int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55;
    *word = OW(rt, rn, 0, off);
    if (size == 1) return load ? L2 : S2;
    int o = size == 3 ? L8 : size == 2 ? L4 : L1;
    return load ? o : o + S8;
}

