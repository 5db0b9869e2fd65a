/*
 * Runs a real remote service on loopback ports and drives it from both sides: as the phone,
 * through direct calls and the local state map, and as the browser, through curl. The fixture
 * replaces the surroundings of the service with callbacks that read its own fields, so a case
 * changes a field and then tells the service to look again. Service commands take effect on a
 * queue, which is why results are read after settle() or polled with waitFor(). Most cases start
 * the listener, pair for a cookie and a CSRF value, and then check which requests these open. The
 * remaining cases cover TLS, address choice, and background and lock handling.
 */
#include "App/Remote/LBRemoteService.h"

#include "App/Remote/LBRemoteTLS.h"
#include "RemoteTestSupport.h"

#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Defaults.h"
#include <QProcess>
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/System/Application.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace lb;
using namespace remote_test;

namespace {

// Creates missing parent folders first. The assertion leaves just this helper, so a failed open
// marks the test as failed but the caller carries on. The file is flushed and closed when f goes
// out of scope.
void writeFile(const QString& path, const QByteArray& bytes) {
    fw::Files::createDirectories(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Fixture that owns the service and everything its callbacks read. The callbacks capture this, so
// the service must be gone before the other members are.
class Service : public ::testing::Test {
protected:
    void SetUp() override {
        web = dir.filePath("bundle/RemoteWeb");
        writeFile(web + "/index.html", "<html>remote</html>");
        // 120 bytes, the number the HEAD request later expects as Content-Length. There is
        // deliberately no remote.css beside it, which gives the missing-file case its subject.
        writeFile(web + "/remote.js", QByteArray(120, 'j'));
        writeFile(web + "/monaco/editor.js", "plain editor");
        // Holds readable text instead of real gzip data. The body alone then tells which of the
        // two files was served, as curl is not asked to decompress.
        writeFile(web + "/monaco/editor.js.gz", "gzip editor");
        project = dir.filePath("Documents/Tweak");
        writeFile(project + "/Tweak.x", "%hook SpringBoard\n%end\n");
        port = freePort();
        davPort = freePort();
        // Most cases speak plain HTTP to the listener; the TLS case turns it back off.
        fw::Defaults::standard().set("LumbraRemotePlainHTTP", true);
        make();
    }
    // Stops and settles while the object still exists, so that queued work does not outlive it.
    // The defaults are shared by the whole process and have to be removed for the next case. The
    // secret store is not touched here.
    void TearDown() override {
        if (service) {
            service->stop();
            settle(service->queue());
        }
        service.reset();
        fw::Defaults::standard().remove("LumbraRemotePort");
        fw::Defaults::standard().remove("LumbraRemoteDAVPort");
        fw::Defaults::standard().remove("LumbraRemoteNetworkMode");
        fw::Defaults::standard().remove("LumbraRemotePlainHTTP");
    }
    // Builds a service from the current field values without starting it. A case that needs other
    // options can reset the service, change the fields and call this again.
    void make() {
        LBRemoteService::Options options;
        // The device list lives in the temporary folder of the case, so pairings do not carry over
        // to another case.
        options.devicesPath = dir.filePath("support/LumbraRemote/devices.json");
        options.webRoot = web;
        LBRemoteService::Environment env;
        env.appActive = [this] { return active.load(); };
        env.protectedDataAvailable = [this] { return unlocked.load(); };
        env.address = [this] { return address; };
        env.projects = [this] { return QVariantList{QVariantMap{{"id", "P1"}, {"name", "Tweak"}, {"root", project}}}; };
        // An id other than P1 yields no root, which is how a case can name a project that does not
        // exist.
        env.projectRoot = [this](const QString& id) {
            return id == "P1" ? std::optional<QString>(project) : std::nullopt;
        };
        env.screenAwake = [this](bool on) { awake = on; };
        env.releaseAudio = [this] { ++audioReleases; };
        env.acquireAudio = [this] { ++audioLeases; };
        env.audioPlaying = [this] { return audio; };
        service = std::make_unique<LBRemoteService>(options, env);
        settle(service->queue());
    }
    // The start happens asynchronously, so this polls until the state says running. The URL in
    // base also serves as the Origin header of the browser requests.
    void startHTTP() {
        service->setPort(port);
        service->start();
        waitFor([&] { return state().value("state").toString() == "running"; });
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }
    // Settles first, so that commands issued just before are reflected in the map. Reading
    // localState() directly could still show the situation before them.
    QVariantMap state() {
        settle(service->queue());
        return service->localState();
    }
    // Sleeps up to 3000 times 10 ms, about 30 seconds, plus whatever the condition itself costs.
    // The condition runs once more in the assertion, so it must be repeatable. A timeout ends just
    // this helper, and the calling test continues with a recorded failure.
    void waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(condition());
    }
    // Pairs a browser; returns its cookie and CSRF value.
    std::pair<QString, QString> pairBrowser(bool workspace) {
        // The code is taken from the local state, as the user would read it off the phone.
        const QString code = state().value("code").toString();
        const auto reply = curl({"-X", "POST", base + "/api/v1/pair", "-H", "Origin: " + base, "-H",
                                 "Content-Type: application/json", "--data",
                                 QString("{\"code\":\"%1\",\"name\":\"Test\",\"workspace\":%2}").arg(code, workspace ? "true" : "false")});
        EXPECT_EQ(reply.status, 200) << reply.body.constData();
        const QString setCookie = reply.headers.value("set-cookie");
        // The lifetime of 2592000 seconds is 30 days of 86400 seconds. Secure is absent because
        // this helper is used on the plain HTTP listener.
        EXPECT_TRUE(setCookie.endsWith("; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000")) << setCookie.toStdString();
        // Keeps the part before the first semicolon, name=value, which is the form a Cookie
        // request header needs.
        const QString cookie = setCookie.section(';', 0, 0);
        if (workspace) {  // the user confirms the request on the phone
            const QVariantList pending = state().value("pending").toList();
            EXPECT_EQ(pending.size(), 1);
            // value(0) on an empty list gives an empty variant, so a missing request shows up as a
            // failed expectation and not as an out-of-range access.
            service->approve(pending.value(0).toMap().value("id").toString(), true);
            settle(service->queue());
        }
        // The CSRF value is not in the cookie; it is read from the session part of the status
        // reply. State-changing requests have to send it back as a header.
        const auto status = curl({base + "/api/v1/status", "-H", "Cookie: " + cookie});
        const QString csrf = fw::JSON::read(status.body).toMap().value("session").toMap().value("csrf").toString();
        return {cookie, csrf};
    }
    // Gives an empty string when the body is empty, is not JSON or holds no error. An empty result
    // therefore does not prove success, and cases that need that check the status as well.
    static QString code(const CurlReply& r) {
        return fw::JSON::read(r.body).toMap().value("error").toMap().value("code").toString();
    }
    static QString message(const CurlReply& r) {
        return fw::JSON::read(r.body).toMap().value("error").toMap().value("message").toString();
    }

    QTemporaryDir dir;
    QString web, project, base;
    unsigned port = 0, davPort = 0;
    // Atomic because the test thread writes them while the service may read them through its
    // callbacks from another thread.
    std::atomic<bool> active{true}, unlocked{true};
    // Holds the last value the service passed to screenAwake, not a count of calls.
    bool awake = false;
    int audioReleases = 0, audioLeases = 0;
    bool audio = false;
    // Empty stands for a device without a usable network address. Changing it has no effect until
    // the service asks for the address again.
    std::optional<QString> address = QStringLiteral("127.0.0.1");
    // Declared last so that it is destroyed first, while the fields its callbacks refer to still
    // exist.
    std::unique_ptr<LBRemoteService> service;
};

}  // namespace

TEST_F(Service, NothingListensUntilTheUserStartsIt) {
    const QVariantMap s = state();
    EXPECT_EQ(s.value("state").toString(), "stopped");
    EXPECT_EQ(s.value("davState").toString(), "stopped");
    EXPECT_EQ(s.value("enabled").toInt(), 0);
    EXPECT_EQ(s.value("tls").toBool(), false);
    EXPECT_EQ(s.value("lifecycle").toString(), "foreground");
    EXPECT_EQ(s.value("networkMode").toString(), "wifi");
    EXPECT_EQ(s.value("port").toUInt(), 8787u);
    EXPECT_EQ(s.value("davPort").toUInt(), 8788u);
    // Pins the number of keys in the local state. Adding or removing a key means changing this
    // count as well.
    EXPECT_EQ(s.size(), 28);
    // Choosing a port must not open it. The refused connection shows that the listener depends on
    // start().
    service->setPort(port);
    settle(service->queue());
    EXPECT_EQ(connectTo(port), -1);

    active = false;  // start while the app is not active is ignored
    service->start();
    EXPECT_EQ(state().value("state").toString(), "stopped");
}

TEST_F(Service, PortAndCodeCommands) {
    // These are the nearest values outside 1024 to 65535. Both are dropped without changing the
    // port.
    for (unsigned bad : {1023u, 65536u}) service->setPort(bad);
    EXPECT_EQ(state().value("port").toUInt(), 8787u);
    service->setPort(9000);
    EXPECT_EQ(state().value("port").toUInt(), 9000u);
    EXPECT_EQ(fw::Defaults::standard().integer("LumbraRemotePort"), 9000);

    service->setFixedCode("123456");  // while stopped: nothing at all
    EXPECT_FALSE(LBRemoteGetSecret(LBRemoteService::kFixedAccount));

    startHTTP();
    // The port read back is the one startHTTP() set, not the 9000 from before.
    service->setPort(9001);  // ignored while live
    EXPECT_EQ(state().value("port").toUInt(), port);
    EXPECT_EQ(state().value("codeMode").toString(), "random");
    EXPECT_EQ(state().value("code").toString().size(), 8);
    // One digit too few, one too many for the 6 to 12 range, and a right length with a letter in
    // it.
    for (const char* bad : {"12345", "1234567890123", "12345a"}) {
        service->setFixedCode(bad);
        EXPECT_EQ(state().value("error").toString(), QStringLiteral("请输入 6–12 位数字")) << bad;
    }
    service->setFixedCode("987654");
    EXPECT_EQ(state().value("code").toString(), "987654");
    EXPECT_EQ(state().value("codeMode").toString(), "fixed");
    EXPECT_EQ(state().value("error").toString(), "");
    // The fixed code is kept in the secret store, unlike the port, which goes to the defaults.
    EXPECT_EQ(LBRemoteGetSecret(LBRemoteService::kFixedAccount).value_or(""), "987654");

    service->setNetworkMode("local");  // refused while a service is wanted
    EXPECT_EQ(state().value("error").toString(), QStringLiteral("请先关闭 HTTP 与 WebDAV，再切换连接方式"));

    // Going back to a random code also deletes the stored one. Otherwise the old fixed code would
    // still be in the secret store.
    service->rotateCode();
    EXPECT_EQ(state().value("codeMode").toString(), "random");
    EXPECT_FALSE(LBRemoteGetSecret(LBRemoteService::kFixedAccount));
}

TEST_F(Service, StaticFilesAssetsAndHealth) {
    startHTTP();
    const auto index = curl({base + "/"});
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>remote</html>");
    EXPECT_EQ(index.headers.value("content-type"), "text/html; charset=utf-8");

    EXPECT_EQ(code(curl({"-X", "POST", base + "/", "-H", "Origin: " + base})), "method_not_allowed");
    // HEAD must announce the full 120 bytes without sending them.
    const auto head = curl({"-I", base + "/remote.js"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value("content-length"), "120");
    EXPECT_FALSE(head.body.contains("jjjj"));  // curl -I prints the head itself
    const auto missing = curl({base + "/remote.css"});
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(code(missing), "missing_resource");

    const auto gz = curl({base + "/monaco/editor.js", "-H", "Accept-Encoding: gzip, deflate"});
    EXPECT_EQ(gz.body, "gzip editor");
    EXPECT_EQ(gz.headers.value("content-encoding"), "gzip");
    EXPECT_EQ(gz.headers.value("vary"), "Accept-Encoding");
    // With a weight attached, gzip is not recognised as accepted and the plain file is served.
    // That is the cautious choice, since plain content suits any client.
    const auto weighted = curl({base + "/monaco/editor.js", "-H", "Accept-Encoding: gzip;q=1.0"});
    EXPECT_EQ(weighted.body, "plain editor");
    EXPECT_FALSE(weighted.headers.contains("content-encoding"));
    EXPECT_EQ(weighted.headers.value("content-type"), "text/javascript");
    // The curl option keeps "/../" in the path, which curl would otherwise resolve before sending.
    // The server answers 401, as for an unknown path without a session, and does not serve the
    // index page.
    EXPECT_EQ(curl({"--path-as-is", base + "/monaco/../index.html"}).status, 401);

    // Sent without a cookie: health is open to unpaired clients. The exact map comparison keeps
    // further details out of its data.
    const auto health = curl({base + "/health"});
    EXPECT_EQ(fw::JSON::read(health.body).toMap().value("data").toMap(),
              (QVariantMap{{"service", "Lumbra Remote"}, {"state", "running"}}));
}

TEST_F(Service, PairingAndSessionRules) {
    startHTTP();
    const QString pair = base + "/api/v1/pair";
    // These requests get one step further each time: no Origin, then a wrong content type, then
    // valid JSON that is an array and not an object. The differing error codes fix the order of
    // the checks.
    EXPECT_EQ(code(curl({"-X", "POST", pair, "-H", "Content-Type: application/json", "--data", "{}"})), "origin_required");
    EXPECT_EQ(code(curl({"-X", "POST", pair, "-H", "Origin: " + base, "-H", "Content-Type: text/plain", "--data", "{}"})), "json_required");
    EXPECT_EQ(code(curl({"-X", "POST", pair, "-H", "Origin: " + base, "-H", "Content-Type: application/json", "--data", "[]"})), "invalid_json");
    const auto wrong = curl({"-X", "POST", pair, "-H", "Origin: " + base, "-H", "Content-Type: application/json", "--data",
                             "{\"code\":\"x\",\"name\":\"n\"}"});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(code(wrong), "invalid_code");
    // The error reply still carries a data key, so a client can read the same envelope in both
    // cases.
    EXPECT_TRUE(fw::JSON::read(wrong.body).toMap().contains("data"));
    // No content type is given, so curl sends its form default, yet the answer is not
    // json_required. The refusal concerns the content, where secret is a number and not a string.
    EXPECT_EQ(code(curl({"-X", "POST", base + "/api/v1/pair/result", "-H", "Origin: " + base, "--data",
                         "{\"id\":\"a\",\"secret\":5}"})), "invalid_pair");

    // Without a session an unknown path gives 401, and with one it gives 404 further down. An
    // unpaired client thus cannot find out which routes exist.
    const auto unknownNoCookie = curl({base + "/api/v1/nothing"});
    EXPECT_EQ(unknownNoCookie.status, 401);
    EXPECT_EQ(message(unknownNoCookie), QStringLiteral("请先在电脑上配对此浏览器"));

    const auto [cookie, csrf] = pairBrowser(false);
    ASSERT_EQ(csrf.size(), 64);
    EXPECT_EQ(curl({base + "/api/v1/nothing", "-H", "Cookie: " + cookie}).status, 404);
    // The query string is part of the path that is matched, so this is not the status route.
    EXPECT_EQ(code(curl({base + "/api/v1/status?x=1", "-H", "Cookie: " + cookie})), "not_available");
    EXPECT_EQ(code(curl({"-I", base + "/api/v1/status", "-H", "Cookie: " + cookie})), "");  // HEAD: no body
    EXPECT_EQ(curl({base + "/api/v1/events", "-H", "Cookie: " + cookie}).status, 200);

    // Overview-only sessions.
    const auto vuze = curl({base + "/api/v1/vuze/next", "-H", "Cookie: " + cookie});
    EXPECT_EQ(vuze.status, 403);
    EXPECT_EQ(message(vuze), QStringLiteral("VUZE 实时连接需要工作区授权"));
    // Cookie, origin, CSRF header and content type are all in order here, which leaves the missing
    // workspace permission as the reason for the refusal.
    const auto job = curl({"-X", "POST", base + "/api/v1/workspace", "-H", "Cookie: " + cookie, "-H", "Origin: " + base,
                           "-H", "x-lumbra-csrf: " + csrf, "-H", "Content-Type: application/json", "--data", "{}"});
    EXPECT_EQ(message(job), QStringLiteral("当前仅有查看概况权限，请重新配对并在电脑授权工作区"));

    // Logout needs the CSRF header and the origin.
    EXPECT_EQ(code(curl({"-X", "POST", base + "/api/v1/logout", "-H", "Cookie: " + cookie, "-H", "Origin: " + base})), "csrf_rejected");
    // The counterpart of the request before: the CSRF header is there and the Origin is missing.
    // Either one alone is not enough.
    EXPECT_EQ(code(curl({"-X", "POST", base + "/api/v1/logout", "-H", "Cookie: " + cookie, "-H", "x-lumbra-csrf: " + csrf})), "csrf_rejected");
    EXPECT_EQ(code(curl({base + "/api/v1/logout", "-H", "Cookie: " + cookie})), "not_available");
    const auto out = curl({"-X", "POST", base + "/api/v1/logout", "-H", "Cookie: " + cookie, "-H", "Origin: " + base,
                           "-H", "x-lumbra-csrf: " + csrf});
    EXPECT_EQ(out.status, 200);
    // An empty value with Max-Age=0 makes the browser drop its cookie.
    EXPECT_EQ(out.headers.value("set-cookie"), "LumbraRemoteSession=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    // Sends the old cookie again all the same. The session has to be gone on the server, not just
    // in the browser.
    EXPECT_EQ(curl({base + "/api/v1/status", "-H", "Cookie: " + cookie}).status, 401);
}

TEST_F(Service, WorkspaceSessionAndLockedDevice) {
    startHTTP();
    service->setFixedCode("424242");
    const auto [cookie, csrf] = pairBrowser(true);
    const QStringList post{"-X", "POST", "-H", "Cookie: " + cookie, "-H", "Origin: " + base, "-H", "x-lumbra-csrf: " + csrf,
                           "-H", "Content-Type: application/json"};
    // The body has an id and a nonce but no accepted field, which the confirmation in the next
    // case does send.
    EXPECT_EQ(code(curl(post + QStringList{base + "/api/v1/jobs/confirm", "--data", "{\"id\":\"a\",\"nonce\":\"b\"}"})), "invalid_confirmation");
    EXPECT_EQ(code(curl(post + QStringList{base + "/api/v1/jobs/get", "--data", "{}"})), "invalid_job");
    const auto poll = curl({base + "/api/v1/vuze/next", "-H", "Cookie: " + cookie});
    EXPECT_EQ(poll.status, 200);  // no command waits for this device
    EXPECT_EQ(fw::JSON::read(poll.body).toMap().value("data").toMap(), QVariantMap());

    // Changing the flag alone tells the service nothing; refresh() makes it ask its callbacks
    // again.
    unlocked = false;
    service->refresh();
    settle(service->queue());
    EXPECT_EQ(code(curl({base + "/api/v1/events", "-H", "Cookie: " + cookie})), "device_locked");
    // The lock closes the events route, while the status, the page and the health check still
    // answer, so the browser can go on showing what is happening.
    EXPECT_EQ(curl({base + "/api/v1/status", "-H", "Cookie: " + cookie}).status, 200);
    EXPECT_EQ(curl({base + "/"}).status, 200);
    EXPECT_EQ(curl({base + "/health"}).status, 200);
}

// A confirmed step and a download link over the real API, as the browser
// drives them.
TEST_F(Service, JobConfirmationAndDownloadOverHTTP) {
    startHTTP();
    service->setFixedCode("424242");
    const auto [cookie, csrf] = pairBrowser(true);
    QString device;
    // Access and workspace objects are used on the service queue, where the service does its own
    // work. The init-capture is needed because structured bindings could not be captured by name
    // before C++20.
    service->queue().sync([&, c = cookie] {
        // The result is dereferenced unchecked, so the cookie must belong to a live session. The
        // id found here makes this browser the owner of the job and the download below.
        device = service->access().authenticateCookie(c, "LumbraRemoteSession")->value("id").toString();
    });
    const QString file = dir.filePath("out.deb");
    writeFile(file, QByteArray(300000, 'd'));
    QString job, url;
    std::atomic<int> ran{0};
    service->queue().sync([&] {
        job = service->workspace().add("save", "P1", {}, device);
        // The action is stored here and runs once the browser confirms. It refers to local
        // variables, which must outlive the confirming request.
        service->workspace().await(job, {{"summary", "保存"}}, [&] {
            ++ran;
            service->workspace().finish(job, QVariantMap{{"root", "/abs"}, {"path", "a.x"}}, std::nullopt);
        });
        url = service->workspace().registerDownload(file, std::nullopt, device).value("url").toString();
    });
    const QStringList post{"-X", "POST", "-H", "Cookie: " + cookie, "-H", "Origin: " + base, "-H", "x-lumbra-csrf: " + csrf,
                           "-H", "Content-Type: application/json"};
    // Polling the waiting job is how the browser obtains the nonce, and the confirmation must send
    // that same value back.
    const auto polled = curl(post + QStringList{base + "/api/v1/jobs/get", "--data", "{\"id\":\"" + job + "\"}"});
    const QString nonce = fw::JSON::read(polled.body).toMap().value("data").toMap().value("nonce").toString();
    ASSERT_EQ(nonce.size(), 64);
    const auto confirmed = curl(post + QStringList{base + "/api/v1/jobs/confirm", "--data",
                                                   "{\"id\":\"" + job + "\",\"nonce\":\"" + nonce + "\",\"accepted\":true}"});
    EXPECT_EQ(confirmed.status, 200);
    const QVariantMap data = fw::JSON::read(confirmed.body).toMap().value("data").toMap();
    EXPECT_EQ(data.value("state").toString(), "completed");
    // The job finished with a root and a path, but just the path reaches the browser. The absolute
    // folder on the device is stripped from the result.
    EXPECT_EQ(data.value("result").toMap(), (QVariantMap{{"path", "a.x"}}));
    EXPECT_EQ(ran.load(), 1);
    // Repeats the identical confirmation. The nonce is spent and the job is finished, so the
    // action cannot be triggered a second time.
    const auto again = curl(post + QStringList{base + "/api/v1/jobs/confirm", "--data",
                                               "{\"id\":\"" + job + "\",\"nonce\":\"" + nonce + "\",\"accepted\":true}"});
    EXPECT_EQ(again.status, 400);

    const auto fetched = curl({base + url, "-H", "Cookie: " + cookie});
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body.size(), 300000);
    EXPECT_EQ(fetched.headers.value("content-disposition"), "attachment");
    // The link is no pass by itself: the URL that just worked is refused without the cookie.
    EXPECT_EQ(curl({base + url}).status, 401);
}

TEST_F(Service, StopClosesTheListenerAndResetsTheCode) {
    startHTTP();
    EXPECT_TRUE(awake);
    // The count may already be above zero after the start, so the check below compares against
    // this value and not against zero.
    const int releases = audioReleases;
    service->stop();
    const QVariantMap s = state();
    EXPECT_EQ(s.value("state").toString(), "stopped");
    EXPECT_EQ(s.value("code").toString(), "");
    // A result of -1 means that the connection was refused, so the socket is really closed and not
    // merely reported as stopped.
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_FALSE(awake);
    EXPECT_GT(audioReleases, releases);
    bool logged = false;
    for (const QVariant& e : s.value("logs").toList()) logged |= e.toMap().value("event") == "server_stopped";
    EXPECT_TRUE(logged);
}

TEST_F(Service, StartFailsWithoutAnAddressAndWhenThePortIsTaken) {
    // Another listener already holds the port.
    fw::SerialQueue other("test.remote.other");
    // A second listener of the same kind, on a queue of its own, so that it does not depend on the
    // service under test.
    auto blocker = LBRemoteHTTP::create(other);
    other.sync([&] { blocker->startAddress("127.0.0.1", port); });
    service->setPort(port);
    service->start();
    waitFor([&] { return state().value("state").toString() == "failed"; });
    EXPECT_EQ(state().value("error").toString(), QStringLiteral("监听失败，请检查端口占用及本地网络权限"));
    // Stopped on its own queue and before the end of the scope, while both the queue and the
    // listener still exist.
    other.sync([&] { blocker->stop(); });
}

TEST_F(Service, AddressChangeStopsEverything) {
    startHTTP();
    service->setWebDAVPort(davPort);
    service->startWebDAVProject("P1", false);
    waitFor([&] { return state().value("davState").toString() == "running"; });
    // Only the callback's answer changes; the interface stays as it was. The service notices when
    // refresh() compares the addresses.
    address = QStringLiteral("127.0.0.2");
    service->refresh();
    const QVariantMap s = state();
    EXPECT_EQ(s.value("state").toString(), "stopped");
    EXPECT_EQ(s.value("davState").toString(), "stopped");
    // The wish to run is cleared too, so the service does not come back by itself on the new
    // address. The user has to start it again.
    EXPECT_EQ(s.value("enabled").toInt(), 0);
    EXPECT_EQ(s.value("error").toString(), QStringLiteral("网络地址已变化，请重新开启服务"));
    EXPECT_EQ(s.value("address").toString(), "127.0.0.2");
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_EQ(connectTo(davPort), -1);
}

TEST_F(Service, RefusedStarts) {
    // A WebDAV refusal is reported in davError and leaves the state at stopped. The browser
    // service below instead goes to failed and uses error.
    service->startWebDAVProject("unknown", false);
    EXPECT_EQ(state().value("davError").toString(),
              QStringLiteral("请选择存在的内部项目；局域网模式需连接 Wi-Fi，本机模式无需 Wi-Fi"));
    EXPECT_EQ(state().value("davState").toString(), "stopped");
    address.reset();
    service->start();
    EXPECT_EQ(state().value("state").toString(), "failed");
    EXPECT_EQ(state().value("error").toString(), QStringLiteral("请连接提供私有 IPv4 的 Wi-Fi，或切换到仅本机模式"));
}

TEST_F(Service, BrowserListenerServesHTTPSUnlessThePlainSettingIsOn) {
    // The service was built while the setting was on, so this also shows that the choice between
    // TLS and plain HTTP is not fixed at construction.
    fw::Defaults::standard().remove("LumbraRemotePlainHTTP");
    service->setPort(port);
    service->start();
    waitFor([&] { return state().value("state").toString() == "running"; });
    const QVariantMap s = state();
    EXPECT_EQ(s.value("url").toString(), QStringLiteral("https://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(s.value("tls").toBool());
    EXPECT_FALSE(s.value("plainHTTP").toBool());
    // The fingerprint the phone shows is the one of the certificate served.
    QProcess p;
    p.start("bash", {"-c", QStringLiteral("openssl s_client -connect 127.0.0.1:%1 </dev/null 2>/dev/null | "
                                          "openssl x509 -noout -fingerprint -sha256").arg(port)});
    ASSERT_TRUE(p.waitForFinished(20000));
    // The openssl output has the form name=fingerprint, and the part after the equals sign is
    // kept.
    const QString served = QString::fromLatin1(p.readAllStandardOutput()).trimmed().section('=', 1);
    EXPECT_EQ(served, s.value("fingerprint").toString());
    // A SHA-256 digest has 32 bytes: 64 hex digits plus 31 separating colons make 95 characters.
    EXPECT_EQ(served.size(), 95);
    // The -k option skips certificate verification in curl. The fingerprint comparison above is
    // what ties the certificate to the phone.
    EXPECT_EQ(curl({"-k", s.value("url").toString() + "/health"}).status, 200);
    // A plain HTTP request to the TLS port must not get a normal answer. The test does not fix how
    // it fails.
    EXPECT_NE(curl({QStringLiteral("http://127.0.0.1:%1/health").arg(port)}).status, 200);
    // Over HTTPS the session cookie never goes out in the clear: Secure, and
    // the "__Host-" prefix binds it to this secure origin.
    const QString url = s.value("url").toString();
    const auto paired = curl({"-k", "-X", "POST", url + "/api/v1/pair", "-H", "Origin: " + url, "-H",
                              "Content-Type: application/json", "--data",
                              QString("{\"code\":\"%1\",\"name\":\"TLS\"}").arg(s.value("code").toString())});
    ASSERT_EQ(paired.status, 200) << paired.body.constData();
    const QString setCookie = paired.headers.value("set-cookie");
    EXPECT_TRUE(setCookie.startsWith("__Host-LumbraRemoteSession=")) << setCookie.toStdString();
    EXPECT_TRUE(setCookie.endsWith("; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000")) << setCookie.toStdString();
    EXPECT_EQ(curl({"-k", url + "/api/v1/status", "-H", "Cookie: " + setCookie.section(';', 0, 0)}).status, 200);
    // The plain name is no session on the TLS listener.
    EXPECT_EQ(curl({"-k", url + "/api/v1/status", "-H",
                    "Cookie: LumbraRemoteSession=" + setCookie.section(';', 0, 0).section('=', 1)}).status, 401);

    // Switching to plain HTTP is refused while the service runs, then allowed.
    service->setPlainHTTP(true);
    // The refusal shows in two ways: the setting is unchanged and an error text is set. After
    // stop() the same call goes through.
    EXPECT_FALSE(state().value("plainHTTP").toBool());
    EXPECT_FALSE(state().value("error").toString().isEmpty());
    service->stop();
    service->setPlainHTTP(true);
    service->start();
    waitFor([&] { return state().value("state").toString() == "running"; });
    EXPECT_FALSE(state().value("tls").toBool());
    // Without TLS there is no certificate to compare, so no fingerprint may be shown.
    EXPECT_TRUE(state().value("fingerprint").toString().isEmpty());
    EXPECT_EQ(curl({QStringLiteral("http://127.0.0.1:%1/health").arg(port)}).status, 200);
}

// The bundle's browser app over HTTPS: the page and its scripts, then what
// its script does: pair, wait for the phone's answer, list the projects.
TEST_F(Service, BundleWebAppPairsAndListsProjectsOverHTTPS) {
    // The fixture's service was built on the small test folder. It is dropped and built again so
    // that the changed web root takes effect.
    service.reset();
    web.clear();  // the bundle's own RemoteWeb folder
    fw::Defaults::standard().remove("LumbraRemotePlainHTTP");
    make();
    service->setPort(port);
    service->start();
    waitFor([&] { return state().value("state").toString() == "running"; });
    service->rotateCode();  // a random code, whatever an earlier case stored
    // Taken from the service rather than put together here, so the Origin header matches the HTTPS
    // address it reports.
    base = state().value("url").toString();
    ASSERT_TRUE(base.startsWith("https://"));
    ASSERT_EQ(state().value("codeMode").toString(), "random");
    const auto page = curl({"-k", base + "/"});
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.headers.value("content-type").startsWith("text/html"));
    EXPECT_TRUE(page.body.contains("<script src=\"/remote.js\""));
    for (const char* asset : {"/remote.js", "/remote.css"}) EXPECT_EQ(curl({"-k", base + asset}).status, 200) << asset;
    // The app's own icon and the scripts bundled from npm packages.
    const auto icon = curl({"-k", base + "/app-icon.png"});
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.headers.value("content-type"), "image/png");
    // The first six bytes of the PNG signature, which show that an image was sent and not an error
    // page with an image type.
    EXPECT_TRUE(icon.body.startsWith("\x89PNG\r\n"));
    const auto highlighter = curl({"-k", base + "/highlight.js"});
    EXPECT_EQ(highlighter.status, 200);
    EXPECT_TRUE(highlighter.body.contains("hljs")) << highlighter.body.left(200).constData();
    const auto fit = curl({"-k", base + "/terminal/addon-fit.js"});
    EXPECT_EQ(fit.status, 200);
    EXPECT_TRUE(fit.body.contains("FitAddon")) << fit.body.left(200).constData();

    const QStringList json{"-k", "-H", "Origin: " + base, "-H", "Content-Type: application/json"};
    const QString pin = state().value("code").toString();
    // The request asks for workspace access, but the reply still grants overview:read. The wider
    // permission waits for the answer on the phone.
    const auto paired = curl(json + QStringList{"-X", "POST", base + "/api/v1/pair", "--data",
                                                QString("{\"code\":\"%1\",\"name\":\"Web\",\"workspace\":true}").arg(pin)});
    ASSERT_EQ(paired.status, 200) << paired.body.constData();
    EXPECT_EQ(fw::JSON::read(paired.body).toMap().value("data").toMap().value("permission").toString(), "overview:read");
    // The code served one pairing.
    EXPECT_EQ(code(curl(json + QStringList{"-X", "POST", base + "/api/v1/pair", "--data",
                                           QString("{\"code\":\"%1\",\"name\":\"Again\"}").arg(pin)})), "invalid_code");
    const QString cookie = paired.headers.value("set-cookie").section(';', 0, 0);
    const auto status = curl({"-k", base + "/api/v1/status", "-H", "Cookie: " + cookie});
    const QString csrf = fw::JSON::read(status.body).toMap().value("session").toMap().value("csrf").toString();
    const QStringList post = json + QStringList{"-H", "Cookie: " + cookie, "-H", "x-lumbra-csrf: " + csrf, "-X", "POST"};
    const QString list = R"({"action":"projects"})";
    // The same request is sent again after the approval, so the permission is the one thing that
    // differs between this refusal and the later success.
    EXPECT_EQ(code(curl(post + QStringList{base + "/api/v1/workspace", "--data", list})), "workspace_required");

    const QVariantList pending = state().value("pending").toList();
    ASSERT_EQ(pending.size(), 1);
    // Approval upgrades the existing session. The cookie and the CSRF value in post stay valid,
    // and no second pairing is needed.
    service->approve(pending[0].toMap().value("id").toString(), true);
    settle(service->queue());
    const auto submitted = curl(post + QStringList{base + "/api/v1/workspace", "--data", list});
    ASSERT_EQ(submitted.status, 200) << submitted.body.constData();
    const QString id = fw::JSON::read(submitted.body).toMap().value("data").toMap().value("id").toString();
    QVariantMap view;
    // Submitting returns just a job id, so the result has to be polled. Each round settles first,
    // because work waiting on the main queue runs when this thread drains it. The last reply stays
    // in view for the checks below.
    waitFor([&] {
        settle(service->queue());
        view = fw::JSON::read(curl(post + QStringList{base + "/api/v1/jobs/get", "--data", QString("{\"id\":\"%1\"}").arg(id)}).body)
                   .toMap().value("data").toMap();
        return view.value("state").toString() == "completed";
    });
    const QVariantList projects = view.value("result").toMap().value("projects").toList();
    ASSERT_EQ(projects.size(), 1);
    // The environment also supplied a root for this project. The exact comparison fails if it
    // appears in the result.
    EXPECT_EQ(projects[0].toMap(), (QVariantMap{{"id", "P1"}, {"name", "Tweak"}}));  // no folder shown
    EXPECT_FALSE(submitted.body.contains(project.toUtf8()));
}

// Checks which interface addresses may be used. Private and link-local addresses on en, wlan and
// eth interfaces pass if the interface is up; a public address, a Docker bridge and the loopback
// do not.
TEST(RemoteAddressChoice, InterfaceRules) {
    const struct {
        const char *address, *name;
        bool up, allowed;
    } cases[] = {
        {"192.168.1.5", "en0", true, true},   {"169.254.3.4", "en0", true, true},
        {"8.8.8.8", "en0", true, false},      {"192.168.1.5", "en0", false, false},
        {"192.168.1.5", "wlan0", true, true}, {"10.0.0.2", "eth0", true, true},
        {"192.168.1.5", "docker0", true, false}, {"127.0.0.1", "lo", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LBRemoteInterfaceAllowed(c.address, c.name, c.up), c.allowed) << c.address << " " << c.name;
    EXPECT_EQ(LBRemoteSelectedMode("local"), "local");
    // The comparison is case-sensitive, and a value that is not recognised falls back to wifi.
    EXPECT_EQ(LBRemoteSelectedMode("LOCAL"), "wifi");
    fw::Defaults::standard().set("LumbraRemoteNetworkMode", QString("local"));
    // In local mode the loopback address is returned, although the interface table above rejects
    // it.
    EXPECT_EQ(WiFiAddress().value_or(""), "127.0.0.1");
    // This test has no fixture to clean up after it, and a leftover local mode would affect later
    // cases in the same process.
    fw::Defaults::standard().remove("LumbraRemoteNetworkMode");
}

// Leaving the app keeps the listener alive on a background task; its expiry
// suspends the wanted listeners, and coming back starts them again on the
// same address and port. A playing audio keep-alive carries them past the task.
TEST_F(Service, BackgroundTaskAudioKeepAliveAndReturningToTheApp) {
    auto& app = fw::sys::Application::shared();
    // The flag is set before the state change, so that a service reacting to the change already
    // sees an inactive app when it asks.
    auto leave = [&] {
        active = false;
        app.setState(fw::sys::Application::State::Background);
        settle(service->queue());
    };
    auto back = [&] {
        active = true;
        app.setState(fw::sys::Application::State::Active);
        settle(service->queue());
    };
    leave();  // nothing running: no lease, no task
    EXPECT_EQ(audioLeases, 0);
    EXPECT_TRUE(app.activeBackgroundTasks().isEmpty());
    back();

    startHTTP();
    leave();
    EXPECT_EQ(audioLeases, 1);
    // Exactly one background task may be held. Its end is what the grace period depends on.
    EXPECT_EQ(app.activeBackgroundTasks(), QStringList{"Lumbra Remote transfer"});
    EXPECT_EQ(state().value("lifecycle").toString(), "background_grace");
    EXPECT_EQ(curl({base + "/health"}).status, 200);

    app.expireBackgroundTasks();
    settle(service->queue());
    EXPECT_EQ(state().value("lifecycle").toString(), "suspended");
    EXPECT_EQ(state().value("state").toString(), "suspended");
    // Status 0 is the default of the reply record: curl received no HTTP response at all.
    EXPECT_EQ(curl({base + "/health"}).status, 0);  // nothing listens

    back();
    // No start() is called here. The service remembers that it was wanted, and the request to the
    // old base below shows that it uses the same address and port.
    waitFor([&] { return state().value("state").toString() == "running"; });
    EXPECT_EQ(state().value("lifecycle").toString(), "foreground");
    EXPECT_EQ(curl({base + "/health"}).status, 200);
    EXPECT_TRUE(app.activeBackgroundTasks().isEmpty());

    // With the keep-alive playing the task's end changes nothing; when the
    // audio stops while the task is held, the grace takes over.
    audio = true;
    leave();
    EXPECT_EQ(state().value("lifecycle").toString(), "background_audio");
    audio = false;
    // The audio flag is merely what the callback returns. The notification is what makes the
    // service ask again and move to the grace period.
    fw::NotificationCenter::defaultCenter().post("HVAIAudioBackgroundStateChanged");
    settle(service->queue());
    EXPECT_EQ(state().value("lifecycle").toString(), "background_grace");
    audio = true;
    // No notification was posted after the audio came back, so the service has to ask about it at
    // expiry. Otherwise it would suspend as it did earlier.
    app.expireBackgroundTasks();
    settle(service->queue());
    EXPECT_EQ(state().value("lifecycle").toString(), "background_audio");
    EXPECT_EQ(state().value("state").toString(), "running");
    back();
    EXPECT_EQ(state().value("lifecycle").toString(), "foreground");

    // Protected data locked: the listener keeps running, the API answers 423.
    service->protectedChanged(true);
    settle(service->queue());
    // Sent without a cookie, yet the answer is about the lock and not the missing session, so the
    // lock is checked first.
    EXPECT_EQ(code(curl({base + "/api/v1/events"})), "device_locked");
    service->protectedChanged(false);
    settle(service->queue());
    // Without a cookie the request still fails, but for another reason. Just the disappearance of
    // the lock error is checked.
    EXPECT_NE(code(curl({base + "/api/v1/events"})), "device_locked");
    // The application object is shared by the whole process, so its state and tasks must not leak
    // into later cases.
    app.resetForTesting();
}
