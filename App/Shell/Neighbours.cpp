/*
 * Forwards the shell's requests to the session, build, remote, restore and incoming-file code, and
 * connects the remote service to the rest of the app. Several calls first consult weakly linked
 * watch functions, which may record the call or, for the remote service and the restore, take its
 * place. The first remote call that goes through installs the environment before it touches the
 * shared service; later ones just reach for that service.
 */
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
#include <optional>

using namespace fw::ui;

// Watch points a test build links (tests/support) to see what the shell
// routes and to stand in for the remote service and the restore. The app
// links none: each call below is skipped there.
namespace shellwatch {
// A weak function without a definition has a null address, so each use must test the name before
// calling it.
void SessionOpened(const QString& id) __attribute__((weak));
// True when the real remote service is to be left alone.
bool RemoteServiceRequested() __attribute__((weak));
// The stand-in restore's result, or nothing for the real one.
std::optional<bool> ApplyPendingRestore(const QString& home, fw::Error* error) __attribute__((weak));
void FileRouted(const QString& path) __attribute__((weak));
void DrainRouted() __attribute__((weak));
}  // namespace shellwatch

void OpenAISession(NavigationController* nav, const QVariantMap& session, ViewController* editor) {
    if (!nav) return;
    if (shellwatch::SessionOpened) shellwatch::SessionOpened(fw::Str(session, QStringLiteral("id")));
    HVAIOpenSession(nav, session, editor);
}

void AssociateAISession(NavigationController* nav, const QVariantMap& session, const QVariantMap& project) {
    HVAIAssociateSession(nav, session, project);
}

// The namespace is needed: unqualified, the name would find this function and call itself without
// end. The restore below is forwarded the same way.
ViewController* HVAIBuildQueueController() { return fw::build::HVAIBuildQueueController(); }

void LBRemoteServiceShared() {
    // Asked before the flag is touched, so a call that is skipped here leaves the setup to be done
    // by a later one.
    if (shellwatch::RemoteServiceRequested && shellwatch::RemoteServiceRequested()) return;
    // Keeps the setup to a single run; a second connect would report each lock change to the
    // service twice.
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
        // Fetches the project list anew on each call, so it follows projects added or removed
        // since launch. An unknown id gives nullopt, not an empty path.
        env.projectRoot = [](const QString& id) -> std::optional<QString> {
            for (const QVariant& p : fwk::HVAIInternalProjects())
                if (fw::Str(p.toMap(), QStringLiteral("id")) == id) return fw::Str(p.toMap(), QStringLiteral("root"));
            return std::nullopt;
        };
        env.releaseAudio = [] { HVAIAudioBackgroundRelease(QStringLiteral("remote")); };
        env.acquireAudio = [] { HVAIAudioBackgroundAcquire(QStringLiteral("remote")); };
        env.audioPlaying = [] { return HVAIAudioBackgroundPlaying(); };
        // Uses the owner name "remote", so switching it off leaves the wishes of other owners,
        // such as a running build, in place.
        env.screenAwake = [](bool on) { HVScreenAwakeSet(QStringLiteral("remote"), on); };
        env.fileQueue = &fwk::FWKGitService::queue();
        env.workspace = lb::LBRemoteWorkspaceServices();
        // A locked desktop session is this platform's "protected data
        // unavailable": remote access then answers 423 until it is unlocked.
        env.protectedDataAvailable = [] { return !fw::sys::Application::shared().isSessionLocked(); };
        lb::LBRemoteService::setSharedEnvironment(std::move(env));
        auto& application = fw::sys::Application::shared();
        // Connected before the watch starts, so a change signalled while it starts is not missed.
        QObject::connect(&application, &fw::sys::Application::sessionLockChanged, &application,
                         [](bool locked) { lb::LBRemoteService::shared().protectedChanged(locked); });
        application.watchSessionLock();
    }
    lb::LBRemoteService::shared();
}

bool LBBackupApplyPending(const QString& home, fw::Error* error) {
    if (shellwatch::ApplyPendingRestore)
        if (const auto standIn = shellwatch::ApplyPendingRestore(home, error)) return *standIn;
    return backup::LBBackupApplyPending(home, error);
}

bool HVRouteIncomingFile(ViewController* root, const QString& url) {
    if (shellwatch::FileRouted) shellwatch::FileRouted(QUrl(url).toLocalFile());
    return HVIncomingReceive(root, url);
}

void HVRouteIncomingDrain(ViewController* root) {
    if (!root) return;
    if (shellwatch::DrainRouted) shellwatch::DrainRouted();
    HVIncomingDrain(root);
}
