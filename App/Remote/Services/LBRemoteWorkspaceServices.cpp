#include "App/Remote/Services/LBRemoteWorkspaceServices.h"

#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIRecordSessionToolEvent.h"
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRemote.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/Remote/LBVuzeBridge.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UUID.h"

#include <QFileInfo>
#include <QMap>

#include <memory>

namespace lb {
namespace {

using Completion = LBRemoteWorkspace::Completion;


// The editor contexts of the owners (device/project), main thread only.
QMap<QString, fwk::LBTessaryWorkspaceContextRef>& contexts() {
    static QMap<QString, fwk::LBTessaryWorkspaceContextRef> map;
    return map;
}

fwk::LBTessaryWorkspaceContextRef context(const QString& ownerKey) {
    auto& map = contexts();
    if (!map.contains(ownerKey)) map.insert(ownerKey, std::make_shared<fwk::LBTessaryWorkspaceContext>());
    return map.value(ownerKey);
}

void adapter(const QString& ownerKey, const QString& action, const QVariantMap& arguments, Completion done) {
    // A project creation works on a context of its own, dropped afterwards.
    const bool once = ownerKey.startsWith(QLatin1String("create/"));
    const auto ctx = once ? std::make_shared<fwk::LBTessaryWorkspaceContext>() : context(ownerKey);
    fwk::LBTessaryWorkspace(ctx, action, arguments,
                            [ctx, done](const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error) {
                                done(result ? std::optional<QVariant>(*result) : std::nullopt, error);
                            });
}

// One editor call of a run or a toolbox: the device's editor first selects
// the job's project, then answers the call; the reply takes a result
// dictionary and an error (empty for none).
void selectedAdapter(const QString& ownerKey, const QString& projectID, const QString& action, const QVariantMap& args,
                     std::function<void(const std::optional<QVariantMap>&, const fw::Error&)> reply) {
    auto answer = [reply](const std::optional<QVariant>& result, const std::optional<fw::Error>& error) {
        reply(result ? std::optional<QVariantMap>(result->toMap()) : std::nullopt, error.value_or(fw::Error()));
    };
    adapter(ownerKey, "select_project", {{"project_id", projectID}},
            [ownerKey, action, args, answer](const std::optional<QVariant>&, const std::optional<fw::Error>& error) {
                if (error) return answer(std::nullopt, error);
                fw::DispatchQueue::main().async([ownerKey, action, args, answer] { adapter(ownerKey, action, args, answer); });
            });
}

QVariantMap adapterState(const QString& ownerKey) {
    if (!contexts().contains(ownerKey)) return {};
    return fwk::LBTessaryWorkspaceState(contexts().value(ownerKey));
}

// One live remote run: the runtime, the session record it mirrors into
// and the time of its last checkpoint save. Main thread.
struct Run {
    std::shared_ptr<hvai::HVProjectAIRuntime> runtime;
    QVariantMap session;
    QString projectID, sessionID;
    double lastCheckpointSave = 0;
};

QMap<QString, std::shared_ptr<Run>>& runs() {
    static QMap<QString, std::shared_ptr<Run>> map;
    return map;
}

std::optional<fw::Error> saveSession(Run& run) {
    run.session["remoteRevision"] = run.session.value("remoteRevision").toULongLong() + 1;
    fw::Error error;
    if (hvai::HVAISessions::save(run.session, run.projectID, &error)) return std::nullopt;
    if (error.message.isEmpty()) error = LBError(QStringLiteral("保存会话失败"));
    return error;
}

QVariantList modelRows() {
    QVariantList rows;
    for (const QVariant& value : hvai::HVAIAvailableModels()) {
        const QVariantMap c = value.toMap();
        const QString protocol = c.value("protocol").toString();
        QString provider = hvai::HVAIProvider(protocol).value("name").toString();
        if (provider.isEmpty()) provider = c.value("name").toString();
        QVariantMap capabilities;
        for (const char* key : {"text", "stream", "image", "tools", "thinking"})
            capabilities.insert(key, hvai::HVAIResolvedCapability(c, key).value("state"));
        rows.append(QVariantMap{{"id", c.value("id")},
                                {"name", c.value("name", QString())},
                                {"model", c.value("model", QString())},
                                {"provider", provider},
                                {"protocol", hvai::HVAIWireProtocol(protocol.isEmpty() ? QStringLiteral("chat") : protocol)},
                                {"capabilities", capabilities},
                                {"observedCapabilities", hvai::HVAIObservedCapabilities(c)},
                                {"thinkingConfiguration", hvai::HVAIThinkingConfiguration(c)},
                                {"efforts", hvai::HVAIReasoningOptions(c)}});
    }
    return rows;
}

QVariantMap agentContext(const QString& root) {
    const QVariantMap snapshot = hvai::HVAIPersonaStore::shared().snapshot();
    const auto active = hvai::HVAIPersonaEngine::active(snapshot);
    QVariantMap modules;
    for (const char* key : {"skills", "mcp", "browser", "memory", "build_queue"})
        modules.insert(key, hvai::HVAIToolRegistry::enabled(key));
    QVariantList tasks;
    for (const QVariant& t : fw::build::HVAIBuildQueue::shared().tasks()) {
        const QVariantMap task = t.toMap();
        if (task.value("root").toString() != root) continue;
        QVariantMap shown;
        for (const char* key : {"id", "name", "state", "stage", "progress", "createdAt", "startedAt", "finishedAt"})
            if (task.contains(key)) shown.insert(key, task.value(key));
        tasks.append(shown);
    }
    return {{"persona",
             QVariantMap{{"enabled", snapshot.value("enabled", false).toBool()},
                         {"activeCount", active ? 1 : 0},
                         {"name", active ? active->value("name", QString()) : QString()},
                         {"mode", active ? active->value("mode", QString()) : QString()}}},
            {"modules", modules},
            {"skillCount", modules.value("skills").toBool() ? hvai::HVAIAgentContext::skills(root).size() : 0},
            {"tasks", tasks},
            {"isolatedToolsAvailable", false}};
}

void send(LBRemoteWorkspace& ws, const LBRemoteJob& job, const QVariantMap& arguments, const QString& root,
          const QString& ownerKey, const std::optional<QVariantMap>& loaded, Completion done) {
    const QString jobID = job.value("id").toString(), projectID = job.value("projectID").toString();
    QString sessionID = arguments.value("sessionID").toString();
    const QVariant textValue = arguments.value("text");
    const QString text = textValue.toString();
    if (textValue.typeId() != QMetaType::QString || text.isEmpty() || text.size() > 64000 || hvai::HVAIContainsSecret(text))
        return done(std::nullopt, LBError(QStringLiteral("请输入不含凭据的消息，最多 64000 字符")));
    if (!sessionID.isEmpty() && hvai::HVAISessionHasLiveRun(projectID, sessionID))
        return done(std::nullopt, LBError(QStringLiteral("会话正在电脑或其他客户端运行，请等待结束")));
    if (!sessionID.isEmpty() && !loaded) return done(std::nullopt, LBError(QStringLiteral("会话不存在，未创建替代会话")));

    std::optional<QVariantMap> connection = hvai::HVAIConnections::effectiveForProject(projectID);
    const QString connectionID = arguments.value("connectionID").toString(), model = arguments.value("model").toString();
    if (!connectionID.isEmpty()) {
        connection.reset();
        for (const QVariant& entry : hvai::HVAIAvailableModels()) {
            const QVariantMap e = entry.toMap();
            if (e.value("id").toString() == connectionID && (model.isEmpty() || e.value("model").toString() == model)) {
                connection = e;
                break;
            }
        }
    }
    if (!connection || connection->value("model").toString().isEmpty())
        return done(std::nullopt, LBError(QStringLiteral("模型已移除或未配置，请重新选择电脑中已保存的模型")));
    const bool sameModel = loaded && loaded->value("connectionID") == connection->value("id") &&
                           loaded->value("modelID") == connection->value("model");
    const bool requested = arguments.contains("reasoningEffort");
    QVariant candidate = requested ? arguments.value("reasoningEffort")
                                   : (sameModel ? loaded->value("reasoningEffort") : QVariant());
    if (!candidate.isValid() || candidate.toString().isEmpty()) candidate = QStringLiteral("auto");
    const QString effort = hvai::HVAIValidatedReasoningEffort(*connection, candidate);
    if (requested && effort != arguments.value("reasoningEffort").toString())
        return done(std::nullopt, LBError(QStringLiteral("当前模型不支持所选思考档位，请刷新模型列表")));
    QVariantMap next = *connection;
    if (effort == "auto")
        next.remove("reasoningEffort");
    else
        next["reasoningEffort"] = effort;

    auto run = std::make_shared<Run>();
    run->projectID = projectID;
    run->session = loaded ? *loaded : hvai::HVAISessions::create(projectID, text.left(30));
    sessionID = run->sessionID = run->session.value("id").toString();
    LBVuzeBridge::shared().bindSession(sessionID, job.value("device").toString());
    QVariantList messages = run->session.value("messages").toList();
    messages.append(QVariantMap{{"role", "user"}, {"content", text}, {"messageID", fw::UUID::string()}, {"timestamp", fw::TimeIntervalSince1970()}});
    run->session["connectionID"] = connection->value("id");
    run->session["modelID"] = connection->value("model");
    run->session["reasoningEffort"] = effort;
    run->session["messages"] = messages;
    run->session["state"] = "streaming";
    run->session["projectRoot"] = root;
    run->session["projectName"] = QFileInfo(root).fileName();
    if (const auto error = saveSession(*run)) return done(std::nullopt, error);
    hvai::HVAISetSessionLiveRun(projectID, sessionID, true);

    LBRemoteWorkspace* workspace = &ws;
    auto bridge = [ownerKey, projectID](const QString& action, const QVariantMap& args,
                                        hvai::HVProjectAIRuntime::BridgeCompletion completion) {
        selectedAdapter(ownerKey, projectID, action, args, completion);
    };
    run->runtime = hvai::HVAICreateRuntime(root, projectID, bridge);
    run->runtime->setRemoteExecution(true);
    run->runtime->activateSession(sessionID);
    run->runtime->configurePermissionPreset(QStringLiteral("assisted"), {});
    run->runtime->setInteractionMode(arguments.value("mode").toString() == "ask" ? QStringLiteral("ask") : QStringLiteral("develop"));
    run->runtime->setNextConnection(next);
    std::weak_ptr<Run> weak = run;
    run->runtime->setEvent([weak, workspace, jobID, done](const hvai::HVAIRunEvent& event) {
        const auto r = weak.lock();
        if (!r) return;
        const QString type = event.value("type").toString();
        if (hvai::HVAIRecordSessionToolEvent(r->session, event) && (type == "tool_started" || type == "tool_result")) {
            if (const auto error = saveSession(*r)) {
                const QString message = error->message.isEmpty() ? QStringLiteral("保存工具记录失败") : error->message;
                workspace->queue().async([workspace, jobID, message] { workspace->setValue(jobID, "persistenceError", message); });
            }
        }
        if (type == "checkpoint") {
            const QVariantMap checkpoint = event.value("checkpoint").toMap();
            r->session["runtimeCheckpoint"] = checkpoint;
            if (checkpoint.value("messages").typeId() == QMetaType::QVariantList) r->session["messages"] = checkpoint.value("messages");
            const double now = fw::TimeIntervalSince1970();
            if (event.value("durable").toBool() || now - r->lastCheckpointSave > 2.0) {
                r->lastCheckpointSave = now;
                if (const auto error = saveSession(*r))
                    workspace->queue().async([workspace, jobID, error] { workspace->setValue(jobID, "persistenceError", error->message); });
            }
            return;
        }
        std::optional<fw::Error> finalError;
        if (type == "done") {
            if (event.contains("messages")) r->session["messages"] = event.value("messages");
            r->session["state"] = event.value("state").toString().isEmpty() ? QStringLiteral("interrupted") : event.value("state").toString();
            finalError = saveSession(*r);
            hvai::HVAISetSessionLiveRun(r->projectID, r->sessionID, false);
        }
        workspace->queue().async([workspace, jobID, event] { workspace->runEvent(jobID, event); });
        if (type == "done") {
            done(QVariantMap{{"sessionID", r->sessionID}, {"state", r->session.value("state")}, {"messages", r->session.value("messages")}},
                 finalError);
            // The runtime reports from inside itself: let it return first.
            fw::DispatchQueue::main().async([jobID] { runs().remove(jobID); });
        }
    });
    run->runtime->setApproval([workspace, jobID, ownerKey, sessionID](const QVariantMap& request,
                                                                      hvai::HVProjectAIRuntime::ApprovalReply reply) {
        workspace->queue().async([workspace, jobID, ownerKey, sessionID, request, reply] {
            const QString name = request.value("request").toMap().value("name").toString();
            const bool vuze = name == "vuze_sensitive_read" || name == "vuze_control";
            auto approve = [reply] { fw::DispatchQueue::main().async([reply] { reply(true, std::nullopt); }); };
            auto grants = [workspace, ownerKey] { return workspace->owners().value(ownerKey).toMap().value("vuzeSessionGrants").toMap(); };
            // A standing grant of the session approves its VUZE tools at once.
            if (vuze && grants().value(sessionID).toBool()) return approve();
            const QVariantMap summary =
                vuze ? QVariantMap{{"summary", QStringLiteral("授权本会话全部 VUZE 工具")},
                                   {"details", QStringLiteral("包含敏感读取、截图、触摸、视图和录制控制；本会话有效，无时间限制，"
                                                              "可在权限中撤销。项目写入、构建和 Git 仍单独审批。")}}
                     : request;
            workspace->await(jobID, summary, [workspace, ownerKey, sessionID, vuze, grants, approve] {
                if (vuze) {
                    QVariantMap owner = workspace->owners().value(ownerKey).toMap();
                    QVariantMap granted = grants();
                    granted[sessionID] = true;
                    owner["vuzeSessionGrants"] = granted;
                    workspace->owners()[ownerKey] = owner;
                }
                approve();
            });
        });
    });
    runs().insert(jobID, run);
    workspace->queue().async([workspace, jobID, sessionID, messages] {
        workspace->setValue(jobID, "sessionID", sessionID);
        fw::DispatchQueue::main().async([jobID, messages, sessionID] {
            if (const auto r = runs().value(jobID)) r->runtime->send(messages, sessionID);
        });
    });
}

// The toolboxes of running tool jobs, main thread.
QMap<QString, std::shared_ptr<hvai::HVAIToolbox>>& toolboxes() {
    static QMap<QString, std::shared_ptr<hvai::HVAIToolbox>> map;
    return map;
}

std::optional<fw::Error> failure(const fw::Error& error) {
    return error.domain.isEmpty() && error.message.isEmpty() ? std::nullopt : std::optional<fw::Error>(error);
}

// Runs the plan with the browser's confirmation standing in for the chat's
// approval sheet; `always` parks it whatever the plan says.
void executePlan(LBRemoteWorkspace* ws, const QString& jobID, const std::shared_ptr<hvai::HVAIToolbox>& box,
                 const QVariantMap& plan, bool always, std::function<void(std::optional<QVariantMap>, fw::Error)> then) {
    auto run = [box, plan, then] {
        box->setApprovalContext(QStringLiteral("explicit-preview"));
        box->execute(plan, true, then);
    };
    if (!always && !plan.value("approval").toBool()) return run();
    ws->queue().async([ws, jobID, plan, run] { ws->await(jobID, plan, [run] { fw::DispatchQueue::main().async(run); }); });
}

void tool(LBRemoteWorkspace& ws, const LBRemoteJob& job, const QString& name, const QVariantMap& arguments,
          const QString& root, const QString& ownerKey, Completion done) {
    const QString jobID = job.value("id").toString(), projectID = job.value("projectID").toString();
    auto box = std::make_shared<hvai::HVAIToolbox>(root, projectID, jobID);
    toolboxes().insert(jobID, box);
    box->setBridge([ownerKey, projectID](const QString& action, const QVariantMap& args, hvai::HVAIToolBridgeReply reply) {
        selectedAdapter(ownerKey, projectID, action, args, reply);
    });
    auto end = [jobID, done](std::optional<QVariantMap> result, fw::Error error) {
        toolboxes().remove(jobID);
        done(result ? std::optional<QVariant>(*result) : std::nullopt, failure(error));
    };
    LBRemoteWorkspace* workspace = &ws;
    box->prepare(QVariantMap{{"id", jobID}, {"name", name}, {"arguments", arguments}},
                 [workspace, jobID, box, end](std::optional<QVariantMap> plan, fw::Error error) {
                     if (!plan) return end(std::nullopt, error);
                     executePlan(workspace, jobID, box, *plan, false,
                                 [workspace, jobID, box, end](std::optional<QVariantMap> result, fw::Error error) {
                                     const QString proposal = result ? result->value("proposal_id").toString() : QString();
                                     if (failure(error) || proposal.isEmpty()) return end(result, error);
                                     // A settings proposal: its patch is always confirmed on its own.
                                     box->prepare(QVariantMap{{"id", fw::UUID::string()},
                                                              {"name", "apply_approved_patch"},
                                                              {"arguments", QVariantMap{{"proposal_id", proposal}}}},
                                                  [workspace, jobID, box, end](std::optional<QVariantMap> patch, fw::Error e) {
                                                      if (!patch) return end(std::nullopt, e);
                                                      executePlan(workspace, jobID, box, *patch, true, end);
                                                  });
                                 });
                 });
}

void ai(LBRemoteWorkspace& ws, const LBRemoteJob& job, const QString& action, const QVariantMap& arguments,
        const QString& root, const QString& ownerKey, Completion done) {
    const QString projectID = job.value("projectID").toString();
    if (action == "ai_sessions") return done(QVariantMap{{"sessions", hvai::HVAISessions::summaries(projectID)}}, std::nullopt);
    if (action == "ai_connections") {
        const auto effective = hvai::HVAIConnections::effectiveForProject(projectID);
        return done(QVariantMap{{"connections", modelRows()},
                                {"defaultID", effective ? effective->value("id", QString()) : QString()},
                                {"defaultModel", effective ? effective->value("model", QString()) : QString()},
                                {"context", agentContext(root)}},
                    std::nullopt);
    }
    if (action != "ai_create" && action != "ai_read" && action != "ai_send")
        return done(std::nullopt, LBError(QStringLiteral("AI 操作无效")));
    const QString sessionID = arguments.value("sessionID").toString();
    const auto loaded = sessionID.isEmpty() ? std::nullopt : hvai::HVAISessions::loadSession(sessionID, projectID);
    if (action == "ai_read") {
        if (!loaded) return done(std::nullopt, LBError(QStringLiteral("会话不存在")));
        return done(*loaded, std::nullopt);
    }
    if (action == "ai_create") {
        const QString name = arguments.value("name").toString();
        const QVariantMap session =
            hvai::HVAISessions::create(projectID, name.isEmpty() ? QStringLiteral("VUZE 新会话") : name.left(30));
        fw::Error error;
        if (!hvai::HVAISessions::save(session, projectID, &error))
            return done(std::nullopt, error.message.isEmpty() ? LBError(QStringLiteral("建立会话失败")) : error);
        return done(session, std::nullopt);
    }
    send(ws, job, arguments, root, ownerKey, loaded, done);
}

}  // namespace

LBRemoteWorkspace::Services LBRemoteWorkspaceServices() {
    LBRemoteWorkspace::Services services;
    services.adapter = adapter;
    services.adapterState = adapterState;
    services.ai = ai;
    services.tool = tool;
    services.terminal = [](const QString& operation, const QVariantMap& arguments, const QString& sessionID,
                           const QString& device, Completion done) {
        hvai::HVAIZIVRemote::perform(operation, arguments, sessionID, device,
                                     [done](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                         done(result ? std::optional<QVariant>(*result) : std::nullopt, failure(error));
                                     });
    };
    services.revokeTerminals = [](const QString& device) { hvai::HVAIZIVRemote::revokeDevice(device); };
    services.sessionExists = [](const QString& projectID, const QString& sessionID) {
        return hvai::HVAISessions::loadSession(sessionID, projectID).has_value();
    };
    services.stopRun = [](const QString& jobID) {
        if (const auto run = runs().value(jobID)) run->runtime->stop();
        if (const auto box = toolboxes().take(jobID)) box->cancel();
    };
    return services;
}

void LBRemoteInstallVuzeForAgent() {
    hvai::HVProjectAIRuntime::updateNeighbourServices([](hvai::HVProjectAIRuntime::NeighbourServices& n) {
        n.vuzeContext = [](const QString& session) { return LBVuzeBridge::shared().contextForSession(session); };
        n.vuzeLive = [](const QString& session) { return LBVuzeBridge::shared().hasLiveAgentForSession(session); };
        n.vuzeEnqueue = [](const QString& session, const QString& operation, const QVariantMap& arguments,
                           hvai::HVProjectAIRuntime::ResultCompletion completion) {
            LBVuzeBridge::shared().enqueue(session, operation, arguments,
                                           [completion](const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error) {
                                               completion(result, error.value_or(fw::Error()));
                                           });
        };
    });
}

}  // namespace lb
