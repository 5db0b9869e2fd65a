// The browser page reached through the app's own launch: settings, AI
// settings, the agent capabilities page, its browser row.
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Tools/HVAIBrowserPage.h"
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "App/Home/TessarySettings.h"
#include "App/Shell/AppDelegate.h"
#include "tests/support/ShellNeighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"
#include "Platform/WebKit/WebView.h"
#include "WebTestSupport.h"
#include "tests/support/AppLaunch.h"
#include "tests/support/Spin.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

using namespace fw::ui;
using namespace hvai;

namespace {

// From the root tabs to the browser page: settings, AI settings, the agent
// capabilities page, its browser row. The page, or nullptr.
HVAIBrowserPage* OpenBrowserPage(HVTessaryTabs* tabs, NavigationController** navOut) {
    NavigationController* nav = SelectSettingsTab(tabs);
    if (navOut) *navOut = nav;
    if (!nav) return nullptr;
    auto* hub = qobject_cast<TessarySettings*>(nav->viewControllers().value(0));
    hub->tableView()->tapRow(*hub->indexPathOf("ai"));
    if (!SpinUntil([&] { return nav->count() > 1; }, 3000)) return nullptr;
    auto* ai = qobject_cast<HVAISettings*>(nav->topViewController());
    if (!ai) return nullptr;
    ai->tableView()->tapRow({2, 1});
    if (!SpinUntil([&] { return nav->count() > 2; }, 3000)) return nullptr;
    auto* capabilities = qobject_cast<HVAIAgentSettings*>(nav->topViewController());
    if (!capabilities) return nullptr;
    capabilities->tableView()->tapRow({2, 1});
    if (!SpinUntil([&] { return nav->count() > 3; }, 3000)) return nullptr;
    return qobject_cast<HVAIBrowserPage*>(nav->topViewController());
}

}  // namespace

// The program run as the app runs: launched, its browser page opened (a
// session browser with a page loaded, and a second tab), then the
// application quits and main returns, so the application object and the
// web engine go before the program's static objects. Browsers still alive
// then are torn down after the engine. 0 when none outlived the event
// loop.
int QuitWithBrowsersOpen() {
    ResetAppStateForLaunch(qEnvironmentVariable("FERNWICK_HOME"));
    Window* window = nullptr;
    HVTessaryTabs* tabs = LaunchAppForTesting(&window);
    if (!tabs) return 3;
    HVAIBrowserPage* page = OpenBrowserPage(tabs, nullptr);
    if (!page) return 4;
    page->loadViewIfNeeded();
    QPointer<HVAIReadOnlyBrowser> first = page->browser();
    if (!first) return 5;
    first->webView()->loadHtml(QStringLiteral("<html><body><main><p>open at quit</p></main></body></html>"));
    if (!SpinUntil([&] { return !first->webView()->isLoading(); }, 20000)) return 6;
    if (!HVAIReadOnlyBrowser::newTabForSession("")) return 7;
    QPointer<HVAIReadOnlyBrowser> second = HVAIReadOnlyBrowser::browserForSession("");
    if (!second || second == first) return 8;
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    if (first || second || !HVAIReadOnlyBrowser::tabsForSession("").isEmpty()) return 9;
    // A session asked for once the application has quit gets no browser.
    return HVAIReadOnlyBrowser::browserForSession("") ? 10 : 0;
}

// The whole program, in a process of its own: it must end cleanly.
TEST(BrowserQuit, NoBrowserOutlivesTheApplication) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--quit-with-browsers-open")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_FALSE(out.contains("double free") || out.contains("corruption")) << out.toStdString();
}

class BrowserPageTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        SetShellRuntime(nullptr);
        ShellResetDefaultsForTesting();
        HVNeighbours() = HVNeighbourLog();
        HVNeighbours().skipRemoteService = true;
        fw::sys::Application::shared().resetForTesting();
        presenter = std::make_unique<RecordingPresenter>();
        HVTessaryTabs* tabs = LaunchAppForTesting(&window);
        ASSERT_TRUE(tabs);
        page = OpenBrowserPage(tabs, &nav);
        ASSERT_TRUE(nav);
        ASSERT_TRUE(page);
    }
    void TearDown() override {
        presenter.reset();
        // The screens go a turn or more after their window: until the
        // browser page has gone, an answer still on its way to it (a wipe
        // of the session's data finishing) makes the session a browser
        // again, which would then outlive the test, and the application
        // object too.
        QPointer<HVAIBrowserPage> pageGone(page);
        delete window;
        AppDelegate::resetForTesting();
        EXPECT_TRUE(SpinUntil([&] { return !pageGone; }, 5000));
        HVAIReadOnlyBrowser::resetForTesting();
        Spin(10);
        fw::sys::Application::shared().resetForTesting();
        KeepHomeForTheWebEngine();
        WebFixture::TearDown();
    }
    std::unique_ptr<RecordingPresenter> presenter;
    Window* window = nullptr;
    NavigationController* nav = nullptr;
    HVAIBrowserPage* page = nullptr;
};

TEST_F(BrowserPageTest, OpensAnAddressAndFollowsTheSessionsTabs) {
    Site site;
    site.page("/doc", "<html><head><title>Guide</title></head><body><main><p>Read me</p></main></body></html>");
    page->loadViewIfNeeded();
    ASSERT_TRUE(page->browser());
    page->address()->setText(site.url("/doc").mid(8));  // typed without a scheme
    page->openAddress();
    ASSERT_TRUE(SpinUntil([&] { return page->browser()->webView()->url().toString() == site.url("/doc") &&
                                       !page->browser()->webView()->isLoading(); }, 20000));
    Spin(200);
    EXPECT_EQ(page->title(), "Guide");
    EXPECT_EQ(page->address()->text(), site.url("/doc"));
    page->view()->grab().save(QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/agent-tools-browser.png"));

    // The agent opens a new tab: the page switches to it on its own.
    HVAIReadOnlyBrowser* before = page->browser();
    ASSERT_TRUE(HVAIReadOnlyBrowser::newTabForSession(""));
    EXPECT_TRUE(SpinUntil([&] { return page->browser() && page->browser() != before; }, 3000));
    EXPECT_EQ(page->address()->text(), "");

    page->address()->setText("http://example.com/");
    page->openAddress();
    Spin(50);
    EXPECT_TRUE(presenter->tap("好"));  // "网页未打开" with the address check's message
}

TEST_F(BrowserPageTest, HistoryButtonsAndTheChoiceToKeepLogins) {
    Site site;
    site.page("/a", "<html><head><title>A</title></head><body><main><p>a</p></main></body></html>");
    site.page("/b", "<html><head><title>B</title></head><body><main><p>b</p></main></body></html>");
    page->loadViewIfNeeded();
    ASSERT_TRUE(page->browser());
    fw::web::WebView* web = page->browser()->webView();
    auto open = [&](const QString& path) {
        page->address()->setText(site.url(path));
        page->openAddress();
        ASSERT_TRUE(SpinUntil([&] { return web->url().toString() == site.url(path) && !web->isLoading(); }, 20000));
        Spin(100);
    };
    auto button = [&](const QString& label) -> Button* {
        for (Button* b : page->view()->findChildren<Button*>())
            if (b->accessibleName() == label) return b;
        return nullptr;
    };
    open("/a");
    open("/b");
    ASSERT_TRUE(button("后退") && button("前进"));
    EXPECT_TRUE(button("后退")->isEnabled());
    EXPECT_FALSE(button("前进")->isEnabled());
    button("后退")->click();
    ASSERT_TRUE(SpinUntil([&] { return web->url().toString() == site.url("/a") && !web->isLoading(); }, 20000));
    ASSERT_TRUE(SpinUntil([&] { return button("前进")->isEnabled(); }, 3000));
    button("前进")->click();
    ASSERT_TRUE(SpinUntil([&] { return web->url().toString() == site.url("/b") && !web->isLoading(); }, 20000));

    // Keeping the session's logins starts it over with one empty tab.
    ASSERT_TRUE(HVAIReadOnlyBrowser::newTabForSession(""));
    ASSERT_EQ(HVAIReadOnlyBrowser::tabsForSession("").size(), 2);
    page->browserPrivacy();
    ASSERT_TRUE(presenter->tap("保存本会话登录态"));
    ASSERT_TRUE(SpinUntil([&] { return HVAIReadOnlyBrowser::tabsForSession("").size() == 1; }, 5000));
    EXPECT_TRUE(HVAIReadOnlyBrowser::persistsSession(""));
    EXPECT_TRUE(page->browser()->webView()->url().isEmpty());
    page->browserPrivacy();
    ASSERT_TRUE(presenter->tap("关闭保存登录态"));
    // The choice is taken at once; the wipe that goes with it finishes
    // during the teardown, its answer reaching a page whose window has gone.
    EXPECT_FALSE(HVAIReadOnlyBrowser::persistsSession(""));
}
