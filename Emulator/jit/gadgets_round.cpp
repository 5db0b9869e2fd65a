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
// left in the value register, comes from a host register, as does one
// that an earlier member loaded from the register file.
//
// Which operands come from where is part of the gadget, so only the
// shapes listed below have one: the member of each step and where its Rn
// and Rm (and a three-source ADD's third) come from.  They are those of
// SHA-256's round as gcc lays it out (and the builds of busybox do): two
// runs a round around its loads; and clang's, which loads nothing and
// goes whole as one run.
// Each member still stores its result, so whatever reads a register
// later finds what the instructions left; only the loads back are saved.
#include <algorithm>
#include <array>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/mem_access.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/round_run.h"

namespace pair_ops {

namespace {

// Where a step's operand comes from: the register file, the incoming value
// register, the result of an earlier step (0, 1, ...), or the register an
// earlier step k read as its Rn, which nothing since wrote (R(k): one
// load of a register that several steps read, as a round reads e).
constexpr int8_t F = -1, V = -2;
constexpr int8_t R(unsigned k) { return (int8_t)(-3 - (int)k); }
constexpr bool is_shared(int s) { return s <= -3; }
constexpr unsigned shared_step(int s) { return (unsigned)(-3 - s); }
struct wide_step {
    uint8_t uop;
    int8_t n, m;
    // The three-source ADD's third (byte 3): the register file or an
    // earlier step's result.
    int8_t a = F;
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
    // clang's round, which loads nothing, as the renamed copies leave it
    // (its moves out): a sum with the message word, the choice's two
    // halves (e & f, ~e & g, which clang adds, as they share no bit) and
    // Σ1(e), e loaded once for the three; T1 summed twice over (once into
    // e's next value d + T1, once for a's), Σ0(a) and the majority (a
    // loaded once), their sum and a = T2 + T1; the message word's σ0 (on
    // the first sum's load of it) and its XOR with T1; the two counters.
    {18,
     {{ADD32, F, F},
      {AND32, F, F},
      {BIC32, F, R(1)},
      {SIGC_S1, R(1), F},
      {ADD3_32, 0, 2},
      {ADD3_32, 4, 1, 3},
      {ADD32, 5, F},
      {ADD3_32, 0, 3, 1},
      {ADD3_32, 7, 2},
      {ADDI32, 8, F},
      {SIGC_S0, F, F},
      {MAJ32N, R(10), F},
      {ADD32, 10, 11},
      {ADD32, 12, 5},
      {SIG2T_RL, R(0), F},
      {EOR32, 14, 9},
      {ADDI64, F, F},
      {ADDI32, F, F}}},
    // gcc's build of the same round: ch(e, f, g) and Σ1(e) on one load of
    // e and their sum; the message word plus the pass count (where
    // SHA-256 adds K + W); maj(a, b, c) and Σ0(a), T2; T1 (the
    // three-source sum with h); a = T1 + T2; the count's step, the
    // message word's σ0 (on that sum's load of it) and its XOR with T1;
    // e = T1 + d.
    {13,
     {{CH32N, F, F},
      {SIGC_S1, R(0), F},
      {ADD32, 1, 0},
      {ADD32, F, F},
      {MAJ32N, F, F},
      {SIGC_S0, F, F},
      {ADD32, 5, 4},
      {ADD3_32, 2, 3},
      {ADD32, 7, 6},
      {ADDI64, F, F},
      {SIG2T_LR, R(3), F},
      {EOR32, 10, 7},
      {ADD32, 7, F}}},
};
constexpr unsigned kWideShapeCount = sizeof(kWideShapes) / sizeof(kWideShapes[0]);

// Whether member u reads Rm through the operand helper that can take it
// from a host register (the choice and majority members read theirs
// alone).
constexpr bool forwards_rm(unsigned u) { return reads_rm(u) && !is_ch_maj(u); }

constexpr bool shapes_valid() {
    for (const auto& s : kWideShapes) {
        if (s.len < 4 || s.len > kWideMax) return false;
        for (unsigned i = 0; i < s.len; i++) {
            const wide_step& st = s.step[i];
            if (st.uop >= UOP_COUNT || is_move_group(st.uop)) return false;
            if (st.n >= (int)i || st.m >= (int)i) return false;
            for (int src : {st.n, st.m})
                if (is_shared(src) && (shared_step(src) >= i || !reads_rn(s.step[shared_step(src)].uop))) return false;
            if (st.n != F && !reads_rn(st.uop)) return false;
            if (st.m != F && !forwards_rm(st.uop)) return false;
            if (st.a != F && (st.uop != ADD3_32 || st.a >= (int)i || st.a < 0)) return false;
        }
    }
    return true;
}
static_assert(shapes_valid(), "each step takes only what its member can take, from steps before it");

// Where a step of a joined gadget's second run takes an operand from the
// first run instead (see kWideJoins): none, a step of the first run, or
// the instruction between the loads.
constexpr int8_t kNone = -1, kMid = 100;
struct wide_cross {
    int8_t n[kWideMax], m[kWideMax];
};
// One operand of the second run taken from the first: step `step`'s Rn
// (or Rm) from `from`.
struct cross_at {
    uint8_t step;
    bool rm;
    int8_t from;
};
template <size_t N>
constexpr wide_cross make_cross(const cross_at (&at)[N]) {
    wide_cross x{};
    for (unsigned i = 0; i < kWideMax; i++) x.n[i] = x.m[i] = kNone;
    for (const cross_at& a : at) (a.rm ? x.m : x.n)[a.step] = a.from;
    return x;
}
// For each form, the second run's operands taken from the first's results
// (its choice and Σ1 + ch or Σ1 + K), checked by the generator as each
// step's sources are (the register is that result's, and nothing between
// writes it).
constexpr cross_at kGccCross[] = {{0, false, kMid}, {0, true, 5}}, kBusyboxCross[] = {{1, true, 3}};
constexpr wide_cross kWideCross[] = {
    // (The forms of kWideJoins, in its order.)
    // Σ1 + ch: the instruction's result and the choice (step 5).
    make_cross(kGccCross),
    // T1's sum: the choice (step 3).
    make_cross(kBusyboxCross),
};

// Whether a later step of shape S takes step I's Rn (R(I)).
template <unsigned S, unsigned I>
constexpr bool rn_shared() {
    for (unsigned k = I + 1; k < kWideShapes[S].len; k++)
        if (kWideShapes[S].step[k].n == R(I) || kWideShapes[S].step[k].m == R(I)) return true;
    return false;
}

// Step I of shape S; `before`: the results of the first run and of the
// instruction between (for a joined gadget's second run, as `cross` says).
// in[I]: the Rn the step read.
template <unsigned S, unsigned I, int J = -1>
inline void wide_step_run(struct jit_frame* f, const uint64_t* ip, uint64_t value, uint64_t* r, uint64_t* in,
                          [[maybe_unused]] const uint64_t* before = nullptr, [[maybe_unused]] uint64_t mid = 0) {
    constexpr wide_step st = kWideShapes[S].step[I];
    constexpr int8_t xn = J < 0 ? kNone : kWideCross[J].n[I], xm = J < 0 ? kNone : kWideCross[J].m[I];
    static_assert((xn == kNone || st.n == F) && (xm == kNone || st.m == F), "a step takes each operand from one place");
    // A step whose Rn later steps take loads it here for them.
    constexpr bool load_n = st.n == F && xn == kNone && rn_shared<S, I>();
    uint64_t n = 0, m = 0;
    if constexpr (st.n == V) n = value;
    else if constexpr (st.n >= 0) n = r[st.n];
    else if constexpr (is_shared(st.n)) n = in[shared_step(st.n)];
    else if constexpr (xn == kMid) n = mid;
    else if constexpr (xn != kNone) n = before[xn];
    else if constexpr (load_n) n = file_reg(f, ip + I, 1);
    if constexpr (st.m == V) m = value;
    else if constexpr (st.m >= 0) m = r[st.m];
    else if constexpr (is_shared(st.m)) m = in[shared_step(st.m)];
    else if constexpr (xm == kMid) m = mid;
    else if constexpr (xm != kNone) m = before[xm];
    in[I] = n;
    if constexpr (st.a != F) {
        // The sum made here: the member itself reads its third operand
        // from the register file.
        static_assert(xn == kNone && xm == kNone);
        const uint64_t a = r[st.a];
        if constexpr (st.n == F && !load_n) n = file_reg(f, ip + I, 1);
        if constexpr (st.m == F) m = file_reg(f, ip + I, 2);
        r[I] = put(f, ip + I, (uint32_t)(n + m + a));
    } else {
        r[I] = uop<st.uop, st.n != F || xn != kNone || load_n, true, st.m != F || xm != kNone>(f, ip + I, n, m);
    }
}

// Runs shape S's steps on words ip[0, len) into r (its results).
template <unsigned S, int J = -1, size_t... I>
inline void wide_steps_into(struct jit_frame* f, const uint64_t* ip, uint64_t value, uint64_t* r,
                            std::index_sequence<I...>, const uint64_t* before = nullptr, uint64_t mid = 0) {
    uint64_t in[sizeof...(I)];
    (wide_step_run<S, I, J>(f, ip, value, r, in, before, mid), ...);
}
template <unsigned S, size_t... I>
[[gnu::always_inline]] inline uint64_t wide_steps(struct jit_frame* f, const uint64_t* ip, uint64_t value, std::index_sequence<I...> seq) {
    uint64_t r[sizeof...(I)];
    wide_steps_into<S>(f, ip, value, r, seq);
    return r[sizeof...(I) - 1];
}

template <unsigned S>
GADGET(gadget_wide_run) {
    constexpr unsigned len = kWideShapes[S].len;
    value = wide_steps<S>(f, ip, value, std::make_index_sequence<len>{});
    NEXT(len);
}

template <size_t... I>
constexpr std::array<Gadget, sizeof...(I)> wide_table(std::index_sequence<I...>) {
    return {{&gadget_wide_run<I>...}};
}
const std::array<Gadget, kWideShapeCount> kWideRuns = wide_table(std::make_index_sequence<kWideShapeCount>{});

// A renamed loop's copy that goes whole as one run, with the copy's
// closing compare and B.cond after it as the closing member has them
// (gadget_cmp_bcond_local: the compare word and the exit offset follow
// the members' words): a copy of clang's or gcc's round is then one
// gadget and one transfer, and the compare a few host instructions.
struct wide_copy_form {
    uint8_t shape;
    bool subs;
    uint8_t cond;
    bool sf, imm, quiet;
};
constexpr wide_copy_form kWideCopies[] = {
    {4, true, 1, true, true, true},     // clang: subs x, x, #1; b.ne
    {5, false, 12, true, false, true},  // gcc: cmp x, x; b.gt
};
constexpr unsigned kWideCopyCount = sizeof(kWideCopies) / sizeof(kWideCopies[0]);

template <unsigned K>
GADGET(gadget_wide_copy) {
    constexpr wide_copy_form c = kWideCopies[K];
    constexpr unsigned len = kWideShapes[c.shape].len;
    value = wide_steps<c.shape>(f, ip, value, std::make_index_sequence<len>{});
    const uint64_t* cw = ip + len;
    uint64_t* x = f->cpu.regs;
    const uint64_t a = x[word_byte(cw, 1)], b = c.imm ? word_hi32(cw) : x[word_byte(cw, 2)];
    if (__builtin_expect(copy_goes_on<c.subs, c.cond, c.sf, c.quiet>(f, a, b, &x[word_byte(cw, 0)]), 1))
        NEXT(len + 2);
    const uint64_t* at = cw + 1 + cw[1];
    GADGET_TAIL(kExitTransfer + 1, reinterpret_cast<Gadget>(at[0]), at + 1, addr);
}

template <size_t... I>
constexpr std::array<Gadget, sizeof...(I)> copy_table(std::index_sequence<I...>) {
    return {{&gadget_wide_copy<I>...}};
}
const std::array<Gadget, kWideCopyCount> kWideCopyGadgets = copy_table(std::make_index_sequence<kWideCopyCount>{});

// Two such runs with the loads between them as one gadget: the message
// word (and the table constant, with an instruction between) that the
// second run sums, whose value it takes from a host register as it would
// from the value register.  The loads run in program order after the
// first run; where one cannot be done from the probe's fast half (a miss,
// a fault, a page crossed) the gadget leaves to the loop at it, with all
// before it done, so it runs alone and its fault names it.  Words: the
// first run's members, each load's as a two-access gadget's (holding its
// own address, see second_pc) and the instruction's between, the second
// run's members.  Mid: the instruction's member (UOP_COUNT: one load);
// MidFwd: its Rn is the first run's result.
struct wide_join_form {
    uint8_t first, second;
    int8_t load1;
    uint8_t mid;
    int8_t load2;
};
constexpr wide_join_form kWideJoins[] = {
    {0, 1, L4, EOR_ROR32, L4},     // gcc: ldur, the last step of Σ1(e), ldur
    {2, 3, L4RS, UOP_COUNT, -1},  // busybox: the message word by index
};
constexpr unsigned kWideJoinCount = sizeof(kWideJoins) / sizeof(kWideJoins[0]);

// Leaves to the loop at the load of word w (everything before it done).
#define WIDE_LEAVE_AT(w, O)                                \
    do {                                                   \
        sl2 = MEMO_NO_PAGE;                                \
        f->cpu.pc = second_pc(f, (w), op_mode(O));         \
        LEAVE(INT_NONE);                                   \
    } while (0)

template <unsigned J, bool MidFwd>
GADGET(gadget_wide_join) {
    constexpr wide_join_form j = kWideJoins[J];
    constexpr unsigned l1 = kWideShapes[j.first].len, l2 = kWideShapes[j.second].len;
    constexpr bool one = j.mid == UOP_COUNT;
    uint64_t r1[l1];
    wide_steps_into<j.first>(f, ip, value, r1, std::make_index_sequence<l1>{});
    uint64_t first = r1[l1 - 1], mid = 0;
    const uint64_t* w = ip + l1;
    uint64_t a = mem2_address<j.load1>(f, w);
    void* p;
    if (__builtin_expect(!tlb_fast<false, op_size(j.load1)>(t, a, &p), 0)) WIDE_LEAVE_AT(w, j.load1);
    uint64_t v = mem2_access<j.load1>(f, clean_reg_byte(w, 0), p);
    if constexpr (!one) {
        mid = uop<j.mid, MidFwd>(f, w + 1, first);
        a = mem2_address<j.load2>(f, w + 2);
        if (__builtin_expect(!tlb_fast<false, op_size(j.load2)>(t, a, &p), 0)) WIDE_LEAVE_AT(w + 2, j.load2);
        v = mem2_access<j.load2>(f, clean_reg_byte(w + 2, 0), p);
    }
    constexpr unsigned between = one ? 1 : 3;
    uint64_t r2[l2];
    wide_steps_into<j.second, (int)J>(f, w + between, v, r2, std::make_index_sequence<l2>{}, r1, mid);
    value = r2[l2 - 1];
    NEXT(l1 + between + l2);
}
#undef WIDE_LEAVE_AT

template <size_t... I>
constexpr std::array<Gadget, 2 * sizeof...(I)> join_table(std::index_sequence<I...>) {
    return {{&gadget_wide_join<I, false>..., &gadget_wide_join<I, true>...}};
}
const std::array<Gadget, 2 * kWideJoinCount> kWideJoinGadgets = join_table(std::make_index_sequence<kWideJoinCount>{});

}  // namespace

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
        int8_t sm = reads_rm(u) ? source(word_byte(&w, 2)) : F;
        int8_t sa = F;
        if (u == ADD3_32) {
            // Three sources: the two from host registers go to Rn and Rm,
            // and the third keeps its source only where those two do.
            const int8_t third = source(word_byte(&w, 3));
            const unsigned a = word_byte(&w, 3);
            if (third != F && sn == F) {
                set_byte(&w, 3, word_byte(&w, 1));
                set_byte(&w, 1, a);
                sn = third;
            } else if (third != F && sm == F) {
                set_byte(&w, 3, word_byte(&w, 2));
                set_byte(&w, 2, a);
                sm = third;
            } else {
                sa = third;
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
        // A register the file gives that an earlier step read as its Rn,
        // which neither that step nor any after it wrote: that step's load.
        auto shared = [&](unsigned reg) -> int8_t {
            for (unsigned k = 0; k < i; k++) {
                if (!reads_rn(shape->step[k].uop) || word_byte(&words[k], 1) != reg) continue;
                for (unsigned j = k; j < i; j++)
                    if (wr[j] >> reg & 1) return F;
                return R(k);
            }
            return F;
        };
        if (sn == F && reads_rn(u) && word_byte(&w, 1) != 31) sn = shared(word_byte(&w, 1));
        // (The majority that stores no x & y is the same of its three
        // sources in any order: a shared one goes to Rn.)
        for (unsigned k = 2; u == MAJ32N && sn == F && k <= 3; k++)
            if (int8_t sk = shared(word_byte(&w, k)); sk != F) {
                unsigned x = word_byte(&w, 1);
                set_byte(&w, 1, word_byte(&w, k));
                set_byte(&w, k, x);
                sn = sk;
            }
        if (sm == F && forwards_rm(u) && word_byte(&w, 2) != 31) sm = shared(word_byte(&w, 2));
        shape->step[i] = {(uint8_t)u, sn, sm, sa};
        words[i] = w;
        wr[i] = registers_written(decoded{u, w, d.rd, d.sets_flags});
    }
}

}  // namespace

unsigned wide_run_matches(const decoded* const* m, unsigned n, unsigned incoming, wide_match* out, unsigned room) {
    n = std::min(n, kWideMax);
    // (Most runs begin with no member a shape begins with.)
    bool may = false;
    for (const auto& t : kWideShapes) may |= t.len <= n && t.step[0].uop == m[0]->uop;
    if (!may) return 0;
    for (unsigned i = 0; i < n; i++)
        if (is_move_group(m[i]->uop)) n = i;
    // The shape of each stretch from m[0] is the first steps of the
    // longest one's: a step's sources are members before it.
    wide_shape shape;
    uint64_t words[kWideMax];
    canonical(m, n, incoming, &shape, words);
    unsigned found = 0;
    for (unsigned k = 0; k < kWideShapeCount && found < room; k++) {
        // A shape the table has may take fewer operands from host
        // registers than the members could: reading the register file
        // instead is always right, as every member stores its result.
        const wide_shape& t = kWideShapes[k];
        if (t.len > n) continue;
        bool fits = true;
        unsigned fwd = 0;
        for (unsigned i = 0; i < t.len && fits; i++) {
            fits = t.step[i].uop == shape.step[i].uop && (t.step[i].n == F || t.step[i].n == shape.step[i].n) &&
                   (t.step[i].m == F || t.step[i].m == shape.step[i].m) &&
                   (t.step[i].a == F || t.step[i].a == shape.step[i].a);
            fwd += (t.step[i].n != F) + (t.step[i].m != F) + (t.step[i].a != F);
        }
        if (!fits) continue;
        wide_match& o = out[found++];
        o.gadget = kWideRuns[k];
        for (unsigned i = 0; i < t.len; i++) o.words[i] = words[i];
        o.forwarded = fwd;
        o.shape = k;
        o.len = t.len;
    }
    return found;
}

namespace {

// Joins m (the second run of a form) with the run that went just before
// as a wide gadget and the loads between (see gadget_wide_join): true
// when the block's words are now the joined gadget's.  The loads the join
// takes in (re-read here from the guest) lie before the second run, which
// must start within the block's code span.
bool wide_join(struct gen_state* s, const wide_match& m, unsigned len, uint64_t start) {
    if (!s->wide_end || g_trace_highbits) return false;
    const uint64_t pc = s->wide_pc;
    uint64_t* words = s->block->words;
    for (unsigned J = 0; J < kWideJoinCount; J++) {
        const wide_join_form& j = kWideJoins[J];
        const bool one = j.mid == UOP_COUNT;
        const unsigned l1 = kWideShapes[j.first].len;
        if (j.first != s->wide_shape || j.second != m.shape || kWideShapes[j.second].len != len ||
            start != pc + (one ? 4 : 12) || s->wide_end != s->wide_at + 1 + l1 ||
            (int64_t)(start - s->block->start) > kBlockCodeSpan)
            continue;
        // What the block holds after the first run must be the loads'
        // gadget as the plain translation made it: one load's word, or
        // the two loads' and the instruction's.
        uint32_t insn1, mid = 0, insn2 = 0;
        uint64_t w1, w2 = 0;
        decoded d{};
        if (!gen_peek_next_insn(pc, s->tlb, &insn1) || mem2_op(insn1, &w1) != j.load1) continue;
        if (!one && (!gen_peek_next_insn(pc + 4, s->tlb, &mid) || !gen_peek_next_insn(pc + 8, s->tlb, &insn2) ||
                     mem2_op(insn2, &w2) != j.load2 || !classify(mid, pc + 4, &d) || d.uop != j.mid || d.sets_flags))
            continue;
        const unsigned rt = (one ? insn1 : insn2) & 31;
        uint64_t joined1 = w1, joined2 = w2;
        if (!second_pc_word(s, pc, op_mode(j.load1), &joined1) ||
            (!one && !second_pc_word(s, pc + 8, op_mode(j.load2), &joined2)))
            continue;
        if (one ? s->size != s->wide_end + 2 || words[s->wide_end + 1] != w1
                : s->size != s->wide_end + 4 || words[s->wide_end + 1] != w1 || words[s->wide_end + 2] != d.word ||
                      words[s->wide_end + 3] != joined2)
            continue;
        // (A page the load took for accesses after it to share: the joined
        // gadget takes none.)
        if (s->fwd_reg != rt || (s->memo_reg != GEN_NO_REG && s->memo_taker >= s->wide_at)) continue;
        // The second run's operands from the first's results: each the
        // register of the result named, which nothing after it writes
        // before the step reads it.
        const wide_cross& x = kWideCross[J];
        auto written_after = [&](int src, unsigned upto, unsigned reg) {
            uint64_t w = 0;
            if (src != kMid) {
                for (unsigned k = (unsigned)src + 1; k < l1; k++)
                    w |= registers_written(decoded{kWideShapes[j.first].step[k].uop, words[s->wide_at + 1 + k], 0, false});
                w |= 1ull << (insn1 & 31);
                if (!one) w |= 1ull << word_byte(&d.word, 0);
            }
            if (!one) w |= 1ull << (insn2 & 31);
            for (unsigned k = 0; k < upto; k++)
                w |= registers_written(decoded{kWideShapes[j.second].step[k].uop, m.words[k], 0, false});
            return (w >> reg & 1) != 0;
        };
        bool crosses = true;
        for (unsigned i = 0; i < len && crosses; i++)
            for (unsigned slot = 1; slot <= 2; slot++) {
                int src = slot == 1 ? x.n[i] : x.m[i];
                if (src == kNone) continue;
                unsigned reg = word_byte(&m.words[i], slot);
                unsigned made = src == kMid ? (one ? 32u : word_byte(&d.word, 0)) : word_byte(&words[s->wide_at + 1 + src], 0);
                if (reg != made || reg == 31 || written_after(src, i, reg)) crosses = false;
            }
        if (!crosses) continue;
        // The instruction between takes the first run's result where that
        // is its Rn and the first load did not write it.
        const unsigned result = word_byte(&words[s->wide_at + l1], 0);
        const bool mid_fwd = !one && reads_rn(d.uop) && word_byte(&d.word, 1) == result && result != 31 &&
                             result != (insn1 & 31);
        words[s->wide_at] = reinterpret_cast<uint64_t>(kWideJoinGadgets[(mid_fwd ? kWideJoinCount : 0) + J]);
        s->size = s->wide_at + 1 + l1;
        gen(s, joined1);
        if (!one) {
            gen(s, d.word);
            gen(s, joined2);
        }
        for (unsigned i = 0; i < len; i++) gen(s, m.words[i]);
        return true;
    }
    return false;
}

}  // namespace

bool wide_copy_close(struct gen_state* s, bool subs, bool sf, bool imm, unsigned cond, bool quiet) {
    // (Only right after the run's words: nothing went between.)
    if (!s->wide_end || s->wide_end != s->size || s->overflow) return false;
    for (unsigned k = 0; k < kWideCopyCount; k++) {
        const wide_copy_form& c = kWideCopies[k];
        if (c.shape != s->wide_shape || c.subs != subs || c.sf != sf || c.imm != imm || c.cond != cond ||
            c.quiet != quiet)
            continue;
        s->block->words[s->wide_at] = reinterpret_cast<uint64_t>(kWideCopyGadgets[k]);
        s->wide_end = 0;
        return true;
    }
    return false;
}

void wide_run_emit(struct gen_state* s, const wide_match& m, unsigned len, bool first, uint64_t start, bool last,
                   uint64_t end) {
    bool joined = first && wide_join(s, m, len, start);
    s->wide_end = 0;
    if (joined) return;
    const uint32_t at = s->size;
    gen(s, reinterpret_cast<uint64_t>(m.gadget));
    for (unsigned i = 0; i < len; i++) gen(s, m.words[i]);
    if (last && !s->overflow) {
        s->wide_at = at;
        s->wide_end = s->size;
        s->wide_shape = m.shape;
        s->wide_pc = end;
    }
}

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_round
#include "Emulator/jit/likely_successor_aliases.h"
