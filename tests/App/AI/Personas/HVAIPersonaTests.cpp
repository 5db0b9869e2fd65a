/*
 * Exercises the persona record and the prompt text helpers directly, with no store or page
 * involved. The record tests build a dictionary by hand or parse one from JSON bytes, then follow
 * it through initWithJSON, the getters, JSON() and back in again. The text tests compare
 * normalised strings and then hashes, which must agree whenever the normalised texts agree. The
 * last test covers sort order, mode labels and the small validators.
 */
#include "App/AI/Personas/HVAIPersona.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"

#include <gtest/gtest.h>

using namespace hvai;

namespace {

const QString kId = QStringLiteral("0E9B5B1A-3C2D-4E5F-8A9B-0C1D2E3F4A5B");

// The reject cases change one key of this dictionary at a time, so a refusal can be put down to
// that key. The sorting test overwrites id, pinned and updatedAt in a fresh copy.
QVariantMap minimal() {
    return QVariantMap{{"id", kId}, {"name", "N"}, {"body", "Body"}, {"mode", "append"},
                       {"updatedAt", 5.5}, {"isBuiltin", false}};
}

QVariant parse(const char* json) { return fw::JSON::read(QByteArray(json)); }

}  // namespace

TEST(HVAIPersona, RejectsInvalidDictionaries) {
    struct Case { const char* what; QString key; QVariant value; bool remove; };
    // A variant holding nullptr is still a valid QVariant, unlike a default-constructed one. It
    // plays an explicit null, which must be refused even for keys such as summary that may be left
    // out.
    const QVariant null = QVariant::fromValue(nullptr);
    const Case cases[] = {
        {"empty id", "id", QString(), false},
        {"name as id", "id", QStringLiteral("Alice"), false},
        {"missing name", "name", {}, true},
        {"body not a string", "body", 3, false},
        {"capital mode", "mode", QStringLiteral("Append"), false},
        {"missing updatedAt", "updatedAt", {}, true},
        {"isBuiltin string", "isBuiltin", QStringLiteral("true"), false},
        {"modelPatterns with number", "modelPatterns", QVariantList{QStringLiteral("gpt"), 1}, false},
        {"pinned string", "pinned", QStringLiteral("yes"), false},
        {"matchPriority string", "matchPriority", QStringLiteral("2"), false},
        {"summary null", "summary", null, false},
        {"modelPatterns null", "modelPatterns", null, false},
        {"matchPriority null", "matchPriority", null, false},
        {"pinned null", "pinned", null, false},
        {"contentHash number", "contentHash", 1, false},
    };
    for (const Case& c : cases) {
        QVariantMap m = minimal();
        // A missing key has to be removed: inserting an empty variant would leave the key in the
        // map without a value.
        if (c.remove) m.remove(c.key); else m.insert(c.key, c.value);
        EXPECT_FALSE(HVAIPersona::initWithJSON(m).has_value()) << c.what;
    }
    EXPECT_FALSE(HVAIPersona::initWithJSON(QVariantList{}).has_value());
    // The unchanged dictionary must pass, otherwise the refusals above could have some other
    // cause.
    EXPECT_TRUE(HVAIPersona::initWithJSON(minimal()).has_value());
}

TEST(HVAIPersona, FillsDefaultsAndWritesAllKeysBack) {
    // Parsed from real JSON bytes so booleans and numbers arrive as the reader gives them.
    const QVariant in = parse(R"({"id":"0e9b5b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5b","name":"写手","body":"你好 World",
        "mode":"prepend","updatedAt":0,"isBuiltin":true,"matchPriority":2.7,"contentHash":"stale",
        "extra":"dropped","modelPatterns":["gpt-4"],"pinned":1})");
    const auto p = HVAIPersona::initWithJSON(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->identifier(), QStringLiteral("0e9b5b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5b"));
    // The fraction is cut off, not rounded: 2.7 gives 2. In the same lenient way the number 1
    // counts as true for pinned, although a string there is refused.
    EXPECT_EQ(p->matchPriority(), 2);
    EXPECT_TRUE(p->pinned());
    EXPECT_TRUE(p->isBuiltin());
    // The hash is worked out from the body, so the "stale" value in the input has no effect.
    EXPECT_EQ(p->contentHash(), HVAIPromptContentHash(QStringLiteral("你好 World")));
    // Bytes are counted in UTF-8: two Chinese characters of 3 bytes, one space and five letters
    // make 6 + 1 + 5 = 12.
    EXPECT_EQ(p->byteCount(), 12u);
    const QVariantMap out = p->JSON();
    // Eleven keys went in and "extra" is dropped, so reaching 19 means the absent ones were
    // written with defaults, such as an empty summary and an empty providerIDs list.
    EXPECT_EQ(out.size(), 19);
    EXPECT_FALSE(out.contains("extra"));
    EXPECT_EQ(out.value("contentHash").toString(), p->contentHash());
    EXPECT_EQ(out.value("summary").toString(), QString());
    EXPECT_EQ(out.value("providerIDs").toList(), QVariantList{});
    // Written bytes keep booleans as booleans and the priority as an integer.
    const QByteArray bytes = fw::JSON::write(out, fw::JSON::SortedKeys);
    EXPECT_TRUE(bytes.contains("\"isBuiltin\":true")) << bytes.constData();
    // The comma in the pattern proves the number ends after 2, ruling out 2.7 or 2.0. It can be
    // relied on because sorted keys put "pinned" later in the object.
    EXPECT_TRUE(bytes.contains("\"matchPriority\":2,")) << bytes.constData();
    EXPECT_TRUE(bytes.contains("\"pinned\":true")) << bytes.constData();
    // Re-reading the written record gives the same record.
    const auto again = HVAIPersona::initWithJSON(fw::JSON::read(bytes));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->JSON(), out);
}

TEST(HVAIPromptText, NormalizeTable) {
    const QString fullA = QString(QChar(0xFF21)), fullB = QString(QChar(0xFF22)), fullC = QString(QChar(0xFF23));
    struct Case { QString in; QString out; };
    // Full-width letters and punctuation become ASCII, whitespace runs shrink to one space, the
    // ends are trimmed, and zero-width characters and persona markers vanish. In the first row
    // U+3000 turns into the space kept before the comma. Lower-casing is for ASCII only, so Ä
    // keeps its case.
    const Case cases[] = {
        {fullA + " " + fullB + QChar(0x3000) + QChar(0xFF0C) + fullC, "a b ,c"},
        {"  Hello，World。\n\n", "hello,world."},
        {QString(), QString()},
        {HVAIPersonaBeginMarker + QChar(0x200B) + " \n\t" + QChar(0xFEFF) + HVAIPersonaEndMarker, QString()},
        {QStringLiteral("ÄBC"), QStringLiteral("Äbc")},
        {QStringLiteral("【注意】“引号”‘单’《书》（括）！？；：、"), QStringLiteral("[注意]\"引号\"'单'<书>(括)!?;:,")},
        {QStringLiteral("a\u00A0\u2003b\r\nc"), QStringLiteral("a b c")},
        {QStringLiteral("zero\u200Cwidth\u200Djoin"), QStringLiteral("zerowidthjoin")},
        // Tail markers are not persona markers: they stay (lower-cased, as everything ASCII).
        {HVAIPersonaTailBeginMarker, HVAIPersonaTailBeginMarker},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIPromptNormalize(c.in), c.out) << c.in.toStdString();
}

TEST(HVAIPromptText, ContentHashIgnoresCosmeticDifferences) {
    EXPECT_EQ(HVAIPromptContentHash(QString()), fw::Sha256Hex(QByteArray()));
    EXPECT_EQ(HVAIPromptContentHash(QStringLiteral("e3b0")), fw::Sha256Hex(QByteArray("e3b0")));
    const QString base = QStringLiteral("Be brief, be kind.");
    const QString variants[] = {
        QStringLiteral("  BE   brief，\n be kind。"),
        HVAIPersonaBeginMarker + QStringLiteral("be\u200B brief, be kind.") + HVAIPersonaEndMarker,
        QStringLiteral("\uFF22e brief, be kind."),
    };
    for (const QString& v : variants) EXPECT_EQ(HVAIPromptContentHash(v), HVAIPromptContentHash(base)) << v.toStdString();
    EXPECT_NE(HVAIPromptContentHash(QStringLiteral("Be brief")), HVAIPromptContentHash(base));
    EXPECT_EQ(HVAIPromptContentHash(base).size(), 64);
    // An unpaired surrogate has no UTF-8 form.
    EXPECT_EQ(HVAIPromptContentHash(QString(QChar(0xD800)) + "x"), fw::Sha256Hex(QByteArray()));
}

TEST(HVAIPromptText, SortedAndLabels) {
    // Dereferences the optional without a check, so the ids passed in must be valid UUIDs. They
    // differ only in the last letter, which the order check below reads.
    auto make = [](const char* id, bool pinned, double at) {
        QVariantMap m = minimal();
        m["id"] = QString::fromLatin1(id);
        m["pinned"] = pinned;
        m["updatedAt"] = at;
        return *HVAIPersona::initWithJSON(m);
    };
    const auto a = make("00000000-0000-0000-0000-00000000000A", false, 50);
    const auto b = make("00000000-0000-0000-0000-00000000000B", true, 10);
    const auto c = make("00000000-0000-0000-0000-00000000000C", false, 99);
    const auto d = make("00000000-0000-0000-0000-00000000000D", true, 20);
    QStringList order;
    for (const auto& p : HVAIPersonasSorted({a, b, c, d})) order << p.identifier().right(1);
    // Pinned records lead, newer first: D at 20 before B at 10. Among the unpinned, A at 50 stays
    // ahead of C at 99, so a later updatedAt does not move a record up there.
    EXPECT_EQ(order, (QStringList{"D", "B", "A", "C"}));

    EXPECT_EQ(HVAIPersonaModeLabel("prepend"), QStringLiteral("前置"));
    EXPECT_EQ(HVAIPersonaModeLabel("replace"), QStringLiteral("替换"));
    EXPECT_EQ(HVAIPersonaModeLabel("append"), QStringLiteral("后置"));
    // Matching is case-sensitive, and an unknown mode gets the append label.
    EXPECT_EQ(HVAIPersonaModeLabel("Replace"), QStringLiteral("后置"));
    EXPECT_TRUE(StringArrayValid(QVariant()));
    EXPECT_TRUE(StringArrayValid(QVariantList{}));
    // An absent value passes as an optional list, but an explicit null does not.
    EXPECT_FALSE(StringArrayValid(QVariant::fromValue(nullptr)));
    EXPECT_FALSE(ModeValid(QVariant(1)));
}
