#include "App/Shell/AppServices.h"

#include "App/Shell/AppDelegate.h"

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/Backup/LBBackupRestore.h"
#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Attachments/HVAIInspectArtifact.h"
#include "App/AI/Attachments/HVAIReferencePages.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIModelConfiguration.h"
#include "App/AI/Chat/HVAIModelPicker.h"
#include "App/AI/Chat/HVAISessionEntry.h"
#include "App/AI/Chat/HVChildApprovalQueue.h"
#include "App/AI/Personas/HVAIPersonaPages.h"
#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/Editor/TessaryEditor.h"

#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/HVAIAudioBackground.h"
#include "App/Shell/HVAIBackgroundCoordinator.h"
#include "App/Shell/HVAINotifications.h"
#include "App/Shell/HVScreenAwake.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/ReceivedItems.h"
#include "App/Shell/SecretStorageNotice.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "App/AI/Runtime/HVAISubtaskPage.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "App/AI/Sandbox/Screens/LumbraAgentOperations.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Context/HVAISessionResourceIndex.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Tools/HVAIBuildCache.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Tools/HVAIBrowserPage.h"
#include "App/AI/Tools/HVAIToolSwitchPages.h"
#include "App/AI/MCP/HVAIMCPPage.h"
#include "App/AI/MCP/HVAIMCPToolFamily.h"
#include "App/AI/Runtime/HVAIMachOToolFamily.h"
#include "App/AI/MCP/HVAIZIVStdioHost.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/AI/Settings/HVAIWebAuthentication.h"
#include "App/Build/CompilerController.h"
#include "App/Build/TessaryDiagnostics.h"
#include "App/Build/TessaryScreenServices.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/FWKLinks.h"
#include "App/Home/TessaryHome.h"
#include "App/Home/HVReceiveController.h"
#include "App/Home/TessaryProjectSettings.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/Editor/EditorServices.h"
#include "App/Git/FWKGitAutomation.h"
#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitKit.h"
#include "App/Git/HVGitPanel.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Projects/ImportFlow.h"
#include "App/Home/TessaryHome.h"
#include "App/Remote/Services/LBRemoteWorkspaceServices.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/SingleInstance.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <memory>

using namespace fw::ui;

// Every service the app wires at launch and who provides it. The launch
// calls AppInstallServices() before the first screen or run loop exists;
// nothing here waits for an object to be made, so no capability depends
// on which page or chat happens to come first. The shell owns the wiring:
// subsystems below it get their neighbours only from here.

namespace {

// Projects, builds and the Linux environment's versions.
void InstallProjectAndBuildServices() {
    // The import lists and the build's screen-awake owner reach the shell
    // through these hooks (those libraries do not link the shell).
    fwk::FWKSetImportNavigationFactory([](ViewController* root) { return new FWKNavigationController(root); });
    // Saved projects are archived by git automation when the user wants it.
    // Saves are recorded from any thread (the AI workspace adapter creates
    // projects on the git queue); git automation lives on the main thread.
    fwk::SetProjectSavedHandler([](const QString& root) {
        if (fw::IsMainThread()) return fwk::FWKGitAutomation::shared().saved(root);
        fw::DispatchQueue::main().async([root] { fwk::FWKGitAutomation::shared().saved(root); });
    });
    // Created, built and committed projects come first among the list's
    // remembered names.
    fwk::SetProjectUsedHandler([](const QString& root) {
        if (fw::IsMainThread()) return RecordRecent(root);
        fw::DispatchQueue::main().async([root] { RecordRecent(root); });
    });
    fw::build::FWKSetScreenAwakeHandler([](const QString& owner, bool on) { HVScreenAwakeSet(owner, on); });
    // The build queue keeps its builds alive and visible through the shell.
    fw::build::HVAIBuildQueueServices queue;
    // The "构建任务" switch of the agent's capabilities: off, builds run at
    // once instead of waiting in the queue.
    queue.moduleEnabled = [](const QString& module) { return hvai::HVAIContextModuleEnabled(module); };
    queue.notificationsRequest = [] { HVAINotificationsRequest(); };
    queue.backgroundBegin = [](std::function<void(const QString&)> expiry) { return HVAIBackgroundBegin(std::move(expiry)); };
    queue.backgroundUpdate = [](const QString& token, const QVariantMap& event) { HVAIBackgroundUpdate(token, event); };
    queue.backgroundEnd = [](const QString& token, bool success) { HVAIBackgroundEnd(token, success); };
    queue.liveUpdate = [](const QString& stage, quint64 count, quint64 steps) { HVAILiveUpdate(stage, count, steps); };
    queue.liveEnd = [](bool success) { HVAILiveEnd(success); };
    queue.notifyBuildCompletion = [](const QString& id, const QString& name, bool success) {
        HVAINotifyBuildCompletion(id, name, success);
    };
    fw::build::HVAIBuildQueue::setServices(std::move(queue));
    // Root versions switch through the sandbox's maintenance plans.
    hvai::HVAIZIVEnvironment::setRootCatalog(hvai::HVAIZIVRootCatalog::environmentAccess());
}

// Stored AI sessions, the editor and the chat.
void InstallSessionAndEditorServices() {
    // Received files become pending attachments of stored AI sessions.
    HVReceiveSessionStore& sessions = HVReceiveSessions();
    sessions.load = [](const QString& id, const QString& project) { return hvai::HVAISessions::loadSession(id, project); };
    sessions.create = [](const QString& project, const QString& title) -> std::optional<QVariantMap> {
        return hvai::HVAISessions::create(project, title);
    };
    sessions.saveMetadata = [](const QVariantMap& changes, const QString& id, const QString& project, fw::Error* error) {
        return hvai::HVAISessions::saveMetadata(changes, id, project, error);
    };
    sessions.open = [](NavigationController* nav, const QVariantMap& session) { OpenAISession(nav, session, nullptr); };
    // Open chats of the session write their state before it is read.
    sessions.flush = [](const QString& project, const QString& id) { hvai::HVAIFlushOpenSession(project, id); };
    // The editor opens its pages in the shell's themed navigation and keeps
    // its AI sessions in the session store.
    fwk::TessaryEditorServices editor;
    editor.navigationController = [](ViewController* root) -> NavigationController* {
        return new FWKNavigationController(root);
    };
    editor.applyTheme = [](ViewController* screen) { ApplyTheme(screen); };
    editor.gitController = [](const QString& root, std::function<void()> changed) -> ViewController* {
        return fwk::FWKGitController(root, std::move(changed));
    };
    editor.sessions = [](const QString& project) { return hvai::HVAISessions::sessions(project); };
    editor.createSession = [](const QString& project, const QString& title) {
        return hvai::HVAISessions::create(project, title);
    };
    editor.saveSession = [](const QVariantMap& record, const QString& project, fw::Error* error) {
        return hvai::HVAISessions::save(record, project, error);
    };
    editor.projectSettings = [](const QString& root, std::function<void()> completion) -> ViewController* {
        auto* page = new TessaryProjectSettings(TableStyle::InsetGrouped);
        page->setRoot(root);
        page->setCompletion(std::move(completion));
        return page;
    };
    // The project's Linux terminal: the session's identity, its title and
    // the terminal page of the Linux runtime.
    editor.projectID = [](const QString& root) { return hvai::HVAIProjectID(root); };
    editor.configureSessionTitle = [](const QString& title, const QString& session) {
        hvai::HVAIZIVRuntime::shared().configureSessionTitle(title, session);
    };
    editor.terminalController = [](const QString& session, const QString& root) -> ViewController* {
        return hvai::HVAIZIVTerminalControllerWithRoot(session, root);
    };
    // The agent's build listing and cleaning in the editor.
    editor.projectBuilds = [](const QString& root, const QString& documents) { return hvai::HVAIProjectBuilds(root, documents); };
    editor.cleanProjectBuilds = [](const QString& root, const QString& documents, const QVariant& ids, fw::Error* error) {
        return hvai::HVAICleanProjectBuilds(root, documents, ids.toList(), error);
    };
    editor.cleanSessionBuildCache = [](const QString& root, const QString& documents, const QString& session,
                                       const QString& caches, fw::Error* error) {
        return hvai::HVAICleanSessionBuildCache(root, documents, session, caches, error).has_value();
    };
    editor.sessionCheckpointDirectory = [](const QString& caches, const QString& root, const QString& session) {
        return hvai::HVAISessionCheckpointDirectory(caches, root, session).value_or(QString());
    };
    // The editor's AI assistant shows its project's sessions; one opened
    // from there runs in a chat beside a new editor of the project, both in
    // a workspace container; that editor answers the agent.
    editor.aiAssistant = [](fwk::TessaryEditor* e) { hvai::HVAIEditorSessionList(e); };
    editor.openAIRecord = [](fwk::TessaryEditor* e, const QVariantMap& record) { hvai::HVAIEditorOpenRecord(e, record); };
    editor.inspectArtifact = [](const QByteArray& bytes, const QString& name, fw::Error* error) {
        return hvai::HVAIInspectArtifact(bytes, name, error);
    };
    fwk::TessarySetEditorServices(std::move(editor));
    hvai::HVAIInstallChatOpener();
    hvai::HVAIChatServicesShared().notificationsRequest = [] { HVAINotificationsRequest(); };
    hvai::HVAIChatServicesShared().notifyCompletion = [](const QString& session, const QString& title, const QString& project, bool success) {
        HVAINotifyCompletion(session, title, project, success);
    };
    hvai::HVAIChatServicesShared().configureSessionTitle = [](const QString& title, const QString& session) {
        hvai::HVAIZIVRuntime::shared().configureSessionTitle(title, session);
    };
    // Child tasks ask for approval through one queue over the front screen.
    hvai::HVAIInstallChildApprovals();
    // Before any request has run, the persona preview starts from the
    // standard developer prompt.
    hvai::HVAISetPersonaPreviewBase([] { return hvai::HVAIDeveloperPrompt(QVariantMap(), {}); });
}

// Git pages, compatibility repairs and the build pipeline's screens.
void InstallGitAndBuildScreens() {
    // The git pages use the same navigation; diffs are drawn by the web page.
    fwk::HVGitPageServices git;
    git.navigationController = [](ViewController* root) -> NavigationController* { return new FWKNavigationController(root); };
    git.enableLinks = [](QWidget* view) { FWKEnableLinksInView(view); };
    git.helpArticle = [](const QString& title, const QString& subtitle, const QString& symbol,
                         const QVariantList& chapters) -> ViewController* {
        return FWKHelpArticle(title, subtitle, symbol, chapters);
    };
    fwk::HVGitSetPageServices(std::move(git));
    fwk::HVGitInstallWebDiff();
    // A compatibility repair commits a checkpoint first when the project's
    // git settings protect it; the commit runs in order on the git queue.
    fw::build::TessaryRepairGitServices repair;
    repair.protects = [](const QString& root) {
        return fw::Flag(fwk::FWKGitPreferences::effective(root), QStringLiteral("protect"));
    };
    repair.gitQueueAsync = [](std::function<void()> block) { fwk::FWKGitService::queue().async(std::move(block)); };
    repair.checkpoint = [](const QString& root, const QString& message, fw::Error* error) {
        fwk::FWKGitService service(root);
        return service.checkpoint(message, error).value_or(QString());
    };
    fw::build::TessarySetRepairGitServices(std::move(repair));
    // The build pipeline's screens take the app's theme and tappable links.
    fw::build::TessarySetScreenServices({[](ViewController* vc) { ApplyTheme(vc); },
                                         [](QWidget* view) { FWKEnableLinksInView(view); },
                                         [](QWidget* text) { FWKEnableTextLinks(text); }});
    // Archive automation follows the app's activity from the start, not
    // from the first save.
    fwk::FWKGitAutomation::shared();
}

// The agent capabilities page and what it opens.
void InstallAgentPages() {
    // The agent capabilities page opens the pages that exist.
    hvai::HVAIAgentSettingsPages agentPages;
    agentPages.buildQueue = [] { return HVAIBuildQueueController(); };
    agentPages.terminal = [](const QString& session, const QString& root) -> ViewController* {
        return hvai::HVAIZIVTerminalControllerWithRoot(session, root);
    };
    agentPages.linuxAvailable = [] { return hvai::HVAIZIVRuntime::available(); };
    agentPages.toolRegistrySettings = [] { return hvai::HVAIToolRegistrySettingsController(); };
    agentPages.browser = [](const QString& session, hvai::HVAIAgentSettingsPages::BrowserAsk ask) {
        return hvai::HVAIReadOnlyBrowserControllerWithAsk(session, [ask](const QString& url) {
            if (ask) ask(QVariantMap{{"url", url}});
        });
    };
    agentPages.workspaceToolSettings = [](const QString& root) { return hvai::HVAIWorkspaceToolSettingsController(root); };
    agentPages.mcp = [](const QString& session) -> ViewController* { return hvai::HVAIMCPController(session); };
    hvai::HVAIMCPSetTerminalPage([](const QString& session) { return hvai::HVAIZIVTerminalController(session); });
    hvai::HVAISetAgentSettingsPages(std::move(agentPages));
    fwk::TessaryInstallBuildResume();
}

// The AI settings pages and sign-in.
void InstallAISettings() {
    // The AI settings pages open their sheets in the app's navigation and
    // switch the audio keep-alive through the shell.
    hvai::HVAISettingsServices ai;
    ai.navigationController = [](ViewController* root) -> NavigationController* { return new FWKNavigationController(root); };
    ai.audioEnabled = [] { return HVAIAudioBackgroundEnabled(); };
    ai.setAudioEnabled = [](bool on) { HVAIBackgroundSetAudioEnabled(on); };
    // The connection editor chooses models and configures one with the chat's pages.
    ai.modelPicker = [](const QVariantMap& connection, std::function<void(const QVariantMap&)> picked) {
        return hvai::HVAIModelPicker(connection, std::move(picked));
    };
    ai.modelConfiguration = [](const QVariantMap& connection, std::function<void(const QVariantMap&)> changed) {
        return hvai::HVAIModelConfigurationController(connection, std::move(changed));
    };
    hvai::HVAISetSettingsServices(std::move(ai));
    // OAuth sign-in opens the provider's page in a private browser window.
    hvai::HVAIInstallWebAuthentication();
}

// The agent's run loop (HVProjectAIRuntime) borrows what other subsystems
// build through its registries: NeighbourServices, AppActionService,
// MCPService and SandboxService. Each share is named with its provider.
void InstallRunLoopServices() {
    // The run loop's own shares (App/AI/Runtime, App/AI/Tools): the task
    // memory view of every request projection, NeighbourServices' isolation
    // store, the AppActionService of the agent tools and the capabilities
    // page's child tasks page (which is why this follows InstallAgentPages).
    hvai::HVAIInstallRunLoopServices();
    // NeighbourServices: the VUZE target app's live context and commands
    // (App/Remote), whether or not remote access ever starts.
    lb::LBRemoteInstallVuzeForAgent();
    // NeighbourServices: the binary and class dump tools over the session's
    // attachments (App/AI/Runtime).
    hvai::HVAIInstallMachOToolFamily();
    // NeighbourServices: "read_attachment" pages the session's attachments
    // and granted folders (App/AI/Attachments).
    hvai::HVProjectAIRuntime::updateNeighbourServices([](hvai::HVProjectAIRuntime::NeighbourServices& n) {
        n.readAttachment = [](const QVariantMap& references, const QVariantMap& arguments, fw::Error* error) {
            return hvai::HVAIReadAttachmentReferences(references, arguments, error);
        };
    });
    // MCPService: the MCP tools of each chat session (App/AI/MCP); local
    // MCP servers run as the Linux runtime's stdio processes.
    hvai::HVAIInstallMCPToolFamily();
    hvai::HVAIInstallZIVStdioHost();
    // SandboxService: the agent's preview, browser, tool-install and
    // analysis operations (App/AI/Sandbox/Screens).
    hvai::HVAIInstallSandboxOperations();
}

// Attachments, granted folders and the session files page.
void InstallAttachmentServices() {
    // The mounted folders page copies a file into a session's Linux.
    hvai::HVAISetDirectoryFileImporter([](const QString& file, const QString& name, const QString& session,
                                          std::function<void(const std::optional<QVariantMap>&, const fw::Error&)> done) {
        hvai::HVAIZIVRuntime::shared().importFile(QUrl::fromLocalFile(file), name, session, std::move(done));
    });
    // The received-file page picks files of an expanded archive as references.
    HVReceiveAttachmentBrowser() = [](const QVariantList& sources, std::function<void(const QVariantList&)> completion) -> ViewController* {
        return hvai::HVAIAttachmentBrowser(fw::Str(sources.value(0).toMap(), QStringLiteral("root")), sources, std::move(completion));
    };
    // Tools judge snapshots and folder grants through the attachments component.
    hvai::HVAIInstallToolReferenceServices();
    // ... and the session files page opens and revokes folder grants through it.
    hvai::HVAIInstallDirectoryGrantServices();
    // The session files page lists the files the agent exported from Linux.
    hvai::HVAISetSessionResourceLookups({{}, [](const QVariantMap& result, const QString& session) -> std::optional<QString> {
                                             const auto exported = hvai::HVAIZIVExportURL(result, session);
                                             return exported ? std::optional<QString>(exported->toLocalFile()) : std::nullopt;
                                         }});
}

}  // namespace

void AppInstallServices() {
    InstallProjectAndBuildServices();
    InstallSessionAndEditorServices();
    InstallGitAndBuildScreens();
    InstallAgentPages();
    InstallAISettings();
    // After the agent pages: the run loop adds its own page to them.
    InstallRunLoopServices();
    InstallAttachmentServices();
    // SDK 26.0 comes from the downloadable resources.
    hvai::LBInstallSDKResourceStore();
    HVAIBackgroundRegister();
}
