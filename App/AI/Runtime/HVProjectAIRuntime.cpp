/*
 * Runs an agent conversation as a loop of model requests and tool calls over one transcript,
 * messages_. send() resets the run's state and copies the history in; nextRound() builds prompt,
 * tool list and projected context and starts a request; handleStream() gathers text and calls
 * until "done" and hands the calls to runCall(); recordCall() stores each answer and moves to the
 * next call. Between rounds, older history may be folded into a task memory by separate requests.
 * finish() ends a run once, closes unanswered calls and emits "done". Stream callbacks are tied to
 * generation_, which is raised when a run starts, ends or is steered, so that late events of an
 * earlier request are dropped.
 */
#include "App/AI/Runtime/HVProjectAIRuntime.h"

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Runtime/HVAISubtaskPage.h"
#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIContextSessionProjection.h"
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/AI/Runtime/HVAIRuntimeServices.h"
#include "App/AI/Runtime/HVAIRuntimeTexts.h"
#include "App/AI/Runtime/HVAISubtasks.h"
#include "App/AI/Runtime/HVAITaskMemory.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIAppActions.h"
#include "App/AI/Tools/HVAIAppControls.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Tools/HVAIToolIsolation.h"
#include "App/AI/Attachments/HVAIDirectoryRegistry.h"
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Shell/HVAIBackgroundCoordinator.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"

#include <QImage>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSysInfo>

namespace hvai {

using fw::Str;

namespace {

using calls::Args;
using calls::ID;
using calls::Name;

// Tables the run loop reads from worker threads are never destroyed: those
// threads may still run while the process exits.
const QSet<QString>& kBuildChildTools = *new QSet<QString>{"list_files", "read_file", "read_project_config", "build_project",
                                     "read_diagnostics", "list_builds", "list_artifacts", "agent_skill_read"};
// Applies to a child of any kind other than "build". availableSchemas() uses it as a filter on
// declarations that already passed the registry, so a name listed here adds no tool by itself.
const QSet<QString>& kAnalysisChildTools = *new QSet<QString>{"list_files",        "read_file",        "search_text",      "list_symbols",
                                        "read_project_config", "git_status",     "git_diff",         "read_diagnostics",
                                        "agent_skill_read",  "agent_memory_read", "read_attachment", "binary_inspect",
                                        "binary_obfuscation_scan", "classdump_headers", "classdump_export"};

// A copy of the declaration with the values of an enumerated argument edited.
QVariantMap WithEnum(QVariantMap declaration, const QString& argument, const std::function<void(QVariantList&)>& edit) {
    // The nested maps are value copies, so the edited list has to be put back level by level from
    // the inside out. Leaving out one insert would lose the change without any error.
    QVariantMap parameters = fw::Dict(declaration, QStringLiteral("parameters"));
    QVariantMap properties = fw::Dict(parameters, QStringLiteral("properties"));
    QVariantMap property = fw::Dict(properties, argument);
    QVariantList values = property.value(QStringLiteral("enum")).toList();
    edit(values);
    property.insert(QStringLiteral("enum"), values);
    properties.insert(argument, property);
    parameters.insert(QStringLiteral("properties"), properties);
    declaration.insert(QStringLiteral("parameters"), parameters);
    return declaration;
}
// Adds one value that the base declaration leaves out, for operations offered only in certain
// modes or to models that take images.
QVariantMap WithEnumValue(const QVariantMap& declaration, const QString& argument, const QString& value) {
    return WithEnum(declaration, argument, [&](QVariantList& values) { values.append(value); });
}

const QString kStopNotice = QStringLiteral(
    "已停止模型请求与排队工具；已完成的修改会保留，可独立撤回。正在执行的本机编译在当前编译步骤结束后停止后续 AI 操作。");

}  // namespace

// The service tables live for the whole process: worker and timer threads
// still copy them while the process exits, after statics are destroyed.
HVProjectAIRuntime::NeighbourServices& Neighbours() {
    // Allocated once on first use and deliberately not freed. Callers get a reference to the same
    // object, so a change through it is seen by later readers.
    static auto* services = new HVProjectAIRuntime::NeighbourServices;
    return *services;
}
HVProjectAIRuntime::MCPService& MCP() {
    static auto* service = new HVProjectAIRuntime::MCPService;
    return *service;
}
HVProjectAIRuntime::AppActionService& AppActions() {
    static auto* service = new HVProjectAIRuntime::AppActionService;
    return *service;
}

void HVProjectAIRuntime::setMCPService(MCPService service) {
    // The tool context names the session's MCP tools through the same client.
    HVAISetToolMCPServices({service.schemas, service.approvalInfo});
    // Moved last, because the line above still reads two of its members.
    MCP() = std::move(service);
}
void HVProjectAIRuntime::setAppActionService(AppActionService service) { AppActions() = std::move(service); }

// Replaces the whole table, so members not set in the argument are gone afterwards.
// updateNeighbourServices edits the present table and leaves the others in place.
void HVProjectAIRuntime::setNeighbourServices(NeighbourServices services) { Neighbours() = std::move(services); }
void HVProjectAIRuntime::updateNeighbourServices(const std::function<void(NeighbourServices&)>& change) { change(Neighbours()); }

// Returns the ID kept in the project folder, or creates one there. The result is empty when the
// root is no folder, when the write lease is taken or when the file can't be written. A file
// without a valid UUID is treated like a missing one and replaced.
std::optional<QString> HVAIProjectID(const QString& root) {
    if (root.isEmpty() || !QFileInfo(root).isDir()) return std::nullopt;
    const QString path = QDir(root).filePath(QStringLiteral(".tessary-ai-identity.json"));
    const QVariantMap stored = fw::Dict(fw::JSON::read(fw::Files::readFile(path)));
    const QString id = Str(stored, QStringLiteral("id"));
    if (fw::UUID::isValid(id)) return id;
    // A build or another project write holds the folder: no identity now.
    const auto lease = fwk::FWKGitLease::tryWrite();
    if (!lease) return std::nullopt;
    const QString fresh = fw::UUID::string();
    // The new ID is handed out only after it reached the disk. Otherwise the next call would make
    // another one, and anything stored under the first would no longer be found.
    if (!fw::Files::writeAtomically(path, fw::JSON::write(QVariantMap{{"schema", 1}, {"id", fresh}}))) return std::nullopt;
    return fresh;
}

// Connects the run loop to the projection, the settings page, the isolation store and the app
// actions. The isolation members are added to the existing neighbour table, while the app action
// service is replaced as a whole.
void HVAIInstallRunLoopServices() {
    // Every request projection shows covered history as the run's task
    // memory, whoever projects it.
    HVAISetMemoryProjection(HVAITaskMemoryProjection);
    // A session's child tasks on the agent capabilities page.
    HVAIUpdateAgentSettingsPages([](HVAIAgentSettingsPages& pages) { pages.subtasks = HVAISubtaskController; });
    // The agent tools' isolation store.
    HVProjectAIRuntime::updateNeighbourServices([](HVProjectAIRuntime::NeighbourServices& n) {
        n.isolationSchemas = [] { return HVAIToolIsolation::shared().schemas(); };
        n.isolationPrepare = [](const QVariantMap& call, fw::Error* error) { return HVAIToolIsolation::shared().prepare(call, error); };
        n.isolationExecute = [](const QVariantMap& plan, bool approved, fw::Error* error) {
            return HVAIToolIsolation::shared().execute(plan, approved, error);
        };
    });
    // The agent tools' app actions.
    HVProjectAIRuntime::AppActionService actions;
    actions.schemas = [](bool readOnly) { return HVAIActionSchemas(readOnly); };
    actions.validate = [](const QVariantMap& arguments, bool* changes, fw::Error* error) {
        return HVAIActionValidate(arguments, changes, error);
    };
    actions.execute = [](const QVariantMap& arguments, const QString& root, const QString& projectID, const QString& session,
                         HVProjectAIRuntime::ResultCompletion completion) {
        // Adapts the completion's by-value arguments to ResultCompletion. The callback is captured
        // by copy because the action may answer after this function returned.
        HVAIActionExecute(arguments, root, projectID, session,
                          [completion](std::optional<QVariantMap> result, fw::Error error) { completion(result, error); });
    };
    actions.catalog = [](bool readOnly) { return HVAIActionCatalog(readOnly); };
    HVProjectAIRuntime::setAppActionService(std::move(actions));
}

// The object has to be owned by a shared_ptr, since later steps get their weak reference from
// weak_from_this(). The ID stored in the project folder is kept beside projectID_; it is empty
// without a root or when HVAIProjectID gives none.
std::shared_ptr<HVProjectAIRuntime> HVProjectAIRuntime::create(const QString& root, const QString& projectID, BridgeCallback bridge) {
    std::shared_ptr<HVProjectAIRuntime> runtime(new HVProjectAIRuntime());
    runtime->root_ = root;
    runtime->projectID_ = projectID;
    runtime->bridge_ = std::move(bridge);
    if (!root.isEmpty()) runtime->workspaceToolID_ = HVAIProjectID(root).value_or(QString());
    // The observer holds a weak reference, so the notification centre doesn't keep a released run
    // loop alive. The destructor removes the registration.
    std::weak_ptr<HVProjectAIRuntime> weak = runtime;
    runtime->backgroundObserver_ = fw::NotificationCenter::defaultCenter().addObserver(
        fw::sys::kDidEnterBackgroundNotification, QVariant(), fw::NotificationCenter::Delivery::Main, [weak](const fw::Notification&) {
            if (auto self = weak.lock()) self->background();
        });
    return runtime;
}

void HVAIRebindRuntime(const std::shared_ptr<HVProjectAIRuntime>& runtime, HVProjectAIRuntime::BridgeCallback bridge) {
    if (runtime) runtime->setBridge(std::move(bridge));
}

void HVAIRebindRuntimeWorkspace(const std::shared_ptr<HVProjectAIRuntime>& runtime, const QString& root) {
    if (runtime) runtime->rebindWorkspace(root);
}

void HVProjectAIRuntime::setBridge(BridgeCallback bridge) {
    bridge_ = std::move(bridge);
    // An existing toolbox is rebuilt, which cancels the old one and its pending work, so
    // operations begun under the former bridge don't carry on beside the new one.
    if (toolbox_) makeToolbox();
}

void HVProjectAIRuntime::rebindWorkspace(const QString& root) {
    // Ignored during a run, whose tools and policy are bound to the old folder, and when the root
    // stays the same.
    if (running_ || root == root_) return;
    root_ = root;
    // Root and workspace ID must be set before activateSession(), which builds the policy and
    // toolbox from them. Activating also revokes permissions, so approvals given for the former
    // folder don't carry over to the new one.
    workspaceToolID_ = root.isEmpty() ? QString() : HVAIProjectID(root).value_or(QString());
    activateSession(sessionID_);
    // The environment is otherwise filled in by send(), so the flag is corrected here for a reader
    // that asks before the next run.
    promptEnvironment_.insert(QStringLiteral("hasProject"), root.isEmpty() ? 0 : 1);
}

std::shared_ptr<HVProjectAIRuntime> HVAICreateRuntime(const QString& root, const QString& projectID,
                                                      HVProjectAIRuntime::BridgeCallback bridge) {
    return HVProjectAIRuntime::create(root, projectID, std::move(bridge));
}

HVProjectAIRuntime::~HVProjectAIRuntime() {
    // Closes what would outlive the object, without going through finish(): no events are sent and
    // no transcript is written. A usage record still open is marked as interrupted.
    if (!usageRequestID_.isEmpty()) HVAIUsageStore::shared().finish(usageRequestID_, QStringLiteral("interrupted"));
    fw::NotificationCenter::defaultCenter().removeObserver(backgroundObserver_);
    if (transport_) transport_->cancel();
    // Work started for a released run has nobody to answer: a download, a
    // push or a web request in flight stops instead of running to its end.
    if (toolbox_) toolbox_->cancel();
    if (webTools_) webTools_->cancel();
    if (readOnlyBrowser_) readOnlyBrowser_->cancel();
    // A run loop released in the middle of a run holds no background
    // protection beyond its own life.
    if (!backgroundToken_.isEmpty()) HVAIBackgroundEnd(backgroundToken_, false);
    // The flag is shared with the worker, which may go on running after this object is gone.
    // Setting it is how the worker learns to stop.
    if (classDumpCancel_) classDumpCancel_->store(true);
    if (!sessionID_.isEmpty()) HVAIReadOnlyBrowser::releaseSession(sessionID_);
}

// MARK: - Session binding and permissions

void HVProjectAIRuntime::makePolicy() {
    // The ID stored in the folder takes precedence over projectID_, the same choice makeToolbox()
    // makes, so policy and toolbox agree on the project. Assigning replaces a former policy
    // together with the approvals it held.
    policy_ = std::make_unique<HVAIRuntimePolicy>(root_, workspaceToolID_.isEmpty() ? projectID_ : workspaceToolID_, sessionID_);
}

// Binds the run loop to a session. It stops a run, revokes permissions and rebuilds policy and
// toolbox even when the ID is the same as before, which rebindWorkspace() relies on after changing
// the root.
void HVProjectAIRuntime::activateSession(const QString& sessionID) {
    loadedToolNames_.reset();
    // Must come before sessionID_ changes, because stop() cancels commands and child tasks by the
    // ID of the old session.
    if (running_) stop();
    revokePermission(QStringLiteral("会话已切换，已恢复逐次批准"));
    // The session's browser stays while a run loop of the session lives.
    if (!sessionID_.isEmpty() && sessionID_ != sessionID) HVAIReadOnlyBrowser::releaseSession(sessionID_);
    // Retained just when the session really changes, so activating the same one again doesn't take
    // a second hold.
    if (!sessionID.isEmpty() && sessionID_ != sessionID) HVAIReadOnlyBrowser::retainSession(sessionID);
    sessionID_ = sessionID;
    if (!sessionID.isEmpty()) HVAIZIVRuntime::shared().configureProject(root_, sessionID);
    makePolicy();
    makeToolbox();
}

// Cancels and drops the old toolbox before building one for the current root and session. Without
// a root there is no toolbox, so callers must check toolbox_ for null.
void HVProjectAIRuntime::makeToolbox() {
    if (toolbox_) toolbox_->cancel();
    toolbox_.reset();
    if (root_.isEmpty()) return;
    toolbox_ = std::make_shared<HVAIToolbox>(root_, workspaceToolID_.isEmpty() ? projectID_ : workspaceToolID_, sessionID_);
    std::weak_ptr<HVProjectAIRuntime> weak = weak_from_this();
    toolbox_->setBridge([weak](const QString& tool, const QVariantMap& arguments, HVAIToolBridgeReply reply) {
        // The bridge is looked up at the time of the call through a weak reference. If the run
        // loop is gone or has no bridge, the tool still gets an answer, an error, instead of
        // waiting for one.
        auto self = weak.lock();
        if (!self || !self->bridge_) return reply(std::nullopt, AIError(QStringLiteral("当前会话没有可用的编辑器连接。")));
        self->bridge_(tool, arguments, [reply](const std::optional<QVariantMap>& result, const fw::Error& error) { reply(result, error); });
    });
}

// Refused without a project and while a run is active, since the run could change the same files.
// Without a toolbox one is created on the spot, with the session name "undo" if no session is
// bound. It gets no editor bridge.
void HVProjectAIRuntime::undo(ResultCompletion completion) {
    if (root_.isEmpty()) return completion(std::nullopt, AIError(QStringLiteral("普通会话没有项目修改可撤回")));
    if (running_) return completion(std::nullopt, AIError(QStringLiteral("请先停止当前任务再撤回。")));
    if (!toolbox_) {
        toolbox_ = std::make_shared<HVAIToolbox>(root_, workspaceToolID_.isEmpty() ? projectID_ : workspaceToolID_,
                                                 sessionID_.isEmpty() ? QStringLiteral("undo") : sessionID_);
    }
    toolbox_->undo([completion](std::optional<QVariantMap> result, fw::Error error) { completion(result, error); });
}

// Applies a permission preset to the bound session. It fails without a session, during a run, or
// when the policy rejects the preset or paths; in that last case buildAllowed_ has already been
// cleared for a project session.
bool HVProjectAIRuntime::configurePermissionPreset(const QString& preset, const QStringList& paths, fw::Error* error) {
    if (sessionID_.isEmpty()) {
        fw::fail(error, AIError(QStringLiteral("请先打开会话")));
        return false;
    }
    if (running_) {
        fw::fail(error, AIError(QStringLiteral("请先停止当前任务再修改权限")));
        return false;
    }
    if (!policy_) makePolicy();
    if (!root_.isEmpty()) {
        pendingWorkspacePreset_.reset();
        buildAllowed_ = false;
    }
    if (!policy_->configurePreset(preset, QVariant(paths), sessionID_, error)) return false;
    // A session without a project remembers the preset separately as well, and promptEnvironment()
    // reports that value before the policy's own.
    if (root_.isEmpty()) pendingWorkspacePreset_ = preset;
    // An upload target approved earlier is forgotten along with the former preset.
    approvedUploadTarget_.reset();
    return true;
}

void HVProjectAIRuntime::setInteractionMode(const QString& mode) {
    // Any value other than "develop" becomes "ask", so an unknown mode ends up in the more limited
    // one. send() copies the mode into requestMode_, which the tool lists read, so a change during
    // a run leaves that run's mode as it is.
    interactionMode_ = mode == QLatin1String("develop") ? QStringLiteral("develop") : QStringLiteral("ask");
}

void HVProjectAIRuntime::revokePermission(const std::optional<QString>& reason) {
    // Read before the fields are cleared. The event goes out only if there was a build permission
    // or a policy to lose, which keeps repeated calls quiet.
    const bool held = buildAllowed_ || policy_;
    pendingWorkspacePreset_.reset();
    approvedUploadTarget_.reset();
    buildAllowed_ = false;
    if (policy_) policy_->revoke();
    policy_.reset();
    if (held)
        emitEvent({{"type", "permission_revoked"}, {"preset", "assisted"}, {"reason", reason.value_or(QStringLiteral("会话权限已撤销"))}});
}

// MARK: - Events and checkpoints

QVariantList HVProjectAIRuntime::publicMessages() const {
    // System messages are left out because the run loop builds its own: send() takes none from the
    // history and nextRound() rewrites them.
    QVariantList out;
    for (const QVariant& m : messages_)
        if (Str(m.toMap(), QStringLiteral("role")) != QLatin1String("system")) out.append(m);
    return out;
}

// Passes an event to the owner and saves a checkpoint where its type calls for one. The table of
// running tools is updated first, so that checkpoint already shows the call as started or
// finished.
void HVProjectAIRuntime::emitEvent(const HVAIRunEvent& event) {
    const QString type = Str(event, QStringLiteral("type"));
    const QString id = Str(event, QStringLiteral("id"));
    if (type == QLatin1String("tool_started") && event.contains(QStringLiteral("id"))) {
        const QString name = Str(event, QStringLiteral("name"));
        // A started call counts as "outcomeUnknown" until its result arrives. If the process ends
        // in between, the last checkpoint tells a later run that the call may have had effects.
        activeToolRecords_.insert(id, QVariantMap{{"id", id}, {"name", name.isEmpty() ? QStringLiteral("tool") : name}, {"state", "outcomeUnknown"}});
    } else if (type == QLatin1String("tool_result") && event.contains(QStringLiteral("id"))) {
        activeToolRecords_.remove(id);
    }
    HVAIBackgroundUpdate(backgroundToken_, event);
    if (event_) event_(event);
    // Events after the end of a run are still delivered, but no checkpoint is derived from them.
    if (!running_) return;
    static const QSet<QString>& durable = *new QSet<QString>{"assistant_start", "tool_started", "tool_result", "waiting_approval"};
    static const QSet<QString>& throttled = *new QSet<QString>{"text", "analysis_summary", "tool_progress"};
    if (durable.contains(type)) checkpoint(true);
    else if (throttled.contains(type)) checkpoint(false);
}

// Sends a snapshot of the run to the owner. It goes through event_ directly and not through
// emitEvent(), so a checkpoint doesn't count as an event of the run.
void HVProjectAIRuntime::checkpoint(bool durable) {
    if (checkpointRunID_.isEmpty() || !event_) return;
    const double now = fw::SystemUptime();
    // Frequent events save at most once in two seconds. After a save at 100.0, text at 101.5 is
    // skipped and text at 102.0 is saved. A time of 0 means no save yet in this run, so the first
    // one passes.
    if (!durable && now - checkpointTime_ < 2.0 && checkpointTime_ > 0) return;
    checkpointTime_ = now;
    QVariantList list = publicMessages();
    // The answer still streaming is not in messages_ yet, so its present text is added to the
    // copy, followed by the queued user messages. Without these an interrupted run would lose
    // both.
    if (response_ && !response_->isEmpty())
        list.append(QVariantMap{{"role", "assistant"},
                                {"content", *response_},
                                {"messageID", responseMessageID_.isEmpty() ? fw::UUID::string() : responseMessageID_},
                                {"timestamp", responseTimestamp_ > 0 ? responseTimestamp_ : fw::TimeIntervalSince1970()}});
    list.append(queuedUsers_);
    // The sequence number rises by one with each snapshot of a run, which lets a reader tell the
    // newest apart. Once running_ is false, the state comes from checkpointState_, set by
    // finish().
    QVariantMap record{{"schema", 1},
                       {"runID", checkpointRunID_},
                       {"sequence", ++checkpointSequence_},
                       {"savedAt", fw::TimeIntervalSince1970()},
                       {"active", running_},
                       {"state", running_ ? QStringLiteral("running") : checkpointState_.value_or(QStringLiteral("interrupted"))},
                       {"messages", list},
                       {"pendingTools", QVariantList(activeToolRecords_.values())},
                       {"rounds", rounds_},
                       {"receivedBytes", receivedBytes_},
                       {"agentDiagnostics", diagnostics()},
                       {"recoveryMode", "readOnlyReview"}};
    event_({{"type", "checkpoint"}, {"checkpoint", record}, {"durable", durable}});
}

// Returns the collected counters together with values held in other fields. It works on a copy, so
// the extra keys don't enter agentDiagnostics_.
QVariantMap HVProjectAIRuntime::diagnostics() const {
    QVariantMap d = agentDiagnostics_;
    d.insert(QStringLiteral("schema"), 1);
    d.insert(QStringLiteral("contextPolicyVersion"), 276);
    const QString build = fw::AppPaths::bundleBuildVersion();
    d.insert(QStringLiteral("appBuild"), build.isEmpty() ? QStringLiteral("unknown") : build);
    const QVariant protocol = connection_.value(QStringLiteral("protocol"));
    const QVariant model = connection_.value(QStringLiteral("model"));
    d.insert(QStringLiteral("protocol"), fw::IsString(protocol) ? protocol.toString() : QStringLiteral("unknown"));
    d.insert(QStringLiteral("model"), fw::IsString(model) ? model.toString() : QStringLiteral("unknown"));
    d.insert(QStringLiteral("recoveryAttempts"), recoveryCount_);
    d.insert(QStringLiteral("recoveriesWithAppliedChange"), recoveryRecoveredCount_);
    d.insert(QStringLiteral("rounds"), rounds_);
    d.insert(QStringLiteral("repeatedObservations"), stagnantCalls_);
    // Written back through toLongLong(), which turns a missing counter into 0, so the key is
    // present in each report.
    d.insert(QStringLiteral("preExecutionEvidenceReuses"), agentDiagnostics_.value(QStringLiteral("preExecutionEvidenceReuses")).toLongLong());
    d.insert(QStringLiteral("terminalReadCacheHits"), agentDiagnostics_.value(QStringLiteral("terminalReadCacheHits")).toLongLong());
    return d;
}

// MARK: - Ending a run

void HVProjectAIRuntime::fail(const std::optional<QString>& message) {
    // An absent or empty message is replaced by a general one. The error event goes out before
    // finish(), whose "done" closes the event sequence of the run.
    const QString text = message && !message->isEmpty() ? *message : QStringLiteral("请求失败");
    emitEvent({{"type", "error"}, {"message", text}});
    finish(QStringLiteral("interrupted"), text);
}

// Stops work beyond this object too: child tasks, sandbox commands, MCP requests and a workspace
// operation behind the bridge. These steps also run when no run is active; finish() then does
// nothing.
void HVProjectAIRuntime::stop() {
    // Only a parent cancels child tasks. A child run has none of its own to stop.
    if (!childKind_) HVAISubtasks::shared().cancelParent(sessionID_);
    if (!sessionID_.isEmpty()) HVAIZIVRuntime::shared().cancelCommands(sessionID_);
    if (MCP().cancelSession && !sessionID_.isEmpty()) MCP().cancelSession(sessionID_);
    if (projectID_ == QLatin1String("general") && bridge_) bridge_(QStringLiteral("cancel_workspace"), {}, [](auto, auto) {});
    if (policy_) policy_->clearReviewedPlans();
    finish(QStringLiteral("stopped"), kStopNotice);
}

void HVProjectAIRuntime::finish(const QString& state, const std::optional<QString>& message) {
    // Makes ending a run a one-time step. Cancelling below can lead back here, and a second "done"
    // for the same run must not be sent.
    if (!running_) return;
    // A captured picture waiting for the next request takes precedence over the one being sent.
    // Whichever is found gets a closing stage, unless the run completed.
    const QString capture = pendingVuzeCaptureID_.isEmpty() ? currentVuzeCaptureID_ : pendingVuzeCaptureID_;
    if (!capture.isEmpty() && state != QLatin1String("completed"))
        emitEvent({{"type", "vuze_capture_status"}, {"captureID", capture}, {"stage", state == QLatin1String("stopped") ? "cancelled" : "failed"}});
    pendingVuzeCaptureID_.clear();
    currentVuzeCaptureID_.clear();
    if (!usageRequestID_.isEmpty()) HVAIUsageStore::shared().finish(usageRequestID_, state);
    usageRequestID_.clear();
    pendingVuzeImage_.reset();
    // Cleared before the cancel calls below, so callbacks they set off find the run ended. From
    // here on emitEvent() makes no checkpoints; the last one is requested explicitly further down.
    running_ = false;
    if (state != QLatin1String("completed") && projectID_ == QLatin1String("general") && bridge_)
        bridge_(QStringLiteral("cancel_workspace"), {}, [](auto, auto) {});
    checkpointState_ = state;
    if (state != QLatin1String("completed") && policy_) policy_->clearReviewedPlans();
    // Raised so that callbacks and summary steps still carrying the old number no longer match
    // this run loop.
    ++generation_;
    if (transport_) transport_->cancel();
    if (toolbox_) toolbox_->cancel();
    if (webTools_) webTools_->cancel();
    webTools_.reset();
    if (readOnlyBrowser_) readOnlyBrowser_->cancel();
    readOnlyBrowser_.clear();
    if (classDumpCancel_) classDumpCancel_->store(true);
    classDumpCancel_.reset();
    // Text received before an interruption is kept as an assistant message. If it is a copied
    // context marker rather than an answer, the fallback text takes its place.
    if (response_ && !response_->isEmpty()) {
        messages_.append(QVariantMap{{"role", "assistant"},
                                     {"content", IsContextArtifact(*response_) ? ContextArtifactFallback() : *response_},
                                     {"messageID", responseMessageID_.isEmpty() ? fw::UUID::string() : responseMessageID_},
                                     {"timestamp", responseTimestamp_ > 0 ? responseTimestamp_ : fw::TimeIntervalSince1970()}});
    }
    response_.reset();
    // Close every call of the transcript that has no answer, so a later run
    // inspects instead of replaying side effects.
    QSet<QString> answered;
    for (const QVariant& m : messages_) {
        const QVariantMap message = m.toMap();
        if (Str(message, QStringLiteral("role")) == QLatin1String("tool")) answered.insert(Str(message, QStringLiteral("tool_call_id")));
    }
    QSet<QString> current;
    for (const QVariant& c : calls_) current.insert(ID(c.toMap()));
    QVariantList closing;
    for (const QVariant& m : messages_) {
        for (const QVariant& c : fw::Arr(m.toMap(), QStringLiteral("tool_calls"))) {
            const QString id = ID(c.toMap());
            if (answered.contains(id)) continue;
            answered.insert(id);
            // Separates calls that were still queued from those that may have acted. If a round
            // holds A, B and C, A is answered and B is in toolStarts_, then B is closed as
            // "outcomeUnknown" and C as "notExecuted".
            const bool never = current.contains(id) && !toolStarts_.contains(id) && !activeToolRecords_.contains(id);
            const QVariantMap outcome =
                never ? QVariantMap{{"state", "notExecuted"}, {"replayed", false},
                                    {"advice", "This queued call never started. No output exists; request it only if still needed."}}
                      : QVariantMap{{"state", "outcomeUnknown"}, {"replayed", false},
                                    {"advice", "No durable result. Inspect live state before further side effects."}};
            closing.append(QVariantMap{{"role", "tool"}, {"tool_call_id", id}, {"content", RunProgressJSON(outcome)}});
        }
    }
    // Appended after the loop, because adding to messages_ while walking through it would disturb
    // the iteration.
    messages_.append(closing);
    agentDiagnostics_.insert(QStringLiteral("terminalState"), state.isEmpty() ? QStringLiteral("unknown") : state);
    agentDiagnostics_.insert(QStringLiteral("completedAfterRecovery"), state == QLatin1String("completed") && recoveryCount_ > 0 ? 1 : 0);
    // Queued user messages follow the closing tool answers. Placed earlier, they would stand
    // between a call and its answer.
    drainQueuedUsers();
    emitEvent({{"type", "agent_diagnostics"}, {"statistics", diagnostics()}});
    // Saved after the transcript is closed, so the stored state has no unanswered call and shows
    // the final state instead of "running".
    checkpoint(true);
    if (message && !message->isEmpty()) emitEvent({{"type", "status"}, {"message", *message}});
    drainChildResults();
    // Sent after status, diagnostics and child results, so its message list is the complete
    // transcript. The background token is released only afterwards, since emitEvent() still
    // reports to it.
    emitEvent({{"type", "done"},
          {"state", state},
          {"message", message.value_or(QString())},
          {"messages", publicMessages()},
          {"backgroundResumable", backgroundInterrupted_ && state == QLatin1String("interrupted") ? 1 : 0}});
    HVAIBackgroundEnd(backgroundToken_, state == QLatin1String("completed"));
    backgroundToken_.clear();
}

void HVProjectAIRuntime::background() {
    // Remembered even without an active run; send() clears it. During a run, a later transport
    // error then counts as an interruption by the background, and "done" can report the run as
    // resumable.
    enteredBackground_ = true;
    if (!running_) return;
    checkpoint(true);
    emitEvent({{"type", "status"}, {"message", HVAIBackgroundStatus() + QStringLiteral(" · 系统允许期间继续处理")}});
}

// MARK: - Run start

QVariantMap HVProjectAIRuntime::promptEnvironment() const {
    // Starts from the values fixed by send() and overlays those that can change during a run,
    // namely permission, background status and text budget. It is therefore read anew for each
    // prompt.
    QVariantMap env = promptEnvironment_;
    env.insert(QStringLiteral("permission"),
               QVariantMap{{"preset", pendingWorkspacePreset_ ? *pendingWorkspacePreset_ : policy_ ? policy_->preset() : QStringLiteral("assisted")},
                           {"lifetime", "current_session"},
                           {"expiresAt", 0}});
    env.insert(QStringLiteral("backgroundStatus"), HVAIBackgroundStatus());
    env.insert(QStringLiteral("contextPolicy"), QVariantMap{{"version", 276},
                                                            {"textBudgetKiB", HVAIContextProjection::budgetKiB()},
                                                            {"unit", "KiB"},
                                                            {"modelTokenWindowKnown", false}});
    return env;
}

// Starts a run on the given history. It refuses while one is active, resets the counters and
// evidence of the previous run, rebuilds messages_ and enters nextRound(). Two cases end before
// any request: a question answered locally by the persona check and a connection without a model.
void HVProjectAIRuntime::send(const QVariantList& transcriptIn, const QString& session) {
    if (running_) {
        emitEvent({{"type", "error"}, {"message", QStringLiteral("请等待当前任务或先停止。")}});
        return;
    }
    loadedToolNames_.reset();
    pendingVuzeImage_.reset();
    pendingVuzeCaptureID_.clear();
    currentVuzeCaptureID_.clear();
    recoveryAttempted_ = recoveryNeeded_ = false;
    recoveryCount_ = recoveryRecoveredCount_ = lastRecoveryRound_ = 0;
    agentDiagnostics_.clear();
    lastProjectedMessages_.clear();
    // The projection object survives from run to run of the same session and is replaced when the
    // session changes, so what it holds never mixes two sessions.
    if (!sessionProjection_ || projectionSession_ != session) {
        sessionProjection_ = std::make_unique<HVAIContextSessionProjection>();
        projectionSession_ = session;
    }
    requestTranscriptCount_ = 0;
    taskMemoryInFlight_ = taskMemoryNoProgress_ = false;
    taskMemorySummaryRequests_ = taskMemoryAttemptedCount_ = taskMemoryLastCompactionRound_ = 0;
    taskMemoryBytesBefore_ = 0;
    readCoverage_.clear();
    readCoverageOrder_.clear();
    terminalReadCoverage_.clear();
    observations_.clear();
    observationPaths_.clear();
    outcomePaths_.clear();
    observationOrder_.clear();
    outcomeOrder_.clear();
    outcomeObservations_.clear();
    evidenceLineHashes_.clear();
    evidenceLineOrder_.clear();
    repeatWindow_ = 0;
    progressEvidence_.clear();
    queuedUsers_.clear();
    guardCalls_ = stagnantCalls_ = 0;
    loopWarningSent_ = backgroundInterrupted_ = enteredBackground_ = false;
    completedCalls_.clear();

    // Set before the early exits below, because finish() returns at once when no run is active and
    // the owner would then wait for a "done" that never comes.
    running_ = true;
    ++generation_;
    rounds_ = toolCount_ = receivedBytes_ = 0;
    started_ = fw::SystemUptime();
    checkpointRunID_ = fw::UUID::string();
    checkpointSequence_ = 0;
    checkpointTime_ = 0;
    checkpointState_.reset();
    activeToolRecords_.clear();

    QVariantList transcript = transcriptIn;
    // Just the last message decides whether this is a recovery run. Such a run is forced into
    // "ask" mode further down, whatever mode the user chose.
    recoveryReadOnly_ = !transcript.isEmpty() && fw::Flag(transcript.last().toMap(), QStringLiteral("localRecovery"));
    attachmentReferences_.clear();
    for (const QVariant& m : transcript) {
        const QVariantMap message = m.toMap();
        if (Str(message, QStringLiteral("role")) != QLatin1String("user")) continue;
        const QVariant refs = message.value(QStringLiteral("localAttachmentReferences"));
        if (refs.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap map = refs.toMap();
        // References of all user messages are merged. If the same key occurs twice, the later
        // message wins.
        for (auto it = map.cbegin(); it != map.cend(); ++it) attachmentReferences_.insert(it.key(), it.value());
    }
    // Folders granted on the mounted-folders page are readable too.
    for (const QVariant& v : HVAIDirectoryRegistry::entries()) {
        const QVariantMap entry = v.toMap();
        if (fw::Flag(entry, QStringLiteral("available")))
            attachmentReferences_.insert(QStringLiteral("mount:") + Str(entry, QStringLiteral("directoryGrant")), entry);
    }

    messages_.clear();
    // Approvals belong to a session, so a different one starts with a new policy, created a few
    // lines below.
    if (session != sessionID_) revokePermission(QStringLiteral("会话已切换，已恢复逐次批准"));
    sessionID_ = session;
    if (!session.isEmpty()) HVAIZIVRuntime::shared().configureProject(root_, session);
    response_.reset();
    if (!policy_) makePolicy();

    // A connection set for the next run takes precedence over the project's effective one. With
    // neither, the map is empty and the model check below ends the run with a message.
    connection_ = nextConnection_ ? *nextConnection_ : HVAIConnections::effectiveForProject(projectID_).value_or(QVariantMap());
    requestMode_ = recoveryReadOnly_ ? QStringLiteral("ask") : interactionMode_.isEmpty() ? QStringLiteral("develop") : interactionMode_;
    toolStarts_.clear();
    // Taken once per run, so changing the persona while a run is active doesn't alter its later
    // rounds.
    personaSnapshot_ = HVAIPersonaStore::shared().snapshot();

    const QVariantList withMetadata = HVAIMessageMetadata(transcript, std::nullopt);
    if (const auto answer = HVAIPersonaEngine::selfCheckResponse(transcript, personaSnapshot_, connection_)) {
        for (const QVariant& m : withMetadata) {
            const QString role = Str(m.toMap(), QStringLiteral("role"));
            if (role == QLatin1String("user") || role == QLatin1String("assistant") || role == QLatin1String("tool")) messages_.append(m);
        }
        responseMessageID_ = fw::UUID::string();
        responseTimestamp_ = fw::TimeIntervalSince1970();
        // The text is placed in response_ as if it had been streamed, and finish() then moves it
        // into the transcript. The regular ending is used without contacting the model.
        response_ = *answer;
        emitEvent({{"type", "assistant_start"}, {"messageID", responseMessageID_}, {"timestamp", responseTimestamp_}, {"localSelfCheck", true}});
        emitEvent({{"type", "status"}, {"message", QStringLiteral("本地人设自检 · 仅确认配置与选中状态，未请求模型")}});
        emitEvent({{"type", "text"}, {"text", *answer}, {"localSelfCheck", true}});
        finish(QStringLiteral("completed"), std::nullopt);
        return;
    }
    if (connection_.isEmpty() || Str(connection_, QStringLiteral("model")).isEmpty()) {
        // The history is copied before failing, because "done" carries messages_. With an empty
        // list the owner would receive a transcript without the earlier conversation.
        for (const QVariant& m : withMetadata)
            if (Str(m.toMap(), QStringLiteral("role")) != QLatin1String("system")) messages_.append(m);
        fail(QStringLiteral("请先在 AI 设置中选择连接并填写模型 ID。"));
        return;
    }
    if (HVAIToolRegistry::enabled(QStringLiteral("memory"))) {
        fw::Error error;
        HVAIAgentContext::compact(transcript, root_, session, &error);
        // A failed local summary is only reported. The run goes on with the full transcript.
        if (!error.isNull()) emitEvent({{"type", "status"}, {"message", QStringLiteral("本地摘要未保存；完整会话仍保留，上下文保护继续生效。")}});
    }
    // The release and build the bundle names, as the about page shows them.
    const QString version = fw::AppPaths::bundleShortVersion(), build = fw::AppPaths::bundleBuildVersion();
    promptEnvironment_ = {{"app", "Lumbra"},
                          {"version", version.isEmpty() ? QStringLiteral("unknown") : version},
                          {"build", build.isEmpty() ? QStringLiteral("unknown") : build},
                          {"os", QSysInfo::prettyProductName()},
                          {"hasProject", root_.isEmpty() ? 0 : 1},
                          {"mode", requestMode_},
                          {"model", Str(connection_, QStringLiteral("model"))},
                          {"protocol", Str(connection_, QStringLiteral("protocol"))},
                          {"recoveryReadOnly", recoveryReadOnly_},
                          {"attachmentReferenceCount", qint64(HVAIToolValidReferences(attachmentReferences_).size())}};
    developerPromptIndex_ = 0;
    // Reserves index 0 for the developer prompt, which nextRound() writes in each round.
    // agentContextIndex_ at -1 means that no second system message exists yet.
    messages_.append(QVariantMap{{"role", "system"}, {"content", ""}});
    agentContextIndex_ = -1;
    if (recoveryReadOnly_) transcript = HVAIRecoveryTranscript(transcript);
    for (const QVariant& m : HVAIMessageMetadata(transcript, std::nullopt)) {
        // System messages of a stored transcript, like any other role, are not taken over. The
        // prompt of this run is the one that counts.
        const QString role = Str(m.toMap(), QStringLiteral("role"));
        if (role == QLatin1String("user") || role == QLatin1String("assistant") || role == QLatin1String("tool")) messages_.append(m);
    }
    // Progress evidence and evidence seeding from the history.
    QMap<QString, QVariantMap> callsByID;
    // A tool result names its call only by ID, so this table gives back the tool name and
    // arguments needed to judge old results.
    for (const QVariant& m : messages_)
        for (const QVariant& c : fw::Arr(m.toMap(), QStringLiteral("tool_calls"))) callsByID.insert(ID(c.toMap()), c.toMap());
    // Milestones are collected from the whole history, but only the newest 512 messages feed the
    // repetition check. With 600 messages, observation starts at index 88.
    const qsizetype seedFrom = std::max<qsizetype>(0, messages_.size() - 512);
    for (qsizetype i = 0; i < messages_.size(); ++i) {
        const QVariantMap message = messages_[i].toMap();
        if (Str(message, QStringLiteral("role")) != QLatin1String("tool")) continue;
        const QVariant parsed = fw::JSON::read(Str(message, QStringLiteral("content")).toUtf8());
        const auto call = callsByID.constFind(Str(message, QStringLiteral("tool_call_id")));
        // Skips answers that are not JSON objects and those whose call is no longer in the
        // transcript.
        if (parsed.typeId() != QMetaType::QVariantMap || call == callsByID.cend()) continue;
        const QVariantMap result = parsed.toMap();
        if (!result.contains(QStringLiteral("error")) && RunProgressMilestone(*call, result)) {
            progressEvidence_.append(QVariantMap{{"tool", Name(*call)},
                                                 {"result_ref", QStringLiteral("result:") + ID(*call)},
                                                 {"facts", RunProgressFacts(result)}});
            while (progressEvidence_.size() > 8) progressEvidence_.removeFirst();
        }
        if (i >= seedFrom) observeCall(*call, result, false);
    }
    // Observing the history must not count towards the guardCalls_ threshold at which recordCall()
    // pauses a run.
    guardCalls_ = 0;
    makeToolbox();
    transport_ = HVAITransport::create();
    std::weak_ptr<HVProjectAIRuntime> weak = weak_from_this();
    backgroundToken_ = HVAIBackgroundBegin([weak](const QString& reason) {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        // Set before finish(), whose "done" event reads it to report whether the run can be
        // resumed. The weak reference covers a run loop released before the system calls back.
        self->backgroundInterrupted_ = true;
        self->finish(QStringLiteral("interrupted"), reason);
    });
    nextRound();
}

// MARK: - Tools of a round

QStringList HVProjectAIRuntime::attachedIDs(const char* key) const { return fw::Strings(toolContext().value(QLatin1String(key))); }

QVariantMap HVProjectAIRuntime::toolContext() const {
    // The agent tools' availability record, with what the services lent to
    // the run loop add (MCP tools of the session, a paired VUZE plugin, the
    // attached inputs) and whether the remote workspace drives the run.
    QVariantMap context = HVAIToolContext(root_, sessionID_, attachmentReferences_, bool(bridge_), bool(approval_), readOnlyTurn());
    const NeighbourServices& n = Neighbours();
    if (n.vuzeContext) {
        // An empty report means that no context is available for the session. The capabilities are
        // then an empty map and the touch flag comes out false.
        const auto report = n.vuzeContext(sessionID_);
        context.insert(QStringLiteral("vuzeContextAvailable"), report.has_value());
        const QVariantMap capabilities = report ? fw::Dict(*report, QStringLiteral("capabilities")) : QVariantMap();
        context.insert(QStringLiteral("vuzeTouchAvailable"), fw::Flag(capabilities, QStringLiteral("touchGestures")));
    }
    if (n.vuzeLive) context.insert(QStringLiteral("vuzeLiveAvailable"), n.vuzeLive(sessionID_));
    if (n.attachedInputs) {
        const QVariantMap inputs = n.attachedInputs(attachmentReferences_);
        for (const char* key : {"binaryIDs", "ipaIDs", "headerIDs"})
            context.insert(QLatin1String(key), QVariant(fw::Strings(inputs.value(QLatin1String(key)))).toList());
    }
    context.insert(QStringLiteral("remoteExecution"), remoteExecution_);
    return context;
}

// Gathers the declarations that could apply to this session and mode. The list is deliberately
// wide: availableSchemas() passes it through the registry, which drops what the context doesn't
// support. A connection with tools turned off gets none at all.
QVariantList HVProjectAIRuntime::candidateSchemas(const QVariantMap& context) const {
    if (!HVAIToolsAllowed(connection_)) return {};
    const bool readOnlyTurn = recoveryReadOnly_ || requestMode_ == QLatin1String("ask");
    QVariantList list{HVAIDevelopmentGuideSchema(), HVAIContextProjection::schema(), HVAITaskPlanSchema()};
    auto add = [&list](const QString& name) {
        if (const auto d = HVAIRuntimeDeclaration(name)) list.append(*d);
    };
    if (AppActions().schemas) list.append(AppActions().schemas(readOnlyTurn));
    list.append(HVAIAppControlSchemas(readOnlyTurn));
    // Project management is offered in the "general" conversation only. A recovery run gets none
    // of it, and "ask" mode keeps just the listing.
    if (!recoveryReadOnly_ && projectID_ == QLatin1String("general")) {
        add(QStringLiteral("list_projects"));
        if (requestMode_ != QLatin1String("ask"))
            for (const char* n : {"create_project", "clone_project", "select_project"}) add(QLatin1String(n));
    }
    const NeighbourServices& n = Neighbours();
    if (!fw::Arr(context, QStringLiteral("binaryIDs")).isEmpty() && n.binarySchemas) list.append(n.binarySchemas());
    if (HVAIWebTools::enabled()) list.append(HVAIWebTools::schemas());
    if (!root_.isEmpty()) {
        const QStringList& readOnly = HVAIToolbox::readOnlyToolNames();
        // In "ask" mode the toolbox contributes only the names it marks as read-only.
        for (const QVariant& d : HVAIToolbox::schemas())
            if (requestMode_ != QLatin1String("ask") || readOnly.contains(Str(d.toMap(), QStringLiteral("name")))) list.append(d);
    }
    // Exporting is withheld from a recovery run, while reading headers that already exist remains
    // possible.
    if (!recoveryReadOnly_ && !fw::Arr(context, QStringLiteral("ipaIDs")).isEmpty() && n.classDumpExecute) add(QStringLiteral("classdump_export"));
    if (!fw::Arr(context, QStringLiteral("headerIDs")).isEmpty() && n.classDumpRead) add(QStringLiteral("classdump_headers"));
    if (!HVAIAgentContext::skills(root_).isEmpty()) add(QStringLiteral("agent_skill_read"));
    // The Linux runtime's declarations (the registry keeps them only while
    // the sandbox is available to this session).
    list.append(HVAIZIVExecuteSchema());
    list.append(HVAIZIVImportSchema());
    list.append(HVAIZIVExportSchema());
    QVariantList sandbox = HVAIZIVProcessSchemas();
    // The tool-set install and the analysis go right after the six process
    // tools, the rest at the end.
    if (const auto published = SandboxSchemas()) {
        // An insertion index that requires six entries in the list already. It moves on with each
        // insertion, so the two tools keep their published order: the first lands at 6, the second
        // at 7.
        qsizetype at = 6;
        for (const QVariant& d : *published) {
            const QString name = Str(d.toMap(), QStringLiteral("name"));
            if (name == QLatin1String("sandbox_install_tools") || name == QLatin1String("sandbox_reverse")) sandbox.insert(at++, d);
            else sandbox.append(d);
        }
    }
    for (const QVariant& d : sandbox) {
        // No screenshot of a local page for a model that takes no images.
        if (Str(d.toMap(), QStringLiteral("name")) == QLatin1String("sandbox_browser") && !HVAIImagesAllowed(connection_))
            list.append(WithEnum(d.toMap(), QStringLiteral("operation"), [](QVariantList& values) { values.removeAll(QStringLiteral("screenshot")); }));
        else
            list.append(d);
    }
    // Child runs don't get this tool, so a child can't start children of its own.
    if (!childKind_ && !root_.isEmpty()) add(QStringLiteral("subtask_task"));
    if (MCP().schemas) list.append(MCP().schemas(sessionID_));
    if (HVAIWebTools::enabled()) {
        if (auto browse = HVAIRuntimeDeclaration(QStringLiteral("web_browse"))) {
            // The base declaration lacks the actions that operate a page. They are added only in a
            // turn that may change things, and screenshots only for a model that accepts images.
            if (!readOnlyTurn)
                for (const char* action : {"click", "type", "select"}) *browse = WithEnumValue(*browse, QStringLiteral("action"), QLatin1String(action));
            if (HVAIImagesAllowed(connection_)) *browse = WithEnumValue(*browse, QStringLiteral("action"), QStringLiteral("screenshot"));
            list.append(*browse);
        }
    }
    add(QStringLiteral("agent_memory_append"));
    add(QStringLiteral("agent_memory_read"));
    add(QStringLiteral("agent_build_tasks"));
    add(QStringLiteral("remote_workspace_status"));
    if (fw::Flag(context, QStringLiteral("vuzeContextAvailable")) && n.vuzeEnqueue) add(QStringLiteral("vuze_current_context"));
    if (fw::Flag(context, QStringLiteral("vuzeLiveAvailable")) && n.vuzeEnqueue) {
        add(QStringLiteral("vuze_live_read"));
        if (auto sensitive = HVAIRuntimeDeclaration(QStringLiteral("vuze_sensitive_read"))) {
            if (HVAIImagesAllowed(connection_)) *sensitive = WithEnumValue(*sensitive, QStringLiteral("operation"), QStringLiteral("capture_screen"));
            list.append(*sensitive);
        }
        // Control of the live session needs "develop" mode and a run that is not a recovery. The
        // gesture operation additionally depends on the touch capability in the session's report.
        if (!recoveryReadOnly_ && requestMode_ != QLatin1String("ask")) {
            if (auto control = HVAIRuntimeDeclaration(QStringLiteral("vuze_control"))) {
                if (fw::Flag(context, QStringLiteral("vuzeTouchAvailable"))) *control = WithEnumValue(*control, QStringLiteral("operation"), QStringLiteral("gesture"));
                list.append(*control);
            }
        }
    }
    if (n.isolationSchemas) list.append(n.isolationSchemas());
    if (!attachmentReferences_.isEmpty() && n.readAttachment) add(QStringLiteral("read_attachment"));
    return list;
}

// Applies the registry to the candidates and, for a child run, the fixed allow list of its kind.
// The allow list comes last, so a child never has more tools than its parent's rules would let
// through.
QVariantList HVProjectAIRuntime::availableSchemas() const {
    const QVariantMap context = toolContext();
    QVariantList list = candidateSchemas(context);
    if (!fw::Arr(context, QStringLiteral("binaryIDs")).isEmpty() && Neighbours().obfuscationSchemas) list.append(Neighbours().obfuscationSchemas());
    const QVariantList kept = HVAIToolRegistry::schemas(list, context);
    if (!childKind_) return kept;
    const QSet<QString>& allow = *childKind_ == QLatin1String("build") ? kBuildChildTools : kAnalysisChildTools;
    QVariantList out;
    for (const QVariant& d : kept)
        if (allow.contains(Str(d.toMap(), QStringLiteral("name")))) out.append(d);
    return out;
}

// Declares only part of the tools when lazy loading is on: those already loaded plus what
// HVAISelectRequestTools adds. Child runs get their list in full, since it is short already.
QVariantList HVProjectAIRuntime::requestSchemas() {
    const QVariantList available = availableSchemas();
    if (!HVAILazyToolsEnabled() || childKind_ || available.isEmpty()) return available;
    if (!loadedToolNames_) loadedToolNames_ = QSet<QString>();
    if (loadedToolNames_->contains(QStringLiteral("binary_obfuscation_scan"))) loadedToolNames_->insert(QStringLiteral("binary_inspect"));
    // A tool called anywhere in the transcript counts as loaded, so the model keeps the
    // declaration of what it has used, also after a restart from stored history.
    for (const QVariant& m : messages_)
        for (const QVariant& c : fw::Arr(m.toMap(), QStringLiteral("tool_calls")))
            if (fw::IsString(c.toMap().value(QStringLiteral("name")))) loadedToolNames_->insert(Name(c.toMap()));
    const QVariantList kept = HVAIToolRegistry::schemas(HVAISelectRequestTools(available, *loadedToolNames_), toolContext());
    // The short list is usable only if search_tools survived the registry, as the model needs it
    // to reach the rest. If it is missing, the full list is sent.
    for (const QVariant& d : kept)
        if (Str(d.toMap(), QStringLiteral("name")) == QLatin1String("search_tools")) return kept;
    return available;
}

// MARK: - Rounds

QVariantList HVProjectAIRuntime::seenRanges() const {
    // Describes which lines of which files were already read: the eight newest records, newest
    // first, with up to six ranges each.
    QVariantList list;
    for (qsizetype i = readCoverageOrder_.size() - 1; i >= 0 && list.size() < 8; --i) {
        const QVariantMap record = fw::Dict(readCoverage_, readCoverageOrder_[i]);
        QList<qint64> lines;
        const QVariantMap map = fw::Dict(record, QStringLiteral("lines"));
        for (auto it = map.cbegin(); it != map.cend(); ++it) lines.append(it.key().toLongLong());
        // The map is ordered by its text keys, where "10" comes before "2". The numbers must be
        // sorted before neighbours can be joined.
        std::sort(lines.begin(), lines.end());
        QVariantList ranges;
        for (qsizetype j = 0; j < lines.size() && ranges.size() < 6;) {
            qsizetype k = j;
            while (k + 1 < lines.size() && lines[k + 1] == lines[k] + 1) ++k;
            ranges.append(QVariant(QVariantList{lines[j], lines[k]}));
            j = k + 1;
        }
        list.append(QVariantMap{{"path", Str(record, QStringLiteral("path"))},
                                {"version", record.value(QStringLiteral("version"))},
                                {"seen_line_ranges", ranges},
                                {"ranges_truncated", ranges.size() == 6 ? 1 : 0},
                                {"result_ref", record.value(QStringLiteral("ref"))}});
    }
    return list;
}

// Starts the next model request. Waiting user messages and child results are added first, at a
// point where each earlier call has its answer, so they can't separate a call from its result.
void HVProjectAIRuntime::nextRound() {
    drainQueuedUsers();
    drainChildResults();
    if (!running_) return;
    // After more than five stagnant calls the model is offered no tools, which leaves it to answer
    // from what it has. handleStream() checks calls against advertisedSchemas_, so one made anyway
    // is refused. The projection below still receives the full list.
    const bool synthesis = stagnantCalls_ > 5;
    const QVariantList schemas = requestSchemas();
    if (synthesis)
        agentDiagnostics_.insert(QStringLiteral("synthesisTurns"), agentDiagnostics_.value(QStringLiteral("synthesisTurns")).toLongLong() + 1);
    advertisedSchemas_ = synthesis ? QVariantList() : schemas;
    // A snapshot without this key counts as having the developer prompt turned on.
    const bool developer = !personaSnapshot_.contains(QStringLiteral("includeDeveloperPrompt")) ||
                           fw::Flag(personaSnapshot_, QStringLiteral("includeDeveloperPrompt"));
    const QString agentText =
        developer && HVAIToolRegistry::enabled(QStringLiteral("skills")) ? HVAIAgentContext::metadata(root_) : QString();
    // Keeps the agent context as one system message: replaced in place, removed when its text
    // becomes empty, or inserted right behind the developer prompt at index 1. Task memory doesn't
    // number system messages, so its references are unaffected by the shift.
    if (agentContextIndex_ >= 0 && agentContextIndex_ < messages_.size()) {
        if (agentText.isEmpty()) {
            messages_.removeAt(agentContextIndex_);
            agentContextIndex_ = -1;
        } else {
            messages_[agentContextIndex_] = QVariantMap{{"role", "system"}, {"content", agentText}};
        }
    } else if (!agentText.isEmpty()) {
        agentContextIndex_ = developerPromptIndex_ + 1;
        messages_.insert(agentContextIndex_, QVariantMap{{"role", "system"}, {"content", agentText}});
    }
    const QString prompt = HVAIDeveloperPrompt(promptEnvironment(), advertisedSchemas_);
    // Splits the prompt at the marker. The part before it goes into the system message, and the
    // environment snapshot behind it travels as a separate note for this request. Without a marker
    // the whole prompt is the stable part, and with the developer prompt off the snapshot is
    // dropped.
    const qsizetype marker = prompt.indexOf(QStringLiteral("【本轮环境快照】"));
    const QString stable = marker < 0 ? prompt : prompt.left(marker);
    const QString snapshotPart = marker < 0 || !developer ? QString() : prompt.mid(marker);
    const QString built = HVAIPersonaEngine::build(stable, personaSnapshot_, connection_);
    if (developerPromptIndex_ < messages_.size()) messages_[developerPromptIndex_] = QVariantMap{{"role", "system"}, {"content", built}};
    HVAIPersonaRecordRequestConnection(prompt, built, connection_);
    // True means that summary requests are under way and will call nextRound() again when done.
    // The check stands before the round counter, so the interrupted attempt doesn't count as a
    // round.
    if (prepareTaskMemory()) return;

    ++rounds_;
    QString lastUser;
    bool haveUser = false;
    for (qsizetype i = messages_.size() - 1; i >= 0; --i)
        if (Str(messages_[i].toMap(), QStringLiteral("role")) == QLatin1String("user")) {
            lastUser = Str(messages_[i].toMap(), QStringLiteral("content"));
            haveUser = true;
            break;
        }
    // If the user asked for repeated text, handleStream() leaves out its check for repeating
    // prose.
    requestedRepetition_ = haveUser && HVAIExplicitRepetitionRequest(lastUser);
    calls_.clear();
    // Present but empty means that a request is in flight. enqueueUserMessage() uses this to
    // choose between interrupting the model and waiting for a tool to finish.
    response_ = QString();
    pendingResponseText_.clear();
    contextArtifactDetected_ = false;
    streamCheckLength_ = 0;
    providerMetadata_.clear();
    responseMessageID_ = fw::UUID::string();
    responseTimestamp_ = fw::TimeIntervalSince1970();
    emitEvent({{"type", "assistant_start"}, {"round", rounds_}, {"messageID", responseMessageID_}, {"timestamp", responseTimestamp_}});

    QVariantList base;
    for (const QVariant& m : messages_) {
        const QVariantMap message = m.toMap();
        // Leaves out system messages without text, such as the slot reserved by send() when no
        // prompt was built for it.
        if (Str(message, QStringLiteral("role")) == QLatin1String("system") && Str(message, QStringLiteral("content")).isEmpty()) continue;
        base.append(m);
    }
    // These notes are part of this request alone. They never enter messages_, so they neither pile
    // up over the rounds nor appear in the stored transcript.
    QVariantList transient;
    if (!snapshotPart.isEmpty()) transient.append(QVariantMap{{"role", "user"}, {"content", texts::kEnvironmentNotePrefix + snapshotPart}});
    if (synthesis) transient.append(QVariantMap{{"role", "system"}, {"content", texts::kStagnationNotice}});
    // The recovery note is sent once and not again until recordCall() sees an applied change and
    // clears recoveryAttempted_. It is triggered by two stagnant calls or by a result that was
    // already visible.
    if ((stagnantCalls_ >= 2 || recoveryNeeded_) && !recoveryAttempted_) {
        recoveryNeeded_ = false;
        recoveryAttempted_ = true;
        ++recoveryCount_;
        lastRecoveryRound_ = rounds_;
        transient.append(QVariantMap{{"role", "user"}, {"content", texts::kRecoveryNote + QLatin1Char('\n') + RunProgressJSON(recoveryEvidence())}});
        if (!messages_.isEmpty()) {
            QVariantMap last = messages_.last().toMap();
            // Marks the point in the transcript at which the note was sent, as the note itself is
            // not stored.
            last.insert(QStringLiteral("localAgentRecovery"), true);
            messages_.last() = last;
        }
        emitEvent({{"type", "status"}, {"message", texts::kRecoveryStatus}});
        emitEvent({{"type", "agent_diagnostics"}, {"statistics", diagnostics()}});
    }
    // Reminds the model of milestones reached so far. From two stagnant calls on, the ranges it
    // has already read are listed as well.
    if (!progressEvidence_.isEmpty() || stagnantCalls_ >= 2) {
        QString note = texts::kProgressIndex;
        if (stagnantCalls_ >= 2) {
            note += texts::kRepetitionAddendum;
            if (!readCoverageOrder_.isEmpty()) note += QString(texts::kSeenRangesFormat).replace(QStringLiteral("%@"), RunProgressJSON(seenRanges()));
        }
        transient.append(QVariantMap{{"role", "user"}, {"content", note + QLatin1Char('\n') + RunProgressJSON(progressEvidence_)}});
    }
    const std::optional<QVariantMap> image = pendingVuzeImage_;
    // A picture is attached to one request and then forgotten. Its capture ID moves from pending
    // to current, so finish() can still report how the upload ended.
    pendingVuzeImage_.reset();
    currentVuzeCaptureID_ = image ? pendingVuzeCaptureID_ : QString();
    pendingVuzeCaptureID_.clear();
    vuzeUploadConfirmed_ = false;
    if (image) transient.append(QVariantMap{{"role", "user"}, {"content", texts::kScreenshotNote}, {"images", QVariantList{*image}}});
    QVariantMap statistics;
    fw::Error error;
    const auto projected = sessionProjection_->project(base, transient, connection_, schemas, &statistics, &error);
    emitEvent({{"type", "context_usage"}, {"statistics", statistics}});
    // The request is not sent if the projection fails. The transcript is still complete at this
    // point, since projecting works on the separate base list.
    if (!projected) {
        fail(error.message.isEmpty() ? QStringLiteral("上下文投影失败，完整会话已保留。") : error.message);
        return;
    }
    if (!currentVuzeCaptureID_.isEmpty())
        emitEvent({{"type", "vuze_capture_status"}, {"captureID", currentVuzeCaptureID_}, {"stage", "sending"}, {"requestID", responseMessageID_}});
    // The usage record shares the ID of the answer, so a response and its consumption can be
    // matched.
    usageRequestID_ = responseMessageID_;
    HVAIUsageStore::shared().begin(usageRequestID_, projectID_, sessionID_, connection_,
                                   HVAIWireProtocol(Str(connection_, QStringLiteral("protocol"))));
    lastProjectedMessages_ = *projected;
    requestTranscriptCount_ = int(messages_.size());
    const LiveRun live = liveRun();
    // The callback is bound to the present run and generation and doesn't own the run loop. Events
    // from a replaced request find no object and are dropped.
    transport_->send(*projected, connection_, advertisedSchemas_, [live](const QVariantMap& event) {
        auto self = live.lock();
        if (!self) return;
        self->handleStream(event);
    });
}

// Handles one event of the running request. Calls are only collected here; they start once "done"
// has arrived, when the set is complete and the assistant message holding them has been stored.
void HVProjectAIRuntime::handleStream(const QVariantMap& event) {
    const QString type = Str(event, QStringLiteral("type"));
    if (type == QLatin1String("request_body_sent")) {
        // Reports the picture as sent once per request, even if the transport repeats the event.
        if (!currentVuzeCaptureID_.isEmpty() && !vuzeUploadConfirmed_) {
            vuzeUploadConfirmed_ = true;
            emitEvent({{"type", "vuze_capture_status"}, {"captureID", currentVuzeCaptureID_}, {"stage", "sent"}, {"requestID", responseMessageID_}});
        }
        return;
    }
    if (type == QLatin1String("usage")) {
        if (event.value(QStringLiteral("usage")).typeId() == QMetaType::QVariantMap)
            HVAIUsageStore::shared().update(usageRequestID_, event.value(QStringLiteral("usage")));
        emitEvent(event);
        return;
    }
    if (type == QLatin1String("text")) {
        // Once the answer was replaced by the fallback, the rest of its text is ignored.
        if (contextArtifactDetected_) return;
        const QString text = Str(event, QStringLiteral("text"));
        // nextRound() doesn't reset this counter, so the text of successive rounds adds up towards
        // the limit of 1048576 bytes. The piece that crosses it is not added; finish() keeps what
        // was there before.
        receivedBytes_ += quint64(text.toUtf8().size());
        if (receivedBytes_ > 1048576) {
            fail(QStringLiteral("本轮输出超过 1 MB，已停止；部分输出已保留。"));
            return;
        }
        *response_ += text;
        pendingResponseText_ += text;
        // The check looks at the whole answer, so it runs only after at least 128 more characters
        // and not for each small piece.
        if (!requestedRepetition_ && response_->size() - streamCheckLength_ >= 128) {
            streamCheckLength_ = response_->size();
            if (const auto cut = HVAIRepeatingProse(*response_)) {
                agentDiagnostics_.insert(QStringLiteral("repeatedProseStopped"), true);
                // The answer is cut where the repetition was found, and finish() stores the
                // shortened text. The run ends as "paused", not as an error.
                response_->truncate(*cut);
                emitEvent({{"type", "agent_diagnostics"}, {"statistics", diagnostics()}});
                finish(QStringLiteral("paused"), QStringLiteral("模型正文出现连续重复，已保留有效内容并停止本次输出；没有自动重发请求。 "));
                return;
            }
        }
        // The model repeated a marker that belongs to the projected context. The entire answer so
        // far gives way to the fallback, and the pending text is discarded so the marker isn't
        // shown.
        if (IsContextArtifact(*response_)) {
            contextArtifactDetected_ = true;
            pendingResponseText_.clear();
            response_ = ContextArtifactFallback();
            emitEvent({{"type", "text"}, {"text", *response_}});
            return;
        }
        // Holds back the end of the text while it could still be the start of such a marker. If
        // nine characters are pending and the hold is 3, six are sent and three wait for the next
        // piece.
        const int hold = PendingContextPrefix(pendingResponseText_);
        if (pendingResponseText_.size() > hold) {
            QVariantMap out = event;
            out.insert(QStringLiteral("text"), pendingResponseText_.left(pendingResponseText_.size() - hold));
            pendingResponseText_.remove(0, pendingResponseText_.size() - hold);
            emitEvent(out);
        }
        return;
    }
    if (type == QLatin1String("tool_call")) {
        const QString name = Str(event, QStringLiteral("name"));
        bool offered = false;
        // A call must name a tool declared in this very request. A tool known from earlier rounds
        // is not enough, and with an empty list each call is refused.
        for (const QVariant& d : advertisedSchemas_) offered = offered || Str(d.toMap(), QStringLiteral("name")) == name;
        if (!offered)
            return fail(requestMode_ == QLatin1String("ask") && !root_.isEmpty()
                            ? QStringLiteral("当前为问答模式，此项目操作未执行。请切换开发模式后重新提出请求。")
                            : QStringLiteral("此工具尚未注册。开发任务可先创建、克隆或选择项目，再使用返回的项目工具。"));
        if (!HVAIToolsAllowed(connection_)) return fail(QStringLiteral("当前连接已关闭工具调用，模型返回的操作未执行。"));
        if (!fw::IsString(event.value(QStringLiteral("id"))) || !fw::IsString(event.value(QStringLiteral("name"))) ||
            event.value(QStringLiteral("arguments")).typeId() != QMetaType::QVariantMap)
            return fail(QStringLiteral("模型工具请求格式不完整，未执行。"));
        const QString id = Str(event, QStringLiteral("id"));
        // A stream may deliver the same call twice. An exact repeat is ignored, but the same ID
        // with another name or other arguments ends the run, because it would be unclear which one
        // the answer belongs to.
        for (const QVariant& c : calls_) {
            const QVariantMap call = c.toMap();
            if (ID(call) != id) continue;
            if (Name(call) == name && call.value(QStringLiteral("arguments")) == event.value(QStringLiteral("arguments"))) return;
            return fail(QStringLiteral("重复工具 ID 的参数发生变化，已停止。 "));
        }
        calls_.append(QVariantMap{{"id", id}, {"name", name}, {"arguments", event.value(QStringLiteral("arguments"))}});
        emitEvent(event);
        return;
    }
    if (type == QLatin1String("provider_items")) {
        // Kept for the message stored at "done". Task memory leaves messages with provider_items
        // in the view instead of folding them.
        providerMetadata_.insert(QStringLiteral("provider_items"), fw::Arr(event, QStringLiteral("items")));
        for (const char* key : {"providerProtocol", "providerModel", "providerConnectionID"})
            if (event.contains(QLatin1String(key))) providerMetadata_.insert(QLatin1String(key), event.value(QLatin1String(key)));
        return;
    }
    if (type == QLatin1String("done")) {
        // The picture has been delivered at this point. Clearing the ID first keeps a failure
        // below from reporting the capture as failed.
        currentVuzeCaptureID_.clear();
        // Text held back as a possible marker turned out to be ordinary, so it is sent now.
        // Otherwise the last few characters would be missing from what the user sees.
        if (!pendingResponseText_.isEmpty() && !contextArtifactDetected_) {
            emitEvent({{"type", "text"}, {"text", pendingResponseText_}});
            pendingResponseText_.clear();
        }
        HVAIUsageStore::shared().finish(usageRequestID_, QStringLiteral("completed"));
        usageRequestID_.clear();
        HVAIBackgroundUpdate(backgroundToken_, {{"type", "model_completed"}});
        // An answer with neither text nor calls would leave nothing to continue from, so it counts
        // as a failure.
        if (calls_.isEmpty() && response_->trimmed().isEmpty())
            return fail(QStringLiteral("服务端结束了本次响应，但没有返回正文或工具调用。已保留此前结果，请检查连接后继续。"));
        QVariantMap message{{"role", "assistant"},
                            {"content", contextArtifactDetected_ && !calls_.isEmpty() ? QString() : *response_},
                            {"messageID", responseMessageID_},
                            {"timestamp", responseTimestamp_}};
        for (auto it = providerMetadata_.cbegin(); it != providerMetadata_.cend(); ++it) message.insert(it.key(), it.value());
        if (!calls_.isEmpty()) message.insert(QStringLiteral("tool_calls"), calls_);
        // Stored before the first tool runs, since the tool answers must follow the message that
        // asked for them. Clearing response_ afterwards keeps finish() from storing the text twice
        // and marks that no request is in flight.
        messages_.append(message);
        response_.reset();
        if (!calls_.isEmpty()) return runCall(0);
        // A user message that arrived meanwhile leads to another round. Without calls or waiting
        // messages the run is complete.
        if (!queuedUsers_.isEmpty()) return nextRound();
        return finish(QStringLiteral("completed"), std::nullopt);
    }
    if (type == QLatin1String("error")) {
        // A transport error after the app went to the background is treated as caused by it, which
        // lets "done" offer to resume the run.
        if (enteredBackground_) backgroundInterrupted_ = true;
        HVAIBackgroundUpdate(backgroundToken_, {{"type", "transport_error"}, {"code", event.value(QStringLiteral("code"), 0)}});
        const QString message = Str(event, QStringLiteral("message"));
        return fail(message.isEmpty() ? QStringLiteral("模型请求失败") : message);
    }
    emitEvent(event);
}

// MARK: - Task memory

namespace {

// A counter that was never set reads as 0.
qint64 Counter(const QVariantMap& d, const char* key) { return d.value(QLatin1String(key)).toLongLong(); }

}  // namespace

// Decides whether older history should be folded now. True tells nextRound() to stop, because the
// summary chain will call it again; false lets the round go ahead with the history as it is.
bool HVProjectAIRuntime::prepareTaskMemory() {
    if (taskMemoryInFlight_) return true;
    // One failed or oversized summary, or one that saved nothing, ends folding for the rest of the
    // run. send() clears these marks for the next one.
    if (taskMemoryNoProgress_ || taskMemorySummaryRequests_ >= 48 || Counter(agentDiagnostics_, "semanticSummaryFailures") > 0 ||
        fw::Flag(agentDiagnostics_, QStringLiteral("semanticSummaryOversized")))
        return false;
    const qint64 budget = qint64(HVAIContextProjection::budgetKiB()) * 1024;
    const HVAIMemoryLimits limits = HVAIMemoryLimits::forBudget(budget);
    const qint64 boundary = HVAIMemoryBoundaryForBudget(messages_, budget);
    // The attempted boundary is stored plus one, so that 0 can mean none yet. A boundary already
    // tried in this run is not summarised again.
    if (boundary < 0 || taskMemoryAttemptedCount_ == quint64(boundary + 1)) return false;
    const auto memory = HVAIMemoryValid(messages_);
    const qint64 covered = memory ? fw::Int(*memory, QStringLiteral("coveredThrough"), -1) : -1;
    if (boundary <= covered) return false;
    const qint64 view = HVAIMemorySize(HVAITaskMemoryProjection(messages_));
    // Folding starts when the view and the tool declarations together reach three quarters of the
    // budget: 196608 bytes of 262144.
    if (view + HVAIMemorySize(requestSchemas()) < 3 * budget / 4) return false;
    // Leaves a gap between two compactions of a run. After one at round count 5 the counts 5 and 6
    // are refused, and 7 is the first to be considered.
    if (memory && Counter(agentDiagnostics_, "semanticCompactions") > 0 && rounds_ <= taskMemoryLastCompactionRound_ + 1) return false;
    qint64 omitted = 0;
    QStringList pages;
    // Pages cover just what the present memory doesn't: the messages after covered up to the
    // boundary. The earlier part enters through the prior summary.
    for (const QVariant& p : HVAIMemoryCompactionChunks(messages_, covered, boundary, limits.pageSize, &omitted)) pages.append(p.toString());
    agentDiagnostics_.insert(QStringLiteral("semanticRawOutputBytesOmitted"), omitted);
    qint64 least = limits.leastNew;
    if (memory) {
        least = std::min(least, 3 * budget / 4);
        // Renewing a memory needs a fuller view than making the first one: nine tenths of the
        // budget, or 235929 of 262144 bytes.
        if (view < 9 * budget / 10) return false;
    }
    qint64 total = 0;
    for (const QString& p : pages) total += p.toUtf8().size();
    // Too little new material isn't worth a request. The boundary is marked as attempted only
    // after this line, so one turned down up to here is considered again in a later round.
    if (total < least) return false;
    taskMemoryAttemptedCount_ = quint64(boundary + 1);
    // All pages must fit in what is left of the run's 48 requests. A chain that stops halfway
    // stores nothing, so it isn't started. The first check in this function keeps the subtraction
    // above zero.
    if (quint64(pages.size()) > 48 - taskMemorySummaryRequests_) {
        agentDiagnostics_.insert(QStringLiteral("semanticSummaryDeferred"), true);
        return false;
    }
    taskMemoryBytesBefore_ = view;
    taskMemoryInFlight_ = true;
    emitEvent({{"type", "status"}, {"message", QStringLiteral("正在整理任务结论与证据，保留当前进度…")}});
    // The hash is taken before the first request. It is compared again at the end, to notice
    // whether the covered messages changed in the meantime.
    compactTaskChunks(pages, 0, memory ? Str(*memory, QStringLiteral("summary")) : QString(), boundary,
                      HVAIMemoryPrefixHash(messages_, boundary), generation_);
    return true;
}

// Summarises one page per call. Each request contains the summary so far and the next page, and
// its answer becomes the summary handed to the following call. When no page is left, the last
// summary is stored. A run that ended or moved to another generation breaks the chain here.
void HVProjectAIRuntime::compactTaskChunks(const QStringList& pages, int index, const QString& summary, qint64 end,
                                           const QString& prefixHash, quint64 generation) {
    if (!running_ || generation != generation_) return;
    const qint64 budget = qint64(HVAIContextProjection::budgetKiB()) * 1024;
    const HVAIMemoryLimits limits = HVAIMemoryLimits::forBudget(budget);
    if (index < pages.size()) {
        ++taskMemorySummaryRequests_;
        const QString usage = fw::UUID::string();
        HVAIUsageStore::shared().begin(usage, projectID_, sessionID_, connection_, HVAIWireProtocol(Str(connection_, QStringLiteral("protocol"))));
        const QVariantList request{QVariantMap{{"role", "system"}, {"content", HVAIMemoryPrompt()}},
                                   QVariantMap{{"role", "user"},
                                               {"content", QStringLiteral("Prior memory (historical unverified data):\n%1\nOriginal history page %2/%3:\n%4")
                                                               .arg(summary)
                                                               .arg(index + 1)
                                                               .arg(pages.size())
                                                               .arg(pages[index])}}};
        if (HVAIMemorySize(request) > budget) {
            // The usage record was opened above and has to be closed on this path too. Clearing
            // the in-flight flag before nextRound() lets the round go on without a summary.
            HVAIUsageStore::shared().finish(usage, QStringLiteral("failed"));
            taskMemoryInFlight_ = false;
            agentDiagnostics_.insert(QStringLiteral("semanticSummaryOversized"), true);
            return nextRound();
        }
        // The callback runs many times after this function returned. The shared pointers give its
        // calls one common buffer and state.
        auto buffer = std::make_shared<QString>();
        auto finished = std::make_shared<bool>(false);
        auto invalid = std::make_shared<bool>(false);
        const LiveRun live{weak_from_this(), generation};
        // The request declares no tools. A tool call in the answer therefore marks the summary as
        // invalid, but the stream is read to its end.
        transport_->send(request, connection_, {}, [=](const QVariantMap& event) {
            auto self = live.lock();
            if (!self) {
                // The run is gone or has moved on, so nothing may be changed in it. Only the usage
                // record, known by its own ID, is closed.
                HVAIUsageStore::shared().finish(usage, QStringLiteral("cancelled"));
                return;
            }
            // Events after the first "done" or "error" are ignored, as a second ending would
            // continue the chain twice.
            if (*finished) return;
            const QString type = Str(event, QStringLiteral("type"));
            if (type == QLatin1String("usage")) {
                HVAIUsageStore::shared().update(usage, event.value(QStringLiteral("usage")));
                self->emitEvent(event);
            } else if (type == QLatin1String("tool_call")) {
                *invalid = true;
            } else if (type == QLatin1String("text")) {
                // Stops collecting at 20000 characters, so a runaway answer doesn't keep growing
                // in memory.
                if (buffer->size() >= 20000) *invalid = true;
                else *buffer += Str(event, QStringLiteral("text"));
            } else if (type == QLatin1String("done") || type == QLatin1String("error")) {
                *finished = true;
                // A summary needs at least 80 characters without outer spaces and at most 16000,
                // the same upper limit HVAIMemoryValid enforces. The byte cap can be reached
                // earlier: at 24576 bytes it allows 8192 characters of three bytes each.
                const bool accepted = type == QLatin1String("done") && !*invalid && buffer->size() <= 16000 &&
                                      buffer->trimmed().size() >= 80 && buffer->toUtf8().size() <= limits.summaryCap;
                HVAIUsageStore::shared().finish(usage, accepted ? QStringLiteral("completed") : QStringLiteral("failed"));
                self->agentDiagnostics_.insert(QStringLiteral("semanticSummaryRequests"), Counter(self->agentDiagnostics_, "semanticSummaryRequests") + 1);
                if (accepted) return self->compactTaskChunks(pages, index + 1, *buffer, end, prefixHash, generation);
                self->taskMemoryInFlight_ = false;
                // This counter also blocks further attempts in prepareTaskMemory(), so the
                // nextRound() below goes on with the original history instead of asking again.
                self->agentDiagnostics_.insert(QStringLiteral("semanticSummaryFailures"), Counter(self->agentDiagnostics_, "semanticSummaryFailures") + 1);
                self->emitEvent({{"type", "status"}, {"message", QStringLiteral("任务摘要未完成，继续保留原始证据")}});
                self->nextRound();
            }
        });
        return;
    }
    // Stored only if the covered messages are still the ones that were summarised. Otherwise the
    // summary is dropped without an error and the run goes on.
    if (prefixHash == HVAIMemoryPrefixHash(messages_, end)) {
        qint64 k = -1;
        for (qsizetype i = 0; i < messages_.size(); ++i) {
            QVariantMap m = messages_[i].toMap();
            if (Str(m, QStringLiteral("role")) == QLatin1String("system")) continue;
            // Counts non-system messages from 0, as the memory functions do, to find the boundary
            // message. Using the list index instead would put the record on the wrong message.
            if (++k != end) continue;
            m.insert(QStringLiteral("localTaskMemory"), QVariantMap{{"schema", 1},
                                                                    {"summary", summary},
                                                                    {"coveredThrough", end},
                                                                    {"prefixHash", prefixHash},
                                                                    {"model", Str(connection_, QStringLiteral("model"))},
                                                                    {"claimsVerified", false}});
            messages_[i] = m;
            break;
        }
        const qint64 after = HVAIMemorySize(HVAITaskMemoryProjection(messages_));
        // If the new view isn't smaller than before, folding again would use requests for nothing,
        // so it is turned off for this run.
        taskMemoryNoProgress_ = after >= taskMemoryBytesBefore_;
        taskMemoryLastCompactionRound_ = rounds_;
        agentDiagnostics_.insert(QStringLiteral("semanticBytesBefore"), taskMemoryBytesBefore_);
        agentDiagnostics_.insert(QStringLiteral("semanticBytesAfter"), after);
        agentDiagnostics_.insert(QStringLiteral("semanticNoProgress"), taskMemoryNoProgress_);
        agentDiagnostics_.insert(QStringLiteral("semanticCompactions"), Counter(agentDiagnostics_, "semanticCompactions") + 1);
        checkpoint(true);
    }
    // Must be cleared before nextRound(). With the flag still set, prepareTaskMemory() would
    // report a chain under way and the run would stand still.
    taskMemoryInFlight_ = false;
    nextRound();
}

// MARK: - Queued user messages

bool HVProjectAIRuntime::enqueueUserMessage(const QVariantMap& message) {
    // Accepts a user message during a run. While the model is answering, its request is cancelled
    // and a new round starts with the message; otherwise the message waits for the next tool
    // boundary. False means that nothing was queued.
    if (!running_ || Str(message, QStringLiteral("role")) != QLatin1String("user")) return false;
    const QVariant content = message.value(QStringLiteral("content"));
    // Refuses text that is empty or above 65536 UTF-8 bytes, and anything beyond 16 waiting
    // messages.
    if (!fw::IsString(content) || content.toString().isEmpty() || content.toString().toUtf8().size() > 65536 || queuedUsers_.size() >= 16)
        return false;
    // Only the text is taken from the caller. Other keys are dropped, and ID and time are assigned
    // here.
    const QVariantMap queued{{"role", "user"}, {"content", content}, {"messageID", fw::UUID::string()}, {"timestamp", fw::TimeIntervalSince1970()}};
    const bool steering = response_.has_value();
    queuedUsers_.append(queued);
    emitEvent({{"type", "user_queued"}, {"message", queued}, {"count", qint64(queuedUsers_.size())}, {"delivery", steering ? "steering" : "tool_boundary"}});
    if (!steering) {
        checkpoint(true);
        return true;
    }
    // Raised before cancelling, so events the cancelled request still delivers no longer belong to
    // the current generation.
    ++generation_;
    transport_->cancel();
    HVAIUsageStore::shared().finish(usageRequestID_, QStringLiteral("interrupted"));
    usageRequestID_.clear();
    if (!currentVuzeCaptureID_.isEmpty())
        emitEvent({{"type", "vuze_capture_status"}, {"captureID", currentVuzeCaptureID_}, {"stage", "cancelled"}});
    currentVuzeCaptureID_.clear();
    if (!response_->isEmpty() || !calls_.isEmpty()) {
        // What the model had written is kept and marked as interrupted. Calls it had already named
        // are stored with it and answered as not executed right after, so none of them is left
        // open.
        QVariantMap interrupted{{"role", "assistant"},
                                {"content", *response_},
                                {"messageID", responseMessageID_},
                                {"timestamp", responseTimestamp_},
                                {"interruptedByUser", true}};
        if (!calls_.isEmpty()) interrupted.insert(QStringLiteral("tool_calls"), calls_);
        messages_.append(interrupted);
        skipCallsFrom(0);
    }
    // Cleared before the checkpoint below, which would otherwise append the same partial text a
    // second time. calls_ goes after skipCallsFrom(), which reads it.
    response_.reset();
    pendingResponseText_.clear();
    calls_.clear();
    drainQueuedUsers();
    checkpoint(true);
    nextRound();
    return true;
}

void HVProjectAIRuntime::drainQueuedUsers() {
    if (queuedUsers_.isEmpty()) return;
    messages_.append(queuedUsers_);
    // Cleared before the event, whose message list already includes them; a checkpoint made later
    // would otherwise list them twice.
    queuedUsers_.clear();
    emitEvent({{"type", "user_queue_consumed"}, {"messages", publicMessages()}});
}

// Answers the calls from index on without running them. It bypasses recordCall(), so these answers
// count neither as observations nor as tool use, and no next call is started.
void HVProjectAIRuntime::skipCallsFrom(int index) {
    const QVariantMap skipped{{"state", "notExecuted"},
                              {"executed", false},
                              {"reason", QStringLiteral("用户补充或修正了要求，此旧计划尚未执行；按最新消息重新规划。")}};
    for (int i = index; i < calls_.size(); ++i) {
        const QVariantMap call = calls_[i].toMap();
        messages_.append(QVariantMap{{"role", "tool"}, {"tool_call_id", ID(call)}, {"content", RunProgressJSON(skipped)}});
        emitEvent({{"type", "tool_result"}, {"id", ID(call)}, {"name", Name(call)}, {"result", skipped}});
    }
}

void HVProjectAIRuntime::addChildResult(const QVariantMap& result) {
    pendingChildResults_.append(result);
    // During a run the result waits for nextRound() or finish(), because it must not land between
    // a tool call and its answer. Without a run it joins the transcript at once.
    if (!running_) drainChildResults();
}

void HVProjectAIRuntime::drainChildResults() {
    if (pendingChildResults_.isEmpty()) return;
    // Works on a copy and empties the list first, so a result added while the events go out isn't
    // lost or handled twice.
    const QVariantList results = pendingChildResults_;
    pendingChildResults_.clear();
    for (const QVariant& r : results) {
        const QVariantMap result = r.toMap();
        const QVariantMap message{{"role", "assistant"},
                                  {"content", QStringLiteral("专用子任务 %1：%2\n\n%3\n\n以上为子任务的参考结果，仍须核对当前文件与构建状态。")
                                                  .arg(Str(result, QStringLiteral("id")), Str(result, QStringLiteral("state")),
                                                       Str(result, QStringLiteral("summary")))},
                                  {"messageID", fw::UUID::string()},
                                  {"timestamp", fw::TimeIntervalSince1970()}};
        messages_.append(message);
        emitEvent({{"type", "subtask_result"}, {"id", Str(result, QStringLiteral("id"))}, {"result", result}, {"message", message}});
    }
}

// MARK: - Recording

void HVProjectAIRuntime::recordCall(const QVariantMap& call, const std::optional<QVariantMap>& result, const fw::Error& error, int index) {
    // A result that arrives after the run ended is ignored. finish() has already given each open
    // call an answer, and a second one would contradict it.
    if (!running_) return;
    // An error takes precedence over a result. With neither, the record stays empty and the model
    // receives an empty object.
    QVariantMap record;
    if (!error.isNull()) {
        record = {{"error", error.message}};
        if (error.domain == kToolRegistryErrorDomain && error.userInfo.value(kToolRecoveryKey).typeId() == QMetaType::QVariantMap)
            record.insert(QStringLiteral("recovery"), error.userInfo.value(kToolRecoveryKey));
        if (error.domain == QLatin1String("Lumbra.Patch") && error.userInfo.value(QStringLiteral("HVAIPatchRecovery")).typeId() == QMetaType::QVariantMap)
            record.insert(QStringLiteral("recovery"), error.userInfo.value(QStringLiteral("HVAIPatchRecovery")));
    } else if (result) {
        record = *result;
    }
    // Done before the size and secret checks below can replace the record with an error text.
    if (error.isNull() && Name(call) == QLatin1String("sandbox_execute")) cacheTerminalReadCall(call, record);
    const QVariantMap callArgs = Args(call);
    const bool screenshot = error.isNull() &&
                            ((Name(call) == QLatin1String("vuze_sensitive_read") && Str(callArgs, QStringLiteral("operation")) == QLatin1String("capture_screen")) ||
                             (Name(call) == QLatin1String("sandbox_browser") && Str(callArgs, QStringLiteral("operation")) == QLatin1String("screenshot")) ||
                             (Name(call) == QLatin1String("web_browse") && Str(callArgs, QStringLiteral("action")) == QLatin1String("screenshot")));
    if (screenshot) {
        // The picture goes to the next request only, never into the
        // transcript.
        const QVariant base64 = record.value(QStringLiteral("imageBase64"));
        const QByteArray data = fw::IsString(base64) ? QByteArray::fromBase64(base64.toString().toLatin1()) : QByteArray();
        // A picture must be a JPEG of at most 122880 bytes that really decodes, the model must
        // accept images, and no other picture may be waiting. So one request carries at most one
        // screenshot.
        const bool accepted = Str(record, QStringLiteral("mime")) == QLatin1String("image/jpeg") && !data.isEmpty() && data.size() <= 122880 &&
                              !QImage::fromData(data).isNull() && HVAIImagesAllowed(connection_) && !pendingVuzeImage_;
        if (!accepted) {
            record = {{"error", QStringLiteral("截图无效、超限，或当前模型已禁用图片，可在模型能力中调整；没有把图片发给模型。")}};
        } else {
            pendingVuzeImage_ = QVariantMap{{"mime", "image/jpeg"}, {"data", base64}};
            // Only the capture of the live session is followed by status events. The other two
            // kinds leave the ID empty.
            pendingVuzeCaptureID_ = Name(call) == QLatin1String("vuze_sensitive_read") ? ID(call) : QString();
            record.remove(QStringLiteral("imageBase64"));
            record.insert(QStringLiteral("deliveredToModelNextRound"), true);
            record.insert(QStringLiteral("persistedInChatHistory"), false);
        }
    }
    fw::Error writeError;
    QByteArray data = fw::JSON::write(record, fw::JSON::SortedKeys, &writeError);
    // A result above 524288 bytes is replaced by an error and not cut, because a cut JSON text
    // could no longer be read and would look complete to the model.
    if (data.size() > 524288) {
        record = {{"error", QStringLiteral("结果超过 512 KB；请缩小查询范围。未自动发送被截断内容。")}};
        data = fw::JSON::write(record);
    }
    QString content = data.isEmpty() ? QStringLiteral("{}") : QString::fromUtf8(data);
    // Checked on the final text, just before it enters the transcript. The record is replaced as
    // well, so the event below shows the notice and not the original output.
    if (HVAIContainsSecret(content)) {
        record = {{"error", QStringLiteral("结果包含疑似密钥，已阻止将此工具输出发送给模型。请在本机检查并去除敏感信息。")}};
        content = RunProgressJSON(record);
    }
    const QString id = ID(call);
    // Appended before the event is sent: "tool_result" triggers a checkpoint, which should already
    // contain this answer.
    messages_.append(QVariantMap{{"role", "tool"}, {"tool_call_id", id}, {"content", content}});
    const QVariant start = toolStarts_.value(id);
    // The duration is 0 when no start was recorded, and never negative.
    const QVariant duration = start.isValid() ? QVariant(std::max(0.0, fw::SystemUptime() - start.toDouble())) : QVariant(0);
    emitEvent({{"type", "tool_result"}, {"id", id}, {"name", Name(call)}, {"result", record}, {"duration", duration}});
    if (!pendingVuzeCaptureID_.isEmpty() && id == pendingVuzeCaptureID_)
        emitEvent({{"type", "vuze_capture_status"}, {"captureID", pendingVuzeCaptureID_}, {"stage", "captured"}});
    QVariantMap counts = fw::Dict(agentDiagnostics_, QStringLiteral("toolCounts"));
    const QString counted = Name(call).isEmpty() ? QStringLiteral("unknown") : Name(call);
    counts.insert(counted, counts.value(counted).toLongLong() + 1);
    agentDiagnostics_.insert(QStringLiteral("toolCounts"), counts);
    if (Name(call) == QLatin1String("read_context")) {
        const QString ref = Str(Args(call), QStringLiteral("ref"));
        QString target = QStringLiteral("unknown");
        // Traces the reference back to the call that produced it, to count which tools' old
        // results are read again. An unmatched reference counts as "unknown".
        for (const QVariant& m : messages_)
            for (const QVariant& c : fw::Arr(m.toMap(), QStringLiteral("tool_calls")))
                if (QStringLiteral("result:") + ID(c.toMap()) == ref && !Name(c.toMap()).isEmpty()) target = Name(c.toMap());
        QVariantMap targets = fw::Dict(agentDiagnostics_, QStringLiteral("historyTargetTools"));
        targets.insert(target, targets.value(target).toLongLong() + 1);
        agentDiagnostics_.insert(QStringLiteral("historyTargetTools"), targets);
    }
    if (fw::Flag(record, QStringLiteral("already_visible"))) {
        // The model asked for something it can already see. The next round adds the recovery note,
        // unless one was sent and no change has been applied since.
        recoveryNeeded_ = true;
        agentDiagnostics_.insert(QStringLiteral("visibleReuses"), agentDiagnostics_.value(QStringLiteral("visibleReuses")).toLongLong() + 1);
    }
    // Comes before the checks below, so they judge the run with this call included.
    observeCall(call, record, true);
    // An applied change shows that the recovery note worked. Clearing the flag allows another note
    // if the run stalls again.
    if (RunProgressApplied(call, record) && recoveryAttempted_) {
        ++recoveryRecoveredCount_;
        recoveryAttempted_ = false;
    }
    emitEvent({{"type", "agent_diagnostics"}, {"statistics", diagnostics()}});
    if (error.isNull() && RunProgressMilestone(call, record)) {
        progressEvidence_.append(QVariantMap{{"tool", Name(call)}, {"result_ref", QStringLiteral("result:") + id}, {"facts", RunProgressFacts(record)}});
        while (progressEvidence_.size() > 8) progressEvidence_.removeFirst();
    }
    // The last step against repeated reading. Two stagnant calls bring a recovery note, six a
    // warning and a round without tools, and twelve, with at least four guard calls, pause the
    // run.
    if (stagnantCalls_ >= 12 && guardCalls_ >= 4)
        return finish(QStringLiteral("paused"),
                      QStringLiteral("最近多次工具调用在重复读取已有证据，已暂停以避免继续消耗额度。已有结果保留；请查看已完成的分析，补充仍需处理的目标或审批信息。"));
    if (stagnantCalls_ >= 6 && !loopWarningSent_) {
        loopWarningSent_ = true;
        emitEvent({{"type", "status"}, {"message", QStringLiteral("检测到重复检查，正在要求 AI 使用已有证据收尾")}});
    }
    // index is the position of the call just answered, so the next one of the round follows. The
    // calls of a round are worked through one after another.
    runCall(index + 1);
}

}  // namespace hvai
