#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "ContextTestSupport.h"
#include "Platform/Foundation/Defaults.h"

using namespace hvai;
using namespace ctxtest;

namespace {

// Each test starts from the default budget and leaves no setting behind for the next.
class OffloadPaging : public ::testing::Test {
protected:
    void SetUp() override { fw::Defaults::standard().remove(kContextBudgetKey); }
    void TearDown() override { fw::Defaults::standard().remove(kContextBudgetKey); }
};

}  // namespace

// What the projection moved out comes back whole, page by page, under the
// reference its receipt names, and the digest in the receipt matches.
TEST_F(OffloadPaging, ReceiptsPageBackToTheOriginal) {
    QString source;
    // Every line carries its own number, so a lost or repeated piece shows up in the comparison.
    // The Chinese text takes three bytes per character, so a page cut by bytes in the middle of a
    // character would spoil the rebuilt string.
    for (int i = 1; i <= 900; ++i) source += QStringLiteral("%1: int value_%1 = compute(%1); // 中文注释\n").arg(i);
    const QVariantMap result{{"path", "Sources/Big.m"}, {"start_line", 1}, {"sha256", "v"}, {"content", source}};
    const QString resultText = Json(result);
    QVariantList t{Msg("user", "read it")};
    t += QVariantList{Assistant({Call("big", "read_file", Json(QVariantMap{{"path", "Sources/Big.m"}}))}), Tool("big", resultText)};
    for (int i = 0; i < 6; ++i) t += Batch(QStringLiteral("n%1").arg(i), "read_file", 100);
    QVariantMap stats;
    const auto sent = HVAIContextProjection::project(t, Schemas(true), &stats, nullptr);
    ASSERT_TRUE(sent);
    const QVariantMap receipt = fw::JSON::read(sent->at(2).toMap()["content"].toString().toUtf8()).toMap();
    ASSERT_TRUE(receipt["contextOffloaded"].toBool());
    EXPECT_EQ(receipt["sha256"], context::Digest(resultText));
    // The receipt has to stay small next to the original, which runs to tens of thousands of
    // bytes; otherwise replacing the result would gain little.
    EXPECT_LE(context::EncodedSize(receipt), 12288 + 4096);

    QString rebuilt;
    // Paging starts at 0 and follows next_offset until it is null, which marks the last page.
    // Offsets are passed back as received and not computed here.
    QVariant offset = 0;
    int pages = 0;
    while (!offset.isNull()) {
        fw::Error error;
        const auto page = HVAIContextProjection::read({{"ref", receipt["ref"]}, {"offset", offset}}, t, *sent, &error);
        ASSERT_TRUE(page) << error.describe().toStdString();
        // The sent list holds only the receipt, whose preview is not the original, so the text
        // must be returned and not reported as already visible.
        EXPECT_FALSE(page->contains("already_visible"));
        rebuilt += page->value("text").toString();
        offset = page->value("next_offset");
        // Stops the loop if next_offset never becomes null.
        ASSERT_LT(++pages, 100);
    }
    EXPECT_EQ(rebuilt, resultText);
    EXPECT_GT(pages, 1);

    // The field view pages the source by lines.
    const auto lines = HVAIContextProjection::read({{"ref", "result:big"}, {"field", "content"}, {"start_line", 450},
                                                    {"line_count", 2}}, t, nullptr);
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->value("text").toString().startsWith("450: int value_450"));
    EXPECT_EQ(lines->value("next_line"), 452);
    // The digest covers the entire tool result, not the selected field or lines, so it can be
    // compared with the one in the receipt.
    EXPECT_EQ(lines->value("original_sha256"), context::Digest(resultText));
}

// The model copying a marker back into a tool call is caught.
TEST_F(OffloadPaging, OffloadedArgumentsAreRecognisedAsPlaceholders) {
    const QString args = Json(QVariantMap{{"path", "A.x"}, {"content", QString(5000, 'c')}});
    QVariantList t{Msg("user", "write")};
    t += QVariantList{Assistant({Call("w", "write_file", args)}), Tool("w", "{\"status\":\"ok\"}")};
    for (int i = 0; i < 6; ++i) t += Batch(QStringLiteral("n%1").arg(i), "read_file", 10000);
    HVAIContextProjection::setBudgetKiB(128);  // six newer batches fill the decision tail
    const auto sent = HVAIContextProjection::project(t, Schemas(true), nullptr, nullptr);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->at(1).toMap()["tool_calls"].toList().isEmpty());
    const QVariant shortened = sent->at(1).toMap()["tool_calls"].toList()[0].toMap()["arguments"];
    // Wraps the shortened arguments as the content of a new call, the form they would have if a
    // model copied what it saw into another write.
    EXPECT_TRUE(HVAIContextProjection::containsPlaceholder(QVariantMap{{"content", shortened}}));
    const auto first = HVAIContextProjection::read({{"ref", "arguments:w"}}, t, nullptr);
    const auto second = HVAIContextProjection::read({{"ref", "arguments:w"}, {"offset", first->value("next_offset")}}, t, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(second->value("next_offset").isNull());
    const QString text = first->value("text").toString() + second->value("text").toString();
    // The arguments were stored as a string, and the pages deliver that string in JSON encoding
    // with its quotes and escapes. Both pages must be joined before decoding, and FragmentsAllowed
    // lets the parser take a bare string at the top level.
    EXPECT_EQ(fw::JSON::read(text.toUtf8(), nullptr, fw::JSON::FragmentsAllowed).toString(), args);
}

// A Gemini model turn is replayed with the same shortened arguments as the
// tool call it carries, so the two never disagree.
TEST_F(OffloadPaging, GeminiTurnCarriesTheShortenedArguments) {
    HVAIContextProjection::setBudgetKiB(128);
    const QString args = Json(QVariantMap{{"content", QString(3000, 'g')}});
    QVariantMap turn = Assistant({Call("g1", "write_file", args)});
    // The functionCall here starts with args of {"content":"x"}, unlike the 3000 characters in
    // tool_calls. If the two are equal after projection, the args were rewritten and did not just
    // happen to agree.
    turn.insert("provider_items", QVariantList{QVariantMap{
        {"type", "gemini_content"},
        {"parts", QVariantList{QVariantMap{{"text", "thinking"}},
                               QVariantMap{{"functionCall", QVariantMap{{"name", "write_file"}, {"args", QVariantMap{{"content", "x"}}}}}}}}}});
    // Protocol, model and connection id must match the connection below, or the provider items
    // would not be replayed and there would be no parts to compare.
    turn.insert("providerProtocol", "gemini");
    turn.insert("providerModel", "gemini-2.5-pro");
    turn.insert("providerConnectionID", "G");
    QVariantList t{Msg("user", "go"), turn, Tool("g1", "{\"status\":\"ok\"}")};
    for (int i = 0; i < 6; ++i) t += Batch(QStringLiteral("n%1").arg(i), "read_file", 10000);
    const QVariantMap connection{{"protocol", "gemini"}, {"model", "gemini-2.5-pro"}, {"id", "G"}};
    QVariantMap stats;
    const auto sent = HVAIContextProjection::project(t, connection, Schemas(true), &stats, nullptr);
    ASSERT_TRUE(sent);
    EXPECT_EQ(stats["argumentCallsOffloaded"], 1);
    const QVariantMap message = sent->at(1).toMap();
    const QVariant shortened = message["tool_calls"].toList()[0].toMap()["arguments"];
    EXPECT_TRUE(HVAIContextProjection::containsPlaceholder(shortened));
    const QVariantList parts = message["provider_items"].toList()[0].toMap()["parts"].toList();
    ASSERT_EQ(parts.size(), 2);
    // Only args may change: the text part and the function name must come through as stored.
    EXPECT_EQ(parts[0].toMap()["text"], "thinking");
    EXPECT_EQ(parts[1].toMap()["functionCall"].toMap()["args"], shortened);
    EXPECT_EQ(parts[1].toMap()["functionCall"].toMap()["name"], "write_file");
}
