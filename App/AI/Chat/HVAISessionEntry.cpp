/*
 * Opens stored AI sessions and points them at other projects. HVAIOpenSessionRecord flushes the
 * session's open chats, reads the session on a background queue and comes back to the main queue,
 * where the storage scope picks a general chat with a workspace context or a new project editor
 * that is handed the record. HVAIEditorOpenRecord builds or reuses the chat and its container
 * around an editor. HVAIAssociateSessionRecord saves the new project in the session's metadata and
 * opens the session again by the same route. Later callbacks hold the navigation controller and
 * the project session's editor through QPointer and test them before use.
 */
#include "App/AI/Chat/HVAISessionEntry.h"

#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Editor/EditorServices.h"
#include "App/Editor/HVAIProjectWorkspace.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

#include <algorithm>
#include <memory>
#include <optional>

namespace hvai {

using fw::Str;
using fw::ui::NavigationController;
using fw::ui::ViewController;

namespace {

// Serves both as the storage scope and as the project ID of a general chat; HVAIOpenSessionRecord
// compares a record's scope with it to choose the opening path.
const QString kGeneral = QStringLiteral("general");

// A record with "storageProjectID" set to "p1" yields "p1"; one where it is missing or empty
// yields "general" and so opens as a general chat.
QString StorageScope(const QVariantMap& record) {
    const QString scope = Str(record, "storageProjectID");
    return scope.isEmpty() ? kGeneral : scope;
}

// The project the session works on: "associatedProjectID", else
// "workspaceID", else (for a project's session) its storage scope.
QString AssociatedProject(const QVariantMap& record, const QString& fallback) {
    // The order decides when both keys are set: "associatedProjectID" wins. An empty value counts
    // as unset, so an empty "associatedProjectID" with "workspaceID" set to "w2" yields "w2".
    for (const char* key : {"associatedProjectID", "workspaceID"})
        if (const QString id = Str(record, key); !id.isEmpty()) return id;
    // General sessions pass an empty fallback, which LocalProject turns into "no project"; project
    // sessions pass their storage scope.
    return fallback;
}

// Searches the current project list on each call, so the name and root are those of today rather
// than those stored in a session. An empty id is refused before the scan so that it cannot match
// an entry lacking an id.
std::optional<QVariantMap> LocalProject(const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    for (const QVariant& value : fwk::HVAIInternalProjects())
        if (Str(value.toMap(), "id") == id) return value.toMap();
    return std::nullopt;
}

// The root is set before the view is loaded, so loading already has the project to work with. The
// editor comes back without a parent; the caller must hold it or place it in a container.
fwk::TessaryEditor* NewEditor(const QString& root) {
    auto* editor = new fwk::TessaryEditor;
    editor->setRoot(root);
    editor->loadViewIfNeeded();
    return editor;
}

// Takes the screen off a navigation stack other than nav's before nav
// shows it (a screen lives on one stack at a time).
void LeaveOtherStack(ViewController* screen, NavigationController* nav) {
    NavigationController* holder = screen->navigationController();
    // Restricted to a screen that is a direct child of the other stack; one that sits inside
    // something else, such as a workspace container, is left where it is.
    if (holder && holder != nav && screen->parentViewController() == holder) fwk::HVDetachWorkspaceEditor(screen);
}

// Shows the screen on nav: back to it when nav already holds it.
void ShowOn(NavigationController* nav, ViewController* screen) {
    // Pushing a screen the stack already holds would put it there twice, so the stack goes back to
    // it and drops the screens above.
    if (nav->viewControllers().contains(screen)) {
        nav->popToViewController(screen, true);
        return;
    }
    LeaveOtherStack(screen, nav);
    nav->pushViewController(screen, true);
}

// A chat made for an opening that found the session's chat already open
// never reaches the screen.
void DropUnused(ViewController* made, ViewController* used) {
    // Callers must go on with the used chat, not the made one, after this call. A made chat that
    // already has a parent is kept, and deleteLater puts the deletion off until control is back in
    // the event loop.
    if (made != used && made && !made->parentViewController()) made->deleteLater();
}

// The agent's editor operations run on the editor, on the main thread,
// whichever thread asks; once the editor is gone, the project editor
// counts as closed.
HVProjectAIRuntime::BridgeCallback EditorBridge(const QPointer<fwk::TessaryEditor>& editor) {
    // Queues the work even when the caller is on the main thread, so an operation does not run
    // nested inside the call that asked for it.
    return [editor](const QString& name, const QVariantMap& arguments, HVProjectAIRuntime::BridgeCompletion done) {
        fw::DispatchQueue::main().async([editor, name, arguments, done] {
            // Tested inside the queued block, because the editor can close between the request and
            // its turn on the main queue. Answering with an error keeps the agent from waiting for
            // a reply.
            if (!editor) {
                done(std::nullopt, fw::Error(QStringLiteral("AI.Bridge"), 1, QStringLiteral("项目编辑器已关闭")));
                return;
            }
            // A missing error is passed on as a default fw::Error, since the completion takes an
            // error value rather than an optional.
            editor->aiTool(name, arguments, [done](const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error) {
                done(result, error.value_or(fw::Error()));
            });
        });
    };
}

// A general chat works on the projects through the workspace adapter,
// which belongs to the main thread.
HVProjectAIRuntime::BridgeCallback WorkspaceBridge(const fwk::LBTessaryWorkspaceContextRef& context) {
    // The closure shares ownership of the context, so a runtime that keeps the bridge keeps the
    // context too.
    return [context](const QString& name, const QVariantMap& arguments, HVProjectAIRuntime::BridgeCompletion done) {
        auto run = [context, name, arguments, done] {
            fwk::AIWorkspaceTool(context, name, arguments,
                                 [done](const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error) {
                                     done(result, error.value_or(fw::Error()));
                                 });
        };
        // Unlike EditorBridge, a call from the main thread runs at once, so the tool starts before
        // the bridge returns; calls from other threads are queued.
        if (fw::IsMainThread()) run();
        else fw::DispatchQueue::main().async(run);
    };
}

// A general chat's project owner: its workspace context, alive as long as
// the chat is.
class WorkspaceOwner final : public QObject {
public:
    // Being a child of the chat, the owner is deleted along with it and gives up its share of the
    // context.
    WorkspaceOwner(fwk::LBTessaryWorkspaceContextRef c, QObject* chat) : QObject(chat), context(std::move(c)) {}
    const fwk::LBTessaryWorkspaceContextRef context;
};

// Takes the record by value because the associated project's name and root are written into it
// before the chat sees it. With no associated project on this device the root stays empty and the
// context has no editor, yet the chat still opens.
void OpenGeneralSession(NavigationController* nav, QVariantMap loaded) {
    auto context = std::make_shared<fwk::LBTessaryWorkspaceContext>();
    QString root;
    if (const auto project = LocalProject(AssociatedProject(loaded, QString()))) {
        root = Str(*project, "root");
        context->editor = NewEditor(root);
        loaded["projectName"] = project->value("name");
        loaded["projectRoot"] = root;
    }
    const auto bridge = WorkspaceBridge(context);
    QPointer<NavigationController> weakNav(nav);
    // The file callback ignores the path and line: it brings the associated project's editor to
    // the front, or does nothing when the context has none.
    ViewController* made = HVAIChatController(root, kGeneral, HVAICreateRuntime(root, kGeneral, bridge),
                                              [context, weakNav](const QString&, int) {
                                                  if (weakNav && context->editor) ShowOn(weakNav, context->editor.get());
                                              });
    // May return a chat that was already open for this session instead of the one just made, so
    // everything below is set on vc.
    ViewController* vc = HVAIConfigureChat(made, loaded, root.isEmpty(), [weakNav, loaded](const QVariantMap& project) {
        HVAIAssociateSessionRecord(weakNav, loaded, project);
    });
    DropUnused(made, vc);
    auto* chat = qobject_cast<HVAIChat*>(vc);
    // Leaves before the owner is created, so no owner is left without a chat to belong to.
    if (!chat) return;
    auto* owner = new WorkspaceOwner(context, chat);
    // The chat may refuse the new owner. Comparing projectOwner afterwards tells which one it
    // kept, and an owner not taken is deleted at once instead of staying on as an idle child of
    // the chat.
    HVAISetProjectContext(chat, owner, bridge);
    // A running chat keeps the owner it works with.
    if (chat->projectOwner != owner) delete owner;
    HVAISetSessionOpener(chat, [weakNav](const QVariantMap& session) { HVAIOpenSessionRecord(weakNav, session, nullptr); });
    ShowOn(nav, chat);
}

// The storage scope is the last resort for finding the project: a session stored under "p1" and
// associated with "p2" opens an editor on "p2", and one without an association opens an editor on
// "p1".
void OpenProjectSession(NavigationController* nav, QVariantMap loaded, const QString& scope) {
    const auto project = LocalProject(AssociatedProject(loaded, scope));
    if (!project) {
        // Stops before an editor is made, so a vanished project leaves no half-opened screen
        // behind.
        AIAlert(nav->topViewController(), QStringLiteral("关联项目已不在本机"),
                QStringLiteral("会话历史仍保留。请从会话列表重新关联可用项目；不会自动使用旧路径。"));
        return;
    }
    // Always a new editor: it reaches the screen inside the container.
    fwk::TessaryEditor* editor = NewEditor(Str(*project, "root"));
    // Must come before openAIRecord: the new editor is on no stack yet, and HVAIEditorOpenRecord
    // gives up when it finds neither an AI navigation nor a navigation controller.
    editor->setAiNavigation(nav);
    loaded["projectName"] = project->value("name");
    loaded["projectRoot"] = project->value("root");
    editor->openAIRecord(loaded);
}

}  // namespace

// Uses dynamic_cast because WorkspaceOwner has no Q_OBJECT macro, which qobject_cast needs. A null
// owner also yields null.
fwk::LBTessaryWorkspaceContextRef HVAIWorkspaceContextOf(const QObject* owner) {
    const auto* held = dynamic_cast<const WorkspaceOwner*>(owner);
    return held ? held->context : nullptr;
}

// Runs in three stages: flush on the calling thread, read in the background, open on the main
// queue. A null nav ends it before anything is flushed.
void HVAIOpenSessionRecord(NavigationController* nav, const QVariantMap& record, ViewController*) {
    if (!nav) return;
    const QString scope = StorageScope(record);
    const QString sessionID = Str(record, "id");
    // Open chats of the session write their state before it is read.
    HVAIFlushOpenSession(scope, sessionID);
    QPointer<NavigationController> weakNav(nav);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weakNav, record, scope, sessionID] {
        // The stored session is read afresh instead of using the record passed in, which may be
        // older than what the flush has just written.
        std::optional<QVariantMap> loaded = HVAISessions::loadSession(sessionID, scope);
        fw::DispatchQueue::main().async([weakNav, record, scope, sessionID, loaded]() mutable {
            // A session deleted meanwhile opens nothing.
            if (!weakNav || !loaded) return;
            // Attachments handed over with the request are merged into the stored pending ones
            // without duplicates and in order: pending [a, b] with incoming [b, c] becomes [a, b,
            // c]. Without a list under this key, nothing is saved.
            if (record.value("incomingAttachments").typeId() == QMetaType::QVariantList) {
                QVariantList pending = fw::Arr(*loaded, "pendingAttachments");
                for (const QVariant& incoming : fw::Arr(record, "incomingAttachments"))
                    if (!pending.contains(incoming)) pending.append(incoming);
                loaded->insert("pendingAttachments", pending);
                // Best effort: the chat gets the attachments with the record anyway.
                HVAISessions::saveMetadata({{"pendingAttachments", pending}}, sessionID, scope, nullptr);
            }
            // The scope decides here, not the association: a general session linked to a project
            // still opens as a general chat.
            if (scope == kGeneral) OpenGeneralSession(weakNav, *loaded);
            else OpenProjectSession(weakNav, *loaded, scope);
        });
    });
}

// Every callback made here reaches the editor through weakEditor, so an open chat does not keep a
// closed editor alive.
HVAIChat* HVAIEditorOpenRecord(fwk::TessaryEditor* editor, const QVariantMap& record) {
    if (!editor) return nullptr;
    NavigationController* nav = editor->aiNavigation() ? editor->aiNavigation() : editor->navigationController();
    const QString root = editor->root();
    QString projectID = Str(record, "storageProjectID");
    // The record's own scope takes precedence over the identity of the editor's root, so a session
    // stored under one project keeps that project ID when shown beside another project's editor.
    if (projectID.isEmpty()) projectID = HVAIProjectID(root).value_or(QString());
    // Checked before the container and the chat are created, so there is nothing to clean up on
    // this exit.
    if (!nav || projectID.isEmpty()) return nullptr;
    const QPointer<fwk::TessaryEditor> weakEditor(editor);
    // The container actually used: a reopened session keeps its own.
    auto container = std::make_shared<QPointer<fwk::HVAIProjectWorkspace>>(new fwk::HVAIProjectWorkspace);
    // When the session's chat already has a container, shown moves to that one and this new
    // container does not reach the screen.
    fw::ui::Ref<fwk::HVAIProjectWorkspace> fresh(container->data());
    fresh->setEditor(editor);

    // Captures the shared pointer to container rather than its present value: if a hosting
    // container is found further down, the pointer is redirected and this callback then acts on
    // the one in use. A path that Child does not accept for the editor's root is ignored.
    auto openFile = [weakEditor, container](const QString& path, int line) {
        if (!weakEditor || !fwk::Child(weakEditor->root(), path)) return;
        if (*container) (*container)->showEditor();
        const QVariantMap item{{"file", path},
                               {"line", std::max(line, 1)},
                               {"column", 1},
                               {"message", QStringLiteral("AI 引用位置")},
                               {"severity", "note"}};
        // The unused bool lets the same lambda serve as the transition's callback and as a plain
        // call. The editor is tested again because the jump may run later.
        auto jump = [weakEditor, item](bool = false) {
            if (weakEditor) weakEditor->jumpToDiagnostic(item);
        };
        NavigationController* editorNav = weakEditor->navigationController();
        fw::ui::TransitionCoordinator* moving = editorNav ? editorNav->transitionCoordinator() : nullptr;
        // During a running transition the jump goes along with it; with no transition, or when
        // animateAlongside returns false, it happens right away.
        if (!moving || !moving->animateAlongside(jump)) jump();
    };
    ViewController* made = HVAIChatController(root, projectID, HVAICreateRuntime(root, projectID, EditorBridge(weakEditor)), openFile);
    // Before the chat is configured: an open chat of the session takes the
    // new chat's provider.
    HVAISetContextProvider(made, [weakEditor](const QString& kind, std::function<void(const QVariantMap&, const fw::Error&)> done) {
        if (!weakEditor) {
            done({}, fw::Error(QStringLiteral("AI.Context"), 1, QStringLiteral("项目已关闭")));
            return;
        }
        done(weakEditor->aiAttachmentContext(kind), fw::Error());
    });
    ViewController* vc = HVAIConfigureChat(made, record, false, [weakEditor, record](const QVariantMap& project) {
        if (!weakEditor) return;
        // The stack is looked up when the user picks a project rather than captured now, so the
        // request follows the editor if it has moved since.
        NavigationController* to = weakEditor->aiNavigation() ? weakEditor->aiNavigation() : weakEditor->navigationController();
        HVAIAssociateSessionRecord(to, record, project);
    });
    DropUnused(made, vc);
    HVAISetSessionOpener(vc, [weakEditor](const QVariantMap& session) {
        if (weakEditor) HVAIOpenSessionRecord(weakEditor->navigationController(), session, weakEditor);
    });
    // Set on vc, not on made, so that a reused chat also gets this editor as owner and sends its
    // operations here.
    HVAISetProjectContext(vc, editor, EditorBridge(weakEditor));

    fwk::HVAIProjectWorkspace* shown = fresh.get();
    // A workspace container as parent means the chat came from an earlier opening; a newly made
    // chat takes the other branch.
    if (auto* hosting = qobject_cast<fwk::HVAIProjectWorkspace*>(vc->parentViewController())) {
        // The session was open: its container stays and takes this editor.
        *container = hosting;
        shown = hosting;
        // Skipped when the container already has this editor, which would otherwise be detached
        // and put back for nothing.
        if (hosting->editor() != editor) {
            fwk::HVDetachWorkspaceEditor(editor);
            hosting->replaceEditor(editor);
        }
        hosting->loadViewIfNeeded();
        hosting->switcher()->setSelectedIndex(0);
        hosting->changePage();
        // The container is on the target stack already, so going back to it completes the request.
        // A container on another stack falls through to be moved and pushed below.
        if (nav->viewControllers().contains(hosting)) {
            nav->popToViewController(hosting, true);
            return qobject_cast<HVAIChat*>(vc);
        }
    } else {
        // A chat sits in one place at a time.
        if (qobject_cast<NavigationController*>(vc->parentViewController())) fwk::HVDetachWorkspaceEditor(vc);
        shown->setChat(vc);
    }
    fwk::HVDetachWorkspaceEditor(editor);
    LeaveOtherStack(shown, nav);
    nav->pushViewController(shown, true);
    return qobject_cast<HVAIChat*>(vc);
}

// Returns silently for a missing navigation controller, an empty record, a project not in the
// local list, or a stack with no screen to present on.
void HVAIAssociateSessionRecord(NavigationController* nav, const QVariantMap& record, const QVariantMap& given) {
    if (!nav || record.isEmpty()) return;
    // The listed project (its current name and root), not the one passed in.
    const auto project = LocalProject(Str(given, "id"));
    if (!project) return;
    ViewController* top = nav->topViewController();
    if (!top) return;
    const QString scope = StorageScope(record);
    const QString sessionID = Str(record, "id");
    const QString name = Str(*project, "name");
    auto* alert = new fw::ui::AlertController(
        QStringLiteral("关联到当前会话？"),
        QStringLiteral("目标：%1\n将更新当前会话的项目上下文，不创建新会话；原聊天、附件、砸壳/头文件结果和工具记录都会保留。").arg(name),
        fw::ui::AlertController::Style::Alert);
    alert->addAction(fw::ui::AlertAction(QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel));
    QPointer<NavigationController> weakNav(nav);
    // Copied now so that the project saved is the one named in the alert, even if the project list
    // changes while the alert is up.
    const QVariantMap target = *project;
    alert->addAction(fw::ui::AlertAction(QStringLiteral("关联当前会话"), fw::ui::AlertAction::Style::Default, [weakNav, scope, sessionID, target] {
        if (!weakNav) return;
        // Asked when the button is tapped, not before the alert, because a run can start while the
        // alert is showing.
        if (HVAISessionHasLiveRun(scope, sessionID)) {
            AIAlert(weakNav->topViewController(), QStringLiteral("请先停止当前任务"), QStringLiteral("任务结束后即可关联项目，当前会话会保留。"));
            return;
        }
        // Open chats write their state first, so the metadata saved next goes on top of it.
        HVAIFlushOpenSession(scope, sessionID);
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weakNav, scope, sessionID, target] {
            fw::Error error;
            bool saved = false;
            std::optional<QVariantMap> reloaded;
            // Loading first proves that the session still exists; if it was deleted while the
            // alert was open, nothing is saved and the error says so.
            if (HVAISessions::loadSession(sessionID, scope)) {
                const QString id = Str(target, "id");
                const QString projectName = Str(target, "name");
                // Both ID keys get the same value, so AssociatedProject finds this project
                // whichever key it reads. The storage scope is not among the keys: the session
                // stays where it is stored and keeps its kind.
                saved = HVAISessions::saveMetadata({{"projectName", projectName.isEmpty() ? QStringLiteral("项目") : projectName},
                                                    {"projectRoot", Str(target, "root")},
                                                    {"associatedProjectID", id},
                                                    {"workspaceID", id}},
                                                   sessionID, scope, &error);
                // Read back after saving so that the reopened chat starts from the merged
                // metadata.
                if (saved) reloaded = HVAISessions::loadSession(sessionID, scope);
            } else {
                error = fw::Error(QStringLiteral("HVAISessions"), 404, QStringLiteral("当前会话已不存在，请刷新会话列表。"));
            }
            fw::DispatchQueue::main().async([weakNav, saved, reloaded, error] {
                if (!weakNav) return;
                // Three outcomes: saved and read back opens the session; saved but not read back
                // gives a plain confirmation; not saved shows the error's message, or a general
                // text when that is empty.
                if (saved && reloaded) return HVAIOpenSessionRecord(weakNav, *reloaded, nullptr);
                if (saved) return AIAlert(weakNav->topViewController(), QStringLiteral("关联完成"), QStringLiteral("当前会话已更新"));
                AIAlert(weakNav->topViewController(), QStringLiteral("关联失败"),
                        error.message.isEmpty() ? QStringLiteral("当前会话未更新") : error.message);
            });
        });
    }));
    top->present(alert, true);
}

// Fills two process-wide hooks. The leading :: names the global setters, as opposed to the
// HVAISetSessionOpener calls above that take a single chat.
void HVAIInstallChatOpener() {
    // The list, notifications and the workspace hand in a navigation
    // controller, or a screen on one.
    auto navigationOf = [](ViewController* from) {
        // Accepts the stack itself or a screen on it. A null argument gives null, on which both
        // entry points return without doing anything.
        auto* nav = qobject_cast<NavigationController*>(from);
        return nav || !from ? nav : from->navigationController();
    };
    ::HVAISetSessionOpener([navigationOf](ViewController* from, const QVariantMap& session, ViewController* editor) {
        HVAIOpenSessionRecord(navigationOf(from), session, editor);
    });
    ::HVAISetSessionAssociator([navigationOf](ViewController* from, const QVariantMap& session, const QVariantMap& project) {
        HVAIAssociateSessionRecord(navigationOf(from), session, project);
    });
}

fw::ui::ViewController* HVAIEditorSessionList(fwk::TessaryEditor* editor) {
    // The stack is required up front because the list is pushed on it at the end.
    if (!editor || !editor->navigationController()) return nullptr;
    const auto projectID = HVAIProjectID(editor->root());
    if (!projectID) return nullptr;
    // The list holds the editor weakly: it never keeps a closed editor.
    QPointer<fwk::TessaryEditor> weak(editor);
    // The projects are supplied by a callback rather than a snapshot, so the list sees the current
    // ones each time it asks.
    auto* list = HVAISessionHomeController(
        *projectID, [] { return fwk::HVAIInternalProjects(); },
        [weak](const QVariantMap& record) {
            if (weak) HVAIOpenSessionRecord(weak->navigationController(), record, weak);
        },
        [weak](const QVariantMap& record, const QVariantMap& project) {
            if (!weak) return;
            NavigationController* nav = weak->aiNavigation() ? weak->aiNavigation() : weak->navigationController();
            HVAIAssociateSessionRecord(nav, record, project);
        });
    editor->navigationController()->pushViewController(list, true);
    return list;
}

}  // namespace hvai
