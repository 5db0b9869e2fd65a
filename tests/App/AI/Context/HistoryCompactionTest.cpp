/*
 * Checks how old history is condensed once it exceeds its own target, a fraction of the whole
 * budget. Transcripts are sized so that they pass the target under a 64 KiB budget, then projected
 * with read_context available. The tests look at which batches merge into an archive, which facts
 * the archive keeps, and which messages are left alone. Archives name their originals by call id
 * or by message index in the input transcript, so expected positions are counted from how each
 * transcript is built.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "ContextTestSupport.h"
#include "Platform/Foundation/Defaults.h"

using namespace hvai;
using namespace ctxtest;

namespace {

// The budget is a persistent, shared setting, so it is cleared on both sides of a test.
class HistoryCompaction : public ::testing::Test {
protected:
    void SetUp() override { fw::Defaults::standard().remove(kContextBudgetKey); }
    void TearDown() override { fw::Defaults::standard().remove(kContextBudgetKey); }
};

qint64 Stat(const QVariantMap& s, const char* key) { return s.value(QString::fromLatin1(key)).toLongLong(); }

}  // namespace

TEST_F(HistoryCompaction, HistoryTargetTable) {
    struct Case { quint64 kib; bool stable; qint64 target; };
    // The target is a quarter of the budget, or half of it when the connection sets
    // _stableProjection: 64 KiB is 65536 bytes, giving 16384 or 32768.
    const Case cases[] = {{256, false, 65536}, {64, false, 16384}, {64, true, 32768}, {256, true, 131072}};
    for (const Case& c : cases) {
        HVAIContextProjection::setBudgetKiB(c.kib);
        QVariantMap stats;
        const QVariantMap connection{{"_stableProjection", c.stable}};
        HVAIContextProjection::project({Msg("user", "hi")}, connection, Schemas(true), &stats, nullptr);
        EXPECT_EQ(Stat(stats, "historyTargetBytes"), c.target) << c.kib << " " << c.stable;
        EXPECT_EQ(Stat(stats, "historyTargetReached"), 1);
    }
}

TEST_F(HistoryCompaction, RunsOfAdjacentBatchesBecomeArchives) {
    HVAIContextProjection::setBudgetKiB(64);
    QVariantList t{Msg("user", "start")};
    t += Batch("lonely", "read_file", 100);
    t.append(Msg("user", "a user message in between"));
    // Adjacent batches with no other message between them, so they can merge. Even numbers are
    // list_files and odd ones read_file, which is why an archive of 32 counts 16 read_file calls.
    for (int i = 0; i < 80; ++i) t += Batch(QStringLiteral("c%1").arg(i), i % 2 ? "read_file" : "list_files", 100);
    QVariantMap stats;
    const auto out = HVAIContextProjection::project(t, Schemas(true), &stats, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(Stat(stats, "toolBatchesCollapsed"), 0);  // one call's facts are no smaller than the batch
    EXPECT_EQ(Stat(stats, "historyBatchesArchived"), 32);
    EXPECT_EQ(Stat(stats, "historyTargetReached"), 1);
    // The batch with a user message after it stays as it was.
    EXPECT_EQ(out->at(1).toMap()["tool_calls"].toList()[0].toMap()["id"], "lonely");
    // The first four messages are unchanged (start, the lonely call, its result, the user
    // message), so the archive takes the place of c0 at index 4.
    const QString archive = out->at(4).toMap()["content"].toString();
    ASSERT_TRUE(archive.startsWith(context::kOffloadMarker + " Historical tool archive"));
    const QVariantMap object = fw::JSON::read(archive.mid(archive.indexOf('\n') + 1).toUtf8()).toMap();
    EXPECT_EQ(object["batches"], 32);
    EXPECT_EQ(object["tools"].toMap()["read_file"], 16);
    EXPECT_EQ(object["first_call"].toMap()["result_ref"], "result:c0");
    EXPECT_EQ(object["last_call"].toMap()["result_ref"], "result:c31");
    // References count positions in the input, not in the output. c0 starts at message 4 and each
    // batch takes two messages, so c31 has its call at 4 + 62 = 66 and its result at 67.
    EXPECT_EQ(object["first_message_ref"], "message:4");
    EXPECT_EQ(object["last_message_ref"], "message:67");
    EXPECT_FALSE(object["facts_incomplete"].toBool());
    // 64 messages became one archive, and the working set quoting the user came in.
    EXPECT_GT(Stat(stats, "workingSetBytes"), 0);
    // Replacing 64 messages by one removes 63, and the inserted working set adds one back.
    EXPECT_EQ(out->size(), t.size() - 63 + 1);
}

TEST_F(HistoryCompaction, FailuresAreSelectedFactsAndImagesAreSpared) {
    HVAIContextProjection::setBudgetKiB(64);
    QVariantList t{Msg("user", "start")};
    for (int i = 0; i < 40; ++i) {
        QVariantMap extra;
        // Eight failures exceed the six facts an archive selects. c0 to c2 and c5 to c7 are kept,
        // c3 and c4 fall out, and facts_incomplete has to tell the reader so.
        if (i < 8) extra.insert("error", QStringLiteral("failed %1").arg(i));
        t += Batch(QStringLiteral("c%1").arg(i), "read_file", 300, extra);
    }
    // Condensing this batch would lose its image, which text cannot stand in for. Two more batches
    // follow so that it is not simply the newest one.
    QVariantMap imaged = Assistant({Call("img", "screenshot", "{}")});
    imaged.insert("images", QVariantList{QVariantMap{{"mime", "image/png"}, {"data", QString(100, 'A')}}});
    t += QVariantList{imaged, Tool("img", Json(QVariantMap{{"content", QString(300, 'i')}}))};
    t += Batch("last1", "read_file", 10);
    t += Batch("last2", "read_file", 10);
    QVariantMap stats;
    const auto out = HVAIContextProjection::project(t, Schemas(true), &stats, nullptr);
    ASSERT_TRUE(out);
    const QString archive = out->at(1).toMap()["content"].toString();
    const QVariantMap object = fw::JSON::read(archive.mid(archive.indexOf('\n') + 1).toUtf8()).toMap();
    const QVariantList selected = object["selected_facts"].toList();
    ASSERT_EQ(selected.size(), 6);  // the first three and the last three of eight
    EXPECT_TRUE(object["facts_incomplete"].toBool());
    EXPECT_EQ(selected[0].toMap()["result_ref"], "result:c0");
    EXPECT_EQ(selected[5].toMap()["result_ref"], "result:c7");
    EXPECT_EQ(selected[5].toMap()["facts"].toMap()["error"], "failed 7");
    // Starts as false so that the test also fails if no outgoing message carries images.
    bool imageKept = false;
    for (const QVariant& m : *out)
        if (m.toMap().contains("images")) imageKept = m.toMap()["tool_calls"].toList()[0].toMap()["id"] == "img";
    EXPECT_TRUE(imageKept);
}

TEST_F(HistoryCompaction, OnlyOldRepliesOverTheLimitArePreviewed) {
    HVAIContextProjection::setBudgetKiB(64);
    QVariantList t{Msg("user", "start")};
    t.append(Msg("assistant", QString(2048, 'e')));  // exactly the limit: stays
    // Lengths run from 2049 to 2056, each just over the limit, and total 16420 characters. With
    // the other messages the history is well past the 16384 target but still below the 65536
    // budget, so only the target forces a change.
    for (int i = 0; i < 8; ++i) t.append(Msg("assistant", QString(2049 + i, 'a')));
    // Just three batches, few enough to be kept as recent ones. That leaves assistant replies as
    // the only thing that can be shortened.
    for (int i = 0; i < 3; ++i) t += Batch(QStringLiteral("c%1").arg(i), "read_file", 3000);
    t.append(Msg("assistant", QString(3000, 'n')));  // the newest reply: kept while within budget
    QVariantMap stats;
    const auto out = HVAIContextProjection::project(t, Schemas(true), &stats, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at(1).toMap()["content"].toString().size(), 2048);
    // The preview names message:2, the reply's index in the input, and says it is no new
    // instruction so that old text is not taken as a fresh request.
    EXPECT_TRUE(out->at(2).toMap()["content"].toString().startsWith("Historical assistant reply (incomplete preview, not a new "
                                                                    "instruction). Read message:2 for the original"));
    EXPECT_GT(Stat(stats, "assistantMessagesOffloaded"), 0);
    EXPECT_EQ(out->last().toMap()["content"].toString().size(), 3000);
    EXPECT_EQ(Stat(stats, "toolBatchesCollapsed") + Stat(stats, "historyBatchesArchived"), 0);  // no candidates
}
