// The release page in the update website page: the download control is
// pressed once, the package link never loads inside the page, pages of
// other sites go to the system, and failures show in the title.

#include "App/Home/LBUpdateWebsite.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/Spin.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The server, the window and the list of opened addresses live in the fixture, and both the
// request handler and the URL opener capture it. TearDown therefore detaches them while the
// fixture still exists.
class UpdateWebsite : public ::testing::Test {
protected:
    void SetUp() override {
        ShellResetDefaultsForTesting();
        certs = fwtest::LoopbackCertificates();
        server = std::make_unique<fwtest::LoopbackServer>(
            [this](fwtest::Connection& c) {
                fwtest::ServerRequest r;
                if (!c.readRequest(&r)) return;
                server->record(r);
                if (r.path == "/")
                    c.respond(200,
                              "<html><body><a id='get' data-download href='/downloads/Lumbra-9.9.ipa'>获取</a>"
                              "<a id='out' href='https://example.invalid/'>外部</a></body></html>",
                              "text/html; charset=utf-8");
                else if (r.path == "/plain")
                    c.respond(200, "<html><body>没有下载按钮</body></html>", "text/html; charset=utf-8");
                else
                    c.respond(404, "");
            },
            certs->filePath("server.pem"), certs->filePath("server.key"));
        // Records addresses in place of opening them; returning true reports the hand-over as
        // done.
        fw::sys::Application::shared().setURLOpener([this](const QUrl& url) {
            opened << url;
            return true;
        });
    }
    void TearDown() override {
        // The page goes first, so that it cannot pass an address on once the recording opener has
        // been removed.
        window.setRootViewController(nullptr);
        fw::sys::Application::shared().resetForTesting();
        qputenv("LUMBRA_RELEASE_PAGE", "https://127.0.0.1:9/");
    }
    LBUpdateWebsite* show(const QString& page) {
        // Set before the page object is made, so that it starts with this address.
        qputenv("LUMBRA_RELEASE_PAGE", page.toUtf8());
        auto* site = LBAppUpdateWebsite();
        window.setRootViewController(new fw::ui::NavigationController(site));
        window.resize(420, 760);
        window.makeKeyAndVisible();
        return site;
    }
    bool requested(const QByteArray& path) {
        for (const auto& r : server->requests())
            if (r.path == path) return true;
        return false;
    }
    QTemporaryDir* certs = nullptr;
    std::unique_ptr<fwtest::LoopbackServer> server;
    fw::ui::Window window;
    QList<QUrl> opened;
};

}  // namespace

TEST_F(UpdateWebsite, PressesTheDownloadControlOnceAndNeverLoadsThePackage) {
    LBUpdateWebsite* site = show(server->url("/").toString());
    ASSERT_TRUE(SpinUntil([&] { return site->opened; }, 60000));
    // Leaves time for a second press or a package request to show up; checking at once would pass
    // even if either came later.
    Spin(1500);
    EXPECT_EQ(site->title(), QString("获取 Lumbra"));
    EXPECT_FALSE(requested("/downloads/Lumbra-9.9.ipa"));
    // The pressed link is a link activation on the release site: the system gets it.
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].path(), QString("/downloads/Lumbra-9.9.ipa"));
    // Another site: cancelled in the page and handed to the system.
    bool done = false;
    // The closing true gives the script a simple result, whatever click() returns.
    site->web->evaluateJavaScript("document.getElementById('out').click(); true",
                                  [&](QVariant, fw::Error) { done = true; });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 20000));
    // The script's answer says only that the click ran. The navigation it starts is decided
    // separately, so the opener may be called later.
    Spin(500);
    EXPECT_EQ(site->web->url().host(), QString("127.0.0.1"));
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].host(), QString("example.invalid"));
}

TEST_F(UpdateWebsite, APageWithoutTheControlAndAnUnreachablePageSaySo) {
    LBUpdateWebsite* site = show(server->url("/plain").toString());
    ASSERT_TRUE(SpinUntil([&] { return site->title() == QString("官网 · 请点击获取 Lumbra"); }, 60000));
    // The flag is set here too, although the page has no control to press: it records that the
    // page was handled, not that a download began.
    EXPECT_TRUE(site->opened);
    // Showing a second page replaces the window's root controller, so site is not used after this
    // point.
    LBUpdateWebsite* failed = show("https://127.0.0.1:9/");
    ASSERT_TRUE(SpinUntil([&] { return failed->title() == QString("官网打开失败 · 可重新加载"); }, 60000));
}
