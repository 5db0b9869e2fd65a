// The terminal page's menus, binding lines and process pages, from the
// settings hub's own terminal through the app's launch.

#include "SandboxLaunch.h"

#include "App/AI/Sandbox/HVAIZIVRemote.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/UIKit/AlertController.h"

#include "tests/support/AppLaunch.h"

using hvai::LumbraTerminalPage;

namespace {

class TerminalMenus : public SandboxLaunch {
protected:
    bool sheet(const QString& title) {
        return SpinUntil([&] { return presenter.top() && !presenter.top()->dismissed && presenter.top()->title == title; }, 10000);
    }
    void menu(LumbraTerminalPage* p, const QString& action, bool more = false) {
        p->navigationItem()->rightBarButtonItems().value(0)->trigger();
        ASSERT_TRUE(sheet("当前会话终端"));
        if (more) {
            ASSERT_TRUE(presenter.tap("更多操作"));
            ASSERT_TRUE(sheet("终端操作"));
        }
        ASSERT_TRUE(presenter.tap(action)) << presenter.top()->actions.join(",").toStdString();
    }
    QStringList actions() const { return presenter.top() ? presenter.top()->actions : QStringList(); }
};

TEST_F(TerminalMenus, TheHubTerminalShowsItsBindingRunsJobsAndReopensItsShell) {
    auto* tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
    fw::ui::NavigationController* settings = SelectSettingsTab(tabs);
    ASSERT_TRUE(settings);
    nav = settings;
    auto* hub = qobject_cast<TessarySettings*>(settings->viewControllers().value(0));
    const auto row = hub->indexPathOf("terminal");
    ASSERT_TRUE(row);
    hub->tableView()->tapRow(*row);
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LumbraTerminalPage*>(top()) != nullptr; }));
    page = qobject_cast<LumbraTerminalPage*>(top());
    EXPECT_EQ(page->session(), hvai::kZIVLocalTerminalSession);
    ASSERT_TRUE(SpinUntil([&] { return page->ready(); }, 20000));
    ASSERT_TRUE(shows("# ")) << page->statusText().toStdString();

    // The binding lines: the hub's own terminal, no project, a running
    // shell whose folders the runtime does not tell.
    ASSERT_TRUE(SpinUntil([&] { return page->directoryText() == "默认目录  尚未准备 · 当前目录暂不可读"; }, 10000))
        << page->directoryText().toStdString();
    EXPECT_EQ(page->bindingText(), "设置页本机终端 · 未关联项目\n交互终端 · 工具全局共用");
    menu(page, "绑定与工作目录");
    ASSERT_TRUE(sheet("绑定与工作目录"));
    EXPECT_TRUE(presenter.topAlert()->message().contains("会话 ID：local-terminal\n项目：\n当前目录：暂不可读\n新命令默认目录：尚未准备\n"))
        << presenter.topAlert()->message().toStdString();
    EXPECT_EQ(actions(), QStringList{"完成"});
    presenter.tap("完成");
    screenshot("terminal-binding");

    // Only the shell runs: no web servers among the session's processes.
    page->chooseProcess(true);
    ASSERT_TRUE(sheet("没有网页服务器"));
    presenter.tap("好");
    menu(page, "更多操作");
    ASSERT_TRUE(sheet("终端操作"));
    EXPECT_EQ(actions(), (QStringList{"终端设置", "导入文件", "导出文件", "预览网页", "局域网终端授权", "清空屏幕", "重开 shell（文件保留）", "取消"}));
    presenter.tap("取消");

    // The LAN grant: asked for, then on the menu as its withdrawal, which
    // takes it back at once.
    menu(page, "局域网终端授权", true);
    ASSERT_TRUE(sheet("允许已配对设备访问本会话 Linux？"));
    EXPECT_EQ(actions(), (QStringList{"取消", "授权本会话"}));
    presenter.tap("授权本会话");
    ASSERT_TRUE(SpinUntil([&] { return hvai::HVAIZIVRemote::allowed(page->session()); }, 5000));
    menu(page, "撤销局域网终端授权", true);
    ASSERT_TRUE(sheet("已撤销"));
    EXPECT_EQ(presenter.topAlert()->message(), "该会话的远程终端进程已请求停止。");
    EXPECT_FALSE(hvai::HVAIZIVRemote::allowed(page->session()));
    presenter.tap("好");

    // A new command job opens on its own process page.
    menu(page, "新建命令任务");
    ASSERT_TRUE(sheet("新建命令任务"));
    EXPECT_EQ(presenter.fieldText(0), "/bin/sh -i");
    presenter.fill(0, "echo job-$((3*4)); sleep 60");
    ASSERT_TRUE(presenter.tap("运行"));
    ASSERT_TRUE(SpinUntil([&] { auto* p = qobject_cast<LumbraTerminalPage*>(top()); return p && p != page; }, 15000));
    auto* job = qobject_cast<LumbraTerminalPage*>(top());
    EXPECT_FALSE(job->processID().isEmpty());
    ASSERT_TRUE(SpinUntil([&] { return job->ready() && Screen(job->web()).contains("job-12"); }, 20000)) << job->statusText().toStdString();
    ASSERT_TRUE(SpinUntil([&] { return job->bindingText() == "设置页本机终端 · 未关联项目\n命令任务 · 工具全局共用"; }, 5000))
        << job->bindingText().toStdString();

    // The session's processes: the shell and the job.
    job->chooseProcess(false);
    ASSERT_TRUE(sheet("会话 Linux 进程"));
    EXPECT_EQ(actions().filter(" · " + job->processID().left(8) + " · running").value(0),
              "命令任务 · " + job->processID().left(8) + " · running");
    EXPECT_EQ(actions().filter("交互终端 · ").size(), 1) << actions().join(",").toStdString();
    presenter.tap("取消");

    // Stopping is offered on process pages only; the page shows the end.
    menu(job, "停止当前进程", true);
    ASSERT_TRUE(SpinUntil([&] { return job->statusText().startsWith("进程已结束 · exit"); }, 15000)) << job->statusText().toStdString();

    // Back to the session's shell: the terminal page below, not a new one.
    menu(job, "连接会话终端");
    ASSERT_TRUE(SpinUntil([&] { return top() == page; }, 5000));

    // A reopened shell starts at 80 columns and 24 rows.
    menu(page, "重开 shell（文件保留）", true);
    Spin(500);
    type("echo size:$(stty size)\r");
    EXPECT_TRUE(shows("size:24 80", 20000)) << screen().toStdString();
    hvai::HVAIZIVRuntime::shared().closeTerminal(page->session());
    EXPECT_TRUE(SpinUntil([&] {
        return hvai::HVAIZIVRuntime::shared().status(page->session()).value("terminalRunning").toInt() == 0;
    }, 20000));
}

}  // namespace
