// The Linux tools page from the settings hub, and the terminal settings
// menu from the terminal page, through the app's launch: live states from
// the runtime's inventory, an offline suite installed and removed, and a
// package the environment cannot install refused with the runtime's words.

#include "SandboxLaunch.h"

#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include "tests/support/AppLaunch.h"

using hvai::LBLinuxSettingsPage;

namespace {

class ToolsPage : public SandboxLaunch {
protected:
    LBLinuxSettingsPage* openTools() {
        auto* tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
        fw::ui::NavigationController* settings = SelectSettingsTab(tabs);
        if (!settings) return nullptr;
        nav = settings;
        auto* hub = qobject_cast<TessarySettings*>(settings->viewControllers().value(0));
        const auto row = hub->indexPathOf("tools");
        if (!row) return nullptr;
        hub->tableView()->tapRow(*row);
        SpinUntil([&] { return qobject_cast<LBLinuxSettingsPage*>(top()) != nullptr; });
        return qobject_cast<LBLinuxSettingsPage*>(top());
    }
    QString alertTitle() { return presenter.topAlert() ? presenter.topAlert()->title() : QString(); }
};

TEST_F(ToolsPage, TheSuiteInstallsAndGoesAndPackagesShowTheirState) {
    LBLinuxSettingsPage* tools = openTools();
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->title(), "安装工具");
    EXPECT_EQ(tools->session(), "tools-setup");
    fw::ui::TableView* table = tools->tableView();
    ASSERT_EQ(table->numberOfSections(), 3);
    EXPECT_EQ(table->numberOfRows(0), int(hvai::LBLinuxPackages().size()));
    EXPECT_EQ(tools->titleForHeader(table, 1), "离线完整套件");
    ASSERT_TRUE(SpinUntil([&] { return !tools->toolInventory().isEmpty(); }, 60000));
    EXPECT_EQ(table->lastCell({2, 0})->text, "iOS 16.4 SDK");
    screenshot("linux-tools");

    // The developer suite from the bundle: installed, then removed.
    const QString suite = "developer-tools";
    if (tools->statusText(suite) != "已安装 · 点击管理") {
        table->tapRow({1, 0});
        ASSERT_TRUE(SpinUntil([&] { return tools->statusText(suite) == "已安装 · 点击管理"; }, 120000))
            << tools->statusText(suite).toStdString() << " " << alertTitle().toStdString();
    }
    table->tapRow({1, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == suite; }));
    // The task output is offered when the install ran on this launch.
    QStringList actions = presenter.top()->actions;
    actions.removeAll("查看任务输出");
    EXPECT_EQ(actions, (QStringList{"卸载", "删除下载缓存（保留已安装工具）", "取消"}));
    ASSERT_TRUE(presenter.tap("卸载"));
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText(suite) == "未安装 · 点击下载"; }, 120000))
        << tools->statusText(suite).toStdString() << " " << alertTitle().toStdString();

    // A package: its sheet, and the environment's refusal when it cannot
    // install it.
    const QVariantMap first = hvai::LBLinuxPackages().value(0).toMap();
    const QString id = fw::Str(first, "id");
    ASSERT_TRUE(tools->statusText(id).startsWith("未安装")) << tools->statusText(id).toStdString();
    table->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == fw::Str(first, "title"); }));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"安装", "取消"}));
    ASSERT_TRUE(presenter.tap("安装"));
    ASSERT_TRUE(SpinUntil([&] { return alertTitle() == "安装未完成" || tools->statusText(id).startsWith("失败"); }, 60000))
        << tools->statusText(id).toStdString();
    screenshot("linux-tools-refused");
}

TEST_F(ToolsPage, TheTerminalSettingsMenuOpensTheMountedFolders) {
    ASSERT_TRUE(openTerminal("Settings"));
    page->navigationItem()->rightBarButtonItems().value(0)->trigger();
    ASSERT_TRUE(presenter.tap("更多操作"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "终端操作"; }));
    ASSERT_TRUE(presenter.tap("终端设置"));
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LBLinuxSettingsPage*>(top()) != nullptr; }));
    auto* settings = qobject_cast<LBLinuxSettingsPage*>(top());
    EXPECT_EQ(settings->title(), "终端设置");
    EXPECT_EQ(settings->session(), page->session());
    EXPECT_EQ(settings->tableView()->lastCell({0, 0})->text, "挂载文件夹");
    settings->tableView()->tapRow({0, 0});
    EXPECT_TRUE(SpinUntil([&] { return qobject_cast<hvai::HVAIDirectoryPage*>(top()) != nullptr; }));
}

}  // namespace
