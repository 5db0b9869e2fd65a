// The read-only browser against a loopback HTTPS server of our own: pages
// are read, and nothing but GET ever leaves the page, whatever its scripts
// do to the in-page guard.
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/WebKit/WebView.h"
#include "WebTestSupport.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFileInfo>

using namespace hvai;

class ReadOnlyBrowserTest : public WebFixture {
protected:
    void TearDown() override {
        HVAIReadOnlyBrowser::resetForTesting();
        KeepHomeForTheWebEngine();
        WebFixture::TearDown();
    }
    std::pair<std::optional<QVariantMap>, fw::Error> Read(HVAIReadOnlyBrowser* b, const QVariantMap& args) {
        bool done = false;
        std::pair<std::optional<QVariantMap>, fw::Error> out;
        b->perform(args, [&](std::optional<QVariantMap> r, fw::Error e) {
            out = {r, e};
            done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return done; }, 30000));
        return out;
    }
};

TEST_F(ReadOnlyBrowserTest, ReadsPagesAndSendsOnlyGet) {
    Site site;
    site.page("/", "<html><head><title>Docs</title></head><body><nav>menu</nav><main><h1>Hooks</h1>"
                   "<p>Use %hook.</p><a href=\"/next\">Next</a><a href=\"javascript:void(0)\">js</a></main></body></html>");
    // A page that tries every way of writing: the in-page guard is taken
    // apart first (a fresh frame's fetch and XHR), then it posts, puts,
    // submits a form, sends a beacon and loads a sub-resource over http.
    site.page("/attack",
              "<html><body><p>attack</p><form id=f method=post action=\"/form-post\"><input name=a value=1></form>"
              "<img src=\"http://127.0.0.1:1/pixel.png\"><script>"
              "const fr=document.createElement('iframe');document.body.appendChild(fr);"
              "const w=fr.contentWindow;"
              "w.fetch('/fetch-post',{method:'POST',body:'x'}).catch(()=>{});"
              "const x=new w.XMLHttpRequest();try{x.open('PUT','/xhr-put');x.send('y');}catch(e){}"
              "try{w.navigator.sendBeacon('/beacon','z');}catch(e){}"
              "HTMLFormElement.prototype.submit.call(document.getElementById('f'));"
              "</script></body></html>");
    site.on("/redirect-out", [](Connection& c, const ServerRequest&) {
        c.respond(302, "", {{"Location", "https://127.0.0.2/elsewhere"}});
    });

    HVAIReadOnlyBrowser* browser = HVAIReadOnlyBrowser::browserForSession("s1");
    ASSERT_TRUE(browser);
    auto [page, error] = Read(browser, {{"action", "navigate"}, {"url", site.url("/")}});
    ASSERT_TRUE(page) << error.describe().toStdString();
    EXPECT_EQ(fw::Str(*page, "title"), "Docs");
    EXPECT_TRUE(fw::Str(*page, "text").contains("Use %hook."));
    EXPECT_FALSE(fw::Str(*page, "text").contains("menu"));  // the main region only
    const QVariantList links = fw::Arr(*page, "links");
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(fw::Str(links[0].toMap(), "url"), site.url("/next"));
    EXPECT_EQ(fw::Str(*page, "source"), "untrusted-rendered-web-content");

    auto [attacked, attackError] = Read(browser, {{"action", "navigate"}, {"url", site.url("/attack")}});
    Spin(1500);  // give the page's scripts every chance
    for (const ServerRequest& r : site.requests()) {
        EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method.toStdString() << " " << r.path.toStdString();
        EXPECT_FALSE(r.path.startsWith("/form-post") || r.path.startsWith("/beacon") || r.path.startsWith("/fetch-post") ||
                     r.path.startsWith("/xhr-put"))
            << r.path.toStdString();
    }

    // The control: the same page in a manual-login tab (no read-only
    // filter) does reach the server with its writes.
    HVAIReadOnlyBrowser manual("s-manual", true);
    manual.webView()->load(QUrl(site.url("/attack")));
    auto posted = [&] {
        for (const ServerRequest& r : site.requests())
            if (r.method == "POST" || r.method == "PUT") return true;
        return false;
    };
    EXPECT_TRUE(SpinUntil(posted, 15000));

    // A redirect hop to an address the guard refuses is not followed.
    auto [redirected, redirectError] = Read(browser, {{"action", "navigate"}, {"url", site.url("/redirect-out")}});
    EXPECT_FALSE(redirected);
    EXPECT_EQ(redirectError.message, "网页工具仅访问公开 HTTPS 地址，不携带网址中的账号密码或访问本机服务");

    // Not an https page at all.
    auto [http, httpError] = Read(browser, {{"action", "navigate"}, {"url", "http://127.0.0.1/"}});
    EXPECT_EQ(httpError.message, "请输入公开 HTTPS 地址，不携带登录信息");
    auto [bad, badError] = Read(browser, {{"action", "follow_link"}, {"link_index", 100}});
    EXPECT_EQ(badError.message, "请指定页面返回的链接序号 0–99。");
}

TEST_F(ReadOnlyBrowserTest, SessionsAndTabs) {
    EXPECT_TRUE(HVAIReadOnlyBrowser::browserForSession("a"));
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(HVAIReadOnlyBrowser::newTabForSession("a"));
    EXPECT_FALSE(HVAIReadOnlyBrowser::newTabForSession("a"));  // a ninth tab
    QVariantList tabs = HVAIReadOnlyBrowser::tabsForSession("a");
    ASSERT_EQ(tabs.size(), 8);
    EXPECT_EQ(fw::Str(tabs[0].toMap(), "title"), "新标签");
    EXPECT_TRUE(fw::Flag(tabs[7].toMap(), "active"));
    const QString first = fw::Str(tabs[0].toMap(), "id");
    EXPECT_TRUE(HVAIReadOnlyBrowser::selectTab(first, "a"));
    HVAIReadOnlyBrowser::closeTab(first, "a");
    tabs = HVAIReadOnlyBrowser::tabsForSession("a");
    EXPECT_EQ(tabs.size(), 7);
    EXPECT_TRUE(fw::Flag(tabs[0].toMap(), "active"));

    EXPECT_TRUE(HVAIReadOnlyBrowser::setManualLogin(true, "a"));
    EXPECT_TRUE(HVAIReadOnlyBrowser::AIBlockedForSession("a"));
    EXPECT_FALSE(HVAIReadOnlyBrowser::newTabForSession("a"));
    EXPECT_EQ(fw::Str(HVAIReadOnlyBrowser::tabsForSession("a")[0].toMap(), "id"), fw::Str(tabs[0].toMap(), "id"));
    EXPECT_TRUE(HVAIReadOnlyBrowser::setManualLogin(false, "a"));
    bool cleared = false;
    HVAIReadOnlyBrowser::clearSession("a", [&] { cleared = true; });
    EXPECT_TRUE(SpinUntil([&] { return cleared; }));
    EXPECT_EQ(HVAIReadOnlyBrowser::tabsForSession("a").size(), 1);

    for (int i = 0; i < 15; ++i) EXPECT_TRUE(HVAIReadOnlyBrowser::browserForSession(QStringLiteral("s%1").arg(i)));
    EXPECT_FALSE(HVAIReadOnlyBrowser::browserForSession("the-17th"));
    EXPECT_TRUE(HVAIReadOnlyBrowser::AIBlockedForSession("the-17th"));
    EXPECT_TRUE(HVAIReadOnlyBrowser::tabsForSession("the-17th").isEmpty());
    // A session ends when the last run loop holding it goes: its tabs leave
    // the table and a new session fits again.
    HVAIReadOnlyBrowser::retainSession("s3");
    HVAIReadOnlyBrowser::retainSession("s3");
    HVAIReadOnlyBrowser::releaseSession("s3");
    EXPECT_FALSE(HVAIReadOnlyBrowser::tabsForSession("s3").isEmpty()) << "another run loop still holds it";
    HVAIReadOnlyBrowser::releaseSession("s3");
    EXPECT_TRUE(HVAIReadOnlyBrowser::tabsForSession("s3").isEmpty());
    EXPECT_TRUE(HVAIReadOnlyBrowser::browserForSession("the-17th"));
}

TEST_F(ReadOnlyBrowserTest, ObserveInteractAndScreenshot) {
    Site site;
    site.page("/form", "<html><body><main><h1 id=h>Before</h1>"
                       "<button id=b onclick=\"document.getElementById('h').textContent='After'\">Change</button>"
                       "<input id=q type=text placeholder=Search><input type=password name=pw>"
                       "<form method=post action=/x><button>Send</button></form></main></body></html>");
    HVAIReadOnlyBrowser* browser = HVAIReadOnlyBrowser::browserForSession("dom");
    ASSERT_TRUE(browser);
    ASSERT_TRUE(Read(browser, {{"action", "navigate"}, {"url", site.url("/form")}}).first);
    auto [seen, seenError] = Read(browser, {{"action", "observe"}});
    ASSERT_TRUE(seen) << seenError.describe().toStdString();
    const QVariantList elements = fw::Arr(*seen, "elements");
    ASSERT_EQ(elements.size(), 3);  // the button, the text field, the post form's button; never the password field
    EXPECT_EQ(fw::Str(elements[0].toMap(), "tag"), "BUTTON");
    EXPECT_FALSE(fw::Flag(*seen, "valuesIncluded"));
    const QString token = fw::Str(*seen, "snapshot");

    auto [badID, badIDError] = Read(browser, {{"action", "click"}, {"snapshot", token}, {"id", 0}});
    EXPECT_EQ(badIDError.message, "元素或文本参数无效");
    // Digits beyond an int are no element (they once acted on element 0).
    auto [tooLong, tooLongError] = Read(browser, {{"action", "click"}, {"snapshot", token}, {"id", "99999999999"}});
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(tooLongError.message, "元素或文本参数无效");
    auto [clicked, clickError] = Read(browser, {{"action", "click"}, {"snapshot", token}, {"id", "0"}});
    ASSERT_TRUE(clicked) << clickError.describe().toStdString();
    EXPECT_TRUE(fw::Flag(*clicked, "dispatched"));
    EXPECT_FALSE(fw::Flag(*clicked, "businessSuccessVerified"));
    EXPECT_TRUE(fw::Str(*clicked, "text").contains("After"));
    auto [again, againError] = Read(browser, {{"action", "click"}, {"snapshot", token}, {"id", "0"}});
    EXPECT_EQ(againError.message, "交互需要当前 observe 返回的 snapshot；旧页面令牌已失效");

    const QString fresh = fw::Str(*clicked, "snapshot");
    auto [typed, typeError] = Read(browser, {{"action", "type"}, {"snapshot", fresh}, {"id", "1"}, {"text", "logos"}});
    ASSERT_TRUE(typed) << typeError.describe().toStdString();
    auto [posted, postError] = Read(browser, {{"action", "click"}, {"snapshot", fw::Str(*typed, "snapshot")}, {"id", "2"}});
    EXPECT_EQ(postError.message, "元素已变化或操作被安全限制，请重新观察");
    for (const ServerRequest& r : site.requests()) EXPECT_EQ(r.method, "GET");

    auto [shot, shotError] = Read(browser, {{"action", "screenshot"}});
    ASSERT_TRUE(shot) << shotError.describe().toStdString();
    EXPECT_EQ(fw::Str(*shot, "mime"), "image/jpeg");
    EXPECT_LE(std::max(fw::Int(*shot, "width"), fw::Int(*shot, "height")), 640);
    EXPECT_LE(QByteArray::fromBase64(fw::Str(*shot, "imageBase64").toLatin1()).size(), 122880);
}

// Cookies the site set reach the same site again in which tabs, with the
// session's store choice; history goes back and forward.
TEST_F(ReadOnlyBrowserTest, StoresHistoryAndTheSessionsChoiceToKeepLogins) {
    Site site;
    site.page("/welcome", "<html><head><title>In</title></head><body><main><p>welcome</p></main></body></html>", "text/html",
              {{"Set-Cookie", "sid=kept; Secure; Path=/; Max-Age=3600"}});
    site.page("/a", "<html><head><title>A</title></head><body><main><p>page a</p></main></body></html>");
    site.page("/b", "<html><head><title>B</title></head><body><main><p>page b</p></main></body></html>");
    site.page("/attack", "<html><body><main><p>x</p></main><script>fetch('/post',{method:'POST',body:'x'}).catch(()=>{});"
                         "navigator.serviceWorker&&navigator.serviceWorker.register('/sw.js').catch(()=>{});</script></body></html>");
    site.page("/sw.js", "self.addEventListener('install',()=>fetch('/sw-post',{method:'POST'}));", "text/javascript");
    site.page("/remember", "<html><head><title>R</title></head><body><main><p>r</p></main>"
                           "<script>localStorage.setItem('k','kept');</script></body></html>");
    site.page("/recall", "<html><head><title>C</title></head><body><main><p>c</p></main>"
                         "<script>fetch('/ls?v='+(localStorage.getItem('k')||'none'));</script></body></html>");
    auto asked = [&](const QByteArray& path) {
        int n = 0;
        for (const ServerRequest& r : site.requests()) n += r.path == path;
        return n;
    };
    // A store a cleared session left behind in an earlier run is removed
    // before any store is opened; other stores stay.
    const QString stores = fw::AppPaths::applicationSupport() + "/HolvaneAI/BrowserStores";
    ASSERT_TRUE(QDir().mkpath(stores + "/left/Local Storage") && QDir().mkpath(stores + "/other"));
    ASSERT_TRUE(fw::Files::writeAtomically(stores + "/left/.retired", QByteArray()));
    auto cookieOf = [&](const QByteArray& path) {
        QByteArray cookie = "<none>";
        for (const ServerRequest& r : site.requests())
            if (r.path == path) cookie = r.header("Cookie");
        return cookie;
    };
    auto readIn = [&](const QString& session, const QString& path) {
        auto [page, error] = Read(HVAIReadOnlyBrowser::browserForSession(session), {{"action", "navigate"}, {"url", site.url(path)}});
        EXPECT_TRUE(page) << error.describe().toStdString();
    };

    // Temporary stores: a tab's login is its own, and survives manual login.
    readIn("temp-1", "/welcome");
    EXPECT_FALSE(QFileInfo::exists(stores + "/left"));
    EXPECT_TRUE(QFileInfo::exists(stores + "/other"));
    HVAIReadOnlyBrowser::setManualLogin(true, "temp-1");
    HVAIReadOnlyBrowser::setManualLogin(false, "temp-1");
    readIn("temp-1", "/a");
    EXPECT_EQ(cookieOf("/a"), "sid=kept");
    ASSERT_TRUE(HVAIReadOnlyBrowser::newTabForSession("temp-1"));
    readIn("temp-1", "/b");
    EXPECT_EQ(cookieOf("/b"), "");

    // Back and forward through the tab's history.
    HVAIReadOnlyBrowser* tab = HVAIReadOnlyBrowser::browserForSession("temp-1");
    auto [back, backError] = Read(tab, {{"action", "back"}});
    EXPECT_EQ(backError.message, "浏览历史中没有对应页面。");
    readIn("temp-1", "/a");
    auto [previous, previousError] = Read(tab, {{"action", "back"}});
    ASSERT_TRUE(previous) << previousError.describe().toStdString();
    EXPECT_EQ(fw::Str(*previous, "title"), "B");
    auto [next, nextError] = Read(tab, {{"action", "forward"}});
    ASSERT_TRUE(next) << nextError.describe().toStdString();
    EXPECT_EQ(fw::Str(*next, "title"), "A");

    // The kept choice: every tab of the session shares one store on disk,
    // and the store stays read-only, workers included.
    EXPECT_FALSE(HVAIReadOnlyBrowser::persistsSession("kept-1"));
    HVAIReadOnlyBrowser::setPersistsSession(true, "kept-1");
    EXPECT_TRUE(fw::Defaults::standard().boolean(HVAIReadOnlyBrowser::BrowserPreference("kept-1")));
    readIn("kept-1", "/welcome");
    readIn("kept-1", "/remember");
    ASSERT_TRUE(HVAIReadOnlyBrowser::newTabForSession("kept-1"));
    readIn("kept-1", "/b");
    EXPECT_EQ(cookieOf("/b"), "sid=kept");
    readIn("kept-1", "/recall");
    EXPECT_TRUE(SpinUntil([&] { return asked("/ls?v=kept") == 1; }));
    readIn("kept-1", "/attack");
    Spin(1500);
    for (const ServerRequest& r : site.requests()) EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.path.toStdString();
    EXPECT_EQ(cookieOf("/sw.js"), "<none>");
    EXPECT_FALSE(QDir(fw::AppPaths::applicationSupport() + "/HolvaneAI/BrowserStores").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    // Clearing the session empties its website data: a fresh tab carries
    // no login and finds nothing the site stored; the store left behind is
    // marked for removal.
    bool cleared = false;
    HVAIReadOnlyBrowser::clearSession("kept-1", [&] { cleared = true; });
    ASSERT_TRUE(SpinUntil([&] { return cleared; }));
    readIn("kept-1", "/a");
    EXPECT_EQ(cookieOf("/a"), "");
    readIn("kept-1", "/recall");
    EXPECT_TRUE(SpinUntil([&] { return asked("/ls?v=none") == 1; }));
    EXPECT_EQ(asked("/ls?v=kept"), 1);
    int marked = 0;
    for (const QString& name : QDir(stores).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        marked += QFileInfo::exists(stores + "/" + name + "/.retired");
    EXPECT_EQ(marked, 1);
}
