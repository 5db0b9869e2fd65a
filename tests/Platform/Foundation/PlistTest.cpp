/*
 * Checks property lists in three forms: XML and binary are read and written, the old ASCII form is
 * only read. Fixed input from elsewhere tests PlistRead by itself, and round trips then join
 * PlistWrite to it. PlistRead detects the form from the bytes and reports it through its last
 * argument, which the tests preset to a different form so that an untouched argument fails. Errors
 * show as an invalid variant or empty bytes, with a code that tells corrupt input, unwritable
 * values and file errors apart.
 */
#include "Platform/Foundation/Plist.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrl>
#include <QVariantMap>

using namespace fw;

namespace {

// Written by an independent implementation (Python's plistlib, binary
// format) so the reader is checked against another writer's bytes.
const char* kForeignBinary =
    "62706c6973743030df100f0102030405060708090a0b0c0d0e0f10111213141a1b1c1f2015212223245362696754626c6f62"
    "55656d7074795468616c66546c697374546e616d65536e6567566e6573746564526e6f536f6c64536f6e6553756964547768"
    "656e5577686f6c6553796573130000010000000000430001ff50233ff8000000000000a41516171910015374776fa1182340"
    "0a000000000000d06d63a5653665874ef6002000260020003c0074006100670073003e13fffffffffffffffbd11d1e516b51"
    "760833c1b4b12b0000000080073341c3332c602000002340000000000000000908292d32383d42474b5255595d61666c7079"
    "7d7e878c8e92949d9eb9c2c5c7c9cad3d5dee700000000000001010000000000000025000000000000000000000000000000e8";

// Takes milliseconds since 1970, whereas binary plists count seconds from 2001-01-01, which is
// 978307200 seconds later. A date such as 631152000000 (1990) is therefore stored as a negative
// number.
QDateTime utc(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()); }

// A missing key gives an invalid variant, whose type id matches none of the expected types, so
// absence fails the check too. Using value() also avoids inserting the key.
int typeOf(const QVariantMap& m, const char* key) { return m.value(QString::fromLatin1(key)).metaType().id(); }

}  // namespace

TEST(Plist, ReadsForeignBinaryWithTypesKeptApart) {
    PlistFormat format = PlistFormat::XML;
    Error error;
    const QVariantMap m = PlistRead(QByteArray::fromHex(kForeignBinary), &error, &format).toMap();
    ASSERT_TRUE(error.isNull()) << error.describe().toStdString();
    EXPECT_EQ(format, PlistFormat::Binary);

    // Type and value are checked separately because QVariant compares numbers across types: the
    // integer 2 equals 2.0, so a wrong type would pass on value alone. The blob needs its explicit
    // length, since its first byte is NUL and would otherwise end it at once.
    struct { const char* key; int type; QVariant value; } cases[] = {
        {"name", QMetaType::QString, QStringLiteral("接收文件 & <tags>")},
        {"empty", QMetaType::QString, QString()},
        {"neg", QMetaType::LongLong, qlonglong(-5)},
        {"big", QMetaType::LongLong, qlonglong(1) << 40},
        {"one", QMetaType::LongLong, qlonglong(1)},
        {"yes", QMetaType::Bool, true},
        {"no", QMetaType::Bool, false},
        {"half", QMetaType::Double, 1.5},
        {"whole", QMetaType::Double, 2.0},
        {"when", QMetaType::QDateTime, utc(1622548800250)},
        {"old", QMetaType::QDateTime, utc(631152000000)},
        {"blob", QMetaType::QByteArray, QByteArray("\x00\x01\xff", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(typeOf(m, c.key), c.type);
        EXPECT_EQ(m.value(QString::fromLatin1(c.key)), c.value);
    }
    const QVariantList list = m.value("list").toList();
    // Stops the test here if the size is wrong, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list[1], QVariant(QStringLiteral("two")));
    EXPECT_EQ(list[2].toList().value(0), QVariant(3.25));
    EXPECT_EQ(list[3].metaType().id(), QMetaType::QVariantMap);
    EXPECT_EQ(m.value("nested").toMap().value("k"), QVariant(QStringLiteral("v")));
    // A UID has no variant type of its own, so it is read as a map with the single known key
    // CF$UID holding the number.
    EXPECT_EQ(m.value("uid").toMap().value("CF$UID"), QVariant(qlonglong(7)));
}

TEST(Plist, ReadsForeignXml) {
    // As another implementation (Python's plistlib) writes it: wrapped
    // base64, escaped text, a comment-free Apple DOCTYPE.
    const QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>blob</key>\n\t<data>\n\tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEy\n"
        "\tMzQ1Njc4OTo7\n\t</data>\n"
        "\t<key>list</key>\n\t<array>\n\t\t<integer>1</integer>\n\t\t<string>two</string>\n"
        "\t\t<dict>\n\t\t\t<key>k</key>\n\t\t\t<false/>\n\t\t</dict>\n\t</array>\n"
        "\t<key>neg</key>\n\t<integer>-7</integer>\n"
        "\t<key>real</key>\n\t<real>1.5</real>\n"
        "\t<key>when</key>\n\t<date>2021-06-01T12:00:00Z</date>\n"
        "\t<key>yes</key>\n\t<true/>\n"
        "\t<key>名称</key>\n\t<string>中文 &amp; &lt;x&gt;</string>\n"
        "</dict>\n</plist>\n";
    PlistFormat format = PlistFormat::Binary;
    Error error;
    const QVariantMap m = PlistRead(xml, &error, &format).toMap();
    ASSERT_TRUE(error.isNull()) << error.describe().toStdString();
    EXPECT_EQ(format, PlistFormat::XML);
    QByteArray blob;
    // The expected data is the bytes 0 to 59. Sixty bytes take 80 base64 characters, more than the
    // first line of the data element holds, so the reader has to skip the line break and tabs in
    // the middle.
    for (int i = 0; i < 60; ++i) blob.append(char(i));
    EXPECT_EQ(m.value("blob"), QVariant(blob));
    EXPECT_EQ(m.value("neg"), QVariant(qlonglong(-7)));
    EXPECT_EQ(m.value("real"), QVariant(1.5));
    EXPECT_EQ(m.value("yes"), QVariant(true));
    EXPECT_EQ(m.value("when"), QVariant(utc(1622548800000)));
    // Covers a key outside ASCII and entities in the text: &amp; and &lt; must come back as single
    // characters.
    EXPECT_EQ(m.value(QStringLiteral("名称")), QVariant(QStringLiteral("中文 & <x>")));
    const QVariantList list = m.value("list").toList();
    ASSERT_EQ(list.size(), 3);
    // The type is checked rather than the value, as 1.0 would also equal 1.
    EXPECT_EQ(list[0].metaType().id(), QMetaType::LongLong);
    EXPECT_EQ(list[2].toMap().value("k"), QVariant(false));
}

TEST(Plist, XmlAndBinaryRoundTrip) {
    // The values sit on edges: -9000000000 doesn't fit in 32 bits, the bytes hold NUL, line ends
    // and markup (hence the explicit length of 6), and the escaped string has all five characters
    // that XML treats specially. Two of the dates lie before 2001 and carry a fraction of a
    // second.
    const QVariantMap value{
        {"CFBundleIdentifier", QStringLiteral("com.example.tweak")},
        {"Filter", QVariantMap{{"Bundles", QStringList{"com.apple.springboard", "中文"}}}},
        {"count", 42}, {"negative", qlonglong(-9000000000LL)}, {"flag", true}, {"ratio", 0.1},
        {"created", utc(1700000000123)}, {"before2001", utc(946684800500)}, {"justBefore2001", utc(978307195250)},
        {"bytes", QByteArray("\0\r\n<&>", 6)}, {"escaped", QStringLiteral("a<b>&c\"d'")},
        {"emptyList", QVariantList{}}, {"emptyDict", QVariantMap{}},
    };
    for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) {
        SCOPED_TRACE(f == PlistFormat::XML ? "xml" : "binary");
        Error error;
        const QByteArray bytes = PlistWrite(value, f, &error);
        ASSERT_FALSE(bytes.isEmpty()) << error.describe().toStdString();
        EXPECT_EQ(bytes.startsWith("bplist00"), f == PlistFormat::Binary);
        // Preset to the opposite form, so the check below passes only if PlistRead really set it.
        PlistFormat read = f == PlistFormat::XML ? PlistFormat::Binary : PlistFormat::XML;
        const QVariantMap back = PlistRead(bytes, &error, &read).toMap();
        EXPECT_EQ(read, f);
        // Integers come back as 64-bit integers, never as booleans or reals.
        QVariantMap expected = value;
        // The map went in with an int and comes back with a 64-bit integer. QVariant would treat
        // the two as equal, so the type check after the loop is what pins this down.
        expected["count"] = qlonglong(42);
        QVariantMap filter = expected["Filter"].toMap();
        // A QStringList has no counterpart in the format and returns as a general list. The inner
        // map has to be stored back afterwards, because toMap() gives a copy.
        filter["Bundles"] = QVariantList{QStringLiteral("com.apple.springboard"), QStringLiteral("中文")};
        expected["Filter"] = filter;
        if (f == PlistFormat::XML) {
            // XML dates hold whole seconds, cut towards the past.
            expected["created"] = utc(1700000000000);
            expected["before2001"] = utc(946684800000);
            // This date is 4.75 seconds before 2001. Cutting towards zero from there would give -4
            // and a time ending in 196000; cutting towards the past gives -5, which is
            // 978307195000. The binary form keeps the 250 ms.
            expected["justBefore2001"] = utc(978307195000);
        }
        // The loop below walks only the expected keys, so an extra key in the result would go
        // unnoticed without this comparison.
        EXPECT_EQ(back.keys(), expected.keys());
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(back.value(it.key()), it.value()) << it.key().toStdString() << ": "
                << back.value(it.key()).toString().toStdString();
        EXPECT_EQ(typeOf(back, "flag"), QMetaType::Bool);
        EXPECT_EQ(typeOf(back, "count"), QMetaType::LongLong);
    }
    // The XML form is the standard document with the Apple DOCTYPE.
    const QByteArray xml = PlistWrite(QVariantMap{{"a", 1}});
    // Called with the value alone, PlistWrite produces XML.
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_TRUE(xml.contains("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""));
    EXPECT_TRUE(xml.contains("<key>a</key>"));
    EXPECT_TRUE(xml.contains("<integer>1</integer>"));
}

TEST(Plist, MalformedInputIsAnErrorNotACrash) {
    // A valid document to damage. Dropping its last 12 bytes cuts into the 32-byte trailer, which
    // tells a reader where the root object and the offset table are, so the intact objects before
    // it can't be reached.
    const QByteArray good = PlistWrite(QVariantMap{{"k", QVariantList{1, 2, 3}}}, PlistFormat::Binary);
    struct { const char* name; QByteArray bytes; } cases[] = {
        {"empty", {}},
        {"garbage", "not a plist at all"},
        {"unclosed xml", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b"},
        {"truncated binary", good.left(good.size() - 12)},
        {"magic only", "bplist00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(PlistRead(c.bytes, &error).isValid());
        // Whatever is wrong with the bytes, callers see the same domain and code.
        EXPECT_EQ(error.domain, QStringLiteral("NSCocoaErrorDomain"));
        EXPECT_EQ(error.code, kPlistReadCorruptError);
    }
    Error error;
    // A file that can't be opened is reported with the system's errno in the POSIX domain, so
    // callers can tell a missing file from a damaged one.
    EXPECT_FALSE(PlistReadFile(QStringLiteral("/nonexistent/Info.plist"), &error).isValid());
    EXPECT_EQ(error.domain, QStringLiteral("NSPOSIXErrorDomain"));
    EXPECT_EQ(error.code, ENOENT);
}

TEST(Plist, UnwritableValuesFailTheWholeDocument) {
    // The last column is the path to the bad value, which the message must contain: keys joined by
    // dots, and list positions counted from 0, so the second element is 1. The unsigned row holds
    // 2^63, one more than the largest signed 64-bit integer. The string row gives its length, or
    // it would end before the NUL.
    struct { const char* name; QVariant value; const char* where; } cases[] = {
        {"null in nested dict", QVariantMap{{"a", QVariantMap{{"b", QVariant::fromValue(nullptr)}}}}, "a.b"},
        {"invalid variant in array", QVariantList{1, QVariant()}, "1"},
        {"NUL in string", QVariantMap{{"s", QString::fromUtf8("a\0b", 3)}}, "s"},
        {"unsigned above int64", QVariantMap{{"u", qulonglong(1) << 63}}, "u"},
        {"unsupported type", QVariantMap{{"url", QUrl("https://example.com")}}, "url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) {
            Error error;
            // No partial document comes out: the valid 1 in the list row is dropped along with its
            // invalid neighbour. Both forms must refuse the same values, even where only one of
            // them would have trouble storing them.
            EXPECT_TRUE(PlistWrite(c.value, f, &error).isEmpty());
            EXPECT_EQ(error.code, kPlistWriteInvalidError);
            EXPECT_TRUE(error.message.contains(QString::fromLatin1(c.where))) << error.message.toStdString();
        }
    }
}

TEST(Plist, ReadsFilesOfBothFormats) {
    QTemporaryDir dir;
    const QVariantMap value{{"Filter", QVariantMap{{"Bundles", QVariantList{QStringLiteral("com.apple.UIKit")}}}}};
    for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) {
        const QString path = dir.filePath(f == PlistFormat::XML ? "a.plist" : "b.plist");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(PlistWrite(value, f));
        // Closing flushes the buffered bytes to disk. PlistReadFile opens the path by itself and
        // could otherwise find the file empty or cut short.
        file.close();
        Error error;
        // No form is passed and both names end in .plist, so the content alone decides how the
        // file is read.
        EXPECT_EQ(PlistReadFile(path, &error).toMap(), value) << error.describe().toStdString();
    }
}

TEST(Plist, ReadsTheOldAsciiForm) {
    // A filter as the tweak templates write it, with comments, bare and
    // quoted strings, escapes, data and trailing separators.
    const QByteArray text =
        "// filter of a tweak\n"
        "{ Filter = { Bundles = ( \"com.apple.springboard\", com.apple.Preferences, ); };\n"
        "  /* more\n than one line */ Executables = (SpringBoard);\n"
        "  \"quoted key\" = \"tab\\there \\\"q\\\" \\101\\U00e9 caf\xC3\xA9\";\n"
        "  Blob = <0fA1 ff\n 00>; Empty = {}; None = (); Path = /var/jb/usr-lib_1.0:$x+y; }\n";
    Error error;
    PlistFormat format = PlistFormat::XML;
    const QVariantMap m = PlistRead(text, &error, &format).toMap();
    ASSERT_FALSE(error) << error.message.toStdString();
    EXPECT_EQ(format, PlistFormat::OpenStep);
    EXPECT_EQ(m.value("Filter").toMap().value("Bundles").toList(),
              (QVariantList{"com.apple.springboard", "com.apple.Preferences"}));
    EXPECT_EQ(m.value("Executables").toList(), QVariantList{"SpringBoard"});
    // Covers four spellings in one string: \t and \" as in C, \101 as octal for 65 (A), \U00e9 as
    // a hexadecimal code unit, and a raw é in UTF-8.
    EXPECT_EQ(m.value("quoted key").toString(), QString::fromUtf8("tab\there \"q\" A\xC3\xA9 caf\xC3\xA9"));
    EXPECT_EQ(typeOf(m, "Blob"), QMetaType::QByteArray);
    // Digits may be in either case and split by spaces or line breaks. The length is given because
    // the last byte is NUL.
    EXPECT_EQ(m.value("Blob").toByteArray(), QByteArray("\x0f\xa1\xff\x00", 4));
    EXPECT_EQ(m.value("Empty").toMap(), QVariantMap());
    // An empty list must still be a list. Converting with toList() would not show this, as it also
    // gives an empty list for a missing key.
    EXPECT_EQ(typeOf(m, "None"), QMetaType::QVariantList);
    // A bare word may hold these punctuation marks. A slash starts a comment only when another
    // slash or a star follows, so this path stays whole.
    EXPECT_EQ(m.value("Path").toString(), QStringLiteral("/var/jb/usr-lib_1.0:$x+y"));

    // Top-level scalars, arrays, data and a strings-file style list of pairs.
    EXPECT_EQ(PlistRead("'single'").toString(), QStringLiteral("single"));
    EXPECT_EQ(PlistRead("(a, (b), {c = d;})").toList().size(), 3);
    EXPECT_EQ(PlistRead("<abcd>").toByteArray(), QByteArray("\xab\xcd"));
    // Pairs without outer braces are read as one dictionary, as in a strings file.
    EXPECT_EQ(PlistRead("a = b; \"c\" = (d);").toMap(), (QVariantMap{{"a", "b"}, {"c", QVariantList{"d"}}}));
    // A surrogate pair spelt as two escapes is one character; half a pair is none.
    EXPECT_EQ(PlistRead("\"\\UD83D\\UDE00 \\UDDDD\"").toString(), QString::fromUtf8("\xF0\x9F\x98\x80 \xEF\xBF\xBD"));
}

TEST(Plist, MalformedAsciiFormSaysWhereItBroke) {
    struct { const char* text; const char* message; } cases[] = {
        {"{ Filter = { Bundles = (a b); }; }", "line 1: An array needs , between its values"},
        {"{\n a = b\n}", "line 3: A dictionary entry needs ; at its end"},
        {"{ a = b;", "A dictionary is not closed"},
        {"{ a b; }", "A dictionary key needs = and a value"},
        {"\"open", "A quoted string is not closed"},
        {"<abc>", "odd number of hexadecimal digits"},
        {"<zz>", "only hexadecimal digits"},
        {"{} /* open", "A comment is not closed"},
        {"{} extra", "Unexpected text after the value"},
        {"   ", "no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        EXPECT_FALSE(PlistRead(c.text, &error).isValid());
        EXPECT_EQ(error.code, kPlistReadCorruptError);
        EXPECT_TRUE(error.message.contains(QString::fromUtf8(c.message))) << error.message.toStdString();
    }
    // Deep nesting is refused, not a stack overflow.
    Error error;
    // Every bracket opens another level, so the depth limit has to stop the reader long before the
    // input ends.
    EXPECT_FALSE(PlistRead(QByteArray(100000, '('), &error).isValid());
    EXPECT_TRUE(error.message.contains("nested too deeply"));
    // The ASCII form is read only.
    EXPECT_TRUE(PlistWrite(QVariantMap{{"a", "b"}}, PlistFormat::OpenStep, &error).isEmpty());
    // The Error still holds the failed read from above, so PlistWrite must replace its code, not
    // just leave an error set.
    EXPECT_EQ(error.code, kPlistWriteInvalidError);
}
