/*
 * Builds the two table screens that bring a project into the app. The folder screen shows one
 * directory per instance and pushes a fresh instance for a tapped folder, handing on the root and
 * the callback, so the navigation stack mirrors the path walked. The archive screen lists the
 * projects it was given and answers once: a pick, a cancel and a plain disappearance share one
 * flag, and the first to set it wins. The public fields must be filled before the view loads,
 * because both tables are built from them at that moment.
 */
#include "App/Projects/ProjectPickers.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>

using namespace fw::ui;

namespace fwk {

FWKLocalFolders::FWKLocalFolders() : TableViewController(TableStyle::Plain) {}

void FWKLocalFolders::viewDidLoad() {
    TableViewController::viewDidLoad();
    // A plain string comparison, so both paths must be spelled alike: "/docs" and "/docs/" count
    // as different. At the root, Cancel takes the left side of the bar; deeper screens set nothing
    // there.
    const bool top = directory == boundary;
    setTitle(top ? QStringLiteral("Lumbra 本机目录") : QFileInfo(directory).fileName());
    open_ = new BarButtonItem(QStringLiteral("打开"), [this] { choose(); }, BarButtonItem::Style::Done);
    open_->setParent(this);
    open_->setAccessibilityLabel(QStringLiteral("打开当前工程文件夹"));
    open_->setEnabled(!top);
    navigationItem()->setRightBarButtonItem(open_);
    if (top) navigationItem()->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::System::Cancel, [this] { cancel(); }));
    load();
}

void FWKLocalFolders::load() {
    entries.clear();
    QDir dir(directory);
    QStringList folders, files;
    bool listed = dir.exists();
    QString failure;
    if (listed) {
        const QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        // QDir returns an empty list both for an empty folder and for one it may not read. The
        // readability test tells them apart, so the footer can give the right message.
        if (names.isEmpty() && !QFileInfo(directory).isReadable()) {
            listed = false;
        }
        for (const QString& name : names) {
            if (name.startsWith('.')) continue;  // hidden
            const QString path = dir.filePath(name);
            // Links are dropped whatever they point to, so tapping from row to row does not follow
            // one out of the root.
            if (fw::Files::isSymlink(path)) continue;
            // Applies to files as well as folders and is case-sensitive: "Build-1" is hidden,
            // "build-1" is listed.
            if (name.startsWith(QLatin1String("Build-")) || name.startsWith(QLatin1String("Snapshot-"))) continue;
            (fw::Files::isDirectory(path) ? folders : files) << name;
        }
    }
    if (!listed) failure = QStringLiteral("无法读取文件夹“%1”。").arg(QFileInfo(directory).fileName());
    fw::Files::sortFinderOrder(folders);
    fw::Files::sortFinderOrder(files);
    for (const QString& f : folders) entries << QVariantMap{{"name", f}, {"directory", true}};
    for (const QString& f : files) entries << QVariantMap{{"name", f}, {"directory", false}};

    TableSection section;
    section.header = QStringLiteral("进入工程文件夹，再点右上角“打开” · 本机直接读取");
    for (const QVariant& e : entries) {
        const QVariantMap entry = e.toMap();
        const bool isDir = fw::Flag(entry, QStringLiteral("directory"));
        const QString name = fw::Str(entry, QStringLiteral("name"));
        TableRow row;
        row.cell.style = CellStyle::Subtitle;
        row.cell.text = name;
        row.cell.textElide = Qt::ElideMiddle;
        row.cell.symbol = isDir ? QStringLiteral("folder") : QStringLiteral("doc.text");
        row.cell.imageTint = isDir ? Color::systemOrange() : Color::secondaryLabel();
        row.cell.detail = isDir ? QStringLiteral("点击进入") : QStringLiteral("工程文件");
        row.cell.accessory = isDir ? Accessory::DisclosureIndicator : Accessory::None;
        // Files are shown for orientation only; they get no handler and cannot be picked.
        row.cell.selectable = isDir;
        if (isDir) {
            // The name is captured by value because the loop's copy is gone when the tap comes,
            // while directory is read through this at that time.
            row.onSelect = [this, name] {
                auto* next = new FWKLocalFolders();
                next->directory = QDir(directory).filePath(name);
                // Passed on unchanged, so the deeper screen differs from the root and enables its
                // Open button.
                next->boundary = boundary;
                next->selected = selected;
                if (NavigationController* nav = navigationController()) nav->pushViewController(next, true);
            };
        }
        section.rows.push_back(std::move(row));
    }
    emptyText_.clear();
    // Tests the filtered list, so a folder holding just "Build-1" also counts as empty. A read
    // failure takes precedence over the empty message.
    if (!failure.isEmpty() || entries.isEmpty())
        emptyText_ = !failure.isEmpty() ? failure : QStringLiteral("此文件夹为空。请先在“文件”App 中复制工程到 Lumbra。");
    if (!emptyText_.isEmpty()) section.footer = emptyText_;
    setSections({section});
}

// Being public, this repeats the root check that the disabled button makes. It leaves the screen
// up; closing it is left to the callback.
void FWKLocalFolders::choose() {
    if (directory == boundary || !selected) return;
    selected(directory);
}

// Dismissing the navigation controller takes down the whole stack of pushed folders at once. The
// callback is not told.
void FWKLocalFolders::cancel() {
    ViewController* target = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    target->dismiss(true);
}

FWKArchiveProjectList::FWKArchiveProjectList(TableStyle style) : TableViewController(style) {}

void FWKArchiveProjectList::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("选择工程（%1）").arg(projects.size()));
    navigationItem()->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::System::Cancel, [this] { cancel(); }));
    TableSection section;
    section.header = QStringLiteral("压缩包中发现多个工程，选择一个导入");
    for (int i = 0; i < projects.size(); ++i) {
        const QVariantMap p = projects[i].toMap();
        TableRow row;
        row.cell.style = CellStyle::Subtitle;
        row.cell.text = fw::Str(p, QStringLiteral("name"));
        row.cell.detail = QStringLiteral("%1 · %2 个源码").arg(fw::Str(p, QStringLiteral("relative"))).arg(fw::Int(p, QStringLiteral("sources")));
        row.cell.detailLines = 2;
        row.cell.symbol = QStringLiteral("folder");
        row.cell.imageTint = Color::systemOrange();
        row.cell.accessory = Accessory::DisclosureIndicator;
        // The row keeps an index, not the project, so the list must not change once the table is
        // built.
        row.onSelect = [this, i] { choose(i); };
        section.rows.push_back(std::move(row));
    }
    setSections({section});
}

// An out-of-range row is ignored without using up the single answer. The flag is set before the
// dismissal starts, since the disappearance that follows would otherwise be reported as a
// cancellation too.
void FWKArchiveProjectList::choose(int row) {
    if (completed || row < 0 || row >= projects.size()) return;
    completed = true;
    const QVariantMap project = projects[row].toMap();
    // The completion captures copies and not this, because the screen may be destroyed by the time
    // the dismissal ends.
    auto cb = selected;
    ViewController* target = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    target->dismiss(true, [cb, project] {
        if (cb) cb(project);
    });
}

void FWKArchiveProjectList::cancel() {
    if (completed) return;
    completed = true;
    auto cb = cancelled;
    ViewController* target = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    target->dismiss(true, [cb] {
        if (cb) cb();
    });
}

// Catches a dismissal that went through neither choose() nor cancel(). Being covered by another
// screen also ends up here, but then the presented controller still has its presenter and is not
// being dismissed, so nothing is reported.
void FWKArchiveProjectList::viewDidDisappear(bool animated) {
    TableViewController::viewDidDisappear(animated);
    if (completed) return;
    NavigationController* nav = navigationController();
    ViewController* presented = nav ? static_cast<ViewController*>(nav) : this;
    if (!presented->presentingViewController() || presented->isBeingDismissed()) {
        completed = true;
        if (cancelled) cancelled();
    }
}

}  // namespace fwk
