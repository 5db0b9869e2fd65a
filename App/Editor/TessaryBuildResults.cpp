/*
 * Shows one build directory as a two-section table, with the build report's facts first and the
 * files found on disk second. reloadResults scans the directory, sorts the entries, reads
 * report.json and fills files and summary, from which the table callbacks then answer. An entry
 * holds a path relative to directory, so opening and sharing turn it back into a full path through
 * Child at the moment of use. The fields directory and projectName must be set before the view
 * loads, or reloadResults must be called again after they change.
 */
#include "App/Editor/TessaryBuildResults.h"

#include "App/Build/TessaryScreenServices.h"

#include "App/Editor/EditorServices.h"
#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryFiles.h"
#include "App/Editor/TessaryText.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"

#include <QCollator>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>

namespace fwk {

namespace {

// The byte count formatter's file style (decimal units).
QString byteCount(qint64 bytes) {
    // One decimal at most, in steps of 1000: 1500000 bytes read as 1.5 megabytes, not 1.4.
    return QLocale(QLocale::Chinese, QLocale::China).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// Sort rank of a file, lower first. Only the last suffix counts and its case does not, so
// "a/Tweak.DYLIB" gives 0, "x_1.0.deb" gives 1 and "report.json" gives 2.
int group(const QString& name) {
    const QString extension = QFileInfo(name).suffix().toLower();
    if (extension == QLatin1String("dylib")) return 0;
    if (extension == QLatin1String("deb")) return 1;
    return 2;
}

}  // namespace

TessaryBuildResults::TessaryBuildResults() : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped) {}

// The share button has to exist before reloadResults runs, because that call sets its enabled
// state from the list it has just built.
void TessaryBuildResults::viewDidLoad() {
    TessaryApplyTheme(this);
    setTitle(QStringLiteral("构建结果"));
    // The button's action may run after the page is gone; the guarded pointer is null by then and
    // the tap does nothing.
    QPointer<TessaryBuildResults> self(this);
    share_ = fw::ui::BarButtonItem::withSymbol(QStringLiteral("square.and.arrow.up"), [self] {
        if (self) self->shareAll();
    });
    share_->setAccessibilityLabel(QStringLiteral("分享全部结果"));
    navigationItem()->setRightBarButtonItem(share_);
    reloadResults();
}

// Rebuilds both lists from scratch, so it can be called repeatedly. With an empty directory
// nothing is scanned or read, yet the summary still gets its project, state and total rows.
void TessaryBuildResults::reloadResults() {
    files.clear();
    summary.clear();
    if (!directory.isEmpty()) {
        fw::Files::walk(directory, [&](const fw::Files::WalkEntry& entry) {
            // Hidden names are left out, and a hidden folder is not descended into.
            if (QFileInfo(entry.relativePath).fileName().startsWith(QLatin1Char('.'))) return fw::Files::WalkAction::SkipChildren;
            // Object files are dropped here, which also keeps them out of the total and out of
            // "share all".
            if (QFileInfo(entry.relativePath).suffix().toLower() == QLatin1String("o")) return fw::Files::WalkAction::Continue;
            // Folders get no entry of their own, but the walk goes on into them. A path that Child
            // does not resolve is passed over.
            if (!Child(directory, entry.relativePath) || !entry.isRegularFile) return fw::Files::WalkAction::Continue;
            // The modification time comes in seconds with a fraction and is kept to the
            // millisecond: 12.5 becomes 12500. Zero or a negative time is stored as the epoch.
            files.append(QVariantMap{{QStringLiteral("name"), entry.relativePath},
                                     {QStringLiteral("bytes"), entry.size},
                                     {QStringLiteral("date"), entry.modified > 0
                                                                  ? QDateTime::fromMSecsSinceEpoch(qint64(entry.modified * 1000))
                                                                  : QDateTime::fromMSecsSinceEpoch(0)}});
            return fw::Files::WalkAction::Continue;
        });
    }
    // Numeric mode compares runs of digits as numbers, so "log2" comes before "log10". Names that
    // compare equal keep the order of the walk, as the sort is stable.
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(files.begin(), files.end(), [&](const QVariant& a, const QVariant& b) {
        const QString na = a.toMap().value(QStringLiteral("name")).toString();
        const QString nb = b.toMap().value(QStringLiteral("name")).toString();
        if (group(na) != group(nb)) return group(na) < group(nb);
        return collator.compare(na, nb) < 0;
    });
    const QString reportPath = directory + QStringLiteral("/report.json");
    // Without a directory the path would be "/report.json" at the file system root, so the read is
    // skipped.
    const QVariant parsed = directory.isEmpty() ? QVariant() : fw::JSON::read(fw::Files::readFile(reportPath));
    // Only a JSON object counts as a report. For any other value report is an empty map, and the
    // optional rows below drop out by themselves.
    const bool hasReport = parsed.typeId() == QMetaType::QVariantMap;
    const QVariantMap report = parsed.toMap();
    summary.append({QStringLiteral("项目"), projectName.isEmpty() ? QStringLiteral("—") : projectName});
    QString state;
    // Without a report the file list decides: no files means nothing was built yet, while files
    // alone mean the report is missing.
    if (hasReport) state = fw::Flag(report, QStringLiteral("success")) ? QStringLiteral("构建通过 · 运行待验证")
                                                                       : QStringLiteral("构建失败，请查看日志和报告");
    else state = files.isEmpty() ? QStringLiteral("暂无构建结果") : QStringLiteral("构建报告缺失");
    summary.append({QStringLiteral("状态"), state});
    const QVariantMap provenance = fw::Dict(report, QStringLiteral("provenance"));
    if (!provenance.isEmpty()) {
        summary.append({QStringLiteral("方案 / 优化"), QStringLiteral("%1 · %2").arg(fw::Str(provenance, QStringLiteral("profile")),
                                                                                fw::Str(provenance, QStringLiteral("optimization")))});
        summary.append({QStringLiteral("编译器 / SDK"), QStringLiteral("%1 · %2").arg(fw::Str(provenance, QStringLiteral("compiler")),
                                                                                 fw::Str(provenance, QStringLiteral("sdk")))});
    }
    // Report times are seconds since the epoch. The number check leaves out a row whose value is
    // absent or of another type, instead of showing a made-up date.
    for (const auto& [key, label] : {std::pair{QStringLiteral("startedAt"), QStringLiteral("开始时间")},
                                     std::pair{QStringLiteral("finishedAt"), QStringLiteral("完成时间")}})
        if (fw::IsNumber(report.value(key)))
            summary.append({label, BuildDate(QDateTime::fromMSecsSinceEpoch(qint64(fw::Num(report, key) * 1000)))});
    // A duration of 2.5 is shown as 2.50. When a report has no numeric duration, the report file's
    // own modification time takes that row's place.
    if (fw::IsNumber(report.value(QStringLiteral("durationSeconds"))))
        summary.append({QStringLiteral("构建耗时"),
                        QStringLiteral("%1 秒").arg(fw::Num(report, QStringLiteral("durationSeconds")), 0, 'f', 2)});
    else if (hasReport)
        summary.append({QStringLiteral("报告修改时间"), BuildDate(QFileInfo(reportPath).lastModified())});
    qint64 total = 0;
    for (const QVariant& entry : files) total += entry.toMap().value(QStringLiteral("bytes")).toLongLong();
    summary.append({QStringLiteral("文件合计"), QStringLiteral("%1 个 · %2").arg(files.size()).arg(byteCount(total))});
    // The button is null until viewDidLoad has created it.
    if (share_) share_->setEnabled(!files.isEmpty());
    tableView()->reloadData();
}

int TessaryBuildResults::numberOfRows(fw::ui::TableView*, int section) {
    return section == 0 ? int(summary.size()) : int(files.size());
}

QString TessaryBuildResults::titleForHeader(fw::ui::TableView*, int section) {
    return section == 0 ? QStringLiteral("本次构建") : QStringLiteral("产物与构建记录");
}

QString TessaryBuildResults::titleForFooter(fw::ui::TableView*, int section) {
    if (section == 0) return {};
    return files.isEmpty() ? QStringLiteral("完成构建后，这里会列出产物、日志和报告。")
                           : QStringLiteral("显示产物、日志、报告及修改时间。文本可打开阅读，长按文件可分享；清理构建缓存会同时移除这些结果。");
}

// The record's texts (a report's notes, a signing hint) may name web pages.
void TessaryBuildResults::willDisplayCell(fw::ui::TableView*, QWidget* cell, fw::ui::IndexPath) {
    // The hook is optional and is looked up anew for each cell, so one installed later still takes
    // effect.
    if (fw::build::TessaryInstalledScreenServices().enableLinks) fw::build::TessaryInstalledScreenServices().enableLinks(cell);
}

void TessaryBuildResults::viewDidLayoutSubviews() {
    if (fw::build::TessaryInstalledScreenServices().enableLinks && isViewLoaded()) fw::build::TessaryInstalledScreenServices().enableLinks(view());
}

fw::ui::TableCell TessaryBuildResults::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    fw::ui::TableCell cell;
    cell.style = fw::ui::CellStyle::Subtitle;
    cell.textFont = fw::ui::systemFont(14, fw::ui::FontWeight::Medium);
    cell.detailFont = fw::ui::systemFont(12);
    cell.detailLines = 0;
    if (ip.section == 0) {
        // value() yields an empty list or string for an index out of range, so a stale row shows
        // blank rather than failing.
        const QStringList row = summary.value(ip.row);
        cell.text = row.value(0);
        cell.detail = row.value(1);
        cell.selectable = false;
        return cell;
    }
    const QVariantMap entry = files.value(ip.row).toMap();
    const QString name = entry.value(QStringLiteral("name")).toString();
    const QString extension = QFileInfo(name).suffix();
    cell.text = name;
    cell.textLines = 2;
    cell.symbol = extension == QLatin1String("dylib") || extension == QLatin1String("deb") || extension == QLatin1String("o")
                      ? QStringLiteral("shippingbox")
                      : FileSymbol(name);
    cell.imageTint = FileColor(name);
    // A name without a suffix, such as "control", gets the configuration label in place of a type.
    cell.detail = QStringLiteral("%1 · %2\n修改于 %3")
                      .arg(extension.isEmpty() ? QStringLiteral("配置") : extension.toUpper(),
                           byteCount(entry.value(QStringLiteral("bytes")).toLongLong()),
                           BuildDate(entry.value(QStringLiteral("date")).toDateTime()));
    cell.accessory = fw::ui::Accessory::DisclosureIndicator;
    return cell;
}

std::vector<fw::ui::MenuAction> TessaryBuildResults::contextMenu(fw::ui::TableView*, fw::ui::IndexPath ip) {
    if (ip.section != 1 || ip.row >= files.size()) return {};
    QPointer<TessaryBuildResults> self(this);
    // The handler keeps its own copy of the entry, so a reload while the menu is open cannot
    // switch it to another file; the row only places the popover.
    const QVariant entry = files[ip.row];
    fw::ui::MenuAction share;
    share.title = QStringLiteral("分享文件");
    share.symbol = QStringLiteral("square.and.arrow.up");
    share.handler = [self, entry, ip] {
        if (self) self->shareFiles({entry}, ip);
    };
    return {share};
}

void TessaryBuildResults::didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) {
    table->deselectRow(ip);
    if (ip.section != 1 || ip.row >= files.size()) return;
    const QVariantMap entry = files[ip.row].toMap();
    const QString name = entry.value(QStringLiteral("name")).toString();
    const std::optional<QString> path = Child(directory, name);
    static const QStringList kText = {"log", "json", "m", "mm", "xm", "h", "c", "cpp", "plist", "txt"};
    // "control" has no suffix and is therefore matched by its file name, in whatever subfolder it
    // lies.
    const bool text = kText.contains(QFileInfo(name).suffix().toLower()) || QFileInfo(name).fileName() == QLatin1String("control");
    // The limit is inclusive at 2 MiB and uses the size recorded by the last reload. Larger files,
    // other types and unresolved paths fall through to sharing.
    if (path && text && entry.value(QStringLiteral("bytes")).toLongLong() <= 2097152) {
        fw::Error error;
        if (const std::optional<QString> content = TessaryReadText(*path, &error)) {
            auto* viewer = new TessaryText;
            viewer->setTitle(name);
            viewer->setContent(*content);
            present(TessaryNavigationController(viewer), true);
            return;
        }
        // A failed read ends here with a message and does not go on to the share sheet; the UTF-8
        // hint stands in when no error was reported.
        TessaryMessage(this, QStringLiteral("读取文件出错"), error ? error.message : QStringLiteral("请选择 UTF-8 文本文件"));
        return;
    }
    shareFiles({entry}, ip);
}

// Existence is tested at this point because files may have been removed since the listing. Missing
// ones are dropped silently: of three entries with one deleted, two are shared. The message
// appears only when none is left.
void TessaryBuildResults::shareFiles(const QVariantList& entries, std::optional<fw::ui::IndexPath> anchor) {
    QVariantList paths;
    for (const QVariant& value : entries) {
        const std::optional<QString> path = Child(directory, value.toMap().value(QStringLiteral("name")).toString());
        if (path && fw::Files::exists(*path)) paths << *path;
    }
    if (paths.isEmpty()) {
        TessaryMessage(this, QStringLiteral("文件已移除"), QStringLiteral("请重新构建后查看结果。"));
        return;
    }
    auto* share = new fw::sys::ActivityViewController(paths);
    // The popover points at the row the request came from, or at the bar button when no row is
    // given.
    if (anchor) share->popover().sourceView = tableView()->cellWidget(*anchor);
    else share->popover().barButtonItem = share_;
    present(share, true);
}

void TessaryBuildResults::shareAll() { shareFiles(files, std::nullopt); }

}  // namespace fwk
