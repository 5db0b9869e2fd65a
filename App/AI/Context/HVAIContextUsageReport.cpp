/*
 * Turns two loosely typed maps, the projection statistics s and the provider's usage u, into the
 * multi-line text of the context report. The fixed part covers sizes before and after, offloading
 * counts and token figures, and the other sections are appended when their keys are present or
 * above zero. Small helpers convert raw values first, so a missing or negative entry still gives
 * printable text. Token figures go through HVAITokenCountString, which shortens them with a unit
 * or says that nothing was reported.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "Platform/Foundation/Records.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace hvai {

namespace {

double KiB(const QVariant& v) { return fw::Num(v) / 1024.0; }
QString F1(double v) { return QString::asprintf("%.1f", v); }
QString F0(double v) { return QString::asprintf("%.0f", v); }
// A count as "%@" prints it: the plain decimal number.
QString Count(const QVariant& v) {
    // A whole double prints without a decimal part, so 3.0 gives "3" and 2.5 gives "2.5". The
    // 9.2e18 bound keeps the cast to qint64 inside its range.
    if (fw::IsNumber(v)) {
        const double d = v.toDouble();
        if (d == std::floor(d) && std::fabs(d) < 9.2e18) return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    if (fw::IsBool(v)) return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return QStringLiteral("0");
}
quint64 U64(const QVariant& v) {
    // Negative values become 0 here because converting a negative double to an unsigned type is
    // undefined.
    const double d = fw::Num(v);
    return d > 0 ? quint64(d) : 0;
}

}  // namespace

QString HVAITokenCountString(const QVariant& value) {
    const QString unreported = QStringLiteral("未报告");
    // Non-numbers, negatives, infinities and NaN read as unreported, while a real 0 passes through
    // and prints "0".
    if (!fw::IsNumber(value)) return unreported;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < 0) return unreported;
    // Whole counts are divided exactly as integers; fractions use doubles.
    static const char* units[] = {"", "K", "M", "B"};
    int index = 0;
    // The checks above have removed negatives, so the unsigned read of an integer type cannot wrap
    // around.
    long double v = value.typeId() == QMetaType::Double ? (long double)d : (long double)value.toULongLong();
    // 1234567 is divided twice, to 1.234567 with index 2, and ends as "1.23M". The loop stops at
    // B, so larger counts keep growing there: 5000000000000 prints "5000B".
    while (index < 3 && v >= 1000) {
        v /= 1000;
        ++index;
    }
    // Rounds half up. The tiny extra term lifts values that binary division left just under a
    // half, so 1005 becomes 1.005 and then 1.01.
    const auto rounded = [](long double x, int places) {
        const long double scale = places == 2 ? 100 : 1;
        return std::floor(x * scale + 0.5L + 1e-9L) / scale;
    };
    // Rounding itself can reach 1000: 999999 is 999.999 in K and would print as "1000K", so it
    // moves up one unit and prints "1M". B has no unit above it and is left out.
    if ((index == 1 || index == 2) && rounded(v, 2) >= 1000) {
        v /= 1000;
        ++index;
    }
    const long double r = rounded(v, index > 0 ? 2 : 0);
    QString text = QString::asprintf(index > 0 ? "%.2Lf" : "%.0Lf", r);
    // Zeros are trimmed only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2",
    // but a plain "100" keeps its zeros.
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    }
    return text + QString::fromLatin1(units[index]);
}

QString HVAIContextProjection::usageReport(const QVariantMap& s, const QVariantMap& u) {
    if (s.isEmpty()) return QStringLiteral("发送一次消息后即可查看本轮上下文统计。");
    const bool blocked = fw::Flag(s, "blockedBeforeRequest");

    QVariant providerTokens;
    // Providers name the input count differently. The first key present in this order wins,
    // whatever its value.
    for (const char* key : {"prompt_tokens", "input_tokens", "promptTokenCount"})
        if (u.contains(QString::fromLatin1(key))) {
            providerTokens = u.value(QString::fromLatin1(key));
            break;
        }
    // In this usage format input_tokens leaves out the cached part, so the cache reads and writes
    // are added to get the full input: 100 + 2000 + 300 gives 2400. Usage that has prompt_tokens
    // is left as it is.
    if (u.contains("input_tokens") && !u.contains("prompt_tokens") &&
        (u.contains("cache_read_input_tokens") || u.contains("cache_creation_input_tokens")))
        providerTokens = qulonglong(U64(u.value("input_tokens")) + U64(u.value("cache_read_input_tokens")) +
                                    U64(u.value("cache_creation_input_tokens")));

    // The multi-argument arg() fills all the markers in one pass, so an inserted value is not
    // scanned for markers again. A missing budgetBytes shows as 256, which is already in KiB.
    QString text = QStringLiteral("%1\n整理前：%2 KiB\n整理后：%3 KiB\n应用保护预算：%4 KiB\n\n参数卸载：%5 次\n结果预览：%6 次\n"
                                  "历史工具批次折叠：%7 次\n历史 AI 回复卸载：%8 次")
                       .arg(blocked ? QStringLiteral("本次被本机保护拦截，未向模型发送")
                                    : QStringLiteral("最近请求文本 JSON（含工具定义）"),
                            F1(KiB(s.value("beforeTextJSONBytes"))), F1(KiB(s.value("afterTextJSONBytes"))),
                            F0(s.contains("budgetBytes") ? KiB(s.value("budgetBytes")) : 256.0),
                            Count(s.value("argumentCallsOffloaded")), Count(s.value("resultsOffloaded")),
                            Count(s.value("toolBatchesCollapsed")), Count(s.value("assistantMessagesOffloaded")));
    if (s.contains("pressureResultsPreviewed"))
        text += QStringLiteral("\n预算紧张后进一步缩小结果预览：%1 次").arg(Count(s.value("pressureResultsPreviewed")));
    if (s.contains("historyTargetBytes"))
        text += QStringLiteral("\n\n旧历史整理目标：%1 KiB\n旧历史保留：%2 KiB\n主动折叠旧工具批次：%3 次\n最近保留工具批次：%4 次\n"
                               "目标仅约束可整理旧历史；系统、用户原文、最近结果等另计。")
                    .arg(F0(KiB(s.value("historyTargetBytes"))), F1(KiB(s.value("historyRetainedBytes"))),
                         Count(s.value("proactiveToolBatchesCollapsed")), Count(s.value("recentToolBatchesKept")));
    if (fw::Num(s, "unusedProviderReplayBytesOmitted") > 0)
        text += QStringLiteral("\n未用于当前连接的推理副本：已排除 %1 KiB（本地原文保留）")
                    .arg(F1(KiB(s.value("unusedProviderReplayBytesOmitted"))));
    if (fw::Num(s, "historyBatchesArchived") > 0)
        text += QStringLiteral("\n工具回执合并归档：%1 批").arg(Count(s.value("historyBatchesArchived")));
    const QVariantMap composition = fw::Dict(s, "afterCompositionBytes");
    if (!composition.isEmpty()) {
        text += QStringLiteral("\n\n整理后构成（JSON 字节）：");
        // The list fixes the order of the lines, since the map itself would iterate by key. Keys
        // not listed here do not appear in the report. The list is allocated once and not freed,
        // so no destructor runs at exit.
        static const QList<QPair<QString, QString>>& labels = *new QList<QPair<QString, QString>>{
            {"system", "系统 / 人设"}, {"user", "用户消息"}, {"assistant", "AI 回复 / 工具参数 / 历史回执"},
            {"tool", "工具结果"},      {"schemas", "工具定义"}, {"other", "其他消息"}, {"framing", "JSON 结构"}};
        for (const auto& [key, label] : labels)
            if (fw::Num(composition, key) > 0)
                text += QStringLiteral("\n%1：%2 KiB").arg(label, F1(KiB(composition.value(key))));
    }
    // A blocked request has no usage, so its token line says that it was not sent. A missing
    // estimate prints 0 and not the unreported text.
    text += QStringLiteral("\n\n服务商本轮输入 tokens（含显式缓存）：%1\n文本 tokens 粗估：%2\n\n粗估不是精确分词，不含图片 token。"
                           "应用保护预算不是模型窗口大小，累计消耗也不是当前占用。完整历史原文保留在本机会话，可按需回读。")
                .arg(blocked ? QStringLiteral("未发送，本次无模型请求用量") : HVAITokenCountString(providerTokens),
                     HVAITokenCountString(s.contains("estimatedTextTokens") ? s.value("estimatedTextTokens")
                                                                             : QVariant(qint64(0))));
    const QVariantMap diagnostics = fw::Dict(s, "agentDiagnostics");
    if (!diagnostics.isEmpty())
        text += QStringLiteral("\n\n本次执行诊断\n自动纠偏：%1 次\n纠偏后实际修改：%2 次\n可见原文复用：%3 次\n策略版本：%4")
                    .arg(Count(diagnostics.value("recoveryAttempts")), Count(diagnostics.value("recoveriesWithAppliedChange")),
                         Count(diagnostics.value("visibleReuses")),
                         diagnostics.contains("contextPolicyVersion") ? Count(diagnostics.value("contextPolicyVersion"))
                                                                      : QStringLiteral("276"));
    const QVariantMap breakdown = fw::Dict(s, "toolBreakdown");
    QList<QPair<quint64, QString>> tools;
    // Tools are ranked by argument and result bytes together; the name is kept beside the sum to
    // look the entry up again below.
    for (auto it = breakdown.constBegin(); it != breakdown.constEnd(); ++it) {
        const QVariantMap e = fw::Dict(it.value());
        tools.append({U64(e.value("argumentsJSONBytes")) + U64(e.value("resultsUTF8Bytes")), it.key()});
    }
    // The map iterates by name and the sort is stable, so tools with equal totals stay in name
    // order and the same statistics give the same text.
    std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (!tools.isEmpty()) {
        text += QStringLiteral("\n\n原始工具占用（整理前，非本次发送量）：");
        // At most the four largest tools are listed.
        for (qsizetype i = 0; i < tools.size() && i < 4; ++i) {
            const QVariantMap e = fw::Dict(breakdown.value(tools[i].second));
            text += QStringLiteral("\n%1 ×%2：参数 %3 KiB，结果 %4 KiB")
                        .arg(tools[i].second, Count(e.value("calls")), F1(KiB(e.value("argumentsJSONBytes"))),
                             F1(KiB(e.value("resultsUTF8Bytes"))));
        }
    }
    return text;
}

}  // namespace hvai
