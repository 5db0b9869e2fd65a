#include "App/Remote/LBRemoteHTTP.h"

#include "RemoteTestSupport.h"

#include "Platform/Foundation/JSON.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace lb;
using namespace remote_test;

namespace {

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        queue = std::make_unique<fw::SerialQueue>("test.remote.http");
        port = freePort();
        host = QStringLiteral("127.0.0.1:%1").arg(port);
        http = LBRemoteHTTP::create(*queue);
    }
    void TearDown() override {
        queue->sync([&] { http->stop(); });
        http.reset();
        queue.reset();
    }
    void start() {
        bool ok = false;
        fw::Error error;
        queue->sync([&] { ok = http->startAddress("127.0.0.1", port, &error); });
        ASSERT_TRUE(ok) << error.message.toStdString();
    }
    QByteArray get(const QByteArray& method, const QByteArray& path, const QByteArray& extra = {}) {
        return exchange(port, method + " " + path + " HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n" + extra + "\r\n");
    }

    std::unique_ptr<fw::SerialQueue> queue;
    std::shared_ptr<LBRemoteHTTP> http;
    unsigned port = 0;
    QString host;
};

}  // namespace

TEST(RemoteAddresses, PeerRules) {
    const struct {
        const char *peer, *bound;
        bool allowed;
    } cases[] = {
        {"203.0.113.5", "192.168.1.10", false}, {"127.0.0.1", "192.168.1.10", true},
        {"192.168.1.20", "127.0.0.1", false},   {"127.0.0.5", "127.0.0.1", true},
        {"10.1.2.3", "192.168.1.10", true},     {"172.31.0.1", "172.16.0.2", true},
        {"172.32.0.1", "172.16.0.2", false},    {"169.254.1.1", "169.254.9.9", true},
        {"192.168.1.20", "8.8.8.8", false},     {"::1", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},      {"127.0.0.1", "1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LBRemotePeerAllowed(c.peer, c.bound), c.allowed) << c.peer << " → " << c.bound;
    EXPECT_FALSE(LBRemoteIPv4(QVariant(5)));
    quint32 a = 0;
    EXPECT_TRUE(LBRemoteIPv4(QString("10.0.0.1"), &a));
    EXPECT_EQ(a, 0x0A000001u);
}

TEST_F(Listener, StartRefusesBadAddressOrPort) {
    for (const auto& c : {std::pair<const char*, unsigned>{"127.0.0.1", 1023}, {"127.0.0.1", 65536}, {"::1", 9000}, {"localhost", 9000}}) {
        const char* address = c.first;
        const unsigned p = c.second;
        bool ok = true;
        fw::Error error;
        queue->sync([&] { ok = http->startAddress(address, p, &error); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.code, 1);
        EXPECT_EQ(error.message, QStringLiteral("请使用有效的局域网 IPv4 和 1024–65535 端口"));
    }
}

TEST_F(Listener, RepliesWithSecurityHeadAndClosesAfterOneRequest) {
    std::atomic<int> calls{0};
    QVariantMap seen;
    http->handler = [&](const LBRemoteRequest& r) {
        ++calls;
        seen = r;
        return LBRemoteReply{{"status", 201}, {"type", "text/plain"}, {"body", QByteArray(120, 'x')}, {"headers", QVariantMap{{"X-A", "1"}}}};
    };
    start();
    const QByteArray reply = get("GET", "/x?y");
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 201 Response\r\nContent-Type: text/plain\r\nContent-Length: 120\r\nConnection: close\r\n"));
    for (const char* line : {"Cache-Control: no-store", "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                             "Referrer-Policy: no-referrer", "frame-ancestors 'none'", "X-A: 1"})
        EXPECT_TRUE(reply.contains(line)) << line;
    EXPECT_EQ(bodyOf(reply), QByteArray(120, 'x'));
    queue->sync([] {});
    EXPECT_EQ(seen.value("peer").toString(), "127.0.0.1");
    EXPECT_EQ(seen.value("path").toString(), "/x?y");

    const QByteArray headReply = get("HEAD", "/x");
    EXPECT_TRUE(headReply.contains("Content-Length: 120\r\n"));
    EXPECT_TRUE(bodyOf(headReply).isEmpty());

    // curl as a real client; the connection is closed after the reply.
    const auto viaCurl = curl({QStringLiteral("http://%1/").arg(host)});
    EXPECT_EQ(viaCurl.status, 201);
    EXPECT_EQ(viaCurl.headers.value("connection"), "close");
}

TEST_F(Listener, RefusalsBeforeAnyCallback) {
    std::atomic<int> calls{0};
    http->handler = [&](const LBRemoteRequest&) {
        ++calls;
        return LBRemoteResponse(200, {});
    };
    start();
    const struct {
        const char* name;
        QByteArray bytes;
        int status;
        QByteArray code;
    } cases[] = {
        {"localhost instead of the address", QByteArray("GET / HTTP/1.1\r\nHost: localhost:") + QByteArray::number(port) + "\r\n\r\n", 403, "origin_rejected"},
        {"foreign origin", "POST / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n", 403, "origin_rejected"},
        {"chunked body", "POST / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, "invalid_http"},
        {"oversized head", "GET / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\nX-Big: " + QByteArray(17000, 'a') + "\r\n\r\n", 431, "invalid_http"},
        {"oversized body announced", "POST /api/v1/status HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\nContent-Length: 9000\r\n\r\n", 413, "invalid_http"},
        {"unknown method", "PATCH / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n", 405, "invalid_http"},
    };
    for (const auto& c : cases) {
        const QByteArray reply = exchange(port, c.bytes);
        EXPECT_EQ(statusOf(reply), c.status) << c.name;
        const QVariantMap error = fw::JSON::read(bodyOf(reply)).toMap().value("error").toMap();
        EXPECT_EQ(error.value("code").toByteArray(), c.code) << c.name;
    }
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
    // Host naming the bound address, no Origin: dispatched.
    EXPECT_EQ(statusOf(get("GET", "/")), 200);
}

TEST_F(Listener, NoHandlerAnswersUnavailable) {
    start();
    const QByteArray reply = get("GET", "/");
    EXPECT_EQ(statusOf(reply), 503);
    EXPECT_TRUE(bodyOf(reply).contains("unavailable"));
}

TEST_F(Listener, StreamsFilesAndRefusesLinks) {
    QTemporaryDir dir;
    QByteArray content(1000000, '\0');
    for (int i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    QFile f(dir.filePath("big.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    ASSERT_TRUE(QFile::link(dir.filePath("big.bin"), dir.filePath("link.bin")));
    http->handler = [&](const LBRemoteRequest& r) {
        return LBRemoteReply{{"status", 200}, {"filePath", dir.filePath(r.value("path").toString().mid(1))}};
    };
    start();
    const auto big = curl({QStringLiteral("http://%1/big.bin").arg(host)});
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.headers.value("content-length"), "1000000");
    EXPECT_EQ(big.body, content);

    for (const char* name : {"/link.bin", "/missing.bin"}) {
        const auto refused = curl({QStringLiteral("http://%1%2").arg(host, name)});
        EXPECT_EQ(refused.status, 404) << name;
        EXPECT_EQ(fw::JSON::read(refused.body).toMap().value("error").toString(), QStringLiteral("文件已不存在或暂不可读取"));
    }
}

TEST_F(Listener, ConnectionLimitsAndDeadlines) {
    http->headSeconds = 1;
    http->admissionSeconds = 2;
    http->evictAfterSeconds = 100;
    QStringList refusals;
    http->refused = [&](const QString& event) { refusals << event; };
    http->handler = [](const LBRemoteRequest&) { return LBRemoteResponse(200, {}); };
    start();
    const auto peers = [&] {
        int n = 0;
        queue->sync([&] { n = http->peerCount(); });
        return n;
    };
    const auto waitPeers = [&](int wanted) {
        for (int i = 0; i < 200 && peers() != wanted; ++i) usleep(10000);
        return peers();
    };
    std::vector<int> open;
    // One address holds half of the slots; its ninth connection is dropped.
    for (int i = 0; i < LBRemoteHTTP::kMaxPeersPerAddress; ++i) open.push_back(connectTo(port, "127.0.0.1"));
    ASSERT_EQ(waitPeers(LBRemoteHTTP::kMaxPeersPerAddress), LBRemoteHTTP::kMaxPeersPerAddress);
    const int ninth = connectTo(port, "127.0.0.1");
    EXPECT_TRUE(readAll(ninth).isEmpty());
    ::close(ninth);
    for (int i = 0; i < LBRemoteHTTP::kMaxPeersPerAddress; ++i) open.push_back(connectTo(port, "127.0.0.2"));
    ASSERT_EQ(waitPeers(LBRemoteHTTP::kMaxPeers), LBRemoteHTTP::kMaxPeers);
    // The 17th is dropped without a reply while nobody is old enough to give way.
    const int extra = connectTo(port, "127.0.0.3");
    EXPECT_TRUE(readAll(extra).isEmpty());
    ::close(extra);
    // Silent ones are closed once their head is late, also without a reply.
    QElapsedTimer clock;
    clock.start();
    for (int fd : open) {
        EXPECT_TRUE(readAll(fd).isEmpty());
        ::close(fd);
    }
    EXPECT_LT(clock.elapsed(), 1900);  // the head deadline, not the admission one
    open.clear();
    EXPECT_EQ(statusOf(get("GET", "/")), 200);
    EXPECT_TRUE(refusals.contains("refused_busy"));
    EXPECT_TRUE(refusals.contains("refused_slow"));

    // A full listener of silent peers: a new client takes the oldest one's slot.
    http->evictAfterSeconds = 0;
    http->headSeconds = 30;
    http->admissionSeconds = 30;
    for (int i = 0; i < LBRemoteHTTP::kMaxPeers; ++i) open.push_back(connectTo(port, i % 2 ? "127.0.0.4" : "127.0.0.5"));
    ASSERT_EQ(waitPeers(LBRemoteHTTP::kMaxPeers), LBRemoteHTTP::kMaxPeers);
    const int fd = connectTo(port, "127.0.0.6");
    const QByteArray request = "GET / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n";
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    EXPECT_EQ(statusOf(readAll(fd)), 200);
    ::close(fd);
    EXPECT_TRUE(readAll(open.front()).isEmpty());  // the oldest gave way
    for (int o : open) ::close(o);
}

TEST_F(Listener, ExpectContinueGetsItsInterimReply) {
    http->handler = [](const LBRemoteRequest& r) {
        return LBRemoteResponse(200, {{"bytes", r.value("body").toByteArray().size()}});
    };
    start();
    // curl waits for "100 Continue" before it sends a body of this size.
    QTemporaryDir dir;
    QFile body(dir.filePath("body"));
    ASSERT_TRUE(body.open(QIODevice::WriteOnly));
    body.write(QByteArray(1500000, 'b'));
    body.close();
    const auto reply = curl({"-X", "PUT", "-H", "Expect: 100-continue", "--expect100-timeout", "15",
                             "--data-binary", "@" + body.fileName(), "http://" + host + "/file"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(fw::JSON::read(reply.body).toMap().value("bytes").toInt(), 1500000);
}

TEST_F(Listener, LateAsyncReplyAfterStopIsDropped) {
    std::function<void(const LBRemoteReply&)> pending;
    fw::DispatchSemaphore arrived;
    http->asyncHandler = [&](const LBRemoteRequest&, std::function<void(const LBRemoteReply&)> done) {
        pending = done;
        arrived.signal();
    };
    start();
    const int fd = connectTo(port);
    const QByteArray request = "GET / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n";
    ::send(fd, request.constData(), size_t(request.size()), 0);
    ASSERT_TRUE(arrived.wait(std::chrono::seconds(10)));
    queue->sync([&] { http->stop(); });
    pending(LBRemoteResponse(200, {}));
    queue->sync([] {});
    EXPECT_TRUE(readAll(fd).isEmpty());
    ::close(fd);
}

// A client that stops reading a large file reply loses its connection once
// one send makes no progress for the send time-out; its slot is freed.
TEST_F(Listener, StalledReaderIsCutOff) {
    QTemporaryDir dir;
    QFile f(dir.filePath("big.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(64 << 20));
    f.close();
    http->sendTimeoutSeconds = 0.5;
    http->handler = [&](const LBRemoteRequest&) { return LBRemoteReply{{"status", 200}, {"filePath", dir.filePath("big.bin")}}; };
    start();
    const int fd = connectTo(port);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const QByteArray request = "GET / HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n";
    ::send(fd, request.constData(), size_t(request.size()), 0);
    int open = -1;
    for (int i = 0; i < 1000 && open != 0; ++i) {
        usleep(10000);
        queue->sync([&] { open = http->peerCount(); });
    }
    EXPECT_EQ(open, 0);
    ::close(fd);
}
