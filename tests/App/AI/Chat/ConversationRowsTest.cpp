// Display rows: timeline placement, folds, grouping, live status, timing
// and the tool activity texts.
#include "App/AI/Chat/HVAIActivity.h"
#include "App/AI/Chat/HVAIConversationTimeline.h"
#include "Platform/Foundation/Records.h"

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Entries in extra are written after the defaults and so replace them: passing a key such as
// content in extra wins over the content argument. Keys beyond the three defaults, such as
// timestamp or tool_calls, are simply added.
QVariantMap Msg(const QString& role, const QString& id, const QString& content = {}, QVariantMap extra = {}) {
    QVariantMap m{{"role", role}, {"messageID", id}, {"content", content}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
}

// A tool record that defaults to a read_file call on Sources/Tweak.x. The id is what a tool call's
// id is matched against. The extras are written last and can override the name or the arguments.
QVariantMap Rec(const QString& id, const QString& status, QVariantMap extra = {}) {
    QVariantMap r{{"id", id}, {"name", "read_file"}, {"status", status},
                  {"arguments", QVariantMap{{"path", "Sources/Tweak.x"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
}

// Collects the row ids in display order, so one comparison checks placement, missing rows and
// surplus rows together.
QStringList Ids(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << fw::Str(fw::Dict(r), "rowID");
    return out;
}

// Returns the first row with this id, or an empty map when there is none. Check Ids first where a
// row's presence matters.
QVariantMap Row(const QVariantList& rows, const QString& id) {
    for (const QVariant& r : rows)
        if (fw::Str(fw::Dict(r), "rowID") == id) return fw::Dict(r);
    return {};
}

// One complete turn: a1 has no text and makes two calls, t1 and t2 answer them through
// tool_call_id, and a2 closes the turn. The call ids c1 and c2 are the ones that the records in
// the tests use.
QVariantList ToolTurn() {
    QVariantList calls{QVariantMap{{"id", "c1"}}, QVariantMap{{"id", "c2"}}};
    return {Msg("user", "u1", "hi"), Msg("assistant", "a1", "", {{"tool_calls", calls}}),
            Msg("tool", "t1", "r1", {{"tool_call_id", "c1"}}), Msg("tool", "t2", "r2", {{"tool_call_id", "c2"}}),
            Msg("assistant", "a2", "done")};
}

}  // namespace

TEST(ConversationTimeline, ToolCallsPlacedAfterTheirCallAndHiddenMessagesDropped) {
    // Five messages and two records give four rows. The empty a1 and the tool replies t1 and t2
    // get no row of their own, and the records stand where a1 made the calls, in call order.
    const QVariantList rows =
        HVAIConversationTimeline(ToolTurn(), {Rec("c1", "completed"), Rec("c2", "completed")}, {}, {}, {});
    EXPECT_EQ(Ids(rows), (QStringList{"message-u1", "process-c1", "process-c2", "message-a2"}));
    const QVariantMap tool = Row(rows, "process-c1");
    // The exact key count pins the shape of a tool row, so adding or dropping a key in the
    // timeline must be matched here.
    EXPECT_EQ(tool.size(), 8);
    EXPECT_FALSE(fw::Flag(tool, "expanded"));
    EXPECT_EQ(fw::Str(tool, "display"), fw::Str(tool, "foldTitle") + "  ⌄");
    EXPECT_TRUE(fw::Str(tool, "content").startsWith(fw::Str(tool, "foldTitle") + "\n"));
}

TEST(ConversationTimeline, FoldStateOfAttentionStatuses) {
    // Fold choices are keyed by the bare record id c1, not by the row id process-c1.
    const QVariantMap closed{{"c1", false}};
    auto one = [&](const QString& status, const QVariantMap& folds) {
        return Row(HVAIConversationTimeline(ToolTurn(), {Rec("c1", status)}, {}, {}, folds), "process-c1");
    };
    // Three rules meet here. A row waiting for approval stays open even against a stored false. A
    // failed row opens by default but obeys a stored false. A completed row is closed by default
    // (checked in the test above) and opens on a stored true.
    EXPECT_TRUE(fw::Flag(one("waitingApproval", closed), "expanded"));
    EXPECT_TRUE(fw::Flag(one("failed", {}), "expanded"));
    EXPECT_EQ(fw::Str(one("failed", {}), "role"), "error");
    EXPECT_FALSE(fw::Flag(one("failed", closed), "expanded"));
    EXPECT_TRUE(fw::Flag(one("completed", {{"c1", true}}), "expanded"));
}

TEST(ConversationTimeline, RecordsAnchoredByMessageOrTimeOrAtTheEnd) {
    // The timestamps 50, 90 and 120 leave a gap around 100, which the time-anchored record below
    // falls into.
    QVariantList messages{Msg("user", "m0", "a", {{"timestamp", 50}}), Msg("assistant", "m1", "b", {{"timestamp", 90}}),
                          Msg("assistant", "m2", "c", {{"timestamp", 120}})};
    // A record naming its assistant message goes right after that message. It also marks m2 as
    // intermediate, since tool work follows its text.
    auto rows = HVAIConversationTimeline(messages, {Rec("x", "completed", {{"assistantMessageID", "m2"}})}, {}, {}, {});
    EXPECT_EQ(Ids(rows), (QStringList{"message-m0", "message-m1", "message-m2", "process-x"}));
    EXPECT_TRUE(fw::Flag(Row(rows, "message-m2"), "intermediate"));

    // Without a message id the time decides: 100 lies after m1 at 90 and before m2 at 120, so the
    // row goes between them.
    rows = HVAIConversationTimeline(messages, {Rec("x", "completed", {{"time", 100}})}, {}, {}, {});
    EXPECT_EQ(Ids(rows), (QStringList{"message-m0", "message-m1", "process-x", "message-m2"}));

    // With neither anchor the record goes to the very end, even behind the summary row. The two
    // records share the id x, and only the first gives a row.
    rows = HVAIConversationTimeline(messages, {Rec("x", "completed"), Rec("x", "failed")}, {}, "sum", {});
    EXPECT_EQ(Ids(rows), (QStringList{"message-m0", "message-m1", "message-m2", "summary", "process-x"}));
    EXPECT_EQ(fw::Str(Row(rows, "summary"), "display"), "思考 / 摘要 · 点击展开");
    EXPECT_EQ(fw::Str(Row(rows, "process-x"), "role"), "process");  // the first of two equal ids
}

TEST(ConversationTimeline, SummariesPlaceholdersAndIndexIds) {
    // The system message gets no row but still counts as a position: the last message has no
    // messageID and is named message-4 after its index in the input. The empty assistant message a
    // keeps its row, because it has no tool calls.
    QVariantList messages{Msg("user", "u", "q"), Msg("assistant", "a", ""), Msg("system", "s", "x"),
                          Msg("assistant", "b", "y"), QVariantMap{{"role", "assistant"}, {"content", "z"}}};
    // The summary of b stands directly before its message. As b has a summary of its own, the
    // general text "ignored" gets no row. The fold key summary-b is true, so the display is the
    // full thought and not the click-to-open label.
    auto rows = HVAIConversationTimeline(messages, {}, {{"b", "thought"}}, "ignored", {{"summary-b", true}});
    EXPECT_EQ(Ids(rows), (QStringList{"message-u", "message-a", "summary-b", "message-b", "message-4"}));
    EXPECT_EQ(fw::Str(Row(rows, "summary-b"), "display"), "thought");
}

TEST(ConversationGrouping, ToolRowsOfATurnFoldUnderOneHeader) {
    QVariantList calls{QVariantMap{{"id", "c1"}}, QVariantMap{{"id", "c2"}}, QVariantMap{{"id", "c3"}}};
    QVariantList messages{Msg("user", "u1", "go"), Msg("assistant", "a1", "", {{"tool_calls", calls}}),
                          Msg("assistant", "a2", "ok")};
    QVariantList recs{Rec("c1", "completed"), Rec("c2", "completed"), Rec("c3", "completed")};
    auto timeline = HVAIConversationTimeline(messages, recs, {}, {}, {});
    // The group id joins the turn's user message id and the id of the first tool call in the
    // group.
    const QString group = "turn-u1-tools-c1";
    auto rows = HVAIConversationGrouped(timeline, {});
    EXPECT_EQ(Ids(rows), (QStringList{"message-u1", group, "message-a2"}));
    EXPECT_EQ(fw::Str(Row(rows, group), "foldTitle"), "工具执行 · 3 项");
    // A group header also has a fixed number of keys, one more than a plain tool row.
    EXPECT_EQ(Row(rows, group).size(), 9);

    // The turn key opens the group: the user row, the header, three nested tool rows and the
    // answer make 6. A key for the group itself is more specific and wins, so false there brings
    // the count back to 3.
    rows = HVAIConversationGrouped(timeline, {{"turn-u1", true}});
    EXPECT_EQ(rows.size(), 6);
    EXPECT_TRUE(fw::Flag(Row(rows, "process-c2"), "nested"));
    rows = HVAIConversationGrouped(timeline, {{"turn-u1", true}, {group, false}});
    EXPECT_EQ(rows.size(), 3);

    // One failed tool opens the whole group when no choice is stored. One tool waiting for
    // approval opens it even against a stored false, the same precedence as for single rows.
    recs[1] = Rec("c2", "failed");
    EXPECT_EQ(HVAIConversationGrouped(HVAIConversationTimeline(messages, recs, {}, {}, {}), {}).size(), 6);
    recs[1] = Rec("c2", "waitingApproval");
    EXPECT_EQ(HVAIConversationGrouped(HVAIConversationTimeline(messages, recs, {}, {}, {}), {{group, false}}).size(), 6);

    // One tool row is shown alone; rows before the first user row form the legacy turn.
    auto single = HVAIConversationGrouped(HVAIConversationTimeline(messages, {recs[0]}, {}, {}, {}), {});
    EXPECT_EQ(Ids(single), (QStringList{"message-u1", "process-c1", "message-a2"}));
    // These rows are taken out of the timeline without their user row, so no user id is there to
    // name the turn.
    QVariantList legacy{Row(timeline, "process-c1"), Row(timeline, "process-c2")};
    EXPECT_EQ(Ids(HVAIConversationGrouped(legacy, {})), QStringList{"turn-legacy-tools-c1"});
}

TEST(ConversationStatus, LiveStatusReplacesTheEmptyPlaceholder) {
    QVariantList rows{Msg("user", "u", "q"), Msg("assistant", "a", "")};
    // While inactive the rows come back unchanged, whatever the status text says.
    EXPECT_EQ(HVAIConversationWithStatus(rows, false, "x", "a"), rows);
    // The status is trimmed and takes the place of the empty message a, so the count stays at 2.
    // Appending it instead would show an empty bubble above the status.
    auto out = HVAIConversationWithStatus(rows, true, "  正在分析\n", "a");
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(fw::Str(fw::Dict(out.last()), "rowID"), "live-status");
    EXPECT_EQ(fw::Str(fw::Dict(out.last()), "content"), "正在分析");
    EXPECT_TRUE(fw::Flag(fw::Dict(out.last()), "processing"));
    EXPECT_EQ(fw::Str(fw::Dict(HVAIConversationWithStatus(rows, true, "", "a").last()), "content"), "正在响应");
    // Attachments make a message without text worth showing, so it is kept and the status is added
    // as a third row.
    rows[1] = Msg("assistant", "a", "", {{"attachments", QVariantList{QVariantMap{{"path", "x"}}}}});
    EXPECT_EQ(HVAIConversationWithStatus(rows, true, "", "a").size(), 3);
}

TEST(ConversationTiming, GroupTitlesCarryTurnDurationsAndRunningToolsTheirClock) {
    // The turnID u1 selects the entry in the timing map; the row id and fold id play no part in
    // the values checked below.
    QVariantMap header{{"rowID", "turn-u1-tools-c1"}, {"foldID", "turn-u1-tools-c1"}, {"turnID", "u1"},
                       {"foldTitle", "工具执行 · 3 项"}, {"groupHeader", true}};
    auto title = [&](const QVariantMap& timing, double now) {
        return fw::Str(fw::Dict(HVAIConversationTimed({header}, {{"u1", timing}}, now).first()), "foldTitle");
    };
    // An end marks the turn as finished, so the stored duration is shown and the current time 500
    // is ignored: 42.37 rounds to 42.4.
    EXPECT_EQ(title({{"start", 100}, {"end", 142.37}, {"duration", 42.37}}, 500), "工具执行 · 3 项 · 用时 42.4 秒");
    // From a minute up, whole seconds are shown and the fraction is cut: 125.9 is 2 minutes and
    // 5.9 seconds, shown as 05. The end of 1 shows that the duration is not recomputed from the
    // two bounds.
    EXPECT_EQ(title({{"start", 100}, {"end", 1}, {"duration", 125.9}}, 500), "工具执行 · 3 项 · 用时 2 分 05 秒");
    // Without an end the time still runs: 110 minus 100 gives 10.0. A clock standing before the
    // start, as in the next check, gives 0.0 and not a negative time.
    EXPECT_EQ(title({{"start", 100}}, 110), "工具执行 · 3 项 · 已处理 10.0 秒");
    EXPECT_EQ(title({{"start", 100}}, 90), "工具执行 · 3 项 · 已处理 0.0 秒");
    // Applied again to its own output, the suffix is replaced, not doubled.
    auto once = HVAIConversationTimed({header}, {{"u1", QVariantMap{{"start", 100}}}}, 110);
    auto twice = HVAIConversationTimed(once, {{"u1", QVariantMap{{"start", 100}}}}, 111);
    EXPECT_EQ(fw::Str(fw::Dict(twice.first()), "foldTitle"), "工具执行 · 3 项 · 已处理 11.0 秒");

    // A running tool needs no turn timing: 13.2 minus its own startedAt of 10.0 gives 3.2. The
    // value goes into the title only, and the record stays without a duration, so it still reads
    // as unfinished.
    QVariantMap tool{{"rowID", "process-c"},
                     {"processRecord", Rec("c", "running", {{"startedAt", 10.0}})}};
    auto timed = fw::Dict(HVAIConversationTimed({tool}, {}, 13.2).first());
    EXPECT_TRUE(fw::Str(timed, "foldTitle").endsWith(" · 3.2 秒"));
    EXPECT_FALSE(fw::Dict(timed, "processRecord").contains("duration"));
}

TEST(ActivityText, Titles) {
    // A title joins the action, its target, the status, the summary and the duration. A path is
    // cut to its file name and 0.42 becomes 0.4. An unknown tool gets a general action text, the
    // strings action is translated, and a running classdump_export shows its progress 12/40 in
    // place of the status word.
    struct Case {
        QVariantMap record;
        QString title;
    } cases[] = {
        {{{"name", "read_file"}, {"status", "completed"}, {"duration", 0.42},
          {"arguments", QVariantMap{{"path", "Sources/Tweak.x"}}}},
         "读取文件 Tweak.x · 已完成 · 0.4 秒"},
        {{{"name", "web_search"}, {"status", "running"}, {"summary", "3 条"},
          {"arguments", QVariantMap{{"query", "theos"}}}},
         "搜索网络 theos · 进行中 · 3 条"},
        {{{"name", "mystery"}}, "执行项目工具 · "},
        {{{"name", "binary_inspect"}, {"status", "completed"}, {"arguments", QVariantMap{{"action", "strings"}}}},
         "分析本机二进制 字符串 · 已完成"},
        {{{"name", "classdump_export"}, {"status", "running"}, {"summary", "12/40"}}, "导出 IPA 头文件 · 12/40"},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIActivityTitle(c.record), c.title);
}

TEST(ActivityText, Details) {
    // The result arrives as a JSON string and is parsed. The path occurs in both arguments and
    // result but is printed once, the digest is left out, and the success flag becomes the closing
    // line.
    QVariantMap r{{"name", "build_project"}, {"arguments", QVariantMap{{"path", "a/b.x"}}},
                  {"result", R"({"success":true,"path":"a/b.x","text":"T","digest":"x"})"}};
    EXPECT_EQ(HVAIActivityDetail(r), "a/b.x\n\nT\n\n构建结果：成功");
    EXPECT_EQ(HVAIActivityDetail({{"name", "x"}}), "等待工具返回结果…");

    QVariantMap deep{{"leaf", "bottom"}};
    // Counting down makes k0 the outermost key and k9 the innermost, around the leaf. The text
    // must still name k8 but stop before k9, so deeply nested results are cut off.
    for (int i = 9; i >= 0; --i) deep = QVariantMap{{QStringLiteral("k%1").arg(i), deep}};
    const QString text = HVAIActivityDetail({{"result", deep}});
    EXPECT_TRUE(text.contains("k8："));
    EXPECT_FALSE(text.contains("k9"));
    // Here the result is already a map and not JSON text. The start line is joined to the path,
    // the empty list leaves no heading behind, and the summary comes last.
    QVariantMap q{{"arguments", QVariantMap{{"query", "q"}, {"start_line", 3}, {"path", "p"}}},
                  {"result", QVariantMap{{"items", QVariantList{"x", "y"}}, {"empty", QVariantList{}}}},
                  {"summary", "s"}};
    EXPECT_EQ(HVAIActivityDetail(q), "p · 第 3 行起\n搜索：q\n\n条目：\n• x\n• y\ns");
}
