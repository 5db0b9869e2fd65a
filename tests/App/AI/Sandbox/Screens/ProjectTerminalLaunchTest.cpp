// The project's Linux terminal through the app's own launch: a project
// created from the list, its editor's terminal button, the web terminal
// page running a shell in the guest. What the terminal shows is read back
// from the page itself.

#include "SandboxLaunch.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"

#include <QImage>

namespace {

using ProjectTerminal = SandboxLaunch;

TEST_F(ProjectTerminal, EditorButtonOpensAWebTerminalOnAGuestShell) {
    ASSERT_TRUE(openTerminal("Shell"));
    ASSERT_TRUE(shows("# ")) << page->statusText().toStdString();
    EXPECT_EQ(page->statusText(), "已启动会话终端 · 工具全局共用");

    // The shell starts among the project's files: a copy of its sources.
    type("case $PWD in /workspace/projects/*/source-*) echo in-copy;; esac; ls -1 | grep -c . | sed 's/^/files-/'; echo done-$((5+5))\r");
    EXPECT_TRUE(shows("done-10")) << screen().toStdString();
    EXPECT_TRUE(screen().contains("\nin-copy")) << screen().toStdString();
    EXPECT_FALSE(screen().contains("files-0")) << screen().toStdString();

    // Typed keys reach the shell; its output is drawn by the page.
    type("ls / && echo done-$((1+1))\r");
    EXPECT_TRUE(shows("done-2")) << screen().toStdString();
    EXPECT_TRUE(screen().contains("workspace"));
    screenshot("project-linux-terminal");

    // The developer tools answer in the same shell: python3 and a first
    // commit in a fresh repository (the typed lines hold neither answer).
    type("python3 -c 'print(6*7, \"py\")'\r");
    EXPECT_TRUE(shows("42 py")) << screen().toStdString();
    type("cd $(mktemp -d) && git init -q && echo hi > f && git add f && "
         "git -c user.name=t -c user.email=t@example.com commit -qm first && git log --format=commit-%s; cd /\r");
    EXPECT_TRUE(shows("commit-first")) << screen().toStdString();

    // The page's size is the guest terminal's size, also after a resize.
    const QString before = QStringLiteral("%1 %2").arg(eval("terminal.rows").toInt()).arg(eval("terminal.cols").toInt());
    type("echo size:$(stty size)\r");
    EXPECT_TRUE(shows("size:" + before)) << before.toStdString() << "\n" << screen().toStdString();
    window->resize(420, 640);
    ASSERT_TRUE(SpinUntil([&] {
        return QStringLiteral("%1 %2").arg(eval("terminal.rows").toInt()).arg(eval("terminal.cols").toInt()) != before;
    }, 5000));
    Spin(200);
    const QString after = QStringLiteral("%1 %2").arg(eval("terminal.rows").toInt()).arg(eval("terminal.cols").toInt());
    // The new size reaches the guest a moment later: ask until it shows.
    EXPECT_TRUE(SpinUntil([&] {
        type("echo size:$(stty size)\r");
        return shows("size:" + after, 1000);
    }, 10000)) << after.toStdString() << "\n" << screen().toStdString();

    // Ctrl-C ends the foreground command and the prompt comes back.
    type("sleep 60; echo slept\r");
    Spin(500);
    page->view()->findChild<QPushButton*>("terminal.key.interrupt")->click();
    type("echo after-$((2+3))\r");
    EXPECT_TRUE(shows("after-5", 10000)) << screen().toStdString();
    EXPECT_FALSE(screen().contains("\nslept"));

    // A full-screen program draws on the terminal and gives it back.
    type("vi /tmp/vi-test.txt\r");
    EXPECT_TRUE(SpinUntil([&] { return eval("terminal.buffer.active.type").toString() == "alternate"; }, 10000))
        << screen().toStdString();
    EXPECT_TRUE(shows("~", 10000)) << screen().toStdString();
    type("ihello-vi\x1b");
    EXPECT_TRUE(shows("hello-vi", 10000)) << screen().toStdString();
    type(":wq\r");
    EXPECT_TRUE(SpinUntil([&] { return eval("terminal.buffer.active.type").toString() == "normal"; }, 10000))
        << screen().toStdString();
    type("echo vi-exit-$? && cat /tmp/vi-test.txt\r");
    EXPECT_TRUE(shows("vi-exit-0", 10000)) << screen().toStdString();
    // cat's output is a write of its own, which may come a moment later.
    EXPECT_TRUE(shows("\nhello-vi", 10000)) << screen().toStdString();

    // A long output arrives whole and in order.
    eval("window.__seen={next:1,bad:0,rest:''};(function(w){window.lumbraWrite=function(b){w(b);"
         "var s=window.__seen,t=s.rest+atob(b),l=t.split('\\n');s.rest=l.pop();l.forEach(function(x){"
         "x=x.replace(/\\x1b\\[[0-9;?]*[A-Za-z]|\\r/g,'');if(/^[0-9]+$/.test(x)){if(+x===s.next)s.next++;else s.bad++;}});};})(window.lumbraWrite)");
    type("clear; seq 1 200000\r");
    EXPECT_TRUE(SpinUntil([&] { return eval("window.__seen.next").toInt() > 200000; }, 120000))
        << eval("window.__seen.next").toInt();
    EXPECT_EQ(eval("window.__seen.bad").toInt(), 0);
    EXPECT_TRUE(shows("200000"));

    // The shell outlives its page: leaving and coming back continues it.
    const QString session = page->session();
    nav->popViewController(false);
    page = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return top() == editor; }));
    EXPECT_EQ(hvai::HVAIZIVRuntime::shared().status(session).value("terminalRunning").toInt(), 1);
    hvai::HVAIZIVRuntime::shared().closeTerminal(session);
    EXPECT_TRUE(SpinUntil([&] { return hvai::HVAIZIVRuntime::shared().status(session).value("terminalRunning").toInt() == 0; }, 20000));
}

}  // namespace
