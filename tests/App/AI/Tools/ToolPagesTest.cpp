// The tool switch pages reached the way a user reaches them: the app's own
// launch, the settings tab, AI settings, the agent capabilities page and
// its switches button.
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIToolSwitchPages.h"
#include "App/Home/TessarySettings.h"
#include "App/Shell/AppDelegate.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"
#include "tests/support/AppLaunch.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fw::ui;
using namespace hvai;

// Starts the app in process and taps its way to the agent capabilities page, so the pages are
// tried with the wiring a real launch sets up. SetUp leaves that page on top of nav. Taps and
// switches are followed by a spin of the event loop before their effect is read. nav, window and
// capabilities are plain pointers into the running app and are of use until TearDown ends the
// launch.
class ToolPagesTest : public ::testing::Test {
protected:
    // The stored state is reset to the temporary home before the app starts, as the launch reads
    // it. If an ASSERT fails here, the test body does not run, so the tests may use nav and
    // capabilities without checking them; TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        ResetAppStateForLaunch(home.path());
        presenter = std::make_unique<RecordingPresenter>();
        HVTessaryTabs* tabs = LaunchAppForTesting(&window);
        ASSERT_TRUE(tabs);
        nav = SelectSettingsTab(tabs);
        ASSERT_TRUE(nav);
        auto* hub = qobject_cast<TessarySettings*>(nav->viewControllers().value(0));
        // The row is looked up by its key, so the order of rows on the settings page does not
        // matter.
        const auto ip = hub->indexPathOf("ai");
        ASSERT_TRUE(ip);
        hub->tableView()->tapRow(*ip);
        ASSERT_TRUE(SpinUntil([&] { return nav->count() > 1; }, 3000));
        auto* ai = qobject_cast<HVAISettings*>(nav->topViewController());
        ASSERT_TRUE(ai);
        // This row is addressed by position, section 2 and row 1. If rows move on the AI settings
        // page, the numbers must follow; the cast below fails when another page opens.
        ai->tableView()->tapRow({2, 1});
        ASSERT_TRUE(SpinUntil([&] { return nav->count() > 2; }, 3000));
        capabilities = qobject_cast<HVAIAgentSettings*>(nav->topViewController());
        ASSERT_TRUE(capabilities);
    }
    void TearDown() override {
        presenter.reset();
        EndAppLaunch(window);
    }
    // Writes the page as a PNG into the build folder for a person to look at. No picture is
    // compared, so a changed look does not fail a test.
    void shot(ViewController* page, const QString& name) {
        const QString dir = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/agent-tools");
        QDir().mkpath(dir);
        page->view()->grab().save(dir + "/" + name + ".png");
    }

    // Declared first among the members, so it is destroyed last and the folder is still there
    // while the others go.
    QTemporaryDir home;
    std::unique_ptr<RecordingPresenter> presenter;
    Window* window = nullptr;
    NavigationController* nav = nullptr;
    HVAIAgentSettings* capabilities = nullptr;
};

TEST_F(ToolPagesTest, ModulePageFromTheCapabilitiesPage) {
    const auto items = capabilities->navigationItem()->rightBarButtonItems();
    ASSERT_FALSE(items.isEmpty());
    // The depth is noted before the tap, so the wait does not depend on how many pages SetUp went
    // through.
    const int before = nav->count();
    items.last()->trigger();  // no project: the module page at once
    ASSERT_TRUE(SpinUntil([&] { return nav->count() > before; }, 3000));
    auto* page = qobject_cast<HVAIToolRegistrySettings*>(nav->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), "Agent 功能开关");
    ASSERT_EQ(page->sections().size(), 1u);
    // Six modules are listed in the one section. Remote is not among them: it is off at the start
    // and gets a section of its own once it is on.
    ASSERT_EQ(page->sections()[0].rows.size(), 6u);
    EXPECT_EQ(page->sections()[0].header, "会话能力");
    for (int r = 0; r < 6; ++r) EXPECT_TRUE(page->tableView()->switchAt({0, r})->isOn());
    shot(page, "modules");

    // Switching a module off on the page reaches the registry.
    page->tableView()->switchAt({0, 2})->toggle();  // browser
    Spin(20);
    EXPECT_FALSE(HVAIToolRegistry::enabled("browser"));

    // Remote switched on elsewhere shows the extension section; switching it
    // off on the page removes the section at once.
    HVAIToolRegistry::setEnabled(true, "remote");
    // The switch was set in the registry and not on the page, so the page is rebuilt before its
    // sections are read.
    page->reload();
    Spin(20);
    ASSERT_EQ(page->sections().size(), 2u);
    EXPECT_EQ(page->sections()[1].rows[0].cell.text, "远程工作区状态");
    // The toggled row disappears with its section, so the sections are read afresh afterwards and
    // drop from 2 to 1.
    page->tableView()->switchAt({1, 0})->toggle();
    Spin(20);
    EXPECT_FALSE(HVAIToolRegistry::enabled("remote"));
    EXPECT_EQ(page->sections().size(), 1u);
}

TEST_F(ToolPagesTest, ProjectPageSwitchesOneProjectOnly) {
    const QString project = home.path() + "/Documents/Demo";
    QDir().mkpath(project);
    // With no project open the switches button leads to the module page, so the project page is
    // made and pushed by hand here.
    auto* page = qobject_cast<HVAIWorkspaceToolSettings*>(HVAIWorkspaceToolSettingsController(project));
    ASSERT_TRUE(page);
    nav->pushViewController(page, false);
    Spin(30);
    EXPECT_EQ(page->title(), "当前项目工具");
    // One row for each declared tool: 74 is also the count the registry's own test expects from
    // toolNames().
    ASSERT_EQ(page->sections()[0].rows.size(), 74u);
    // names runs parallel to the rows, so the index of a tool is its row. indexOf gives -1 for a
    // name that is not there, which would make the row access below invalid.
    const int readFile = int(page->names.indexOf("read_file"));
    // Refers into the sections of the page, so it is read before the toggle below changes them.
    const auto& row = page->sections()[0].rows[size_t(readFile)].cell;
    EXPECT_EQ(row.text, "读取项目文件");
    EXPECT_EQ(row.detail, "应用内能力 · 只读 · 不授予写权限\nread_file");
    // This tool has no title of its own and shows its raw name instead. Its detail says that
    // permission or confirmation is still needed, whereas read_file is marked as read only.
    const int memory = int(page->names.indexOf("agent_memory_append"));
    EXPECT_EQ(page->sections()[0].rows[size_t(memory)].cell.text, "agent_memory_append");
    EXPECT_TRUE(page->sections()[0].rows[size_t(memory)].cell.detail.contains("仍需当前权限/确认"));
    shot(page, "project-tools");
    page->tableView()->switchAt({0, readFile})->toggle();
    Spin(20);
    // The list belongs to one project path; another project in the same Documents folder keeps all
    // its tools.
    EXPECT_EQ(HVAIToolRegistry::disabledTools(project), QSet<QString>{"read_file"});
    EXPECT_TRUE(HVAIToolRegistry::disabledTools(home.path() + "/Documents/Other").isEmpty());
}

TEST_F(ToolPagesTest, TheLaunchJudgesSnapshotsAndFolderGrantsThroughTheAttachments) {
    const QString folder = home.path() + "/Granted";
    ASSERT_TRUE(QDir().mkpath(folder));
    fw::Error error;
    const auto grant = HVAIAuthorizeDirectory(folder, "test", &error);
    ASSERT_TRUE(grant) << error.describe().toStdString();
    const auto snapshot = Stage("int x;\n", "notes.m", "picked", &error);
    ASSERT_TRUE(snapshot) << error.describe().toStdString();
    // The third record is written by hand and not returned by Stage(); its storageName climbs out
    // of the storage folder with ../ parts. It must be dropped, while the granted folder and the
    // staged snapshot stay.
    const QVariantMap references{{"grant", QVariantMap{{"directoryGrant", grant->value("directoryGrant")}}},
                                 {"snapshot", QVariantMap{{"localSnapshot", *snapshot}}},
                                 {"forged", QVariantMap{{"localSnapshot", QVariantMap{{"storageName", "../../etc/passwd"}}}}}};
    QStringList kept = HVAIToolValidReferences(references).keys();
    EXPECT_EQ(kept, (QStringList{"grant", "snapshot"}));
    const QVariantMap context = HVAIToolContext({}, "s", references, false, true, false);
    QStringList attachments = fw::Strings(context.value("attachmentIDs"));
    attachments.sort();
    EXPECT_EQ(attachments, (QStringList{"grant", "snapshot"}));
    // A folder replaced by another of the same name is no longer the grant.
    ASSERT_TRUE(QDir().mkpath(folder + "-new"));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().rename(folder + "-new", folder));
    // The snapshot does not depend on the replaced folder and stays valid.
    EXPECT_EQ(HVAIToolValidReferences(references).keys(), QStringList{"snapshot"});
}
