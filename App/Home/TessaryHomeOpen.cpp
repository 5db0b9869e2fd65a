// Opening a project from the list: the three-step overlay, the open menu
// (received files, import, clone), the import engine and the project
// terminal chooser.

#include "App/Home/HVReceivePicker.h"
#include "App/Home/TessaryHome.h"

#include "App/Editor/TessaryEditor.h"
#include "App/Git/HVGitPanel.h"
#include "App/Projects/ImportFlow.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/ProgressOverlay.h"

#include <memory>

using namespace fw::ui;
using namespace fwk;

namespace {

// Checks a project folder off the main thread, builds its editor on the main thread and pushes it
// on the navigation stack, while an overlay counts three steps. A finished import, a finished
// clone and a project left pending by the search all end in openSelectedProject;
// TessaryOpenProject is the direct way in. The overlay doubles as the busy mark: openOverlay finds
// it by its tag, and a second open is refused while it stands. Callbacks hold the page and the
// editor through QPointer, because either may be gone by the time a queued block runs.
const char* const kTagProperty = "fw.tag";

// Shared by the queued blocks of one open through a shared_ptr, so it outlives the method that
// made it. The overlay belongs to the navigation view and may vanish first, hence the QPointer.
struct OpenSteps {
    QPointer<ProgressOverlay> overlay;
    std::shared_ptr<fw::Progress> progress = std::make_shared<fw::Progress>(3);
    void step(qint64 done, const QString& label) {
        progress->setCompletedUnitCount(done);
        if (!overlay) return;
        // The overlay takes a fraction while the progress object takes units: done = 1 gives 1/3,
        // and done = 3 gives 1.0.
        overlay->setProgress(double(done) / 3.0);
        overlay->setLabel(label);
        setAccessibilityValue(overlay, label);
    }
};

}  // namespace

QWidget* TessaryHome::openOverlay() const {
    NavigationController* nav = navigationController();
    if (!nav || !nav->isViewLoaded()) return nullptr;
    // Looks at direct children alone, which is where showIn(nav->view()) is expected to put the
    // overlay; a child without the property reads as 0 and so never matches the tag.
    for (QWidget* child : nav->view()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child->property(kTagProperty).toInt() == kOpenOverlayTag) {
            // An overlay that is going away marks no open any more.
            auto* overlay = qobject_cast<ProgressOverlay*>(child);
            if (!overlay || !overlay->isHiding()) return child;
        }
    return nullptr;
}

void TessaryHome::openSelectedProject(const QString& path) {
    NavigationController* nav = navigationController();
    // Without a navigation controller there is neither a place for the overlay nor a stack to push
    // on, so the call does nothing.
    if (!nav || openOverlay()) return;
    auto steps = std::make_shared<OpenSteps>();
    steps->overlay = ProgressOverlay::showIn(nav->view(), QStringLiteral("检查工程"));
    steps->overlay->setProperty(kTagProperty, kOpenOverlayTag);
    setTintColor(steps->overlay, Gold());
    setAccessibilityLabel(steps->overlay, QStringLiteral("打开项目进度"));
    steps->step(0, QStringLiteral("检查工程"));
    // Keeps the rows from taking another tap during the open. Every path out of the open has to
    // call finish, or the list stays disabled.
    tableView()->setEnabled(false);
    QPointer<TessaryHome> self(this);
    // Copes with either side being gone: the overlay is hidden even when the page has been
    // destroyed, since it sits on the navigation view and not on the page.
    auto finish = [self, steps] {
        if (steps->overlay) steps->overlay->hide(false);
        if (self && self->isViewLoaded()) self->tableView()->setEnabled(true);
    };
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, steps, path, finish] {
        // The disk is touched on the background queue so a slow volume can't stall the screen.
        // Links are resolved for this test, while the editor later gets the path as it was passed
        // in.
        const bool folder = fw::Files::isDirectory(fw::Files::resolvingSymlinksInPath(path));
        fw::DispatchQueue::main().async([self, steps, path, finish, folder] {
            if (!folder) {
                finish();
                if (self) Message(self, QStringLiteral("工程不存在"), QStringLiteral("请重新选择工程目录。"));
                return;
            }
            steps->step(1, QStringLiteral("读取配置"));
            // One more turn of the main queue gives the new label a chance to be drawn before
            // building the editor occupies the main thread.
            fw::DispatchQueue::main().async([self, steps, path, finish] {
                if (!self) {
                    finish();
                    return;
                }
                auto* editor = new TessaryEditor();
                editor->setRoot(path);
                self->loadingEditor = editor;
                QPointer<TessaryEditor> weakEditor(editor);
                // The editor may call ready itself while loading, and the code below may call it
                // too; this shared flag lets the first call through and turns later ones into
                // no-ops, so the editor is pushed once.
                auto ran = std::make_shared<bool>(false);
                std::function<void()> ready = [self, weakEditor, steps, finish, ran] {
                    if (*ran) return;
                    *ran = true;
                    steps->step(3, QStringLiteral("准备完成"));
                    // Pushing waits for a later turn, so ready has returned and the editor's own
                    // loading call has unwound before the stack changes.
                    fw::DispatchQueue::main().async([self, weakEditor, finish] {
                        finish();
                        if (self) self->loadingEditor = nullptr;
                        if (!weakEditor) return;
                        NavigationController* nav = self ? self->navigationController() : nullptr;
                        if (nav) nav->pushViewController(weakEditor, true);
                        else weakEditor->deleteLater();  // never entered a container
                    });
                };
                // Has to be set before loadViewIfNeeded, as loading may already use the callback.
                editor->setInitialSyntaxReady(ready);
                editor->loadViewIfNeeded();
                steps->step(2, QStringLiteral("打开文件"));
                // A callback still in place after loading is taken out and run here, so the open
                // goes on without waiting for it. It is moved to a local and the member cleared
                // first, so the closure isn't destroyed or replaced while it runs.
                if (editor->initialSyntaxReady) {
                    std::function<void()> block = std::move(editor->initialSyntaxReady);
                    editor->setInitialSyntaxReady({});
                    block();
                }
            });
        });
    });
}

void TessaryHome::didDismissSearchController() {
    if (pendingProject.isEmpty()) return;
    const QString path = pendingProject;
    // Cleared before the open, so a later dismissal of the search doesn't open the same project
    // again.
    pendingProject.clear();
    openSelectedProject(path);
}

void TessaryHome::openProject() {
    if (presentedViewController() || (importer && importer->importInProgress())) return;
    auto* sheet = new AlertController(QStringLiteral("打开项目"), QString(), AlertController::Style::ActionSheet);
    QPointer<TessaryHome> self(this);
    sheet->addAction(AlertAction(QStringLiteral("接收的文件"), AlertAction::Style::Default, [self] {
        if (self && self->navigationController()) self->navigationController()->pushViewController(HVIncomingHistory(), true);
    }));
    sheet->addAction(AlertAction(QStringLiteral("从文件或压缩包导入"), AlertAction::Style::Default, [self] {
        if (self) self->importLocalProject();
    }));
    sheet->addAction(AlertAction(QStringLiteral("从 Git 仓库克隆"), AlertAction::Style::Default, [self] {
        if (!self || !self->navigationController()) return;
        ViewController* clone = FWKGitCloneController(Projects(), [self](const QString& folder) {
            if (!self) return;
            // Returns to this page before opening; otherwise the editor would be pushed on top of
            // the finished clone page, and going back would lead there.
            if (NavigationController* nav = self->navigationController()) nav->popToViewController(self, false);
            self->openSelectedProject(folder);
        });
        self->navigationController()->pushViewController(clone, true);
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    // Anchors the sheet in the page's header where it has one; a page without a header leaves the
    // popover unanchored here.
    if (QWidget* header = tableView()->tableHeaderView()) {
        sheet->popover().sourceView = header;
        sheet->popover().sourceRect = QRect(20, 220, 180, 44);
    }
    present(sheet, true);
}

void TessaryHome::importLocalProject() {
    if (presentedViewController() || (importer && importer->importInProgress())) return;
    // Reached when no import is running, so the old importer is finished. deleteLater puts off its
    // destruction to the event loop, in case one of its calls is still on the stack.
    if (importer) importer->deleteLater();
    importer = new FWKProjectImporter(this);
    importer->presentationHost = this;
    QPointer<TessaryHome> self(this);
    importer->importCompletion = [self](const QString& folder) {
        // The project opens from the continuation, after the import notes, and self is checked
        // again because the page may close in between.
        if (self) FWKShowImportNotesThen(self, folder, [self, folder] {
            if (self) self->openSelectedProject(folder);
        });
    };
    importer->importSource();
}

void TessaryHome::openProjectTerminal() {
    if (recent.isEmpty()) {
        Message(this, QStringLiteral("请先打开项目"), QStringLiteral("创建或打开项目后即可使用该项目的 Linux 终端。"));
        return;
    }
    auto* sheet = new AlertController(QStringLiteral("项目 Linux 终端"),
                                      QStringLiteral("选择项目，复用其 AI 会话文件系统；原项目通过副本导入与审核写回。"),
                                      AlertController::Style::ActionSheet);
    QPointer<TessaryHome> self(this);
    // Offers the recent list even on a page that shows other projects; each action captures its
    // own copy of the path.
    for (const QString& path : recent)
        sheet->addAction(AlertAction(ProjectName(path), AlertAction::Style::Default, [self, path] {
            if (self) OpenLinuxProjectTerminal(self, path);
        }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    const QList<BarButtonItem*> items = navigationItem()->rightBarButtonItems();
    if (!items.isEmpty()) sheet->popover().barButtonItem = items.first();
    present(sheet, true);
}

// Does nothing on a null stack or an empty root. The root is set before the view loads, so loading
// already knows its project.
void TessaryOpenProject(NavigationController* nav, const QString& root) {
    if (!nav || root.isEmpty()) return;
    // Made with new and left to the screen kit: a build the editor starts
    // holds it through the kit's references until the build ends.
    auto* editor = new TessaryEditor();
    editor->setRoot(root);
    editor->loadViewIfNeeded();
    nav->pushViewController(editor, true);
}
