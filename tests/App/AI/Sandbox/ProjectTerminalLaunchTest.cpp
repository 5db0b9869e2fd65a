// The project's Linux terminal through the app's own launch: a project
// created from the list, its editor's terminal button, the terminal page
// running a shell in the guest.

#include "HomeLaunchFixture.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVTerminalPage.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Home/TessaryCreate.h"
#include "Platform/UIKit/Controls.h"

using fwk::TessaryEditor;
using hvai::HVAIZIVTerminalPage;

namespace {

class ProjectTerminal : public HomeLaunch {};

TEST_F(ProjectTerminal, EditorButtonOpensAShellInTheGuest) {
    QPushButton* b = button(list, "home-create");
    ASSERT_TRUE(b);
    b->click();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<TessaryCreate*>(top()); }));
    auto* form = qobject_cast<TessaryCreate*>(top());
    form->fields[0]->setText("Shell");
    form->fields[1]->setText("com.example.shell");
    form->navigationItem()->rightBarButtonItems().first()->trigger();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<TessaryEditor*>(top()) != nullptr; }, 20000));
    auto* editor = qobject_cast<TessaryEditor*>(top());
    fw::ui::BarButtonItem* terminal = nullptr;
    for (fw::ui::BarButtonItem* item : editor->navigationItem()->rightBarButtonItems())
        if (item->accessibilityIdentifier() == QLatin1String("project-linux-terminal")) terminal = item;
    ASSERT_TRUE(terminal);
    terminal->trigger();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIZIVTerminalPage*>(top()) != nullptr; }, 10000));
    auto* page = qobject_cast<HVAIZIVTerminalPage*>(top());
    ASSERT_TRUE(SpinUntil([&] { return page->screenText().contains("# "); }, 30000)) << page->stateText().toStdString();
    page->sendLine("ls / && python3 -c 'print(6*7)' && echo done-$((1+1))");
    EXPECT_TRUE(SpinUntil([&] { return page->screenText().contains("done-2"); }, 30000)) << page->screenText().toStdString();
    EXPECT_TRUE(page->screenText().contains("workspace"));
    EXPECT_TRUE(page->screenText().contains("42"));
    screenshot("project-linux-terminal");
    // The shell outlives its page: leaving and coming back continues it.
    const QString session = page->session();
    nav->popViewController(false);
    ASSERT_TRUE(SpinUntil([&] { return top() == editor; }));
    EXPECT_EQ(hvai::HVAIZIVRuntime::shared().status(session).value("terminalRunning").toInt(), 1);
    hvai::HVAIZIVRuntime::shared().closeTerminal(session);
    EXPECT_TRUE(SpinUntil([&] { return hvai::HVAIZIVRuntime::shared().status(session).value("terminalRunning").toInt() == 0; }, 20000));
}

}  // namespace
