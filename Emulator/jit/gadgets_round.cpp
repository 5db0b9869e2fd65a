// Longer runs of register-only members as one gadget: a hash round's
// chains (Σ1 and the choice of e, their sum with the round's constant,
// message word and h into e's next value; Σ0 and the majority of a into
// a's) run as some ten members between its loads, which pairs and triples
// cut into three or four gadgets.  Each cut costs a transfer, and every
// value a chain hands across it goes through a store to the register
// file and a load back, which on the chain's path is several host cycles
// each.  Here the members of such a run go in one gadget, in the order
// the pairing chose (so the state after the gadget is the state after
// the run, and nothing inside it can fault or be seen), and an operand
// that an earlier member of the gadget made, or that the gadget before
// left in the value register, comes from a host register.
//
// Which operands come from where is part of the gadget, so only the
// shapes listed below have one: the member of each step and where its Rn
// and Rm come from.  They are those of SHA-256's round as gcc lays it out
// (and the builds of busybox do): two runs a round around its loads.
// Each member still stores its result, so whatever reads a register
// later finds what the instructions left; only the loads back are saved.
#include <array>
#include <utility>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/wide_run.h"

namespace pair_ops {

namespace {

// Where a step's operand comes from: the register file, the incoming value
// register, or the result of an earlier step (0, 1, ...).
constexpr int8_t F = -1, V = -2;
struct wide_step {
    uint8_t uop;
    int8_t n, m;
};
struct wide_shape {
    uint8_t len;
    wide_step step[kWideMax];
};

constexpr wide_shape kWideShapes[] = {
    // gcc's round up to its loads: the table and message offsets, the
    // choice of e and the first two steps of Σ1(e).
    {7, {{LSLI64, F, F}, {ADD64, 0, F}, {BIC32, F, F}, {ADD64, 0, F}, {AND32, F, F}, {EOR32, 2, 4}, {SIG2T_RR, F, F}}},
    // ... and after them: Σ1 + ch, Σ0(a), the sum with K + W (the message
    // word in the value register) and h, maj(a, b, c) + Σ0, the round
    // counter, e = d + T1 and a = T1 + T2.
    {9,
     {{ADD32, F, F},
      {SIGC_S0, F, F},
      {ADD3_32, 0, V},
      {ADD32, 2, F},
      {MAJ32, F, F},
      {ADD32, 1, 4},
      {ADDI64, F, F},
      {ADD32, 3, F},
      {ADD32, 3, 5}}},
    // busybox's round: the table constant (the high half of the word the
    // gadget before loaded), Σ1(e) + K and the choice of e ...
    {4, {{LSRI64, V, F}, {SIGC_S1, F, F}, {ADD32, 1, 0}, {CH32, F, F}}},
    // ... and after the message word (in the value register): the round
    // counter, T1, e = d + T1, maj(a, b, c) + Σ0(a) and a = T1 + T2.
    {8,
     {{ADDI64, F, F},
      {ADD3_32, V, F},
      {ADD32, 1, F},
      {ADD32, 2, F},
      {MAJ32N, F, F},
      {SIGC_S0, F, F},
      {ADD32, 5, 4},
      {ADD32, 2, 6}}},
};
constexpr unsigned kWideShapeCount = sizeof(kWideShapes) / sizeof(kWideShapes[0]);

// Whether member u reads Rm through the operand helper that can take it
// from a host register (the choice and majority members read theirs
// alone).
constexpr bool forwards_rm(unsigned u) {
    return u <= ADD_LSL64 || (u >= EOR_ROR32 && u <= ORR_LSR64) || u == MUL32 || u == MUL64 ||
           (u >= ADDS32 && u <= CSINC64) || u == MADD64 || u == UMULH || u == ADDX_U64 || u == ADDX_S64 ||
           u == ADD3_32;
}
constexpr bool reads_rm_reg(unsigned u) { return forwards_rm(u) || is_ch_maj(u); }

constexpr bool shapes_valid() {
    for (const auto& s : kWideShapes) {
        if (s.len > kWideMax) return false;
        for (unsigned i = 0; i < s.len; i++) {
            const wide_step& st = s.step[i];
            if (st.uop >= UOP_COUNT || is_move_group(st.uop)) return false;
            if (st.n >= (int)i || st.m >= (int)i || st.n < V || st.m < V) return false;
            if (st.n != F && !reads_rn(st.uop)) return false;
            if (st.m != F && !forwards_rm(st.uop)) return false;
        }
    }
    return true;
}
static_assert(shapes_valid(), "each step takes only what its member can take, from steps before it");

template <unsigned S, unsigned I>
inline void wide_step_run(struct jit_frame* f, const uint64_t* ip, uint64_t value, uint64_t* r) {
    constexpr wide_step st = kWideShapes[S].step[I];
    uint64_t n = 0, m = 0;
    if constexpr (st.n == V) n = value;
    else if constexpr (st.n >= 0) n = r[st.n];
    if constexpr (st.m == V) m = value;
    else if constexpr (st.m >= 0) m = r[st.m];
    r[I] = uop<st.uop, st.n != F, true, st.m != F>(f, ip + I, n, m);
}

template <unsigned S, size_t... I>
inline uint64_t wide_steps(struct jit_frame* f, const uint64_t* ip, uint64_t value, std::index_sequence<I...>) {
    uint64_t r[sizeof...(I)];
    (wide_step_run<S, I>(f, ip, value, r), ...);
    return r[sizeof...(I) - 1];
}

template <unsigned S>
GADGET(gadget_wide_run) {
    constexpr unsigned len = kWideShapes[S].len;
    value = wide_steps<S>(f, ip, value, std::make_index_sequence<len>{});
    NEXT(len);
}

template <unsigned S>
constexpr Gadget wide_member() {
    if constexpr (kWideShapes[S].len == 0)
        return nullptr;
    else
        return &gadget_wide_run<S>;
}
template <size_t... I>
constexpr std::array<Gadget, sizeof...(I)> wide_table(std::index_sequence<I...>) {
    return {{wide_member<I>()...}};
}
const std::array<Gadget, kWideShapeCount> kWideRuns = wide_table(std::make_index_sequence<kWideShapeCount>{});

constexpr unsigned kFlagsBit = 32;

}  // namespace

uint64_t registers_written(const decoded& d) {
    uint64_t w = 1ull << word_byte(&d.word, 0);
    if (is_move_group(d.uop))
        for (unsigned k = 1; k < move_group_len(d.uop); k++) w |= 1ull << word_byte(&d.word, 2 * k);
    if (is_sigma(d.uop)) w |= 1ull << word_byte(&d.word, 2);
    if (writes_byte4(d.uop)) w |= 1ull << word_byte(&d.word, 4);
    if (d.sets_flags) w |= 1ull << kFlagsBit;
    return w;
}

namespace {

void set_byte(uint64_t* w, unsigned k, unsigned v) { *w = (*w & ~(0xffull << 8 * k)) | (uint64_t)v << 8 * k; }

// The canonical shape of m[0, n): for each member, where its Rn and Rm
// can come from (the latest member before it that wrote the register, as
// its result; the value register, where nothing before wrote it; else the
// register file), with the operands of members that commute turned so
// that the ones from host registers come first.
void canonical(const decoded* const* m, unsigned n, unsigned incoming, wide_shape* shape, uint64_t* words) {
    uint64_t wr[kWideMax];
    shape->len = (uint8_t)n;
    for (unsigned i = 0; i < n; i++) {
        const decoded& d = *m[i];
        uint64_t w = d.word;
        unsigned u = d.uop;
        auto source = [&](unsigned reg) -> int8_t {
            if (reg == 31) return F;
            for (unsigned j = i; j-- > 0;)
                if (wr[j] >> reg & 1) return word_byte(&words[j], 0) == reg ? (int8_t)j : F;
            return reg == incoming ? V : F;
        };
        int8_t sn = reads_rn(u) ? source(word_byte(&w, 1)) : F;
        int8_t sm = reads_rm_reg(u) ? source(word_byte(&w, 2)) : F;
        if (u == ADD3_32) {
            // Three sources: the two from host registers go to Rn and Rm.
            int8_t sa = source(word_byte(&w, 3));
            if (sa != F && (sn == F || sm == F)) {
                unsigned a = word_byte(&w, 3);
                if (sn == F) {
                    set_byte(&w, 3, word_byte(&w, 1));
                    set_byte(&w, 1, a);
                    sn = sa;
                } else {
                    set_byte(&w, 3, word_byte(&w, 2));
                    set_byte(&w, 2, a);
                    sm = sa;
                }
            }
        }
        if (commutes(u) && sn == F && sm != F) {
            unsigned rn = word_byte(&w, 1);
            set_byte(&w, 1, word_byte(&w, 2));
            set_byte(&w, 2, rn);
            sn = sm;
            sm = F;
        }
        if (!forwards_rm(u)) sm = F;
        shape->step[i] = {(uint8_t)u, sn, sm};
        words[i] = w;
        wr[i] = registers_written(decoded{u, w, d.rd, d.sets_flags});
    }
}

}  // namespace

bool wide_run_match(const decoded* const* m, unsigned n, unsigned incoming, wide_match* out) {
    if (n < 2 || n > kWideMax) return false;
    for (unsigned i = 0; i < n; i++)
        if (is_move_group(m[i]->uop)) return false;
    wide_shape shape;
    uint64_t words[kWideMax];
    canonical(m, n, incoming, &shape, words);
    for (unsigned k = 0; k < kWideShapeCount; k++) {
        // A shape the table has may take fewer operands from host
        // registers than the members could: reading the register file
        // instead is always right, as every member stores its result.
        const wide_shape& t = kWideShapes[k];
        if (t.len != n) continue;
        bool fits = true;
        unsigned fwd = 0;
        for (unsigned i = 0; i < n && fits; i++) {
            fits = t.step[i].uop == shape.step[i].uop && (t.step[i].n == F || t.step[i].n == shape.step[i].n) &&
                   (t.step[i].m == F || t.step[i].m == shape.step[i].m);
            fwd += (t.step[i].n != F) + (t.step[i].m != F);
        }
        if (!fits) continue;
        out->gadget = kWideRuns[k];
        for (unsigned i = 0; i < n; i++) out->words[i] = words[i];
        out->forwarded = fwd;
        return true;
    }
    return false;
}

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_round
#include "Emulator/jit/likely_successor_aliases.h"
