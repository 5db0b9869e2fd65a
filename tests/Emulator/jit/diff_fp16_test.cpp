// Half-precision arithmetic compared bit for bit with qemu, flags included,
// under each rounding mode, flush-to-zero (FZ16) and default NaN.
#include <gtest/gtest.h>

#include "diff_harness.h"

using difftest::Family;
using difftest::under_fpcr;
using difftest::Values;

namespace {

// An empty string from run_family means no difference was found; otherwise the text becomes the
// failure message. EXPECT_EQ doesn't end the test, so a test with several families still runs the
// later ones after a mismatch.
void expect_same(const Family& f) {
    std::string d = difftest::run_family(f);
    EXPECT_EQ(d, "") << d;
}

// Round towards +inf, -inf and zero, FZ16, FZ16 with round towards zero,
// default NaN.
const std::vector<const char*> kModes = {"0x400000", "0x800000", "0xc00000", "0x80000", "0xc80000", "0x2000000"};

}  // namespace

// These forms round their results, so they run under all of kModes. The four fused forms also read
// h3, and round once, after the addition.
TEST(JitDiffHalf, ScalarArithmetic) {
    auto forms = under_fpcr({"fadd h0, h1, h2", "fsub h0, h1, h2", "fmul h0, h1, h2", "fdiv h0, h1, h2",
                             "fnmul h0, h1, h2", "fmax h0, h1, h2", "fmin h0, h1, h2", "fmaxnm h0, h1, h2",
                             "fminnm h0, h1, h2", "fsqrt h0, h1", "fmadd h0, h1, h2, h3", "fmsub h0, h1, h2, h3",
                             "fnmadd h0, h1, h2, h3", "fnmsub h0, h1, h2, h3"},
                            kModes);
    expect_same({"fp16-arith", forms, Values::Half, 8, 31, true});
}

TEST(JitDiffHalf, ScalarMovesComparesAndRounding) {
    // The compares leave their result in NZCV rather than in a register. A conditional compare
    // whose condition fails sets the flags from its immediate: #3 gives C and V, #8 gives N.
    auto forms = under_fpcr({"fabs h0, h1", "fneg h0, h1", "fmov h0, h1", "frintn h0, h1", "frintp h0, h1",
                             "frintm h0, h1", "frintz h0, h1", "frinta h0, h1", "frinti h0, h1", "frintx h0, h1",
                             "fcmp h1, h2", "fcmpe h1, h2", "fcmp h1, #0.0", "fcmpe h1, #0.0",
                             "fccmp h1, h2, #3, ne", "fccmpe h1, h2, #8, ge", "fcsel h0, h1, h2, gt"},
                            {"0x400000", "0x80000", "0x2000000"});
    // Added after under_fpcr has returned, so these run without its FPCR settings; they only move
    // bits or load a constant, and nothing is rounded. 0.125 and 31.0 are the smallest and largest
    // magnitudes the immediate can encode.
    forms.insert(forms.end(), {"fmov h0, #1.5", "fmov h0, #-31.0", "fmov h0, #0.125", "fmov h0, w1", "fmov w0, h1",
                               "fmov h0, x1", "fmov x0, h1"});
    expect_same({"fp16-misc", forms, Values::Half, 6, 32, true});
}

TEST(JitDiffHalf, ScalarConversions) {
    // The immediate counts fraction bits: with #5, 1.5 becomes 1.5 * 32 = 48. With #64 a signed X
    // result saturates from 0.5 up, as 0.5 * 2^64 = 2^63 is one past its maximum.
    auto forms = under_fpcr({"fcvtzs w0, h1", "fcvtzs x0, h1", "fcvtzu w0, h1", "fcvtzu x0, h1", "fcvtns w0, h1",
                             "fcvtnu x0, h1", "fcvtps w0, h1", "fcvtpu w0, h1", "fcvtms x0, h1", "fcvtmu w0, h1",
                             "fcvtas w0, h1", "fcvtau x0, h1", "fcvtzs w0, h1, #5", "fcvtzu x0, h1, #40",
                             "fcvtzs x0, h1, #64", "fcvt s0, h1", "fcvt d0, h1"},
                            {"0x80000", "0x2000000"});
    expect_same({"fp16-to-int", forms, Values::Half, 6, 33, true});
    // The largest finite half is 65504, so large integers overflow, to infinity or to 65504 as the
    // rounding mode says. Fraction bits bring them back in range: 2^62 with #50 is 2^12 = 4096.
    auto from = under_fpcr({"scvtf h0, w1", "scvtf h0, x1", "ucvtf h0, w1", "ucvtf h0, x1", "scvtf h0, w1, #3",
                            "ucvtf h0, x1, #64", "scvtf h0, x1, #50", "ucvtf h0, w1, #20"},
                           kModes);
    expect_same({"fp16-from-int", from, Values::Half, 6, 34, true});
    // A double must be rounded to half in one step. To nearest, 1 + 2^-11 + 2^-40 gives 1 + 2^-10;
    // going through single would drop the last term, leave a tie and give 1.
    auto narrow = under_fpcr({"fcvt h0, s1", "fcvt h0, d2"}, kModes);
    expect_same({"fp16-narrow-s", narrow, Values::Float, 8, 35, true});
    expect_same({"fp16-narrow-d", narrow, Values::Double, 8, 36, true});
}

// FPCR.AHP: the alternative half-precision format in the conversions (the
// half-precision arithmetic itself ignores it).
TEST(JitDiffHalf, AlternativeFormatConversions) {
    // Each value has the AHP bit, 0x4000000, alone or joined with a setting from kModes: 0x4c00000
    // adds round towards zero, 0x6000000 default NaN, 0x4080000 FZ16. Under AHP the top exponent
    // holds ordinary numbers, so 0x7c00 widens to 65536, not infinity.
    const std::vector<const char*> ahp = {"0x4000000", "0x4c00000", "0x6000000", "0x4080000"};
    auto widen = under_fpcr({"fcvt s0, h1", "fcvt d0, h1", "fcvtl v0.4s, v1.4h", "fcvtl2 v0.4s, v1.8h",
                             "fadd h0, h1, h2"},
                            ahp);
    expect_same({"ahp-widen", widen, Values::Half, 8, 45, true});
    // The format has no infinity or NaN: a NaN narrows to a signed zero and an overflow to the
    // largest magnitude. 0x1000000 lacks the AHP bit, so the ordinary format is run here too.
    // FCVTN2 keeps the low half of v0, which makes v0 an input.
    auto narrow = under_fpcr({"fcvt h0, s1", "fcvt h0, d2", "fcvtn v0.4h, v1.4s", "fcvtn2 v0.8h, v1.4s"},
                             {"0x4000000", "0x4c00000", "0x6000000", "0x4080000", "0x1000000", "0x5000000"});
    expect_same({"ahp-narrow-s", narrow, Values::Float, 8, 46, true});
    expect_same({"ahp-narrow-d", narrow, Values::Double, 8, 47, true});
}

// The vector forms on 4H and 8H arrangements and their scalar members.
TEST(JitDiffHalf, VectorThreeSame) {
    std::vector<std::string> base;
    for (const char* op : {"fadd", "fsub", "fmul", "fdiv", "fmax", "fmin", "fmaxnm", "fminnm", "fabd", "fmulx",
                           "frecps", "frsqrts", "fmla", "fmls", "fcmeq", "fcmge", "fcmgt", "facge", "facgt", "faddp",
                           "fmaxp", "fminp", "fmaxnmp", "fminnmp"}) {
        // FMLA and FMLS also read v0 as the accumulator. The 4H forms must clear the upper 64 bits
        // of v0.
        base.push_back(std::string(op) + " v0.8h, v1.8h, v2.8h");
        base.push_back(std::string(op) + " v0.4h, v1.4h, v2.4h");
    }
    for (const char* op : {"fabd", "fmulx", "frecps", "frsqrts", "fcmeq", "fcmge", "fcmgt", "facge", "facgt"})
        base.push_back(std::string(op) + " h0, h1, h2");
    expect_same({"fp16-vec3", under_fpcr(base, {"0xc80000", "0x2000000"}), Values::Half, 3, 37, true});
}

TEST(JitDiffHalf, VectorTwoRegisterAndConversions) {
    std::vector<std::string> base;
    for (const char* op : {"fabs", "fneg", "fsqrt", "frintn", "frintp", "frintm", "frintz", "frinta", "frintx",
                           "frinti", "fcvtns", "fcvtps", "fcvtms", "fcvtzs", "fcvtas", "fcvtnu", "fcvtpu", "fcvtmu",
                           "fcvtzu", "fcvtau", "scvtf", "ucvtf", "frecpe", "frsqrte"}) {
        base.push_back(std::string(op) + " v0.8h, v1.8h");
        base.push_back(std::string(op) + " v0.4h, v1.4h");
    }
    // FCMLE and FCMLT exist only against zero; between registers, the same tests are FCMGE and
    // FCMGT with the operands swapped.
    for (const char* op : {"fcmgt", "fcmge", "fcmeq", "fcmle", "fcmlt"}) {
        base.push_back(std::string(op) + " v0.8h, v1.8h, #0.0");
        base.push_back(std::string(op) + " h0, h1, #0.0");
    }
    for (const char* op : {"fcvtns", "fcvtzu", "fcvtas", "scvtf", "ucvtf", "frecpe", "frsqrte", "frecpx"})
        base.push_back(std::string(op) + " h0, h1");
    // Sixteen is the most fraction bits a halfword lane allows.
    base.insert(base.end(), {"scvtf v0.8h, v1.8h, #3", "ucvtf v0.4h, v1.4h, #16", "fcvtzs v0.8h, v1.8h, #7",
                             "fcvtzu v0.8h, v1.8h, #1", "scvtf h0, h1, #9", "fcvtzu h0, h1, #12",
                             "fcvtl v0.4s, v1.4h", "fcvtl2 v0.4s, v1.8h"});
    // 0x480000 is round towards +inf (0x400000) with FZ16 (0x80000). Forms that name their own
    // rounding, such as FCVTMS, must ignore the former.
    expect_same({"fp16-vec2", under_fpcr(base, {"0x480000", "0x2000000"}), Values::Half, 3, 38, true});
    auto narrow = under_fpcr({"fcvtn v0.4h, v1.4s", "fcvtn2 v0.8h, v1.4s"}, kModes);
    expect_same({"fp16-fcvtn", narrow, Values::Float, 4, 39, true});
}

TEST(JitDiffHalf, VectorByElementAcrossLanesAndImmediates) {
    std::vector<std::string> base;
    // With halfword elements the index takes three bits and the element's register only four, so
    // v15 and h[7] are the last that can be encoded.
    for (const char* op : {"fmla", "fmls", "fmul", "fmulx"}) {
        base.push_back(std::string(op) + " v0.8h, v1.8h, v2.h[5]");
        base.push_back(std::string(op) + " v0.4h, v1.4h, v15.h[0]");
        base.push_back(std::string(op) + " h0, h1, v3.h[7]");
    }
    for (const char* op : {"fmaxnmv", "fminnmv", "fmaxv", "fminv"}) {
        base.push_back(std::string(op) + " h0, v1.8h");
        base.push_back(std::string(op) + " h0, v1.4h");
    }
    for (const char* op : {"faddp", "fmaxp", "fminp", "fmaxnmp", "fminnmp"}) base.push_back(std::string(op) + " h0, v1.2h");
    // 0x880000 joins round towards -inf (0x800000) with FZ16 (0x80000). The FMOV immediates below
    // are added afterwards and run without either setting.
    auto forms = under_fpcr(base, {"0x880000", "0x2000000"});
    forms.insert(forms.end(), {"fmov v0.8h, #-1.25", "fmov v0.4h, #31.0", "fmov v0.8h, #0.125"});
    expect_same({"fp16-vec-elem", forms, Values::Half, 3, 40, true});
}
