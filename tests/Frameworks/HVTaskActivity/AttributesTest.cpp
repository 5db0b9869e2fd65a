/*
 * Checks that the task's content state and attributes survive being encoded and decoded, and that
 * decoding refuses JSON with a missing key or a wrong type.
 */
#include "Frameworks/HVTaskActivity/HVTaskAttributes.h"

#include <QSet>

#include <gtest/gtest.h>

using State = HVTaskAttributes::ContentState;

TEST(TaskAttributes, ContentStatesRoundTripCompareAndHash) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Passing through one would return a
    // number smaller by 1, so steps has to stay an integer all the way.
    const State states[] = {
        {"编译 Tweak.x", 2, 17, false},
        {"", 0, 0, false},
        {"处理完成", 0, 0, true},
        {"\"quoted\" / slash", -1, 9007199254740993LL, false},
    };
    for (const State& s : states) {
        const auto back = State::decode(s.encode());
        ASSERT_TRUE(back) << s.encode().toStdString();
        EXPECT_EQ(*back, s);
        EXPECT_EQ(qHash(*back), qHash(s));
    }
    // Pins the exact text, including the order of the keys and the absence of spaces.
    EXPECT_EQ(State({"", 0, 0, false}).encode(), R"({"stage":"","count":0,"steps":0,"finished":false})");
    State a{"x", 1, 2, false}, b = a;
    b.finished = true;
    EXPECT_FALSE(a == b);
    EXPECT_EQ(QSet<State>({a, a, b}).size(), 2);

    // A quarter is exact in binary, so comparing for equality is sound.
    HVTaskAttributes attributes{1766100000.25};
    EXPECT_EQ(HVTaskAttributes::decode(attributes.toRecord()), attributes);
}

TEST(TaskAttributes, DecodingNeedsEveryKeyWithItsType) {
    // Unknown keys are ignored, but nothing is converted: the text "1" is no count and the number
    // 1 is no boolean.
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"stage":"a","count":1,"steps":2,"finished":true,"extra":[1]})", true},
        {R"({"stage":"a","count":1,"steps":2})", false},
        {R"({"stage":"a","count":"1","steps":2,"finished":false})", false},
        {R"({"stage":"a","count":1,"steps":2,"finished":1})", false},
        {R"({"count":1,"steps":2,"finished":false})", false},
        {R"(["a",1,2,false])", false},
    };
    for (const Case& c : cases) {
        fw::Error error;
        EXPECT_EQ(bool(State::decode(QByteArray(c.json), &error)), c.ok) << c.json;
        if (!c.ok) {
            EXPECT_FALSE(error.isNull()) << c.json;
        }
    }
}
