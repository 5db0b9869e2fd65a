#pragma once
// The agent's run loop for one chat session: takes the session's transcript
// from its owner, runs model rounds through the transport, dispatches each
// tool call under the session's permission policy and the user's
// approvals, and reports everything it does through one event callback.
// Everything runs on the main thread; every asynchronous reply carries the
// run's generation and is dropped when the run ended or was steered.
//
// Owner's side:
//   auto runtime = HVAICreateRuntime(root, projectID, bridge);
//   runtime->setEvent([](const QVariantMap& event) { ... });   // "done" ends a run
//   runtime->setApproval([](const QVariantMap& request, auto reply) { reply(true, std::nullopt); });
//   runtime->activateSession(sessionID);
//   runtime->send(transcript, sessionID);
//   runtime->enqueueUserMessage({{"role","user"},{"content","…"}});  // while running
//   runtime->stop();

#include "App/AI/Runtime/HVAIRuntimePolicy.h"

#include "Platform/Foundation/Error.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace hvai {

class HVAITransport;
class HVAIContextSessionProjection;
class HVAIToolbox;

using HVAIRunEvent = QVariantMap;

class HVProjectAIRuntime : public std::enable_shared_from_this<HVProjectAIRuntime> {
public:
    using EventCallback = std::function<void(const HVAIRunEvent& event)>;
    using ApprovalReply = std::function<void(bool approved, const std::optional<QVariantList>& selection)>;
    using ApprovalCallback = std::function<void(const QVariantMap& request, ApprovalReply reply)>;
    using BridgeCompletion = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;
    using BridgeCallback = std::function<void(const QString& action, const QVariantMap& arguments, BridgeCompletion completion)>;
    using ResultCompletion = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;

    // What subsystems built elsewhere lend the run loop. Each installs its
    // share at launch; until it does, its tools are not offered.
    struct NeighbourServices {
        // VUZE target app (remote access): the live report bound to a
        // session, whether a live agent polls, and one command.
        std::function<std::optional<QVariantMap>(const QString& session)> vuzeContext;
        std::function<bool(const QString& session)> vuzeLive;
        std::function<void(const QString& session, const QString& operation, const QVariantMap& arguments, ResultCompletion completion)>
            vuzeEnqueue;
        // Isolation store.
        std::function<QVariantList()> isolationSchemas;
        std::function<std::optional<QVariantMap>(const QVariantMap& call, fw::Error* error)> isolationPrepare;
        std::function<std::optional<QVariantMap>(const QVariantMap& plan, bool approved, fw::Error* error)> isolationExecute;
        // Mach-O, class dump and attachments: the attached input ids of the
        // session's references ({binaryIDs, ipaIDs, headerIDs}), the
        // declarations and the workers (run off the main thread).
        std::function<QVariantMap(const QVariantMap& references)> attachedInputs;
        std::function<QVariantMap(const QVariantMap& references)> validReferences;
        std::function<QVariantList()> binarySchemas;
        std::function<QVariantList()> obfuscationSchemas;
        std::function<std::optional<QVariantMap>(const QString& binaryID, const QVariantMap& arguments, fw::Error* error)> binaryExecute;
        std::function<std::optional<QVariantMap>(const QString& inputID, const std::function<bool()>& cancelled,
                                                 const std::function<void(const QString& message, double fraction)>& progress,
                                                 fw::Error* error)>
            classDumpExecute;
        std::function<std::optional<QVariantMap>(const QString& jobID, const QVariantMap& arguments, fw::Error* error)> classDumpRead;
        std::function<std::optional<QVariantMap>(const QVariantMap& references, const QVariantMap& arguments, fw::Error* error)>
            readAttachment;
    };
    static void setNeighbourServices(NeighbourServices services);
    // Each subsystem installs only its own share.
    static void updateNeighbourServices(const std::function<void(NeighbourServices&)>& change);

    // The MCP client's share of the run loop (installed by the MCP client;
    // without it no MCP tool is offered).
    struct MCPService {
        std::function<QVariantList(const QString& session)> schemas;
        std::function<std::optional<QVariantMap>(const QString& name, const QString& session)> approvalInfo;
        std::function<void(const QString& name, const QVariantMap& arguments, const QString& session, bool approved,
                           ResultCompletion completion)>
            call;
        std::function<void(const QString& session)> cancelSession;
    };
    static void setMCPService(MCPService service);
    // The app actions of the agent tools (installed with them; without it
    // `app_action` is not offered).
    struct AppActionService {
        std::function<QVariantList(bool readOnly)> schemas;
        std::function<bool(const QVariantMap& arguments, bool* changes, fw::Error* error)> validate;
        std::function<void(const QVariantMap& arguments, const QString& root, const QString& projectID, const QString& session,
                           ResultCompletion completion)>
            execute;
        std::function<QVariantMap(bool readOnly)> catalog;
    };
    static void setAppActionService(AppActionService service);
    // The Linux runtime's operations beyond commands, processes, files and
    // transfers: preview pages, the local-page browser, tool installs and
    // binary analysis. An operation nobody installed is refused when the
    // agent calls it ("此 Linux 操作尚不可用"), before anyone is asked; its
    // tool is offered only while the installer publishes its declaration.
    struct SandboxService {
        std::function<QVariantList()> schemas;
        std::function<void(const QString& processID, int port, const QString& path, const QString& session, ResultCompletion completion)>
            preview;
        std::function<void(const QVariantMap& preview, const QString& session, ResultCompletion completion)> readPreview;
        std::function<void(const QVariantMap& arguments, const QString& session, ResultCompletion completion)> browserAction;
        std::function<void(const QString& session, ResultCompletion completion)> installDeveloperTools;
        std::function<void(const QString& session, ResultCompletion completion)> installReverseTools;
        std::function<void(const QString& file, const QVariantMap& arguments, const QString& session, ResultCompletion completion)>
            analyzeBinaryFile;
    };
    static void updateSandboxService(const std::function<void(SandboxService&)>& change);

    static std::shared_ptr<HVProjectAIRuntime> create(const QString& root, const QString& projectID, BridgeCallback bridge);
    ~HVProjectAIRuntime();
    HVProjectAIRuntime(const HVProjectAIRuntime&) = delete;
    HVProjectAIRuntime& operator=(const HVProjectAIRuntime&) = delete;

    void setEvent(EventCallback event) { event_ = std::move(event); }
    void setApproval(ApprovalCallback approval) { approval_ = std::move(approval); }
    // Whether a chat screen drives this run loop and performs the chat
    // controls an app action asks for; without one the agent is told the
    // control was not opened.
    void setChatControls(bool present) { chatControls_ = present; }
    void setBridge(BridgeCallback bridge);
    // Re-points an idle run loop at another project root (nothing while a
    // run is in progress or for the same root).
    void rebindWorkspace(const QString& root);

    void activateSession(const QString& sessionID);
    bool configurePermissionPreset(const QString& preset, const QStringList& paths, fw::Error* error = nullptr);
    void setBuildAllowed(bool allowed) { buildAllowed_ = allowed; }
    void setNextConnection(const std::optional<QVariantMap>& connection) { nextConnection_ = connection; }
    void setInteractionMode(const QString& mode);
    void setRemoteExecution(bool remote) { remoteExecution_ = remote; }
    void revokePermission(const std::optional<QString>& reason);
    // Undoes the session's last applied project change.
    void undo(ResultCompletion completion);

    // Starts one turn with the whole transcript (the new user message last).
    void send(const QVariantList& transcript, const QString& sessionID);
    bool enqueueUserMessage(const QVariantMap& message);
    void stop();
    void background();
    void applicationReturnedToForeground() { enteredBackground_ = false; }

    // State the owner and the tool families read.
    bool running() const { return running_; }
    quint64 generation() const { return generation_; }
    const QString& root() const { return root_; }
    const QString& projectID() const { return projectID_; }
    const QString& sessionID() const { return sessionID_; }
    const QString& workspaceToolID() const { return workspaceToolID_; }
    const QString& requestMode() const { return requestMode_; }
    const QString& interactionMode() const { return interactionMode_; }
    bool recoveryReadOnly() const { return recoveryReadOnly_; }
    bool buildAllowed() const { return buildAllowed_; }
    const QVariantMap& connection() const { return connection_; }
    const QVariantList& messages() const { return messages_; }
    QVariantList publicMessages() const;
    const QSet<QString>& completedCalls() const { return completedCalls_; }
    const QVariantMap& agentDiagnostics() const { return agentDiagnostics_; }
    const QVariantMap& attachmentReferences() const { return attachmentReferences_; }
    HVAIRuntimePolicy* policy() const { return policy_.get(); }
    const std::optional<QString>& childKind() const { return childKind_; }
    bool hasApproval() const { return bool(approval_); }
    // Hands an approval request of a child task to this run loop's owner.
    void forwardApproval(const QVariantMap& request, ApprovalReply reply) const {
        if (approval_) approval_(request, std::move(reply));
        else reply(false, std::nullopt);
    }
    bool hasBridge() const { return bool(bridge_); }
    const BridgeCallback& bridge() const { return bridge_; }

    // Project tools: the upload target a git_upload plan names and whether
    // it needs the user's explicit approval under a full preset.
    std::optional<QVariantMap> uploadTargetForPlan(const QVariantMap& plan) const;
    bool requiresUploadTargetApproval(const QVariantMap& plan, const QVariantMap& decision) const;
    const std::optional<QVariantMap>& approvedUploadTarget() const { return approvedUploadTarget_; }
    HVAIToolbox* toolbox() const { return toolbox_.get(); }

    // Evidence already gathered that answers a read without running it.
    std::optional<QVariantMap> cachedReadEvidenceResultForCall(const QVariantMap& call);
    std::optional<QVariantMap> cachedCoveredReadResultForCall(const QVariantMap& call);
    std::optional<QVariantMap> cachedTerminalReadResultForCall(const QVariantMap& call);
    void cacheTerminalReadCall(const QVariantMap& call, const QVariantMap& result);
    void clearTerminalReadCache() { terminalReadCoverage_.clear(); }
    QVariantMap recoveryEvidence() const;

    // Tools of a round.
    QVariantMap toolContext() const;
    QVariantList candidateSchemas(const QVariantMap& context) const;
    QVariantList availableSchemas() const;
    QVariantList requestSchemas();

    // Child tasks: the executor makes a child runtime and gives it its kind.
    void setChildKind(const std::optional<QString>& kind) { childKind_ = kind; }
    void addChildResult(const QVariantMap& result);

    // Called by tool families and tests.
    void emitEvent(const HVAIRunEvent& event);
    void checkpoint(bool durable);
    QVariantMap diagnostics() const;

private:
    HVProjectAIRuntime() = default;

    // Run.
    void finish(const QString& state, const std::optional<QString>& message);
    void fail(const std::optional<QString>& message);
    void nextRound();
    void handleStream(const QVariantMap& event);
    void drainQueuedUsers();
    void drainChildResults();
    void skipCallsFrom(int index);
    QVariantMap promptEnvironment() const;
    QVariantList seenRanges() const;
    void makePolicy();

    // Dispatch.
    void runCall(int index);
    bool preflightCall(const QVariantMap& call, fw::Error* error) const;
    void recordCall(const QVariantMap& call, const std::optional<QVariantMap>& result, const fw::Error& error, int index);
    void observeCall(const QVariantMap& call, const QVariantMap& result, bool count);
    void startTool(const QVariantMap& call, const QVariantMap& extra = {});
    // The run a late answer belongs to: lock() gives the runtime only while
    // it lives, runs and is still in that generation (not stopped, not
    // steered). Every asynchronous step holds one instead of the runtime.
    struct LiveRun {
        std::weak_ptr<HVProjectAIRuntime> runtime;
        quint64 generation = 0;
        std::shared_ptr<HVProjectAIRuntime> lock() const;
    };
    LiveRun liveRun() { return {weak_from_this(), generation_}; }
    // Puts the request before the user and waits: the first answer alone
    // counts, and only while the run that asked is live (`stale` runs
    // instead when it is not). With no approval view it counts as declined.
    using ApprovalAnswer = std::function<void(HVProjectAIRuntime& self, bool approved, const std::optional<QVariantList>& selection)>;
    void awaitApproval(const QVariantMap& request, ApprovalAnswer answer, std::function<void()> stale = {});
    // The continuation every asynchronous step of a call goes through:
    // drops the answer unless the runtime lives, runs and is of the same
    // generation; marks the call executed when asked; records it.
    ResultCompletion continuation(const QVariantMap& call, int index, bool markExecuted);
    // The execution step the asking branches share: nothing when stale, the
    // second preflight, the start; then the branch's own work.
    std::function<void()> executionStep(const QVariantMap& call, int index, std::function<void(HVProjectAIRuntime&)> work);
    void ask(const QVariantMap& call, int index, const QString& summary, const QString& missingApproval,
             const QString& rejection, std::function<void()> action);
    void runMemoryAppend(const QVariantMap& call, int index);
    void runSubtask(const QVariantMap& call, int index);
    void runSandbox(const QVariantMap& call, int index);
    void runSandboxOperation(const QString& operation, const QVariantMap& call, int index);
    void runSandboxTransfer(const QVariantMap& call, int index, bool automated);
    void runSandboxAnalysis(const QVariantMap& call, ResultCompletion done);
    bool sandboxOperationInstalled(const QVariantMap& call) const;
    void runWeb(const QVariantMap& call, int index);
    void runWebBrowse(const QVariantMap& call, int index);
    void runAppState(const QVariantMap& call, int index);
    void runAppAction(const QVariantMap& call, int index);
    void runMCP(const QVariantMap& call, int index);
    void runVuze(const QVariantMap& call, int index);
    void runIsolation(const QVariantMap& call, int index);
    void runInputs(const QVariantMap& call, int index);
    QStringList attachedIDs(const char* key) const;
    bool readOnlyTurn() const { return recoveryReadOnly_ || requestMode_ == QLatin1String("ask"); }
    bool terminalAutomation() const { return policy_ && policy_->allowsSessionTerminalAutomation(); }
    void runProjectBinding(const QVariantMap& call, int index);
    void runProjectTool(const QVariantMap& call, int index);
    void continueProjectPlan(const QVariantMap& call, int index, const QVariantMap& plan);
    void executeProjectPlan(const QVariantMap& call, int index, const QVariantMap& plan, bool explicitlyApproved);
    void makeToolbox();

    // Task memory.
    bool prepareTaskMemory();
    void compactTaskChunks(const QStringList& pages, int index, const QString& summary, qint64 end, const QString& prefixHash,
                           quint64 generation);

    EventCallback event_;
    ApprovalCallback approval_;
    BridgeCallback bridge_;

    QString root_, projectID_, sessionID_, workspaceToolID_;
    std::optional<QString> childKind_;
    std::optional<QVariantMap> nextConnection_;
    QString interactionMode_;
    QString requestMode_ = QStringLiteral("develop");
    bool buildAllowed_ = false;
    bool remoteExecution_ = false;
    std::unique_ptr<HVAIRuntimePolicy> policy_;
    std::optional<QString> pendingWorkspacePreset_;
    std::optional<QVariantMap> approvedUploadTarget_;

    // Per run.
    bool running_ = false;
    quint64 generation_ = 0;
    QVariantMap connection_;
    QVariantList messages_;
    QVariantList calls_;
    std::optional<QString> response_;  // present while a request is in flight
    QString pendingResponseText_;
    QString responseMessageID_;
    double responseTimestamp_ = 0;
    QVariantMap providerMetadata_;
    QVariantMap toolStarts_;
    QVariantMap attachmentReferences_;
    QVariantList queuedUsers_;
    QVariantList pendingChildResults_;
    bool contextArtifactDetected_ = false;
    qsizetype streamCheckLength_ = 0;
    bool requestedRepetition_ = false;
    quint64 rounds_ = 0, toolCount_ = 0, receivedBytes_ = 0;
    double started_ = 0;
    QString usageRequestID_;
    QString backgroundToken_;
    bool enteredBackground_ = false, backgroundInterrupted_ = false;
    bool chatControls_ = false;
    std::shared_ptr<std::atomic<bool>> classDumpCancel_;  // the running export's cancel flag
    QString checkpointRunID_;
    quint64 checkpointSequence_ = 0;
    double checkpointTime_ = 0;
    std::optional<QString> checkpointState_;
    QVariantMap activeToolRecords_;
    QVariantMap promptEnvironment_;
    QVariantMap personaSnapshot_;
    int developerPromptIndex_ = 0;
    int agentContextIndex_ = -1;
    QVariantList advertisedSchemas_;
    std::unique_ptr<HVAIContextSessionProjection> sessionProjection_;
    QString projectionSession_;
    QVariantList lastProjectedMessages_;
    int requestTranscriptCount_ = 0;
    bool recoveryReadOnly_ = false, recoveryAttempted_ = false, recoveryNeeded_ = false;
    quint64 recoveryCount_ = 0, recoveryRecoveredCount_ = 0, lastRecoveryRound_ = 0;
    QVariantMap agentDiagnostics_;
    quint64 stagnantCalls_ = 0, guardCalls_ = 0;
    bool loopWarningSent_ = false;
    QVariantList progressEvidence_;
    QVariantMap observations_, observationPaths_, outcomePaths_;
    QStringList observationOrder_, outcomeOrder_;
    QSet<QString> outcomeObservations_;
    QSet<QString> evidenceLineHashes_;
    QStringList evidenceLineOrder_;
    int repeatWindow_ = 0;  // repetition marks, at most 40
    QVariantMap readCoverage_;
    QVariantMap terminalReadCoverage_;
    QStringList readCoverageOrder_;
    std::optional<QSet<QString>> loadedToolNames_;
    // A screenshot a tool took, sent with the next request only.
    std::optional<QVariantMap> pendingVuzeImage_;
    QString pendingVuzeCaptureID_, currentVuzeCaptureID_;
    bool vuzeUploadConfirmed_ = false;
    bool taskMemoryInFlight_ = false, taskMemoryNoProgress_ = false;
    quint64 taskMemorySummaryRequests_ = 0, taskMemoryAttemptedCount_ = 0, taskMemoryLastCompactionRound_ = 0;
    qint64 taskMemoryBytesBefore_ = 0;
    // Ids of calls carried out in this turn: the duplicate guard holds within
    // a round and against ids a provider reuses when a round is retried, but
    // providers that number calls per response ("call_0") start again in
    // every turn.
    QSet<QString> completedCalls_;
    std::shared_ptr<HVAITransport> transport_;
    std::shared_ptr<HVAIToolbox> toolbox_;
    std::shared_ptr<class HVAIWebTools> webTools_;
    // The session browser the last web_browse used: the end of the run and
    // the release stop the page read it may still be waiting for.
    QPointer<class HVAIReadOnlyBrowser> readOnlyBrowser_;
    quint64 backgroundObserver_ = 0;
};

std::shared_ptr<HVProjectAIRuntime> HVAICreateRuntime(const QString& root, const QString& projectID,
                                                      HVProjectAIRuntime::BridgeCallback bridge);
// Installs the run loop's shares that its own libraries provide: the task
// memory view of request projections and the child tasks page of the agent
// capabilities (App/AI/Runtime), the isolation store and the app actions of
// the agent tools (App/AI/Tools). The launch calls it with every other
// service, after the agent pages; nothing installs it on the side.
void HVAIInstallRunLoopServices();
// Installs the bridge on the run loop and its toolbox.
void HVAIRebindRuntime(const std::shared_ptr<HVProjectAIRuntime>& runtime, HVProjectAIRuntime::BridgeCallback bridge);
void HVAIRebindRuntimeWorkspace(const std::shared_ptr<HVProjectAIRuntime>& runtime, const QString& root);
// The stable identity of a project folder (".tessary-ai-identity.json"),
// made once; nothing when it cannot be read or written.
std::optional<QString> HVAIProjectID(const QString& root);
// {path, start, end} of a sandbox command that only prints a line range
// of one file with sed.
std::optional<QVariantMap> HVAITerminalReadRange(const QVariantMap& call);
// The declarations the sandbox operations' installer publishes, if any.
std::optional<QVariantList> SandboxSchemas();

}  // namespace hvai
