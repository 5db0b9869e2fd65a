// The session list as the app shows it: launched the way scripts/run does
// (offscreen), reached through the AI sessions tab, working on sessions
// stored by the real store.

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "App/AI/Sessions/HVAISessionFiles.h"
#include "App/AI/Sessions/HVAISessionArchive.h"
#include "App/AI/Sessions/HVAISessionCell.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Shell/AppDelegate.h"
#include "tests/support/ShellNeighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "tests/support/Spin.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Launches the app on a temporary home with three stored sessions and walks from the window
// through tabs and split view to the list page. Cases then act on the page as its rows, menus and
// alerts would, and check both the list and the store.
class SessionListPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the resets and the launch, which would otherwise work on another home
        // folder.
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        ShellResetDefaultsForTesting();
        // The log of opened sessions is shared between cases, so it is replaced here;
        // CreatesAndExportsSessions counts exactly one entry.
        HVNeighbours() = HVNeighbourLog();
        // Sessions stored before the launch.
        for (const auto& [title, summary] : std::vector<std::pair<QString, QString>>{
                 {"Hook the status bar", "改状态栏颜色"}, {"Build fails", "链接错误 undefined symbol"}, {"Deb packaging", "control 文件"}}) {
            QVariantMap record = HVAISessions::create(QStringLiteral("general"), title);
            // The same text serves as summary and as message, so a search can find a session by
            // words that its title lacks.
            record.insert("summary", summary);
            record.insert("messages", QVariantList{QVariantMap{{"role", "user"}, {"content", summary}}});
            ASSERT_TRUE(HVAISessions::save(record, QStringLiteral("general")));
            ids.append(record.value("id").toString());
        }
        AppDelegate& app = AppDelegate::shared();
        app.didFinishLaunchingWithOptions();
        // The window is fetched only after the launch and the scene connection, in the order an
        // app start goes through them.
        LumbraSceneDelegate::shared().willConnect({});
        window = app.window();
        ASSERT_TRUE(window);
        // A fixed size gives each run the same layout and the same screenshot dimensions.
        window->resize(480, 860);
        auto* tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
        ASSERT_TRUE(tabs);
        tabs->setSelectedIndex(1);
        auto* split = qobject_cast<HVWorkspaceSplit*>(tabs->viewControllers().value(1));
        ASSERT_TRUE(split);
        // value(0) gives a null pointer for an empty list, which the cast passes on to the ASSERT,
        // so a changed page structure fails here and does not crash.
        page = qobject_cast<HVAISessionHome*>(split->listNavigation()->viewControllers().value(0));
        ASSERT_TRUE(page);
        page->loadViewIfNeeded();
        // The list is filled after the view has loaded. The cases rely on all three rows being
        // present when they begin.
        ASSERT_TRUE(SpinUntil([&] { return page->visible.size() == 3; }, 5000));
    }
    void TearDown() override {
        // The page belongs to the window and goes with it. If SetUp stopped before there was a
        // window, the pointer is null and delete does nothing.
        delete window;
        AppDelegate::resetForTesting();
        // Gives pending events and deferred deletions a turn while the temporary home still
        // exists; it is removed with the fixture.
        Spin(20);
        fw::Defaults::resetStandardForTesting();
        qunsetenv("FERNWICK_HOME");
    }
    // A row as the table gets it; its drawn cell is dropped again.
    fw::ui::TableCell cellAt(int row) const {
        // cellForRow builds a new widget for each call. Callers here need only plain fields such
        // as symbol and detail, so the widget is freed to keep polling from piling them up.
        fw::ui::TableCell cell = page->cellForRow(page->tableView(), {0, row});
        delete cell.content;
        // Set to null so that the returned copy does not carry a pointer to the deleted widget.
        cell.content = nullptr;
        return cell;
    }
    QStringList titles() const {
        QStringList out;
        for (const QVariant& v : page->visible) out.append(v.toMap().value("title").toString());
        return out;
    }
    // Returns a copy of the row as it is now, which later changes to the list do not touch. An
    // unknown title gives an empty map, for which indexOf finds no row.
    QVariantMap row(const QString& title) const {
        for (const QVariant& v : page->visible)
            if (v.toMap().value("title") == title) return v.toMap();
        return {};
    }
    // Waits up to five seconds for a condition, as changes to the store reach the list with a
    // delay.
    bool settled(const std::function<bool()>& condition) { return SpinUntil(condition, 5000); }

    QTemporaryDir home;
    // Stands in for the screen: it records alerts and share sheets, and the cases fill and tap
    // them through it.
    fw::ui::RecordingPresenter presenter;
    fw::ui::Window* window = nullptr;
    HVAISessionHome* page = nullptr;
    QStringList ids;
};

}  // namespace

// Takes the stored sessions through search, rename, pin, open and delete in one go. Later steps
// depend on earlier ones, such as the opened row 0 being the session pinned before.
TEST_F(SessionListPage, SearchesRenamesPinsAndDeletesStoredSessions) {
    EXPECT_EQ(page->title(), QStringLiteral("AI 会话"));
    EXPECT_EQ(page->tableView()->model().numberOfRows(page->tableView(), 0), 0);  // rows come from the page itself
    EXPECT_EQ(page->numberOfRows(page->tableView(), 0), 3);

    // Search matches the title or the summary, case-insensitively.
    page->search->setText(QStringLiteral("undefined"));
    // The word occurs only in the summary of "Build fails", so this match cannot come from a
    // title.
    EXPECT_TRUE(settled([&] { return titles() == QStringList{"Build fails"}; }));
    page->search->setText(QStringLiteral("nothing like this"));
    EXPECT_TRUE(settled([&] { return page->visible.isEmpty(); }));
    auto* empty = page->tableView()->findChild<QLabel*>(QStringLiteral("session-empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QStringLiteral("没有匹配的会话"));
    page->search->setText(QString());
    // The full list has to be back before the next step, because row() looks only at visible rows.
    ASSERT_TRUE(settled([&] { return page->visible.size() == 3; }));

    // Rename from the row's menu: blanks change nothing, a name is stored.
    const QVariantMap build = row(QStringLiteral("Build fails"));
    page->renameSession(build);
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_EQ(presenter.top()->title, QStringLiteral("重命名会话"));
    // The spaces and the line break around the name are there to be trimmed; the title is expected
    // as plain "Linker errors".
    ASSERT_TRUE(presenter.fill(0, QStringLiteral("  Linker errors \n")));
    ASSERT_TRUE(presenter.tap(QStringLiteral("保存")));
    ASSERT_TRUE(settled([&] { return titles().contains(QStringLiteral("Linker errors")); }));
    // Read from the store with the ID from before the rename, which shows that the new title was
    // saved and not merely displayed.
    const auto stored = HVAISessions::loadSession(build.value("id").toString(), QStringLiteral("general"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value("title").toString(), QStringLiteral("Linker errors"));

    // Pin through the swipe action: the session goes first with the pin icon.
    const QVariantMap deb = row(QStringLiteral("Deb packaging"));
    // indexOf compares whole records. That works because deb was copied from this same list and
    // nothing has changed since.
    const int debRow = int(page->visible.indexOf(deb));
    ASSERT_GE(debRow, 0);
    const fw::ui::SwipeConfiguration swipe = page->trailingActions(page->tableView(), {0, debRow});
    ASSERT_EQ(swipe.actions.size(), 3u);
    EXPECT_FALSE(swipe.performsFirstActionWithFullSwipe);
    EXPECT_EQ(swipe.actions[2].symbol, QStringLiteral("pin"));
    // The handler expects a completion callback, which has no work to do here.
    swipe.actions[2].handler([](bool) {});
    // The wait ends when row 0 shows the filled pin, so it covers the saved flag, the new order
    // and the icon together.
    ASSERT_TRUE(settled([&] { return cellAt(0).symbol == QStringLiteral("pin.fill"); }));
    EXPECT_EQ(titles().value(0), QStringLiteral("Deb packaging"));
    EXPECT_EQ(HVAISessions::loadSession(deb.value("id").toString(), QStringLiteral("general"))->value("pinned").toInt(), 1);

    // Open: the row goes to the session opener.
    page->didSelectRow(page->tableView(), {0, 0});
    // The session opener is replaced by a log, so the test reads the ID that was passed to it and
    // no chat page is needed.
    EXPECT_EQ(HVNeighbours().openedSessions, QStringList{deb.value("id").toString()});

    // Delete asks first and removes the stored session.
    const QVariantMap hook = row(QStringLiteral("Hook the status bar"));
    page->deleteSession(hook);
    // The alert is checked before its button is tapped, so the deletion is shown to wait for an
    // answer.
    ASSERT_EQ(presenter.top()->title, QStringLiteral("删除这个会话？"));
    ASSERT_TRUE(presenter.tap(QStringLiteral("删除")));
    ASSERT_TRUE(settled([&] { return page->visible.size() == 2; }));
    // The row disappearing is not enough; the stored record has to be gone too.
    EXPECT_FALSE(HVAISessions::loadSession(hook.value("id").toString(), QStringLiteral("general")));

    // Association without local projects explains why nothing is offered.
    page->associateRecord(deb);
    // The temporary home has no projects, so an explanation appears in place of a choice.
    EXPECT_EQ(presenter.top()->title, QStringLiteral("暂无本机项目"));
    presenter.tap(QStringLiteral("好"));

    const QString dir = QString(FERNWICK_BINARY_DIR) + "/screenshots";
    QDir().mkpath(dir);
    // Leaves time for drawing before the screenshot, which is kept for viewing and not compared
    // with anything.
    Spin(60);
    fw::ui::saveScreenshot(window, dir + "/session-list.png");
}

// Follows a new session and then an export, including the two situations that hold an export back:
// an alert already on screen and a run in progress.
TEST_F(SessionListPage, CreatesAndExportsSessions) {
    page->create();
    ASSERT_TRUE(settled([&] { return page->visible.size() == 4; }));
    // Creating a session also opens it, exactly once, in addition to the fourth row in the list.
    ASSERT_EQ(HVNeighbours().openedSessions.size(), 1);
    EXPECT_EQ(row(QStringLiteral("新会话")).value("storageProjectID").toString(), QStringLiteral("general"));

    // Export: the choice, then the archive in the share sheet; cancelling
    // the sheet removes the archive.
    const QVariantMap target = row(QStringLiteral("Hook the status bar"));
    // Another alert is on screen: the export's choice waits until it has gone.
    page->associateRecord(target);
    ASSERT_EQ(presenter.top()->title, QStringLiteral("暂无本机项目"));
    page->requestExport(target);
    // The wait gives a wrongly presented choice time to appear, so the next check means more than
    // that nothing had happened yet.
    Spin(120);
    EXPECT_EQ(presenter.top()->title, QStringLiteral("暂无本机项目"));
    presenter.tap(QStringLiteral("好"));
    ASSERT_TRUE(settled([&] { return presenter.top() && presenter.top()->title == QStringLiteral("导出会话"); }));
    ASSERT_TRUE(presenter.tap(QStringLiteral("仅会话（不含附件）")));
    ASSERT_TRUE(settled([&] { return !presenter.shares().isEmpty(); }));
    const QString archive = presenter.shares().last().shareItems.value(0).toString();
    ASSERT_TRUE(QFileInfo(archive).isFile()) << archive.toStdString();
    // The archive is listed with the external bsdtar tool, which has to be installed; if it cannot
    // start, waitForFinished returns false and the test stops.
    QProcess bsdtar;
    bsdtar.start("bsdtar", {"-tf", archive});
    ASSERT_TRUE(bsdtar.waitForFinished(10000));
    const QString listing = QString::fromUtf8(bsdtar.readAllStandardOutput());
    EXPECT_TRUE(listing.contains("LumbraSession.json")) << listing.toStdString();
    // The comparison is case-sensitive, so LumbraSession.json does not satisfy this check and
    // session.json has to be an entry of its own.
    EXPECT_TRUE(listing.contains("session.json"));
    auto* share = qobject_cast<fw::sys::ActivityViewController*>(presenter.shares().last().vc.data());
    ASSERT_TRUE(share);
    share->perform(QStringLiteral("cancel"));
    EXPECT_TRUE(settled([&] { return !QFileInfo::exists(archive); }));

    // A session with a run in progress shows it within a second and is not
    // exported.
    HVAISetSessionLiveRun(QStringLiteral("general"), target.value("id").toString(), true);
    // The test does not refresh the page: the list has to notice the run by itself. The row is
    // looked up again on each poll, and the index is checked because indexOf gives -1 for a
    // missing row.
    EXPECT_TRUE(SpinUntil(
        [&] {
            const int at = int(page->visible.indexOf(row(QStringLiteral("Hook the status bar"))));
            return at >= 0 && cellAt(at).detail.startsWith(QStringLiteral("正在处理…"));
        },
        3000));
    // The drawn row: the indicator spins where the icon was.
    {
        const int at = int(page->visible.indexOf(row(QStringLiteral("Hook the status bar"))));
        // Unlike cellAt, this keeps the drawn widget so that its labels can be read, which is why
        // it is deleted at the end of the block.
        fw::ui::TableCell cell = page->cellForRow(page->tableView(), {0, at});
        auto* drawn = qobject_cast<HVAISessionCell*>(cell.content);
        ASSERT_TRUE(drawn);
        EXPECT_EQ(drawn->sessionTitle->text(), QStringLiteral("Hook the status bar"));
        EXPECT_TRUE(drawn->activity->isAnimating());
        // isHidden reports an explicit hide even though the row was never shown on screen, where
        // isVisible would be false for each part of it.
        EXPECT_TRUE(drawn->symbol->isHidden());
        EXPECT_EQ(drawn->summaryLabel->text(), QStringLiteral("正在处理… · 返回会话查看进度"));
        EXPECT_EQ(drawn->projectLabel->text(), QStringLiteral("普通会话"));
        delete drawn;
    }
    QDir().mkpath(QStringLiteral(FERNWICK_BINARY_DIR "/screenshots"));
    page->tableView()->grab().save(QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/session-list.png"));
    // The choice is still offered during the run. The refusal comes after it has been answered, in
    // place of an archive.
    page->requestExport(target);
    presenter.tap(QStringLiteral("仅会话（不含附件）"));
    EXPECT_EQ(presenter.top()->title, QStringLiteral("会话正在运行"));
    // The live mark is kept outside the page and TearDown does not clear it, so the case removes
    // it itself.
    HVAISetSessionLiveRun(QStringLiteral("general"), target.value("id").toString(), false);
}

// A folder the user granted in a session opens from the session files page
// through the grants the launch installed, and can be revoked there.
TEST_F(SessionListPage, AGrantedFolderOpensThroughTheLaunchedGrants) {
    // Placed inside the temporary home, so the folder is removed together with it.
    const QString folder = home.path() + "/Shared/Headers";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile f(folder + "/Tweak.h");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("@interface Tweak @end\n");
    // Closing writes the buffered text to disk before the folder is listed.
    f.close();
    fw::Error error;
    const auto grant = HVAIAuthorizeDirectory(folder, "headers", &error);
    ASSERT_TRUE(grant) << error.describe().toStdString();
    QVariantMap record = HVAISessions::create(QStringLiteral("general"), "Granted");
    // The grant itself serves as the attachment, which is how a session remembers a folder it was
    // given.
    record.insert("messages", QVariantList{QVariantMap{{"role", "user"}, {"content", "look"}, {"messageID", "M1"}, {"attachments", QVariantList{*grant}}}});
    ASSERT_TRUE(HVAISessions::save(record, QStringLiteral("general")));
    // Hides the fixture's presenter of the same name, so the checks below read only what is
    // recorded by this one.
    fw::ui::RecordingPresenter presenter;
    // The page is built directly and not reached through the list. It still depends on the launch
    // in SetUp, which installed the grants it uses.
    auto* files = HVAISessionFilesController(record, QString());
    auto* nav = new fw::ui::NavigationController(files);
    files->loadViewIfNeeded();
    ASSERT_TRUE(SpinUntil([&] { return !files->filtered.isEmpty(); }, 5000));
    int row = -1;
    for (int i = 0; i < files->filtered.size(); ++i)
        if (files->filtered[i].toMap().value("previewItem").toMap().contains("directoryGrant")) row = i;
    ASSERT_GE(row, 0);
    files->openEntry(row);
    // The text after << is evaluated only when the check fails, so the pointer is not followed
    // when there is no alert.
    EXPECT_FALSE(presenter.top()) << presenter.top()->title.toStdString();
    auto* inside = qobject_cast<HVAISessionFiles*>(nav->topViewController());
    // If nothing had been pushed, the top page would still be files and the cast would succeed, so
    // the two are compared as well.
    ASSERT_TRUE(inside && inside != files);
    inside->loadViewIfNeeded();
    ASSERT_TRUE(SpinUntil([&] { return !inside->filtered.isEmpty(); }, 5000));
    EXPECT_EQ(inside->filtered[0].toMap().value("name").toString(), QStringLiteral("Tweak.h"));
    // Revoked: the folder no longer opens.
    ASSERT_TRUE(HVAIDirectoryGrants().revoke && HVAIDirectoryGrants().revoke(*grant, &error)) << error.describe().toStdString();
    // The same grant map is now turned down although the session record still contains it, so
    // holding the map is not enough to open the folder.
    EXPECT_FALSE(HVAIDirectoryGrants().validate(*grant, &error));
    delete nav;
}
