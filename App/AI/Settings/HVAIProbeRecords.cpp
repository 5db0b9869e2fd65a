/*
 * Turns the outcome of a capability test into a stored record and into readable text.
 * HVAIRecordProbeResult judges the result, passes its texts through the sanitizer, merges it into
 * the caller's connection, saves that and posts a notification carrying the record.
 * HVAIProbeReport formats such a record, taking its wording from the title, state and value
 * helpers. The states written here, pass, fail and unknown, are keys that HVProbeState looks up.
 */
#include "App/AI/Settings/HVAIProbeRecords.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>

namespace hvai {

QString HVProbeTitle(const QString& capability) {
    static const QMap<QString, QString>& titles = *new QMap<QString, QString>{{"text", "文本响应"}, {"stream", "流式响应"}, {"image", "图片理解"},
                                               {"tools", "工具调用"}, {"thinking", "深度思考"}};
    return titles.value(capability, QStringLiteral("能力测试"));
}

QString HVProbeState(const QString& state) {
    static const QMap<QString, QString>& titles = *new QMap<QString, QString>{{"pass", "✅ 本次验证通过"}, {"fail", "❌ 本次请求失败"},
                                               {"unknown", "⚠️ 本次未证实"}, {"running", "正在测试"}};
    return titles.value(state, QStringLiteral("尚未测试"));
}

// Order matters: missing values are caught first, then strings, then maps and lists, which become
// indented JSON. A boolean becomes 1 or 0, so true reads as "1" and not "true".
QString HVValue(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return QStringLiteral("未记录");
    if (fw::IsString(value)) return value.toString();
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantList) {
        const QByteArray bytes = fw::JSON::write(value, fw::JSON::Pretty);
        if (!bytes.isEmpty()) return QString::fromUtf8(bytes);
    }
    if (fw::IsBool(value)) return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return value.toString();
}

QVariantMap HVAIRecordProbeResult(QVariantMap& connection, const QString& capability, const std::optional<QVariantMap>& result,
                                  const std::optional<fw::Error>& error) {
    const QVariantMap res = result.value_or(QVariantMap());
    // An error outweighs the result: status supported together with an error is recorded as fail.
    // No error but another status, or no result at all, gives unknown.
    const bool passed = !error && fw::Str(res, "status") == QLatin1String("supported");
    QString detail = error ? error->message : QString();
    if (detail.isEmpty()) detail = fw::Str(res, "detail");
    if (detail.isEmpty()) detail = QStringLiteral("服务已响应，但本次回答未提供足够的能力证据。");
    QVariantMap diagnostics;
    if (res.value("diagnostics").typeId() == QMetaType::QVariantMap)
        diagnostics = res.value("diagnostics").toMap();
    else if (error && error->userInfo.value("diagnostics").typeId() == QMetaType::QVariantMap)
        diagnostics = error->userInfo.value("diagnostics").toMap();
    const QString key = HVAIConnections::secret(fw::Str(connection, "id"));
    diagnostics = HVAISanitizeProbeDiagnostics(diagnostics, key);
    // The detail may be an error message, so it is wrapped as reason to go through the same
    // sanitizer as the diagnostics, with the same key.
    detail = fw::Str(HVAISanitizeProbeDiagnostics(QVariantMap{{"reason", detail}}, key), "reason");
    if (detail.isEmpty()) detail = QStringLiteral("测试已完成");

    QVariantMap record{{"state", passed ? "pass" : error ? "fail" : "unknown"}, {"detail", detail}, {"diagnostics", diagnostics}};
    const QString scope = HVAICapabilityScope(connection);
    // A connection without a stored scope counts as matching. On a mismatch the earlier
    // capabilities and test results are dropped, since they were recorded under another scope.
    const bool sameScope = !connection.contains("capabilitiesScope") || fw::Str(connection, "capabilitiesScope") == scope;
    QVariantMap capabilities = sameScope ? fw::Dict(connection, "capabilities") : QVariantMap();
    // A capability once supported keeps that mark within its scope: if image passed before and
    // fails now, capabilities still says supported while testResults says fail.
    if (passed)
        capabilities.insert(capability, QStringLiteral("supported"));
    else if (fw::Str(capabilities, capability) != QLatin1String("supported"))
        capabilities.insert(capability, QStringLiteral("unknown"));
    connection.insert("capabilities", capabilities);
    connection.insert("capabilitiesScope", scope);
    QVariantMap tests = sameScope ? fw::Dict(connection, "testResults") : QVariantMap();
    tests.insert(capability, record);
    connection.insert("testResults", tests);
    connection.insert("testedAt", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    fw::Error saveError;
    // The connection already holds the new result here and keeps it if saving fails. The warning
    // is then added to the record in memory, so the caller and the observers get it although this
    // save did not go through.
    if (!HVAIConnections::save(connection, std::nullopt, &saveError)) {
        record.insert("saveWarning", saveError.message.isEmpty() ? QStringLiteral("测试记录保存失败") : saveError.message);
        tests.insert(capability, record);
        connection.insert("testResults", tests);
    }
    fw::NotificationCenter::defaultCenter().post(HVAIProbeResultChanged, fw::Str(connection, "id"),
                                                 {{"capability", capability}, {"record", record}});
    return record;
}

QString HVAIProbeReport(const QVariantMap& record, const QString& capability) {
    static const QList<std::pair<const char*, const char*>>& labels = *new QList<std::pair<const char*, const char*>>{
        {"timestamp", "测试时间"},      {"duration", "耗时（秒）"},      {"protocol", "协议"},
        {"model", "模型"},              {"endpoint", "请求地址"},        {"httpStatus", "HTTP状态"},
        {"requestSummary", "测试内容"}, {"expected", "预期结果"},        {"reason", "判定原因"},
        {"responseText", "模型实际回答"}, {"responseBody", "服务原始响应（截断并脱敏）"},
        {"reasoningSummary", "实际发送的思考参数"}};
    const QVariantMap diagnostics = fw::Dict(record, "diagnostics");
    const QString detail = record.contains("detail") ? HVValue(record.value("detail")) : QStringLiteral("尚无测试记录");
    QString out = QStringLiteral("Lumbra · %1\n%2\n%3\n").arg(HVProbeTitle(capability), HVProbeState(fw::Str(record, "state")), detail);
    // The label list fixes the order of the report. Absent keys are skipped, while a key present
    // with a null value prints 未记录.
    for (const auto& [key, label] : labels)
        if (diagnostics.contains(key)) out += QStringLiteral("\n%1\n%2\n").arg(QString::fromUtf8(label), HVValue(diagnostics.value(key)));
    if (record.contains("saveWarning")) out += QStringLiteral("\n保存提示：%1\n").arg(fw::Str(record, "saveWarning"));
    out += QStringLiteral("\n测试仅使用内置样例；未发送项目、会话或用户附件。测试是可选诊断，不是启用条件；测试失败不会禁用功能。\n");
    return out;
}

}  // namespace hvai
