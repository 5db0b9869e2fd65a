#pragma once
// The one way a stored AI session opens, from any screen: a session of a
// project opens beside a new editor of that project in a workspace
// container, the editor answering the agent's editor operations; a general
// session opens as a chat that works on the projects through the workspace
// adapter (with the associated project's editor already open). Also the
// re-pointing of a session to another project. Main thread.

#include "App/Editor/AIWorkspaceTool.h"

#include <QObject>
#include <QVariantMap>

namespace fw::ui {
class NavigationController;
class ViewController;
}  // namespace fw::ui

namespace fwk {
class TessaryEditor;
}

namespace hvai {

class HVAIChat;

// Opens the session of the record on nav (the already open chat of the
// session when there is one). Returns at once; the session is read in the
// background and the chat shown on a later turn. A project that is no
// longer on this device is reported, never replaced. The editor names the
// screen the request comes from; it does not change what happens.
void HVAIOpenSessionRecord(fw::ui::NavigationController* nav, const QVariantMap& record, fw::ui::ViewController* editor);

// The editor's side of opening a session of its project, once the editor
// has saved and knows the project's identity: the chat beside the editor in
// a workspace container pushed on the editor's AI navigation (else its own
// navigation controller). An open chat of the session is reused with its
// container, which then takes this editor.
HVAIChat* HVAIEditorOpenRecord(fwk::TessaryEditor* editor, const QVariantMap& record);

// Asks to point the session at the project (one of the local projects) and,
// when confirmed and saved, opens it again with that project.
void HVAIAssociateSessionRecord(fw::ui::NavigationController* nav, const QVariantMap& record, const QVariantMap& project);

// The workspace context a general chat's project owner holds (nothing for
// any other owner).
fwk::LBTessaryWorkspaceContextRef HVAIWorkspaceContextOf(const QObject* owner);

// Installs the chat as the place sessions open and associate in (the session
// list, the notifications, received files and the remote workspace reach it).
void HVAIInstallChatOpener();

// The editor's "AI 开发助手", once the editor has saved: the session list of
// its project pushed on the editor's navigation controller. A session
// opened from it opens as any other does (beside a new editor of the
// project); association goes to the editor's AI navigation, else its own.
// Nothing happens while the project has no identity yet.
fw::ui::ViewController* HVAIEditorSessionList(fwk::TessaryEditor* editor);

}  // namespace hvai
