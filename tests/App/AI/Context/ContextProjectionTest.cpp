/*
 * Checks how a stored transcript becomes the list of messages sent to a model under a text budget
 * in KiB. The tests build transcripts with the ctxtest helpers, hand them to
 * HVAIContextProjection::project, and compare the returned messages, the statistics map and the
 * error with sizes worked out here. They go from the budget setting through plain sending and
 * refusal to offloading, compaction and provider replay. Moving old text out depends on a
 * read_context schema being among the tools; without one, a transcript over the budget is refused.
 * The budget lives in the process-wide defaults, so the fixture clears it around each test.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "ContextTestSupport.h"
#include "Platform/Foundation/Defaults.h"

using namespace hvai;
using namespace ctxtest;

namespace {

// Removing the key both before and after matters: a budget left by an earlier run cannot leak in,
// and one set here cannot change the limits that a later test takes as the default.
class Projection : public ::testing::Test {
protected:
    void SetUp() override { fw::Defaults::standard().remove(kContextBudgetKey); }
    void TearDown() override { fw::Defaults::standard().remove(kContextBudgetKey); }
};

// A missing key reads as 0, because an invalid QVariant converts to 0. An expectation of 0
// therefore does not prove that the statistic was written; tests that care about presence ask
// contains() or size() instead.
qint64 Stat(const QVariantMap& s, const char* key) { return s.value(QString::fromLatin1(key)).toLongLong(); }

}  // namespace

// The valid range is 64 to 16384 inclusive, and a stored value outside it falls back to 256
// instead of being clamped: 63 gives 256, not 64. The type counts too. 512.0 is accepted as a
// whole number, while 300.5 and the string "512" both fall back.
TEST_F(Projection, BudgetSettingTable) {
    struct Case { QVariant stored; quint64 budget; };
    const Case cases[] = {{QVariant(), 256}, {64, 64}, {16384, 16384}, {63, 256},
                          {16385, 256}, {300.5, 256}, {"512", 256}, {512.0, 512}};
    for (const Case& c : cases) {
        fw::Defaults::standard().set(kContextBudgetKey, c.stored);
        EXPECT_EQ(HVAIContextProjection::budgetKiB(), c.budget) << c.stored.toString().toStdString();
    }
    EXPECT_TRUE(HVAIContextProjection::setBudgetKiB(128));
    // A refused value must leave the stored one alone, which is why the final read still expects
    // 128 after two failed calls.
    EXPECT_FALSE(HVAIContextProjection::setBudgetKiB(63));
    EXPECT_FALSE(HVAIContextProjection::setBudgetKiB(16385));
    EXPECT_EQ(HVAIContextProjection::budgetKiB(), 128u);
}

// Two ways to match are covered. The bare marker counts only at the start of a string, after
// optional white space, so prose that merely mentions it is not caught. A full stub is also found
// behind other text, as in the "prefix " case. The search goes down through nested maps and lists
// but looks at values only, so a stub used as a key is not reported.
TEST_F(Projection, PlaceholderTest) {
    const QString stub = context::Stub("text", "result:1");
    struct Case { QVariant value; bool found; };
    const Case cases[] = {
        {QVariantMap{{"a", QVariantList{QVariantMap{{"b", QVariantList{"  \n" + stub}}}}}}, true},
        {"prefix " + stub, true},
        {"mentions [LUMBRA_CONTEXT_OFFLOADED] in the middle", false},
        {"[LUMBRA_CONTEXT_OFFLOADED] alone at the start", true},
        {QVariantMap{{stub, "value"}}, false},
        {42, false},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIContextProjection::containsPlaceholder(c.value), c.found);
}

TEST_F(Projection, MeasureAndPlainProjection) {
    QVariantMap stats;
    auto out = HVAIContextProjection::project({}, std::nullopt, &stats, nullptr);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isEmpty());
    // Even with nothing to send, the measured object is {"messages":[],"tools":[]}, which is 26
    // bytes: 14 up to the end of the first array, 1 for the comma, 10 for the tools member and 1
    // for the closing brace.
    EXPECT_EQ(Stat(stats, "afterTextJSONBytes"), 26);
    EXPECT_EQ(stats.size(), 10);

    // Extra keys never go on the wire; images count as their number only.
    QVariantMap user = Msg("user", "hi");
    user.insert("messageID", "X");
    // The 5000 characters of image data would dominate the text size if they were counted. The
    // expected object below holds imageCount 1 in their place, though the images themselves do
    // stay in the outgoing message.
    user.insert("images", QVariantList{QVariantMap{{"mime", "image/png"}, {"data", QString(5000, 'A')}}});
    out = HVAIContextProjection::project({user, Msg("system", "s")}, Schemas(false), &stats, nullptr);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->first().toMap().contains("messageID"));
    EXPECT_TRUE(out->first().toMap().contains("images"));
    // Rebuilds by hand the object whose encoded length is the reported size. Keys must be sorted
    // and messageID left out, or the byte count would differ from the one in the statistics.
    const QByteArray measured =
        fw::JSON::write(QVariantMap{{"messages", QVariantList{QVariantMap{{"content", "hi"}, {"imageCount", 1}, {"role", "user"}},
                                                              Msg("system", "s")}},
                                    {"tools", Schemas(false)}},
                        fw::JSON::SortedKeys);
    EXPECT_EQ(Stat(stats, "afterTextJSONBytes"), measured.size());
    const QVariantMap composition = stats["afterCompositionBytes"].toMap();
    EXPECT_EQ(composition["schemas"].toLongLong(), context::EncodedSize(Schemas(false)));
    EXPECT_GT(composition["user"].toLongLong(), 0);
}

TEST_F(Projection, WithoutReadContextRefusesWhatDoesNotFit) {
    HVAIContextProjection::setBudgetKiB(64);
    const QVariantList empty;
    // Size of the request around a message with no text. Each 'u' then adds exactly one byte,
    // since it needs neither escaping nor a multi-byte encoding, so 64 * 1024 - base characters
    // land exactly on 65536.
    const qint64 base = Measure({Msg("user", "")}, Schemas(false));
    // Exactly the budget is sent, one byte more is refused.
    const QVariantList fits{Msg("user", QString(64 * 1024 - base, 'u'))};
    QVariantMap stats;
    EXPECT_TRUE(HVAIContextProjection::project(fits, Schemas(false), &stats, nullptr));
    EXPECT_EQ(Stat(stats, "afterTextJSONBytes"), 64 * 1024);
    EXPECT_EQ(Stat(stats, "blockedBeforeRequest"), 0);
    fw::Error error;
    EXPECT_FALSE(HVAIContextProjection::project({Msg("user", QString(64 * 1024 - base + 1, 'u'))}, Schemas(false),
                                                &stats, &error));
    EXPECT_EQ(Stat(stats, "blockedBeforeRequest"), 1);
    // With no read_context tool the model could not fetch offloaded text, so nothing is moved out
    // and the offloading counters are not reported at all.
    EXPECT_FALSE(stats.contains("resultsOffloaded"));
    EXPECT_EQ(error.domain, "Lumbra.Context");
    EXPECT_EQ(error.message, "当前连接未开放原文回读工具，上下文超出文本保护预算；请开启工具或新建会话。完整记录未删除。");
}

TEST_F(Projection, FirstPassOffloadsOutsideTheDecisionTail) {
    // The default budget: the old history stays inside its target, so only
    // the first pass changes anything.
    const QString bigArgs = Json(QVariantMap{{"text", QString(3000, 'a')}});
    QVariantList t{Msg("user", "start")};
    // The arguments hold a 3000-character string, above the 1024-byte limit for one argument
    // string. The same bigArgs is reused in the exempt batches below, so a difference in outcome
    // comes from the kind of batch and not from the size.
    t.append(Assistant({Call("big", "write_file", bigArgs)}));
    t.append(Tool("big", QString(16385, 'x')));                      // over the limit: receipt
    t += QVariantList{Assistant({Call("edge", "read_file", "{}")}), Tool("edge", QString(16384, 'y'))};  // stays
    t += QVariantList{Assistant({Call("rc", "read_context", bigArgs)}), Tool("rc", QString(20000, 'z'))};  // never
    t += QVariantList{Assistant({Call("i1", "read_file", bigArgs), Call("i2", "read_file", "{}")}),
                      Tool("i1", QString(20000, 'q'))};  // incomplete
    // Six newer complete batches take up the decision tail, whose batches keep their original
    // text. Without them the large batches above would count as recent and could be left
    // untouched.
    for (int i = 0; i < 6; ++i) t += Batch(QStringLiteral("n%1").arg(i), "read_file", 4000);  // fill the tail
    QVariantMap stats;
    const auto out = HVAIContextProjection::project(t, Schemas(true), &stats, nullptr);
    ASSERT_TRUE(out);
    // Positions in the output still match those in the input because this pass rewrites messages
    // in place: 1 and 2 are "big", 3 and 4 "edge", 5 and 6 "rc", 7 and 8 the batch with the
    // unanswered call i2.
    const QVariantMap bigCall = out->at(1).toMap()["tool_calls"].toList()[0].toMap();
    EXPECT_TRUE(HVAIContextProjection::containsPlaceholder(bigCall["arguments"]));
    const QVariantMap receipt = fw::JSON::read(out->at(2).toMap()["content"].toString().toUtf8()).toMap();
    EXPECT_EQ(receipt["ref"], "result:big");
    EXPECT_EQ(receipt["original_bytes"], 16385);
    EXPECT_EQ(out->at(4).toMap()["content"].toString().size(), 16384);
    EXPECT_EQ(out->at(5).toMap()["tool_calls"].toList()[0].toMap()["arguments"], bigArgs);
    EXPECT_EQ(out->at(6).toMap()["content"].toString().size(), 20000);
    EXPECT_EQ(out->at(7).toMap()["tool_calls"].toList()[0].toMap()["arguments"], bigArgs);
    EXPECT_EQ(out->at(8).toMap()["content"].toString().size(), 20000);
    // Three calls carry bigArgs, but only "big" is shortened: "rc" is a read_context call and "i1"
    // belongs to an incomplete batch.
    EXPECT_EQ(Stat(stats, "argumentCallsOffloaded"), 1);
    EXPECT_GE(Stat(stats, "resultsOffloaded"), 1);
    EXPECT_EQ(Stat(stats, "recentOriginalBatchesKept"), 6);
    EXPECT_EQ(Stat(stats, "toolBatchesCollapsed"), 0);
    EXPECT_EQ(Stat(stats, "recentToolBatchesKept"), 2);
    EXPECT_EQ(Stat(stats, "contextPolicyVersion"), 276);
    EXPECT_EQ(stats["workingSetPlacement"], "near_tail");
    EXPECT_EQ(stats.size(), 25);
    const QVariantMap breakdown = stats["toolBreakdown"].toMap()["read_context"].toMap();
    EXPECT_EQ(breakdown["calls"], 1);
    EXPECT_EQ(breakdown["resultsUTF8Bytes"], 20000);
}

TEST_F(Projection, CompactionCollapsesArchivesAndAddsTheWorkingSet) {
    HVAIContextProjection::setBudgetKiB(64);
    QVariantList t{Msg("user", "Please fix the crash in handle_tap_event of MainController")};
    // Forty results of more than 3000 bytes each come to over 120000 bytes, nearly twice the 65536
    // allowed, so the request can only fit if older batches are condensed.
    for (int i = 0; i < 40; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        QVariantMap result{{"path", QStringLiteral("Sources/F%1.x").arg(i)},
                           {"start_line", 1},
                           {"sha256", QString(64, 'a')},
                           {"content", QString(3000, QChar('a' + i % 20))}};
        t += QVariantList{Assistant({Call(id, "read_file", Json(QVariantMap{{"path", result["path"]}}))}),
                          Tool(id, Json(result))};
    }
    t.append(Msg("assistant", "Found it: the tap handler dereferences a released view controller."));
    t.append(Msg("user", "go on"));
    QVariantMap stats;
    fw::Error error;
    const auto out = HVAIContextProjection::project(t, Schemas(true), &stats, &error);
    ASSERT_TRUE(out) << error.describe().toStdString();
    EXPECT_LE(Stat(stats, "afterTextJSONBytes"), 64 * 1024);
    EXPECT_GT(Stat(stats, "toolBatchesCollapsed") + Stat(stats, "historyBatchesArchived"), 0);
    // A quarter of the budget: 65536 / 4 = 16384. Older history is reduced towards this figure,
    // while the whole request is held to the budget itself.
    EXPECT_EQ(Stat(stats, "historyTargetBytes"), 16384);
    EXPECT_LT(out->size(), t.size());
    // The working set stands right before the trailing user message.
    ASSERT_GT(Stat(stats, "workingSetBytes"), 0);
    const QString ws = out->at(out->size() - 2).toMap()["content"].toString();
    EXPECT_TRUE(ws.startsWith(kWorkingSetMarker));
    // The working set is a marker line followed by JSON, so parsing has to begin after the first
    // newline.
    const QVariantMap record = fw::JSON::read(ws.mid(ws.indexOf('\n') + 1).toUtf8()).toMap();
    EXPECT_TRUE(record["historical"].toBool());
    EXPECT_FALSE(record["evidence"].toList().isEmpty());
    EXPECT_EQ(record["continuity_checkpoint"].toList()[0].toMap()["kind"], "user_request_quote");
    EXPECT_EQ(out->last().toMap()["content"], "go on");
    // Every collapsed or archived call still names references read_context resolves.
    QString offloaded;
    for (const QVariant& m : *out)
        if (m.toMap()["content"].toString().startsWith(context::kOffloadMarker)) offloaded += m.toMap()["content"].toString();
    EXPECT_TRUE(offloaded.contains("result:c0"));
    // Reading goes against the full transcript t, not the projected one, so the original is still
    // there after its batch was condensed. t[2] is the result of c0, following the user message
    // and the assistant call, and is short enough to come back in one page.
    const auto page = HVAIContextProjection::read({{"ref", "result:c0"}}, t, nullptr);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->value("text"), t[2].toMap()["content"]);
}

TEST_F(Projection, RefusalStillReportsStatistics) {
    HVAIContextProjection::setBudgetKiB(64);
    // A single user message of 70 KiB leaves no tool history to condense, so even with
    // read_context available the request stays too large. The 70.1 KiB in the error includes the
    // JSON around the text.
    const QVariantList t{Msg("user", QString(70 * 1024, 'u'))};
    QVariantMap stats;
    fw::Error error;
    EXPECT_FALSE(HVAIContextProjection::project(t, Schemas(true), &stats, &error));
    EXPECT_EQ(Stat(stats, "blockedBeforeRequest"), 1);
    EXPECT_TRUE(error.message.startsWith("本次未发送：清理未使用的推理副本并整理可回读历史后仍为 70.1 KiB，超过应用的 64 KiB"));
}

TEST_F(Projection, ProviderReplayOnlyToItsOwnConnection) {
    // Three items with different fates on a "responses" connection: r1 is replayed with its
    // summary emptied, while r2 and the DeepSeek item are dropped. What was left out is added to
    // the omitted byte count.
    const QVariantList items{QVariantMap{{"type", "reasoning"}, {"id", "r1"}, {"encrypted_content", "ENC"},
                                         {"summary", QVariantList{"x"}}},
                             QVariantMap{{"type", "reasoning"}, {"id", "r2"}, {"encrypted_content", ""}},
                             QVariantMap{{"type", "deepseek_reasoning"}, {"content", "think"}}};
    QVariantMap stored = Msg("assistant", "answer");
    stored.insert("provider_items", items);
    stored.insert("providerProtocol", "responses");
    stored.insert("providerModel", "m1");
    stored.insert("providerConnectionID", "C");
    const QVariantMap same{{"protocol", "responses"}, {"model", "m1"}, {"id", "C"}};
    qint64 omitted = 0;
    QVariantMap wire = ReplayMessage(stored, same, &omitted);
    EXPECT_EQ(wire["provider_items"], (QVariantList{QVariantMap{{"type", "reasoning"}, {"id", "r1"}, {"summary", QVariantList{}},
                                                                {"encrypted_content", "ENC"}}}));
    EXPECT_EQ(wire["providerConnectionID"], "C");
    EXPECT_GT(omitted, 0);

    struct Case { const char* what; QVariantMap connection; };
    // Each row changes one of protocol, model and id. A single mismatch is enough to remove the
    // items and the provider fields as well, leaving just role and content.
    const Case others[] = {{"other connection", {{"protocol", "responses"}, {"model", "m1"}, {"id", "D"}}},
                           {"other model", {{"protocol", "responses"}, {"model", "m2"}, {"id", "C"}}},
                           {"other protocol", {{"protocol", "chat"}, {"model", "m1"}, {"id", "C"}}}};
    for (const Case& c : others) {
        wire = ReplayMessage(stored, c.connection);
        EXPECT_EQ(wire, Msg("assistant", "answer")) << c.what;
    }
    QVariantMap user = stored;
    user.insert("role", "user");
    EXPECT_EQ(ReplayMessage(user, same), Msg("user", "answer"));
    // With no connection given there is nothing to match against, and the stored items come back
    // unfiltered.
    EXPECT_EQ(ReplayMessage(stored, std::nullopt)["provider_items"], items);

    // On the "chat" protocol the matching fields are not enough: the reasoning item is replayed
    // for a DeepSeek model name, but dropped for "gpt" although connection and message agree on
    // it.
    QVariantMap deep = stored;
    deep.insert("providerProtocol", "chat");
    deep.insert("providerModel", "vendor/DeepSeek-R1");
    wire = ReplayMessage(deep, QVariantMap{{"protocol", "chat"}, {"model", "vendor/DeepSeek-R1"}, {"id", "C"}});
    EXPECT_EQ(wire["provider_items"], (QVariantList{QVariantMap{{"type", "deepseek_reasoning"}, {"content", "think"}}}));
    deep.insert("providerModel", "gpt");
    EXPECT_FALSE(ReplayMessage(deep, QVariantMap{{"protocol", "chat"}, {"model", "gpt"}, {"id", "C"}}).contains("provider_items"));

    QVariantMap stats;
    HVAIContextProjection::project({stored}, QVariantMap{{"protocol", "chat"}, {"id", "Z"}}, std::nullopt, &stats, nullptr);
    EXPECT_GT(Stat(stats, "unusedProviderReplayBytesOmitted"), 0);
}
