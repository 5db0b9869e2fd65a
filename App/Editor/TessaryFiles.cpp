/*
 * Lists a project's files in a searchable, sortable table and lets the user pick, share, rename or
 * delete one. A background walk of the project folder fills the file list and the modification
 * dates on the main queue; sorting reorders that list, and the search filter derives from it the
 * rows the table shows. Renames and deletions go through ChangeProjectFile, which changes the disk
 * and the project manifest together, and a success is then replayed on the in-memory list so that
 * no new walk is needed. Picking a row pops the page and hands the relative path to the selection
 * callback.
 */
#include "App/Editor/TessaryFiles.h"

#include "App/Editor/EditorServices.h"
#include "App/Editor/EditorSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QTemporaryDir>

#include <algorithm>

namespace fwk {

using fw::ui::Color;

namespace {

// The Git domain is used when the lease is refused, the files domain for path, name and manifest
// problems.
const QString kGitDomain = QStringLiteral("Holvane.Git");
const QString kFilesDomain = QStringLiteral("Holvane.Files");

// Ages under a day are cut down to whole units: 3599 seconds gives 59 minutes, 7200 gives 2 hours.
// From 86400 seconds on an absolute date is shown, with the year only when it differs from the
// current one. A date ahead of now makes the difference negative and also falls back to an
// absolute date.
QString relativeTime(const QDateTime& date, const QDateTime& now) {
    const qint64 seconds = date.secsTo(now);
    if (seconds < 0) return date.toString(QStringLiteral("MM-dd HH:mm"));
    if (seconds < 60) return QStringLiteral("刚刚");
    if (seconds < 3600) return QStringLiteral("%1分钟前").arg(seconds / 60);
    if (seconds < 86400) return QStringLiteral("%1小时前").arg(seconds / 3600);
    return date.date().year() == now.date().year() ? date.toString(QStringLiteral("MM-dd HH:mm"))
                                                     : date.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Built once on first use and shared by both sort orders. Numeric mode compares digit runs as
// numbers, so file2 comes before file10.
QCollator& collator() {
    static QCollator instance = [] {
        QCollator c;
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return instance;
}

}  // namespace

// Looks at the text after the last dot, lowercased, so Main.CPP and main.cpp get the same symbol.
// Names without a listed extension get the plain document symbol.
QString FileSymbol(const QString& path) {
    const QString extension = QFileInfo(path).suffix().toLower();
    static const QStringList code = {"m", "mm", "c", "cpp", "xm", "h", "hpp"};
    static const QStringList config = {"json", "plist", "xml"};
    if (code.contains(extension)) return QStringLiteral("chevron.left.forwardslash.chevron.right");
    if (config.contains(extension)) return QStringLiteral("slider.horizontal.3");
    return QStringLiteral("doc.text");
}

// Extensions are compared in lowercase, but the two names without an extension near the end must
// match exactly, including case. A pair of colours holds the light and the dark variant.
Color FileColor(const QString& path) {
    const QString extension = QFileInfo(path).suffix().toLower();
    const QString name = QFileInfo(path).fileName();
    if (extension == QLatin1String("m") || extension == QLatin1String("mm")) return Color::systemBlue();
    if (extension == QLatin1String("h") || extension == QLatin1String("hpp"))
        return Color(QColor(48, 176, 199), QColor(64, 200, 224));  // system teal
    if (extension == QLatin1String("xm") || extension == QLatin1String("x")) return Color::systemPurple();
    if (extension == QLatin1String("c") || extension == QLatin1String("cpp") || extension == QLatin1String("cc"))
        return Color(QColor(88, 86, 214), QColor(94, 92, 230));  // system indigo
    if (extension == QLatin1String("json") || extension == QLatin1String("plist") || extension == QLatin1String("xml"))
        return Color(QColor::fromRgbF(0.62f, 0.30f, 0.04f, 1), Color::systemOrange().dark());
    if (name == QLatin1String("control") || name == QLatin1String("Makefile")) return Color::systemGreen();
    return Color::label();
}

// A missing date and an invalid one give the same placeholder text; other dates are converted to
// local time first.
QString BuildDate(const std::optional<QDateTime>& date) {
    if (!date || !date->isValid()) return QStringLiteral("暂无记录");
    return date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// ------------------------------------------------------------ ChangeProjectFile

bool ChangeProjectFile(const QString& root, const QString& path, const std::optional<QString>& newPath,
                       fw::Error* error) {
    // The write lease is held from before the first check until the manifest is written, so Git
    // work that honours the lease cannot run in between. The attempt does not wait: without a
    // lease the call fails at once.
    Lease lease = FWKGitLease::tryWrite();
    if (!lease) return fw::fail(error, kGitDomain, 2, QStringLiteral("Git 正在处理，请稍后修改文件"));
    const std::optional<QString> source = Child(root, path);
    // A deletion is first a move to a uniquely named file in the temp folder. That keeps the
    // content available, so the move can be undone if the manifest cannot be written.
    const std::optional<QString> target =
        newPath ? Child(root, *newPath)
                : std::optional<QString>(QDir(QDir::tempPath()).filePath(QStringLiteral("DeletedFile-") + fw::UUID::string()));
    if (!source || !fw::Files::isRegularFile(*source))
        return fw::fail(error, kFilesDomain, 1, QStringLiteral("文件已变化，请重新打开文件列表。"));
    if (!target) return fw::fail(error, kFilesDomain, 1, QStringLiteral("目标路径超出项目目录。"));
    if (newPath && fw::Files::exists(*target))
        return fw::fail(error, kFilesDomain, 1, QStringLiteral("同名文件已存在，请使用其他名称。"));
    // These two names are refused just for a rename and just at the project root: sub/control may
    // be renamed, and either file may be deleted.
    if (newPath && (path == QLatin1String("Quillfold.json") || path == QLatin1String("control")))
        return fw::fail(error, kFilesDomain, 1, QStringLiteral("此配置使用固定文件名，请保留名称并编辑内容。"));

    const QString manifestPath = root + QLatin1Char('/') + kManifestFileName;
    QVariantMap manifest;
    bool manifestChanged = false;
    // When the manifest itself is the file being changed, it is neither read nor edited. If
    // reading it fails, manifestChanged stays false and the file operation goes on without a
    // manifest update.
    fw::Error readError;
    const QByteArray manifestBytes =
        path == kManifestFileName ? QByteArray() : fw::Files::readFile(manifestPath, &readError, -1, true);
    if (path != kManifestFileName && !readError) {
        fw::Error parseError;
        const QVariant parsed = fw::JSON::read(manifestBytes, &parseError);
        // A manifest that does not parse, or whose top level is not an object, stops the operation
        // here, before anything on disk has moved.
        if (parsed.typeId() != QMetaType::QVariantMap) {
            if (parseError) return fw::fail(error, parseError);
            return fw::fail(error, kFilesDomain, 2, QStringLiteral("请先修正 Quillfold.json 的 JSON 格式。"));
        }
        manifest = parsed.toMap();
        // References match on the exact relative path, and every duplicate is handled. With
        // sources holding a.m and b.m, renaming a.m to c.m gives c.m, b.m in the same order, while
        // deleting a.m leaves b.m. Entries that are not strings are copied through, and a key that
        // is not a list is left alone.
        for (const QString& key : {QStringLiteral("sources"), QStringLiteral("forcedIncludes")}) {
            if (manifest.value(key).typeId() != QMetaType::QVariantList) continue;
            QVariantList rebuilt;
            for (const QVariant& element : manifest.value(key).toList()) {
                if (element.typeId() == QMetaType::QString && element.toString() == path) {
                    manifestChanged = true;
                    if (newPath) rebuilt.append(*newPath);
                    continue;
                }
                rebuilt.append(element);
            }
            manifest.insert(key, rebuilt);
        }
        if (manifest.value(QStringLiteral("prefixHeader")).typeId() == QMetaType::QString &&
            manifest.value(QStringLiteral("prefixHeader")).toString() == path) {
            manifestChanged = true;
            if (newPath) manifest.insert(QStringLiteral("prefixHeader"), *newPath);
            else manifest.remove(QStringLiteral("prefixHeader"));
        }
    }
    if (newPath) fw::Files::createDirectories(QFileInfo(*target).path());
    // If the first rename fails, QFile::rename is tried, which can copy and then remove the
    // source, as a move to a temp folder on another volume requires. It also refuses to overwrite
    // an existing target. The error stored by the first attempt is cleared once the second
    // succeeds, so callers do not see a stale message.
    if (!fw::Files::renameNoReplace(*source, *target, error)) {
        if (!QFile::rename(*source, *target)) return false;
        if (error) *error = fw::Error();
    }
    // The manifest is written after the move, and a failed write moves the file back so that disk
    // and manifest still agree.
    if (manifestChanged && !JSONWrite(manifest, manifestPath, error)) {
        QFile::rename(*target, *source);
        return false;
    }
    // For a deletion the content is destroyed here, once no later step can require a rollback.
    if (!newPath) QFile::remove(*target);
    lease.reset();
    MarkSaved(root);
    return true;
}

// ------------------------------------------------------------ page

TessaryFiles::TessaryFiles() : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped) {}

void TessaryFiles::message(const QString& title, const QString& text) { TessaryMessage(this, title, text); }

// The project path is copied before the walk starts, so the worker never touches the page. The
// page pointer is tested and used on the main queue only, since the page may be closed while the
// walk is running.
void TessaryFiles::viewDidLoad() {
    TessaryApplyTheme(this);
    updateFileTitle();
    const QString scanned = root;
    QPointer<TessaryFiles> self(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, scanned] {
        QStringList found;
        QHash<QString, QDateTime> dates;
        fw::Files::walk(scanned, [&](const fw::Files::WalkEntry& entry) {
            // Names starting with a dot are left out, and for a folder such as .git its whole
            // subtree is skipped.
            if (QFileInfo(entry.relativePath).fileName().startsWith(QLatin1Char('.')))
                return fw::Files::WalkAction::SkipChildren;
            if (entry.isSymlink || entry.isDirectory) return fw::Files::WalkAction::Continue;
            // Paths that Child rejects are not listed; the rename, delete and share code resolves
            // paths through the same call.
            if (!Child(scanned, entry.relativePath)) return fw::Files::WalkAction::Continue;
            found << entry.relativePath;
            // The entry's time is in seconds with a fraction, so 12.5 becomes 12500 ms. A time of
            // zero or less is stored as the epoch, which sorts behind later dates and is shown as
            // unknown in the row.
            dates.insert(entry.relativePath, entry.modified > 0
                                                 ? QDateTime::fromMSecsSinceEpoch(qint64(entry.modified * 1000))
                                                 : QDateTime::fromMSecsSinceEpoch(0));
            return fw::Files::WalkAction::Continue;
        });
        // The list, the dates and the table are changed on the main queue. Both collections are
        // set before sortChanged, which reads them together.
        fw::DispatchQueue::main().async([self, found, dates] {
            if (!self) return;
            self->modificationDates = dates;
            self->files = found;
            self->loaded = true;
            self->sortChanged();
            self->updateFileTitle();
        });
    });
    auto* header = new QWidget;
    header->setFixedSize(320, 50);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 6, 16, 6);
    sortControl = new fw::ui::SegmentedControl({QStringLiteral("最近修改"), QStringLiteral("名称 A–Z")});
    sortControl->setSelectedIndex(0);
    sortControl->onChange = [this](int) { sortChanged(); };
    row->addWidget(sortControl);
    tableView()->setTableHeaderView(header);
    fileSearch = new fw::ui::SearchController(this);
    fileSearch->searchBar()->setPlaceholderText(QStringLiteral("搜索文件名或路径"));
    fileSearch->onUpdate = [this](fw::ui::SearchController*) { updateSearchResults(); };
    // Completes a pick made while search was active. The pending path is cleared before use, so a
    // later dismissal without a pick does nothing.
    fileSearch->onDidDismiss = [this](fw::ui::SearchController*) {
        const QString file = pendingFile;
        pendingFile.clear();
        if (!file.isEmpty()) finishSelection(file);
    };
    navigationItem()->setSearchController(fileSearch);
    setDefinesPresentationContext(true);
}

// The count covers the whole list, not the rows left by a search.
void TessaryFiles::updateFileTitle() {
    const QString text = QStringLiteral("%1（%2）").arg(ProjectName(root)).arg(files.size());
    setTitle(text);
    navigationItem()->setTitle(text);
}

// Newest first; files with equal dates fall back to name order.
void TessaryFiles::sortFilesByModification() {
    std::stable_sort(files.begin(), files.end(), [this](const QString& a, const QString& b) {
        const QDateTime da = modificationDates.value(a), db = modificationDates.value(b);
        if (da != db) return da > db;
        return collator().compare(a, b) < 0;
    });
}

// Must run after each change to files, because it also rebuilds the visible rows. Index 1 sorts by
// path; any other state, including no control yet, sorts by date.
void TessaryFiles::sortChanged() {
    if (sortControl && sortControl->selectedIndex() == 1)
        std::stable_sort(files.begin(), files.end(), [](const QString& a, const QString& b) { return collator().compare(a, b) < 0; });
    else
        sortFilesByModification();
    updateSearchResults();
}

// The filter matches the whole relative path, so a folder name finds the files below it. A query
// of blanks counts as empty and shows everything. The table is reloaded at the end because row
// numbers index into visibleFiles.
void TessaryFiles::updateSearchResults() {
    const QString query = fileSearch ? fileSearch->text().trimmed() : QString();
    if (query.isEmpty()) {
        visibleFiles = files;
    } else {
        visibleFiles.clear();
        // Decomposition splits an accented letter into its base letter and a mark, which is what
        // lets the marks be removed below: cafe then finds Café.m.
        const QString folded = query.normalized(QString::NormalizationForm_D);
        for (const QString& file : files) {
            QString plain = file.normalized(QString::NormalizationForm_D);
            QString needle = folded;
            // Diacritics are ignored: combining marks are dropped from both.
            plain.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
            needle.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
            if (plain.contains(needle, Qt::CaseInsensitive)) visibleFiles << file;
        }
    }
    tableView()->reloadData();
}

fw::ui::TableCell TessaryFiles::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    fw::ui::TableCell cell;
    cell.style = fw::ui::CellStyle::Subtitle;
    // An out-of-range row yields an empty path instead of an invalid access.
    const QString path = visibleFiles.value(ip.row);
    const QFileInfo info(path);
    cell.text = info.fileName();
    cell.textFont = fw::ui::systemFont(14, fw::ui::FontWeight::Medium);
    cell.textColor = FileColor(path);
    cell.accessibilityLabel = path;
    const QString kind = info.suffix().isEmpty() ? QStringLiteral("配置") : info.suffix().toUpper();
    const QDateTime date = modificationDates.value(path);
    // The epoch stands for a file whose time was not known during the walk, so it must not be
    // formatted as a 1970 date.
    const QString when = date.isValid() && date.toMSecsSinceEpoch() > 0 ? relativeTime(date, QDateTime::currentDateTime())
                                                                         : QStringLiteral("未知");
    // QFileInfo reports a dot as the folder of a bare name such as main.m, which means the project
    // root.
    const QString folder = info.path() == QLatin1String(".") ? QStringLiteral("项目根目录") : info.path();
    cell.detail = QStringLiteral("%1 · 修改于 %2 · %3").arg(kind, when, folder);
    cell.detailFont = fw::ui::systemFont(10);
    cell.symbol = FileSymbol(path);
    cell.imageTint = FileColor(path);
    cell.accessibilityIdentifier = QStringLiteral("file-") + path;
    return cell;
}

fw::ui::SwipeConfiguration TessaryFiles::trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) {
    fw::ui::SwipeConfiguration config;
    // Deletion is the first action in the editable case, so a full swipe must not trigger it.
    config.performsFirstActionWithFullSwipe = false;
    if (ip.row >= visibleFiles.size()) return config;
    const QString path = visibleFiles[ip.row];
    QPointer<TessaryFiles> self(this);
    // Wraps a member function as a swipe handler. The path is captured by value, so the action
    // stays on the swiped file even if the rows are sorted again. The page is tested after done
    // has run, in case it is gone by then.
    auto action = [self, path](void (TessaryFiles::*run)(const QString&)) {
        return [self, path, run](std::function<void(bool)> done) {
            done(true);
            if (self) ((*self).*run)(path);
        };
    };
    fw::ui::RowAction share{QStringLiteral("分享"), fw::ui::RowAction::Style::Normal, QStringLiteral("square.and.arrow.up"), {},
                            Color::systemGreen(), action(&TessaryFiles::shareFile)};
    if (readOnly) {
        config.actions = {share};
        return config;
    }
    fw::ui::RowAction rename{QStringLiteral("重命名"), fw::ui::RowAction::Style::Normal, QStringLiteral("pencil"), {},
                             Color::systemYellow(), action(&TessaryFiles::renameFile)};
    fw::ui::RowAction remove{QStringLiteral("删除"), fw::ui::RowAction::Style::Destructive, QStringLiteral("trash"), {}, {},
                             action(&TessaryFiles::deleteFile)};
    config.actions = {remove, rename, share};
    return config;
}

void TessaryFiles::didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    const QString path = visibleFiles.value(ip.row);
    if (path.isEmpty()) return;
    // With search active, the pick is parked and the search closed first; the dismissal handler
    // set in viewDidLoad then finishes it.
    if (fileSearch && fileSearch->isActive()) {
        pendingFile = path;
        fileSearch->setActive(false);
        return;
    }
    finishSelection(path);
}

void TessaryFiles::finishSelection(const QString& path) {
    // The callback is copied to a local because popping may destroy this page along with its
    // members. Nothing after the pop may touch the page.
    auto pick = selection;
    if (fw::ui::NavigationController* nav = navigationController()) nav->popViewController(true);
    if (pick) pick(path);
}

// Call this after ChangeProjectFile has succeeded. A renamed file keeps its known date, so its
// place in the date order is unchanged, and gets the current time if it had none. The list and
// dates are updated before the changed callback runs; the title and rows follow after it.
void TessaryFiles::fileChanged(const QString& old, const std::optional<QString>& renamed) {
    QStringList list = files;
    const qsizetype index = list.indexOf(old);
    if (index >= 0) {
        if (renamed) list[index] = *renamed;
        else list.removeAt(index);
    }
    QHash<QString, QDateTime> dates = modificationDates;
    const QDateTime date = dates.take(old);
    if (renamed) dates.insert(*renamed, date.isValid() ? date : QDateTime::currentDateTime());
    files = list;
    modificationDates = dates;
    if (changed) changed(old, renamed);
    updateFileTitle();
    sortChanged();
}

void TessaryFiles::shareFile(const QString& path) {
    const std::optional<QString> resolved = Child(root, path);
    // The list dates from the last walk, so the file may have disappeared since and is checked
    // again on disk.
    if (!resolved || !fw::Files::exists(*resolved)) {
        message(QStringLiteral("文件已移除"), QStringLiteral("请重新打开文件列表。"));
        return;
    }
    auto* share = new fw::sys::ActivityViewController(QVariantList{*resolved});
    share->popover().sourceView = view();
    // Anchors the popover to a single point in the middle of the view: a 400 by 800 view gives
    // (200, 400).
    share->popover().sourceRect = QRect(view()->width() / 2, view()->height() / 2, 1, 1);
    present(share, true);
}

void TessaryFiles::renameFile(const QString& path) {
    // Read-only pages offer no rename action, and this check holds the rule for any other caller
    // too.
    if (readOnly) return;
    auto* dialog = new fw::ui::AlertController(QStringLiteral("重命名文件"),
                                               QStringLiteral("明确的编译配置路径及已打开标签会同步更新。源码 include 引用和 Makefile 内的文件名请自行检查。"));
    const QString name = QFileInfo(path).fileName();
    dialog->addTextField([name](fw::ui::TextField* field) {
        field->setText(name);
        fw::ui::setAccessibilityLabel(field, QStringLiteral("文件名称"));
    });
    dialog->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    QPointer<TessaryFiles> self(this);
    // The dialog stores this handler, so the handler refers to the dialog through a pointer that
    // becomes null when the dialog is destroyed.
    QPointer<fw::ui::AlertController> weak(dialog);
    dialog->addAction({QStringLiteral("保存"), fw::ui::AlertAction::Style::Default, [self, weak, path] {
                           if (self && weak) self->renameConfirmed(path, weak->textFields().value(0)->text());
                       }});
    present(dialog, true);
}

void TessaryFiles::renameConfirmed(const QString& path, const QString& entered) {
    const QString name = entered.trimmed();
    if (!NameOK(name)) {
        message(QStringLiteral("名称有误"), QStringLiteral("请填写单个文件名，不包含路径字符。"));
        return;
    }
    // Only the last path component changes: src/a.m with b.m entered becomes src/b.m. For a root
    // file the dot is dropped, as ./b.m would not match the form used in the list and the
    // manifest. An unchanged name ends quietly without touching the disk.
    const QString folder = QFileInfo(path).path();
    const QString target = folder == QLatin1String(".") ? name : folder + QLatin1Char('/') + name;
    if (target == path) return;
    fw::Error error;
    if (ChangeProjectFile(root, path, target, &error)) fileChanged(path, target);
    else message(QStringLiteral("重命名未完成"), error.message);
}

void TessaryFiles::deleteFile(const QString& path) {
    if (readOnly) return;
    auto* dialog = new fw::ui::AlertController(
        QStringLiteral("确认删除文件？"),
        QStringLiteral("将从当前项目删除“%1”，并移除明确的编译配置引用。此操作不可撤回。").arg(path));
    dialog->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    QPointer<TessaryFiles> self(this);
    dialog->addAction({QStringLiteral("删除"), fw::ui::AlertAction::Style::Destructive, [self, path] {
                           if (!self) return;
                           fw::Error error;
                           // Passing no new path is what selects deletion, both on disk and in the
                           // list update.
                           if (ChangeProjectFile(self->root, path, std::nullopt, &error)) self->fileChanged(path, std::nullopt);
                           else self->message(QStringLiteral("删除未完成"), error.message);
                       }});
    present(dialog, true);
}

}  // namespace fwk
