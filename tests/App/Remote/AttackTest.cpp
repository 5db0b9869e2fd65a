// The remote server as an attacker on the same network meets it: the real
// service on loopback with its default TLS listeners (browser API and
// WebDAV), driven with curl and a raw TLS client. Every route without a
// session or with a forged or expired one, a wrong CSRF header, another
// origin; path traversal through every path-taking action and WebDAV
// method; oversized and malformed requests; a flood of connections and a
// slow client. The app keeps answering, nothing outside the shared project
// is read or written, and the audit log holds the refusals.
#include "App/Remote/LBRemoteService.h"

#include "RemoteTestSupport.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace lb;
using namespace remote_test;

namespace {

const QByteArray kSecret = "TOP SECRET OUTSIDE THE PROJECT";

// One TLS connection spoken by hand: for requests curl would not send.
class TlsClient {
public:
    explicit TlsClient(unsigned port, const char* source = nullptr) {
        fd_ = connectTo(port, source);
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (fd_ < 0 || !ctx_) return;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
        if (!ok_) ERR_clear_error();
    }
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    bool write(const QByteArray& bytes) {
        return ok_ && SSL_write(ssl_, bytes.constData(), int(bytes.size())) == int(bytes.size());
    }
    // Everything until the server closes (or the socket's 10 s time-out).
    QByteArray readAll() {
        QByteArray out;
        char buffer[16384];
        while (ok_) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, n);
        }
        ERR_clear_error();
        return out;
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

QByteArray tlsExchange(unsigned port, const QByteArray& bytes) {
    TlsClient client(port);
    if (!client.ok()) return "handshake failed";
    client.write(bytes);
    return client.readAll();
}

// Names and SHA-256 of every entry below a folder.
QMap<QString, QByteArray> treeOf(const QString& root) {
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path),
                   QFileInfo(path).isFile() ? QCryptographicHash::hash(fw::Files::readFile(path), QCryptographicHash::Sha256) : "");
    }
    return out;
}

class Attack : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server cut
        fw::Defaults::standard().remove("LumbraRemotePlainHTTP");  // the shipped setting: TLS
        home = fw::AppPaths::containerRoot();
        outside = home + "/outside";
        ASSERT_TRUE(fw::Files::createDirectories(outside));
        ASSERT_TRUE(fw::Files::writeAtomically(outside + "/secret.txt", kSecret + "\n"));
        project = fw::Files::resolvingSymlinksInPath(fw::AppPaths::documents()) + "/Projects/Tweak";
        ASSERT_TRUE(fw::Files::createDirectories(project + "/Sources"));
        ASSERT_TRUE(fw::Files::writeAtomically(project + "/Sources/Tweak.x", "%hook SpringBoard\n%end\n"));
        // Links inside the project that lead out of it.
        ASSERT_TRUE(QFile::link(outside, project + "/escape"));
        ASSERT_TRUE(QFile::link(outside + "/secret.txt", project + "/secret-link.txt"));
        before = treeOf(outside);

        LBRemoteService::Options options;
        options.devicesPath = home + "/Library/Application Support/LumbraRemote/devices.json";
        options.webRoot = dir.filePath("web");
        ASSERT_TRUE(fw::Files::createDirectories(options.webRoot));
        ASSERT_TRUE(fw::Files::writeAtomically(options.webRoot + "/index.html", "<html>remote</html>"));
        LBRemoteService::Environment env;
        env.appActive = [] { return true; };
        env.protectedDataAvailable = [] { return true; };
        env.address = [] { return std::optional<QString>("127.0.0.1"); };
        env.projects = [this] { return QVariantList{QVariantMap{{"id", "P1"}, {"name", "Tweak"}, {"root", project}}}; };
        env.projectRoot = [this](const QString& id) { return id == "P1" ? std::optional<QString>(project) : std::nullopt; };
        service = std::make_unique<LBRemoteService>(options, env);
        for (int attempt = 0; attempt < 5 && state().value("state") != "running"; ++attempt) {
            port = freePort();
            service->setPort(port);
            service->start();
            wait([&] { const QString s = state().value("state").toString(); return s == "running" || s == "failed"; });
        }
        ASSERT_EQ(state().value("state").toString(), "running");
        for (int attempt = 0; attempt < 5 && state().value("davState") != "running"; ++attempt) {
            davPort = freePort();
            service->setWebDAVPort(davPort);
            service->startWebDAVProject("P1", false);
            wait([&] { const QString s = state().value("davState").toString(); return s == "running" || s == "failed"; });
        }
        ASSERT_EQ(state().value("davState").toString(), "running");
        base = state().value("url").toString();
        dav = state().value("davURL").toString();
        ASSERT_TRUE(base.startsWith("https://") && dav.startsWith("https://"));
        davPassword = state().value("davCredential").toMap().value("password").toString();
        service->setFixedCode("424242");
        settle(service->queue());
        pair();
    }
    void TearDown() override {
        service->stop();
        settle(service->queue());
        service.reset();
        fw::Files::removeRecursively(outside);
        fw::Files::removeRecursively(fw::AppPaths::documents() + "/Projects");
    }
    QVariantMap state() {
        settle(service->queue());
        return service->localState();
    }
    void wait(const std::function<bool()>& condition) {
        for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A browser with the workspace permission the user allowed on the phone.
    void pair() {
        const auto reply = curl({"-k", "-X", "POST", base + "/api/v1/pair", "-H", "Origin: " + base, "-H",
                                 "Content-Type: application/json", "--data",
                                 "{\"code\":\"424242\",\"name\":\"Attacker\",\"workspace\":true}"});
        ASSERT_EQ(reply.status, 200) << reply.body.constData();
        cookie = reply.headers.value("set-cookie").section(';', 0, 0);
        const QVariantList pending = state().value("pending").toList();
        ASSERT_EQ(pending.size(), 1);
        service->approve(pending.first().toMap().value("id").toString(), true);
        settle(service->queue());
        csrf = fw::JSON::read(curl({"-k", base + "/api/v1/status", "-H", "Cookie: " + cookie}).body)
                   .toMap().value("session").toMap().value("csrf").toString();
        ASSERT_EQ(csrf.size(), 64);
    }
    CurlReply api(const QString& method, const QString& path, const QString& body = {}, QStringList headers = {}) {
        QStringList args{"-k", "--path-as-is", "-X", method, base + path};
        for (const QString& h : headers) args << "-H" << h;
        if (!body.isNull()) args << "-H" << "Content-Type: application/json" << "--data-binary" << body;
        return seen(curl(args));
    }
    QStringList session() const { return {"Cookie: " + cookie, "Origin: " + base, "x-lumbra-csrf: " + csrf}; }
    // A workspace job through the API, confirmed when it asks, to its end.
    QVariantMap job(const QString& action, const QVariantMap& arguments) {
        const QString body = QString::fromUtf8(fw::JSON::write(QVariantMap{{"action", action}, {"projectID", "P1"}, {"arguments", arguments}}));
        QVariantMap view = fw::JSON::read(api("POST", "/api/v1/workspace", body, session()).body).toMap().value("data").toMap();
        const QString id = view.value("id").toString();
        if (id.isEmpty()) return view;
        for (int i = 0; i < 400; ++i) {
            const QString state = view.value("state").toString();
            if (state == "awaiting_confirmation") {
                const QString confirm = QString::fromUtf8(fw::JSON::write(
                    QVariantMap{{"id", id}, {"nonce", view.value("nonce")}, {"accepted", true}}));
                view = fw::JSON::read(api("POST", "/api/v1/jobs/confirm", confirm, session()).body).toMap().value("data").toMap();
                continue;
            }
            if (state != "running") break;
            // The job's project lookup runs on the main queue, as in the app.
            settle(service->queue());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            view = fw::JSON::read(api("POST", "/api/v1/jobs/get", "{\"id\":\"" + id + "\"}", session()).body).toMap().value("data").toMap();
        }
        return view;
    }
    CurlReply webdav(const QString& method, const QString& path, QStringList extra = {}) {
        QStringList args{"-k", "--path-as-is", "-u", "lumbra:" + davPassword, "-X", method};
        args += extra;
        args << dav + path;
        return seen(curl(args));
    }
    // Every reply is checked for the outside secret.
    CurlReply seen(const CurlReply& reply) {
        if (reply.body.contains(kSecret)) leaked << QString::fromUtf8(reply.body.left(200));
        return reply;
    }
    int refusals(const QString& event) {
        int n = 0;
        for (const QVariant& e : state().value("logs").toList())
            if (e.toMap().value("event").toString() == event) n += std::max(1, e.toMap().value("count").toInt());
        return n;
    }

    QTemporaryDir dir;
    QString home, outside, project, base, dav, davPassword, cookie, csrf;
    unsigned port = 0, davPort = 0;
    QMap<QString, QByteArray> before;
    QStringList leaked;
    std::unique_ptr<LBRemoteService> service;
};

}  // namespace

TEST_F(Attack, EveryRouteRefusesMissingForgedAndExpiredSessionsAndForeignRequests) {
    const QString forged = "Cookie: __Host-LumbraRemoteSession=" + QString(64, 'a');
    const QString plainName = "Cookie: LumbraRemoteSession=" + cookie.section('=', 1);
    const QList<QPair<QString, QString>> routes{
        {"GET", "/api/v1/status"},     {"GET", "/api/v1/events"},      {"GET", "/api/v1/vuze/next"},
        {"POST", "/api/v1/vuze/reply"}, {"POST", "/api/v1/workspace"},  {"POST", "/api/v1/jobs/get"},
        {"POST", "/api/v1/jobs/confirm"}, {"POST", "/api/v1/jobs/cancel"}, {"POST", "/api/v1/logout"},
        {"GET", "/api/v1/download/" + QString(64, 'b')}, {"GET", "/api/v1/nothing"}};
    for (const auto& [method, path] : routes) {
        const QString body = method == "POST" ? QStringLiteral("{\"id\":\"x\"}") : QString();
        for (const QStringList& headers : {QStringList{"Origin: " + base}, QStringList{forged, "Origin: " + base},
                                           QStringList{plainName, "Origin: " + base}}) {
            const auto r = api(method, path, body, headers);
            EXPECT_EQ(r.status, 401) << method.toStdString() << " " << path.toStdString() << " " << headers.first().toStdString();
        }
        if (method == "POST") {
            // A real session but no or a wrong CSRF value, or another site's origin.
            EXPECT_EQ(api(method, path, body, {"Cookie: " + cookie, "Origin: " + base}).status, 403) << path.toStdString();
            EXPECT_EQ(api(method, path, body, {"Cookie: " + cookie, "Origin: " + base, "x-lumbra-csrf: " + QString(64, 'c')}).status, 403)
                << path.toStdString();
            const auto foreign = api(method, path, body, {"Cookie: " + cookie, "Origin: https://evil.example", "x-lumbra-csrf: " + csrf});
            EXPECT_EQ(foreign.status, 403) << path.toStdString();
            EXPECT_TRUE(foreign.body.contains("origin_rejected")) << path.toStdString();
        }
    }
    // A different Host header (DNS rebinding) is refused before any route.
    EXPECT_EQ(seen(curl({"-k", base + "/api/v1/status", "-H", "Host: evil.example", "-H", "Cookie: " + cookie})).status, 403);
    // WebDAV: no credential, a wrong one, the browser's session token.
    EXPECT_EQ(seen(curl({"-k", "-X", "PROPFIND", dav + "/"})).status, 401);
    EXPECT_EQ(seen(curl({"-k", "-u", "lumbra:" + QString(64, 'd'), "-X", "PROPFIND", dav + "/"})).status, 401);
    EXPECT_EQ(seen(curl({"-k", "-u", "lumbra:" + cookie.section('=', 1), "-X", "PROPFIND", dav + "/"})).status, 401);
    // The pairing code is no way in either: guesses run into the limits.
    for (int i = 0; i < 6; ++i)
        api("POST", "/api/v1/pair", QString("{\"code\":\"%1\",\"name\":\"x\"}").arg(100000 + i), {"Origin: " + base});
    EXPECT_EQ(api("POST", "/api/v1/pair", "{\"code\":\"424242\",\"name\":\"x\"}", {"Origin: " + base}).status, 429);

    // An expired session: thirty days later the same cookie is nobody.
    EXPECT_EQ(api("GET", "/api/v1/status", {}, {"Cookie: " + cookie}).status, 200);
    service->queue().sync([&] {
        const double later = QDateTime::currentMSecsSinceEpoch() / 1000.0 + 2592001;
        service->access().now = [later] { return later; };
    });
    EXPECT_EQ(api("GET", "/api/v1/status", {}, {"Cookie: " + cookie}).status, 401);

    EXPECT_TRUE(leaked.isEmpty()) << leaked.join('\n').toStdString();
    EXPECT_EQ(treeOf(outside), before);
    EXPECT_GE(refusals("refused_session"), 33);
    EXPECT_GE(refusals("refused_csrf"), 12);
    EXPECT_GE(refusals("refused_origin"), 7);
    EXPECT_GE(refusals("webdav_refused_credential"), 3);
    EXPECT_GE(refusals("pair_refused"), 5);
    EXPECT_GE(refusals("pair_rate_limited"), 1);
}

TEST_F(Attack, NoPathLeadsOutOfTheProjectThroughTheAPIOrWebDAV) {
    const QString absolute = outside + "/secret.txt";
    const QStringList paths{"../../../outside/secret.txt", "Sources/../../../../outside/secret.txt", absolute, "/etc/passwd",
                            "escape/secret.txt", "secret-link.txt", "%2e%2e/%2e%2e/%2e%2e/outside/secret.txt",
                            "..\\..\\..\\outside\\secret.txt", ""};
    const QStringList documentsPaths{"../outside/secret.txt", "../outside", absolute, "/etc", "Projects/Tweak/escape",
                                     "Projects/Tweak/secret-link.txt", "../Library/Application Support/LumbraRemote/devices.json"};
    // Reads: nothing of the outside comes back.
    for (const QString& path : paths) {
        for (const QString& action : {QStringLiteral("read"), QStringLiteral("download")}) {
            const QVariantMap view = job(action, {{"path", path}});
            EXPECT_EQ(view.value("state").toString(), "failed") << action.toStdString() << " " << path.toStdString() << " -> "
                                                                << fw::JSON::write(view).left(300).constData();
        }
    }
    for (const QString& path : documentsPaths) {
        for (const QString& action : {QStringLiteral("sandbox_read"), QStringLiteral("sandbox_download"), QStringLiteral("sandbox_list"),
                                      QStringLiteral("sandbox_upload_probe")}) {
            const QVariantMap view = job(action, {{"path", path}});
            EXPECT_EQ(view.value("state").toString(), "failed") << action.toStdString() << " " << path.toStdString() << " -> "
                                                                << fw::JSON::write(view).left(300).constData();
        }
    }
    // Writes, confirmed as an attacker with the workspace permission would.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(fw::Files::readFile(project + "/Sources/Tweak.x"), QCryptographicHash::Sha256).toHex());
    const auto refused = [&](const QString& action, const QVariantMap& arguments) {
        const QVariantMap view = job(action, arguments);
        EXPECT_EQ(view.value("state").toString(), "failed")
            << action.toStdString() << " " << fw::JSON::write(arguments).constData() << " -> " << fw::JSON::write(view).constData();
    };
    for (const QString& path : paths) {
        if (path.isEmpty()) continue;
        const QString target = path.endsWith("secret.txt") ? QString(path).replace("secret.txt", "planted.txt") : path + "/planted.txt";
        refused("save", {{"path", target}, {"text", "planted"}, {"sha256", "missing"}});
        refused("save", {{"path", path}, {"text", "planted"}, {"sha256", "missing"}});
        for (const QString& action : {QStringLiteral("copy"), QStringLiteral("move")})
            refused(action, {{"path", "Sources/Tweak.x"}, {"destination", target}, {"sha256", digest}});
        refused("copy", {{"path", path}, {"destination", "Sources/Stolen.txt"}});
    }
    EXPECT_FALSE(QFileInfo::exists(project + "/Sources/Stolen.txt"));
    EXPECT_TRUE(QFileInfo::exists(project + "/Sources/Tweak.x"));

    // WebDAV: every method, with dots, encoded dots and slashes, doubled
    // slashes, absolute paths and the links.
    const QStringList davPaths{"/../../outside/secret.txt", "/%2e%2e/%2e%2e/outside/secret.txt",
                               "/%2E%2E%2F%2E%2E%2Foutside%2Fsecret.txt", "/Sources/..%2f..%2f..%2foutside/secret.txt",
                               "//etc/passwd", "/escape/secret.txt", "/secret-link.txt", "/escape/", "/%00/x",
                               "/Sources/%2e%2e/%2e%2e/%2e%2e/outside/planted.txt"};
    for (const QString& path : davPaths) {
        for (const QString& method : {QStringLiteral("GET"), QStringLiteral("PROPFIND"), QStringLiteral("DELETE"),
                                      QStringLiteral("MKCOL"), QStringLiteral("LOCK"), QStringLiteral("UNLOCK")}) {
            const auto r = webdav(method, path, method == "PROPFIND" ? QStringList{"-H", "Depth: 1"} : QStringList{});
            EXPECT_TRUE(r.status >= 400 || r.status == 0) << method.toStdString() << " " << path.toStdString() << " " << r.status;
        }
        EXPECT_GE(webdav("PUT", path, {"--data-binary", "planted"}).status, 400) << path.toStdString();
        for (const QString& method : {QStringLiteral("MOVE"), QStringLiteral("COPY")}) {
            EXPECT_GE(webdav(method, path, {"-H", "Destination: " + dav + "/Sources/Stolen.txt"}).status, 400)
                << method.toStdString() << " " << path.toStdString();
            EXPECT_GE(webdav(method, "/Sources/Tweak.x", {"-H", "Destination: " + dav + path}).status, 400)
                << method.toStdString() << " to " << path.toStdString();
        }
    }
    for (const QString& destination : QStringList{"https://evil.example/x", "file://" + absolute, dav + "/../outside/planted.txt"})
        EXPECT_GE(webdav("COPY", "/Sources/Tweak.x", {"-H", "Destination: " + destination}).status, 400) << destination.toStdString();
    EXPECT_FALSE(QFileInfo::exists(project + "/Sources/Stolen.txt"));
    EXPECT_EQ(fw::Files::readFile(project + "/Sources/Tweak.x"), "%hook SpringBoard\n%end\n");

    EXPECT_TRUE(leaked.isEmpty()) << leaked.join('\n').toStdString();
    EXPECT_EQ(treeOf(outside), before);
    // The shared project still works for what it is shared for.
    EXPECT_EQ(webdav("GET", "/Sources/Tweak.x").body, "%hook SpringBoard\n%end\n");
}

TEST_F(Attack, OversizedAndMalformedRequestsFloodsAndSlowClientsLeaveTheServiceUp) {
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    const struct {
        const char* name;
        QByteArray bytes;
        int status;
    } cases[] = {
        {"head over 16 KiB", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + QByteArray(17000, 'p') + "\r\n\r\n", 431},
        {"workspace body over 2 MiB", "POST /api/v1/workspace HTTP/1.1\r\n" + host + "Content-Length: 3000000\r\n\r\n", 413},
        {"bare line feed", "GET / HTTP/1.1\n" + host + "\r\n", 400},
        {"unknown method", "PATCH / HTTP/1.1\r\n" + host + "\r\n", 405},
        {"absolute target", "GET https://evil.example/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"chunked body", "POST /api/v1/pair HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 400},
        {"NUL in the head", QByteArray("GET / HTTP/1.1\r\nX-A: a\0b\r\n", 24) + host + "\r\n", 400},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n" + host + "\r\n", 400},
        {"two requests at once", "GET / HTTP/1.1\r\n" + host + "\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"odd expectation", "PUT /x HTTP/1.1\r\n" + host + "Expect: 200-ok\r\nContent-Length: 1\r\n\r\n", 417},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOf(tlsExchange(port, c.bytes)), c.status) << c.name;
    // A head that never ends is cut off at the deadline, without a reply.
    EXPECT_TRUE(tlsExchange(port, "GET / HTTP/1.1\n" + host + "\n").isEmpty());
    // Bodies a route cannot use.
    for (const QString& body : {QStringLiteral("not json"), QStringLiteral("[1,2]"), QStringLiteral("{\"action\":5}"),
                                QStringLiteral("{\"action\":\"read\",\"arguments\":{\"path\":[\"x\"]}}")})
        EXPECT_EQ(api("POST", "/api/v1/workspace", body, session()).status, 400) << body.toStdString();
    EXPECT_EQ(statusOf(tlsExchange(davPort, "PUT /big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(davPort) +
                                               "\r\nContent-Length: 9000000\r\n\r\n")),
              413);
    EXPECT_EQ(statusOf(tlsExchange(port, "GET / HTTP/1.1\r\n" + host + "\r\n")), 200);

    // Two hundred connections that never speak, from many addresses, and
    // a client that sends its head one byte at a time.
    std::atomic<bool> slowAnswered{false};
    std::thread slow([&] {
        TlsClient client(port, "127.0.0.250");
        if (!client.ok()) return;
        const QByteArray head = "GET /health HTTP/1.1\r\n" + host + "\r\n";
        for (char c : head) {
            if (!client.write(QByteArray(1, c))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        slowAnswered = statusOf(client.readAll()) == 200;
    });
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
        const QByteArray source = "127.0.1." + QByteArray::number(i % 200 + 1);
        const int fd = connectTo(port, source.constData());
        if (fd >= 0) silent.push_back(fd);
    }
    EXPECT_EQ(silent.size(), 200u);
    // The browser still gets in: the silent ones give their slots up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto during = api("GET", "/api/v1/status", {}, {"Cookie: " + cookie});
    EXPECT_EQ(during.status, 200);
    for (int fd : silent) ::close(fd);
    slow.join();
    EXPECT_FALSE(slowAnswered.load());  // cut off at the head deadline

    EXPECT_EQ(api("GET", "/api/v1/status", {}, {"Cookie: " + cookie}).status, 200);
    EXPECT_EQ(webdav("GET", "/Sources/Tweak.x").status, 200);
    EXPECT_EQ(state().value("state").toString(), "running");
    EXPECT_TRUE(leaked.isEmpty());
    EXPECT_EQ(treeOf(outside), before);
    EXPECT_GE(refusals("refused_http"), 11);
    EXPECT_GE(refusals("refused_busy") + refusals("refused_slow"), 100);
}
