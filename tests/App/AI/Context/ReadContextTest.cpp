#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "ContextTestSupport.h"

using namespace hvai;
using namespace ctxtest;

namespace {

const QString kThumb = QString::fromUtf8("\xF0\x9F\x91\x8D");  // two UTF-16 units

QVariantList Transcript(const QString& resultText) {
    return {Msg("system", "sys"), Msg("user", "first"),
            Assistant({Call("c1", "read_file", "{\"path\":\"a.x\"}")}), Tool("c1", resultText)};
}

QString ErrorOf(const QVariantMap& arguments, const QVariantList& messages) {
    fw::Error error;
    const auto page = HVAIContextProjection::read(arguments, messages, &error);
    if (page) return QStringLiteral("<page>");
    EXPECT_EQ(error.domain, "Lumbra.Context");
    return error.message;
}

}  // namespace

TEST(ReadContext, ResolvesReferences) {
    const QVariantList t = Transcript("result text");
    EXPECT_EQ(HVAIContextProjection::read({{"ref", "message:0"}}, t, nullptr)->value("text"), "first");
    EXPECT_EQ(HVAIContextProjection::read({{"ref", "arguments:c1"}}, t, nullptr)->value("text"), "\"{\\\"path\\\":\\\"a.x\\\"}\"");
    const auto page = HVAIContextProjection::read({{"ref", "result:c1"}}, t, nullptr);
    EXPECT_EQ(page->value("text"), "result text");
    EXPECT_TRUE(page->value("next_offset").isNull());
    EXPECT_EQ(page->value("sha256"), context::Digest("result text"));
    EXPECT_EQ(page->value("original_bytes"), 11);
    EXPECT_EQ(page->size(), 8);

    QVariantList twice = t;
    twice.append(Tool("c1", "again"));
    const QString unresolvable = "原文引用不属于当前会话或已不存在，请重新查询。 ";
    EXPECT_EQ(ErrorOf({{"ref", "result:c1"}}, twice), unresolvable);
    EXPECT_EQ(ErrorOf({{"ref", "message:9"}}, t), unresolvable);
    EXPECT_EQ(ErrorOf({{"ref", "other"}}, t), unresolvable);
}

TEST(ReadContext, RawPagingTable) {
    const QString text = "abc" + kThumb + "def";  // 8 units, emoji at 3-4
    const QVariantList t = Transcript(text);
    struct Case { QVariantMap args; QString outcome; QString pageText; QVariant next; };
    const Case cases[] = {
        {{{"offset", 8}}, "<page>", "", QVariant::fromValue(nullptr)},
        {{{"offset", 9}}, "原文分页范围无效。 ", {}, {}},
        {{{"limit", 0}}, "原文分页范围无效。 ", {}, {}},
        {{{"limit", 4097}}, "原文分页范围无效。 ", {}, {}},
        {{{"offset", 4}}, "offset 位于组合字符内，请使用返回的 next_offset。 ", {}, {}},
        {{{"limit", 4}}, "<page>", "abc", 3},
        {{{"offset", 3}, {"limit", 1}}, "单个组合字符超过分页上限，无法安全分页。 ", {}, {}},
        {{{"offset", 3}, {"limit", 2}}, "<page>", kThumb, 5},
        {{{"start_line", 1}}, "行分页需要指定 field。 ", {}, {}},
    };
    for (const Case& c : cases) {
        QVariantMap args = c.args;
        args.insert("ref", "result:c1");
        EXPECT_EQ(ErrorOf(args, t), c.outcome) << Json(c.args).toStdString();
        if (c.outcome != "<page>") continue;
        const auto page = HVAIContextProjection::read(args, t, nullptr);
        EXPECT_EQ(page->value("text"), c.pageText);
        EXPECT_EQ(page->value("next_offset"), c.next);
    }
}

TEST(ReadContext, FieldPagingTable) {
    const QVariantMap result{{"path", "Sources/A.x"}, {"sha256", "abc"}, {"start_line", 120},
                             {"content", "one\ntwo\nthree"}, {"count", 3}};
    const QVariantList t = Transcript(Json(result));
    const auto field = [&](QVariantMap args) {
        args.insert("ref", "result:c1");
        args.insert("field", args.value("field", "content"));
        return args;
    };
    auto page = HVAIContextProjection::read(field({{"start_line", 2}}), t, nullptr);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->value("text"), "two\nthree");
    EXPECT_TRUE(page->value("next_line").isNull());
    EXPECT_EQ(page->value("next_column"), 0);
    EXPECT_EQ(page->value("truncated_line"), false);
    EXPECT_EQ(page->value("start_line"), 121);
    EXPECT_EQ(page->value("field_start_line"), 2);
    EXPECT_EQ(page->value("original_tool"), "read_file");
    EXPECT_EQ(page->value("path"), "Sources/A.x");
    EXPECT_EQ(page->value("source_sha256"), "abc");

    page = HVAIContextProjection::read(field({{"line_count", 1}}), t, nullptr);
    EXPECT_EQ(page->value("text"), "one\n");
    EXPECT_EQ(page->value("next_line"), 2);
    page = HVAIContextProjection::read(field({{"max_chars", 2}, {"column", 1}}), t, nullptr);
    EXPECT_EQ(page->value("text"), "ne");
    EXPECT_EQ(page->value("truncated_line"), true);
    EXPECT_EQ(page->value("next_line"), 1);
    EXPECT_EQ(page->value("next_column"), 3);

    const QString fieldMessage = "field 必须选择原始结果的文本字段，不能与 offset/limit 混用。 ";
    const QString invalid = "字段行号、列偏移或行数无效。 ";
    const QString range = "字段分页越界；line_count 范围为 1–400。 ";
    struct Case { QVariantMap args; QString error; };
    const Case cases[] = {
        {field({{"offset", 0}}), fieldMessage},
        {field({{"field", "output"}}), fieldMessage},
        {field({{"field", "count"}}), fieldMessage},
        {field({{"start_line", true}}), invalid},
        {field({{"start_line", 2.5}}), invalid},
        {field({{"start_line", 0}}), invalid},
        {field({{"column", 0}}), "<page>"},
        {field({{"line_count", 401}}), range},
        {field({{"start_line", 4}}), range},
        {field({{"column", 4}}), range},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.args, t), c.error) << Json(c.args).toStdString();
    EXPECT_EQ(ErrorOf(field({}), Transcript("plain text")), fieldMessage);
}

TEST(ReadContext, AlreadyVisibleAnswers) {
    const QVariantMap result{{"path", "Sources/A.x"}, {"sha256", "v1"}, {"start_line", 10},
                             {"content", "alpha\nbeta\ngamma\n"}};
    const QVariantList t = Transcript(Json(result));
    // The result itself is still in the request.
    auto answer = HVAIContextProjection::read({{"ref", "result:c1"}}, t, {t[3]}, nullptr);
    EXPECT_TRUE(answer->value("already_visible").toBool());
    EXPECT_EQ(answer->value("visible_location"), "tool_result:c1");
    EXPECT_FALSE(answer->contains("text"));

    // An earlier page in a read_context result covers a later, smaller one.
    const auto earlier = HVAIContextProjection::read({{"ref", "result:c1"}, {"limit", 40}}, t, nullptr);
    const QVariantList request{Tool("r1", Json(*earlier))};
    answer = HVAIContextProjection::read({{"ref", "result:c1"}, {"offset", 5}, {"limit", 10}}, t, request, nullptr);
    EXPECT_EQ(answer->value("visible_location"), "historical_page");
    EXPECT_EQ(answer->value("end_offset"), 15);

    // A working-set excerpt of the same file version.
    const QVariantMap set{{"evidence", QVariantList{QVariantMap{
                              {"source", QVariantMap{{"path", "Sources/A.x"}, {"sha256", "v1"}, {"start_line", 10},
                                                     {"content", "alpha\nbeta\ngamma\n"}}}}}}};
    const QVariantList withSet{Msg("assistant", kWorkingSetMarker + " header\n" + Json(set))};
    answer = HVAIContextProjection::read({{"ref", "result:c1"}, {"field", "content"}, {"start_line", 2}}, t, withSet, nullptr);
    EXPECT_EQ(answer->value("visible_location"), "working_set");

    // Nothing visible: the page itself.
    answer = HVAIContextProjection::read({{"ref", "result:c1"}}, t, {Msg("user", "x")}, nullptr);
    EXPECT_FALSE(answer->contains("already_visible"));
    EXPECT_EQ(HVAIContextProjection::schema()["name"], "read_context");
}
