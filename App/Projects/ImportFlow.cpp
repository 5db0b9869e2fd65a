/*
 * Takes picked paths through a chain of main-thread steps and background workers: a picker or
 * folder list yields paths, an archive is first staged and unpacked in a temporary work folder,
 * and both routes end in importURLs, which copies into a new folder, prepares it and reports the
 * result. Workers use captured values and post back to the main queue, where members are changed.
 * importInProgress_ spans the whole chain, so every early exit has to clear it. Presentation steps
 * wait for running transitions and then call themselves again, rechecking the host each time.
 */
#include "App/Projects/ImportFlow.h"

#include "App/Projects/FWKExtractArchive.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "App/Projects/ProjectPickers.h"
#include "App/Projects/ProjectSourceList.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>
#include <QVBoxLayout>

#include <cerrno>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>

using namespace fw::ui;

namespace fwk {

namespace {

// Used only to collect top-level file names for the success message. Whether an import holds
// usable source is decided by sourcePaths.
const QStringList kSourceExtensions{"x", "xm", "m", "mm", "c", "cpp"};

// Monotonic seconds, so intervals measured with it are unaffected by changes to the wall clock.
// Only differences between two results are meaningful.
double uptime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Copies a file or a folder tree (no links, no special files) to `to`.
bool copyItem(const QString& from, const QString& to, fw::Error* error) {
    // Tested before the folder and file cases, so a link to a folder is refused instead of being
    // followed out of the picked tree.
    if (fw::Files::isSymlink(from))
        return fw::fail(error, kImportErrorDomain, 1, QStringLiteral("不支持导入符号链接：%1").arg(QFileInfo(from).fileName()));
    if (fw::Files::isDirectory(from)) {
        if (!fw::Files::createDirectories(to, error)) return false;
        // A folder that cannot be listed would arrive empty while the import
        // reports the project as copied: it fails, naming the folder.
        DIR* d = ::opendir(QFile::encodeName(from).constData());
        if (!d) {
            const int err = errno;
            return fw::fail(error, kImportErrorDomain, 1,
                            QStringLiteral("无法读取文件夹“%1”：%2").arg(QFileInfo(from).fileName(), fw::ErrnoText(err)));
        }
        QStringList names;
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Zeroing it before each call is what lets the test after the loop tell the two apart.
        errno = 0;
        while (const struct dirent* e = ::readdir(d)) {
            const QString name = QFile::decodeName(e->d_name);
            if (name != QLatin1String(".") && name != QLatin1String("..")) names << name;
            errno = 0;
        }
        // Saved before closedir, which may overwrite errno.
        const int err = errno;
        ::closedir(d);
        if (err != 0)
            return fw::fail(error, kImportErrorDomain, 1,
                            QStringLiteral("无法读取文件夹“%1”：%2").arg(QFileInfo(from).fileName(), fw::ErrnoText(err)));
        // Sorting makes the copy order, and so the first entry reported as failing, independent of
        // the file system's listing order. On failure the entries already copied stay; importURLs
        // deletes the whole target.
        names.sort();
        for (const QString& name : names)
            if (!copyItem(QDir(from).filePath(name), QDir(to).filePath(name), error)) return false;
        return true;
    }
    if (!fw::Files::isRegularFile(from))
        return fw::fail(error, kImportErrorDomain, 1, QStringLiteral("不支持导入特殊文件：%1").arg(QFileInfo(from).fileName()));
    // Reached when two picked files from different folders share a name: both map to the same path
    // in the flat target, and the second one fails the import instead of replacing the first.
    if (fw::Files::exists(to))
        return fw::fail(error, kImportErrorDomain, 1, QStringLiteral("文件已存在：%1").arg(QFileInfo(to).fileName()));
    if (!QFile::copy(from, to))
        return fw::fail(error, kImportErrorDomain, 1, QStringLiteral("无法复制“%1”。").arg(QFileInfo(from).fileName()));
    return true;
}

// A function-local static is built on first use, so the factory can be set or read at any point of
// start-up. It stays empty until installed, which wrap tests for.
NavigationFactory& navigationFactory() {
    static NavigationFactory factory;
    return factory;
}

NavigationController* wrap(ViewController* root) {
    if (navigationFactory()) return navigationFactory()(root);
    return new NavigationController(root);
}

}  // namespace

// Passing an empty function brings back the plain navigation controller.
void FWKSetImportNavigationFactory(NavigationFactory factory) { navigationFactory() = std::move(factory); }

// With notes and a host, `then` runs only when the alert's button is tapped; with no host or no
// notes it runs before this returns. An empty `then` is accepted.
void FWKShowImportNotesThen(ViewController* host, const QString& project, std::function<void()> then) {
    const QStringList notes = FWKImportNotes(project);
    if (!host || notes.isEmpty()) {
        if (then) then();
        return;
    }
    auto* alert = new AlertController(QStringLiteral("导入说明"), notes.join(QLatin1Char('\n')), AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("打开工程"), AlertAction::Style::Default, [then] {
        if (then) then();
    }));
    host->present(alert, true);
}

FWKProjectImporter::FWKProjectImporter(QObject* parent) : QObject(parent) {}

// Callbacks still queued hold weak pointers to alive_. They find them expired once the object is
// gone and return before touching it. The work folder is deleted here because those callbacks no
// longer reach cleanupArchive.
FWKProjectImporter::~FWKProjectImporter() {
    *alive_ = false;
    if (!archiveWorkRoot_.isEmpty()) fw::Files::removeRecursively(archiveWorkRoot_);
}

// Both pointers are QPointers, so a destroyed presentationHost falls back to the engine screen,
// and the result is null when neither exists. Callers have to test it.
ViewController* FWKProjectImporter::importHost() const {
    return presentationHost ? presentationHost.data() : engineScreen.data();
}

// True means `again` has been scheduled and the caller must return at once; false means it may go
// on now, which includes having no host. Callers pass themselves as `again`, so all their checks
// are repeated against the state after the transition.
bool FWKProjectImporter::waitForTransition(std::function<void()> again) {
    ViewController* host = importHost();
    if (!host) return false;
    TransitionCoordinator* c = nullptr;
    // A controller being presented or dismissed is asked first; the host's own coordinator is used
    // only when that one has none.
    if (ViewController* presented = host->presentedViewController()) c = presented->transitionCoordinator();
    if (!c) c = host->transitionCoordinator();
    if (!c) return false;
    std::weak_ptr<bool> alive = alive_;
    return c->animateAlongside([alive, again](bool) {
        // The retry is queued rather than run inside the completion callback, so it starts after
        // the transition's own handling has returned.
        fw::DispatchQueue::main().async([alive, again] {
            if (!alive.expired()) again();
        });
    });
}

// The text reaches consoleText_ and the console even if no alert can be shown. A retry after a
// transition or dismissal passes through here again and repeats the same console text.
void FWKProjectImporter::showImportMessage(const QString& text) {
    consoleText_ = text;
    if (console) console(text);
    // With a completion installed, the success text stays in the console, because an alert would
    // occupy the host that finishPendingImport needs free. The match is on the opening words of
    // the message built in importURLs, so the two must change together.
    if (importCompletion && text.startsWith(QStringLiteral("已导入"))) return;
    if (waitForTransition([this, text] { showImportMessage(text); })) return;
    ViewController* host = importHost();
    if (!host) return;
    if (ViewController* presented = host->presentedViewController()) {
        std::weak_ptr<bool> alive = alive_;
        presented->dismiss(true, [this, alive, text] {
            if (!alive.expired()) showImportMessage(text);
        });
        return;
    }
    auto* alert = new AlertController(QStringLiteral("导入结果"), text, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("知道了"), AlertAction::Style::Default));
    host->present(alert, true);
}

// Dismisses whatever the host presents and retries until the host is free, then runs the block.
// The block may run before this returns, and it also runs when there is no host at all.
void FWKProjectImporter::afterImportPresentation(std::function<void()> block) {
    if (waitForTransition([this, block] { afterImportPresentation(block); })) return;
    ViewController* host = importHost();
    if (host && host->presentedViewController()) {
        std::weak_ptr<bool> alive = alive_;
        host->presentedViewController()->dismiss(true, [this, alive, block] {
            if (!alive.expired()) afterImportPresentation(block);
        });
        return;
    }
    block();
}

void FWKProjectImporter::finishPendingImport() {
    if (pendingImportedProject_.isEmpty()) return;
    if (waitForTransition([this] { finishPendingImport(); })) return;
    ViewController* host = importHost();
    if (host && host->presentedViewController()) {
        std::weak_ptr<bool> alive = alive_;
        host->presentedViewController()->dismiss(true, [this, alive] {
            if (!alive.expired()) finishPendingImport();
        });
        return;
    }
    const QString path = pendingImportedProject_;
    // Cleared before the call, so a completion that leads back here, or a later viewDidAppear,
    // cannot hand on the same project twice.
    pendingImportedProject_.clear();
    if (importCompletion) importCompletion(path);
}

// Does nothing when no picker waits or when it is already on screen, so repeated calls are
// harmless.
void FWKProjectImporter::presentPendingPicker() {
    if (!activePicker_ || activePicker_->presentingViewController()) return;
    if (waitForTransition([this] { presentPendingPicker(); })) return;
    ViewController* host = importHost();
    if (!host || host->presentedViewController()) return;  // stays pending; viewDidAppear tries again
    fw::sys::DocumentPickerViewController* picker = activePicker_.get();
    QPointer<fw::sys::DocumentPickerViewController> weak(picker);
    picker->onPresentationDismissed = [this, weak] {
        // Covers a picker that goes away without a pick or a cancel; otherwise activePicker_ would
        // stay set and openPicker would refuse every later request. The identity test keeps an old
        // picker from clearing a newer one.
        if (weak && activePicker_.get() == weak.data()) activePicker_ = nullptr;
    };
    host->present(picker, true);
}

void FWKProjectImporter::viewDidAppear() {
    presentPendingPicker();
    finishPendingImport();
}

void FWKProjectImporter::importSource() {
    ViewController* host = importHost();
    if (!host || host->presentedViewController()) return;
    auto* sheet = new AlertController(QStringLiteral("打开项目"), QString(), AlertController::Style::ActionSheet);
    std::weak_ptr<bool> alive = alive_;
    sheet->addAction(AlertAction(QStringLiteral("从 ZIP / 压缩包导入"), AlertAction::Style::Default, [this, alive] {
        if (!alive.expired()) openArchivePicker();
    }));
    sheet->addAction(AlertAction(QStringLiteral("选择源码及配置文件"), AlertAction::Style::Default, [this, alive] {
        if (!alive.expired()) openFilePicker();
    }));
    sheet->addAction(AlertAction(QStringLiteral("选择工程文件夹"), AlertAction::Style::Default, [this, alive] {
        if (!alive.expired()) openFolderPicker();
    }));
    sheet->addAction(AlertAction(QStringLiteral("从 App 内工程目录载入"), AlertAction::Style::Default, [this, alive] {
        // Put off to the next turn of the main queue so that the sheet's action can return first.
        // loadDocumentsProject then waits for any transition still running.
        fw::DispatchQueue::main().async([this, alive] {
            if (!alive.expired()) loadDocumentsProject();
        });
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    if (host->viewIfLoaded()) {
        sheet->popover().sourceView = host->viewIfLoaded();
        const QRect r = host->viewIfLoaded()->rect();
        // The anchor is a 1×1 rectangle at the view's centre, for when the sheet is shown as a
        // popover. Without a loaded view no anchor is set.
        sheet->popover().sourceRect = QRect(r.center(), QSize(1, 1));
    }
    host->present(sheet, true);
}

// One picker at a time, and none while an import runs: a second pick would
// start an import over the one still writing.
void FWKProjectImporter::openPicker(PickerKind kind, const QString& title) {
    if (activePicker_ || importInProgress_) return;
    // The picker hands back bare paths, so the purpose is kept here until documentsPicked chooses
    // between the archive and the copy route.
    pickingArchive_ = kind == PickerKind::Archive;
    fw::sys::PickerRequest request;
    request.mode = kind == PickerKind::Folder ? fw::sys::PickerRequest::Mode::OpenFolder : fw::sys::PickerRequest::Mode::Open;
    request.title = title;
    request.allowsMultipleSelection = kind == PickerKind::Files;
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    QPointer<fw::sys::DocumentPickerViewController> weak(picker);
    picker->onPick = [this, weak](const QStringList& urls) { documentsPicked(weak.data(), urls); };
    picker->onCancel = [this, weak] {
        if (weak && weak.data() == activePicker_.get()) activePicker_ = nullptr;
    };
    // Stored before it is presented: if the host is still busy, the picker stays pending and
    // viewDidAppear gets another chance to show it.
    activePicker_ = picker;
    std::weak_ptr<bool> alive = alive_;
    fw::DispatchQueue::main().async([this, alive] {
        if (!alive.expired()) presentPendingPicker();
    });
}

void FWKProjectImporter::openFilePicker() { openPicker(PickerKind::Files, QStringLiteral("选择源码及配置文件")); }

void FWKProjectImporter::openFolderPicker() { openPicker(PickerKind::Folder, QStringLiteral("选择工程文件夹")); }

void FWKProjectImporter::openArchivePicker() {
    openPicker(PickerKind::Archive, QStringLiteral("选择压缩包 · ZIP / 7z / RAR / TAR"));
}

void FWKProjectImporter::documentsPicked(fw::sys::DocumentPickerViewController* picker, const QStringList& paths) {
    // A result from a picker that is no longer the active one is dropped.
    if (picker != activePicker_.get()) return;
    activePicker_ = nullptr;
    if (pickingArchive_) {
        pickingArchive_ = false;
        // An empty archive pick ends silently, while an empty file or folder pick goes on to
        // importURLs and gets a message there.
        if (!paths.isEmpty()) importArchiveURL(paths.first());
        return;
    }
    importURLs(paths);
}

void FWKProjectImporter::loadDocumentsProject() {
    if (waitForTransition([this] { loadDocumentsProject(); })) return;
    ViewController* host = importHost();
    if (!host || host->presentedViewController()) return;
    const QString documents = fw::AppPaths::documents();
    auto* list = new FWKLocalFolders();
    list->directory = documents;
    // Directory and boundary both start at Documents, so the list opens at its own limit.
    list->boundary = documents;
    std::weak_ptr<bool> alive = alive_;
    QPointer<ViewController> weakHost(host);
    list->selected = [this, alive, weakHost](const QString& folder) {
        if (alive.expired()) return;
        ViewController* h = weakHost.data();
        // The list is dismissed before the import starts, so the messages that follow find the
        // host free.
        if (h && h->presentedViewController()) {
            h->presentedViewController()->dismiss(true, [this, alive, folder] {
                if (!alive.expired()) importURLs({folder});
            });
        } else {
            importURLs({folder});
        }
    };
    host->present(wrap(list), true);
}

void FWKProjectImporter::importURLs(const QStringList& paths) {
    if (paths.isEmpty()) {
        showImportMessage(QStringLiteral("没有选中的文件或目录。"));
        return;
    }
    if (importInProgress_) return;
    importInProgress_ = true;
    // Set only on the archive route, where the folder being copied lies in the work folder and the
    // name was worked out beforehand.
    QString name = archiveProjectName_;
    // "/p/Demo.xm" gives "Demo". A name such as ".hidden" has an empty base name, so the full file
    // name is used.
    if (name.isEmpty()) name = QFileInfo(paths.first()).completeBaseName().isEmpty()
                                   ? QFileInfo(paths.first()).fileName()
                                   : QFileInfo(QDir::cleanPath(paths.first())).completeBaseName();
    // A path ending in a slash has neither base name nor file name, so "/p/Demo/" arrives here
    // empty and yields "Demo" once cleaned.
    if (name.isEmpty()) name = QFileInfo(QDir::cleanPath(paths.first())).fileName();
    consoleText_ = QStringLiteral("正在复制工程文件…");
    if (console) console(consoleText_);
    if (setNavigationButtonsEnabled) setNavigationButtonsEnabled(false);

    const QString documents = fw::AppPaths::documents();
    // A fresh UUID for each import means the copy never merges with an earlier project.
    const QString target = QDir(documents).filePath(QStringLiteral("Imported-") + fw::UUID::string());
    std::weak_ptr<bool> alive = alive_;
    const QStringList skippedLinks = archiveSkippedLinks_;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([this, alive, paths, target, name, documents, skippedLinks] {
        fw::Error error;
        bool failed = false;
        for (const QString& raw : paths) {
            const QString path = QDir::cleanPath(raw);
            // A link to a folder goes to the file branch, where copyItem refuses it.
            if (fw::Files::isDirectory(path) && !fw::Files::isSymlink(path)) {
                // A single folder becomes the target itself, with its contents at the top level,
                // so it cannot share the target with other picks. Files copied before the folder
                // was met are deleted with the target.
                if (paths.size() > 1) {
                    error = fw::Error(kImportErrorDomain, 2, QStringLiteral("工程文件夹每次仅支持一个；源码文件支持多选。"));
                    failed = true;
                    break;
                }
                if (!copyItem(path, target, &error)) { failed = true; break; }
            } else {
                if (!fw::Files::createDirectories(target, &error)) { failed = true; break; }
                if (!copyItem(path, QDir(target).filePath(QFileInfo(path).fileName()), &error)) { failed = true; break; }
            }
        }
        if (!failed) {
            // Drops entries with this prefix that came along with the picked folder. Only the top
            // level is checked, and it happens before FWKPrepareImportedProject works on the
            // target.
            QDir dir(target);
            for (const QString& n : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
                if (!n.startsWith(QLatin1String(".tessary-"))) continue;
                if (!fw::Files::removeRecursively(dir.filePath(n), &error)) { failed = true; break; }
            }
        }
        if (!failed && !FWKPrepareImportedProject(target, name, &error)) failed = true;
        // Added before the notes are read back below, so the skipped links also appear in the
        // success message.
        if (!failed && !skippedLinks.isEmpty() &&
            !FWKAddImportNotes(target, {QStringLiteral("压缩包中的符号链接未导入：%1").arg(skippedLinks.join(QStringLiteral("、")))},
                               &error))
            failed = true;
        const QStringList notes = failed ? QStringList() : FWKImportNotes(target);
        // The scan runs after a failure too; its results then matter only for deciding that the
        // target is to be deleted.
        QStringList sources, plists, top;
        top = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString& n : top) {
            const QString ext = QFileInfo(n).suffix().toLower();
            if (kSourceExtensions.contains(ext)) sources << n;
            if (ext == QLatin1String("plist")) plists << n;
        }
        const QStringList sourceList = sourcePaths(target);
        const QVariantMap config = projectConfig(target);
        fw::DispatchQueue::main().async([this, alive, error, failed, sources, plists, top, sourceList, config, target, documents,
                                         notes]() mutable {
            if (alive.expired()) {
                // Nobody is left to be told. A usable project stays in Documents, while a failed
                // copy or one without sources is removed.
                if (failed || sourceList.isEmpty()) fw::Files::removeRecursively(target);
                return;
            }
            importInProgress_ = false;
            // On the archive route the files were copied out of the work folder, so it can go only
            // now that the worker is done. After a plain import there is no work folder and little
            // to clear.
            cleanupArchive();
            if (setNavigationButtonsEnabled) setNavigationButtonsEnabled(true);
            if (failed) {
                fw::Files::removeRecursively(target);
                showImportMessage(QStringLiteral("导入出错：") + error.message);
                return;
            }
            if (sourceList.isEmpty()) {
                fw::Files::removeRecursively(target);
                showImportMessage(QStringLiteral("没有找到可编译的源码，请检查 Quillfold.json 中的 sources 配置。"));
                return;
            }
            std::sort(sources.begin(), sources.end());
            importedSource = sourceList.first();
            importedProject = target;
            if (imported) imported(importedProject, importedSource);
            // Both settings are stored relative to Documents, so they do not depend on its
            // absolute path. A source at Documents/Imported-X/src/A.xm is saved as
            // "Imported-X/src/A.xm".
            fw::Defaults::standard().set(QStringLiteral("ImportedProject"), QFileInfo(target).fileName());
            QString relative = QDir(documents).relativeFilePath(importedSource);
            while (relative.startsWith('/')) relative.remove(0, 1);
            fw::Defaults::standard().set(QStringLiteral("ImportedSourceRelativePath"), relative);
            // Only top-level entries count, and there must be exactly one plist: a control file
            // with two plists gets the second text, just as one with none does.
            const QString note = top.contains(QStringLiteral("control")) && plists.size() == 1
                                     ? QStringLiteral("将使用导入的 control 和过滤 plist。")
                                     : QStringLiteral("未同时提供 control 与过滤 plist，运行时将提示补齐；仅源码测试可使用默认测试元数据。");
            const QVariant manifestName = config.value(QStringLiteral("name"));
            const QString title = manifestName.typeId() == QMetaType::QString ? manifestName.toString() : sources.join(QStringLiteral(", "));
            const QString runNote = hasBuilt && hasBuilt() ? QStringLiteral("已有构建正在执行。") : QStringLiteral("点击运行开始本机构建。");
            // The three texts go in through one call, so a "%4" inside a project title is kept as
            // it is and not replaced by the next argument.
            QString message = QStringLiteral("已导入 %1 个源码：%2\n%3\n%4").arg(sourceList.size()).arg(title, note, runNote);
            if (!notes.isEmpty()) message += QStringLiteral("\n导入说明：\n") + notes.join(QLatin1Char('\n'));
            showImportMessage(message);
            if (importCompletion) {
                // The path is parked because the host may be busy; finishPendingImport delivers it
                // now, after a transition or dismissal, or at the next viewDidAppear.
                pendingImportedProject_ = target;
                finishPendingImport();
            }
            if (buildAfterImport && runProof) runProof();
        });
    });
}

void FWKProjectImporter::importArchiveURL(const QString& path) {
    if (importInProgress_) return;
    // Taken before the wait for the host, so no other import can start in between. It stays set
    // through copying, unpacking, a password prompt and the project list.
    importInProgress_ = true;
    // Created before the overlay, so its cancel button has something to cancel during the staging
    // copy.
    archiveProgress_ = fw::Progress::make(1);
    std::weak_ptr<bool> alive = alive_;
    afterImportPresentation([this, alive, path] {
        if (alive.expired()) return;
        showArchiveHUD();
        const std::shared_ptr<fw::Progress> progress = archiveProgress_;
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([this, alive, path, progress] {
            const QString work = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("ArchiveImport-") + fw::UUID::string());
            QString fileName = QFileInfo(QDir::cleanPath(path)).fileName();
            if (fileName.isEmpty()) fileName = QStringLiteral("Project.archive");
            // The staged copy keeps the archive's file name, from which importArchiveProject later
            // derives a project name.
            const QString input = QDir(QDir(work).filePath(QStringLiteral("Source"))).filePath(fileName);
            fw::Error error;
            // Mode 0700 limits the staging folder to the owning user.
            bool failed = !fw::Files::createDirectories(QDir(work).filePath(QStringLiteral("Source")), &error, 0700);
            if (!failed && !QFile::copy(path, input)) {
                failed = true;
                error = fw::Error(kArchiveErrorDomain, 1, QStringLiteral("无法读取压缩包“%1”。").arg(fileName));
            }
            fw::DispatchQueue::main().async([this, alive, work, input, error, failed, progress] {
                if (alive.expired()) {
                    // The work path has not reached archiveWorkRoot_ yet, so the destructor could
                    // not know of it and the folder is removed here.
                    fw::Files::removeRecursively(work);
                    return;
                }
                archiveWorkRoot_ = work;
                archiveInputPath_ = input;
                if (failed || progress->isCancelled()) {
                    importInProgress_ = false;
                    cleanupArchive();
                    // A cancelled import ends without a message; a failed copy names the archive.
                    if (failed) showImportMessage(error.message);
                    return;
                }
                expandArchiveWithPassword(std::nullopt);
            });
        });
    });
}

// Runs once without a password and again for each one entered, always on the staged copy, so the
// user need not pick the archive again. archiveWorkRoot_ and archiveInputPath_ must be set.
void FWKProjectImporter::expandArchiveWithPassword(const std::optional<QString>& password) {
    // Every attempt gets its own progress object, which also lets reports from an earlier attempt
    // be recognised and dropped.
    archiveProgress_ = fw::Progress::make(1);
    showArchiveHUD();
    if (archiveHUD_ && archiveHUD_->button()) archiveHUD_->button()->setEnabled(true);
    const std::shared_ptr<fw::Progress> progress = archiveProgress_;
    const QString expanded = QDir(archiveWorkRoot_).filePath(QStringLiteral("Expanded"));
    const QString input = archiveInputPath_;
    // An empty entry counts as no password, so the next prompt asks for one instead of calling it
    // wrong.
    const bool usedPassword = password.has_value() && !password->isEmpty();
    const QString pass = password.value_or(QString());
    std::weak_ptr<bool> alive = alive_;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([this, alive, progress, expanded, input, usedPassword, pass] {
        // Clears what a failed attempt may have left, so that leftovers are not taken for
        // projects.
        fw::Files::removeRecursively(expanded);
        auto last = std::make_shared<double>(-1);
        auto report = [this, alive, progress, last](quint64 entries, quint64 bytes) {
            const double now = uptime();
            // Limits label updates to one per 0.15 s; the start value of -1 lets the first
            // through. Reports at 10.00, 10.10 and 10.16 post the first and the third.
            if (*last >= 0 && now - *last < 0.15) return;
            *last = now;
            fw::DispatchQueue::main().async([this, alive, progress, entries, bytes] {
                // A report can arrive after its attempt ended, when the overlay is gone or belongs
                // to a newer attempt.
                if (alive.expired() || progress != archiveProgress_ || !archiveHUD_) return;
                archiveHUD_->setLabel(QStringLiteral("%1 个条目 · %2").arg(entries).arg(fw::FormatByteCount(static_cast<qint64>(bytes))));
            });
        };
        fw::Error error;
        std::optional<QVariantList> projects;
        // A link (a template's "theos" link to the toolchain) is left out and
        // named in the notes rather than refusing the whole archive.
        QStringList skipped;
        ExtractLimits limits;
        limits.skippedLinks = &skipped;
        if (FWKExtractArchiveWithLimits(input, expanded, pass, progress.get(), report, limits, &error))
            projects = FWKArchiveProjects(expanded, progress.get(), &error);
        fw::DispatchQueue::main().async([this, alive, progress, projects, error, usedPassword, skipped] {
            if (alive.expired()) return;
            // Kept in a member because the project may be chosen much later, from the list;
            // importURLs then turns it into a note.
            archiveSkippedLinks_ = skipped;
            // Tested before the error, so a cancelled extraction is not reported as a failure.
            if (progress->isCancelled()) {
                importInProgress_ = false;
                cleanupArchive();
                return;
            }
            if (!projects) {
                hideArchiveHUD();
                // importInProgress_ and the work folder are deliberately left as they are: the
                // prompt either retries with the staged archive or cancels and clears both.
                if (error.domain == kArchiveErrorDomain && error.code == kImportPassphrase) {
                    requestArchivePassword(usedPassword);
                    return;
                }
                importInProgress_ = false;
                cleanupArchive();
                showImportMessage(error.message.isEmpty() ? QStringLiteral("压缩包识别失败") : error.message);
                return;
            }
            // With one project there is nothing to choose, so the overlay stays up and the import
            // goes straight on.
            if (projects->size() == 1) {
                importArchiveProject(projects->first().toMap());
                return;
            }
            hideArchiveHUD();
            auto* list = new FWKArchiveProjectList(TableStyle::InsetGrouped);
            list->projects = *projects;
            list->selected = [this, alive](const QVariantMap& p) {
                if (!alive.expired()) importArchiveProject(p);
            };
            list->cancelled = [this, alive] {
                if (alive.expired()) return;
                // Leaving the list ends the import, so the flag and the unpacked files have to be
                // released here.
                importInProgress_ = false;
                cleanupArchive();
            };
            if (ViewController* host = importHost()) host->present(wrap(list), true);
        });
    });
}

void FWKProjectImporter::requestArchivePassword(bool wrong) {
    auto* alert = new AlertController(wrong ? QStringLiteral("请检查压缩包密码") : QStringLiteral("压缩包需要密码"),
                                      QStringLiteral("支持的加密格式将在本机使用此密码解压；密码不会保存。"),
                                      AlertController::Style::Alert);
    alert->addTextField([](QLineEdit* field) {
        field->setPlaceholderText(QStringLiteral("压缩包密码"));
        field->setEchoMode(QLineEdit::Password);
    });
    std::weak_ptr<bool> alive = alive_;
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel, [this, alive] {
        if (alive.expired()) return;
        importInProgress_ = false;
        cleanupArchive();
    }));
    QPointer<AlertController> weakAlert(alert);
    alert->addAction(AlertAction(QStringLiteral("解压"), AlertAction::Style::Default, [this, alive, weakAlert] {
        if (alive.expired()) return;
        QString text;
        // Read now, while the alert still exists; the unpacking itself waits until the alert has
        // left the host.
        if (weakAlert && !weakAlert->textFields().isEmpty()) text = weakAlert->textFields().first()->text();
        afterImportPresentation([this, alive, text] {
            if (!alive.expired()) expandArchiveWithPassword(text);
        });
    }));
    if (ViewController* host = importHost()) host->present(alert, true);
}

void FWKProjectImporter::importArchiveProject(const QVariantMap& project) {
    QString name = fw::Str(project, QStringLiteral("name"));
    // A project at the archive's root has no folder name of its own from the archive, so the
    // archive's file name is used instead.
    if (fw::Str(project, QStringLiteral("relative")) == QStringLiteral("压缩包根目录")) {
        QFileInfo staged(archiveInputPath_);
        name = staged.fileName();
        const int dot = name.lastIndexOf('.');
        // A dot at position 0 is not an extension, so a file named ".zip" keeps its name.
        if (dot > 0) name = name.left(dot);
        // Removes the inner part of a double extension: "Demo.tar.gz" is "Demo.tar" after the step
        // above and "Demo" after this one. Each listed extension is removed at most once.
        for (const char* ext : {"tar", "tgz", "tbz2", "txz"}) {
            const int d = name.lastIndexOf('.');
            if (d > 0 && name.mid(d + 1).toLower() == QLatin1String(ext)) name = name.left(d);
        }
    }
    archiveProjectName_ = name;
    showArchiveHUD();
    if (archiveHUD_) {
        archiveHUD_->setLabel(QStringLiteral("正在导入工程…"));
        // The copy in importURLs does not look at archiveProgress_, so cancelling has no effect
        // from here on and the button is hidden.
        if (archiveHUD_->button()) archiveHUD_->button()->setVisible(false);
    }
    // importURLs returns at once while the flag is set. It takes the flag again itself within this
    // same main-thread call, so no other import can slip in.
    importInProgress_ = false;
    importURLs({fw::Str(project, QStringLiteral("root"))});
}

// Keeps an overlay that is already up, with its label and button as they are, so each step may
// call it. Without a host nothing is shown and the import still runs.
void FWKProjectImporter::showArchiveHUD() {
    if (archiveHUD_) return;
    ViewController* host = importHost();
    if (!host) return;
    ViewController* anchor = host->navigationController() ? static_cast<ViewController*>(host->navigationController()) : host;
    archiveHUD_ = ProgressOverlay::showIn(anchor->view(), QStringLiteral("正在读取压缩包…"));
    std::weak_ptr<bool> alive = alive_;
    archiveHUD_->setButton(QStringLiteral("取消"), [this, alive] {
        if (!alive.expired()) cancelArchive();
    });
}

void FWKProjectImporter::hideArchiveHUD() {
    if (archiveHUD_) archiveHUD_->hide(true);
    // Cleared without waiting for the animation, so a following showArchiveHUD builds a new
    // overlay instead of reusing the one going away.
    archiveHUD_ = nullptr;
}

// Only asks for a stop. The running step's main-queue callback sees the cancelled progress and
// does the cleanup, so the work folder is not removed under a worker still writing to it.
void FWKProjectImporter::cancelArchive() {
    if (archiveProgress_) archiveProgress_->cancel();
    if (archiveHUD_ && archiveHUD_->button()) archiveHUD_->button()->setEnabled(false);
}

// Ends the archive state but leaves importInProgress_ to the caller. It deletes the staged archive
// and the unpacked files, so it may run only once nothing reads them. Resetting archiveProgress_
// also makes late progress reports fail their identity test.
void FWKProjectImporter::cleanupArchive() {
    hideArchiveHUD();
    archiveSkippedLinks_.clear();
    if (!archiveWorkRoot_.isEmpty()) fw::Files::removeRecursively(archiveWorkRoot_);
    archiveWorkRoot_.clear();
    archiveInputPath_.clear();
    archiveProjectName_.clear();
    archiveProgress_.reset();
}

}  // namespace fwk
