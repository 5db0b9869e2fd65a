// The chat's session record: loading one into the screen, saving it on the
// sessions queue, and taking in a change another device made.
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/Records.h"

namespace hvai {

using namespace fw::ui;

void HVAIChat::loadSession(const QVariantMap& record) {
    const QString oldKey = activeKey();
    if (HVAIChatsOpen().value(oldKey) == this) HVAIChatsOpen().remove(oldKey);
    session_ = record;
    messages_ = HVAIMessageMetadata(fw::Arr(record, "messages"),
                                    record.contains("messageTimes") ? std::optional<QVariantMap>(fw::Dict(record, "messageTimes"))
                                                                    : std::nullopt);
    processRecords_ = fw::Arr(record, "processRecords");
    folds_ = fw::Dict(record, "folds");
    analysisSummaries_ = fw::Dict(record, "analysisSummaries");
    summaryText_ = fw::Str(record, "analysisSummary");
    // A record from before summaries were kept per reply: its one summary
    // belongs to the last reply, so a later turn's summaries do not hide it.
    if (analysisSummaries_.isEmpty() && !summaryText_.isEmpty()) {
        for (qsizetype i = messages_.size() - 1; i >= 0; --i) {
            const QVariantMap m = fw::Dict(messages_[i]);
            if (fw::Str(m, "role") != QLatin1String("assistant") || fw::Str(m, "messageID").isEmpty()) continue;
            analysisSummaries_.insert(fw::Str(m, "messageID"), summaryText_);
            break;
        }
    }
    reasoningEffort_ = fw::Str(record, "reasoningEffort").isEmpty() ? QStringLiteral("auto") : fw::Str(record, "reasoningEffort");
    for (const QVariant& a : fw::Arr(record, "pendingAttachments"))
        if (!attachments_.contains(a)) attachments_.append(a);
    updateManifest();
    const QString key = QStringLiteral("%1/%2").arg(fw::Str(record, "connectionID"), fw::Str(record, "modelID"));
    selectedConnection_ = HVAIAvailableModel(key).value_or(QVariantMap());
    if (selectedConnection_.isEmpty()) selectedConnection_ = defaultConnection();
    restorePermissionPreferences();
    if (input_ && input_->toPlainText().isEmpty()) input_->setPlainText(fw::Str(record, "draft"));
    followBottom_ = !record.contains("followBottom") || fw::Flag(record, "followBottom");
    savedScroll_ = fw::Num(record, "scrollY");
    restoringScroll_ = !followBottom_;
    pendingViewportAnchor_.reset();
    viewportPreferredRow_.clear();
    runtime->activateSession(fw::Str(record, "id"));
    if (HVAIChatServicesShared().configureSessionTitle)
        HVAIChatServicesShared().configureSessionTitle(fw::Str(record, "title"), fw::Str(record, "id"));
    autoResumePending_ = false;
    autoResumeAttempts_ = 0;
    HVAIChatsOpen().insert(activeKey(), this);
    setStatus(QString());
    if (send_) send_->setEnabled(true);
    updateSend();
    dirtyRender_ = false;
    rebuildDisplay();
}

void HVAIChat::persist() {
    if (session_.isEmpty() || loading_) return;
    QVariantMap record = session_;
    record["messages"] = messages_;
    record["processRecords"] = processRecords_;
    record["folds"] = folds_;
    record["analysisSummaries"] = analysisSummaries_;
    record["analysisSummary"] = summaryText_;
    record["reasoningEffort"] = reasoningEffort_;
    record["connectionID"] = fw::Str(selectedConnection_, "id");
    record["modelID"] = fw::Str(selectedConnection_, "model");
    record["interactionMode"] = interactionMode_;
    record["followBottom"] = followBottom_;
    // Until the saved offset is back on screen, it is still the one to keep.
    record["scrollY"] = table_ && !restoringScroll_ ? double(table_->contentOffset()) : savedScroll_;
    record["pendingAttachments"] = attachments_;
    if (input_) record["draft"] = input_->toPlainText();
    record["permissionPreferences"] = permissionPreferences();
    record.remove("messageTimes");
    session_ = record;
    const QString project = projectID;
    QPointer<HVAIChat> weak(this);
    AIPersistenceQueue().async([weak, record, project] {
        fw::Error error;
        if (HVAISessions::save(record, project, &error)) return;
        // The store refused the record (a deleted session, one moved to
        // another project, one too large): the user learns that nothing
        // reached disk; memory keeps everything and the next save retries.
        const QString reason = error.localizedDescription().isEmpty() ? QStringLiteral("未知错误") : error.localizedDescription();
        fw::DispatchQueue::main().async([weak, reason] {
            if (weak) weak->setStatus(QStringLiteral("会话保存失败：") + reason);
        });
    });
}

void HVAIChat::flush() {
    AIPersistenceQueue().sync([] {});
}

namespace {

// Absent, or anything but a count, is revision 0.
quint64 RemoteRevision(const QVariantMap& record) {
    const QVariant value = record.value(QStringLiteral("remoteRevision"));
    return fw::IsNumber(value) ? value.toULongLong() : 0;
}

}  // namespace

void HVAIChat::refreshRemoteSession() {
    const QString sessionID = fw::Str(session_, "id");
    if (running_ || loading_ || sessionID.isEmpty()) return;
    // A record may be large: it is read on the sessions queue, behind the
    // saves already queued, and only the run another writer made is taken
    // over. The chat's own state (draft, folds, scroll, permission) stays.
    const QString project = projectID;
    QPointer<HVAIChat> weak(this);
    AIPersistenceQueue().async([weak, sessionID, project] {
        std::optional<QVariantMap> loaded = HVAISessions::loadSession(sessionID, project);
        if (!loaded) return;
        fw::DispatchQueue::main().async([weak, sessionID, project, loaded = std::move(*loaded)] {
            if (!weak || weak->running_ || weak->loading_ || fw::Str(weak->session_, "id") != sessionID || weak->projectID != project)
                return;
            weak->takeRemoteRun(loaded);
        });
    });
}

void HVAIChat::takeRemoteRun(const QVariantMap& loaded) {
    if (RemoteRevision(loaded) <= RemoteRevision(session_)) return;
    for (const char* key : {"messages", "processRecords", "runtimeCheckpoint", "state", "connectionID", "modelID", "reasoningEffort",
                            "remoteRevision"}) {
        const QString k = QLatin1String(key);
        if (loaded.contains(k)) session_.insert(k, loaded.value(k));
        else session_.remove(k);
    }
    messages_ = HVAIMessageMetadata(fw::Arr(loaded, "messages"), std::nullopt);
    processRecords_ = fw::Arr(loaded, "processRecords");
    reasoningEffort_ = fw::Str(loaded, "reasoningEffort").isEmpty() ? QStringLiteral("auto") : fw::Str(loaded, "reasoningEffort");
    selectedConnection_ =
        HVAIAvailableModel(QStringLiteral("%1/%2").arg(fw::Str(loaded, "connectionID"), fw::Str(loaded, "modelID"))).value_or(QVariantMap());
    setStatus(HVAISessionHasLiveRun(projectID, fw::Str(session_, "id")) ? QStringLiteral("VUZE / 远程任务进行中 · 文件与产物实时同步")
                                                                        : QStringLiteral("远程会话已同步"));
    dirtyRender_ = true;
    updateControls();
}

void HVAIChat::remoteSessionChanged(const QVariantMap& info) {
    if (running_ || loading_) return;
    if (fw::Str(info, "sessionID") != fw::Str(session_, "id") || fw::Str(info, "projectID") != projectID) return;
    refreshRemoteSession();
}

}  // namespace hvai
