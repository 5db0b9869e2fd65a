/*
 * Runs the HTTP client against loopback servers that a test scripts itself, so each byte, pause
 * and hang-up is under its control. Most tests go through run(), which starts one request with its
 * callbacks on a serial queue, waits for the completion and returns an Outcome to inspect. Latches
 * order the server thread against the client's callbacks where timing matters. The fixture makes
 * its own certificate authority once for the suite. The later tests call start() directly, because
 * they check which thread delivers, what a blocked queue does, or how the process exits.
 */
#include "Platform/Foundation/HttpClient.h"

#include "Platform/Foundation/Dispatch.h"

#include "tests/support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace fw;

// The TLS test server writes handshake alerts to peers that may already
// have gone (an untrusted certificate): that must be an error, not SIGPIPE.
[[maybe_unused]] const bool kIgnoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value only gives the constant something to hold. The lambda runs during static
    // initialization, before a test can start a server.
    return true;
}();

namespace {

// A one-shot latch the test and the server threads wait on; no sleeps.
class Latch {
public:
    // The flag is set under the mutex, so a waiter cannot check it, miss the notification and then
    // sleep on. Once open, the latch stays open, and later waits return at once.
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until opened or `abort` becomes true; true when opened.
    bool wait(const std::atomic<bool>& abort) {
        // Nothing notifies cv_ when abort changes, so the wait wakes every 20 ms to look at it. If
        // both are set, opened wins, because open_ is what is returned.
        std::unique_lock<std::mutex> lock(mu_);
        while (!open_ && !abort) cv_.wait_for(lock, std::chrono::milliseconds(20));
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

using fwtest::Connection;
using fwtest::LoopbackServer;
using fwtest::ServerRequest;

// What one request delivered, filled on the delivery queue.
struct Outcome {
    // Empty when the request failed; error then holds the reason. run() fills these two and
    // completions; the vectors stay empty unless a test's customize callback adds to them.
    std::optional<HttpResult> result;
    Error error;
    std::vector<HttpResponse> heads;
    std::vector<QByteArray> chunks;
    std::vector<std::pair<int, QUrl>> redirects;
    std::vector<std::pair<qint64, qint64>> uploads;
    int completions = 0;
    // Joins the chunks, because how a body is split over them is not something a test can count
    // on.
    QByteArray streamed() const {
        QByteArray all;
        for (const auto& c : chunks) all += c;
        return all;
    }
};

using Customize = std::function<void(HttpCallbacks&, Outcome&, std::shared_ptr<HttpTask>*)>;

// Runs one request with its callbacks on a serial queue of the test and
// waits for the completion.
Outcome run(HttpClient& client, HttpRequest request, const Customize& customize = {}) {
    // The completion refers to done on this stack frame, which holds because the function does not
    // return before the promise is set and the queue has drained.
    SerialQueue queue(QStringLiteral("test.http.callbacks"));
    auto out = std::make_shared<Outcome>();
    // A slot for the handle, which does not exist yet when customize builds the callbacks. They
    // keep the pointer to the slot and look through it later.
    auto task = std::make_shared<std::shared_ptr<HttpTask>>();
    std::promise<void> done;
    HttpCallbacks cb;
    cb.deliver = queue.poster();
    if (customize) customize(cb, *out, task.get());
    cb.completion = [out, &done](Result<HttpResult> r) {
        ++out->completions;
        if (r) out->result = r.value();
        else out->error = r.error();
        done.set_value();
    };
    // Started from the callback queue so the handle is stored before any
    // callback can look at it.
    queue.sync([&] { *task = client.start(std::move(request), std::move(cb)); });
    done.get_future().wait();
    // Anything queued behind the completion would land before this marker.
    std::promise<void> drained;
    queue.async([&] { drained.set_value(); });
    drained.get_future().wait();
    // Copied after the queue has drained, so no callback is still writing to it.
    return *out;
}

// The idle time-out ends a request whose server falls silent, so a broken test fails instead of
// waiting for good. Tests that need another limit change it afterwards.
HttpRequest get(const QUrl& url) {
    HttpRequest r;
    r.url = url;
    r.idleTimeout = 20;
    return r;
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Kept in a static member, since making keys for each test would be slow; the suite shares
        // one folder.
        dir_ = new QTemporaryDir;
        ASSERT_TRUE(dir_->isValid());
        // A private CA and a server certificate for 127.0.0.1 signed by it.
        const QString ext = dir_->filePath("ext.cnf");
        QFile f(ext);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The address has to be in subjectAltName for the host check to accept it. CA:FALSE marks
        // the certificate as one that cannot sign others.
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        f.close();
        // The order matters: the authority's key and certificate come first, then the server's key
        // and signing request, and the last step signs that request with the files of the first
        // two.
        const QList<QStringList> steps = {
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-subj", "/CN=fernwick test CA", "-days", "2", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
             "server.csr", "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.pem", "-days", "2", "-extfile", "ext.cnf"},
        };
        for (const auto& args : steps) {
            QProcess p;
            // The steps use bare file names, which resolve in this folder.
            p.setWorkingDirectory(dir_->path());
            p.start("openssl", args);
            // Also false when the openssl program cannot be started, so a machine without it fails
            // here and not later in a TLS test.
            ASSERT_TRUE(p.waitForFinished(60000));
            ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        }
    }
    static void TearDownTestSuite() {
        // Deleting the object removes the folder with its keys.
        delete dir_;
        dir_ = nullptr;
    }
    // Usable only between the suite's set-up and tear-down, while dir_ points to a folder.
    static QString file(const char* name) { return dir_->filePath(QString::fromLatin1(name)); }

    HttpClient client;
    static QTemporaryDir* dir_;
};

QTemporaryDir* HttpClientTest::dir_ = nullptr;

}  // namespace

TEST_F(HttpClientTest, SendsRequestAndReadsResponseWithoutProxyOrCookies) {
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        server.record(r);
        c.respond(201, "{\"ok\":true}",
                  {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Set-Cookie", "session=abc"}, {"X-Two", "2"}});
    });
    // An environment proxy must not be used.
    qputenv("http_proxy", "http://127.0.0.1:1");
    qputenv("HTTP_PROXY", "http://127.0.0.1:1");

    // Two rounds, because a stored cookie would show only in the second request, after the first
    // answer has set it.
    for (int i = 0; i < 2; ++i) {
        HttpRequest request = get(server.url("/submit?x=1"));
        request.method = "POST";
        // The length is given because the text has a zero byte inside: 7 + 1 + 5 = 13. Without it
        // the body would end after "payload".
        request.body = QByteArray("payload\0bytes", 13);
        request.headers = {{"X-Custom", "value"}, {"X-Empty", ""}};
        const Outcome o = run(client, request);
        ASSERT_TRUE(o.result) << o.error.describe().toStdString();
        const HttpResponse& resp = o.result->response;
        EXPECT_EQ(resp.status, 201);
        EXPECT_EQ(o.result->body, "{\"ok\":true}");
        // The type comes back in lower case and without its charset parameter.
        EXPECT_EQ(resp.mimeType(), "application/json");
        EXPECT_EQ(resp.header("x-two"), "2");
        // The length of {"ok":true}, which is 11 bytes.
        EXPECT_EQ(resp.expectedLength, 11);
        EXPECT_EQ(resp.peerAddress, "127.0.0.1");
        EXPECT_EQ(resp.peerPort, server.port());
        EXPECT_EQ(resp.protocol, "http/1.1");
        EXPECT_EQ(o.completions, 1);
    }
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/submit?x=1");
        EXPECT_EQ(r.body, QByteArray("payload\0bytes", 13));
        EXPECT_EQ(r.header("X-Custom"), "value");
        // Looks in the raw list, since header() returning an empty value could not tell an empty
        // header from one that was never sent.
        EXPECT_TRUE(HttpHeaders(r.headers).contains({"X-Empty", ""}));
        EXPECT_FALSE(r.header("User-Agent").isEmpty());
        // No invented form content type, no 100-continue, no cookie jar.
        EXPECT_TRUE(r.header("Content-Type").isEmpty());
        EXPECT_TRUE(r.header("Expect").isEmpty());
        EXPECT_TRUE(r.header("Cookie").isEmpty());
    }
}

TEST_F(HttpClientTest, RedirectsAreOfferedNeverFollowedByThemselves) {
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        server.record(r);
        if (r.path == "/loop") return c.respond(302, "again", {{"Location", "/loop"}});
        if (r.path.startsWith("/to/")) {
            const QByteArray status = r.path.mid(4, 3);
            return c.respond(status.toInt(), "moved", {{"Location", r.path.mid(7).isEmpty() ? "/next" : r.path.mid(7)}});
        }
        // Echoes what arrived, so the final body shows which method, body and credentials survived
        // the redirect. An empty body leaves two spaces before "auth=".
        c.respond(200, r.method + " " + r.path + " " + r.body + " auth=" + r.header("Authorization"));
    });
    // The server sends a relative Location; the callback has to see it resolved against the
    // request's URL.
    const QString next = QStringLiteral("http://127.0.0.1:%1/next").arg(server.port());

    struct Case {
        const char* name;
        QString method;
        QByteArray body;
        QString path;
        int follow;  // -1: no callback, 0: decline, 1: follow
        int status;
        QByteArray body2;
    };
    // After 301, 302 and 303 the expected second request is a GET without a body, while 307 and
    // 308 repeat the method and the body. Where the redirect is not followed, its own status and
    // body are the result.
    const Case cases[] = {
        {"no callback keeps the 302", "GET", {}, "/to/302", -1, 302, "moved"},
        {"declined keeps the 302", "GET", {}, "/to/302", 0, 302, "moved"},
        {"followed GET", "GET", {}, "/to/301", 1, 200, "GET /next  auth=token"},
        {"303 turns POST into GET", "POST", "data", "/to/303", 1, 200, "GET /next  auth=token"},
        {"302 after POST becomes GET", "POST", "data", "/to/302", 1, 200, "GET /next  auth=token"},
        {"307 keeps method and body", "POST", "data", "/to/307", 1, 200, "POST /next data auth=token"},
        {"308 keeps method and body", "PUT", "data", "/to/308", 1, 200, "PUT /next data auth=token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get(server.url(c.path));
        request.method = c.method;
        request.body = c.body;
        request.headers = {{"Authorization", "token"}};
        const Outcome o = run(client, request, [&](HttpCallbacks& cb, Outcome& out, auto*) {
            // Leaves onRedirect unset, which is a different case from a callback that returns
            // false, though both keep the 302.
            if (c.follow < 0) return;
            cb.onRedirect = [&out, follow = c.follow](const HttpResponse& r, HttpRequest& n) {
                // n is the request that would be sent next, already with its new URL; the return
                // value decides whether it is.
                out.redirects.emplace_back(r.status, n.url);
                return follow == 1;
            };
        });
        ASSERT_TRUE(o.result) << o.error.describe().toStdString();
        EXPECT_EQ(o.result->response.status, c.status);
        EXPECT_EQ(o.result->body, c.body2);
        if (c.follow >= 0) {
            ASSERT_EQ(o.redirects.size(), 1u);
            EXPECT_EQ(o.redirects[0].second.toString(), next);
        }
    }

    // The callback may refuse by origin; credentials never travel to another origin.
    HttpRequest request = get(server.url("/to/302http://localhost:" + QString::number(server.port()) + "/next"));
    // Another host name makes another origin, even though it leads to the same server. The header
    // must already be gone when the callback sees the next request.
    request.headers = {{"Authorization", "token"}};
    Outcome o = run(client, request, [](HttpCallbacks& cb, Outcome&, auto*) {
        cb.onRedirect = [](const HttpResponse&, HttpRequest& n) {
            EXPECT_EQ(n.url.host(), "localhost");
            EXPECT_TRUE(HttpHeaderValue(n.headers, "Authorization").isEmpty());
            n.url.setHost("127.0.0.1");  // the caller may edit the next request
            return true;
        };
    });
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    // Setting the host back in the callback does not bring the header back: the server saw no
    // token.
    EXPECT_EQ(o.result->body, "GET /next  auth=");

    // A caller that always follows is stopped after a bounded number of hops.
    o = run(client, get(server.url("/loop")), [](HttpCallbacks& cb, Outcome&, auto*) {
        cb.onRedirect = [](const HttpResponse&, HttpRequest&) { return true; };
    });
    // "/loop" redirects to itself, so only the client's own limit ends this request.
    EXPECT_EQ(o.error.code, kURLErrorHTTPTooManyRedirects);
}

TEST_F(HttpClientTest, EventStreamArrivesChunkByChunk) {
    // Declared before the server, because locals are destroyed in reverse order and the server's
    // handler uses the latch.
    Latch firstSeen;
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        // No Content-Length, so the length is reported as -1 and the closing of the connection
        // marks the end of the body.
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        c.write("data: one\n\n");
        // The second event is written only after the client has handed the
        // first one to its caller: a client that buffered would hang here.
        if (!firstSeen.wait(c.stopping())) return;
        c.write("data: two\n\n");
    });
    const Outcome o = run(client, get(server.url("/events")), [&](HttpCallbacks& cb, Outcome& out, auto*) {
        cb.onResponse = [&out](const HttpResponse& r) {
            out.heads.push_back(r);
            return true;
        };
        cb.onData = [&out, &firstSeen](const QByteArray& chunk) {
            out.chunks.push_back(chunk);
            // Looks at the joined bytes, as the first event may itself arrive in pieces.
            if (out.streamed().contains("data: one\n\n")) firstSeen.open();
        };
    });
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    ASSERT_EQ(o.heads.size(), 1u);
    EXPECT_EQ(o.heads[0].mimeType(), "text/event-stream");
    EXPECT_EQ(o.heads[0].expectedLength, -1);
    EXPECT_EQ(o.streamed(), "data: one\n\ndata: two\n\n");
    // Follows from the latch: the second event was not written until the first had been delivered,
    // so they cannot share a chunk.
    EXPECT_GE(o.chunks.size(), 2u);
    EXPECT_TRUE(o.result->body.isEmpty());  // streamed bodies are not collected twice
}

TEST_F(HttpClientTest, HeadDecisionCanRefuseTheBody) {
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        c.respond(200, QByteArray(100000, 'x'));
    });
    const Outcome o = run(client, get(server.url("/big")), [](HttpCallbacks& cb, Outcome& out, auto*) {
        cb.onResponse = [&out](const HttpResponse& r) {
            out.heads.push_back(r);
            // 100000 bytes are announced, so this returns false. The request then ends as
            // cancelled, with the head delivered, no data and a single completion.
            return r.expectedLength <= 1000;
        };
        cb.onData = [&out](const QByteArray& chunk) { out.chunks.push_back(chunk); };
    });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.error.domain, kURLErrorDomain);
    EXPECT_EQ(o.error.code, kURLErrorCancelled);
    ASSERT_EQ(o.heads.size(), 1u);
    EXPECT_EQ(o.heads[0].expectedLength, 100000);
    EXPECT_TRUE(o.chunks.empty());
    EXPECT_EQ(o.completions, 1);
}

TEST_F(HttpClientTest, IdleAndTotalTimeouts) {
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        if (r.path == "/stall") {
            // Announces 100 bytes, sends 7 and falls silent, so the idle limit has to end the
            // request.
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            c.waitForClose();
            return;
        }
        // Trickles forever, so only the total time-out can end it.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        while (!c.stopping() && c.write("x")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // A total of 0 sets no total limit. In the trickle case a byte arrives about every 10 ms, so
    // the idle limit of 30 never comes near, and the whole body would take hours.
    struct { const char* path; double idle, total; const char* which; } cases[] = {
        {"/stall", 0.3, 0, "idle"},
        {"/trickle", 30, 0.4, "total"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest request = get(server.url(c.path));
        request.idleTimeout = c.idle;
        request.totalTimeout = c.total;
        const Outcome o = run(client, request);
        EXPECT_FALSE(o.result);
        EXPECT_EQ(o.error.code, kURLErrorTimedOut);
        // Both limits give the same code; this entry tells which of them ran out.
        EXPECT_EQ(o.error.userInfo.value("timeout").toString(), c.which);
        EXPECT_EQ(o.error.userInfo.value("NSErrorFailingURLStringKey").toString(), server.url(c.path).toString());
    }
}

TEST_F(HttpClientTest, CancelStopsDeliveriesAndCompletesOnce) {
    Latch cancelled;
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
        if (!cancelled.wait(c.stopping())) return;
        c.write("data: two\n\n");  // must never reach the caller
        c.waitForClose();
    });
    const Outcome o = run(client, get(server.url("/events")), [&](HttpCallbacks& cb, Outcome& out, auto* task) {
        // Runs on the delivery queue. The handle is reached through the slot, which run() filled
        // from this same queue before a callback could start.
        cb.onData = [&out, &cancelled, task](const QByteArray& chunk) {
            out.chunks.push_back(chunk);
            (*task)->cancel();
            (*task)->cancel();  // idempotent
            // Opened only after the cancel, so the second event is sent to a request that is
            // already cancelled and any delivery of it would be wrong.
            cancelled.open();
        };
    });
    EXPECT_EQ(o.error.code, kURLErrorCancelled);
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.streamed(), "data: one\n\n");

    // Cancelling before the request is even sent.
    SerialQueue queue(QStringLiteral("test.http.cancel"));
    // Shared with the completion, so the promise lives as long as the callback does. A success
    // would store an Error without the expected code and fail the check.
    auto out = std::make_shared<std::promise<Error>>();
    HttpCallbacks cb;
    cb.deliver = queue.poster();
    cb.completion = [out](Result<HttpResult> r) { out->set_value(r ? Error() : r.error()); };
    auto task = client.start(get(server.url("/events")), std::move(cb));
    task->cancel();
    EXPECT_EQ(out->get_future().get().code, kURLErrorCancelled);
    // The completion has run by now, so the handle must report the request as finished.
    EXPECT_TRUE(task->isFinished());
}

TEST_F(HttpClientTest, ConnectionFailuresAndBadRequests) {
    // A port nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one. getsockname then reads the number, and
    // closing the socket leaves the port with no listener.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket call stores the port in network byte order.
    const int closedPort = ntohs(addr.sin_port);
    ::close(probe);

    LoopbackServer server([](Connection& c) {
        ServerRequest r;
        if (c.readRequest(&r)) c.respond(200, "ok");
    });
    HttpRequest refused = get(server.url("/"));
    // The policy is asked about the address to connect to, not the host name in the URL, and false
    // forbids the connection.
    refused.addressPolicy = [](const QString& address, int) { return address != QLatin1String("127.0.0.1"); };
    HttpRequest injected = get(server.url("/"));
    // Sent as it is, the line break would end this header and start a second one, so the request
    // has to be rejected before anything is written.
    injected.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};

    // Failures before or while connecting, each with the code it maps to. Names under ".invalid"
    // are reserved and do not resolve, so that case needs no network.
    struct { const char* name; HttpRequest request; int code; } cases[] = {
        {"closed port", get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort))), kURLErrorCannotConnectToHost},
        {"address refused by policy", refused, kURLErrorCannotConnectToHost},
        {"host not found", get(QUrl("http://nonexistent.invalid/")), kURLErrorCannotFindHost},
        {"unsupported scheme", get(QUrl("ftp://127.0.0.1/file")), kURLErrorUnsupportedURL},
        {"no host", get(QUrl("http:///path")), kURLErrorUnsupportedURL},
        {"empty URL", get(QUrl()), kURLErrorBadURL},
        {"header injection", injected, kURLErrorBadURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(client, c.request);
        EXPECT_FALSE(o.result);
        EXPECT_EQ(o.error.domain, kURLErrorDomain);
        EXPECT_EQ(o.error.code, c.code);
        EXPECT_FALSE(o.error.message.isEmpty());
    }
    EXPECT_EQ(server.connections(), 0);  // neither the refused nor the injected request got through

    // Servers that break the protocol.
    LoopbackServer broken([](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        if (r.path == "/garbage") c.write("this is not http\r\n\r\n");
        if (r.path == "/short") c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
        // "/empty": hang up without a word
    });
    // The short answer announces 100 bytes and delivers 11 before the connection closes. That and
    // a hang-up without an answer count as a lost connection; bytes that are not HTTP count as a
    // bad response.
    struct { const char* path; int code; } protocol[] = {
        {"/garbage", kURLErrorBadServerResponse},
        {"/short", kURLErrorNetworkConnectionLost},
        {"/empty", kURLErrorNetworkConnectionLost},
    };
    for (const auto& c : protocol) {
        SCOPED_TRACE(c.path);
        const Outcome o = run(client, get(broken.url(c.path)));
        EXPECT_FALSE(o.result);
        EXPECT_EQ(o.error.code, c.code) << o.error.userInfo.value("curlMessage").toString().toStdString();
    }

    // The process-wide policy applies to requests that bring none.
    client.setDefaultAddressPolicy([](const QString&, int) { return false; });
    EXPECT_EQ(run(client, get(server.url("/"))).error.code, kURLErrorCannotConnectToHost);
    // An empty function removes the default. The next request succeeds, so the earlier refusal is
    // not remembered for the host.
    client.setDefaultAddressPolicy({});
    EXPECT_TRUE(run(client, get(server.url("/"))).result);
}

TEST_F(HttpClientTest, HttpsTrustsOnlyTheGivenAuthority) {
    LoopbackServer server(
        [](Connection& c) {
            ServerRequest r;
            if (c.readRequest(&r)) c.respond(200, "secure");
        },
        file("server.pem"), file("server.key"));

    // Untrusted first, then trusted, then untrusted again: trust given to
    // one request must not stick to the next through caches or connections.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HttpRequest request = get(server.url("/"));
        // Only the middle round brings the authority's certificate.
        if (round == 1) request.extraCAFile = file("ca.pem");
        const Outcome o = run(client, request);
        if (round == 1) {
            ASSERT_TRUE(o.result) << o.error.describe().toStdString();
            EXPECT_EQ(o.result->body, "secure");
        } else {
            EXPECT_FALSE(o.result);
            EXPECT_EQ(o.error.code, kURLErrorServerCertificateUntrusted);
        }
    }
    // The default applies to requests that name no file of their own. Even then the name must
    // match: the localhost request fails with the same code as an unknown authority.
    client.setDefaultExtraCAFile(file("ca.pem"));
    EXPECT_TRUE(run(client, get(server.url("/"))).result);
    // The certificate names 127.0.0.1, not localhost.
    EXPECT_EQ(run(client, get(server.url("/", "localhost"))).error.code, kURLErrorServerCertificateUntrusted);
    client.setDefaultExtraCAFile({});
}

TEST_F(HttpClientTest, UploadProgressReachesTheTotal) {
    LoopbackServer server([](Connection& c) {
        ServerRequest r;
        // Answers with the number of bytes received, so the client's progress can be compared with
        // what arrived: 1 << 20 is 1048576.
        if (c.readRequest(&r)) c.respond(200, QByteArray::number(r.body.size()));
    });
    HttpRequest request = get(server.url("/upload"));
    request.method = "PUT";
    request.body = QByteArray(1 << 20, 'u');
    const Outcome o = run(client, request, [](HttpCallbacks& cb, Outcome& out, auto*) {
        cb.onUploadProgress = [&out](qint64 sent, qint64 total) { out.uploads.emplace_back(sent, total); };
    });
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_EQ(o.result->body, QByteArray::number(1 << 20));
    ASSERT_FALSE(o.uploads.empty());
    EXPECT_EQ(o.uploads.back(), std::make_pair(qint64(1 << 20), qint64(1 << 20)));
    // Equal neighbours are allowed, since progress may be reported again without new bytes; it
    // must not go back.
    for (size_t i = 1; i < o.uploads.size(); ++i) EXPECT_LE(o.uploads[i - 1].first, o.uploads[i].first);
}

TEST_F(HttpClientTest, CallbacksRunOnTheMainQueueWhenStartedOnMain) {
    LoopbackServer server([](Connection& c) {
        ServerRequest r;
        if (c.readRequest(&r)) c.respond(200, "hello");
    });
    // No deliver function is set in this test, so the thread that calls start() decides where the
    // callbacks run.
    ASSERT_TRUE(IsMainThread());
    std::atomic<bool> done{false};
    std::vector<QString> events;  // touched on the main thread only
    HttpCallbacks cb;
    cb.onResponse = [&](const HttpResponse&) {
        events.push_back(IsMainThread() ? "head@main" : "head@other");
        return true;
    };
    cb.onData = [&](const QByteArray&) {
        // A body may come in several chunks; only the first adds an event, which keeps the
        // expected list fixed. back() relies on onResponse having run first.
        if (events.back() != "data@main") events.push_back(IsMainThread() ? "data@main" : "data@other");
    };
    cb.completion = [&](Result<HttpResult> r) {
        events.push_back(QString(r ? "done" : "failed") + (IsMainThread() ? "@main" : "@other"));
        done = true;
    };
    client.start(get(server.url("/")), std::move(cb));
    // The callbacks wait in the main queue, and this thread is the one that must run them.
    // Blocking on a future here would never end, so the loop drains the queue and sleeps briefly
    // when nothing was there.
    while (!done) {
        if (drainMainQueue() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(events, (std::vector<QString>{"head@main", "data@main", "done@main"}));

    // Started on a thread without a queue: the client's delivery queue, not
    // the network thread and not the main thread.
    std::promise<bool> onMain;
    std::thread starter([&] {
        HttpCallbacks cb2;
        // A failed request also gives true, so the false expected below proves both success and a
        // thread other than the main one.
        cb2.completion = [&](Result<HttpResult> r) { onMain.set_value(IsMainThread() || !r); };
        client.start(get(server.url("/")), std::move(cb2));
    });
    // The starting thread may be gone before the answer arrives, so delivery cannot depend on it.
    // The main queue is no longer drained either, so a callback sent there would leave the test
    // waiting.
    starter.join();
    EXPECT_FALSE(onMain.get_future().get());
}

TEST_F(HttpClientTest, SlowConsumerHoldsTheServerBackInsteadOfBufferingEverything) {
    constexpr qsizetype kTotal = 64 << 20;  // far more than socket buffers plus the client's limit
    std::atomic<bool> allWritten{false};
    Latch written;
    LoopbackServer server([&](Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                QByteArray::number(kTotal) + "\r\n\r\n");
        QByteArray block(1 << 20, '\0');
        for (qsizetype sent = 0; sent < kTotal; sent += block.size()) {
            // Marks the start of each 4096-byte page with the low byte of its number. At offset 1
            // MiB + 4096 the page is 257, so the mark is 1. The receiver computes the same value
            // from its own count.
            for (int i = 0; i < block.size(); i += 4096) block[i] = char((sent + i) / 4096);
            if (!c.write(block)) return;
        }
        // Reached only when all 64 blocks were accepted by the socket.
        allWritten = true;
        written.open();
    });

    SerialQueue queue(QStringLiteral("test.http.slow"));
    Latch consumerMayRun;
    std::atomic<bool> never{false};
    // The queue is serial, so this task keeps the callbacks behind it waiting until the latch
    // opens; never stays false, so nothing else ends the wait.
    queue.async([&] { consumerMayRun.wait(never); });  // the caller's queue is busy

    std::promise<Result<HttpResult>> done;
    // Changed on the queue and read by the test after the completion's future is ready, so they
    // need no lock.
    qsizetype received = 0;
    bool ordered = true;
    HttpCallbacks cb;
    cb.deliver = queue.poster();
    cb.onData = [&](const QByteArray& chunk) {
        // The position counts over the whole body, because chunks need not start at a page
        // boundary. A lost, repeated or swapped piece puts a mark in the wrong place.
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            const qsizetype at = received + i;
            if (at % 4096 == 0 && chunk[i] != char(at / 4096)) ordered = false;
        }
        received += chunk.size();
    };
    cb.completion = [&](Result<HttpResult> r) { done.set_value(std::move(r)); };
    HttpRequest request = get(server.url("/large"));
    // Shorter than the 1.5 seconds for which the queue is held below. If a paused transfer counted
    // as idle, the request would time out before the consumer starts.
    request.idleTimeout = 0.5;  // waiting on our own queue is not idleness of the network
    client.start(request, std::move(cb));

    // While the queue takes nothing, the server cannot get rid of its bytes.
    std::atomic<bool> giveUp{false};
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        giveUp = true;
    });
    // Ends early if the server manages to write everything, which the check below reports;
    // otherwise the timer ends it.
    written.wait(giveUp);
    timer.join();
    EXPECT_FALSE(allWritten.load());

    // Has to come before waiting for the result, as the completion is queued behind the blocked
    // task.
    consumerMayRun.open();
    const Result<HttpResult> r = done.get_future().get();
    ASSERT_TRUE(r.ok()) << r.error().describe().toStdString();
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(allWritten.load());
}

TEST(HttpClientShared, ProcessExitsCleanlyWithRequestsInFlight) {
    // The child starts the program afresh and does not fork a process that may already have
    // threads. In it, the server sends 7 of 100 bytes and holds the connection, so the request is
    // still running when std::exit destroys the static objects. A crash or another status during
    // that teardown would not match the expected 7.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LoopbackServer* server = new LoopbackServer([](Connection& c) {
                ServerRequest r;
                if (!c.readRequest(&r)) return;
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
                c.waitForClose();
            });
            std::promise<void> started;
            HttpCallbacks cb;
            cb.deliver = [](std::function<void()> fn) { fn(); };
            cb.onData = [&started](const QByteArray&) { started.set_value(); };
            HttpClient::shared().start(get(server->url("/")), std::move(cb));
            started.get_future().wait();
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}
