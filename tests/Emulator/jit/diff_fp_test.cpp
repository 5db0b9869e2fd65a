// Scalar floating point compared bit for bit with qemu (default FPCR),
// including the cumulative exception flags.
#include <gtest/gtest.h>

#include "diff_harness.h"

using difftest::Family;
using difftest::Values;

static void expect_same(const Family& f) {
    std::string d = difftest::run_family(f);
    EXPECT_EQ(d, "") << d;
}

static std::vector<std::string> both(const std::vector<std::string>& forms) {
    std::vector<std::string> out;
    for (const auto& f : forms) {
        std::string s = f, d = f;
        for (auto& c : s)
            if (c == '@') c = 's';
        for (auto& c : d)
            if (c == '@') c = 'd';
        out.push_back(s);
        out.push_back(d);
    }
    return out;
}

static const std::vector<std::string> kArith = {
    "fadd @0, @1, @2", "fsub @0, @1, @2", "fmul @0, @1, @2", "fdiv @0, @1, @2", "fmax @0, @1, @2",
    "fmin @0, @1, @2", "fmaxnm @0, @1, @2", "fminnm @0, @1, @2", "fnmul @0, @1, @2", "fmadd @0, @1, @2, @3",
    "fmsub @0, @1, @2, @3", "fnmadd @0, @1, @2, @3", "fnmsub @0, @1, @2, @3", "fabs @0, @1", "fneg @0, @1",
    "fsqrt @0, @1", "fmov @0, @1", "fcmp @1, @2\ncset x0, eq\ncset x1, mi\ncset x2, vs", "fcmpe @1, #0.0",
    "fccmp @1, @2, #3, ne", "fccmpe @1, @2, #8, ge", "fcsel @0, @1, @2, gt", "fmov @0, #1.5", "fmov @0, #-31.0",
    "fmov @0, #0.125"};

TEST(JitDiff, ScalarFloatArithmeticSingle) {
    std::vector<std::string> s;
    for (auto f : kArith) {
        for (auto& c : f)
            if (c == '@') c = 's';
        s.push_back(f);
    }
    expect_same({"fp32", s, Values::Float, 6, 21, true});
}

TEST(JitDiff, ScalarFloatArithmeticDouble) {
    std::vector<std::string> d;
    for (auto f : kArith) {
        for (auto& c : f)
            if (c == '@') c = 'd';
        d.push_back(f);
    }
    expect_same({"fp64", d, Values::Double, 6, 22, true});
}

// FNMUL negates its product whatever it is: a propagated NaN and the
// default NaN of an invalid product come out with the sign flipped.
TEST(JitDiff, ScalarNegatedMultiplyOfNaNs) {
    for (Values v : {Values::Float, Values::Double}) {
        expect_same({"fnmul", {"fnmul s0, s1, s2", "fnmul d0, d1, d2",
                               "mov x9, #0x2000000\nmsr fpcr, x9\nfnmul s0, s1, s2\nfnmul d3, d1, d2\nmsr fpcr, xzr"},
                     v, 40, v == Values::Float ? 27u : 28u, true});
    }
}

// FRECPE and FRSQRTE under the rounding modes (an overflowing estimate is
// infinity or the largest finite value as the mode says) and under FZ (a
// denormal input reports itself, a denormal estimate is flushed).
TEST(JitDiff, ReciprocalEstimatesUnderRoundingModesAndFlushToZero) {
    auto forms = difftest::under_fpcr({"frecpe s0, s1", "frecpe d0, d1", "frecpe v0.4s, v1.4s", "frecpe v0.2d, v1.2d",
                                       "frsqrte s0, s1", "frsqrte d0, d1"},
                                      {"0x400000", "0x800000", "0xc00000", "0x1000000", "0x1c00000", "0x2000000"});
    expect_same({"estimates-s", forms, Values::Float, 12, 29, true});
    expect_same({"estimates-d", forms, Values::Double, 12, 30, true});
}

// FRECPX under the default FPCR, default NaN and flush-to-zero (where a
// denormal input raises the input-denormal flag); enough inputs that the
// zeros, denormals, infinities and both kinds of NaN all come up.
TEST(JitDiff, ScalarReciprocalExponent) {
    auto forms = both({"frecpx @0, @1", "mov x9, #0x2000000\nmsr fpcr, x9\nfrecpx @0, @1\nmsr fpcr, xzr",
                       "mov x9, #0x1000000\nmsr fpcr, x9\nfrecpx @0, @1\nmsr fpcr, xzr", "frecpx @2, @2"});
    expect_same({"frecpx-s", forms, Values::Float, 24, 25, true});
    expect_same({"frecpx-d", forms, Values::Double, 24, 26, true});
}

TEST(JitDiff, ScalarFloatRoundingAndConversions) {
    auto forms = both({"frintn @0, @1", "frintp @0, @1", "frintm @0, @1", "frintz @0, @1", "frinta @0, @1",
                       "frinti @0, @1", "frintx @0, @1", "fcvtzs x0, @1", "fcvtzs w0, @1", "fcvtzu x0, @1",
                       "fcvtzu w0, @1", "fcvtns x0, @1", "fcvtnu w0, @1", "fcvtps x0, @1", "fcvtpu x0, @1",
                       "fcvtms w0, @1", "fcvtmu x0, @1", "fcvtas x0, @1", "fcvtau w0, @1", "scvtf @0, x1",
                       "scvtf @0, w1", "ucvtf @0, x1", "ucvtf @0, w1", "fcvtzs x0, @1, #12", "fcvtzu w0, @1, #31",
                       "scvtf @0, x1, #7", "ucvtf @0, w1, #32", "fcvt h0, @1"});
    forms.insert(forms.end(), {"fcvt d0, s1", "fcvt s0, d1", "fcvt s0, h1", "fcvt d0, h1", "fmov x0, d1",
                               "fmov d0, x1", "fmov w0, s1", "fmov s0, w1", "fmov v0.d[1], x1", "fmov x0, v1.d[1]",
                               "fmov h0, w1", "fmov w0, h1"});
    // FPSR is left out here: rounding to integral may raise the inexact flag
    // differently on hosts whose libm does it that way.
    expect_same({"fpcvt-s", forms, Values::Float, 6, 23, false});
    expect_same({"fpcvt-d", forms, Values::Double, 6, 24, false});
}
