/*
 * Pins the text helpers that other code relies on for exact results: cutting text, decoding UTF-8,
 * comparing versions, matching patterns, making UUIDs and formatting sizes. Positions are counted
 * in UTF-16 units, as QString does, while the budget of prefixFittingUTF8 is in bytes. Most tests
 * run a table of inputs with their expected results, so a new rule is usually one more row. The
 * rows sit on the edges, such as one unit too few or a value about to round up.
 */
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace fw;

namespace {
// family emoji (ZWJ sequence, 11 units), flag (4 units), e + combining acute (2 units)
const QString kFamily = QStringLiteral("👨‍👩‍👧‍👦");
const QString kFlag = QStringLiteral("🇨🇳");
const QString kAccent = QStringLiteral("e\u0301");
}  // namespace

TEST(Text, GraphemeClustersAreNeverSplit) {
    const QString s = "a" + kFamily + kFlag + kAccent + "中";
    EXPECT_EQ(kFamily.size(), 11);
    // Each range starts where the last one ends: 0+1, 1+11=12, 12+4=16, 16+2=18, and the final
    // character ends at 19, the length of the text.
    const QList<Text::Range> expected{{0, 1}, {1, 11}, {12, 4}, {16, 2}, {18, 1}};
    EXPECT_EQ(Text::graphemeRanges(s), expected);
    EXPECT_EQ(Text::graphemeCount(s), 5);
    struct Case { qsizetype index; Text::Range range; };
    // An index inside a cluster gives the whole cluster, so 5 gives {1, 11}. The end, 19, gives an
    // empty range, and a negative index is treated as 0.
    const Case cases[] = {{0, {0, 1}}, {5, {1, 11}}, {11, {1, 11}}, {13, {12, 4}}, {17, {16, 2}}, {19, {19, 0}}, {-3, {0, 1}}};
    for (const Case& c : cases) EXPECT_EQ(Text::composedCharacterRange(s, c.index), c.range) << c.index;
    // Units 3 to 12 touch the family and the first unit of the flag, so the range grows to 1 up to
    // 16. An empty range on a boundary stays empty.
    EXPECT_EQ(Text::composedCharacterRanges(s, {3, 10}), (Text::Range{1, 15}));
    EXPECT_EQ(Text::composedCharacterRanges(s, {12, 0}), (Text::Range{12, 0}));
    EXPECT_FALSE(Text::isGraphemeBoundary(s, 2));
    EXPECT_TRUE(Text::isGraphemeBoundary(s, 12));
    EXPECT_EQ(Text::boundaryAtOrAfter(s, 2), 12);
    // Cuts at a budget back off to the start of the cluster that does not fit.
    EXPECT_EQ(Text::prefixFittingUnits(s, 11), "a");
    EXPECT_EQ(Text::prefixFittingUnits(s, 17), "a" + kFamily + kFlag);
    EXPECT_EQ(Text::prefixFittingUnits(s, 100), s);
    EXPECT_EQ(Text::utf8Length(s), s.toUtf8().size());
    const qsizetype familyBytes = kFamily.toUtf8().size();
    // One byte short of the family drops all of it; the next line adds that byte and it fits.
    EXPECT_EQ(Text::prefixFittingUTF8(s, 1 + familyBytes - 1), "a");
    EXPECT_EQ(Text::prefixFittingUTF8(s, 1 + familyBytes), "a" + kFamily);
    // Each of these characters takes 3 bytes, so 5 bytes hold one of them and the 2 left over stay
    // unused.
    EXPECT_EQ(Text::prefixFittingUTF8("中文", 5), "中");
    EXPECT_EQ(Text::prefixFittingUTF8(s, 0), "");
    // Runs of flags pair up from the start, wherever they stand.
    EXPECT_EQ(Text::graphemeCount(kFamily + kFlag + kFlag + kFlag), 4);
    // Half a flag is a cluster of its own, so the count is the letter, the flag and the half: 3.
    EXPECT_EQ(Text::graphemeCount("x" + kFlag + kFlag.left(2)), 3);
    // Three clusters: a thumb with its skin tone, a keycap sequence, and CR LF, which counts as
    // one.
    EXPECT_EQ(Text::graphemeCount(QStringLiteral("👍🏽1️⃣\r\n")), 3);
}

TEST(Text, DecodesOnlyWholeUTF8) {
    struct Case { QByteArray bytes; std::optional<QString> text; };
    const QByteArray zhong = QString("中").toUtf8();
    const Case cases[] = {
        {"", QString()},
        {"plain", QString("plain")},
        {zhong + "x", QString("中x")},
        {"\xEF\xBB\xBF" "bom", QString("bom")},
        {zhong.left(2), std::nullopt},     // cut off at the end
        {"a\xFF" "b", std::nullopt},       // never UTF-8
        {"\xC0\xAF", std::nullopt},        // an overlong slash
        {"\xED\xA0\x80", std::nullopt},    // a lone surrogate
    };
    // An empty input must give an empty text and not nullopt, so refusal and emptiness stay
    // distinct.
    for (const Case& c : cases) EXPECT_EQ(Text::decodeUTF8(c.bytes), c.text) << c.bytes.toHex().constData();
    // Keeping the mark: the same refusals, and the text encodes back to the very bytes.
    for (const Case& c : cases) {
        const auto kept = Text::decodeUTF8KeepingMark(c.bytes);
        EXPECT_EQ(kept.has_value(), c.text.has_value()) << c.bytes.toHex().constData();
        if (kept) EXPECT_EQ(kept->toUtf8(), c.bytes);
    }
    EXPECT_EQ(Text::decodeUTF8KeepingMark("\xEF\xBB\xBF" "bom"), QString(QChar(0xFEFF)) + "bom");
}

TEST(Text, DottedVersionsCompareAsNumbers) {
    struct Case { const char* a; const char* b; int order; };
    // Missing parts count as 0, so "16.4" equals "16.4.0" and "" equals "0". Parts compare as
    // numbers, which puts 16.10 after 16.9.
    const Case cases[] = {
        {"9.0", "15.0", -1}, {"16.4", "26.0", -1}, {"16.4", "16.4.0", 0}, {"16.10", "16.9", 1},
        {"1.2.3.4", "1.2.3", 1}, {"2", "1.99", 1}, {"", "0", 0}, {"15.0", "15.0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::compareDottedVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the operands must flip the sign, as sorting needs; equal versions stay at 0.
        EXPECT_EQ(Text::compareDottedVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(Regex, UnicodeAwareAndICUFlavoured) {
    struct Case { const char* pattern; QString text; bool found; };
    const Case cases[] = {
        {"^\\w+$", "构建产物", true},              // \w covers CJK
        {"\\d", "٣", true},                         // \d covers other scripts' digits
        {"\\p{Han}{2}", "abc中文", true},
        {"(?i)^error", "ERROR: x", true},           // inline case flag
        {"^error", "ERROR: x", false},              // case-sensitive by default
        {"warn", "a warning", true},                // unanchored: anywhere
        {"\\bword\\b", "a wordy", false},
        {"^[\\u4e00-\\u9fff]+$", "中文", true},         // ICU code point escapes
        {"\\U0001F600", "😀", true},
        {"\\\\u0041", "\\u0041", true},                 // an escaped backslash stays literal
        {"[\\s\\p{Z}]+", "a\u3000b", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Regex::contains(c.text, c.pattern), c.found) << c.pattern;
    EXPECT_TRUE(Regex::matchesWhole("15.0", "[0-9]+(?:\\.[0-9]+){1,3}"));
    // The pattern matches the first four characters, but the trailing "b" is left over, so a whole
    // match fails.
    EXPECT_FALSE(Regex::matchesWhole("15.0b", "[0-9]+(?:\\.[0-9]+){1,3}"));
    // The whole match comes first, and the groups follow in order.
    EXPECT_EQ(Regex::captures("file.m:12:3: error", "^(.+?):(\\d+):(\\d+)"),
              (QStringList{"file.m:12:3", "file.m", "12", "3"}));
    EXPECT_EQ(Regex::allMatches("a1b22c333", "\\d+").size(), 3);
    // NSRegularExpression templates: $n groups, greedy only while the group exists, escapes.
    EXPECT_EQ(Regex::replace("key=value", "(\\w+)=(\\w+)", "$2=$1"), "value=key");
    // There is no group 10, so "$10" is read as group 1 followed by a literal 0. The escapes then
    // give "$" and a backslash.
    EXPECT_EQ(Regex::replace("ab", "(a)(b)", "$10\\$\\\\"), "a0$\\");
    EXPECT_EQ(Regex::replace("a.b", Regex::escaped("."), "-"), "a-b");
    Error e;
    EXPECT_FALSE(Regex::isValid("(unclosed", &e));
    EXPECT_EQ(e.code, Regex::kInvalidPatternCode);
    // A pattern that does not compile matches nothing, even in a text that contains it letter for
    // letter.
    EXPECT_FALSE(Regex::contains("(unclosed", "(unclosed"));
}

TEST(UUID, UpperCaseAndUnique) {
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString u = UUID::string();
        EXPECT_TRUE(UUID::isValid(u));
        EXPECT_EQ(u, u.toUpper());
        // The first two groups and their hyphens take 8+1+4+1 = 14 characters, so index 14 is the
        // version digit.
        EXPECT_EQ(u[14], u'4');  // random version
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50);
    EXPECT_EQ(UUID::normalized("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Only the plain hyphenated form is accepted: these are empty, in braces, without hyphens,
    // with a "G" that is not hexadecimal, and one digit short.
    for (const char* bad : {"", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8C36C495A93FC0C247A3E6E5F",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5"})
        EXPECT_FALSE(UUID::isValid(bad)) << bad;
}

TEST(Clock, ByteCountInFileStyle) {
    struct Case { qint64 bytes; const char* text; };
    // Units step by 1000. KB shows no decimals, MB up to one and GB up to two, with trailing zeros
    // dropped. Rounding can carry into the next unit, so 999999 is "1 MB" and not "1000 KB";
    // halves move away from zero, so -2500 gives -3.
    const Case cases[] = {
        {0, "零 KB"},          {1, "1 字节"},         {999, "999 字节"},     {1000, "1 KB"},
        {1499, "1 KB"},        {1500, "2 KB"},        {999499, "999 KB"},    {999999, "1 MB"},
        {1234567, "1.2 MB"},   {2000000, "2 MB"},     {1230000000, "1.23 GB"}, {1500000000000, "1.5 TB"},
        {-2500, "-3 KB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatByteCount(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
    const double a = SystemUptime(), b = SystemUptime();
    // Two quick readings may be equal, so only going backwards is a failure.
    EXPECT_LE(a, b);
    EXPECT_GT(TimeIntervalSince1970(), 1.6e9);
}
