/*
 * Exercises the shell's visible parts with real windows: the root tabs and the workspace split,
 * launch and URL routing, an interrupted restore, handing over to a running instance, and the
 * settings and project screens. Tests either build the root tabs directly with showRoot or go
 * through AppDelegate and the scene delegate as a launch does. Services next to the shell are
 * replaced by a log that counts calls and can supply a backup handler. Navigation and layout
 * settle on the event loop, so checks mostly follow a spin.
 */
#include "App/Shell/AppDelegate.h"
#include "Platform/UIKit/AlertController.h"
#include "App/Shell/FWKNavigationController.h"
#include "tests/support/ShellNeighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/UserNotifications.h"
#include "Platform/System/SingleInstance.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/Spin.h"

#include <gtest/gtest.h>

using namespace fw::ui;

namespace {

void spin(int ms = 50) { Spin(ms); }

// A page whose save result is fixed at construction. Passing false makes one that refuses to be
// left.
class Page final : public ViewController, public FWKSaving {
public:
    explicit Page(QString t, bool saves = true) : saves_(saves) { setTitle(std::move(t)); }
    bool save() override { return saves_; }
private:
    bool saves_;
};

class ShellScreens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        SetShellRuntime(nullptr);
        ShellResetDefaultsForTesting();
        // Tests compare the log with exact counts, so it must start empty each time.
        HVNeighbours() = HVNeighbourLog();
    }
    void TearDown() override {
        // Tests that launch through AppDelegate store its window here, so the window is deleted
        // before the delegate is reset. Deleting null is harmless for tests that make none.
        delete window;
        AppDelegate::resetForTesting();
        // Deferred deletions and queued blocks run now, while FERNWICK_HOME still points at this
        // test's directory.
        spin(10);
        qunsetenv("FERNWICK_HOME");
    }
    // The root tabs in a regular-width window.
    HVTessaryTabs* showRoot() {
        window = new Window();
        // At this width the split shows list and detail side by side. The narrow-window test
        // shrinks to 480 to make it collapse.
        window->resize(1100, 760);
        HVTessaryTabs* tabs = FWKTessaryRoot();
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
        spin();
        return tabs;
    }
    Window* window = nullptr;
    QTemporaryDir home;
};

}  // namespace

TEST_F(ShellScreens, WorkspaceOpensPagesBesideTheListAndHidesTheTabBar) {
    HVTessaryTabs* tabs = showRoot();
    ASSERT_EQ(tabs->viewControllers().size(), 3);
    EXPECT_EQ(tabs->viewControllers()[0]->tabBarItem().title, QString("项目"));
    EXPECT_EQ(tabs->viewControllers()[1]->tabBarItem().symbol, QString("bubble.left.and.bubble.right"));
    EXPECT_EQ(tabs->viewControllers()[2]->tabBarItem().title, QString("设置"));
    auto* split = qobject_cast<HVWorkspaceSplit*>(tabs->viewControllers()[0]);
    ASSERT_TRUE(split);
    EXPECT_FALSE(tabs->isTabBarHidden());
    EXPECT_EQ(split->detailNavigation()->topViewController()->title(), QString("工作台"));

    auto* editor = new Page("Editor");
    split->listNavigation()->pushViewController(editor, true);
    spin();
    // The push was made on the list, but the page lands in the detail column and the list keeps
    // only its root.
    EXPECT_EQ(split->listNavigation()->count(), 1);
    EXPECT_EQ(split->detailNavigation()->topViewController(), editor);
    EXPECT_TRUE(tabs->isTabBarHidden());
    ASSERT_FALSE(editor->navigationItem()->leftBarButtonItems().isEmpty());
    BarButtonItem* home = editor->navigationItem()->leftBarButtonItems().first();
    EXPECT_EQ(home->title(), QString("主页"));
    EXPECT_EQ(home->accessibilityLabel(), QString("返回主页并显示底部导航栏"));

    // A page that cannot save keeps its place.
    auto* stubborn = new Page("Stubborn", false);
    // The page is put in place directly, so that the push and the return home below are what meet
    // its refusal to save.
    split->detailNavigation()->setViewControllers({stubborn}, false);
    split->listNavigation()->pushViewController(new Page("Other"), true);
    spin();
    EXPECT_EQ(split->detailNavigation()->topViewController(), stubborn);
    split->returnToWorkspaceHome();
    EXPECT_EQ(split->detailNavigation()->topViewController(), stubborn);

    // A page that can save takes the stubborn one's place, so the same return home now succeeds
    // and brings back the placeholder and the tab bar.
    split->detailNavigation()->setViewControllers({new Page("Fine")}, false);
    spin();
    split->returnToWorkspaceHome();
    spin();
    EXPECT_EQ(split->detailNavigation()->topViewController(), split->placeholder());
    EXPECT_FALSE(tabs->isTabBarHidden());

    // With this preference set, an open page no longer hides the bar. SetUp resets the defaults,
    // so the setting does not reach other tests.
    ShellSetDefaultsValue("TessaryAlwaysShowTabBar", true);
    split->listNavigation()->pushViewController(new Page("Again"), true);
    spin();
    EXPECT_FALSE(tabs->isTabBarHidden());

    // The picture is for people to look at. Its result is not checked, so a failed save does not
    // fail the test.
    QDir().mkpath(QString(FERNWICK_BINARY_DIR) + "/screenshots");
    window->grab().save(QString(FERNWICK_BINARY_DIR) + "/screenshots/root-tabs.png");
}

TEST_F(ShellScreens, SettingsTabHidesTheBarOnceAPageIsPushedAndChangesCoalesce) {
    HVTessaryTabs* tabs = showRoot();
    tabs->setSelectedIndex(2);
    spin();
    auto* nav = qobject_cast<NavigationController*>(tabs->selectedViewController());
    ASSERT_TRUE(nav);
    nav->pushViewController(new Page("Detail"), false);
    // Checked before any spin: the push only schedules the tab bar update, and the event loop
    // carries it out later.
    EXPECT_TRUE(tabs->tabUpdateScheduled());
    tabs->workspaceNavigationChanged();  // still one refresh queued
    spin();
    EXPECT_FALSE(tabs->tabUpdateScheduled());
    EXPECT_TRUE(tabs->isTabBarHidden());
}

TEST_F(ShellScreens, PushTraceFileIsCutAboveTheLimitOnly) {
    const QString path = QDir(fw::AppPaths::documents()).filePath(kNavigationTraceFileName);
    // The two sizes sit on either side of the rule: a file of exactly the limit is kept, and one
    // byte more gets it cut.
    for (qint64 size : {kNavigationTraceLimit, kNavigationTraceLimit + 1}) {
        ASSERT_TRUE(fw::Files::writeAtomically(path, QByteArray(size, 'x')));
        FWKNavigationTrace("push X begin");
        // The trace has to be flushed before the file is read, or the line just written might not
        // be there yet.
        FWKNavigationTraceFlush();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        // At the limit the new line is appended, so the file grows past its old size. Above it the
        // old content goes, and fewer than 100 bytes remain.
        if (size == kNavigationTraceLimit) EXPECT_GT(data.size(), size);
        else EXPECT_LT(data.size(), 100);
        // The leading space shows that something is written in front of the message on its line.
        EXPECT_TRUE(data.endsWith(" push X begin\n"));
    }
}

TEST_F(ShellScreens, ThemeAndSavedTimeTables) {
    EXPECT_EQ(TessaryInterfaceStyleFor(1), InterfaceStyle::Dark);
    EXPECT_EQ(TessaryInterfaceStyleFor(2), InterfaceStyle::Light);
    // Both 0 and the unknown value 3 give the unspecified style, so an unexpected stored number
    // does not force a theme.
    EXPECT_EQ(TessaryInterfaceStyleFor(0), InterfaceStyle::Unspecified);
    EXPECT_EQ(TessaryInterfaceStyleFor(3), InterfaceStyle::Unspecified);
    EXPECT_EQ(Gold().dark(), QColor::fromRgbF(0.93f, 0.77f, 0.52f, 1));
    EXPECT_EQ(Gold().light(), QColor::fromRgbF(0.43f, 0.31f, 0.13f, 1));

    // A fixed present keeps the labels independent of the day the test runs.
    const QDateTime now = QDateTime(QDate(2026, 12, 18), QTime(12, 0, 0));
    struct Case { qint64 msAgo; QString expected; };
    // Units are rounded down: 3599000 ms is 59 min 59 s and reads 59 minutes, and 86399000 ms is
    // one second short of a day and reads 23 hours. Two days back switches to a date. The negative
    // entry lies one minute in the future and also shows its date and time, 12:01, not "just now".
    const Case cases[] = {
        {59900, "刚刚"}, {60000, "1分钟前"}, {3599000, "59分钟前"}, {3600000, "1小时前"},
        {86399000, "23小时前"}, {2LL * 86400000, "12-16 12:00"}, {-60000, "12-18 12:01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SavedTimeLabel(now.addMSecs(-c.msAgo), now), c.expected) << c.msAgo;
    // A time from another year carries the year in its label, which dates of the current year
    // leave out.
    EXPECT_EQ(SavedTimeLabel(QDateTime(QDate(2025, 3, 1), QTime(8, 5)), now), QString("2025-03-01 08:05"));
    EXPECT_EQ(SavedTimeLabel(std::nullopt, now), QString("暂无记录"));
}

TEST_F(ShellScreens, LaunchRunsItsTasksAndRoutesUrls) {
    const QString documents = fw::AppPaths::documents();
    QDir d(documents);
    for (const char* stale : {"import.log", "picker-test.json"}) ASSERT_TRUE(fw::Files::writeAtomically(d.filePath(stale), "x"));
    d.mkpath("Build-A");
    d.mkpath("Build-B");
    d.mkpath("Other");
    // Three cases for the launch cleanup: Build-A has a marker but no report and counts as
    // interrupted, Build-B already has a report that must stay as it is, and Other has a marker
    // but not the Build- prefix, so it is ignored.
    fw::Files::writeAtomically(d.filePath("Build-A/.build-in-progress.json"), "{}");
    fw::Files::writeAtomically(d.filePath("Build-B/.build-in-progress.json"), "{}");
    fw::Files::writeAtomically(d.filePath("Build-B/report.json"), "{\"success\":true}");
    fw::Files::writeAtomically(d.filePath("Other/.build-in-progress.json"), "{}");

    AppDelegate& app = AppDelegate::shared();
    app.didFinishLaunchingWithOptions();
    LumbraSceneDelegate::shared().willConnect({"holvane://ai"});
    // The fixture takes the window over so that TearDown deletes it.
    window = app.window();
    spin();
    EXPECT_FALSE(QFile::exists(d.filePath("import.log")));
    EXPECT_FALSE(QFile::exists(d.filePath("picker-test.json")));
    const QVariantMap report = fw::JSON::read(fw::Files::readFile(d.filePath("Build-A/report.json"))).toMap();
    EXPECT_EQ(report.value("success"), QVariant(false));
    EXPECT_EQ(report.value("interrupted"), QVariant(true));
    EXPECT_EQ(report.value("packageError").toString(), kInterruptedBuildMessage);
    EXPECT_TRUE(report.value("commands").toList().isEmpty());
    // Compared byte for byte: a finished build keeps its report even though its marker was left
    // behind.
    EXPECT_EQ(fw::Files::readFile(d.filePath("Build-B/report.json")), QByteArray("{\"success\":true}"));
    EXPECT_FALSE(QFile::exists(d.filePath("Other/report.json")));
    EXPECT_EQ(ShellDefaultsValue("TessarySDKVersion").toString(), QString("16.4"));
    EXPECT_EQ(HVNeighbours().remoteCreated, 1);
    EXPECT_TRUE(LBAppUpdateLaunchScheduled());

    auto* tabs = qobject_cast<HVTessaryTabs*>(app.window()->rootViewController());
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->selectedIndex(), 1);  // holvane://ai selected the sessions tab

    struct Case { QString url; bool taken; };
    // The scheme is matched with its case, so "Holvane" is refused, and the host counts too, so
    // "other" is refused under a known scheme. A path after "ai" is accepted.
    const Case cases[] = {
        {"lumbra://incoming?job=ABC", true}, {"holvane://ai/x", true}, {"Holvane://ai", false},
        {"holvane://other", false}, {"https://ai", false}, {"file:///tmp/x.deb", true},
    };
    for (const Case& c : cases) EXPECT_EQ(app.openURL(c.url), c.taken) << c.url.toStdString();
    // Only the lumbra address asks for the incoming items to be drained, so the whole list adds
    // one.
    EXPECT_EQ(HVNeighbours().drains, 1);
    // A file address arrives as a local path, without its scheme.
    EXPECT_EQ(HVNeighbours().received, QStringList{"/tmp/x.deb"});
}

TEST_F(ShellScreens, PendingRestoreShowsItsScreenAndRoutesTheLastParkedUrl) {
    // The marker must exist before the scene connects, because its presence makes the launch go
    // into a restore.
    const QString marker = QDir(fw::AppPaths::applicationSupport()).filePath("LumbraRestore/pending.json");
    QDir().mkpath(QFileInfo(marker).path());
    ASSERT_TRUE(fw::Files::writeAtomically(marker, "{}"));
    // The semaphore starts at zero, so the restore blocks until the test signals it and the state
    // in between can be examined. The handler holds the shared pointer by value, so the semaphore
    // lives as long as a worker might wait on it.
    auto gate = std::make_shared<fw::DispatchSemaphore>(0);
    HVNeighbours().backup = [gate](const QString&, fw::Error* error) {
        gate->wait();
        return fw::fail(error, "Lumbra.Backup", 2, "恢复清单损坏。");
    };
    AppDelegate& app = AppDelegate::shared();
    LumbraSceneDelegate::shared().willConnect({"file:///tmp/first.ipa"});
    window = app.window();
    EXPECT_TRUE(app.restoringData());
    EXPECT_EQ(app.window()->rootViewController()->className(), QString("RestoringScreen"));
    // The address is accepted but parked until the restore ends. It replaces first.ipa from the
    // launch, which is why only second.ipa is received later.
    EXPECT_TRUE(app.openURL("file:///tmp/second.ipa"));
    app.applicationDidBecomeActive();
    // Becoming active must not drain incoming items while the data is still being restored.
    EXPECT_EQ(HVNeighbours().drains, 0);
    gate->signal();
    // Up to half a minute: the restore finishes on a worker thread.
    for (int i = 0; i < 1500 && app.restoringData(); ++i) spin(20);
    spin();
    EXPECT_FALSE(app.restoringData());
    EXPECT_EQ(HVNeighbours().received, QStringList{"/tmp/second.ipa"});
    ViewController* root = app.window()->rootViewController();
    // Even after a failed restore the normal tabs take over, with the alert presented on top of
    // them.
    ASSERT_TRUE(qobject_cast<HVTessaryTabs*>(root));
    ASSERT_TRUE(root->presentedViewController());
    const QVariantMap summary = root->presentedViewController()->presentationSummary();
    EXPECT_EQ(summary.value("title").toString(), QString("数据恢复未完成"));
    // The restore's own reason as it stands, the acknowledging button first.
    EXPECT_EQ(summary.value("message").toString(), QString("恢复清单损坏。"));
    EXPECT_EQ(summary.value("actions").toStringList(), (QStringList{"知道了", "取消恢复"}));
    EXPECT_EQ(summary.value("actionStyles").toStringList(), (QStringList{"default", "destructive"}));
    // Giving it up removes the marker and the decrypted stage with its secrets.
    const QString stage = QFileInfo(marker).path() + "/6F1C7A3E-0000-4000-8000-000000000001";
    ASSERT_TRUE(fw::Files::createDirectories(stage));
    ASSERT_TRUE(fw::Files::writeAtomically(stage + "/secrets.json", "[]"));
    // The first marker was empty and named no stage. It is rewritten while the alert is already
    // up, so giving up has to read the marker at the moment of the tap to find the directory to
    // remove.
    ASSERT_TRUE(fw::Files::writeAtomically(marker, "{\"stage\":\"6F1C7A3E-0000-4000-8000-000000000001\"}"));
    auto* alert = qobject_cast<fw::ui::AlertController*>(root->presentedViewController());
    ASSERT_TRUE(alert);
    ASSERT_TRUE(alert->tap("取消恢复"));
    spin();
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_FALSE(QFileInfo::exists(stage));
}

TEST_F(ShellScreens, ASecondLaunchHandsItsUrlsToTheRunningApp) {
    QTemporaryDir runtimeDir;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    // Both processes must share the runtime directory to find each other. A private one keeps the
    // test away from an app that really runs on this machine.
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    AppDelegate& app = AppDelegate::shared();
    LumbraSceneDelegate::shared().willConnect({});
    window = app.window();
    spin();
    {
        // The inner scope ends the claim before XDG_RUNTIME_DIR is put back and the temporary
        // directory is removed.
        fw::sys::SingleInstance instance;
        ASSERT_TRUE(instance.claim({"fernwick"}));
        // The route is set up after the claim and before the second process starts, so its
        // addresses have somewhere to go.
        HVRouteSecondLaunches(instance);
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtimeDir.path());
        // The second process is the full program, so it gets a Qt platform that works without a
        // display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        second.setProcessEnvironment(env);
        second.start(QString(FERNWICK_BINARY_DIR) + "/bin/fernwick", {"lumbra://incoming?job=J", "Holvane://ai"});
        ASSERT_TRUE(second.waitForStarted());
        // The event loop must keep turning here, because this process receives the addresses while
        // the other one runs. A blocking waitForFinished would not process them. Both conditions
        // are needed, since the exit and the delivery can come in either order.
        ASSERT_TRUE(SpinUntil([&] { return second.state() == QProcess::NotRunning && HVNeighbours().drains >= 1; }, 20000));
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(HVNeighbours().drains, 1);
        // "Holvane" is not one of the schemes: the AI tab stays unselected.
        EXPECT_EQ(qobject_cast<HVTessaryTabs*>(app.window()->rootViewController())->selectedIndex(), 0);
    }
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

TEST_F(ShellScreens, NarrowWindowsCollapseTheWorkspaceAndWideOnesRestoreIt) {
    HVTessaryTabs* tabs = showRoot();
    auto* split = qobject_cast<HVWorkspaceSplit*>(tabs->viewControllers()[0]);
    auto* chat = new Page("Chat");
    split->listNavigation()->pushViewController(chat, false);
    spin();
    ASSERT_EQ(split->detailNavigation()->topViewController(), chat);

    window->resize(480, 760);
    // The collapse follows the resize on the event loop, so it is awaited and not checked at once.
    ASSERT_TRUE(SpinUntil([&] { return split->isCollapsed(); }, 3000));
    spin();
    EXPECT_EQ(split->listNavigation()->topViewController(), chat);
    // The detail page has moved onto the list's stack: the list root plus chat makes 2.
    EXPECT_EQ(split->listNavigation()->count(), 2);
    EXPECT_TRUE(tabs->isTabBarHidden());
    EXPECT_TRUE(chat->navigationItem()->leftBarButtonItems().isEmpty());  // no "主页" when collapsed

    // Compact width: pushes go onto the list itself.
    auto* more = new Page("More");
    split->listNavigation()->pushViewController(more, false);
    spin();
    EXPECT_EQ(split->listNavigation()->count(), 3);

    window->resize(1100, 760);
    ASSERT_TRUE(SpinUntil([&] { return !split->isCollapsed(); }, 3000));
    spin();
    // Widening reverses the merge: of the three pages the list keeps its root, and the other two
    // move to the detail column in the order they were pushed.
    EXPECT_EQ(split->listNavigation()->count(), 1);
    ASSERT_EQ(split->detailNavigation()->count(), 2);
    EXPECT_EQ(split->detailNavigation()->viewControllers()[0], chat);
    EXPECT_EQ(split->detailNavigation()->topViewController(), more);
}

TEST_F(ShellScreens, SettingsOpensTheGitAndBackupPagesAndTheProjectListOpensTheEditor) {
    // A project with an identity in Documents/Projects.
    const QString root = QDir(home.path()).filePath("Documents/Projects/Alpha");
    ASSERT_TRUE(QDir().mkpath(root));
    // The project is written before any screen is built, so the list finds it when it first loads.
    ASSERT_TRUE(fw::Files::writeAtomically(QDir(root).filePath(".tessary-ai-identity.json"),
                                           fw::JSON::write(QVariantMap{{"id", "P-1"}})));
    HVTessaryTabs* tabs = showRoot();
    tabs->setSelectedIndex(2);
    spin();
    auto* settingsNav = qobject_cast<NavigationController*>(tabs->selectedViewController());
    ASSERT_TRUE(settingsNav);
    auto* settings = qobject_cast<TessarySettings*>(settingsNav->topViewController());
    ASSERT_TRUE(settings);
    // The row is looked up by its identifier and not by position, so reordering the settings table
    // does not break the test. The result is dereferenced, so the row must exist.
    settings->tableView()->tapRow(*settings->indexPathOf("backup"));
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 2; }));
    EXPECT_EQ(settingsNav->topViewController()->className(), QString("LBBackupPage"));
    // Popping without animation brings the count back to 1, so that waiting for 2 below detects
    // the next page and not this one.
    settingsNav->popViewController(false);
    settings->tableView()->tapRow(*settings->indexPathOf("git"));
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 2; }));
    EXPECT_EQ(settingsNav->topViewController()->className(), QString("HVGitSettings"));

    auto* list = new TessaryHome();
    auto* nav = new FWKNavigationController(list);
    window->setRootViewController(nav);
    // The project list fills in later, and the first row may be tapped only once it exists.
    ASSERT_TRUE(SpinUntil([&] { return list->recent.size() == 1; }));
    list->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return nav->count() == 2; }));
    EXPECT_EQ(nav->topViewController()->className(), QString("TessaryEditor"));
}

TEST_F(ShellScreens, LaunchSaysOnceWhenSecretsAreKeptInFiles) {
    qputenv("FERNWICK_SECRET_STORE", "file");
    // Dropping the current store makes the next use choose again, now with the file setting in the
    // environment.
    fw::SecretStore::setStandard(nullptr);
    fw::Defaults::resetStandardForTesting();  // this container's own defaults
    auto& center = fw::sys::UserNotificationCenter::current();
    center.resetForTesting();
    center.setAuthorizationAnswer(true);
    const QString id = QStringLiteral("fernwick.secrets.files");
    // Counts only deliveries with this identifier, so other notifications sent during a launch do
    // not matter.
    const auto notices = [&] {
        int n = 0;
        for (const auto& r : center.delivered()) n += r.identifier == id;
        return n;
    };

    AppDelegate& app = AppDelegate::shared();
    app.didFinishLaunchingWithOptions();
    LumbraSceneDelegate::shared().willConnect({});
    window = app.window();
    ASSERT_TRUE(SpinUntil([&] { return notices() == 1; }));
    EXPECT_TRUE(center.deliveredWith(id)->body.contains(QStringLiteral("密钥环")));

    // A later launch of the same container says nothing more.
    delete window;
    window = nullptr;
    // The delegate is reset but the defaults are not, so this launch can still know that the
    // notice was given.
    AppDelegate::resetForTesting();
    AppDelegate::shared().didFinishLaunchingWithOptions();
    LumbraSceneDelegate::shared().willConnect({});
    window = AppDelegate::shared().window();
    // A notice that must not come cannot be waited for, so a fixed time is allowed for a second
    // one to appear.
    spin(300);
    EXPECT_EQ(notices(), 1);
    qunsetenv("FERNWICK_SECRET_STORE");
    // The store is dropped again once the variable is gone, so later tests do not inherit the
    // file-based one.
    fw::SecretStore::setStandard(nullptr);
}
