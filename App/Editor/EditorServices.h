#pragma once
// What the editor's screens need of subsystems that sit above or beside the
// editor: the app shell's themed navigation controller and theme, the git
// page, the project settings page, the agent's build listing, cleaning and
// session caches, artifact inspection, project identities, AI sessions and
// the Linux terminal. The app installs them at launch; an unset entry falls
// back to what the editor can do alone (a plain navigation controller, no
// git page, no terminal, no tracked builds), so the editor also works in a
// test or in a build of the app without those subsystems.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fw::ui {
class NavigationController;
class ViewController;
}  // namespace fw::ui

namespace fwk {

class TessaryEditor;

// The completion of editor, agent and workspace operations: a result or an
// error, exactly one of the two.
using HVAIResult = std::function<void(const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error)>;

struct TessaryEditorServices {
    // FWKNavigationController of the app shell (initWithRootViewController:).
    std::function<fw::ui::NavigationController*(fw::ui::ViewController* root)> navigationController;
    // ApplyTheme of the app shell.
    std::function<void(fw::ui::ViewController* screen)> applyTheme;
    // FWKGitController(project folder, changed block).
    std::function<fw::ui::ViewController*(const QString& root, std::function<void()> changed)> gitController;
    // TessaryProjectSettings for a project with its completion block.
    std::function<fw::ui::ViewController*(const QString& root, std::function<void()> completion)> projectSettings;

    // HVAIProjectID: the project's identity, or nothing.
    std::function<std::optional<QString>(const QString& root)> projectID;
    // HVAIProjectBuilds(root, documents).
    std::function<QVariantList(const QString& root, const QString& documents)> projectBuilds;
    // HVAICleanProjectBuilds(root, documents, build ids).
    std::function<std::optional<QVariantMap>(const QString& root, const QString& documents, const QVariant& buildIDs,
                                             fw::Error* error)>
        cleanProjectBuilds;
    // HVAICleanSessionBuildCache(root, documents, session, caches): false on failure.
    std::function<bool(const QString& root, const QString& documents, const QString& session, const QString& caches,
                       fw::Error* error)>
        cleanSessionBuildCache;
    // HVAISessionCheckpointDirectory(caches, root, session).
    std::function<QString(const QString& caches, const QString& root, const QString& session)> sessionCheckpointDirectory;
    // HVAIInspectArtifact(bytes, name).
    std::function<std::optional<QVariantMap>(const QByteArray& bytes, const QString& name, fw::Error* error)>
        inspectArtifact;

    // AI sessions of a project (subsystems 6, 9, 10, 14 and 15): the
    // session list of the editor's menu, opening a session record beside
    // the editor, and the project's Linux terminal.
    std::function<void(TessaryEditor* editor)> aiAssistant;
    std::function<void(TessaryEditor* editor, const QVariantMap& record)> openAIRecord;
    // +[HVAISessions sessions:] (newest first), create:title: and save:project:error:.
    std::function<QVariantList(const QString& projectID)> sessions;
    std::function<QVariantMap(const QString& projectID, const QString& title)> createSession;
    std::function<bool(const QVariantMap& record, const QString& projectID, fw::Error* error)> saveSession;
    // -[HVAIZIVRuntime configureSessionTitle:session:] and the terminal page.
    std::function<void(const QString& title, const QString& session)> configureSessionTitle;
    std::function<fw::ui::ViewController*(const QString& session, const QString& root)> terminalController;
};

// Installs the services (main thread, at launch or in a test).
void TessarySetEditorServices(TessaryEditorServices services);
const TessaryEditorServices& TessaryServices();

// Lets the build task page rebuild a project in its editor
// (FWKTessaryResumeBuild); called once at launch.
void TessaryInstallBuildResume();

// Takes a screen off the navigation stack it sits on directly (before a
// workspace container hosts it); nothing otherwise.
void HVDetachWorkspaceEditor(fw::ui::ViewController* screen);

// The app's navigation controller around a screen (the shell's themed one
// when installed).
fw::ui::NavigationController* TessaryNavigationController(fw::ui::ViewController* root);
// The shell's ApplyTheme, else the TessaryTheme choice on the screen.
void TessaryApplyTheme(fw::ui::ViewController* screen);

}  // namespace fwk
