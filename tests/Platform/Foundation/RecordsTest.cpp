/*
 * Pins the rule behind the variant readers: a value counts only if it already has the wanted type,
 * so text is never parsed and a mismatch gives an empty or default result instead of an error.
 */
#include "Platform/Foundation/Records.h"

#include <gtest/gtest.h>

using namespace fw;

TEST(Records, FlagAcceptsTrueAndNonZeroNumbersOnly) {
    struct Case { QVariant v; bool expected; };
    const Case cases[] = {
        {QVariant(true), true}, {QVariant(false), false}, {QVariant(1), true},
        {QVariant(0), false}, {QVariant(2.5), true}, {QVariant(0.0), false},
        {QVariant(QStringLiteral("true")), false}, {QVariant(QStringLiteral("1")), false},
        {QVariant(), false}, {QVariant(QVariantList{1}), false},
    };
    // The list holding 1 and the text "1" must both give false, which a plain conversion to bool
    // would not guarantee.
    for (const Case& c : cases) EXPECT_EQ(Flag(c.v), c.expected) << c.v.toString().toStdString();
}

TEST(Records, NumberTestsTellNumbersFromBooleansAndText) {
    struct Case { QVariant v; bool number, numberOrBool; };
    const Case cases[] = {
        {QVariant(1), true, true}, {QVariant(qint64(1) << 40), true, true}, {QVariant(2.5), true, true},
        {QVariant(1.5f), true, true}, {QVariant(uint(3)), true, true}, {QVariant(true), false, true},
        {QVariant(QStringLiteral("1")), false, false}, {QVariant(), false, false}, {QVariant(QVariantList{1}), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsNumber(c.v), c.number) << c.v.typeName();
        EXPECT_EQ(IsNumberOrBool(c.v), c.numberOrBool) << c.v.typeName();
    }
}

TEST(Records, WrongTypesReadAsEmpty) {
    // Each key holds a type its reader below must refuse; "n" is the text "5", so Num gives 0 and
    // not 5.
    QVariantMap m{{"s", 5}, {"n", QStringLiteral("5")}, {"b", true}, {"a", QStringLiteral("x")},
                  {"d", QVariantList{}}};
    EXPECT_EQ(Str(m, "s"), QString());
    EXPECT_EQ(Num(m, "n"), 0);
    EXPECT_EQ(Num(m, "b"), 0);  // a boolean is not a number
    EXPECT_EQ(Int(m, "missing", 7), 7);
    EXPECT_TRUE(Arr(m, "a").isEmpty());
    EXPECT_TRUE(Dict(m, "d").isEmpty());
    // The fraction is cut off, not rounded: 3.9 gives 3.
    EXPECT_EQ(Int(QVariant(3.9)), 3);
    // Elements that are not text are dropped, not converted, so three entries become two.
    EXPECT_EQ(Strings(QVariantList{QStringLiteral("a"), 1, QStringLiteral("b")}), (QStringList{"a", "b"}));
}
