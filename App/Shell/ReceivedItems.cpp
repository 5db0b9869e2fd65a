/*
 * Turns a received file into an opened project or into pending attachments on an AI session. An
 * import parks its engine in a table under its host until it completes, is replaced or the host
 * goes, and then opens the project through the presenter's navigation. Attachments are saved to a
 * loaded or new session record on a background queue, after which the main queue reports the
 * failure or opens the chat. All session access goes through the callbacks of one shared store.
 */
#include "App/Shell/ReceivedItems.h"

#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ImportFlow.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/TabBarController.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QUrl>

using namespace fw::ui;

namespace {

// One import engine per host, held until its import delivers.
QHash<ViewController*, fwk::FWKProjectImporter*>& importerSlots() {
    // The table holds raw pointers. Whoever removes an entry with take() also deletes the engine,
    // so each engine is deleted by one party.
    static QHash<ViewController*, fwk::FWKProjectImporter*> table;
    return table;
}

}  // namespace

HVReceiveSessionStore& HVReceiveSessions() {
    static HVReceiveSessionStore store;
    return store;
}

fwk::FWKProjectImporter* HVReceivedImporter(ViewController* host) { return importerSlots().value(host); }

// Walks down from a sheet to the controller beneath all presentations, because the workspace's
// stack is there and not in the sheet. With tabs at the base, the selected tab decides the result.
NavigationController* HVReceiveNavigation(ViewController* vc) {
    if (!vc) return nullptr;
    ViewController* base = vc;
    while (base->presentingViewController()) base = base->presentingViewController();
    if (auto* tabs = qobject_cast<TabBarController*>(base)) base = tabs->selectedViewController();
    return HVWorkspaceNavigation(base);
}

void HVTessaryOpenReceivedProject(ViewController* presenter, const QString& folder) {
    NavigationController* nav = HVReceiveNavigation(presenter);
    if (!nav) return;
    TessaryOpenProject(nav, folder);
}

void HVTessaryImportReceived(ViewController* presenter, const QString& fileURL, bool archive) {
    if (!presenter || !fileURL.startsWith(QLatin1String("file:"))) return;
    // Pages in one navigation stack share that stack as host, so a second import from a sibling
    // page finds the first one running.
    ViewController* host = presenter->navigationController() ? static_cast<ViewController*>(presenter->navigationController())
                                                               : presenter;
    if (fwk::FWKProjectImporter* running = importerSlots().value(host); running && running->importInProgress()) {
        // The running import may be showing its password prompt: the
        // message goes on top of whatever the presenter shows.
        ViewController* top = presenter;
        while (top->presentedViewController()) top = top->presentedViewController();
        Message(top, QStringLiteral("项目正在导入"), QStringLiteral("请等待当前导入完成后再试。"));
        return;
    }
    // Reached when there is no engine or an idle one; the idle one is dropped before its place is
    // taken.
    if (fwk::FWKProjectImporter* old = importerSlots().take(host)) old->deleteLater();
    auto* engine = new fwk::FWKProjectImporter();
    engine->presentationHost = presenter;
    importerSlots().insert(host, engine);
    // The host is already being destroyed here, so its pointer serves purely as a table key. The
    // engine is the context, which ends the connection when the engine goes.
    QObject::connect(host, &QObject::destroyed, engine, [host] {
        if (fwk::FWKProjectImporter* e = importerSlots().take(host)) e->deleteLater();
    });
    QPointer<ViewController> weakPresenter(presenter);
    // What the import could not carry over is said before the project
    // opens, as for a project imported from the list.
    engine->importCompletion = [weakPresenter, host](const QString& folder) {
        // Runs inside a callback the engine itself holds, so deletion is deferred. Clearing the
        // slot first also lets a new import start while the notes are showing.
        if (fwk::FWKProjectImporter* e = importerSlots().take(host)) e->deleteLater();
        if (!weakPresenter) return;
        fwk::FWKShowImportNotesThen(weakPresenter.data(), folder, [weakPresenter, folder] {
            // Checked a second time because the presenter may have gone while the notes were on
            // screen.
            if (weakPresenter) HVTessaryOpenReceivedProject(weakPresenter.data(), folder);
        });
    };
    const QString path = QUrl(fileURL).toLocalFile();
    if (archive) engine->importArchiveURL(path);
    else engine->importURLs({path});
}

void HVTessaryReceiveAttachments(ViewController* presenter, const QVariantList& attachments,
                                 const std::optional<QVariantMap>& session) {
    if (attachments.isEmpty()) return;
    QPointer<NavigationController> nav = HVReceiveNavigation(presenter);
    QString project = session ? fw::Str(*session, QStringLiteral("storageProjectID")) : QString();
    if (project.isEmpty()) project = QStringLiteral("general");
    const QString sessionID = session ? fw::Str(*session, QStringLiteral("id")) : QString();
    HVReceiveSessionStore& store = HVReceiveSessions();
    // Done before the background work is queued, so the load below comes after the flush.
    if (session && store.flush) store.flush(project, sessionID);
    QPointer<ViewController> weakPresenter(presenter);
    const bool given = session.has_value();
    // Captures copies, since the caller's references may be gone by the time this runs. The weak
    // pointers are just carried along and are read on the main queue.
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([=] {
        HVReceiveSessionStore& s = HVReceiveSessions();
        std::optional<QVariantMap> record;
        if (given) {
            if (s.load) record = s.load(sessionID, project);
        } else if (s.create) {
            record = s.create(project, QStringLiteral("新会话"));
        }
        fw::Error error;
        bool ok = false;
        bool hasError = false;
        if (record) {
            QVariantList pending = fw::Arr(*record, QStringLiteral("pendingAttachments"));
            // All or nothing: with 78 pending, 2 more make 80 and are accepted, while 3 more make
            // 81 and none is added.
            if (pending.size() + attachments.size() > kMaxPendingAttachments) {
                error = fw::Error(QStringLiteral("Incoming"), 1, QStringLiteral("会话待发送附件超过 80 项，请先清理部分附件。"));
                hasError = true;
            } else {
                pending.append(attachments);
                // Without a saveMetadata callback this is false and the error stays null, so the
                // main queue falls back to its fixed text, as it does when there is no record.
                ok = s.saveMetadata && s.saveMetadata({{QStringLiteral("pendingAttachments"), pending}},
                                                      fw::Str(*record, QStringLiteral("id")), project, &error);
                hasError = !ok && !error.isNull();
                if (ok) (*record)[QStringLiteral("pendingAttachments")] = pending;
            }
        }
        fw::DispatchQueue::main().async([=] {
            if (!ok) {
                if (weakPresenter)
                    Message(weakPresenter.data(), QStringLiteral("会话附件未保存"),
                            hasError ? error.message : QStringLiteral("会话已删除，请重新选择。"));
                return;
            }
            QVariantMap copy = *record;
            // Holds just the new items, whereas pendingAttachments in the same map holds the full
            // list, old and new.
            copy[QStringLiteral("incomingAttachments")] = attachments;
            auto openChat = [nav, copy] {
                if (HVReceiveSessions().open) HVReceiveSessions().open(nav.data(), copy);
            };
            // Climbs to the outermost container, since that is what was presented, not the page
            // inside it. The chat opens from the dismissal's completion, so the sheet is out of
            // the way first.
            ViewController* top = weakPresenter.data();
            while (top && top->parentViewController()) top = top->parentViewController();
            if (top && top->presentingViewController()) top->dismiss(true, openChat);
            else openChat();
        });
    });
}
