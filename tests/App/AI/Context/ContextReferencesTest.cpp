/*
 * Checks the building blocks that shorten text and name where the original can be read: argument
 * stubs, result receipts, previews, short facts about old results, and the choice of recent
 * batches to keep whole. Each test calls one function directly on values just at or past a limit,
 * without the projection or any stored setting. Limits are counted in different units, UTF-8 bytes
 * for argument strings and UTF-16 units for Prefix, so several inputs are chosen to make the two
 * differ.
 */
#include "App/AI/Context/HVAIContextReferences.h"

#include "ContextTestSupport.h"

using namespace hvai::context;
using namespace ctxtest;

TEST(ContextReferences, ArgumentsMarkLongStringsInUTF8Bytes) {
    const QString exact(1024, 'a');
    const QString over(1025, 'a');
    // The limit is in encoded bytes, not QString length: 342 * 3 = 1026 exceeds 1024, although 342
    // units would be far below it.
    const QString wide(342, QChar(0x4E2D));  // 1026 UTF-8 bytes in 342 units
    EXPECT_EQ(Arguments(exact, "arguments:c"), exact);
    const QString stub = Arguments(over, "arguments:c").toString();
    EXPECT_EQ(stub, Stub(over, "arguments:c"));
    EXPECT_TRUE(stub.startsWith("[LUMBRA_CONTEXT_OFFLOADED] bytes=1025 sha256=" + Digest(over) + " ref=arguments:c. "));
    EXPECT_TRUE(Arguments(wide, "r").toString().contains("bytes=1026 "));

    // Below depth 20 strings are replaced, deeper ones are left whole.
    QVariant nested = over;
    for (int i = 0; i < 22; ++i) nested = QVariantList{nested};
    QVariant walk = Arguments(nested, "r");
    // Undoes the 22 wrappers one by one. The structure has to survive intact for this walk to
    // reach the string.
    for (int i = 0; i < 22; ++i) walk = walk.toList().first();
    EXPECT_EQ(walk.toString(), over);
    QVariantMap shallow{{"a", QVariantList{over, 3}}};
    EXPECT_EQ(Arguments(shallow, "r").toMap()["a"].toList()[0].toString(), Stub(over, "r"));
    EXPECT_EQ(Arguments(shallow, "r").toMap()["a"].toList()[1], 3);
}

TEST(ContextReferences, ReceiptPreviewsAndCaps) {
    const QString plain = QString(700, 'p');
    QVariantMap r = Receipt(plain, "result:1", 12288);
    // Plain text is previewed by its first 640 characters, while original_bytes reports the full
    // 700, so a reader can tell how much is left out.
    EXPECT_EQ(r["preview"].toString(), QString(640, 'p'));
    EXPECT_EQ(r["original_bytes"], 700);
    EXPECT_EQ(r["ref"], "result:1");
    EXPECT_EQ(Receipt("42", "result:1", 12288)["preview"], "42");  // bare values do not parse

    const QVariantMap result{{"path", "a.x"}, {"content", QString(5000, 'c')}, {"z", QVariantList{1, 2, 3, 4, 5, 6, 7}}};
    r = Receipt(Json(result), "result:2", 12288);
    const QVariantMap preview = r["preview"].toMap();
    // A parsed object keeps its shape and is trimmed inside: the 5000-character string to 320 and
    // the seven-element list to six. The incomplete flag says that this happened.
    EXPECT_EQ(preview["content"].toString().size(), 320);
    EXPECT_EQ(preview["z"].toList().size(), 6);
    EXPECT_TRUE(r["previewIsIncomplete"].toBool());

    // With a cap of 512 the trimmed object no longer fits, so the preview falls back from a map to
    // a plain string.
    r = Receipt(Json(result), "result:2", 512);
    EXPECT_EQ(r["preview"].toString().size(), 128);  // max(512 / 4, 128)
    EXPECT_TRUE(r["previewIsIncomplete"].toBool());
}

TEST(ContextReferences, PreviewKeepsPreferredMembers) {
    QVariantMap wide;
    // Zero-padded names make the key order match the number order, so k00 to k15 are exactly the
    // first sixteen. With error and truncated that gives the 18 members expected out of 32.
    for (int i = 0; i < 30; ++i) wide.insert(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), i);
    wide.insert("error", "bad");
    wide.insert("truncated", true);
    const QVariantMap p = Preview(wide).toMap();
    EXPECT_EQ(p.size(), 18);
    EXPECT_TRUE(p.contains("error") && p.contains("truncated") && p.contains("k00") && p.contains("k15"));
    EXPECT_FALSE(p.contains("k16"));
    QVariant deep = 1;
    // Five lists around the value: four are kept and the fifth is replaced by the note, so the 1
    // is never reached.
    for (int i = 0; i < 5; ++i) deep = QVariantList{deep};
    EXPECT_EQ(Preview(deep).toList()[0].toList()[0].toList()[0].toList()[0], "[nested data omitted; read original]");
}

TEST(ContextReferences, HistoricalFactsTable) {
    struct Case { QString text; QVariantMap facts; };
    // Simple members of a JSON object are kept and nested ones dropped. If nothing simple remains,
    // the result says so and claims no outcome. Text that is not a JSON object, including a valid
    // array, gives an excerpt instead, and a long string is cut to 96 characters.
    const Case cases[] = {
        {Json(QVariantMap{{"ok", false}, {"path", "a.x"}, {"list", QVariantList{1}}}), {{"ok", false}, {"path", "a.x"}}},
        {Json(QVariantMap{{"list", QVariantList{1}}}), {{"outcome", "not inferred; read original"}}},
        {Json(QVariantMap{{"error", QString(100, 'e')}}), {{"error", QString(96, 'e')}}},
        {"plain text that is not JSON at all", {{"excerpt", "plain text that is not JSON at all"}}},
        {Json(QVariantList{1, 2}), {{"excerpt", "[1,2]"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(HistoricalFacts(c.text), c.facts) << c.text.toStdString();
}

TEST(ContextReferences, PrefixNeverSplitsCharacters) {
    const QString text = QStringLiteral("ab") + QString::fromUtf8("\xF0\x9F\x91\x8D") + "cd";  // thumbs-up: 2 units
    // A cut at 3 would fall between the two halves of the surrogate pair, so the whole emoji is
    // left out; at 4 it just fits.
    EXPECT_EQ(Prefix(text, 3), "ab");
    EXPECT_EQ(Prefix(text, 4), "ab" + QString::fromUtf8("\xF0\x9F\x91\x8D"));
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9");  // one cluster
    // The cluster takes 2 + 1 + 2 = 5 units. After "x" a limit of 4 would keep the first emoji and
    // the joiner, so the cut moves back to before the cluster.
    EXPECT_EQ(Prefix("x" + family, 4), "x");
    EXPECT_EQ(Prefix("short", 10), "short");
}

TEST(ContextReferences, DecisionTailChoosesNewestThatFit) {
    QVariantList messages;
    for (int i = 0; i < 8; ++i) messages += Batch(QStringLiteral("c%1").arg(i), "read_file", 100);
    const QSet<qsizetype> tail = DecisionTail(messages, 256 * 1024);
    EXPECT_EQ(tail.size(), 6);
    // The set holds the index of each batch's assistant message. Batch i starts at 2 * i, so the
    // newest six are 4, 6, up to 14, and index 2 is the first one left out.
    EXPECT_TRUE(tail.contains(14) && tail.contains(4) && !tail.contains(2));

    // A batch larger than the whole cap is skipped; older smaller ones are chosen.
    QVariantList mixed = Batch("old", "read_file", 100);
    mixed += Batch("huge", "read_file", 40000);
    mixed += Batch("new", "read_file", 100);
    EXPECT_EQ(DecisionTail(mixed, 64 * 1024), (QSet<qsizetype>{0, 4}));

    // A batch with an unanswered call is never complete.
    QVariantList incomplete{Assistant({Call("a", "t", "{}"), Call("b", "t", "{}")}), Tool("a", "{}")};
    EXPECT_TRUE(DecisionTail(incomplete, 256 * 1024).isEmpty());
}
