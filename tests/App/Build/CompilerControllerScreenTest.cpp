/*
 * Drives the build screen the way a user would, through its bar buttons, console text, alerts and
 * share sheet, while project, cache and build record are set directly on screen->engine(). A
 * RecordingPresenter captures what is presented, so a test can read an alert and tap its action.
 * Builds and file copies finish later, so the tests pump the Qt event loop together with the main
 * queue until the result is there or a deadline passes. The two tests that really build are
 * skipped where a tool framework is missing.
 */
#include "App/Build/CompilerControllerScreen.h"

#include "App/Build/ToolRunner.h"
#include "EngineSupport.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QRegularExpression>

using namespace fw::build;
using namespace buildtest;

TEST(SelfTestScreen, ShowsConsoleButtonsAndExports) {
    fw::ui::RecordingPresenter presenter;
    auto* screen = new CompilerControllerScreen({});
    fw::ui::Window window;
    window.setRootViewController(new fw::ui::NavigationController(screen));
    window.resize(400, 700);
    window.makeKeyAndVisible();
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->title(), "本地编译验证");
    EXPECT_TRUE(screen->consoleText().startsWith("Lumbra · 技术验证版"));
    EXPECT_EQ(screen->runItem()->title(), "运行");
    EXPECT_EQ(screen->importItem()->title(), "导入源码");
    EXPECT_EQ(screen->exportItem()->title(), "导出结果");
    EXPECT_FALSE(screen->navigationController()->isToolbarHidden());

    // Nothing built yet: the export explains itself.
    screen->engine().lastBuild.clear();
    // exportResult() goes by lastBuild: an empty path leads to an alert and no share sheet, a
    // record folder to the sheet checked further down.
    screen->exportResult();
    QCoreApplication::processEvents();
    ASSERT_TRUE(presenter.top());
    EXPECT_EQ(presenter.top()->title, "暂无可导出文件");
    EXPECT_EQ(presenter.top()->message, "请先点击运行。构建完成后，这里会打开系统分享菜单，可保存结果或日志到“文件”。");
    EXPECT_EQ(presenter.top()->actions, QStringList{"知道了"});
    // The alert is dismissed here so that the share sheet is what topViewController() returns
    // later.
    EXPECT_TRUE(presenter.tap("知道了"));
    QCoreApplication::processEvents();

    QTemporaryDir tmp;
    writeFile(tmp.path() + "/Build-Z/build.log", "log");
    // The report names an artifact outside the record folder. The list of shared files below holds
    // the log and the report only, so that name is not followed.
    writeFile(tmp.path() + "/Build-Z/report.json", "{\"namedArtifacts\":[\"../x\"]}");
    screen->engine().lastBuild = tmp.path() + "/Build-Z";
    screen->exportResult();
    QCoreApplication::processEvents();
    ASSERT_EQ(presenter.shares().size(), 1);
    EXPECT_EQ(presenter.shares().first().shareItems,
              (QVariantList{tmp.path() + "/Build-Z/build.log", tmp.path() + "/Build-Z/report.json"}));
    // "存储到文件" copies the files into the folder the user picks.
    auto* share = qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController());
    ASSERT_TRUE(share);
    fw::sys::ScriptedPickerBackend picker;
    QDir().mkpath(tmp.path() + "/Saved");
    picker.enqueue({tmp.path() + "/Saved"});
    ASSERT_TRUE(share->perform("saveToFiles"));
    // The copy may finish after perform() returns, so events are pumped for up to five seconds,
    // until report.json shows up.
    QDeadlineTimer deadline(5000);
    while (!QFileInfo::exists(tmp.path() + "/Saved/report.json") && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/Saved/build.log"));
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/Saved/report.json"));
}

// No button is tapped here: the --self-test argument makes the screen start the build by itself
// once it is shown, with a source file of its own.
TEST(SelfTestScreen, SelfTestLaunchBuildsTheSmokeFixture) {
    // A bundle already named in the environment wins over the one in the build folder.
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    for (const char* tool : {"clang", "lld"})
        if (!QFileInfo::exists(FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    fw::ui::RecordingPresenter presenter;
    auto* screen = new CompilerControllerScreen({"--self-test"});
    bool done = false, ok = false;
    fw::ui::Window window;
    // Set before the window shows the screen, because the build is already under way when
    // makeKeyAndVisible() returns.
    screen->engine().buildCompletion = [&](bool success) { done = true; ok = success; };
    window.setRootViewController(new fw::ui::NavigationController(screen));
    window.makeKeyAndVisible();
    EXPECT_FALSE(screen->runItem()->isEnabled()) << "buttons are off while the build runs";
    QDeadlineTimer deadline(120000);
    while (!done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    // Stops the test if the deadline passed, since the record read below would not be complete.
    ASSERT_TRUE(done);
    const QString rec = screen->engine().lastBuild;
    EXPECT_TRUE(QFileInfo::exists(rec + "/smoke.m"));
    const QVariantMap report = readJSON(rec + "/report.json");
    EXPECT_EQ(report["projectName"], "DorozaDavir");
    EXPECT_TRUE(ok) << readFile(rec + "/build.log").toStdString();
    EXPECT_EQ(screen->consoleText(), "构建成功 · 1 个源码\n日志与产物已保存，可导出完整文件。");
    EXPECT_TRUE(screen->runItem()->isEnabled());
    EXPECT_TRUE(screen->exportItem()->isEnabled());
}

// One screen takes one project through three builds: refused by Logos, refused by the compiler,
// then successful. Using the same screen throughout shows that a failure leaves nothing behind
// that blocks or colours the next run. Perl is needed here in addition to clang and lld, as the
// source is a .x file.
TEST(SelfTestScreen, FailedBuildShowsItsErrorsAndRunsAgainOnceFixed) {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    for (const char* tool : {"clang", "lld", "perl"})
        if (!QFileInfo::exists(FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    fw::ui::RecordingPresenter presenter;
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/Proj";
    // The project has no control file, so even the last build ends with a dylib and no package.
    writeFile(root + "/Quillfold.json", "{\"name\":\"Fixme\",\"package\":false}");
    writeFile(root + "/Tweak.x", "#import <UIKit/UIKit.h>\n%hook UIView\n- (void)layoutSubviews { %orig; }\n");
    auto* screen = new CompilerControllerScreen({});
    fw::ui::Window window;
    window.setRootViewController(new fw::ui::NavigationController(screen));
    window.resize(420, 700);
    window.makeKeyAndVisible();
    screen->engine().importedProject = root;
    // A cache folder of its own keeps checkpoints from other runs from answering for these builds.
    screen->engine().checkpointCacheDirectory = tmp.path() + "/cache";
    // Each run installs a new callback, because it captures done and ok of this very call by
    // reference. The build is started through the bar item, so the button's own wiring is tested
    // too.
    auto runFromScreen = [&] {
        bool done = false, ok = false;
        screen->engine().buildCompletion = [&](bool success) { done = true; ok = success; };
        screen->runItem()->trigger();
        QDeadlineTimer deadline(120000);
        while (!done && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            fw::drainMainQueue();
        }
        EXPECT_TRUE(done);
        return ok;
    };
    // Logos refuses the file: the reason is on screen and Run stays available.
    EXPECT_FALSE(runFromScreen());
    EXPECT_TRUE(screen->consoleText().contains("Tweak.x:2:1: error: %hook UIView is not closed with %end"))
        << screen->consoleText().toStdString();
    EXPECT_TRUE(screen->runItem()->isEnabled());
    // Gives the bar a chance to update its buttons before the widget itself is checked; an enabled
    // item alone does not prove that its button can be seen.
    QCoreApplication::processEvents();
    ASSERT_TRUE(screen->runItem()->widget());
    EXPECT_TRUE(screen->runItem()->widget()->isVisible() && screen->runItem()->widget()->isEnabled())
        << "the Run button on the bar can be tapped";
    // A compile error: shown the same way.
    writeFile(root + "/Tweak.x", "%hook UIView\n- (void)layoutSubviews { %orig; (void)undefined_thing; }\n%end\n");
    EXPECT_FALSE(runFromScreen());
    EXPECT_TRUE(screen->consoleText().startsWith("构建失败 · 1 个源码"));
    EXPECT_TRUE(screen->consoleText().contains(QRegularExpression(
        "\nTweak.x:2:\\d+: error: use of undeclared identifier 'undefined_thing'")))
        << screen->consoleText().toStdString();
    QCoreApplication::processEvents();
    // A picture is saved only when FW_SCREENSHOTS names a folder; the test result does not depend
    // on it.
    if (!qEnvironmentVariableIsEmpty("FW_SCREENSHOTS"))
        window.grab().save(qEnvironmentVariable("FW_SCREENSHOTS") + "/build-screen-errors.png");
    // Fixed, it builds.
    writeFile(root + "/Tweak.x", "#import <UIKit/UIKit.h>\n%hook UIView\n- (void)layoutSubviews { %orig; }\n%end\n");
    EXPECT_TRUE(runFromScreen()) << readFile(screen->engine().lastBuild + "/build.log").toStdString();
    // No package: the result says why.
    EXPECT_EQ(screen->consoleText(), "构建成功 · 1 个源码\n项目缺少 control 文件，仅生成动态库。\n日志与产物已保存，可导出完整文件。");
}
