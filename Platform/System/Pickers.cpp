/*
 * Runs the file picker and the share sheet, and copies files into a chosen folder. A
 * DocumentPickerViewController asks the current PickerBackend when its view appears; the answer
 * reaches finish(), which does the copying for an export, dismisses the sheet and then calls
 * onPick or onCancel. An ActivityViewController sorts its items into files and texts, and
 * perform() carries out one activity and reports it through complete(). Saving from the share
 * sheet replaces it with an export picker shown by the same host. The backend is a Qt file dialog
 * unless another one has been installed.
 */
#include "Platform/System/Pickers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QVBoxLayout>

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fw::sys {

namespace {
// Borrowed, not owned: an installed backend must live until it is replaced. Null selects the
// built-in dialog.
PickerBackend* g_backend = nullptr;

// "name 2.ext", "name 3.ext", ... until the name is free.
QString freeName(const QString& folder, const QString& name) {
    QString candidate = QDir(folder).filePath(name);
    // exists() follows links and is false for a dangling one, so the link test is needed to see
    // that such a name is taken.
    if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
    const QFileInfo info(name);
    const QString base = info.isDir() || info.suffix().isEmpty() ? name : info.completeBaseName();
    const QString ext = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    for (int n = 2;; ++n) {
        // If "report.pdf" is taken the next try is "report 2.pdf", then "report 3.pdf". Just the
        // last suffix is split off, so "a.tar.gz" becomes "a.tar 2.gz".
        candidate = QDir(folder).filePath(QStringLiteral("%1 %2%3").arg(base).arg(n).arg(ext));
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
    }
}

// Copies a regular file to a new name with its permission bits; 0 or the
// errno of the step that failed (the copy is then removed).
int copyFile(const QString& from, const QString& to) {
    const int in = Files::openNoFollow(from, O_RDONLY);
    if (in < 0) return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        ::close(in);
        return err;
    }
    // The 0777 mask leaves out the setuid, setgid and sticky bits: a source with mode 04755 is
    // copied as 0755.
    const int out = Files::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, int(st.st_mode & 0777));
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    // The bits themselves, whatever the umask.
    int err = ::fchmod(out, st.st_mode & 0777) != 0 ? errno : 0;
    // The first failure is the one returned: later steps are skipped once err is set, except
    // close(), which must still release the descriptor. Its result counts too, since a file system
    // may report a failed write as late as that. With err set, the partial file is unlinked.
    if (!err) err = Files::copyDescriptor(in, out);
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (err) ::unlink(QFile::encodeName(to).constData());
    return err;
}

// Copies one entry, calling itself for the contents of a folder. It stops at the first failure
// with error filled and leaves what it has made so far; CopyIntoFolder() does the removing.
bool copyTree(const QString& from, const QString& to, Error* error) {
    const QFileInfo info(from);
    // An entry of a folder that lists but cannot be searched has no
    // attributes to give: that is no missing file.
    struct stat st;
    if (::lstat(QFile::encodeName(from).constData(), &st) != 0 && errno != ENOENT) {
        const int err = errno;
        return fail(error, QStringLiteral("Holvane.Share"), 3,
                    QStringLiteral("无法读取“%1”：%2").arg(info.fileName(), ErrnoText(err)));
    }
    // Tested before isFile() and isDir(), which follow links. One link anywhere in a folder
    // therefore fails the whole copy, and the walk cannot run in circles through a link.
    if (info.isSymLink()) return fail(error, QStringLiteral("Holvane.Share"), 2, QStringLiteral("不能拷贝符号链接：%1").arg(info.fileName()));
    if (info.isFile()) {
        if (const int err = copyFile(from, to))
            return fail(error, QStringLiteral("Holvane.Share"), 3,
                        QStringLiteral("无法拷贝 %1：%2").arg(info.fileName(), ErrnoText(err)));
        return true;
    }
    // Reached by a missing entry, which the ENOENT exception above lets through, and by what is
    // neither file nor folder, such as a socket or a pipe.
    if (!info.isDir()) return fail(error, QStringLiteral("Holvane.Share"), 4, QStringLiteral("找不到 %1").arg(info.fileName()));
    // QDir lists a folder it cannot read as empty: the copy would be an
    // empty folder reported as saved. Read the folder ourselves.
    DIR* dir = ::opendir(QFile::encodeName(from).constData());
    if (!dir) {
        const int err = errno;
        return fail(error, QStringLiteral("Holvane.Share"), 3,
                    QStringLiteral("无法读取文件夹“%1”：%2").arg(info.fileName(), ErrnoText(err)));
    }
    // The names are collected and the folder closed before the recursion starts, so a deep tree
    // does not hold one open descriptor per level. Names that begin with a dot are included, apart
    // from the two special entries.
    QStringList names;
    // readdir() returns null both at the end and on failure, and errno alone tells them apart. It
    // is cleared before each call because the work in the loop body may set it.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names << QFile::decodeName(e->d_name);
        errno = 0;
    }
    const int readErr = errno;
    ::closedir(dir);
    if (readErr)
        return fail(error, QStringLiteral("Holvane.Share"), 3,
                    QStringLiteral("无法读取文件夹“%1”：%2").arg(info.fileName(), ErrnoText(readErr)));
    if (!QDir().mkpath(to)) return fail(error, QStringLiteral("Holvane.Share"), 3, QStringLiteral("无法创建 %1").arg(QFileInfo(to).fileName()));
    for (const QString& name : names) {
        if (!copyTree(QDir(from).filePath(name), QDir(to).filePath(name), error)) return false;
    }
    return true;
}
}  // namespace

// The pointer is read on each call, so an install() affects the next request and not a dialog that
// is already open.
PickerBackend& PickerBackend::current() {
    static PickerBackend fallback;
    return g_backend ? *g_backend : fallback;
}

void PickerBackend::install(PickerBackend* backend) { g_backend = backend; }

void PickerBackend::run(const PickerRequest& request, QWidget* host, std::function<void(QStringList)> done) {
    // The dialog lives inside the picker's sheet, like the platform's
    // picker, rather than in a window of its own.
    auto* dialog = new QFileDialog(host, request.title, request.directory);
    dialog->setWindowFlags(Qt::Widget);
    // A native dialog would open as a window of the desktop and could not be placed in the host's
    // layout.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (host && host->layout()) host->layout()->addWidget(dialog);
    switch (request.mode) {
    case PickerRequest::Mode::Open:
        dialog->setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        if (!request.nameFilters.isEmpty()) dialog->setNameFilters(request.nameFilters);
        break;
    case PickerRequest::Mode::OpenFolder:
    case PickerRequest::Mode::ExportCopy:
        // An export asks for a folder as well: the answer is the destination, and the files to
        // copy come from the picker's exportPaths.
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
    }
    // The three connections below hold their own copies of once, so the flag lives on the heap
    // where they share it. Whichever signal comes first gives the answer and the rest are ignored.
    auto answered = std::make_shared<bool>(false);
    auto once = [answered, done](const QStringList& paths) {
        if (*answered) return;
        *answered = true;
        if (done) done(paths);
    };
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [once](const QStringList& paths) { once(paths); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [once] { once({}); });
    // Covers a sheet closed without an answer: the dialog is destroyed along with its host, and
    // done then gets an empty list, which means cancelled.
    QObject::connect(dialog, &QObject::destroyed, [once] { once({}); });
    dialog->show();
}

ScriptedPickerBackend::ScriptedPickerBackend() : previous_(g_backend) { install(this); }

ScriptedPickerBackend::~ScriptedPickerBackend() {
    // Restores the earlier backend just when this one is still installed, so a backend installed
    // later is not displaced. Nested ones unwind properly when destroyed in reverse order.
    if (g_backend == this) install(previous_);
}

// Records the request, then uses up the oldest queued answer if there is one. Otherwise the
// callback waits for answer(); there is room for one, so a second unanswered request replaces the
// first.
void ScriptedPickerBackend::run(const PickerRequest& request, QWidget*, std::function<void(QStringList)> done) {
    requests_.push_back(request);
    if (!queue_.empty()) {
        QStringList paths = queue_.front();
        queue_.pop_front();
        ui::later([done, paths] { done(paths); });
        return;
    }
    pending_ = std::move(done);
}

bool ScriptedPickerBackend::answer(const QStringList& paths) {
    if (!pending_) return false;
    // Taken out and cleared before the call, because done may lead to a new run() that stores its
    // own callback here; clearing afterwards would lose that one.
    auto done = std::move(pending_);
    pending_ = nullptr;
    done(paths);
    return true;
}

// ---- DocumentPickerViewController -----------------------------------------

DocumentPickerViewController::DocumentPickerViewController(PickerRequest request, QObject* parent)
    : ViewController(parent), request_(std::move(request)) {
    setTitle(request_.title);
    setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
}

DocumentPickerViewController* DocumentPickerViewController::forExporting(const QStringList& paths, QObject* parent) {
    PickerRequest r;
    r.mode = PickerRequest::Mode::ExportCopy;
    r.title = QStringLiteral("存储到文件");
    auto* picker = new DocumentPickerViewController(r, parent);
    picker->exportPaths = paths;
    return picker;
}

void DocumentPickerViewController::loadView() {
    auto* root = new QWidget;
    ui::setBackgroundColor(root, ui::Color::systemBackground());
    auto* l = new QVBoxLayout(root);
    auto* label = new ui::Label(request_.title.isEmpty() ? QStringLiteral("选择文件") : request_.title, root);
    label->setTextStyle(ui::TextStyle::Headline);
    label->setAlignment(Qt::AlignCenter);
    l->addWidget(label);
    setView(root);
}

QVariantMap DocumentPickerViewController::presentationSummary() const {
    return {{"kind", QString()}, {"title", request_.title}};
}

void DocumentPickerViewController::viewDidAppear(bool) {
    // A view can appear more than once, for example when a screen that covered it closes. The flag
    // keeps the backend from being asked again.
    if (asked_) return;
    asked_ = true;
    QPointer<DocumentPickerViewController> self(this);
    ui::Ref<DocumentPickerViewController> keep(this);
    // The answer may come late, even from the destruction of the dialog, so it goes through a
    // QPointer and is dropped when the controller has been deleted.
    PickerBackend::current().run(request_, view(), [self](QStringList paths) {
        if (self) self->finish(paths);
    });
}

void DocumentPickerViewController::finish(const QStringList& picked) {
    if (finished_) return;
    finished_ = true;
    // Closed by the user meanwhile: the answer is moot.
    if (!presentingViewController() && asked_) return;
    QStringList paths = picked;
    for (QString& p : paths) p = QFileInfo(p).absoluteFilePath();
    QString failure;
    if (request_.mode == PickerRequest::Mode::ExportCopy && !paths.isEmpty()) {
        Error error;
        // For an export the answer's first path is the destination folder. The result replaces it,
        // so onPick receives the paths of the new copies; a failed copy leaves the list empty and
        // sets failure.
        paths = CopyIntoFolder(exportPaths, paths.first(), &error);
        if (!error.isNull()) failure = error.message;
    }
    auto pick = onPick;
    auto cancel = onCancel;
    ui::Ref<DocumentPickerViewController> keep(this);
    // Fetched before dismiss(), since a missing presenting controller is what the test above takes
    // as the sign of a closed sheet. The alert needs a screen that is still there.
    QPointer<ui::ViewController> host(presentingViewController());
    dismiss(true, [keep, paths, pick, cancel, failure, host] {
        // A copy that failed is no cancel: the user is told why nothing was
        // saved, and the caller hears of it once the alert is closed.
        if (!failure.isEmpty() && host) {
            auto* alert = new ui::AlertController(QStringLiteral("无法存储"), failure);
            alert->addAction({QStringLiteral("好"), ui::AlertAction::Style::Cancel, [cancel] {
                                  if (cancel) cancel();
                              }});
            host->present(alert, true);
            return;
        }
        // An empty list is a cancel. This also catches a failed copy whose host has gone, so the
        // caller still hears of it though no alert can be shown.
        if (paths.isEmpty()) {
            if (cancel) cancel();
        } else if (pick) {
            pick(paths);
        }
    });
}

// Copies the paths in order and returns the new names, or an empty list with error filled. If the
// third of three fails, its partial copy and the two finished ones are removed. The free name is
// looked up after the earlier copies exist, so two sources both called "a.txt" arrive as "a.txt"
// and "a 2.txt".
QStringList CopyIntoFolder(const QStringList& paths, const QString& folder, Error* error) {
    QStringList made;
    if (!QFileInfo(folder).isDir()) {
        fail(error, QStringLiteral("Holvane.Share"), 1, QStringLiteral("目标文件夹不存在"));
        return {};
    }
    for (const QString& path : paths) {
        const QString target = freeName(folder, QFileInfo(path).fileName());
        if (!copyTree(path, target, error)) {
            QFileInfo(target).isDir() ? void(QDir(target).removeRecursively()) : void(QFile::remove(target));
            for (const QString& m : made) QFileInfo(m).isDir() ? void(QDir(m).removeRecursively()) : void(QFile::remove(m));
            return {};
        }
        made << target;
    }
    return made;
}

// ---- ActivityViewController -------------------------------------------------

namespace {
// A file staged in the app's temporary folder goes with the sheet: its
// owner removes it once the sheet completes, so a folder opened to show it
// would show it gone.
bool outlivesTheSheet(const QStringList& files) {
    const QString tmp = AppPaths::tmp();
    // One file in the temporary folder is enough for a false result. An empty list gives true, so
    // the callers test for that themselves.
    return std::none_of(files.cbegin(), files.cend(), [&](const QString& f) { return Files::isInside(f, tmp); });
}
}  // namespace

ActivityViewController::ActivityViewController(QVariantList items, QObject* parent) : ViewController(parent), items_(std::move(items)) {
    setTitle(QStringLiteral("分享"));
}

QStringList ActivityViewController::filePaths() const {
    QStringList out;
    for (const QVariant& v : items_) {
        const QUrl url = v.toUrl();
        // A file URL counts without a look at the disk, while a string counts when it is an
        // absolute path that exists. The type test is needed because toUrl() also converts
        // strings.
        if (v.typeId() == QMetaType::QUrl && url.isLocalFile()) out << url.toLocalFile();
        else if (v.typeId() == QMetaType::QString && QFileInfo(v.toString()).isAbsolute() && QFileInfo::exists(v.toString())) out << v.toString();
    }
    return out;
}

// Takes what filePaths() leaves over: URLs that are not local, and strings that name no listed
// file. A relative "notes.txt" is therefore text. Items of other types appear in neither list.
QStringList ActivityViewController::texts() const {
    QStringList out;
    const QStringList files = filePaths();
    for (const QVariant& v : items_) {
        if (v.typeId() == QMetaType::QUrl && !v.toUrl().isLocalFile()) out << v.toUrl().toString();
        else if (v.typeId() == QMetaType::QString && !files.contains(v.toString())) out << v.toString();
    }
    return out;
}

void ActivityViewController::loadView() {
    auto* root = new QWidget;
    ui::setBackgroundColor(root, ui::Color::secondarySystemGroupedBackground());
    auto* l = new QVBoxLayout(root);
    l->setContentsMargins(16, 16, 16, 12);
    auto* title = new ui::Label(QStringLiteral("分享"), root);
    title->setTextStyle(ui::TextStyle::Headline);
    l->addWidget(title);
    QStringList names;
    for (const QString& p : filePaths()) names << QFileInfo(p).fileName();
    names << texts();
    auto* summary = new ui::Label(names.join(QStringLiteral("\n")), root);
    summary->setTextStyle(ui::TextStyle::Footnote);
    summary->setTextColor(ui::Color::secondaryLabel());
    summary->setNumberOfLines(0);
    l->addWidget(summary);
    auto add = [&](const QString& label, const QString& symbol, const QString& activity) {
        auto* b = new ui::Button(label, root);
        b->setObjectName(QStringLiteral("share-") + activity);
        b->setConfiguration(ui::Button::Configuration::Gray);
        if (!symbol.isEmpty()) b->setSymbol(symbol);
        // activity is captured by value because the tap comes long after this function has
        // returned.
        b->onTap = [this, activity] { perform(activity); };
        l->addWidget(b);
    };
    if (!filePaths().isEmpty()) {
        add(QStringLiteral("存储到文件"), QStringLiteral("folder"), QStringLiteral("saveToFiles"));
        if (outlivesTheSheet(filePaths()))
            add(QStringLiteral("在文件夹中显示"), QStringLiteral("folder"), QStringLiteral("openFolder"));
    }
    add(QStringLiteral("拷贝"), QStringLiteral("doc.on.doc"), QStringLiteral("copy"));
    add(QStringLiteral("取消"), QString(), QStringLiteral("cancel"));
    setView(root);
}

// Returns whether the activity was taken. done_ lets one through per sheet and is set after the
// checks, so a refused or unknown activity leaves the sheet usable for another try.
bool ActivityViewController::perform(const QString& activity) {
    if (done_) return false;
    const QStringList files = filePaths();
    if (activity == QLatin1String("saveToFiles")) {
        ui::ViewController* host = presentingViewController();
        if (files.isEmpty() || !host) return false;
        done_ = true;
        auto* picker = DocumentPickerViewController::forExporting(files);
        QPointer<ActivityViewController> self(this);
        ui::Ref<ActivityViewController> keep(this);
        // The outcome is reported by this sheet although the picker produced it, so the owner's
        // onComplete hears of "saveToFiles" after the copy has succeeded or been given up, not
        // when the button is tapped.
        picker->onPick = [self, keep](const QStringList&) {
            if (self) self->complete(QStringLiteral("saveToFiles"), true);
        };
        picker->onCancel = [self, keep] {
            if (self) self->complete(QStringLiteral("saveToFiles"), false);
        };
        QPointer<ui::ViewController> hostGuard(host);
        // The picker is presented from the dismissal's completion, by the host, because this sheet
        // can no longer present it by then.
        dismiss(false, [hostGuard, picker] {
            if (hostGuard) hostGuard->present(picker, true);
        });
        return true;
    }
    if (activity == QLatin1String("openFolder")) {
        if (files.isEmpty() || !outlivesTheSheet(files)) return false;
        done_ = true;
        const QFileInfo first(files.first());
        // The first item decides: a folder is opened itself, a file opens the folder around it, so
        // "/data/a.txt" opens "/data".
        const QString folder = first.isDir() ? first.absoluteFilePath() : first.absolutePath();
        // Once the sheet is gone and the desktop has answered: a folder that
        // nothing would open is said over the presenting screen, and the
        // activity did not happen.
        struct Pending {
            // Counts the two events awaited, the desktop's answer and the end of the dismissal,
            // which may come in either order. If the dismissal ends first, left drops to 1 and
            // settle returns; the answer then brings it to 0 and the result is reported.
            int left = 2;
            bool opened = false;
        };
        auto pending = std::make_shared<Pending>();
        QPointer<ui::ViewController> host(presentingViewController());
        ui::Ref<ActivityViewController> keep(this);
        auto settle = [keep, host, pending, folder] {
            if (--pending->left > 0) return;
            if (!pending->opened && host) {
                auto* alert = new ui::AlertController(QStringLiteral("无法打开文件夹"),
                                                      QStringLiteral("没有可以打开“%1”的应用。").arg(QFileInfo(folder).fileName()));
                alert->addAction({QStringLiteral("好"), ui::AlertAction::Style::Cancel});
                host->present(alert, true);
            }
            keep->complete(QStringLiteral("openFolder"), pending->opened);
        };
        Application::shared().openURL(QUrl::fromLocalFile(folder), [pending, settle](bool opened) {
            // Stored before settle(), which may be the final call and reads it.
            pending->opened = opened;
            settle();
        });
        dismiss(true, settle);
        return true;
    }
    if (activity == QLatin1String("copy")) {
        done_ = true;
        const QStringList t = texts();
        // Texts take precedence: file paths are copied when the sheet holds no text at all, one
        // per line.
        Pasteboard::general().setString((t.isEmpty() ? files : t).join(QLatin1Char('\n')));
        dismiss(true);
        complete(activity, true);
        return true;
    }
    if (activity == QLatin1String("cancel")) {
        done_ = true;
        dismiss(true);
        // A cancel is reported with an empty activity name and false, which sets it apart from an
        // activity that was chosen and then failed.
        complete(QString(), false);
        return true;
    }
    return false;
}

void ActivityViewController::complete(const QString& activity, bool completed) {
    if (onComplete) onComplete(activity, completed);
}

QVariantMap ActivityViewController::presentationSummary() const {
    return {{"kind", QStringLiteral("share")}, {"title", title()}, {"items", items_}};
}

// ---- Pasteboard -------------------------------------------------------------

Pasteboard& Pasteboard::general() {
    static Pasteboard board;
    return board;
}

QString Pasteboard::string() const {
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QString text = gui->clipboard()->text();
        // Clipboard text wins over the remembered string. The latter is returned when the
        // clipboard has no text, as when it holds an image or was cleared.
        if (!text.isEmpty() || fallback_.isEmpty()) return text.isEmpty() ? fallback_ : text;
    }
    return fallback_;
}

void Pasteboard::setString(const QString& text) {
    // Kept first and regardless of the clipboard, so string() returns the text even in a process
    // that has no QGuiApplication.
    fallback_ = text;
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) gui->clipboard()->setText(text);
}

}  // namespace fw::sys
