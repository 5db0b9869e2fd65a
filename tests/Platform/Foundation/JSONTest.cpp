/*
 * Checks that JSON::write gives exact bytes and that JSON::read gives exact variant types, then
 * runs one into the other. Most checks are tables of named cases walked by a loop, with a fresh
 * Error for every row so that one failure can't leak into the next. Success shows as an unset
 * Error. Failure shows as an empty result together with an Error in the JSON domain, and for the
 * reader also a byte offset. The tests share no state and can run in any order.
 */
#include "Platform/Foundation/JSON.h"

#include <QVariantHash>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fw;

namespace {

// Reads text that is expected to be valid. The bytes end at the first NUL, since the length comes
// from the C string. By default a bare top-level value is accepted; pass JSON::None to require an
// array or object.
QVariant parse(const char* text, JSON::Options o = JSON::FragmentsAllowed) {
    Error e;
    QVariant v = JSON::read(QByteArray(text), &e, o);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one. The caller therefore carries on with whatever the failed read
    // gave.
    EXPECT_FALSE(e) << text << ": " << e.describe().toStdString();
    return v;
}

}  // namespace

// Every case is a value and the exact bytes the Apple serialiser gives for it.
TEST(JSON, WriterBytesMatchTheAppleSerialiser) {
    struct Case { const char* name; QVariant value; JSON::Options options; QByteArray bytes; };
    const QVariantMap nested{{"b", QStringLiteral("/")}, {"a", QVariantList{1, true, QVariant()}}};
    // Filled containers open onto indented lines, empty ones stay as [] or {} on the line of their
    // key, and the colon has a space on both sides.
    QVariantMap pretty{{"a", 1}, {"b", QVariantList{1, QVariantMap{{"c", QStringLiteral("x")}}}},
                       {"e", QVariantList{}}, {"f", QVariantMap{}}};
    const Case cases[] = {
        {"sorted keys, slash escaped", nested, JSON::SortedKeys, R"({"a":[1,true,null],"b":"\/"})"},
        {"empty arrays", QVariantMap{{"messages", QVariantList{}}, {"tools", QVariantList{}}}, JSON::SortedKeys,
         R"({"messages":[],"tools":[]})"},
        {"pretty", pretty, JSON::Pretty | JSON::SortedKeys,
         "{\n  \"a\" : 1,\n  \"b\" : [\n    1,\n    {\n      \"c\" : \"x\"\n    }\n  ],\n  \"e\" : [],\n  \"f\" : {}\n}"},
        {"pretty empty", QVariantMap{}, JSON::Pretty, "{}"},
        {"escapes", QVariantList{QStringLiteral("\"\\\n\r\t\b\f\x01\x1f\x7f")}, JSON::None,
         R"(["\"\\\n\r\t\b\f\u0001\u001f)" "\x7f" R"("])"},
        {"slash kept when asked", QVariantList{QStringLiteral("a/b")}, JSON::WithoutEscapingSlashes, R"(["a/b"])"},
        {"non-ASCII raw UTF-8", QVariantList{QStringLiteral("构建 é 😀")}, JSON::None,
         QByteArray("[\"") + QStringLiteral("构建 é 😀").toUtf8() + "\"]"},
        {"lone surrogate escaped", QVariantList{QString(QChar(0xD83D))}, JSON::None, R"(["\ud83d"])"},
        {"bool apart from numbers", QVariantList{true, false, 1, 0}, JSON::None, "[true,false,1,0]"},
        {"int64 exact", QVariantList{std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(),
                                     std::numeric_limits<quint64>::max()},
         JSON::None, "[9223372036854775807,-9223372036854775808,18446744073709551615]"},
        {"whole doubles as integers", QVariantList{1.0, -3.0, 0.0, 1e15}, JSON::None, "[1,-3,0,1000000000000000]"},
        {"shortest doubles", QVariantList{0.1, 0.1 + 0.2, -2.5, 1e-7, 1e300, 0.1f}, JSON::None,
         "[0.1,0.30000000000000004,-2.5,1e-07,1e+300,0.1]"},
        {"string list", QVariantMap{{"s", QStringList{"x", "y"}}}, JSON::None, R"({"s":["x","y"]})"},
        {"fragment string", QStringLiteral("a/b"), JSON::FragmentsAllowed, R"("a\/b")"},
        {"fragment null", QVariant(), JSON::FragmentsAllowed, "null"},
    };
    for (const Case& c : cases) {
        Error e;
        EXPECT_EQ(JSON::write(c.value, c.options, &e), c.bytes) << c.name;
        EXPECT_FALSE(e) << c.name << ": " << e.describe().toStdString();
    }
    // With options and error left out the output is compact: {"messages":[],"tools":[]} is 26
    // bytes.
    EXPECT_EQ(JSON::write(QVariantMap{{"messages", QVariantList{}}, {"tools", QVariantList{}}}).size(), 26);
}

TEST(JSON, HashKeysAreSortedOnRequest) {
    QVariantHash h;
    // A hash has no order of its own, so only SortedKeys makes the output predictable. Keys sort
    // by code unit, not alphabetically: A (0x41), _ (0x5F), b (0x62), z (0x7A), é (0xE9).
    for (const char* k : {"zeta", "Alpha", "beta", "_x", "é"}) h.insert(QString::fromUtf8(k), 1);
    EXPECT_EQ(JSON::write(h, JSON::SortedKeys), QByteArray(R"({"Alpha":1,"_x":1,"beta":1,"zeta":1,")") +
                                                     QStringLiteral("é").toUtf8() + "\":1}");
}

TEST(JSON, WriterRefusesWhatJSONCannotHold) {
    struct Case { const char* name; QVariant value; JSON::Options options; };
    const Case cases[] = {
        {"NaN", QVariantList{std::nan("")}, JSON::None},
        {"infinity", QVariantMap{{"x", std::numeric_limits<double>::infinity()}}, JSON::None},
        {"fragment without option", QVariant(5), JSON::None},
        {"bytes", QVariantList{QByteArray("x")}, JSON::None},
    };
    for (const Case& c : cases) {
        Error e;
        // One bad element nested in a container drops the whole output. Empty bytes can't be
        // mistaken for a document, as the shortest container already takes two.
        EXPECT_TRUE(JSON::write(c.value, c.options, &e).isEmpty()) << c.name;
        EXPECT_TRUE(e.is(JSON::kErrorDomain, JSON::kErrorCode)) << c.name;
        EXPECT_FALSE(e.message.isEmpty()) << c.name;
        // The check has to agree with the writer under the same options, so a bare 5 is invalid
        // here only because fragments aren't allowed.
        EXPECT_FALSE(JSON::isValidObject(c.value, c.options)) << c.name;
    }
}

TEST(JSON, ReaderKeepsTypesApart) {
    Error e;
    QVariantMap m = JSON::read(R"({"i":42,"neg":-7,"big":9223372036854775807,"ubig":18446744073709551615,"d":1.5,"e":1e2,)"
                   R"("one":1.0,"t":true,"f":false,"n":null,"s":"a\/b\u00e9\ud83d\ude00","a":[],"o":{}})",
                   &e)
            .toMap();
    ASSERT_FALSE(e) << e.describe().toStdString();
    EXPECT_EQ(m["i"].typeId(), QMetaType::LongLong);
    EXPECT_EQ(m["i"].toLongLong(), 42);
    EXPECT_EQ(m["neg"].toLongLong(), -7);
    EXPECT_EQ(m["big"].toLongLong(), std::numeric_limits<qint64>::max());
    // This is 2^64-1, beyond the signed limit of 2^63-1, so the reader turns to the unsigned type
    // instead of rounding to a double.
    EXPECT_EQ(m["ubig"].typeId(), QMetaType::ULongLong);
    EXPECT_EQ(m["ubig"].toULongLong(), std::numeric_limits<quint64>::max());
    EXPECT_EQ(m["d"].typeId(), QMetaType::Double);
    EXPECT_EQ(m["e"].toDouble(), 100.0);
    // A fraction makes the number a Double even when it is whole. The writer prints such a value
    // as 1, so its type doesn't survive a round trip.
    EXPECT_EQ(m["one"].typeId(), QMetaType::Double);
    EXPECT_EQ(m["t"].typeId(), QMetaType::Bool);
    EXPECT_FALSE(m["f"].toBool());
    // Must come before m["n"]: operator[] on a mutable map inserts a null entry for a missing key,
    // which would hide its absence.
    EXPECT_TRUE(m.contains("n"));
    EXPECT_TRUE(m["n"].isNull());
    EXPECT_EQ(m["s"].toString(), QStringLiteral("a/bé😀"));
    EXPECT_EQ(m["a"].typeId(), QMetaType::QVariantList);
    EXPECT_EQ(m["o"].typeId(), QMetaType::QVariantMap);
    // Mutable records: what comes back can be changed and written again.
    m["i"] = 43;
    EXPECT_EQ(JSON::write(QVariantMap{{"i", m["i"]}, {"n", m["n"]}}), R"({"i":43,"n":null})");
}

TEST(JSON, RoundTripsWriterOutput) {
    const QVariantMap v{{"k", QStringLiteral("\x01/\"\\ 中文 😀")}, {"n", -0.125}, {"l", QVariantList{1, 2.5, false}},
                        {"z", QVariant::fromValue(nullptr)}};
    for (JSON::Options o : {JSON::None, JSON::Pretty}) {
        Error e;
        QVariant back = JSON::read(JSON::write(v, o), &e);
        ASSERT_FALSE(e) << e.describe().toStdString();
        // Comparing the bytes of a second write leaves variant types out of it: the int 1 comes
        // back as LongLong, yet both print 1.
        EXPECT_EQ(JSON::write(back, o), JSON::write(v, o));
    }
    // Numbers too small for a double read as zero; too large ones fail (below).
    EXPECT_EQ(parse("[1e-400, 100e-500, -0.0000e-999]").toList(), (QVariantList{0.0, 0.0, -0.0}));
    // A leading byte-order mark is tolerated.
    EXPECT_EQ(parse("\xEF\xBB\xBF[1]", JSON::None).toList().size(), 1);
}

TEST(JSON, MalformedInputFailsWithTheByteOffset) {
    // Offsets count bytes from 0. A bad literal or an out-of-range number is reported at its start
    // ([tru] gives 1), cut-off input at its end, and a bad escape at the character after the
    // backslash. With 600 brackets the error is at 512, the 513th bracket, so 512 levels are the
    // limit.
    struct Case { const char* name; QByteArray text; JSON::Options options; qint64 offset; };
    const Case cases[] = {
        {"empty", "", JSON::None, 0},
        {"spaces only", "   ", JSON::None, 3},
        {"fragment without option", "5", JSON::None, 0},
        {"unterminated object", R"({"a":1)", JSON::None, 6},
        {"missing colon", R"({"a" 1})", JSON::None, 5},
        {"unquoted key", "{a:1}", JSON::None, 1},
        {"trailing comma", "[1,]", JSON::None, 3},
        {"garbage after value", "[1] x", JSON::None, 4},
        {"bad literal", "[tru]", JSON::None, 1},
        {"leading zero", "[01]", JSON::None, 2},
        {"no fraction digits", "[1.]", JSON::None, 3},
        {"bad escape", R"(["\x"])", JSON::None, 3},
        {"short unicode escape", R"(["\u12"])", JSON::None, 4},
        {"raw control character", "[\"a\nb\"]", JSON::None, 3},
        {"invalid UTF-8", "[\"\xC3\x28\"]", JSON::None, 2},
        {"overlong UTF-8", "[\"\xC0\xAF\"]", JSON::None, 2},
        {"unterminated string", R"(["abc)", JSON::None, 5},
        {"number out of range", "[1e400]", JSON::None, 1},
        {"too deep", QByteArray(600, '['), JSON::None, 512},
    };
    for (const Case& c : cases) {
        Error e;
        QVariant v = JSON::read(c.text, &e, c.options);
        EXPECT_FALSE(v.isValid()) << c.name;
        EXPECT_TRUE(e.is(JSON::kErrorDomain, JSON::kErrorCode)) << c.name;
        // Callers can get the offset as a number from userInfo as well as in the message text, and
        // the two must agree.
        EXPECT_EQ(e.userInfo.value(JSON::kErrorIndexKey).toLongLong(), c.offset) << c.name;
        EXPECT_TRUE(e.message.contains(QString::number(c.offset))) << c.name;
        EXPECT_TRUE(e.userInfo.value(JSON::kDebugDescriptionKey).toString().contains("around character")) << c.name;
    }
}
