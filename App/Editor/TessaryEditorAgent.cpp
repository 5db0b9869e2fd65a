// The editor's operations for the agent and for remote access: the build
// listing and cleaning, building and cancelling, diagnostics and artifacts
// of the latest build, the build summary and the editor state a chat can
// attach. The AI session screens themselves come from the agent subsystems
// through the editor services.

#include "App/Build/HVAIBuildQueue.h"
#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>

namespace fwk {

namespace {

constexpr qint64 kArtifactLimit = 64 * 1024 * 1024;
constexpr qint64 kArtifactTotal = 128 * 1024 * 1024;
const QString kLimitText = QStringLiteral("本次检查上限为 12 个产物、单个 64 MB、合计 128 MB，可通过附件逐项检查");

QVariantList artifactsOf(const QString& record) {
    QVariantList artifacts;
    for (const QString& name : QDir(record).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        const QString extension = QFileInfo(name).suffix();
        if (extension != QLatin1String("dylib") && extension != QLatin1String("deb")) continue;
        fw::Files::WalkEntry entry;
        const bool known = fw::Files::attributesOfItem(record + QLatin1Char('/') + name, &entry);
        artifacts.append(QVariantMap{{QStringLiteral("name"), name},
                                     {QStringLiteral("bytes"), known ? entry.size : 0},
                                     {QStringLiteral("modified"), known ? entry.modified : 0.0}});
    }
    return artifacts;
}

}  // namespace

QVariantMap TessaryEditor::aiBuildResult() {
    const QString record = compiler ? compiler->lastBuild : QString();
    if (record.isEmpty())
        return {{QStringLiteral("success"), false},
                {QStringLiteral("artifacts"), QVariantList()},
                {QStringLiteral("diagnostics"), QVariantList()},
                {QStringLiteral("note"), QStringLiteral("尚未构建")}};
    const QString buildID = QFileInfo(record).fileName();
    const QVariant parsed = fw::JSON::read(fw::Files::readFile(record + QStringLiteral("/report.json")));
    const QVariantMap report = parsed.toMap();
    const QVariant success = report.value(QStringLiteral("success"));
    if (parsed.typeId() != QMetaType::QVariantMap || !(fw::IsNumber(success) || fw::IsBool(success)))
        return {{QStringLiteral("error"), QStringLiteral("构建报告缺失或格式异常，请查看完整构建日志")},
                {QStringLiteral("buildID"), buildID},
                {QStringLiteral("artifacts"), QVariantList()},
                {QStringLiteral("diagnostics"), QVariantList()}};
    QVariantList items = diagnosticItems();
    if (items.size() > 100) items = items.mid(0, 100);
    const QVariantMap sdk = fw::Dict(report, QStringLiteral("sdkSettings"));
    auto setting = [&](const QString& key) -> QVariant {
        if (sdk.contains(key)) return sdk.value(key);
        if (report.contains(key)) return report.value(key);
        return QString();
    };
    return {{QStringLiteral("buildID"), buildID},
            {QStringLiteral("success"), success},
            {QStringLiteral("diagnostics"), items},
            {QStringLiteral("artifacts"), artifactsOf(record)},
            {QStringLiteral("sdkVersion"), setting(QStringLiteral("sdkVersion"))},
            {QStringLiteral("deploymentTarget"), setting(QStringLiteral("deploymentTarget"))},
            {QStringLiteral("stripSymbols"), report.value(QStringLiteral("stripSymbols"), false)},
            {QStringLiteral("symbolProcessing"), report.value(QStringLiteral("symbolProcessing"), QVariantList())},
            {QStringLiteral("runtimeValidated"), false},
            {QStringLiteral("cachePolicy"), report.value(QStringLiteral("cachePolicy"), QStringLiteral("manual"))},
            {QStringLiteral("note"), QStringLiteral("本机编译结果；注入和宿主运行需要真机验证。")}};
}

void TessaryEditor::aiTool(const QString& operation, const QVariantMap& arguments, HVAIResult completion) {
    const TessaryEditorServices& services = TessaryServices();
    if (operation == QLatin1String("list_builds")) {
        // Without the build listing the editor cannot tell which builds
        // exist: an empty list would read as "no builds" and let the agent
        // act on a false answer.
        if (!services.projectBuilds) {
            completion(std::nullopt, fw::Error(QStringLiteral("AI.Bridge"), 3, QStringLiteral("当前页面未接入构建服务")));
            return;
        }
        const QVariantList builds = services.projectBuilds(root_, Docs());
        completion(QVariantMap{{QStringLiteral("builds"), builds}, {QStringLiteral("scope"), QStringLiteral("current_project")}},
                   std::nullopt);
        return;
    }
    if (operation == QLatin1String("clean_builds")) {
        if (busy || FWKGitLease::isBuilding(root_)) {
            completion(std::nullopt, fw::Error(QStringLiteral("AI.BuildCache"), 3, QStringLiteral("构建进行中，请完成后清理")));
            return;
        }
        if (!services.cleanProjectBuilds) {
            completion(std::nullopt, fw::Error(QStringLiteral("AI.BuildCache"), 2,
                                               QStringLiteral("构建不属于当前项目、已移除或路径已变化；未开始清理")));
            return;
        }
        fw::Error error;
        const std::optional<QVariantMap> result =
            services.cleanProjectBuilds(root_, Docs(), arguments.value(QStringLiteral("build_ids")), &error);
        if (result && compiler) {
            const QString shown = compiler->lastBuild.isEmpty() ? QString() : QFileInfo(compiler->lastBuild).fileName();
            if (fw::Strings(result->value(QStringLiteral("deletedBuildIDs"))).contains(shown)) {
                compiler->lastBuild.clear();
                compiler->lastPackage.clear();
                setFeedbackDetail(QStringLiteral("已清理所选构建结果"));
            }
        }
        if (result) completion(*result, std::nullopt);
        else completion(std::nullopt, error);
        return;
    }
    if (operation == QLatin1String("read_diagnostics")) {
        completion(aiBuildResult(), std::nullopt);
        return;
    }
    if (operation == QLatin1String("list_artifacts")) {
        const QVariantMap result = aiBuildResult();
        const QString record = compiler ? compiler->lastBuild : QString();
        auto inspect = services.inspectArtifact;
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([result, record, inspect, completion] {
            QVariantList inspected;
            qint64 total = 0;
            for (const QVariant& value : fw::Arr(result, QStringLiteral("artifacts"))) {
                QVariantMap entry = value.toMap();
                const qint64 bytes = fw::Int(entry, QStringLiteral("bytes"));
                if (inspected.size() >= 12 || bytes > kArtifactLimit || total + bytes > kArtifactTotal) {
                    entry.insert(QStringLiteral("inspectionError"), kLimitText);
                    inspected.append(entry);
                    continue;
                }
                total += bytes;
                const QString path = record + QLatin1Char('/') + fw::Str(entry, QStringLiteral("name"));
                fw::Error error;
                std::optional<QVariantMap> inspection;
                fw::Files::WalkEntry attributes;
                if (fw::Files::attributesOfItem(path, &attributes, &error) && attributes.isRegularFile) {
                    const QByteArray bytesRead = fw::Files::readFile(path, &error);
                    if (!error && inspect) inspection = inspect(bytesRead, fw::Str(entry, QStringLiteral("name")), &error);
                    else if (!error) error = fw::Error(QStringLiteral("Holvane.AI"), 1, QStringLiteral("产物检查不可用"));
                }
                if (inspection) entry.insert(QStringLiteral("inspection"), *inspection);
                else entry.insert(QStringLiteral("inspectionError"),
                                  error ? error.message : QStringLiteral("产物类型已变化，请重新构建"));
                inspected.append(entry);
            }
            QVariantMap answer = result;
            answer.insert(QStringLiteral("artifacts"), inspected);
            fw::DispatchQueue::main().async([completion, answer] { completion(answer, std::nullopt); });
        });
        return;
    }
    if (operation == QLatin1String("cancel_build")) {
        if (!queuedBuildID.isEmpty()) fw::build::HVAIBuildQueue::shared().cancel(queuedBuildID);
        if (snapshotProgress) snapshotProgress->cancel();
        if (compiler) compiler->setCancelRequested(true);
        completion(QVariantMap{{QStringLiteral("cancelRequested"), true},
                               {QStringLiteral("message"), QStringLiteral("排队任务立即取消；编译在当前步骤结束后停止。")}},
                   std::nullopt);
        return;
    }
    if (operation == QLatin1String("build_project")) {
        const QVariant session = arguments.value(QStringLiteral("_lumbraBuildSession"));
        enqueueBuild(std::move(completion), fw::IsString(session) ? session.toString() : QString());
        return;
    }
    completion(std::nullopt, fw::Error(QStringLiteral("AI.Bridge"), 2, QStringLiteral("未注册的编辑器操作")));
}

QVariantMap TessaryEditor::aiAttachmentContext(const QString& kind) {
    const bool selectable = selection.length > 0 && selection.location >= 0 && selection.end() <= text_.size();
    const QString record = compiler ? compiler->lastBuild : QString();
    if (kind == QLatin1String("availability")) {
        fw::Files::WalkEntry log;
        const bool hasLog = !record.isEmpty() && fw::Files::attributesOfItem(record + QStringLiteral("/build.log"), &log) &&
                            log.size > 0;
        return {{QStringLiteral("selection"), selectable ? 1 : 0},
                {QStringLiteral("build_log"), hasLog ? 1 : 0},
                {QStringLiteral("diagnostics"), diagnosticItems().isEmpty() ? 0 : 1}};
    }
    if (kind == QLatin1String("selection")) {
        const quint64 line = lineIndex.lineAt(quint64(std::min<qsizetype>(std::max<qsizetype>(selection.location, 0), text_.size())));
        return {{QStringLiteral("available"), selectable},
                {QStringLiteral("title"), QStringLiteral("%1:%2 所选代码")
                                              .arg(filename_.isEmpty() ? QStringLiteral("文件") : filename_)
                                              .arg(line)},
                {QStringLiteral("text"), selectable ? text_.mid(selection.location, selection.length) : QString()}};
    }
    if (kind == QLatin1String("build_log")) {
        const QString text = record.isEmpty() ? QString() : TessaryReadText(record + QStringLiteral("/build.log")).value_or(QString());
        return {{QStringLiteral("title"), QStringLiteral("当前构建日志")},
                {QStringLiteral("text"), text},
                {QStringLiteral("available"), text.isEmpty() ? 0 : 1}};
    }
    if (kind == QLatin1String("diagnostics")) {
        static const QHash<QString, QString> labels = {{QStringLiteral("error"), QStringLiteral("错误")},
                                                       {QStringLiteral("fatal error"), QStringLiteral("致命错误")},
                                                       {QStringLiteral("note"), QStringLiteral("说明")},
                                                       {QStringLiteral("warning"), QStringLiteral("警告")}};
        const QVariantList items = diagnosticItems();
        QStringList blocks;
        for (const QVariant& value : items) {
            const QVariantMap item = value.toMap();
            const QString severity = item.contains(QStringLiteral("severity")) ? fw::Str(item, QStringLiteral("severity"))
                                                                               : QStringLiteral("note");
            QString file = fw::Str(item, QStringLiteral("file"));
            if (file.isEmpty()) file = fw::Str(item, QStringLiteral("path"));
            if (file.isEmpty()) file = QStringLiteral("构建阶段");
            const qint64 line = fw::Int(item, QStringLiteral("line"));
            const qint64 column = fw::Int(item, QStringLiteral("column"));
            const QString location = line != 0 ? QStringLiteral("%1:%2:%3").arg(file).arg(line).arg(std::max<qint64>(column, 1)) : file;
            blocks << QStringLiteral("%1 · %2\n%3").arg(location, labels.value(severity, severity), fw::Str(item, QStringLiteral("message")));
        }
        return {{QStringLiteral("title"), QStringLiteral("当前构建诊断")},
                {QStringLiteral("text"), blocks.join(QStringLiteral("\n\n"))},
                {QStringLiteral("available"), items.isEmpty() ? 0 : 1},
                {QStringLiteral("count"), items.size()}};
    }
    return {{QStringLiteral("available"), false}, {QStringLiteral("text"), QString()}};
}

// ------------------------------------------------------------ AI sessions

void TessaryEditor::setAiNavigation(fw::ui::NavigationController* navigation) { aiNavigation_ = navigation; }

void TessaryEditor::aiAssistant() {
    endEditing();
    if (!save()) return;
    if (TessaryServices().aiAssistant) TessaryServices().aiAssistant(this);
}

void TessaryEditor::openAIRecord(const QVariantMap& record) {
    endEditing();
    if (!save()) return;
    const TessaryEditorServices& services = TessaryServices();
    const QString stored = fw::Str(record, QStringLiteral("storageProjectID"));
    const std::optional<QString> projectID =
        !stored.isEmpty() ? std::optional<QString>(stored) : services.projectID ? services.projectID(root_) : std::nullopt;
    if (!projectID) {
        alert(QStringLiteral("项目正在处理"), QStringLiteral("请稍后重试 AI 助手；尚未创建会话。"));
        return;
    }
    if (services.openAIRecord) services.openAIRecord(this, record);
}

}  // namespace fwk
