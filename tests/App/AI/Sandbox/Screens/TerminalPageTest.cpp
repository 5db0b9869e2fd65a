// The terminal page on its own: what it keeps before the web page is
// ready, the messages it refuses and where its web view may go.

#include "TerminalScript.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "Platform/UIKit/Window.h"
#include "Platform/WebKit/WebView.h"

#include <QPushButton>

#include "tests/support/Spin.h"

#include <gtest/gtest.h>

using hvai::LumbraTerminalPage;

namespace {

fw::web::ScriptMessage Message(const QString& type, const QVariant& value) {
    fw::web::ScriptMessage m;
    m.name = QStringLiteral("lumbraTerminal");
    m.body = QVariantMap{{QStringLiteral("type"), type}, {QStringLiteral("value"), value}};
    m.mainFrame = true;
    m.frameUrl = QUrl::fromLocalFile(QStringLiteral("/bundle/Terminal/index.html"));
    return m;
}

TEST(TerminalPage, KeepsTheNewestOutputUntilReadyAndRefusesWhatIsNotItsOwn) {
    EXPECT_EQ(LumbraTerminalPage(QString(), QString()).session(), hvai::kZIVLocalTerminalSession);

    LumbraTerminalPage page(QStringLiteral("terminal-page-test"), QString());
    // Nothing loads yet: the page is checked before its web page reports.
    page.bytes(QByteArray(100 * 1024, 'x') + QByteArray(200 * 1024, 'y'));
    EXPECT_EQ(page.pendingSize(), LumbraTerminalPage::kPendingLimit);

    // Wrong kinds of message, or from anything but the main file frame.
    page.receive(Message(QStringLiteral("ready"), QStringLiteral("80x24")));
    page.receive(Message(QStringLiteral("ready"), QVariantMap{{QStringLiteral("cols"), QStringLiteral("80")}}));
    fw::web::ScriptMessage sub = Message(QStringLiteral("ready"), QVariantMap{{"cols", 80}, {"rows", 24}});
    sub.mainFrame = false;
    page.receive(sub);
    fw::web::ScriptMessage remote = Message(QStringLiteral("ready"), QVariantMap{{"cols", 80}, {"rows", 24}});
    remote.frameUrl = QUrl(QStringLiteral("https://example.com/"));
    page.receive(remote);
    EXPECT_FALSE(page.ready());
    EXPECT_EQ(page.pendingSize(), LumbraTerminalPage::kPendingLimit);

    // The real page reports ready: the kept output goes to it, and links
    // out of the bundle's terminal folder go nowhere.
    page.view()->resize(640, 480);
    page.view()->show();
    ASSERT_TRUE(SpinUntil([&] { return page.ready(); }, 20000)) << page.statusText().toStdString();
    EXPECT_EQ(page.pendingSize(), 0);
    const QUrl start = page.web()->url();
    page.web()->evaluateJavaScript(QStringLiteral("location.href = 'file:///etc/hostname'"), {});
    Spin(500);
    EXPECT_EQ(page.web()->url(), start);
    ASSERT_TRUE(SpinUntil([&] { return page.statusText() == QStringLiteral("已启动会话终端 · 工具全局共用"); }, 30000))
        << page.statusText().toStdString();

    // The key bar: the Ctrl latch shows what the page reports; copying
    // with nothing selected says so.
    auto key = [&](const char* name) { return page.view()->findChild<QPushButton*>(QStringLiteral("terminal.key.") + name); };
    ASSERT_TRUE(key("ctrl") && key("copy") && key("keyboard"));
    key("ctrl")->click();
    EXPECT_TRUE(SpinUntil([&] { return page.ctrlButton()->isChecked(); }, 5000));
    // The terminal's answer to a cursor position query is not typing: the
    // latch stays for the next key.
    page.bytes("\x1b[6n");
    Spin(1000);
    EXPECT_TRUE(page.ctrlButton()->isChecked());
    key("ctrl")->click();
    EXPECT_TRUE(SpinUntil([&] { return !page.ctrlButton()->isChecked(); }, 5000));
    key("copy")->click();
    EXPECT_TRUE(SpinUntil([&] { return page.statusText() == QStringLiteral("请先在终端中选择要复制的文本"); }, 5000));
    // The keyboard key takes the typing focus away from the terminal and
    // gives it back, and says which it will do.
    page.view()->activateWindow();
    if (!page.keyboardVisible()) key("keyboard")->click();
    ASSERT_TRUE(SpinUntil([&] { return page.keyboardVisible(); }, 5000));
    EXPECT_EQ(page.keyboardButton()->text(), QStringLiteral("收起"));
    key("keyboard")->click();
    ASSERT_TRUE(SpinUntil([&] { return !page.keyboardVisible(); }, 5000));
    EXPECT_EQ(page.keyboardButton()->text(), QStringLiteral("键盘"));
    EXPECT_EQ(page.keyboardButton()->accessibleName(), QStringLiteral("显示键盘"));
    key("keyboard")->click();
    EXPECT_TRUE(SpinUntil([&] { return page.keyboardVisible(); }, 5000));
    hvai::HVAIZIVRuntime::shared().closeTerminal(page.session());
    EXPECT_TRUE(SpinUntil([&] {
        return hvai::HVAIZIVRuntime::shared().status(page.session()).value("terminalRunning").toInt() == 0;
    }, 20000));
}

// A process page shows one guest process: its output from the start, the
// input typed into it, and how it ended.
TEST(TerminalPage, ProcessPageFollowsOneGuestProcess) {
    std::optional<QVariantMap> started;
    hvai::HVAIZIVRuntime::shared().performProcess(
        QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("echo out-$((6*7)); read x; echo got-$x")}},
        QStringLiteral("process-page-test"), [&](const std::optional<QVariantMap>& r, const fw::Error&) { started = r ? r : QVariantMap(); });
    ASSERT_TRUE(SpinUntil([&] { return started.has_value(); }, 30000));
    const QString id = started->value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    std::unique_ptr<fw::ui::ViewController> vc(hvai::HVAIZIVProcessController(QStringLiteral("process-page-test"), id));
    auto* page = qobject_cast<LumbraTerminalPage*>(vc.get());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), QStringLiteral("Linux 进程 · ") + id.left(8));
    fw::ui::Window window;
    window.setRootViewController(page);
    window.resize(640, 480);
    window.show();
    ASSERT_TRUE(SpinUntil([&] { return page->ready() && Screen(page->web()).contains("out-42"); }, 20000))
        << page->statusText().toStdString();
    Type(page->web(), "hi\r");
    EXPECT_TRUE(SpinUntil([&] { return Screen(page->web()).contains("got-hi"); }, 10000)) << Screen(page->web()).toStdString();
    EXPECT_TRUE(SpinUntil([&] { return page->statusText() == QStringLiteral("进程已结束 · exit 0"); }, 10000))
        << page->statusText().toStdString();
    window.setRootViewController(nullptr);
}

// A window closed with the page on its stack takes the page's view first;
// the session's state and answers still arriving find no widgets to fill.
TEST(TerminalPage, AStateArrivingAfterItsViewWentIsDropped) {
    LumbraTerminalPage page(QStringLiteral("terminal-page-gone"), QString());
    ASSERT_TRUE(page.view());
    EXPECT_FALSE(page.statusText().isEmpty());
    delete page.viewIfLoaded();
    fw::NotificationCenter::defaultCenter().post(hvai::HVAIZIVStatusChanged, QStringLiteral("terminal-page-gone"),
                                                 {{QStringLiteral("state"), QStringLiteral("正在准备")}});
    Spin(50);
    EXPECT_TRUE(page.statusText().isEmpty());
    EXPECT_TRUE(page.bindingText().isEmpty());
}

}  // namespace
