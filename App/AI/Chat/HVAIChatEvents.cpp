// Run events as they arrive: the transcript, the tool records and the
// session fields each one changes, the end of a turn, and approvals.
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIActivity.h"
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"

namespace hvai {

using namespace fw::ui;

// Finds the record of a call or appends one, and returns a reference into processRecords_. A later
// append can move the list's storage, so the reference must be used up before another call that
// may add a record. The name matters for a new record alone.
QVariantMap& HVAIChat::process(const QString& id, const QString& name) {
    for (QVariant& v : processRecords_) {
        if (fw::Str(fw::Dict(v), "id") == id && !id.isEmpty()) {
            // Stored back as a QVariantMap so that the cast on the next line points at that type,
            // whatever form of map the variant held before.
            v = fw::Dict(v);
            return *static_cast<QVariantMap*>(v.data());
        }
    }
    // An empty id matches no record, so each call without one adds a record under a fresh id. A
    // caller that needs the record again must read the id from it.
    QVariantMap record{{"id", id.isEmpty() ? fw::UUID::string() : id},
                       {"name", name.isEmpty() ? QStringLiteral("工具") : name},
                       {"status", "requested"},
                       {"time", fw::TimeIntervalSince1970()}};
    // The link to the reply is what locateSessionMessage uses to find a tool row from a message. A
    // record made outside a reply has none.
    if (!activeAssistantMessageID_.isEmpty()) record["assistantMessageID"] = activeAssistantMessageID_;
    processRecords_.append(record);
    QVariant& last = processRecords_.last();
    return *static_cast<QVariantMap*>(last.data());
}

void HVAIChat::appendAssistant(const QString& messageID, const QVariant& timestamp) {
    // The size before the append is the index of the new message: with four messages stored, the
    // reply becomes index 4.
    assistantIndex_ = messages_.size();
    messages_.append(QVariantMap{{"role", "assistant"},
                                 {"content", QString()},
                                 {"messageID", messageID.isEmpty() ? fw::UUID::string() : messageID},
                                 {"timestamp", fw::IsNumber(timestamp) ? timestamp : QVariant(fw::TimeIntervalSince1970())}});
}

// Applies one run event to the transcript, the tool records and the session. Branches that run to
// the end set dirtyRender_, and tick rebuilds the rows at its own pace; those that return early
// leave that mark alone.
void HVAIChat::handleEvent(const QVariantMap& event) {
    const QString type = fw::Str(event, "type");
    if (type == QLatin1String("assistant_start")) {
        streamStatus_.clear();
        setStatus(QStringLiteral("正在响应"));
        // The new reply starts with an empty summary. Earlier ones stay in analysisSummaries_
        // under the id of their own message.
        summaryText_.clear();
        // The id is settled here, before the message is added, so the message and
        // activeAssistantMessageID_ agree. PrepareRows relies on that match to mark the streaming
        // row.
        activeAssistantMessageID_ = fw::Str(event, "messageID").isEmpty() ? fw::UUID::string() : fw::Str(event, "messageID");
        appendAssistant(activeAssistantMessageID_, event.value("timestamp"));
    } else if (type == QLatin1String("text")) {
        setStatus(QStringLiteral("正在生成回复"));
        // A tool result resets the index to -1, so text that follows it opens a new message
        // instead of growing the one before the tool. Without a new assistant_start that message
        // repeats the active id.
        if (assistantIndex_ < 0 || assistantIndex_ >= messages_.size()) appendAssistant(activeAssistantMessageID_, event.value("timestamp"));
        QVariantMap m = fw::Dict(messages_[assistantIndex_]);
        m["content"] = fw::Str(m, "content") + fw::Str(event, "text");
        messages_[assistantIndex_] = m;
    } else if (type == QLatin1String("analysis_summary")) {
        setStatus(QStringLiteral("正在分析"));
        const QString text = fw::Str(event, "text");
        if (!text.isEmpty()) {
            summaryText_ += text;
            // The whole text so far is stored, not the fragment: after "ab" and then "cd" the
            // entry reads "abcd".
            if (!activeAssistantMessageID_.isEmpty()) analysisSummaries_[activeAssistantMessageID_] = summaryText_;
        }
    } else if (type == QLatin1String("tool_call") || type == QLatin1String("tool_started")) {
        const bool started = type == QLatin1String("tool_started");
        // Both events of a call reach the same record through its id, so a call goes from
        // requested to running without a second row.
        QVariantMap& record = process(fw::Str(event, "id"), fw::Str(event, "name"));
        record["name"] = fw::Str(event, "name").isEmpty() ? QStringLiteral("工具") : fw::Str(event, "name");
        record["status"] = started ? QStringLiteral("running") : QStringLiteral("requested");
        // Arguments from an earlier event are kept when this one brings none.
        if (event.contains("arguments")) record["arguments"] = event.value("arguments");
        if (started) record["startedAt"] = fw::TimeIntervalSince1970();
        setStatus(QStringLiteral("%1 · %2").arg(HVAIActivityTitle(QVariantMap{{"name", fw::Str(record, "name")}}),
                                                started ? QStringLiteral("执行中") : QStringLiteral("正在准备")));
    } else if (type == QLatin1String("tool_progress")) {
        QVariantMap& record = process(fw::Str(event, "id"), fw::Str(event, "name"));
        // Progress is a fraction here: 0.42 is shown as 42%, followed by the message.
        record["summary"] = QStringLiteral("%1% · %2").arg(fw::Num(event, "progress") * 100, 0, 'f', 0).arg(fw::Str(event, "message"));
    } else if (type == QLatin1String("tool_result")) {
        setStatus(QStringLiteral("正在整理工具结果"));
        QVariantMap& record = process(fw::Str(event, "id"), fw::Str(event, "name"));
        if (event.contains("name")) record["name"] = event.value("name");
        const QVariantMap r = fw::Dict(event, "result");
        record["result"] = event.contains("result") ? event.value("result") : QVariant(QVariantMap());
        // An error key marks failure for whichever tool sent it. A success value of false counts
        // for build_project alone; another tool reporting it is still shown as completed.
        const bool failed = r.contains("error") ||
                            (fw::Str(record, "name") == QLatin1String("build_project") && r.contains("success") && !fw::Flag(r, "success"));
        QString status = failed ? QStringLiteral("failed") : QStringLiteral("completed");
        const QString state = fw::Str(r, "state");
        if (state == QLatin1String("interrupted") || state == QLatin1String("cancelled") || state == QLatin1String("stopped") ||
            fw::Flag(r, "interrupted"))
            status = QStringLiteral("interrupted");
        // The checks run from weak to strong and the last match wins: a result with an error first
        // reads as failed, a cancelled state turns that into interrupted, and an error text
        // containing the refusal word makes it denied.
        if (fw::Str(r, "error").contains(QStringLiteral("拒绝"))) status = QStringLiteral("denied");
        record["status"] = status;
        record.remove("summary");
        // Measured by wall-clock time, which can be set back during a call, so the duration is
        // held at 0 or above. A call that did not report its start gets no duration.
        if (record.contains("startedAt")) record["duration"] = std::max(0.0, fw::TimeIntervalSince1970() - fw::Num(record, "startedAt"));
        // Read from the record, not the event, because process makes up an id when the event has
        // none. rebuildDisplay pairs the tool message with its record by this value.
        const QString callID = fw::Str(record, "id");
        const QVariant result = record.value("result");
        messages_.append(QVariantMap{{"role", "tool"},
                                     {"tool_call_id", callID},
                                     {"content", result.typeId() == QMetaType::QString ? result.toString()
                                                                                       : QString::fromUtf8(fw::JSON::write(result))},
                                     {"display", QString()}});
        // The reply before the tool is finished, so the next text must not be added to it.
        assistantIndex_ = -1;
        persist();
    } else if (type == QLatin1String("status")) {
        // An event without this map leaves the former stream status in place, and rebuildDisplay
        // goes on using its phase and waiting values.
        if (event.value("streamStatus").typeId() == QMetaType::QVariantMap) streamStatus_ = fw::Dict(event, "streamStatus");
        setStatus(fw::Str(event, "message"));
        return;
    } else if (type == QLatin1String("user_queued")) {
        // Appending does not shift earlier messages, so assistantIndex_ still points at the
        // streaming reply and further text reaches it above the queued message.
        messages_.append(fw::Dict(event, "message"));
        setStatus(fw::Str(event, "delivery") == QLatin1String("steering") ? QStringLiteral("补充已接收 · 正在切换到最新要求")
                                                                         : QStringLiteral("补充已接收 · 当前工具结束后优先处理，跳过后续旧操作"));
        persist();
    } else if (type == QLatin1String("user_queue_consumed")) {
        messages_ = HVAIMessageMetadata(fw::Arr(event, "messages"), std::nullopt);
        // The list was replaced as a whole, so an index into the old one could point at an
        // unrelated message.
        assistantIndex_ = -1;
        activeAssistantMessageID_.clear();
        setStatus(QStringLiteral("已接入补充 · 正在重新规划"));
        persist();
    } else if (type == QLatin1String("checkpoint")) {
        if (event.value("checkpoint").typeId() == QMetaType::QVariantMap) {
            session_["runtimeCheckpoint"] = event.value("checkpoint");
            persist();
            // persist comes first, so that the flush has the new checkpoint to save. Checkpoints
            // not marked durable are left to persist alone.
            if (fw::Flag(event, "durable")) flush();
        }
        return;
    } else if (type == QLatin1String("workspace_bound")) {
        root = fw::Str(event, "root");
        standalone = false;
        session_["workspaceID"] = event.value("projectID");
        session_["associatedProjectID"] = event.value("projectID");
        session_["projectName"] = event.value("name");
        session_["projectRoot"] = root;
        updateControls();
        persist();
        return;
    } else if (type == QLatin1String("subtask_result")) {
        // A child's result, also when the parent's turn has ended: it joins
        // the transcript the chat sends next time.
        if (event.value("message").typeId() == QMetaType::QVariantMap) {
            messages_.append(fw::Dict(event, "message"));
            // Rebuilt now, also on a screen the tick leaves alone; marking
            // the rows stale as well would lay them out a second time.
            rebuildDisplay();
            persist();
        }
        return;
    } else if (type == QLatin1String("app_action_completed")) {
        applyAppAction(fw::Str(event, "action"), fw::Dict(event, "result"));
        return;
    } else if (type == QLatin1String("chat_control")) {
        pendingChatControl_ = fw::Str(event, "action");
        // The action is kept in a field, not passed along, because endTurn calls the same method
        // again once the turn is over.
        performPendingChatControl();
        return;
    } else if (type == QLatin1String("agent_diagnostics")) {
        const QVariantMap statistics = fw::Dict(event, "statistics");
        // Kept in a field of its own as well as inside contextStatistics: a context_usage event
        // replaces the latter, and the branch below copies the diagnostics back from here.
        session_["agentDiagnostics"] = statistics;
        QVariantMap context = fw::Dict(session_, "contextStatistics");
        context["agentDiagnostics"] = statistics;
        session_["contextStatistics"] = context;
    } else if (type == QLatin1String("context_usage")) {
        QVariantMap statistics = fw::Dict(event, "statistics");
        if (session_.contains("agentDiagnostics")) statistics["agentDiagnostics"] = session_.value("agentDiagnostics");
        session_["contextStatistics"] = statistics;
        // Usage counts belong to one request, so they are emptied here and filled again by the
        // usage events that follow.
        session_["lastProviderUsage"] = QVariantMap();
    } else if (type == QLatin1String("usage")) {
        // Counts are merged by key, since they may be spread over several events: 900 input_tokens
        // in one and 40 output_tokens in the next leave both stored. Values that are not numbers
        // are passed over.
        QVariantMap last = fw::Dict(session_, "lastProviderUsage");
        const QVariantMap usage = fw::Dict(event, "usage");
        for (const char* key : {"prompt_tokens", "input_tokens", "completion_tokens", "output_tokens", "total_tokens", "promptTokenCount",
                                "candidatesTokenCount", "totalTokenCount", "cache_read_input_tokens", "cache_creation_input_tokens"})
            if (fw::IsNumber(usage.value(QLatin1String(key)))) last[QLatin1String(key)] = usage.value(QLatin1String(key));
        session_["lastProviderUsage"] = last;
    } else if (type == QLatin1String("permission_revoked")) {
        permissionNeedsActivation_ = true;
        updateControls();
        return;
    } else if (type == QLatin1String("error") || type == QLatin1String("done")) {
        endTurn(event, type == QLatin1String("error"));
    } else if (type == QLatin1String("waiting_approval")) {
        setStatus(QStringLiteral("等待批准"));
    }
    // Every other event (capture status and whatever the run loop adds)
    // still brings the rows up to date.
    dirtyRender_ = true;
}

void HVAIChat::applyAppAction(const QString& action, const QVariantMap& result) {
    if (action == QLatin1String("session_rename")) {
        session_["title"] = result.value("title");
    } else if (action == QLatin1String("session_pin")) {
        session_["pinned"] = result.value("pinned");
    } else if (action == QLatin1String("select_connection")) {
        // The next turn sends the connection the agent chose.
        selectedConnection_ =
            HVAIConnections::effectiveForProject(projectID == QLatin1String("general") ? QString() : projectID).value_or(QVariantMap());
        reasoningEffort_ = QStringLiteral("auto");
    } else if (action == QLatin1String("update_connection")) {
        // selectedConnection_ is a copy, so an edit has to be read again from the list. If no
        // connection has its id, the old copy stays.
        for (const QVariant& v : HVAIConnections::all())
            if (fw::Str(fw::Dict(v), "id") == fw::Str(selectedConnection_, "id")) selectedConnection_ = fw::Dict(v);
    }
    updateControls();
    persist();
}

// Closes a turn for both done and error: the final transcript, the end state, the open records and
// the timing are settled before the session is saved and the run released.
void HVAIChat::endTurn(const QVariantMap& event, bool error) {
    // Replaces the transcript before an error message is added below, since doing it afterwards
    // would drop that message. Without a list in the event, what was streamed stays.
    if (event.value("messages").typeId() == QMetaType::QVariantList)
        messages_ = HVAIMessageMetadata(fw::Arr(event, "messages"),
                                        session_.contains("messageTimes") ? std::optional<QVariantMap>(fw::Dict(session_, "messageTimes"))
                                                                          : std::nullopt);
    // Cleared early because other paths test it: approval turns down late requests, and a sheet
    // that has not been shown yet is no longer presented.
    running_ = false;
    pendingApproval_ = nullptr;
    if (!error) autoResumePending_ = fw::Flag(event, "backgroundResumable");
    QString state;
    if (error) {
        messages_.append(HVAIChatMessage(QStringLiteral("error"), fw::Str(event, "message").isEmpty()
                                                                  ? QStringLiteral("请求未完成。已执行的操作不会因重试而自动回滚。")
                                                                  : fw::Str(event, "message")));
        state = QStringLiteral("interrupted");
        setStatus(QStringLiteral("请求中断 · 可继续提问或查看已完成操作"));
    } else {
        state = fw::Str(event, "state").isEmpty() ? QStringLiteral("completed") : fw::Str(event, "state");
        // A paused run, for example, is marked recoverable and gets the fallback wording below, as
        // the table of texts has no entry for it.
        session_["recoveryAvailable"] = state == QLatin1String("interrupted") || state == QLatin1String("paused");
        static const QHash<QString, QString> texts{{"completed", "已完成 · 编译成功不代表真机注入已验证"},
                                                   {"stopped", "已手动停止 · 已完成的操作仍保留"},
                                                   {"limited", "达到执行上限 · 已保留结果，可继续提问"}};
        setStatus(texts.value(state, QStringLiteral("回复中断 · 已保留收到的内容，可继续提问")));
        if (!fw::Str(event, "message").isEmpty() && state != QLatin1String("completed"))
            messages_.append(HVAIChatMessage(QStringLiteral("error"), fw::Str(event, "message")));
        if (approvalController_) {
            approvalController_->dismiss(true);
            approvalController_ = nullptr;
        }
    }
    session_["state"] = state;
    streamStatus_.clear();
    activeAssistantMessageID_.clear();
    assistantIndex_ = -1;
    const double now = fw::TimeIntervalSince1970();
    // Nothing will report on these calls again, so a record still open would seem to run forever.
    // Records that already ended as completed, failed or denied keep their status.
    for (QVariant& v : processRecords_) {
        QVariantMap r = fw::Dict(v);
        const QString s = fw::Str(r, "status");
        if (s == QLatin1String("requested") || s == QLatin1String("running") || s == QLatin1String("waitingApproval") ||
            s == QLatin1String("approved"))
            r["status"] = QStringLiteral("interrupted");
        // Tests the status after the change above, so it also reaches records interrupted earlier
        // without a duration. A call started at 100 with the turn ending at 107.5 gets 7.5
        // seconds.
        if (fw::Str(r, "status") == QLatin1String("interrupted") && r.contains("startedAt") && !r.contains("duration"))
            r["duration"] = std::max(0.0, now - fw::Num(r, "startedAt"));
        v = r;
    }
    finishTurnTiming();
    const bool inactive = fw::sys::Application::shared().state() != fw::sys::Application::State::Active;
    if (inactive && HVAIChatServicesShared().notifyCompletion)
        HVAIChatServicesShared().notifyCompletion(fw::Str(session_, "id"), fw::Str(session_, "title"), projectID,
                                                  state == QLatin1String("completed"));
    persist();
    // An app in the background may be suspended before a delayed save runs, so the finished turn
    // is written out now.
    if (inactive) flush();
    updateSend();
    releaseActiveRun();
    QPointer<HVAIChat> weak(this);
    // Put off to a later pass of the main queue, so that a control or a resumed run does not start
    // while this turn's event is still being handled. The chat may be gone by then, hence the weak
    // pointer.
    fw::DispatchQueue::main().async([weak] {
        if (!weak) return;
        weak->performPendingChatControl();
        weak->scheduleBackgroundResume();
    });
}

// ---- approvals ------------------------------------------------------------

void HVAIChat::approval(const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
    if (!running_) {
        // Answered at once with a refusal, because the caller is waiting for a reply and no sheet
        // will be shown for a turn that has ended.
        reply(false, std::nullopt);
        return;
    }
    session_["state"] = QStringLiteral("waitingApproval");
    const QVariantMap call = fw::Dict(request, "request");
    QVariantMap& record = process(fw::Str(call, "id"), fw::Str(call, "name"));
    record["status"] = QStringLiteral("waitingApproval");
    record["summary"] = fw::Str(request, "summary");
    record["arguments"] = fw::Dict(call, "arguments");
    // The id is copied because the rebuild below may append records and leave the reference
    // dangling, and because the answer comes much later. It also covers a request without an id,
    // whose record has a generated one.
    const QString recordID = fw::Str(record, "id");
    dirtyRender_ = true;
    rebuildDisplay();
    persist();
    QPointer<HVAIChat> weak(this);
    auto* sheet = new HVAIApprovalView(request, [weak, recordID, reply](bool approved, const std::optional<QVariantList>& selection) {
        if (weak) {
            // Cleared before the reply lets the run continue, so that a following approval can set
            // its own sheet.
            weak->approvalController_ = nullptr;
            weak->process(recordID, QString())["status"] = approved ? QStringLiteral("approved") : QStringLiteral("denied");
            weak->dirtyRender_ = true;
            weak->rebuildDisplay();
        }
        // Outside the check on the chat, so the run gets its answer even if the chat was destroyed
        // while the sheet was open.
        reply(approved, selection);
    });
    auto* nav = new NavigationController(sheet);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    // The sheet cannot be swiped away, which would close it without a reply and leave the run
    // waiting.
    nav->setModalInPresentation(true);
    approvalController_ = nav;
    QPointer<NavigationController> target(nav);
    // May run long after it is made, so it checks again that the turn is running and that this
    // sheet is still the current one. Holding both weakly keeps a stored copy from touching a
    // destroyed chat or sheet.
    auto present = [weak, target] {
        if (!weak || !target || !weak->running_ || weak->approvalController_ != target) return;
        // A floating control (model, permission) gives way to the sheet:
        // the run waits for this answer.
        if (ViewController* shown = weak->presentedViewController(); shown && shown != target.data()) {
            // The sheet is presented from the completion of the dismissal, since one controller
            // cannot present two at a time. The conditions are tested once more there because the
            // turn may end in between.
            shown->dismiss(false, [weak, target] {
                if (weak && target && weak->running_ && weak->approvalController_ == target) weak->present(target, true);
            });
            return;
        }
        weak->present(target, true);
    };
    if (view()->window() && view()->isVisible() && fw::sys::Application::shared().state() == fw::sys::Application::State::Active) {
        present();
    } else {
        // Kept for when the user comes back, as a sheet presented now would not be seen. endTurn
        // drops it if the turn ends first.
        pendingApproval_ = present;
        setStatus(QStringLiteral("等待批准 · 返回会话后可审核操作"));
    }
}

}  // namespace hvai
