// The local backups list and a backup's page over real files: what is
// listed and in which order, sharing, and deleting with and without
// confirmation.
#include "App/Backup/LBLocalBackupsPage.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "BackupFixture.h"
#include "PageSupport.h"

#include <QPointer>
#include <QUrl>

#include <sys/time.h>

using namespace fw::ui;

namespace {

// Puts real files into the backup folder and drives the list page, and the detail page pushed from
// it, inside a navigation controller and window. The test is one chain: empty list, reload, detail
// page, share, cancelled delete, confirmed delete, and back to a shorter list, so each step relies
// on the state left by the one before. Loading is asynchronous, so the list's files are read only
// after loaded() turns true. RecordingPresenter captures the share sheet and alerts, and
// SetModified fixes file times so that the order does not depend on how fast the files were
// written.
void SetModified(const QString& path, qint64 secondsSince1970) {
    struct timeval times[2] = {{time_t(secondsSince1970), 0}, {time_t(secondsSince1970), 0}};
    ASSERT_EQ(lutimes(QFile::encodeName(path).constData(), times), 0) << path.toStdString();
}

class LocalBackupsTest : public BackupFixture {};

}  // namespace

TEST_F(LocalBackupsTest, ListsRealBackupFilesNewestFirstSharesAndDeletesOne) {
    // Declared first so that it exists before a page presents anything and, being destroyed in
    // reverse order, outlives the window.
    RecordingPresenter presenter;
    const QString folder = home + "/Documents/LumbraBackups";
    QDir().mkpath(folder);
    auto* list = new LBLocalBackupsPage();
    auto* nav = new NavigationController(list);
    Window window;
    window.setRootViewController(nav);
    window.makeKeyAndVisible();
    ASSERT_TRUE(SpinUntil([&] { return list->loaded(); }));
    EXPECT_EQ(list->title(), "本机备份");
    EXPECT_EQ(accessibilityIdentifier(list->tableView()), "backup.local.list");
    EXPECT_TRUE(list->files.isEmpty());
    // The empty state is a label set as the table's background view; it has to be gone once there
    // are rows.
    auto* empty = qobject_cast<Label*>(list->tableView()->backgroundView());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "尚未创建本机备份");

    const QString older = file("Documents/LumbraBackups/Lumbra-A.lumbrabak", QByteArray(1500, 'a'));
    const QString newer = file("Documents/LumbraBackups/Lumbra-B.lumbrabak", QByteArray(2500, 'b'));
    SetModified(older, 1700000000);
    // Newest first gives B, A, the reverse of the name order, so a list sorted by name would fail.
    SetModified(newer, 1800000000);
    // Of the six entries now in the folder only two may be listed: the suffix match is
    // case-sensitive, and a directory or a symbolic link does not count even with the right
    // suffix.
    file("Documents/LumbraBackups/upper.LUMBRABAK");
    file("Documents/LumbraBackups/other.zip");
    QDir().mkpath(folder + "/folder.lumbrabak");
    ASSERT_TRUE(QFile::link(older, folder + "/link.lumbrabak"));
    list->reloadBackups();
    ASSERT_TRUE(SpinUntil([&] { return list->loaded(); }));
    ASSERT_EQ(list->files.size(), 2);
    EXPECT_EQ(list->files[0].toMap()["url"].toUrl().toLocalFile(), newer);
    EXPECT_EQ(list->files[1].toMap()["url"].toUrl().toLocalFile(), older);
    EXPECT_EQ(list->tableView()->backgroundView(), nullptr);
    const TableCell* row = list->tableView()->lastCell({0, 0});
    ASSERT_NE(row, nullptr);
    // The row's title comes from the modification time set above, not from the file name.
    EXPECT_EQ(row->text, LBBackupDateText(QDateTime::fromSecsSinceEpoch(1800000000)));
    EXPECT_EQ(row->detail, fw::FormatByteCount(2500) + " · Lumbra-B.lumbrabak");
    EXPECT_EQ(row->symbol, "archivebox");
    EXPECT_EQ(row->accessory, Accessory::DisclosureIndicator);
    EXPECT_TRUE(saveScreenshot(&window, QString(FERNWICK_BINARY_DIR) + "/screenshots/backup-local-list.png"));

    // The detail page of the newer backup.
    list->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return !nav->isTransitionRunning() && nav->count() == 2; }));
    auto* detail = qobject_cast<LBLocalBackupDetail*>(nav->topViewController());
    ASSERT_NE(detail, nullptr);
    // Becomes null when the page is destroyed, so the last check can watch for that without
    // touching a dangling pointer.
    QPointer<LBLocalBackupDetail> page(detail);
    EXPECT_EQ(detail->title(), "备份详情");
    const QStringList titles = {"备份文件", fw::FormatByteCount(2500), "保存或分享", "删除本机备份"};
    // The taps below rely on this row order: 2 shares and 3 deletes.
    for (int r = 0; r < 4; ++r) EXPECT_EQ(detail->tableView()->lastCell({0, r})->text, titles[r]);
    EXPECT_EQ(detail->tableView()->lastCell({0, 0})->detail, "Lumbra-B.lumbrabak");
    EXPECT_EQ(detail->tableView()->lastCell({0, 3})->textColor.light(), Color::systemRed().light());

    detail->tableView()->tapRow({0, 2});
    // Runs the event loop for the full 20 ms so that the presentation can take place.
    Spin(20);
    ASSERT_EQ(presenter.shares().size(), 1);
    EXPECT_EQ(presenter.shares()[0].shareItems, QVariantList{newer});
    auto* sheet = qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController());
    ASSERT_NE(sheet, nullptr);
    // The sheet is closed first so that the confirmation becomes the top presentation.
    sheet->perform("cancel");
    Spin(20);

    // Cancelling the confirmation keeps the file; confirming deletes it.
    detail->tableView()->tapRow({0, 3});
    Spin(20);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "删除这个本机备份？");
    EXPECT_EQ(presenter.top()->message, "删除后无法从此文件恢复。项目与会话原数据不会删除。");
    EXPECT_EQ(presenter.top()->actionStyles, (QStringList{"cancel", "destructive"}));
    ASSERT_TRUE(presenter.tap("取消"));
    Spin(20);
    EXPECT_TRUE(QFile::exists(newer));
    detail->tableView()->tapRow({0, 3});
    Spin(20);
    ASSERT_TRUE(presenter.tap("删除"));
    // Confirming pops the page and reloads the list, so the wait covers the pop, its transition
    // and the new load before the files are checked.
    ASSERT_TRUE(SpinUntil([&] { return nav->count() == 1 && !nav->isTransitionRunning() && list->loaded(); }));
    EXPECT_FALSE(QFile::exists(newer));
    ASSERT_EQ(list->files.size(), 1);
    EXPECT_EQ(list->files[0].toMap()["url"].toUrl().toLocalFile(), older);
    // The popped page goes on a turn after its transition ends; the list
    // can be reloaded before that turn.
    EXPECT_TRUE(SpinUntil([&] { return !page; }));
}
