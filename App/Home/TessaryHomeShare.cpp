// Sharing a project as a ZIP: the sources only (copied first, without
// secrets, local state and build output) or the complete folder.

#include "App/Home/FWKFolderZip.h"
#include "App/Home/TessaryHome.h"

#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include <QDir>

using namespace fw::ui;
using namespace fwk;

// Packs a project into a ZIP in a private temporary folder and hands it to the system share sheet.
// The one-argument overload asks for the scope, and the other does the work: progress alert,
// background copy and compression, then back to the main queue for the sheet or an error message.
// sharingProject admits one packing run at a time, and the staging folder is removed on failure,
// when the page is gone, or when the sheet completes.
void TessaryHome::shareProject(const QString& path) {
    auto* alert = new AlertController(QStringLiteral("分享项目"),
                                      QStringLiteral("分享源码默认排除 Git 历史、本机状态、常见密钥和构建缓存。完整归档包含项目根目录中的所有文件，请确认分享范围。"),
                                      AlertController::Style::Alert);
    QPointer<TessaryHome> self(this);
    alert->addAction(AlertAction(QStringLiteral("分享源码 ZIP"), AlertAction::Style::Default, [self, path] {
        if (self) self->shareProject(path, true);
    }));
    alert->addAction(AlertAction(QStringLiteral("完整归档 ZIP"), AlertAction::Style::Default, [self, path] {
        if (self) self->shareProject(path, false);
    }));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    present(alert, true);
}

void TessaryHome::shareProject(const QString& path, bool sourceOnly) {
    if (sharingProject) return;
    sharingProject = true;
    // A fresh UUID gives each run its own folder. The source copy and the ZIP both live in it, so
    // one recursive removal cleans up everything.
    const QString staging = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("ProjectShare-") + fw::UUID::string());
    const QString display = ProjectName(path);
    // The display name becomes a file name, so it must pass NameOK: a project named Demo gives
    // Demo.zip, and a rejected name gives Project.zip.
    const QString zip = QDir(staging).filePath((NameOK(display) ? display : QStringLiteral("Project")) + QStringLiteral(".zip"));
    auto* progress = new AlertController(QStringLiteral("正在压缩项目"), QStringLiteral("打包完成后打开系统分享面板。"),
                                         AlertController::Style::Alert);
    QPointer<TessaryHome> self(this);
    QPointer<AlertController> weakProgress(progress);
    // Work starts from the presentation's completion, so a quick run can't try to dismiss the
    // alert before it is up.
    present(progress, true, [self, weakProgress, path, sourceOnly, staging, zip] {
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, weakProgress, path, sourceOnly, staging, zip] {
            fw::Error error;
            // Mode 0700 limits the folder to the app's own user, since it holds a copy of the
            // project.
            bool ok = fw::Files::createDirectories(staging, &error, 0700);
            if (ok) {
                // Both scopes read the project under the project lock, so
                // neither sees a half-written save, build or git operation.
                Lease lease = FWKGitLease::acquire();
                if (sourceOnly) {
                    const QString source = QDir(staging).filePath(QStringLiteral("Source"));
                    fw::Progress copy(1);
                    // A failed copy skips the compression, and error then still describes the
                    // copy.
                    ok = FWKCopyProject(path, source, true, &copy, {}, &error) && FWKFolderZip(source, zip, &error);
                } else {
                    ok = FWKFolderZip(path, zip, &error);
                }
            }
            fw::DispatchQueue::main().async([self, weakProgress, ok, error, staging, zip] {
                auto after = [self, ok, error, staging, zip] {
                    // With the page gone there is nothing to present from, so even a good ZIP is
                    // deleted.
                    if (!ok || !self) {
                        fw::Files::removeRecursively(staging);
                        if (self) Message(self, QStringLiteral("项目压缩失败"), error.message);
                        return;
                    }
                    auto* sheet = new fw::sys::ActivityViewController({zip});
                    sheet->popover().sourceView = self->view();
                    sheet->popover().sourceRect = QRect(self->view()->rect().center(), QSize(1, 1));
                    // The ZIP has to exist while the sheet is open, so removal waits for
                    // completion, whatever the user chose.
                    sheet->onComplete = [staging](const QString&, bool) { fw::Files::removeRecursively(staging); };
                    self->present(sheet, true);
                };
                // Reset on success and failure alike; without it the page would refuse every later
                // share.
                if (self) self->sharingProject = false;
                // The next screen waits for the dismissal to finish, because it is presented from
                // the same controller. If the alert is already gone, after runs directly so the
                // cleanup isn't lost.
                if (weakProgress) weakProgress->dismiss(true, after);
                else after();
            });
        });
    });
}
