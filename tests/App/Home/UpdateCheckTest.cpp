/*
 * Tests the update check at two levels. The plain cases pass version strings, page text and
 * navigation actions straight to the functions that judge them; the fixture cases run the whole
 * check over HTTPS against a loopback server, up to the alerts a user sees. LUMBRA_RELEASE_PAGE
 * ties the two together: it names the release page the code works from, so a case sets it before
 * calling in and points it away from the server afterwards. LBAppUpdate::shared() lives as long as
 * the process and lets a second caller join a running check, so one check has to finish before the
 * next page is set.
 */
#include "HomeFixture.h"

#include "App/Home/LBAppUpdate.h"
#include "App/Home/LBUpdateWebsite.h"
#include "App/Home/TessaryAbout.h"

#include "tests/support/LoopbackServer.h"


using namespace fw::ui;

namespace {

QTemporaryDir* certs = nullptr;

QByteArray page(const QByteArray& links) { return "<html><body>" + links + "</body></html>"; }

}  // namespace

class UpdateCheckTest : public HomeTest {
protected:
    static void SetUpTestSuite() {
        // The client must know this CA before the first request, because the loopback server's
        // certificate comes from the same directory and not from a public issuer.
        certs = fwtest::LoopbackCertificates();
        fw::HttpClient::shared().setDefaultExtraCAFile(certs->filePath("ca.pem"));
    }
    static void TearDownTestSuite() { fw::HttpClient::shared().setDefaultExtraCAFile({}); }
    void SetUp() override {
        HomeTest::SetUp();
        // Keeps the launch's own silent check out of these cases.
        LBAppUpdateOnLaunch(nullptr);
        server = std::make_unique<fwtest::LoopbackServer>(
            [this](fwtest::Connection& c) {
                fwtest::ServerRequest r;
                if (!c.readRequest(&r)) return;
                server->record(r);
                const QByteArray base = "https://127.0.0.1:" + QByteArray::number(server->port());
                if (r.path == "/") {
                    // Both links carry the same version, 9.1 and 9.1.0, so a case can tell which
                    // one is kept. The second also varies letter case, quoting and attributes.
                    c.respond(200, page("<a href='/downloads/Lumbra-9.1-build7.ipa'>a</a>"
                                        "<A class=x HREF=\"/downloads/Lumbra-9.1.0-unsigned.ipa\">b</A>"),
                              "text/html");
                } else if (r.path == "/moved") {
                    // Same server and port under another host name, so the redirect changes
                    // nothing but the host.
                    c.respond(302, "", {{"Location", "https://localhost:" + QByteArray::number(server->port()) + "/"}});
                } else if (r.path == "/exact" || r.path == "/over") {
                    QByteArray body = page("<a href='/downloads/Lumbra-2.0.ipa'>x</a>");
                    // Pads with spaces to 2,097,152 bytes for /exact and one more for /over. The
                    // link stands before the padding, so /exact still yields version 2.0.
                    body += QByteArray(2 * 1024 * 1024 - body.size() + (r.path == "/over" ? 1 : 0), ' ');
                    // Without a length header the client can notice the excess only by counting
                    // what arrives; closing the connection marks the end of the body.
                    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);  // no announced length
                } else {
                    c.respond(404, "");
                }
            },
            certs->filePath("server.pem"), certs->filePath("server.key"));
        // Comes after the server is built, since the URL contains its port.
        setPage("/");
    }
    void TearDown() override {
        HomeTest::TearDown();
        server.reset();
        qputenv("LUMBRA_RELEASE_PAGE", "https://127.0.0.1:9/");
    }
    void setPage(const QString& path) { qputenv("LUMBRA_RELEASE_PAGE", server->url(path).toString().toUtf8()); }
    // done tells a check that never answered from one that answered with an error; release is
    // empty in both.
    struct Outcome {
        bool done = false;
        std::optional<QVariantMap> release;
        fw::Error error;
    };
    Outcome runCheck() {
        // The callback shares ownership, so an answer arriving after the wait has timed out writes
        // to live memory and not to a finished stack frame.
        auto outcome = std::make_shared<Outcome>();
        LBAppUpdate::shared().check([outcome](std::optional<QVariantMap> r, fw::Error e) {
            outcome->done = true;
            outcome->release = r;
            outcome->error = e;
        });
        EXPECT_TRUE(SpinUntil([&] { return outcome->done; }, 15000));
        return *outcome;
    }
    std::unique_ptr<fwtest::LoopbackServer> server;
};

TEST(UpdateVersions, ValidAndNewer) {
    for (const char* v : {"1.2", "1.2.3.4", "0.10"}) EXPECT_TRUE(ValidVersion(QString(v))) << v;
    for (const char* v : {"1", "1.2.3.4.5", "1.a", "", " 1.2"}) EXPECT_FALSE(ValidVersion(QString(v))) << v;
    // A number is refused even though it would print as 1.2: the value has to be a string.
    EXPECT_FALSE(ValidVersion(QVariant(1.2)));
    // Builds "1." followed by 39 ones: two numeric parts, so the shape is right and the size of 41
    // characters is what gets it refused.
    EXPECT_FALSE(ValidVersion(QString(41, QChar('1')).replace(1, 1, ".")));
    struct Case { const char* a; const char* b; bool newer; };
    // Parts compare as numbers, so 1.10 beats 1.9, and a missing part counts as zero, so 1.2
    // equals 1.2.0. "2" and "1.0.0.0.1" have too few and too many parts, and an invalid version is
    // not newer, even where its number is larger.
    const Case cases[] = {{"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.10", "1.9", true},
                          {"1.9", "1.10", false},  {"2", "1.0", false},     {"1.0", "1.0.0.0.1", false},
                          {"1.2.1", "1.2", true}};
    for (const Case& c : cases) EXPECT_EQ(LBAppVersionIsNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateVersions, PageReaderKeepsToTheReleaseSite) {
    qputenv("LUMBRA_RELEASE_PAGE", "https://Releases.Example.org/");
    const QUrl pageURL("https://releases.example.org/get/");
    // The five links up to 9.4 fail on host, port, credentials, path and scheme in turn. Each has
    // a higher version than 1.5, so accepting one by mistake would change the result. Of the two
    // 1.5 links the earlier is kept.
    const QString html = QStringLiteral(
        "<a href=\"https://other.example.org/downloads/Lumbra-9.0.ipa\">"
        "<a href=\"https://releases.example.org:8443/downloads/Lumbra-9.1.ipa\">"
        "<a href=\"https://u:p@releases.example.org/downloads/Lumbra-9.2.ipa\">"
        "<a href=\"/files/Lumbra-9.3.ipa\"><a href=\"http://releases.example.org/downloads/Lumbra-9.4.ipa\">"
        "<a href='../downloads/Lumbra-1.5.ipa?x=1&amp;y=2'><a title=x href=\"/downloads/Lumbra-1.5-build2.ipa\">"
        "<a href=\"/downloads/Lumbra-1.4.ipa\"><a href=\"/downloads/Other-3.0.ipa\">");
    fw::Error error;
    const auto release = LBAppUpdateFromHTML(html, pageURL, &error);
    ASSERT_TRUE(release) << error.message.toStdString();
    EXPECT_EQ(release->value("version").toString(), QString("1.5"));
    // The relative link resolves against /get/ to /downloads/, and the &amp; of the markup has
    // become a plain & in the query.
    EXPECT_EQ(release->value("ipaURL").toString(), QString("https://releases.example.org/downloads/Lumbra-1.5.ipa?x=1&y=2"));
    EXPECT_EQ(QUrl(release->value("website").toString()), QUrl("https://releases.example.org/"));

    EXPECT_FALSE(LBAppUpdateFromHTML(html, QUrl("https://evil.example.org/"), &error));
    EXPECT_EQ(error.message, QString("更新来源不是 releases.example.org。"));
    EXPECT_EQ(error.domain, QString("Lumbra.Update"));
    EXPECT_FALSE(LBAppUpdateFromHTML("<a href=\"/downloads/x.zip\">", pageURL, &error));
    EXPECT_EQ(error.message, QString("官网暂未提供可识别的 Lumbra IPA 版本，请稍后重试。"));
    qputenv("LUMBRA_RELEASE_PAGE", "https://127.0.0.1:9/");
}

TEST(UpdateVersions, WebsitePolicy) {
    qputenv("LUMBRA_RELEASE_PAGE", "https://releases.example.org/");
    struct Case { const char* url; bool main; bool link; fw::web::Policy policy; bool system; };
    using fw::web::Policy;
    // A refused address reaches the system only when a link was pressed on it: the same package
    // goes out when clicked and is dropped when a script or redirect leads there. A package on
    // another host and an itms-services address are dropped even when clicked, while a foreign
    // page inside a frame may load.
    const Case cases[] = {
        {"https://releases.example.org/get", true, true, Policy::Allow, false},
        {"http://releases.example.org/get", true, true, Policy::Cancel, true},
        {"https://other.example.org/", true, false, Policy::Cancel, false},
        {"https://other.example.org/frame", false, false, Policy::Allow, false},
        {"https://releases.example.org/downloads/Lumbra-2.0.IPA", true, true, Policy::Cancel, true},
        {"https://releases.example.org/downloads/Lumbra-2.0.ipa", true, false, Policy::Cancel, false},
        {"https://other.example.org/Lumbra-2.0.ipa", true, true, Policy::Cancel, false},
        {"itms-services://?action=download", true, true, Policy::Cancel, false},
    };
    for (const Case& c : cases) {
        fw::web::NavigationAction action;
        action.url = QUrl(c.url);
        action.mainFrame = c.main;
        action.linkActivated = c.link;
        // Starts as true so that a call which leaves the flag untouched fails the rows expecting
        // false.
        bool system = true;
        EXPECT_EQ(LBUpdateWebsitePolicy(action, &system), c.policy) << c.url;
        EXPECT_EQ(system, c.system) << c.url;
    }
    qputenv("LUMBRA_RELEASE_PAGE", "https://127.0.0.1:9/");
}

TEST_F(UpdateCheckTest, OneRequestServesEveryCallerAndLimitsHold) {
    int answered = 0;
    // This check is still open when runCheck starts another. Both must be answered from one
    // request, which the request count below confirms.
    LBAppUpdate::shared().check([&](std::optional<QVariantMap> r, fw::Error) { answered += r ? 1 : 0; });
    const Outcome outcome = runCheck();
    EXPECT_EQ(answered, 1) << outcome.error.message.toStdString();
    ASSERT_TRUE(outcome.release) << outcome.error.message.toStdString();
    EXPECT_EQ(outcome.release->value("version").toString(), QString("9.1"));  // 9.1.0 is not newer: the first wins
    EXPECT_TRUE(outcome.release->value("ipaURL").toString().endsWith("/downloads/Lumbra-9.1-build7.ipa"));
    EXPECT_EQ(server->requests().size(), 1u);

    struct Case { const char* path; const char* error; };
    // A null error marks the row that must succeed. It comes last, which also shows that failed
    // checks do not block a later one.
    const Case cases[] = {{"/moved", "官网更新检测暂不可用，请稍后重试。"},
                          {"/missing", "官网更新检测暂不可用，请稍后重试。"},
                          {"/over", "官网响应过大，已停止更新检测。"},
                          {"/exact", nullptr}};
    for (const Case& c : cases) {
        setPage(c.path);
        const Outcome o = runCheck();
        if (c.error) {
            EXPECT_FALSE(o.release) << c.path;
            EXPECT_EQ(o.error.message, QString(c.error)) << c.path;
        } else {
            ASSERT_TRUE(o.release) << c.path << o.error.message.toStdString();
            EXPECT_EQ(o.release->value("version").toString(), QString("2.0"));
        }
    }
}

TEST_F(UpdateCheckTest, AboutPageOffersTheReleaseAndIgnoringSilencesOnlyTheLaunchCheck) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    auto* about = qobject_cast<TessaryAbout*>(openRow(hub, "about"));
    ASSERT_TRUE(about);
    Spin(20);
    EXPECT_EQ(about->tableView()->lastCell({0, 0})->accessibilityIdentifier, QString("about.checkUpdate"));
    EXPECT_EQ(about->tableView()->lastCell({0, 0})->detail, QString("0.1（1） · 发布版 · 点击检测更新"));
    about->tableView()->tapRow({0, 0});
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("正在检测更新"));
    EXPECT_EQ(presenter->top()->message, QString("正在读取 127.0.0.1 官网版本…"));
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() && presenter->top()->title == QString("发现新版本"); }, 15000));
    EXPECT_EQ(presenter->top()->message, QString("当前 0.1 · 官网 9.1\n前往官网后展开获取界面，不会自动下载。"));
    EXPECT_EQ(presenter->top()->actions, (QStringList{"更新", "忽略此版本", "稍后"}));
    shot("update-offer");
    ASSERT_TRUE(presenter->tap("忽略此版本"));
    EXPECT_EQ(ShellDefaultsValue("LumbraIgnoredUpdateVersion").toString(), QString("9.1"));

    const QVariantMap release{{"version", "9.1"}};
    // The last argument is true for a check the user asked for. Ignoring 9.1 silences it for
    // automatic checks alone, 9.2 is offered again, and 0.1.0 equals the installed 0.1, so even a
    // manual check does not offer it.
    EXPECT_FALSE(LBAppUpdate::shared().shouldOfferRelease(release, "0.1", false));
    EXPECT_TRUE(LBAppUpdate::shared().shouldOfferRelease(release, "0.1", true));
    EXPECT_TRUE(LBAppUpdate::shared().shouldOfferRelease({{"version", "9.2"}}, "0.1", false));
    EXPECT_FALSE(LBAppUpdate::shared().shouldOfferRelease({{"version", "0.1.0"}}, "0.1", true));

    // An automatic check of the ignored version shows nothing.
    const int before = presenter->count();
    LBAppUpdatePresent(about, false);
    ASSERT_TRUE(SpinUntil([&] { return !LBAppUpdate::shared().checking(); }, 15000));
    // The check ending does not prove that its alert has been shown, so a wrong one gets time to
    // appear before the count is compared.
    Spin(50);
    EXPECT_EQ(presenter->count(), before);

    // A manual check whose progress alert the user closed shows no result.
    about->tableView()->tapRow({0, 0});
    ASSERT_TRUE(presenter->tap("稍后"));
    ASSERT_TRUE(SpinUntil([&] { return !LBAppUpdate::shared().checking(); }, 15000));
    Spin(50);
    // The one added alert is the progress alert itself; a result shown after it was closed would
    // make two.
    EXPECT_EQ(presenter->count(), before + 1);

}

TEST_F(UpdateCheckTest, AFailedManualCheckSaysWhy) {
    // The server answers this path with 404, and the alert must carry the same message the check
    // reports to its callers.
    setPage("/missing");
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    auto* about = qobject_cast<TessaryAbout*>(openRow(hub, "about"));
    ASSERT_TRUE(about);
    about->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() && presenter->top()->title == QString("检测更新失败"); }, 15000));
    EXPECT_EQ(presenter->top()->message, QString("官网更新检测暂不可用，请稍后重试。"));
    EXPECT_EQ(presenter->top()->actions, QStringList{"好"});
}
