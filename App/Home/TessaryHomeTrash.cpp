// Moving projects into the seven-day trash and back, and the remembered
// names of TessaryRecent.

#include "App/Home/TessaryHome.h"
#include "App/Home/TessaryProjectScan.h"

#include "App/Git/FWKGitAutomation.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/AlertController.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

using namespace fw::ui;
using namespace fwk;

namespace {

// A stored value that is neither kind of list reads as an empty list, so callers can edit the
// result and store it again without a check of their own.
QStringList recentNames() {
    const QVariant value = fw::Defaults::standard().object(QStringLiteral("TessaryRecent"));
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList ? fw::Strings(value)
                                                                                                   : QStringList();
}

// Stored as a QVariantList, one of the two types recentNames accepts.
void storeRecent(const QStringList& names) {
    QVariantList list;
    for (const QString& name : names) list << name;
    fw::Defaults::standard().set(QStringLiteral("TessaryRecent"), list);
}

// An error that carries no text is shown as a hint to check the storage space, so the message box
// never has an empty body.
QString failure(const fw::Error& error) {
    return error.message.isEmpty() ? QStringLiteral("请检查存储空间") : error.message;
}

}  // namespace

void RecordRecent(const QString& path) {
    // cleanPath drops a trailing slash first; without it the file name of "/a/Demo/" would be
    // empty.
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    // Names are remembered, not paths: a folder elsewhere (a repository
    // committed outside the app) must not raise a project of the same name.
    if (!NameOK(name)) return;
    // Looks the bare name up where the project scan would look for it: "Imported-" names under
    // Docs(), the others under Projects(). For a path such as /elsewhere/Demo the lookup yields a
    // different path, so nothing is remembered.
    const std::optional<QString> listed = Child(name.startsWith(QLatin1String("Imported-")) ? Docs() : Projects(), name);
    if (!listed || *listed != fw::Files::resolvingSymlinksInPath(path)) return;
    QStringList names = recentNames();
    // Removing the name before prepending it keeps names unique and moves a known one to the
    // front: [A, B, C] becomes [C, A, B] when C is recorded.
    names.removeAll(name);
    names.prepend(name);
    while (names.size() > 20) names.removeLast();
    storeRecent(names);
}

void TessaryHome::deleteProject(const QString& path) {
    auto* alert = new AlertController(QStringLiteral("确认删除项目？"),
                                      QStringLiteral("项目“%1”将移入回收站保留 7 天，过期后永久删除。").arg(ProjectName(path)),
                                      AlertController::Style::Alert);
    // The page may be gone by the time the user answers, so the action holds a guarded pointer
    // rather than this.
    QPointer<TessaryHome> self(this);
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [self, path] {
        if (self) self->deleteProjectConfirmed(path);
    }));
    present(alert, true);
}

// Runs work at once when the lock is free; otherwise tries again every 50 ms until attempts
// reaches 0, then shows busyText. With attempts at 3 that is up to four tries over at least 150
// ms. On return work may not have run yet, so callers put everything that depends on the lock
// inside it. work receives the lease itself and so decides when to let go of it.
void TessaryHome::withProjectLease(const QString& busyText, std::function<void(Lease)> work, int attempts) {
    Lease lease = FWKGitLease::tryWrite();
    if (lease) {
        work(std::move(lease));
        return;
    }
    // The list's own trash pruning holds the lock for moments; only a
    // writer that keeps it longer than that refuses the operation.
    if (attempts > 0) {
        QPointer<TessaryHome> self(this);
        QTimer::singleShot(50, this, [self, busyText, work, attempts] {
            if (self) self->withProjectLease(busyText, work, attempts - 1);
        });
        return;
    }
    Message(this, QStringLiteral("Git 正在处理"), busyText);
}

void TessaryHome::deleteProjectConfirmed(const QString& path) {
    withProjectLease(QStringLiteral("请稍后删除项目。"), [this, path](Lease lease) { moveToTrash(path, std::move(lease)); });
}

// Pending automation for the path is cancelled before the folder moves. When the move fails, the
// remembered names stay as they are and the lease ends with the method.
void TessaryHome::moveToTrash(const QString& path, Lease lease) {
    FWKGitAutomation::shared().cancelPending(path);
    fw::Error error;
    if (!MoveProjectToTrash(path, Docs(), &error)) {
        Message(this, QStringLiteral("删除未完成"), failure(error));
        return;
    }
    const QString name = QFileInfo(path).fileName();
    QStringList names = recentNames();
    names.removeAll(name);
    storeRecent(names);
    // ImportedProject holds a name, not a path, so it is compared with the folder name and cleared
    // when it refers to the project just moved.
    if (fw::Defaults::standard().string(QStringLiteral("ImportedProject")) == name)
        fw::Defaults::standard().remove(QStringLiteral("ImportedProject"));
    // TessaryScanProjects tries for the same lock and skips its pruning when it is taken, so the
    // lease is given back before the reload.
    lease.reset();
    reloadProjects();
}

void TessaryHome::deleteSelectedProjects() {
    if (!selectionMode || selectedProjects.isEmpty()) return;
    auto* alert = new AlertController(QStringLiteral("确认删除所选项目？"),
                                      QStringLiteral("将删除所选的 %1 个项目。").arg(selectedProjects.size()),
                                      AlertController::Style::Alert);
    QPointer<TessaryHome> self(this);
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [self] {
        if (!self) return;
        // The loop runs over a copy, so a change to selectedProjects on the way does not disturb
        // the iteration.
        const QSet<QString> chosen = self->selectedProjects;
        for (const QString& path : chosen) {
            if (!self) return;
            self->deleteProjectConfirmed(path);
        }
        self->selectionMode = false;
        self->selectedProjects.clear();
        self->updateProjectActions();
        self->reloadProjects();
    }));
    present(alert, true);
}

// The name in the record becomes a path component in moveBack, so it has to be a string that
// passes NameOK. A record that is missing, is no JSON object or fails this test leaves the entry
// in the trash.
void TessaryHome::restoreProject(const QString& path) {
    const QVariant parsed = fw::JSON::read(fw::Files::readFile(QDir(path).filePath(kTrashRecordName), nullptr, 1 << 20));
    const QVariantMap info = parsed.toMap();
    const QVariant original = info.value(QStringLiteral("originalName"));
    if (parsed.typeId() != QMetaType::QVariantMap || original.typeId() != QMetaType::QString || !NameOK(original.toString())) {
        Message(this, QStringLiteral("恢复信息缺失"), QStringLiteral("回收站保留了工程文件，请导出副本后检查。"));
        return;
    }
    // The trash pruning of a list reload deletes entries under the same
    // lock, so an entry is never moved back while it is being deleted.
    withProjectLease(QStringLiteral("请稍后恢复项目。"),
                     [this, path, info, original](Lease lease) { moveBack(path, info, original.toString(), std::move(lease)); });
}

// The record was read before the lock was obtained, and the entry may have been pruned in between;
// its folder is therefore checked again under the lease.
void TessaryHome::moveBack(const QString& path, const QVariantMap& info, const QString& name, Lease lease) {
    fw::Error error;
    if (!fw::Files::isDirectory(path)) {
        Message(this, QStringLiteral("恢复未完成"), QStringLiteral("回收站中的工程已被清理。"));
        reloadProjects();
        return;
    }
    const bool toProjects = fw::Str(info, QStringLiteral("parent")) == QLatin1String("Projects");
    const QString parent = toProjects ? Projects() : Docs();
    QString target = QDir(parent).filePath(name);
    // When the old name is taken, "Demo" comes back as "Demo-Recovered-" plus a UUID. An entry for
    // Docs() becomes "Imported-Recovered-" plus a UUID, because the scan lists only folders there
    // whose names begin with "Imported-".
    if (fw::Files::exists(target))
        target = QDir(parent).filePath(
            QStringLiteral("%1-Recovered-%2").arg(toProjects ? name : QStringLiteral("Imported"), fw::UUID::string()));
    if (!fw::Files::renameNoReplace(path, target, &error)) {
        Message(this, QStringLiteral("恢复未完成"), failure(error));
        return;
    }
    // The record goes only after the rename succeeded; a failed restore still finds it on the next
    // try.
    QFile::remove(QDir(target).filePath(kTrashRecordName));
    lease.reset();
    RecordRecent(target);
    reloadProjects();
}
