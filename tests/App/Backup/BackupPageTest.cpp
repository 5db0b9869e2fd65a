// The backup page driven headless: categories with measured sizes, the
// summary and time estimate, the option switches and modes; a backup run
// through the action button (password prompt, progress, stop, the end shown
// once, sharing); and the restore flow from a picked file through
// inspection to a scheduled restore, with and without a password.
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/Backup/LBBackupPage.h"
#include "App/Backup/LBBackupRestore.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/System/Application.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "BackupFixture.h"
#include "PageSupport.h"

#include <QUrl>
#include <QWheelEvent>

using namespace fw::ui;

namespace {

const QString kShots = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/");

// Adds the page's surroundings to the temporary home: a recorder in place of real alerts, scripted
// answers for the file picker and a window to show the page in. The window is declared after the
// recorder and the picker, so it is destroyed before them.
class BackupPageTest : public BackupFixture {
protected:
    // The base class goes first because the page reads the home it prepares. The inventory is
    // cleared since measured sizes are held for a while and would otherwise carry over from an
    // earlier test.
    void SetUp() override {
        BackupFixture::SetUp();
        fw::sys::Application::shared().resetForTesting();
        LBResetInventoryForTesting();
        window.resize(820, 1100);
    }
    // Waits for a running backup before the home is taken away beneath it. The page is then
    // removed, and a short spin lets pending events run while the fixture is still in place.
    void TearDown() override {
        EXPECT_TRUE(SpinUntil([] { return !LBBackupTask::shared().busy(); }));
        window.setRootViewController(nullptr);
        Spin(20);
        BackupFixture::TearDown();
    }
    LBBackupPage* open() {
        LBBackupPage* page = LBBackupController();
        nav = new NavigationController(page);
        window.setRootViewController(nav);
        window.makeKeyAndVisible();
        return page;
    }
    // Falls back to an empty cell for a row that was not built, so a comparison fails with a
    // message instead of crashing on a null pointer.
    static const TableCell& Cell(LBBackupPage* page, IndexPath ip) {
        static TableCell none;
        const TableCell* cell = page->tableView()->lastCell(ip);
        return cell ? *cell : none;
    }
    // The options are in section 1. Tests look the switch up again for each use instead of keeping
    // the pointer, as a reload may replace the cell's widget.
    static Switch* SwitchIn(LBBackupPage* page, int row) {
        QWidget* cell = page->tableView()->cellWidget({1, row});
        return cell ? cell->findChild<Switch*>() : nullptr;
    }
    bool alertShown(const QString& title) const {
        return presenter.topAlert() && presenter.top()->title == title;
    }
    QString documents() const { return home + "/Documents"; }

    RecordingPresenter presenter;
    fw::sys::ScriptedPickerBackend picker;
    Window window;
    NavigationController* nav = nullptr;
};

}  // namespace

// Walks one page through its states in order, and later steps build on earlier ones: the password
// saved here is still remembered until the remember switch deletes it, and the selection made by
// tapping carries on into the switch checks.
TEST_F(BackupPageTest, ShowsCategoriesSizesSummaryOptionsAndModes) {
    file("Documents/Projects/Demo/Tweak.x", QByteArray(1000, 'x'));
    file("Library/Application Support/HolvaneAI/Sessions/s.json", QByteArray(200, 's'));
    fw::Defaults::standard().set("TessaryFont", 16);
    ASSERT_TRUE(LBBackupSavePassword("stored-pass-1"));

    LBBackupPage* page = open();
    EXPECT_EQ(page->title(), "备份与恢复");
    EXPECT_EQ(accessibilityIdentifier(page->tableView()), "lumbra.backup");
    ASSERT_NE(page->modeControl, nullptr);
    EXPECT_EQ(page->modeControl->titles(), (QStringList{"备份", "恢复"}));
    EXPECT_EQ(accessibilityIdentifier(page->modeControl), "backup.mode");
    // Before the first snapshot arrives nothing is measured.
    EXPECT_TRUE(page->scanning);
    EXPECT_EQ(page->summary->text(), "已选 7 类内容 · 0/7 已统计");
    EXPECT_EQ(page->sizeValue->text(), "—");
    EXPECT_EQ(page->timeValue->text(), "统计中");
    EXPECT_EQ(page->status->text(), "正在统计 · 可直接开始，备份前会重新核验");
    EXPECT_EQ(Cell(page, {0, 0}).text, "项目 · 统计中…");
    EXPECT_EQ(Cell(page, {1, 1}).detail, "已记住 · 本机钥匙串");

    ASSERT_TRUE(SpinUntil([&] { return !page->scanning; }));
    // The expected sizes come from the estimator itself, run over the same home, so the test
    // checks that the page shows the measured values without fixing them here.
    const auto expected = LBBackupEstimate(home, {"projects", "chats", "files", "skills", "providers", "mcp", "settings"});
    ASSERT_TRUE(expected && page->estimate);
    EXPECT_EQ(page->estimate->value("bytesByCategory"), expected->value("bytesByCategory"));
    EXPECT_EQ(Cell(page, {0, 0}).text, "项目 · " + fw::FormatByteCount(1000));
    EXPECT_EQ(Cell(page, {0, 0}).accessory, Accessory::Checkmark);
    EXPECT_EQ(Cell(page, {0, 0}).accessibilityIdentifier, "backup.category.projects");
    EXPECT_EQ(Cell(page, {0, 1}).text, "会话 · " + fw::FormatByteCount(200));
    EXPECT_EQ(page->summary->text(), "已选 7 类内容");
    EXPECT_EQ(page->sizeValue->text(), fw::FormatByteCount(expected->value("bytes").toLongLong()));
    EXPECT_EQ(page->timeValue->text(), "约 " + LBBackupPage::duration(page->estimatedSeconds()));
    EXPECT_EQ(page->status->text(), "压缩前估算 · 最终大小与耗时可能变化");
    EXPECT_EQ(page->actionButton->text(), "立即备份");
    EXPECT_TRUE(page->actionButton->isEnabled());
    Spin(50);
    EXPECT_TRUE(saveScreenshot(&window, kShots + "backup-page.png"));

    // The time estimate and its format.
    const std::optional<QVariantMap> measured = page->estimate;
    // 83886080 bytes are 80 MiB, spread over 1000 files in the one selected category; the expected
    // total is 20 seconds.
    page->estimate = QVariantMap{{"bytesByCategory", QVariantMap{{"projects", 83886080}}},
                                 {"filesByCategory", QVariantMap{{"projects", 1000}}}};
    page->selected = {"projects"};
    page->updateSummary();
    EXPECT_EQ(page->timeValue->text(), "约 20 秒");
    // Fractions are rounded up before the split into units: 59.1 becomes 60 and shows as 1 minute
    // 0 seconds, and 0.2 shows as 1 second. From an hour on the seconds are dropped, so 3725,
    // which is 1 hour, 2 minutes and 5 seconds, shows only hours and minutes.
    struct Duration { double seconds; QString text; };
    for (const Duration& d : {Duration{0.2, "1 秒"}, Duration{59.1, "1 分 0 秒"}, Duration{3599, "59 分 59 秒"},
                              Duration{3725, "1 小时 2 分"}})
        EXPECT_EQ(LBBackupPage::duration(d.seconds), d.text) << d.seconds;

    // Tapping rows selects; with nothing selected the button is off.
    page->estimate = measured;
    // Projects was the only selected category, so one tap empties the selection. The time does not
    // fall to zero with it: the estimate keeps a base of 2 seconds.
    page->tableView()->tapRow({0, 0});
    EXPECT_TRUE(page->selected.isEmpty());
    EXPECT_EQ(page->summary->text(), "已选 0 类内容");
    EXPECT_EQ(page->sizeValue->text(), fw::FormatByteCount(0));
    EXPECT_EQ(page->timeValue->text(), "约 2 秒");
    EXPECT_FALSE(page->actionButton->isEnabled());
    page->tableView()->tapRow({0, 0});
    EXPECT_EQ(page->selected, QSet<QString>{"projects"});
    EXPECT_EQ(Cell(page, {0, 1}).accessory, Accessory::None);

    // Credentials force encryption; encryption cannot go while they are on.
    ASSERT_NE(SwitchIn(page, 2), nullptr);
    EXPECT_EQ(accessibilityIdentifier(SwitchIn(page, 0)), "backup.encryption");
    EXPECT_EQ(accessibilityIdentifier(SwitchIn(page, 2)), "backup.secrets");
    EXPECT_EQ(accessibilityIdentifier(SwitchIn(page, 3)), "backup.remember");
    // The field is set directly, so the table has to be reloaded for the switches to agree with it
    // before the secrets switch is used.
    page->encrypted = false;
    page->tableView()->reloadData();
    SwitchIn(page, 2)->toggle();
    EXPECT_TRUE(page->secrets);
    EXPECT_TRUE(page->encrypted);
    // The refused change has to be undone in two places: the page keeps its value and the switch
    // itself flips back to on.
    SwitchIn(page, 0)->toggle();
    EXPECT_TRUE(page->encrypted);
    EXPECT_TRUE(SwitchIn(page, 0)->isOn());
    ASSERT_TRUE(alertShown("需要加密"));
    EXPECT_EQ(presenter.top()->message, "请先关闭包含凭据。");
    ASSERT_TRUE(presenter.tap("好"));
    Spin(20);

    // A keychain that refuses keeps the switch and the stored password.
    secrets->failNext(fw::MemorySecretStore::Op::Remove, -25308);
    SwitchIn(page, 3)->toggle();
    ASSERT_TRUE(alertShown("密码记忆未修改"));
    EXPECT_EQ(presenter.top()->message, "备份密码未能保存到钥匙串；本次仍可备份，下次需重新输入。");
    ASSERT_TRUE(presenter.tap("好"));
    Spin(20);
    EXPECT_TRUE(page->rememberPassword);
    EXPECT_TRUE(SwitchIn(page, 3)->isOn());
    EXPECT_EQ(LBBackupRememberedPassword(), "stored-pass-1");
    // The preference must not be written when the removal failed; otherwise the page would claim
    // to have forgotten a password that is still stored.
    EXPECT_FALSE(fw::Defaults::standard().hasStoredValue("LumbraBackupRememberPassword-v1"));

    // Forgetting the password deletes it and is remembered as off.
    SwitchIn(page, 3)->toggle();
    EXPECT_FALSE(page->rememberPassword);
    EXPECT_EQ(LBBackupRememberedPassword(), "");
    // A missing value also reads as false, so the test asks separately whether the value was
    // really stored.
    EXPECT_TRUE(fw::Defaults::standard().hasStoredValue("LumbraBackupRememberPassword-v1"));
    EXPECT_FALSE(fw::Defaults::standard().boolean("LumbraBackupRememberPassword-v1"));
    // The keychain copy is gone, but the row still counts the password as set for this page. The
    // new page opened further down has none and asks for one.
    EXPECT_EQ(Cell(page, {1, 1}).detail, "本次已设置");

    // Restore mode before a file is picked.
    page->modeControl->tapSegment(1);
    EXPECT_TRUE(page->restore);
    EXPECT_EQ(page->tableView()->numberOfRows(1), 1);
    EXPECT_EQ(Cell(page, {1, 0}).text, "选择备份文件");
    EXPECT_EQ(Cell(page, {1, 0}).detail, "从“文件”打开 .lumbrabak");
    EXPECT_EQ(page->titleForHeader(page->tableView(), 1), "备份文件");
    EXPECT_TRUE(page->titleForFooter(page->tableView(), 0).startsWith("合并恢复所选分类"));
    EXPECT_EQ(page->actionButton->text(), "恢复所选内容");
    EXPECT_FALSE(page->actionButton->isEnabled());
    EXPECT_EQ(page->status->text(), "请先选择并校验备份文件");
    EXPECT_EQ(page->timeValue->text(), "重启后恢复");
    EXPECT_EQ(Cell(page, {0, 0}).text, "项目 · —");

    // Another page within 30 seconds shows the held sizes at once.
    LBBackupPage* again = LBBackupController();
    nav->pushViewController(again, false);
    EXPECT_FALSE(again->scanning);
    ASSERT_TRUE(again->estimate);
    // A new page starts with its own selection of all 7 categories, whatever the first page had
    // chosen.
    EXPECT_EQ(again->summary->text(), "已选 7 类内容");
    EXPECT_EQ(Cell(again, {1, 1}).detail, "点此设置密码");
    // Pulling to refresh scans again.
    again->refreshSizes();
    EXPECT_TRUE(again->scanning);
    ASSERT_TRUE(SpinUntil([&] { return !again->scanning; }));

    // A real pull: wheel notches up over the rows while they are at their
    // top. One notch is not enough; the second scans again although the
    // sizes are fresh, and the spinner stops with the scan.
    file("Documents/Projects/Demo/More.x", QByteArray(500, 'y'));
    // The wheel event is sent to the viewport, the widget inside the table that receives
    // scrolling.
    QWidget* rows = again->tableView()->viewport();
    auto notchUp = [rows] {
        // An angle delta of 120 is one notch of a usual mouse wheel, and a positive value scrolls
        // up.
        QWheelEvent e(QPointF(10, 10), rows->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(rows, &e);
    };
    notchUp();
    EXPECT_FALSE(again->tableView()->isRefreshing());
    EXPECT_FALSE(again->scanning);
    notchUp();
    EXPECT_TRUE(again->tableView()->isRefreshing());
    EXPECT_TRUE(again->scanning);
    ASSERT_TRUE(SpinUntil([&] { return !again->scanning; }));
    EXPECT_FALSE(again->tableView()->isRefreshing());
    // 1000 bytes from the first file and 500 from the new one; the total of 1500 shows that the
    // files were read again and the held sizes were not reused.
    EXPECT_EQ(Cell(again, {0, 0}).text, "项目 · " + fw::FormatByteCount(1500));
    // A failed scan points at the pull.
    again->scanFailure = QStringLiteral("无法读取");
    again->updateSummary();
    EXPECT_EQ(again->status->text(), "统计未完成 · 下拉刷新，或直接开始备份");
}

// Drives the panel without a real backup: startWork prepares the page, and the test plays the task
// by setting the progress and the start time by hand. That makes each fraction and time exact.
TEST_F(BackupPageTest, TheWorkPanelShowsTheRunningFractionAndTheTimeLeft) {
    LBBackupPage* page = open();
    page->startWork("正在创建备份");
    page->observingTask = true;
    struct Case {
        qint64 completed;
        double elapsed;
        QString title;
        QString left;
    };
    // The time left is the elapsed time scaled by what remains: 250 of 1000 units after 9.99
    // seconds leaves 9.99 x 750 / 250, or 29.97, shown as 30. At 996 units only 0.12 seconds
    // remain, shown as 1. Even 1000 units show 99%, as the task has not yet reported its end. With
    // 1.5 seconds elapsed, or no units done, no figure is given.
    const Case cases[] = {
        {996, 30, "正在备份 · 99%", "1 秒"},
        {1000, 30, "正在备份 · 99%", "1 秒"},
        {250, 9.99, "正在备份 · 25%", "30 秒"},  // a hair under 10 s: the clock runs on
        {250, 1.5, "正在备份 · 25%", "正在估算"},
        {0, 10, "正在准备备份", "正在估算"},
    };
    for (const Case& c : cases) {
        page->progress->setCompletedUnitCount(c.completed);
        // Moving the start into the past stands for waiting, so the test needs no real delay.
        page->startedAt = fw::SystemUptime() - c.elapsed;
        page->updateWorkPanel();
        EXPECT_EQ(page->actionButton->text(), c.title) << c.completed;
        EXPECT_EQ(page->timeValue->text(), c.left) << c.completed;
        // With nothing completed there is no fraction to draw, so the button shows an
        // indeterminate state.
        EXPECT_EQ(page->actionButton->indeterminate(), c.completed == 0);
    }
    // The count of scanned files takes over the status line, while the summary keeps the title
    // given to startWork.
    page->progress->setUserInfoObject(1234, "LBBackupScannedFiles");
    page->updateWorkPanel();
    EXPECT_EQ(page->status->text(), "已扫描 1234 个文件 · 轻点按钮可终止");
    EXPECT_EQ(page->summary->text(), "正在创建备份");
    // Cancellation outranks the fraction and the file count in the texts, even though both are
    // still present in the progress.
    page->progress->cancel();
    page->updateWorkPanel();
    EXPECT_EQ(page->actionButton->text(), "正在终止…");
    EXPECT_EQ(page->status->text(), "正在清理未完成文件");
    // Takes back the pretence of a running task before the work is ended, and then checks that the
    // repeating timer is gone.
    page->observingTask = false;
    page->finishWork(std::nullopt);
    EXPECT_FALSE(page->actionButton->working());
    EXPECT_EQ(page->timer, nullptr);
}

// Follows two runs on one page, the first to its end and the second until it is stopped. Gates
// hold the run at a named stage, so the checks made in between do not race against the worker.
TEST_F(BackupPageTest, RunsABackupFromTheButtonShowsItsEndOnceAndStopsAnother) {
    file("Documents/Projects/Demo/Tweak.x", QByteArray(600 * 1024, 'x'));
    LBBackupPage* page = open();
    ASSERT_TRUE(SpinUntil([&] { return !page->scanning; }));
    // Assigning the field bypasses the tap handler, so the summary has to be refreshed by hand.
    page->selected = {"projects"};
    page->updateSummary();

    // An encrypted backup without a password asks for one, typed twice.
    page->actionButton->click();
    ASSERT_TRUE(alertShown("设置备份密码"));
    EXPECT_EQ(presenter.top()->fields, (QStringList{"密码", "再次输入密码"}));
    EXPECT_EQ(presenter.top()->secureFields, (QList<bool>{true, true}));
    // Both entries match, so it is the length that is refused here.
    presenter.fill(0, "short");
    presenter.fill(1, "short");
    ASSERT_TRUE(presenter.tap("确定"));
    ASSERT_TRUE(alertShown("密码不一致或过短"));
    ASSERT_TRUE(presenter.tap("好"));
    Spin(20);
    EXPECT_FALSE(LBBackupTask::shared().busy());

    // Created before the button is pressed, so the run cannot pass the encryption stage unnoticed.
    auto gate = std::make_unique<StageGate>("正在加密备份");
    page->actionButton->click();
    ASSERT_TRUE(alertShown("设置备份密码"));
    presenter.fill(0, "backup-pass");
    presenter.fill(1, "backup-pass");
    ASSERT_TRUE(presenter.tap("确定"));
    // Confirming the password continues straight into the backup, and the password is already
    // stored at this point because remembering is on by default.
    ASSERT_TRUE(LBBackupTask::shared().busy()) << "started without a second tap";
    EXPECT_EQ(LBBackupRememberedPassword(), "backup-pass");
    EXPECT_EQ(Cell(page, {1, 1}).detail, "已记住 · 本机钥匙串");
    ASSERT_TRUE(gate->waitReached());
    Spin(300);  // a timer tick
    EXPECT_TRUE(page->busy && page->observingTask);
    // The page shows the task's own progress object, not a copy, which is why its numbers move
    // without being passed along.
    EXPECT_EQ(page->progress, LBBackupTask::shared().progress());
    EXPECT_EQ(page->summary->text(), "正在加密备份");
    EXPECT_TRUE(page->actionButton->text().startsWith("正在备份 · ")) << page->actionButton->text().toStdString();
    EXPECT_EQ(page->actionButton->symbol(), "stop.circle");
    EXPECT_TRUE(page->actionButton->isEnabled());
    EXPECT_TRUE(page->actionButton->working());
    EXPECT_EQ(page->sizeCaption->text(), "已用时间");
    EXPECT_EQ(page->status->text(), "备份在本机进行 · 轻点按钮可终止");
    Spin(50);
    EXPECT_TRUE(saveScreenshot(&window, kShots + "backup-page-running.png"));

    // A page opened meanwhile follows the same run, in backup mode.
    LBBackupPage* second = LBBackupController();
    second->loadViewIfNeeded();
    // Restore mode is set on purpose: a page that appears during a backup must leave it and show
    // the run instead.
    second->restore = true;
    nav->pushViewController(second, false);
    EXPECT_FALSE(second->restore);
    EXPECT_EQ(second->modeControl->selectedIndex(), 0);
    EXPECT_TRUE(second->busy && second->observingTask);
    EXPECT_EQ(second->progress, LBBackupTask::shared().progress());
    // Sharing the start time keeps the elapsed time continuous when the user changes pages.
    EXPECT_EQ(second->startedAt, LBBackupTask::shared().startedAt());
    nav->popViewController(false);
    Spin(20);

    // Asking before stopping. The run ends while that alert is up: its end
    // is not claimed until a page can show it; "继续备份" changes nothing.
    page->actionButton->click();
    ASSERT_TRUE(alertShown("终止正在进行的备份？"));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"继续备份", "终止备份"}));
    gate->release();
    ASSERT_TRUE(SpinUntil([&] { return !LBBackupTask::shared().busy() && !page->busy; }));
    EXPECT_TRUE(page->status->text().startsWith("备份完成 · 100% · "));
    EXPECT_FALSE(LBBackupTask::shared().completionNotificationClaimed());
    ASSERT_TRUE(presenter.tap("继续备份"));
    Spin(20);
    // The progress object is still the finished run's; choosing to continue must not have
    // cancelled it.
    EXPECT_FALSE(page->progress->isCancelled());
    ASSERT_TRUE(LBBackupTask::shared().result());
    const QString made = LBBackupTask::shared().result()->value("url").toUrl().toLocalFile();
    EXPECT_EQ(Read(made).left(8), QByteArray("LUMBAK01"));
    // Attaching again, now with the alert gone, is what finally shows and claims the notice.
    page->attachBackupTask();
    ASSERT_TRUE(SpinUntil([&] { return alertShown("备份完成"); }));
    const QString done = page->status->text();
    // The size in the text is that of the finished file on disk, not the estimate made before
    // compression.
    EXPECT_TRUE(done.startsWith("备份完成 · 100% · " + fw::FormatByteCount(QFileInfo(made).size()) + "\n用时 "))
        << done.toStdString();
    EXPECT_TRUE(done.endsWith("，已保存到本机备份。"));
    EXPECT_EQ(presenter.top()->message, done);
    EXPECT_EQ(presenter.top()->actions, (QStringList{"保存或分享", "完成"}));
    ASSERT_TRUE(presenter.tap("保存或分享"));
    Spin(20);
    ASSERT_EQ(presenter.shares().size(), 1);
    EXPECT_EQ(presenter.shares()[0].shareItems, QVariantList{made});
    // Dismisses the share sheet, so that it does not sit on top when the next alert is expected.
    qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController())->perform("cancel");
    Spin(20);

    // A later attachment shows the result again without a second alert.
    const int shown = presenter.count();
    page->attachBackupTask();
    Spin(20);
    EXPECT_EQ(presenter.count(), shown);
    EXPECT_EQ(page->status->text(), done);

    // Stopping a backup: the button waits for the end, no alert follows.
    gate = std::make_unique<StageGate>("正在复制与校验");
    page->actionButton->click();
    ASSERT_TRUE(gate->waitReached());
    page->actionButton->click();
    ASSERT_TRUE(alertShown("终止正在进行的备份？"));
    ASSERT_TRUE(presenter.tap("终止备份"));
    // The worker is still held at the gate, so these texts show the state between the request to
    // stop and the actual end. The disabled button prevents a second request in that time.
    EXPECT_EQ(page->actionButton->text(), "正在终止…");
    EXPECT_FALSE(page->actionButton->isEnabled());
    EXPECT_EQ(page->status->text(), "正在终止备份并清理临时文件…");
    gate->release();
    ASSERT_TRUE(SpinUntil([&] { return !LBBackupTask::shared().busy() && !page->busy; }));
    EXPECT_EQ(page->status->text(), "备份已终止，已有备份不受影响。");
    Spin(50);
    EXPECT_EQ(presenter.top(), nullptr) << "no alert after a stop";
    // Only the first run's file remains: the stopped run added nothing and did not touch the
    // earlier backup.
    EXPECT_EQ(QDir(documents() + "/LumbraBackups").entryList(QDir::Files), QStringList{QFileInfo(made).fileName()});
}

// Makes one plain and one encrypted backup, then takes them through the page in sequence. The
// state carries over: the inspection of the first file has to survive a failed attempt at the
// second, and the restore scheduled from the first blocks the one tried last.
TEST_F(BackupPageTest, InspectsPickedBackupsAndSchedulesTheRestore) {
    file("Documents/Projects/Demo/Tweak.x", QByteArray(1000, 'x'));
    fw::Defaults::standard().set("TessaryFont", 16);
    fw::Error error;
    const auto plain = LBBackupCreate(home, {"projects", "settings"}, "", false, {}, &error);
    ASSERT_TRUE(plain) << error.message.toStdString();
    const auto locked = LBBackupCreate(home, {"projects"}, "restore-pass", false, {}, &error);
    ASSERT_TRUE(locked) << error.message.toStdString();
    const QString plainPath = plain->value("url").toUrl().toLocalFile();
    const QString lockedPath = locked->value("url").toUrl().toLocalFile();
    ASSERT_TRUE(LBBackupSavePassword("restore-pass"));  // remembered, yet never used for a file

    LBBackupPage* page = open();
    page->modeControl->tapSegment(1);
    // The answer is queued first because tapping the row opens the picker, which takes its reply
    // from this queue.
    picker.enqueue({plainPath});
    page->tableView()->tapRow({1, 0});
    // Waits for the end of the work as well as for the result, so the checks see the finished
    // page.
    ASSERT_TRUE(SpinUntil([&] { return page->inspection.has_value() && !page->busy; }));
    ASSERT_EQ(picker.requests().size(), 1u);
    EXPECT_EQ(picker.requests()[0].mode, fw::sys::PickerRequest::Mode::Open);
    // Remembered to tell later whether the page still holds this inspection or has replaced it.
    const QString firstTree = page->inspection->value("tree").toString();
    EXPECT_FALSE(page->inspection->value("encrypted").toBool());
    // The selection is taken from the categories in the backup, not from what was chosen in backup
    // mode.
    EXPECT_EQ(page->selected, (QSet<QString>{"projects", "settings"}));
    const QVariantMap manifest = page->inspection->value("manifest").toMap();
    EXPECT_EQ(Cell(page, {1, 0}).detail, QString("已校验 · %1 个文件").arg(manifest["files"].toList().size()));
    EXPECT_EQ(Cell(page, {0, 0}).text,
              "项目 · " + fw::FormatByteCount(manifest["bytesByCategory"].toMap()["projects"].toLongLong()));
    // Categories the backup lacks are dimmed, unchecked and ignore taps.
    EXPECT_EQ(Cell(page, {0, 1}).detail, "该备份未包含此分类");
    EXPECT_EQ(Cell(page, {0, 1}).accessory, Accessory::None);
    EXPECT_EQ(Cell(page, {0, 1}).textColor.light(), Color::tertiaryLabel().light());
    page->tableView()->tapRow({0, 1});
    EXPECT_EQ(page->selected, (QSet<QString>{"projects", "settings"}));
    EXPECT_EQ(page->status->text(), "校验通过 · 恢复将在重启后执行");
    EXPECT_TRUE(page->actionButton->isEnabled());
    Spin(50);
    EXPECT_TRUE(saveScreenshot(&window, kShots + "backup-page-restore.png"));

    // Not while an AI run is live.
    const QString pending = home + "/Library/Application Support/LumbraRestore/pending.json";
    // Marks a session as live without running anything. The check comes after the confirmation, so
    // the first alert still appears and the refusal follows it.
    hvai::HVAISetSessionLiveRun("", "S1", true);
    page->actionButton->click();
    ASSERT_TRUE(alertShown("恢复所选数据？"));
    EXPECT_EQ(presenter.top()->actionStyles, (QStringList{"cancel", "destructive"}));
    ASSERT_TRUE(presenter.tap("安排恢复"));
    ASSERT_TRUE(alertShown("任务仍在运行"));
    EXPECT_EQ(presenter.top()->message, "请等待 AI 与构建结束后恢复。");
    ASSERT_TRUE(presenter.tap("好"));
    hvai::HVAISetSessionLiveRun("", "S1", false);
    EXPECT_FALSE(page->busy);
    // The pending file is what asks for a restore at the next start, so a refusal must not have
    // written it.
    EXPECT_FALSE(QFile::exists(pending));

    // Scheduling the chosen categories.
    page->tableView()->tapRow({0, 6});  // settings off
    page->actionButton->click();
    ASSERT_TRUE(presenter.tap("安排恢复"));
    ASSERT_TRUE(SpinUntil([&] { return !page->busy && alertShown("重启后恢复"); }));
    EXPECT_EQ(page->status->text(), "恢复已安排，请完全退出并重新打开 Lumbra。");
    EXPECT_EQ(presenter.top()->message, page->status->text());
    // Settings was in the backup but switched off above, so only projects may be listed.
    EXPECT_EQ(fw::JSON::read(Read(pending)).toMap().value("categories").toList(), QVariantList{"projects"});
    // The alert's own "好" beside the offer to quit now.
    EXPECT_EQ(presenter.top()->actions, (QStringList{"好", "退出 Lumbra"}));
    EXPECT_EQ(presenter.top()->actionStyles, (QStringList{"default", "default"}));
    int quits = 0;
    // The quit action is replaced by a counter, since really quitting would end the test program.
    // It is cleared again because the application object is shared.
    fw::sys::Application::shared().setQuitter([&] { ++quits; });
    ASSERT_TRUE(presenter.tap("退出 Lumbra"));
    EXPECT_EQ(quits, 1);
    fw::sys::Application::shared().setQuitter({});
    Spin(20);

    // An encrypted file always asks for its password; a wrong one keeps the
    // previous inspection.
    picker.enqueue({lockedPath});
    page->tableView()->tapRow({1, 0});
    ASSERT_TRUE(SpinUntil([&] { return alertShown("输入备份密码"); }));
    EXPECT_EQ(presenter.top()->message, "此文件已加密。密码只用于本次解密。");
    EXPECT_EQ(presenter.top()->fields, QStringList{"密码"});
    presenter.fill(0, "wrong-pass");
    ASSERT_TRUE(presenter.tap("确定"));
    ASSERT_TRUE(SpinUntil([&] { return !page->busy && alertShown("未完成"); }));
    // Even with the right password in the keychain the typed one is what counts, so a wrong entry
    // fails.
    EXPECT_EQ(presenter.top()->message, "密码错误或备份被修改；没有恢复任何数据。");
    EXPECT_EQ(page->status->text(), "密码错误或备份被修改；没有恢复任何数据。");
    // The old tree must be intact both in the page and on disk; an attempt that fails may not cost
    // the user the file already checked.
    EXPECT_EQ(page->inspection->value("tree").toString(), firstTree);
    EXPECT_TRUE(QFileInfo(firstTree).isDir());
    ASSERT_TRUE(presenter.tap("好"));
    Spin(20);

    picker.enqueue({lockedPath});
    page->tableView()->tapRow({1, 0});
    ASSERT_TRUE(SpinUntil([&] { return alertShown("输入备份密码"); }));
    presenter.fill(0, "restore-pass");
    ASSERT_TRUE(presenter.tap("确定"));
    // An inspection was present before, so waiting for one to exist would return at once. The
    // changed tree is the sign that the new file was accepted.
    ASSERT_TRUE(SpinUntil([&] { return !page->busy && page->inspection->value("tree").toString() != firstTree; }));
    EXPECT_TRUE(page->inspection->value("encrypted").toBool());
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(firstTree).path())) << "the replaced inspection is removed";
    EXPECT_EQ(page->selected, QSet<QString>{"projects"});

    // One pending restore at a time.
    page->actionButton->click();
    ASSERT_TRUE(presenter.tap("安排恢复"));
    ASSERT_TRUE(SpinUntil([&] { return !page->busy && alertShown("未完成"); }));
    EXPECT_EQ(presenter.top()->message, "已有待恢复任务，请重启完成后再操作。");
    ASSERT_TRUE(presenter.tap("好"));
    Spin(20);

    // The page's end removes its inspection.
    const QString lastTree = page->inspection->value("tree").toString();
    window.setRootViewController(nullptr);
    // The removal may happen after the page has gone, so the test polls for it instead of checking
    // once.
    ASSERT_TRUE(SpinUntil([&] { return !QFileInfo::exists(QFileInfo(lastTree).path()); }, 5000));
}
