#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIRecordSessionToolEvent.h"

#include "ContextTestSupport.h"

#include <cmath>

using namespace hvai;

TEST(UsageReport, TokenCountTable) {
    struct Case { QVariant value; const char* text; };
    const Case cases[] = {{0, "0"}, {999, "999"}, {1000, "1K"}, {1234, "1.23K"}, {1235, "1.24K"},
                          {999994, "999.99K"}, {999995, "1M"}, {1500000, "1.5M"}, {qint64(2000000000000), "2000B"},
                          {true, "未报告"}, {"12", "未报告"}, {-1, "未报告"}, {std::nan(""), "未报告"}, {QVariant(), "未报告"}};
    for (const Case& c : cases) EXPECT_EQ(HVAITokenCountString(c.value), QString::fromUtf8(c.text)) << c.text;
}

TEST(UsageReport, ReportLines) {
    EXPECT_EQ(HVAIContextProjection::usageReport({}, {{"prompt_tokens", 5}}), "发送一次消息后即可查看本轮上下文统计。");
    QVariantMap tools;
    for (int i = 0; i < 6; ++i)
        tools.insert(QStringLiteral("tool%1").arg(i),
                     QVariantMap{{"calls", i + 1}, {"argumentsJSONBytes", 1024 * i}, {"resultsUTF8Bytes", 0}});
    const QVariantMap stats{{"beforeTextJSONBytes", 2048}, {"afterTextJSONBytes", 1536}, {"estimatedTextTokens", 768},
                            {"afterCompositionBytes", QVariantMap{{"user", 1024}, {"tool", 0}, {"unknown", 5}}},
                            {"toolBreakdown", tools}, {"historyBatchesArchived", 0}};
    const QString report = HVAIContextProjection::usageReport(stats, {{"input_tokens", 1000}, {"cache_read_input_tokens", 500}});
    EXPECT_TRUE(report.startsWith("最近请求文本 JSON（含工具定义）\n整理前：2.0 KiB\n整理后：1.5 KiB\n应用保护预算：256 KiB\n"));
    EXPECT_TRUE(report.contains("服务商本轮输入 tokens（含显式缓存）：1.5K\n文本 tokens 粗估：768"));
    EXPECT_TRUE(report.contains("\n用户消息：1.0 KiB"));
    EXPECT_FALSE(report.contains("工具结果："));
    EXPECT_FALSE(report.contains("工具回执合并归档"));
    EXPECT_FALSE(report.contains("旧历史整理目标"));
    EXPECT_TRUE(report.contains("\ntool5 ×6：参数 5.0 KiB，结果 0.0 KiB\ntool4 ×5"));
    EXPECT_FALSE(report.contains("tool1 ×"));

    QVariantMap blocked = stats;
    blocked.insert("blockedBeforeRequest", 1);
    blocked.insert("budgetBytes", 65536);
    const QString refused = HVAIContextProjection::usageReport(blocked, {{"prompt_tokens", 5}});
    EXPECT_TRUE(refused.startsWith("本次被本机保护拦截，未向模型发送\n"));
    EXPECT_TRUE(refused.contains("应用保护预算：64 KiB"));
    EXPECT_TRUE(refused.contains("未发送，本次无模型请求用量"));
    EXPECT_TRUE(HVAIContextProjection::usageReport(stats, {}).contains("（含显式缓存）：未报告"));
}

TEST(RemoteToolEvents, RecordsFollowTheRun) {
    QVariantMap session;
    EXPECT_FALSE(HVAIRecordSessionToolEvent(session, {{"type", "assistant_start"}, {"messageID", "M1"}}));
    EXPECT_TRUE(HVAIRecordSessionToolEvent(session, {{"type", "tool_started"}, {"id", "c1"}, {"name", "build_project"}}));
    EXPECT_TRUE(HVAIRecordSessionToolEvent(session, {{"type", "tool_started"}, {"id", "c1"}}));
    EXPECT_TRUE(HVAIRecordSessionToolEvent(session, {{"type", "tool_progress"}, {"id", "c1"}, {"progress", 0.426}, {"message", "编译"}}));
    QVariantMap record = session["processRecords"].toList()[0].toMap();
    EXPECT_EQ(session["processRecords"].toList().size(), 1);
    EXPECT_EQ(record["assistantMessageID"], "M1");
    EXPECT_EQ(record["status"], "running");
    EXPECT_EQ(record["summary"], "43% · 编译");
    EXPECT_TRUE(HVAIRecordSessionToolEvent(session, {{"type", "tool_result"}, {"id", "c1"}, {"result", QVariantMap{{"success", false}}}}));
    record = session["processRecords"].toList()[0].toMap();
    EXPECT_EQ(record["status"], "failed");
    EXPECT_FALSE(record.contains("summary"));
    EXPECT_GE(record["duration"].toDouble(), 0);

    struct Case { QVariantMap event; const char* status; };
    const Case cases[] = {
        {{{"type", "tool_result"}, {"id", "x1"}, {"name", "read_file"}, {"result", QVariantMap{{"success", false}}}}, "completed"},
        {{{"type", "tool_result"}, {"id", "x2"}, {"result", QVariantMap{{"error", "e"}, {"state", "cancelled"}}}}, "interrupted"},
        {{{"type", "tool_result"}, {"id", "x3"}, {"result", "text"}}, "completed"},
        {{{"type", "tool_call"}, {"id", "x4"}}, "requested"},
    };
    for (const Case& c : cases) {
        QVariantMap s;
        ASSERT_TRUE(HVAIRecordSessionToolEvent(s, c.event));
        const QVariantMap r = s["processRecords"].toList()[0].toMap();
        EXPECT_EQ(r["status"], QString::fromLatin1(c.status)) << c.status;
        EXPECT_FALSE(r.contains("duration"));
    }
    QVariantMap untouched;
    EXPECT_FALSE(HVAIRecordSessionToolEvent(untouched, {{"type", "text"}, {"id", "c"}}));
    EXPECT_FALSE(HVAIRecordSessionToolEvent(untouched, {{"type", "tool_call"}, {"id", ""}}));
    EXPECT_TRUE(untouched.isEmpty());
}
