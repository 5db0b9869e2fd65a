// Advanced SIMD compared bit for bit with qemu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "diff_harness.h"
#include "guest.h"

using difftest::Family;
using difftest::Values;

static void expect_same(const Family& f, const std::vector<std::string>& gadgets = {}) {
    std::string d = difftest::run_family(f, gadgets);
    EXPECT_EQ(d, "") << d;
}

// "#T" is replaced by each arrangement in `arrs`.
static std::vector<std::string> expand(const std::vector<std::string>& forms, const std::vector<std::string>& arrs) {
    std::vector<std::string> out;
    for (const auto& f : forms)
        for (const auto& a : arrs) {
            std::string s = f;
            for (size_t p; (p = s.find("#T")) != std::string::npos;) s.replace(p, 2, a);
            out.push_back(s);
        }
    return out;
}

// A form of the pair tests with its arrangements ("#S" 32-bit lanes, "#B"
// bytes, of width q) and registers ("vD", "vN", "vM") filled in.
static std::string form(const char* f, bool q, const char* d, const char* n, const char* m) {
    std::string out = f;
    auto put = [&](const char* key, const char* v) {
        for (size_t p; (p = out.find(key)) != std::string::npos;) out.replace(p, strlen(key), v);
    };
    put("#S", q ? "4s" : "2s");
    put("#B", q ? "16b" : "8b");
    put("vD", d);
    put("vN", n);
    put("vM", m);
    return out;
}

TEST(JitDiff, VectorIntegerThreeSame) {
    auto insns = expand({"add v0.#T, v1.#T, v2.#T", "sub v0.#T, v1.#T, v2.#T", "cmeq v0.#T, v1.#T, v2.#T",
                         "cmgt v0.#T, v1.#T, v2.#T", "cmhi v0.#T, v1.#T, v2.#T", "cmge v0.#T, v1.#T, v2.#T",
                         "cmhs v0.#T, v1.#T, v2.#T", "cmtst v0.#T, v1.#T, v2.#T", "sqadd v0.#T, v1.#T, v2.#T",
                         "uqadd v0.#T, v1.#T, v2.#T", "sqsub v0.#T, v1.#T, v2.#T", "uqsub v0.#T, v1.#T, v2.#T",
                         "sshl v0.#T, v1.#T, v2.#T", "ushl v0.#T, v1.#T, v2.#T", "srshl v0.#T, v1.#T, v2.#T",
                         "urshl v0.#T, v1.#T, v2.#T", "sqshl v0.#T, v1.#T, v2.#T", "uqrshl v0.#T, v1.#T, v2.#T"},
                        {"16b", "8b", "8h", "4s", "2s", "2d"});
    auto more = expand({"mul v0.#T, v1.#T, v2.#T", "mla v0.#T, v1.#T, v2.#T", "mls v0.#T, v1.#T, v2.#T",
                        "smax v0.#T, v1.#T, v2.#T", "umin v0.#T, v1.#T, v2.#T", "sabd v0.#T, v1.#T, v2.#T",
                        "uaba v0.#T, v1.#T, v2.#T", "shadd v0.#T, v1.#T, v2.#T", "urhadd v0.#T, v1.#T, v2.#T",
                        "uhsub v0.#T, v1.#T, v2.#T", "addp v0.#T, v1.#T, v2.#T", "umaxp v0.#T, v1.#T, v2.#T",
                        "sminp v0.#T, v1.#T, v2.#T"},
                       {"16b", "4h", "8h", "4s"});
    insns.insert(insns.end(), more.begin(), more.end());
    insns.insert(insns.end(), {"sqdmulh v0.8h, v1.8h, v2.8h", "sqrdmulh v0.4s, v1.4s, v2.4s", "pmul v0.16b, v1.16b, v2.16b",
                               "addp v0.2d, v1.2d, v2.2d", "and v0.16b, v1.16b, v2.16b", "bic v0.8b, v1.8b, v2.8b",
                               "orr v0.16b, v1.16b, v2.16b", "orn v0.16b, v1.16b, v2.16b", "eor v0.8b, v1.8b, v2.8b",
                               "bsl v0.16b, v1.16b, v2.16b", "bit v0.16b, v1.16b, v2.16b", "bif v0.8b, v1.8b, v2.8b",
                               "mov v0.16b, v1.16b", "add d0, d1, d2", "sub d0, d1, d2", "cmgt d0, d1, d2",
                               "cmhi d0, d1, d2", "cmeq d0, d1, d2", "ushl d0, d1, d2", "sshl d0, d1, d2",
                               "sqadd s0, s1, s2", "uqsub b0, b1, b2", "sqdmulh s0, s1, s2"});
    expect_same({"vec3", insns, Values::Integer, 3, 31, true});
}

// Shifts by immediate in every arrangement, at the edges of the amount
// (a right shift by the whole width, a left shift by width - 1) and between.
TEST(JitDiff, VectorShiftsByImmediateEveryArrangement) {
    struct Arr {
        const char* name;
        unsigned width;
    };
    const Arr arrs[] = {{"16b", 8}, {"8b", 8}, {"8h", 16}, {"4h", 16}, {"4s", 32}, {"2s", 32}, {"2d", 64}};
    std::vector<std::string> insns;
    for (const Arr& a : arrs) {
        for (const char* op : {"sshr", "ushr", "ssra", "usra", "sri"})
            for (unsigned amount : {1u, a.width / 2 + 1, a.width})
                insns.push_back(std::string(op) + " v0." + a.name + ", v1." + a.name + ", #" + std::to_string(amount));
        for (const char* op : {"shl", "sli"})
            for (unsigned amount : {0u, 3u, a.width - 1})
                insns.push_back(std::string(op) + " v0." + a.name + ", v1." + a.name + ", #" + std::to_string(amount));
    }
    for (const char* scalar : {"sshr d0, d1, #1", "ssra d0, d1, #64", "usra d0, d1, #64", "sri d0, d1, #64",
                               "sli d0, d1, #0", "shl d0, d1, #63"})
        insns.push_back(scalar);
    auto more = expand({"umax v0.#T, v1.#T, v2.#T", "smin v0.#T, v1.#T, v2.#T", "smax v0.#T, v1.#T, v2.#T",
                        "umin v0.#T, v1.#T, v2.#T", "mul v0.#T, v1.#T, v2.#T", "mla v0.#T, v1.#T, v2.#T",
                        "mls v0.#T, v1.#T, v2.#T"},
                       {"8b", "2s"});
    insns.insert(insns.end(), more.begin(), more.end());
    // Every bitwise op in both widths: the 64-bit forms clear the upper
    // half of the destination, which the three-operand selects also read.
    auto logic = expand({"and v0.#T, v1.#T, v2.#T", "bic v0.#T, v1.#T, v2.#T", "orr v0.#T, v1.#T, v2.#T",
                         "orn v0.#T, v1.#T, v2.#T", "eor v0.#T, v1.#T, v2.#T", "bsl v0.#T, v1.#T, v2.#T",
                         "bit v0.#T, v1.#T, v2.#T", "bif v0.#T, v1.#T, v2.#T", "eor v0.#T, v0.#T, v1.#T"},
                        {"8b", "16b"});
    insns.insert(insns.end(), logic.begin(), logic.end());
    // The same whole-register gadgets on the highest registers.
    insns.insert(insns.end(), {"add v17.2s, v30.2s, v31.2s", "mla v31.4s, v16.4s, v30.4s", "eor v31.16b, v29.16b, v30.16b",
                               "bsl v31.8b, v30.8b, v29.8b", "ushr v28.4s, v31.4s, #3", "sri v31.2s, v30.2s, #32",
                               "shl v31.2d, v31.2d, #63", "cmgt v25.8h, v26.8h, #0", "neg d31, d30", "abs v31.2d, v17.2d"});
    // SHRN and SHRN2 in every size, shifts 1 and the narrow width.
    insns.insert(insns.end(), {"shrn v0.8b, v1.8h, #1", "shrn v0.8b, v1.8h, #8", "shrn2 v0.16b, v1.8h, #5",
                               "shrn v0.4h, v1.4s, #16", "shrn2 v0.8h, v1.4s, #1", "shrn v0.2s, v1.2d, #32",
                               "shrn2 v0.4s, v1.2d, #17", "shrn2 v31.16b, v30.8h, #3", "shrn2 v1.4s, v1.2d, #31"});
    // DUP from a general register in every arrangement (the element's
    // upper bits ignored), the zero register and the highest registers.
    insns.insert(insns.end(), {"dup v0.8b, w1", "dup v0.16b, w1", "dup v0.4h, w1", "dup v0.8h, w2", "dup v0.2s, w1",
                               "dup v0.4s, w2", "dup v0.2d, x1", "dup v31.16b, w30", "dup v31.2d, x30", "dup v0.4s, wzr",
                               "dup v1.8h, w0"});
    expect_same({"vecshift", insns, Values::Bits, 3, 35, true});
}

TEST(JitDiff, AdjacentVectorShiftsBitwiseAndAdditionsRunAsPairs) {
    // Shifts, bitwise ops, additions and subtractions one after the other
    // run two at a time: every ordered pair of them in both widths, the
    // second reading what the first wrote (as its first and as its second
    // operand, writing over the first's source), a 64-bit one next to a
    // 128-bit one (which stay apart), and runs of three and five.  "D",
    // "N" and "M" stand for the registers of each instruction.
    struct Kind {
        const char* form;
        bool narrow;  // has a 64-bit arrangement
    };
    const Kind kinds[] = {{"ushr vD.#S, vN.#S, #7", true}, {"shl vD.#S, vN.#S, #25", true},
                          {"ushr vD.2d, vN.2d, #13", false}, {"shl vD.2d, vN.2d, #51", false},
                          {"and vD.#B, vN.#B, vM.#B", true}, {"orr vD.#B, vN.#B, vM.#B", true},
                          {"eor vD.#B, vN.#B, vM.#B", true}, {"add vD.#S, vN.#S, vM.#S", true},
                          {"add vD.2d, vN.2d, vM.2d", false}, {"sub vD.#S, vN.#S, vM.#S", true}};
    std::vector<std::string> insns;
    for (bool q : {false, true})
        for (const Kind& a : kinds)
            for (const Kind& b : kinds) {
                if (!q && (!a.narrow || !b.narrow)) continue;
                insns.push_back(form(a.form, q, "v0", "v1", "v2") + "\n" + form(b.form, q, "v3", "v0", "v1"));
                insns.push_back(form(a.form, q, "v0", "v1", "v2") + "\n" + form(b.form, q, "v1", "v2", "v0"));
            }
    insns.push_back(form(kinds[1].form, false, "v0", "v1", "v2") + "\n" + form(kinds[6].form, true, "v3", "v0", "v1"));
    insns.push_back(form(kinds[7].form, true, "v0", "v1", "v2") + "\n" + form(kinds[5].form, false, "v0", "v0", "v1"));
    insns.push_back("ushr v0.2s, v1.2s, #17\nshl v4.2s, v1.2s, #15\norr v0.8b, v0.8b, v4.8b");
    insns.push_back("ushr v0.4s, v1.4s, #17\nshl v4.4s, v1.4s, #15\norr v0.16b, v0.16b, v4.16b\n"
                    "eor v0.16b, v0.16b, v2.16b\nadd v31.4s, v0.4s, v31.4s");
    expect_same({"vecpair", insns, Values::Bits, 3, 41, true});
}

TEST(JitDiff, VectorPairwiseAndZeroComparesEveryArrangement) {
    auto insns = expand({"addp v0.#T, v1.#T, v2.#T", "umaxp v0.#T, v1.#T, v2.#T", "smaxp v0.#T, v1.#T, v2.#T",
                         "uminp v0.#T, v1.#T, v2.#T", "sminp v0.#T, v1.#T, v2.#T", "addp v0.#T, v1.#T, v0.#T",
                         "cmgt v0.#T, v1.#T, #0", "cmge v0.#T, v1.#T, #0", "cmeq v0.#T, v1.#T, #0",
                         "cmle v0.#T, v1.#T, #0", "cmlt v0.#T, v1.#T, #0", "abs v0.#T, v1.#T", "neg v0.#T, v1.#T"},
                        {"16b", "8b", "8h", "4h", "4s", "2s"});
    for (const char* d : {"addp v0.2d, v1.2d, v2.2d", "cmgt v0.2d, v1.2d, #0", "cmle v0.2d, v1.2d, #0",
                          "abs v0.2d, v1.2d", "neg v0.2d, v1.2d", "cmge d0, d1, #0", "abs d0, d1", "neg d0, d1"})
        insns.push_back(d);
    // Lanes holding 0 and the most negative value, where the compares and
    // ABS/NEG turn.
    insns.push_back("movi v1.2d, #0xff00000000ff00ff\nmovi v2.16b, #0x80\nzip1 v1.16b, v1.16b, v2.16b\n"
                    "abs v0.16b, v1.16b\ncmge v3.8h, v1.8h, #0\nneg v4.4s, v1.4s\nadd v0.16b, v0.16b, v3.16b\n"
                    "eor v0.16b, v0.16b, v4.16b");
    expect_same({"vecpair", insns, Values::Integer, 3, 37, true});
}

TEST(JitDiff, VectorTwoRegisterAcrossAndCopies) {
    auto insns = expand({"abs v0.#T, v1.#T", "neg v0.#T, v1.#T", "cmgt v0.#T, v1.#T, #0", "cmeq v0.#T, v1.#T, #0",
                         "cmlt v0.#T, v1.#T, #0", "cmge v0.#T, v1.#T, #0", "cmle v0.#T, v1.#T, #0",
                         "cls v0.#T, v1.#T", "clz v0.#T, v1.#T", "sqabs v0.#T, v1.#T", "sqneg v0.#T, v1.#T"},
                        {"16b", "8h", "2s", "4s"});
    insns.insert(insns.end(),
                 {"cnt v0.16b, v1.16b", "cnt v0.8b, v1.8b", "not v0.16b, v1.16b", "rbit v0.8b, v1.8b",
                  "rev64 v0.16b, v1.16b", "rev64 v0.4s, v1.4s", "rev32 v0.8h, v1.8h", "rev16 v0.16b, v1.16b",
                  "saddlp v0.8h, v1.16b", "uaddlp v0.2d, v1.4s", "sadalp v0.4s, v1.8h", "uadalp v0.4h, v1.8b",
                  "xtn v0.8b, v1.8h", "xtn2 v0.4s, v1.2d", "sqxtn v0.4h, v1.4s", "uqxtn2 v0.16b, v1.8h",
                  "sqxtun v0.2s, v1.2d", "shll v0.8h, v1.8b, #8", "shll2 v0.2d, v1.4s, #32", "addv b0, v1.16b",
                  "addv h0, v1.4h", "addv s0, v1.4s", "umaxv b0, v1.8b", "smaxv h0, v1.8h", "uminv s0, v1.4s",
                  "sminv b0, v1.16b", "saddlv h0, v1.16b", "uaddlv d0, v1.4s", "dup v0.16b, v1.b[5]",
                  "dup v0.2d, v1.d[1]", "dup v0.4s, w1", "dup v0.8b, w1", "dup v0.2d, x1", "mov v0.s[2], w1",
                  "mov v0.d[1], x1", "mov v0.b[15], v1.b[3]", "mov v0.h[1], v1.h[7]", "umov w0, v1.b[9]",
                  "umov w0, v1.h[3]", "mov w0, v1.s[3]", "mov x0, v1.d[1]", "smov x0, v1.b[2]", "smov w0, v1.h[5]",
                  "smov x0, v1.s[1]", "mov s0, v1.s[3]", "mov d0, v1.d[1]", "mov b0, v1.b[7]", "abs d0, d1",
                  "neg d0, d1", "cmeq d0, d1, #0", "cmlt d0, d1, #0", "cmge d0, d1, #0", "addp d0, v1.2d"});
    expect_same({"vec2", insns, Values::Integer, 3, 32, true});
}

// The accumulating saturating adds read the destination as an operand, so
// both registers get edge values, and QC is compared.
TEST(JitDiff, SaturatingAccumulateOfOppositeSign) {
    auto insns = expand({"suqadd v0.#T, v1.#T", "usqadd v0.#T, v1.#T"}, {"16b", "8b", "4h", "8h", "2s", "4s", "2d"});
    insns.insert(insns.end(), {"suqadd b0, b1", "suqadd h0, h1", "suqadd s0, s1", "suqadd d0, d1", "usqadd b0, b1",
                               "usqadd h0, h1", "usqadd s0, s1", "usqadd d0, d1", "suqadd v3.4s, v3.4s",
                               "sqabs b0, b1", "sqabs h0, h1", "sqabs s0, s1", "sqabs d0, d1", "sqneg b0, b1",
                               "sqneg h0, h1", "sqneg s0, s1", "sqneg d0, d1"});
    expect_same({"sqacc", insns, Values::Integer, 8, 38, true});
}

// Integer inputs put lanes on both sides of the 0.5 and 0.25 thresholds
// (small values below, random and edge values above).
TEST(JitDiff, UnsignedReciprocalEstimates) {
    expect_same({"uestimate",
                 {"urecpe v0.4s, v1.4s", "urecpe v0.2s, v1.2s", "ursqrte v0.4s, v1.4s", "ursqrte v0.2s, v1.2s"},
                 Values::Integer, 12, 39, true});
    expect_same({"uestimate-bits",
                 {"urecpe v0.4s, v1.4s", "ursqrte v0.4s, v1.4s", "ursqrte v2.2s, v2.2s"},
                 Values::Bits, 12, 40, true});
}

// Encodings beside the saturating accumulates, the unsigned estimates and
// FRECPX that name no instruction must stay undefined; qemu -cpu max
// confirms the reserved ones.  (The half-precision forms among their
// neighbours are instructions now, compared with qemu in diff_fp16_test.)
TEST(JitDiff, ReservedNeighboursStayUndefined) {
    struct Row {
        uint32_t word;
        const char* what;
        bool reserved;
    } rows[] = {
        {0x4ee1c800, "urecpe .2d", true},   {0x6ee1c800, "ursqrte .2d", true}, {0x5ea1c800, "scalar urecpe", true},
        {0x7ea1c800, "scalar ursqrte", true}, {0x4ea1f800, "vector frecpx", true}, {0x7ea1f800, "scalar fsqrt", true},
        {0x0ee03800, "suqadd .1d", true},   {0x2ee03800, "usqadd .1d", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string src = ".text\n.global _start\n_start:\n.inst " + std::to_string(row.word) +
                          "\nmov x0, #0\nmov x8, #93\nsvc #0\n";
        std::string log, path = guest::build_program(src, &log);
        ASSERT_FALSE(path.empty()) << log;
        if (row.reserved) {  // qemu dies of SIGILL: no core file, no message
            std::string cmd = "ulimit -c 0; qemu-aarch64 -cpu max '" + path + "' >/dev/null 2>&1";
            EXPECT_NE(std::system(cmd.c_str()), 0);
        }
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        guest::Result r = guest::run(p);
        EXPECT_EQ(r.last_interrupt, INT_UNDEFINED) << r.error;
    }
}

TEST(JitDiff, RunsOfVectorMembersInAnotherOrder) {
    // Runs of shifts, bitwise operations and additions go in an order of
    // their own, pairing each member with one that reads its result:
    // that one takes it from the first as its first operand, its second
    // or both, and where it writes the same register the first's store is
    // left out.  Each ordered pair of kinds in both widths in those forms
    // ("D", "N", "M" as in the test above), then runs that a wrong order
    // would break (a member moved before the reader of what it
    // overwrites, two writers of one register swapped), widths mixed in
    // one run, a run longer than one generator pass takes, and a message
    // schedule's body as gcc lays it out.
    struct Kind {
        const char* form;
        bool narrow;
        bool two;  // reads a second register
    };
    const Kind kinds[] = {{"ushr vD.#S, vN.#S, #7", true, false}, {"shl vD.#S, vN.#S, #25", true, false},
                          {"ushr vD.2d, vN.2d, #13", false, false}, {"shl vD.2d, vN.2d, #51", false, false},
                          {"and vD.#B, vN.#B, vM.#B", true, true}, {"orr vD.#B, vN.#B, vM.#B", true, true},
                          {"eor vD.#B, vN.#B, vM.#B", true, true}, {"add vD.#S, vN.#S, vM.#S", true, true},
                          {"add vD.2d, vN.2d, vM.2d", false, true}, {"sub vD.#S, vN.#S, vM.#S", true, true}};
    // Each pair must run as the one gadget handing the first result on in
    // its form: F bit 0 as the second's first operand, bit 1 as its
    // second, bit 2 the same destination.
    std::vector<std::string> insns, gadgets;
    for (bool q : {false, true})
        for (const Kind& a : kinds)
            for (const Kind& b : kinds) {
                if (!q && (!a.narrow || !b.narrow)) continue;
                std::string first = form(a.form, q, "v0", "v1", "v2") + "\n";
                auto pair = [&](const char* d, const char* n, const char* m, unsigned f) {
                    insns.push_back(first + form(b.form, q, d, n, m));
                    gadgets.push_back(std::string("gadget_vec_pair_fwd<\\d+u, \\d+u, ") + (q ? "true" : "false") + ", " +
                                      std::to_string(f) + "u>");
                };
                pair("v0", "v0", "v3", 5);
                pair("v0", "v3", "v1", 4);
                pair("v3", "v0", "v4", 1);
                if (b.two) {
                    pair("v0", "v3", "v0", 6);
                    pair("v0", "v0", "v0", 7);
                    pair("v3", "v0", "v0", 3);
                    pair("v3", "v4", "v0", 2);
                }
            }
    insns.insert(insns.end(), {
        // The reader of v1 must go before the member overwriting v1.
        "ushr v2.4s, v1.4s, #3\nshl v1.4s, v3.4s, #2\norr v4.16b, v2.16b, v1.16b\nadd v5.4s, v1.4s, v2.4s",
        // Two writers of v0 with readers of each.
        "add v0.4s, v1.4s, v2.4s\neor v3.16b, v0.16b, v1.16b\nsub v0.4s, v2.4s, v1.4s\norr v4.16b, v0.16b, v3.16b",
        // A result read by a member of the other width, which stays apart.
        "add v0.4s, v1.4s, v2.4s\nadd v3.2s, v0.2s, v1.2s\neor v4.16b, v0.16b, v3.16b\nand v5.8b, v3.8b, v4.8b",
        // The same register as both sources and the result.
        "eor v1.16b, v1.16b, v1.16b\nadd v2.4s, v2.4s, v2.4s\nshl v2.4s, v2.4s, #1\nsub v3.4s, v2.4s, v2.4s",
        // Twenty along one chain with independent members between.
        "add v0.4s, v0.4s, v1.4s\nshl v5.4s, v6.4s, #1\neor v0.16b, v0.16b, v2.16b\nushr v6.4s, v5.4s, #2\n"
        "orr v0.16b, v0.16b, v3.16b\nadd v7.4s, v6.4s, v5.4s\nsub v0.4s, v0.4s, v7.4s\nand v5.16b, v5.16b, v0.16b\n"
        "shl v0.4s, v0.4s, #3\neor v6.16b, v6.16b, v0.16b\nushr v0.4s, v0.4s, #1\nadd v7.4s, v7.4s, v6.4s\n"
        "add v0.4s, v0.4s, v7.4s\norr v5.16b, v5.16b, v6.16b\neor v0.16b, v0.16b, v5.16b\nshl v6.4s, v0.4s, #9\n"
        "sub v0.4s, v6.4s, v0.4s\nushr v7.2d, v0.2d, #33\nadd v0.2d, v0.2d, v7.2d\nand v1.16b, v0.16b, v6.16b",
        // The message schedule's rotations between its loads.
        "shl v4.2s, v1.2s, #15\nshl v2.2s, v1.2s, #13\nushr v0.2s, v1.2s, #17\nushr v6.2s, v1.2s, #19",
        "orr v0.8b, v0.8b, v4.8b\norr v6.8b, v6.8b, v2.8b\nushr v16.2s, v3.2s, #18\nshl v2.2s, v3.2s, #14\n"
        "shl v5.2s, v3.2s, #25\nushr v7.2s, v3.2s, #7",
        "ushr v3.2s, v3.2s, #3\neor v0.8b, v0.8b, v6.8b\norr v2.8b, v2.8b, v16.8b\norr v5.8b, v5.8b, v7.8b\n"
        "add v4.2s, v4.2s, v17.2s\neor v0.8b, v0.8b, v1.8b\neor v1.8b, v2.8b, v5.8b\nadd v0.2s, v0.2s, v4.2s\n"
        "eor v1.8b, v1.8b, v3.8b\nadd v1.2s, v0.2s, v1.2s",
    });
    gadgets.resize(insns.size());
    expect_same({"vecrun", insns, Values::Bits, 3, 47, true}, gadgets);
}

// Two members with something between them that emits nothing (a NOP, a
// jump the block follows) are no run, yet they are next to each other in
// the block: they still run as one pair gadget.
TEST(JitDiff, VectorMembersPairAcrossWhatEmitsNothing) {
    expect_same({"vecgap",
                 {"ushr v0.4s, v1.4s, #7\nnop\nshl v2.4s, v0.4s, #3",
                  "eor v0.16b, v1.16b, v2.16b\nnop\nnop\nadd v0.2d, v0.2d, v1.2d",
                  "add v0.2s, v1.2s, v2.2s\nb 1f\nbrk #0\n1:\nsub v3.2s, v0.2s, v1.2s",
                  // Of other widths they stay apart.
                  "add v0.2s, v1.2s, v2.2s\nnop\nsub v3.4s, v0.4s, v1.4s"},
                 Values::Bits, 3, 48, true},
                {"gadget_vec_pair<\\d+u, \\d+u, true>", "gadget_vec_pair<\\d+u, \\d+u, true>",
                 "gadget_vec_pair<\\d+u, \\d+u, false>", "!gadget_vec_pair<"});
}

TEST(JitDiff, VectorPermutesImmediatesAndShifts) {
    auto insns = expand({"zip1 v0.#T, v1.#T, v2.#T", "zip2 v0.#T, v1.#T, v2.#T", "uzp1 v0.#T, v1.#T, v2.#T",
                         "uzp2 v0.#T, v1.#T, v2.#T", "trn1 v0.#T, v1.#T, v2.#T", "trn2 v0.#T, v1.#T, v2.#T"},
                        {"16b", "8b", "4h", "8h", "2s", "4s", "2d"});
    insns.insert(insns.end(),
                 {"ext v0.16b, v1.16b, v2.16b, #3", "ext v0.8b, v1.8b, v2.8b, #7", "ext v0.16b, v1.16b, v2.16b, #15",
                  "tbl v0.16b, {v1.16b}, v2.16b", "tbl v0.8b, {v1.16b, v2.16b}, v3.8b",
                  "tbx v0.16b, {v1.16b, v2.16b, v3.16b}, v4.16b", "tbl v0.16b, {v30.16b, v31.16b, v0.16b, v1.16b}, v2.16b",
                  "movi v0.16b, #0xab", "movi v0.4s, #0x55, lsl #16", "movi v0.8h, #0x12, lsl #8", "movi v0.2d, #0xff00ff0000ffff00",
                  "movi d0, #0xff00000000ff00ff", "mvni v0.4s, #0x7f, msl #8", "mvni v0.4h, #0x80", "movi v0.2s, #0x3, msl #16",
                  "orr v0.4s, #0xf0, lsl #8", "bic v0.8h, #0x1", "orr v0.2s, #0x1, lsl #24", "fmov v0.4s, #1.5",
                  "fmov v0.2d, #-2.0", "fmov v0.2s, #0.25",
                  "sshr v0.16b, v1.16b, #3", "ushr v0.8h, v1.8h, #16", "ssra v0.4s, v1.4s, #31", "usra v0.2d, v1.2d, #64",
                  "srshr v0.8b, v1.8b, #1", "urshr v0.4h, v1.4h, #9", "srsra v0.2s, v1.2s, #17", "ursra v0.2d, v1.2d, #33",
                  "sri v0.16b, v1.16b, #8", "sri v0.4s, v1.4s, #3", "shl v0.8h, v1.8h, #15", "sli v0.2d, v1.2d, #63",
                  "sqshl v0.16b, v1.16b, #5", "uqshl v0.4s, v1.4s, #30", "sqshlu v0.8h, v1.8h, #2", "shrn v0.8b, v1.8h, #3",
                  "rshrn2 v0.8h, v1.4s, #16", "sqshrn v0.2s, v1.2d, #7", "uqrshrn v0.4h, v1.4s, #1",
                  "sqrshrun2 v0.16b, v1.8h, #4", "sqshrun v0.4h, v1.4s, #12", "uqshrn2 v0.4s, v1.2d, #32",
                  "sshll v0.8h, v1.8b, #3", "ushll2 v0.4s, v1.8h, #0", "uxtl v0.2d, v1.2s", "sxtl2 v0.8h, v1.16b",
                  "ushr d0, d1, #12", "sshr d0, d1, #64", "shl d0, d1, #1", "usra d0, d1, #3", "sri d0, d1, #60"});
    expect_same({"vecperm", insns, Values::Bits, 3, 33, true});
}

TEST(JitDiff, WideningShiftsEveryArrangementAndHalf) {
    // Each source size from each half, signed and unsigned, by 0, 1 and
    // the largest amount, SHLL by the source width, the aliases, a
    // destination that is its own source, and the highest registers; each
    // on the whole-vector gadget of its size, half and signedness.
    struct Arr {
        const char* wide;
        const char* low;
        const char* high;
        unsigned width;
    };
    const Arr arrs[] = {{"8h", "8b", "16b", 8}, {"4s", "4h", "8h", 16}, {"2d", "2s", "4s", 32}};
    std::vector<std::string> insns, gadgets;
    for (const Arr& a : arrs) {
        const unsigned sz = (unsigned)(&a - arrs);
        auto widen = [&](const std::string& insn, bool hi, bool is_signed) {
            insns.push_back(insn);
            gadgets.push_back("gadget_vec_shll_fast<" + std::to_string(sz) + "u, " + (hi ? "true" : "false") + ", " +
                              (is_signed ? "true" : "false") + ">");
        };
        for (const char* op : {"sshll", "ushll"})
            for (bool hi : {false, true})
                for (unsigned amount : {0u, 1u, a.width - 1})
                    widen(std::string(op) + (hi ? "2" : "") + " v0." + a.wide + ", v1." + (hi ? a.high : a.low) + ", #" +
                              std::to_string(amount),
                          hi, op[0] == 's');
        for (bool hi : {false, true}) {
            std::string src = hi ? a.high : a.low, two = hi ? "2" : "";
            widen("shll" + two + " v0." + a.wide + ", v1." + src + ", #" + std::to_string(a.width), hi, false);
            widen("uxtl" + two + " v0." + a.wide + ", v1." + src, hi, false);
            widen("sxtl" + two + " v0." + a.wide + ", v1." + src, hi, true);
            widen("sshll" + two + " v1." + a.wide + ", v1." + src + ", #3", hi, true);
            widen("shll" + two + " v31." + a.wide + ", v31." + src + ", #" + std::to_string(a.width), hi, false);
            widen("ushll" + two + " v30." + a.wide + ", v31." + src + ", #2", hi, false);
        }
    }
    expect_same({"widen", insns, Values::Bits, 4, 43, true}, gadgets);
}

TEST(JitDiff, VectorLongAndByElement) {
    auto insns = expand({"saddl v0.#T", "uaddl2 v0.#T", "ssubw v0.#T", "usubw2 v0.#T", "sabal v0.#T", "uabdl2 v0.#T",
                         "smlal v0.#T", "umlsl2 v0.#T", "smull v0.#T", "umull2 v0.#T"},
                        {"8h, v1.8b, v2.8b", "4s, v1.4h, v2.4h", "2d, v1.2s, v2.2s"});
    for (auto& s : insns) {
        // The "2" forms take the upper halves: widen the source arrangement.
        if (s.find("2 v0") != std::string::npos) {
            for (auto [from, to] : {std::pair{"v1.8b", "v1.16b"}, {"v2.8b", "v2.16b"}, {"v1.4h", "v1.8h"},
                                    {"v2.4h", "v2.8h"}, {"v1.2s", "v1.4s"}, {"v2.2s", "v2.4s"}}) {
                size_t p = s.find(from);
                if (p != std::string::npos) s.replace(p, strlen(from), to);
            }
        }
        // W forms take a wide first source.
        if (s.find("subw") != std::string::npos) {
            for (auto [from, to] : {std::pair{"v1.8b", "v1.8h"}, {"v1.16b", "v1.8h"}, {"v1.4h", "v1.4s"},
                                    {"v1.8h", "v1.4s"}, {"v1.2s", "v1.2d"}, {"v1.4s", "v1.2d"}}) {
                size_t p = s.find(from);
                if (p != std::string::npos) {
                    s.replace(p, strlen(from), to);
                    break;
                }
            }
        }
    }
    insns.insert(insns.end(),
                 {"addhn v0.8b, v1.8h, v2.8h", "raddhn2 v0.8h, v1.4s, v2.4s", "subhn v0.2s, v1.2d, v2.2d",
                  "rsubhn2 v0.16b, v1.8h, v2.8h", "sqdmull v0.4s, v1.4h, v2.4h", "sqdmlal2 v0.2d, v1.4s, v2.4s",
                  "sqdmlsl v0.4s, v1.4h, v2.4h", "pmull v0.8h, v1.8b, v2.8b", "pmull2 v0.1q, v1.2d, v2.2d",
                  "pmull v0.1q, v1.1d, v2.1d", "mul v0.8h, v1.8h, v2.h[3]", "mul v0.4s, v1.4s, v2.s[1]",
                  "mla v0.4h, v1.4h, v2.h[7]", "mls v0.2s, v1.2s, v2.s[3]", "smull v0.4s, v1.4h, v2.h[2]",
                  "umull2 v0.2d, v1.4s, v2.s[3]", "smlal v0.4s, v1.4h, v2.h[7]", "umlsl2 v0.4s, v1.8h, v2.h[1]",
                  "sqdmull v0.2d, v1.2s, v2.s[1]", "sqdmlal2 v0.4s, v1.8h, v2.h[4]", "sqdmlsl v0.2d, v1.2s, v2.s[0]",
                  "sqdmulh v0.8h, v1.8h, v2.h[5]", "sqrdmulh v0.4s, v1.4s, v2.s[2]", "sqdmulh s0, s1, v2.s[1]",
                  "sqdmull s0, h1, v2.h[3]", "sqrdmulh h0, h1, v2.h[0]"});
    expect_same({"veclong", insns, Values::Integer, 3, 34, true});
}

TEST(JitDiff, VectorFloatingPoint) {
    auto insns = expand({"fadd v0.#T, v1.#T, v2.#T", "fsub v0.#T, v1.#T, v2.#T", "fmul v0.#T, v1.#T, v2.#T",
                         "fdiv v0.#T, v1.#T, v2.#T", "fmax v0.#T, v1.#T, v2.#T", "fminnm v0.#T, v1.#T, v2.#T",
                         "fmla v0.#T, v1.#T, v2.#T", "fmls v0.#T, v1.#T, v2.#T", "fabd v0.#T, v1.#T, v2.#T",
                         "fmulx v0.#T, v1.#T, v2.#T", "faddp v0.#T, v1.#T, v2.#T", "fmaxp v0.#T, v1.#T, v2.#T",
                         "fminnmp v0.#T, v1.#T, v2.#T", "fcmeq v0.#T, v1.#T, v2.#T", "fcmge v0.#T, v1.#T, v2.#T",
                         "fcmgt v0.#T, v1.#T, v2.#T", "facge v0.#T, v1.#T, v2.#T", "facgt v0.#T, v1.#T, v2.#T",
                         "fabs v0.#T, v1.#T", "fneg v0.#T, v1.#T", "fsqrt v0.#T, v1.#T", "frintn v0.#T, v1.#T",
                         "frintm v0.#T, v1.#T", "frintp v0.#T, v1.#T", "frintz v0.#T, v1.#T", "frinta v0.#T, v1.#T",
                         "frinti v0.#T, v1.#T", "fcvtzs v0.#T, v1.#T", "fcvtzu v0.#T, v1.#T", "fcvtns v0.#T, v1.#T",
                         "fcvtau v0.#T, v1.#T", "fcvtms v0.#T, v1.#T", "fcvtpu v0.#T, v1.#T", "scvtf v0.#T, v1.#T",
                         "ucvtf v0.#T, v1.#T", "fcmgt v0.#T, v1.#T, #0.0", "fcmeq v0.#T, v1.#T, #0.0",
                         "fcmlt v0.#T, v1.#T, #0.0", "fcmle v0.#T, v1.#T, #0.0", "fcmge v0.#T, v1.#T, #0.0",
                         "fcvtzs v0.#T, v1.#T, #5", "ucvtf v0.#T, v1.#T, #9", "frecpe v0.#T, v1.#T",
                         "frsqrte v0.#T, v1.#T", "frecps v0.#T, v1.#T, v2.#T", "frsqrts v0.#T, v1.#T, v2.#T"},
                        {"4s", "2s"});
    insns.insert(insns.end(),
                 {"fmaxv s0, v1.4s", "fminv s0, v1.4s", "fmaxnmv s0, v1.4s", "fminnmv s0, v1.4s", "faddp s0, v1.2s",
                  "fmaxp s0, v1.2s", "fminnmp s0, v1.2s", "fcvtzs s0, s1", "scvtf s0, s1", "ucvtf s0, s1, #3",
                  "fcmeq s0, s1, #0.0", "fcmgt s0, s1, s2", "fabd s0, s1, s2", "fmulx s0, s1, s2",
                  "fmul v0.4s, v1.4s, v2.s[3]", "fmla v0.2s, v1.2s, v2.s[1]", "fmls v0.4s, v1.4s, v2.s[0]",
                  "fmul s0, s1, v2.s[2]", "fmla s0, s1, v2.s[3]", "fcvtl v0.2d, v1.2s", "fcvtl2 v0.2d, v1.4s"});
    expect_same({"vecfp32", insns, Values::Float, 4, 35, false});
    auto d = expand({"fadd v0.2d, v1.2d, v2.2d", "fmul v0.2d, v1.2d, v2.2d", "fdiv v0.2d, v1.2d, v2.2d",
                     "fmin v0.2d, v1.2d, v2.2d", "fmaxnm v0.2d, v1.2d, v2.2d", "fmla v0.2d, v1.2d, v2.2d",
                     "faddp v0.2d, v1.2d, v2.2d", "fcmge v0.2d, v1.2d, v2.2d", "fabs v0.2d, v1.2d",
                     "fsqrt v0.2d, v1.2d", "frintx v0.2d, v1.2d", "fcvtzs v0.2d, v1.2d", "fcvtnu v0.2d, v1.2d",
                     "scvtf v0.2d, v1.2d", "fcmlt v0.2d, v1.2d, #0.0", "fcvtn v0.2s, v1.2d", "fcvtn2 v0.4s, v1.2d",
                     "fcvtxn v0.2s, v1.2d", "fcvtxn2 v0.4s, v1.2d", "fcvtxn s0, d1", "faddp d0, v1.2d",
                     "fmaxp d0, v1.2d", "fcvtzu d0, d1", "scvtf d0, d1, #11", "fcmle d0, d1, #0.0", "fabd d0, d1, d2",
                     "fmul v0.2d, v1.2d, v2.d[1]", "fmla d0, d1, v2.d[0]"},
                    {});
    d = {"fadd v0.2d, v1.2d, v2.2d", "fmul v0.2d, v1.2d, v2.2d", "fdiv v0.2d, v1.2d, v2.2d",
         "fmin v0.2d, v1.2d, v2.2d", "fmaxnm v0.2d, v1.2d, v2.2d", "fmla v0.2d, v1.2d, v2.2d",
         "faddp v0.2d, v1.2d, v2.2d", "fcmge v0.2d, v1.2d, v2.2d", "fabs v0.2d, v1.2d",
         "fsqrt v0.2d, v1.2d", "frintx v0.2d, v1.2d", "fcvtzs v0.2d, v1.2d", "fcvtnu v0.2d, v1.2d",
         "scvtf v0.2d, v1.2d", "fcmlt v0.2d, v1.2d, #0.0", "fcvtn v0.2s, v1.2d", "fcvtn2 v0.4s, v1.2d",
         "fcvtxn v0.2s, v1.2d", "fcvtxn2 v0.4s, v1.2d", "fcvtxn s0, d1", "faddp d0, v1.2d",
         "fmaxp d0, v1.2d", "fcvtzu d0, d1", "scvtf d0, d1, #11", "fcmle d0, d1, #0.0", "fabd d0, d1, d2",
         "fmul v0.2d, v1.2d, v2.d[1]", "fmla d0, d1, v2.d[0]", "frecpe v0.2d, v1.2d", "frsqrte d0, d1",
         "frecps d0, d1, d2", "frsqrts v0.2d, v1.2d, v2.2d", "frecpe s0, s1"};
    expect_same({"vecfp64", d, Values::Double, 4, 36, false});
}

TEST(JitDiff, CryptographicInstructions) {
    expect_same({"crypto",
                 {"aese v0.16b, v1.16b", "aesd v0.16b, v1.16b", "aesmc v0.16b, v1.16b", "aesimc v0.16b, v1.16b",
                  "sha1c q0, s1, v2.4s", "sha1p q0, s1, v2.4s", "sha1m q0, s1, v2.4s", "sha1su0 v0.4s, v1.4s, v2.4s",
                  "sha1h s0, s1", "sha1su1 v0.4s, v1.4s", "sha256h q0, q1, v2.4s", "sha256h2 q0, q1, v2.4s",
                  "sha256su0 v0.4s, v1.4s", "sha256su1 v0.4s, v1.4s, v2.4s", "sha512h q0, q1, v2.2d",
                  "sha512h2 q0, q1, v2.2d", "sha512su0 v0.2d, v1.2d", "sha512su1 v0.2d, v1.2d, v2.2d",
                  "rax1 v0.2d, v1.2d, v2.2d", "eor3 v0.16b, v1.16b, v2.16b, v3.16b", "bcax v0.16b, v1.16b, v2.16b, v3.16b",
                  "xar v0.2d, v1.2d, v2.2d, #13", "xar v0.2d, v1.2d, v2.2d, #0", "sm4e v0.4s, v1.4s",
                  "sm4ekey v0.4s, v1.4s, v2.4s", "sm3ss1 v0.4s, v1.4s, v2.4s, v3.4s", "sm3tt1a v0.4s, v1.4s, v2.s[1]",
                  "sm3tt1b v0.4s, v1.4s, v2.s[3]", "sm3tt2a v0.4s, v1.4s, v2.s[0]", "sm3tt2b v0.4s, v1.4s, v2.s[2]",
                  "sm3partw1 v0.4s, v1.4s, v2.4s", "sm3partw2 v0.4s, v1.4s, v2.4s", "eor z0.d, z1.d, z2.d",
                  "xar z0.d, z0.d, z1.d, #1", "xar z3.d, z3.d, z4.d, #37", "xar z0.d, z0.d, z5.d, #64"},
                 Values::Bits, 3, 37, true});
}
