/*
 * Shows the backup files of one folder and lets a single file be inspected, shared or deleted. The
 * list page lists the folder on a background queue each time it appears, then swaps the finished
 * records into files on the main queue and reloads the table. Tapping a row hands that record's
 * url to a new detail page, which reads size and date from the file itself. Deletion also runs in
 * the background and pops the detail page on success, so the list picks up the change when it next
 * appears. Both background jobs hold their page through a QPointer, because the page may be gone
 * before they finish.
 */
#include "App/Backup/LBLocalBackupsPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QTimeZone>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

using namespace fw::ui;

namespace {

// Gives the path only and does not create the folder. A missing folder lists as empty, so the page
// then shows its "no backups yet" label.
QString BackupsFolder() { return QDir(fw::AppPaths::documents()).filePath(QStringLiteral("LumbraBackups")); }

// The defaults are also the answer for a file that cannot be examined: 0 bytes and the distant
// past, which sorts after real dates in the newest-first list.
struct FileFacts {
    qint64 bytes = 0;
    QDateTime date = LBDistantPast();
};

// Size and modification date of the file itself (a final link is not followed).
FileFacts Facts(const QString& path) {
    FileFacts facts;
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) == 0) {
        // A negative size reported by the system is shown as 0.
        facts.bytes = st.st_size > 0 ? qint64(st.st_size) : 0;
        // Seconds and nanoseconds are joined into milliseconds: 1700000000 s and 250000000 ns give
        // 1700000000250. The seconds are widened to 64 bits before the multiplication so that it
        // cannot overflow a 32-bit type.
        facts.date = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    }
    return facts;
}

}  // namespace

// The first day of year 1 in UTC. It is a valid date, so it compares and formats like the others,
// unlike a null QDateTime.
QDateTime LBDistantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc()); }

// Works on local time. 5 March 2024, 09:07 reads "2024年3月5日 09:07" in a Chinese locale and "Mar 5,
// 2024 9:07 AM" in US English, where the time part follows the locale's own short pattern.
QString LBBackupDateText(const QDateTime& date) {
    const QDateTime local = date.toLocalTime();
    const QLocale locale;
    if (locale.language() == QLocale::Chinese)
        return locale.toString(local, QStringLiteral("yyyy年M月d日 HH:mm"));
    // The short time style shows hours and minutes only.
    QString time = locale.timeFormat(QLocale::ShortFormat);
    // Some locales put seconds in their short pattern: "HH:mm:ss" becomes "HH:mm". A pattern
    // without ":ss" is left as it is.
    time.remove(QStringLiteral(":ss"));
    return locale.toString(local, QStringLiteral("MMM d, yyyy ")) + locale.toString(local.time(), time);
}

// ------------------------------------------------------------ list page

LBLocalBackupsPage::LBLocalBackupsPage(TableStyle style) : TableViewController(style) {}

void LBLocalBackupsPage::viewDidLoad() {
    setTitle(QStringLiteral("本机备份"));
    setAccessibilityIdentifier(tableView(), QStringLiteral("backup.local.list"));
    tableView()->setRowHeight(-1);  // rows size themselves (estimated 68 points)
}

// Listing on each appearance, and not once in viewDidLoad, is what makes a file deleted on the
// detail page vanish from the list after going back.
void LBLocalBackupsPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reloadBackups();
}

// Starts a listing and returns at once. The old records stay in files until the new ones arrive,
// so the table and its row count still agree while the spinner shows.
void LBLocalBackupsPage::reloadBackups() {
    loaded_ = false;
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    spinner->startAnimating();
    tableView()->setBackgroundView(spinner);
    QPointer<LBLocalBackupsPage> page(this);
    const QString folder = BackupsFolder();
    fw::DispatchQueue::global(fw::QoS::Utility).async([page, folder] {
        struct Record {
            QString path;
            FileFacts facts;
        };
        std::vector<Record> records;
        // Hidden and System widen the listing to dot files, dangling links and special files. The
        // checks in the loop then decide what counts as a backup.
        const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            // The suffix is what follows the last dot, and the comparison is case-sensitive:
            // "a.b.lumbrabak" passes, "a.LUMBRABAK" does not.
            if (QFileInfo(name).suffix() != QLatin1String("lumbrabak")) continue;
            const QString path = QDir(folder).filePath(name);
            struct stat st {};
            // Only regular files are listed. Because lstat looks at the link itself, a symbolic
            // link with the right suffix is skipped, as are folders and a file that vanished since
            // the listing.
            if (lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            records.push_back({path, Facts(path)});
        }
        // Newest first. The stable sort keeps files with the same date in the order of the folder
        // listing, so they do not swap places between reloads.
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.facts.date > b.facts.date; });
        // Record is local to this job, so the result crosses to the main queue as plain variant
        // maps. The keys must match those read by cellForRow and didSelectRow.
        QVariantList files;
        for (const Record& r : records)
            files << QVariantMap{{"url", QUrl::fromLocalFile(r.path)}, {"bytes", r.facts.bytes}, {"date", r.facts.date}};
        fw::DispatchQueue::main().async([page, files] {
            // The page is looked at only here, on the main queue, where it may already have been
            // closed.
            if (!page) return;
            page->files = files;
            if (files.isEmpty()) {
                auto* empty = new Label(QStringLiteral("尚未创建本机备份"));
                empty->setObjectName(QStringLiteral("backup.local.empty"));
                empty->setAlignment(Qt::AlignCenter);
                empty->setTextColor(Color::secondaryLabel());
                page->tableView()->setBackgroundView(empty);
            } else {
                page->tableView()->setBackgroundView(nullptr);
            }
            // files is replaced before this call because numberOfRows and cellForRow read it
            // during the reload. loaded_ turns true last, so whoever waits for it finds the table
            // already updated.
            page->tableView()->reloadData();
            page->loaded_ = true;
        });
    });
}

TableCell LBLocalBackupsPage::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap record = files.value(ip.row).toMap();
    const QString name = QFileInfo(record.value("url").toUrl().toLocalFile()).fileName();
    TableCell cell = hvai::AICell(LBBackupDateText(record.value("date").toDateTime()),
                                  QStringLiteral("%1 · %2").arg(fw::FormatByteCount(record.value("bytes").toLongLong()), name),
                                  QStringLiteral("archivebox"));
    cell.accessory = Accessory::DisclosureIndicator;
    return cell;
}

void LBLocalBackupsPage::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // Guards against a row that the current files no longer contains, for example after a reload
    // has shortened the list.
    if (ip.row < 0 || ip.row >= files.size()) return;
    auto* detail = new LBLocalBackupDetail(TableStyle::InsetGrouped);
    // The url is set before the push, since the detail page's cells are built from it.
    detail->setUrl(files.value(ip.row).toMap().value("url").toUrl());
    if (NavigationController* nav = navigationController()) nav->pushViewController(detail, true);
}

// ------------------------------------------------------------ detail page

LBLocalBackupDetail::LBLocalBackupDetail(TableStyle style) : TableViewController(style) {}

void LBLocalBackupDetail::viewDidLoad() {
    setTitle(QStringLiteral("备份详情"));
    setAccessibilityIdentifier(tableView(), QStringLiteral("backup.local.detail"));
    tableView()->setRowHeight(-1);
}

// Reads the file's facts anew for each cell, so a file that has disappeared shows 0 bytes and the
// distant past. The row numbers are shared with didSelectRow: 2 shares, 3 deletes, and default
// stands for row 3 because the table has four rows.
TableCell LBLocalBackupDetail::cellForRow(TableView*, IndexPath ip) {
    const QString path = url.toLocalFile();
    const FileFacts facts = Facts(path);
    switch (ip.row) {
    case 0:
        return hvai::AICell(QStringLiteral("备份文件"), QFileInfo(path).fileName(), QStringLiteral("archivebox"));
    case 1:
        return hvai::AICell(fw::FormatByteCount(facts.bytes), LBBackupDateText(facts.date), QStringLiteral("clock"));
    case 2:
        return hvai::AICell(QStringLiteral("保存或分享"), QStringLiteral("导出到“文件”或其他软件"),
                            QStringLiteral("square.and.arrow.up"));
    default: {
        TableCell cell = hvai::AICell(QStringLiteral("删除本机备份"), QStringLiteral("仅删除这个备份文件"), QStringLiteral("trash"));
        cell.textColor = Color::systemRed();
        return cell;
    }
    }
}

// Rows 0 and 1 are information and only lose their highlight. Deletion starts from the alert's
// destructive button, not from the tap itself.
void LBLocalBackupDetail::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (ip.row == 2) {
        auto* sheet = new fw::sys::ActivityViewController(QVariantList{url.toLocalFile()});
        sheet->popover().sourceView = table->cellWidget(ip);
        present(sheet, true);
    } else if (ip.row == 3) {
        auto* alert = new AlertController(QStringLiteral("删除这个本机备份？"),
                                          QStringLiteral("删除后无法从此文件恢复。项目与会话原数据不会删除。"));
        alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        QPointer<LBLocalBackupDetail> page(this);
        alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [page] {
            if (page) page->remove();
        }));
        present(alert, true);
    }
}

namespace {

// Why a backup file could not be deleted, in the words of the rest of the app.
QString removalFailure(int code) {
    switch (code) {
    case EACCES:
    case EPERM: return QStringLiteral("没有删除此备份文件的权限。");
    case ENOENT: return QStringLiteral("备份文件已不存在。");
    case EROFS: return QStringLiteral("存储为只读，无法删除备份文件。");
    case EBUSY: return QStringLiteral("备份文件正被使用，请稍后重试。");
    // An unlisted code keeps its number in the text, so EIO reads as system error 5.
    default: return QStringLiteral("删除备份文件失败（系统错误 %1）。").arg(code);
    }
}

}  // namespace

// The table is disabled before the job is queued, so a second tap cannot start another deletion or
// share a file that is going away. The main-queue step enables it again after success and failure
// alike.
void LBLocalBackupDetail::remove() {
    tableView()->setEnabled(false);
    QPointer<LBLocalBackupDetail> page(this);
    const QString path = url.toLocalFile();
    fw::DispatchQueue::global(fw::QoS::Utility).async([page, path] {
        QString failure;
        // errno is read on the same thread directly after the call, before other work can change
        // it. unlink removes a link itself and not the file it points to.
        if (unlink(QFile::encodeName(path).constData()) != 0) failure = removalFailure(errno);
        fw::DispatchQueue::main().async([page, failure] {
            // If the page was closed meanwhile, the file has still been deleted or kept as unlink
            // decided; just the report to the user is dropped.
            if (!page) return;
            page->tableView()->setEnabled(true);
            // A null string means success. removalFailure returns a non-null text for whatever
            // code it gets, so failures cannot be mistaken for success.
            if (!failure.isNull()) {
                hvai::AIAlert(page, QStringLiteral("未删除"), failure);
            } else if (NavigationController* nav = page->navigationController()) {
                nav->popViewController(true);
            }
        });
    });
}
