#include "App/Shell/Neighbours.h"

#include "Platform/System/Application.h"

#include "App/Home/HVIncoming.h"

#include "App/Backup/LBBackupRestore.h"
#include "App/Build/CompilerController.h"
#include "App/Build/HVAIBuildTasks.h"
#include "App/Build/SDKPreparation.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Git/FWKGitService.h"
#include "App/Remote/LBRemoteService.h"
#include "App/Remote/Services/LBRemoteWorkspaceServices.h"
#include "App/Shell/HVAIAudioBackground.h"
#include "App/Shell/HVScreenAwake.h"
#include "App/Shell/ShellSupport.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QUrl>

#include <algorithm>

using namespace fw::ui;

HVNeighbourLog& HVNeighbours() {
    static HVNeighbourLog log;
    return log;
}

void OpenAISession(NavigationController* nav, const QVariantMap& session, ViewController* editor) {
    if (!nav) return;
    HVNeighbours().openedSessions << fw::Str(session, QStringLiteral("id"));
    HVAIOpenSession(nav, session, editor);
}

void AssociateAISession(NavigationController* nav, const QVariantMap& session, const QVariantMap& project) {
    HVAIAssociateSession(nav, session, project);
}

ViewController* HVAIBuildQueueController() { return fw::build::HVAIBuildQueueController(); }

void LBRemoteServiceShared() {
    HVNeighbours().remoteCreated += 1;
    if (HVNeighbours().skipRemoteService) return;
    static bool configured = false;
    if (!configured) {
        configured = true;
        lb::LBRemoteService::Environment env;
        env.buildRunning = [] { return fw::build::FWKBuildIsRunning(); };
        env.sdkSettings = []() -> std::optional<QVariantMap> {
            fw::Error error;
            return fw::build::FWKSDKBuildSettings({}, [](const QString& key) { return ShellDefaultsValue(key); }, &error);
        };
        env.projects = [] { return fwk::HVAIInternalProjects(); };
        env.projectRoot = [](const QString& id) -> std::optional<QString> {
            for (const QVariant& p : fwk::HVAIInternalProjects())
                if (fw::Str(p.toMap(), QStringLiteral("id")) == id) return fw::Str(p.toMap(), QStringLiteral("root"));
            return std::nullopt;
        };
        env.releaseAudio = [] { HVAIAudioBackgroundRelease(QStringLiteral("remote")); };
        env.acquireAudio = [] { HVAIAudioBackgroundAcquire(QStringLiteral("remote")); };
        env.audioPlaying = [] { return HVAIAudioBackgroundPlaying(); };
        env.screenAwake = [](bool on) { HVScreenAwakeSet(QStringLiteral("remote"), on); };
        env.fileQueue = &fwk::FWKGitService::queue();
        env.workspace = lb::LBRemoteWorkspaceServices();
        // A locked desktop session is this platform's "protected data
        // unavailable": remote access then answers 423 until it is unlocked.
        env.protectedDataAvailable = [] { return !fw::sys::Application::shared().isSessionLocked(); };
        lb::LBRemoteService::setSharedEnvironment(std::move(env));
        auto& application = fw::sys::Application::shared();
        QObject::connect(&application, &fw::sys::Application::sessionLockChanged, &application,
                         [](bool locked) { lb::LBRemoteService::shared().protectedChanged(locked); });
        application.watchSessionLock();
    }
    lb::LBRemoteService::shared();
}

bool LBBackupApplyPending(const QString& home, fw::Error* error) {
    if (HVNeighbours().backup) return HVNeighbours().backup(home, error);
    return backup::LBBackupApplyPending(home, error);
}

bool HVRouteIncomingFile(ViewController* root, const QString& url) {
    HVNeighbours().received << QUrl(url).toLocalFile();
    return HVIncomingReceive(root, url);
}

void HVRouteIncomingDrain(ViewController* root) {
    if (!root) return;
    HVNeighbours().drains += 1;
    HVIncomingDrain(root);
}
