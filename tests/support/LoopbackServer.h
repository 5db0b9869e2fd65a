/*
 * Runs a client under test against a real socket on 127.0.0.1. The constructor binds, listens and
 * starts the accept loop; serve() then does any TLS handshake, wraps the socket in a Connection
 * and calls the handler. The handler pulls requests with readRequest, answers with respond or
 * write, and calls record for those the test should see later, since nothing is recorded by
 * itself. One stop flag, owned by the server and polled by the waiting loops, ends it all: the
 * destructor sets it and joins every thread, so a handler with a loop of its own must watch
 * stopping().
 */
#pragma once
// A small threaded HTTP/1.1 loopback server for client tests: one thread
// accepts, one thread per connection runs the handler, which reads the
// request and writes whatever bytes it likes. TLS when given a certificate
// and key.

#include "Platform/Foundation/HttpClient.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QString>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fwtest {

using fw::HttpHeaders;
using fw::HttpHeaderValue;

struct ServerRequest {
    QByteArray method, path;
    HttpHeaders headers;
    QByteArray body;
    QByteArray header(const char* name) const { return HttpHeaderValue(headers, name); }
};

// Borrows the socket, the TLS session and the stop flag. serve() releases the first two once the
// handler returns, so a handler must not keep a Connection.
class Connection {
public:
    Connection(int fd, SSL* ssl, const std::atomic<bool>& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

    // Headers are appended to `out`, so pass a fresh ServerRequest each time. False means the
    // client closed, a read failed or the server is stopping.
    bool readRequest(ServerRequest* out) {
        qsizetype end;
        // The whole buffer is searched after each read, so a blank line split over two reads is
        // still found.
        while ((end = buffer_.indexOf("\r\n\r\n")) < 0)
            if (!fill()) return false;
        const QList<QByteArray> lines = buffer_.left(end).split('\n');
        // "GET /a?b=1 HTTP/1.1" gives the method GET and the path /a?b=1, query included.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        out->method = first.value(0);
        out->path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) out->headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        // What stays after the blank line is the start of the body, or of a next request.
        buffer_.remove(0, end + 4);
        const qsizetype length = out->header("Content-Length").toLongLong();
        while (buffer_.size() < length)
            if (!fill()) return false;
        out->body = buffer_.left(length);
        buffer_.remove(0, length);
        return true;
    }

    bool write(const QByteArray& data) {
        qsizetype done = 0;
        while (done < data.size()) {
            // Either call may take fewer bytes than offered, so the loop goes on from `done`.
            const int n = ssl_ ? SSL_write(ssl_, data.constData() + done, int(data.size() - done))
                               : int(::send(fd_, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += n;
        }
        return true;
    }

    // The length is computed here and the connection announced as closing; the socket itself
    // closes when the handler returns. For a broken or piecemeal reply, use write().
    void respond(int status, const QByteArray& body, const HttpHeaders& extra = {}) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n";
        for (const auto& h : extra) head += h.first + ": " + h.second + "\r\n";
        write(head + "\r\n" + body);
    }
    // The same with a Content-Type header.
    void respond(int status, const QByteArray& body, const QByteArray& type, const HttpHeaders& extra = {}) {
        HttpHeaders headers{{"Content-Type", type}};
        headers.append(extra);
        respond(status, body, headers);
    }

    // Blocks until the client hangs up or the server stops.
    void waitForClose() {
        char c;
        for (;;) {
            if (stop_) return;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) continue;
            // Peeking at the raw socket takes nothing, so TLS records stay whole for SSL_read.
            // fill() then moves the bytes into buffer_, where a later readRequest finds them.
            if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return;
            if (!fill()) return;
        }
    }

    const std::atomic<bool>& stopping() const { return stop_; }

    // Waits up to `ms` for the client to hang up (bytes it sends meanwhile
    // are read and dropped); true when it did or the server stops.
    bool hungUp(int ms) {
        if (stop_) return true;
        pollfd p{fd_, POLLIN, 0};
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would
        // miss them. Arriving bytes also give false, possibly before `ms` is up.
        if (!(ssl_ && SSL_pending(ssl_)) && ::poll(&p, 1, ms) == 0) return false;
        char chunk[4096];
        const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : int(::recv(fd_, chunk, sizeof chunk, 0));
        return n <= 0;
    }

private:
    // Adds one read of at most 16384 bytes to buffer_. The 20 ms poll has no overall limit; it
    // only lets the loop notice stop_ while the client is silent.
    bool fill() {
        char chunk[16384];
        for (;;) {
            if (stop_) return false;
            pollfd p{fd_, POLLIN, 0};
            if (!(ssl_ && SSL_pending(ssl_)) && ::poll(&p, 1, 20) == 0) continue;
            const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : int(::recv(fd_, chunk, sizeof chunk, 0));
            if (n <= 0) return false;
            buffer_.append(chunk, n);
            return true;
        }
    }
    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stop_;
    QByteArray buffer_;
};

// A threaded loopback server: one thread accepts, one thread per connection
// runs the handler. TLS when given a certificate and key.
class LoopbackServer {
public:
    using Handler = std::function<void(Connection&)>;

    // The handler may run on several threads at once, so state it shares needs its own lock. The
    // key file is looked at only when a certificate is given.
    explicit LoopbackServer(Handler handler, const QString& certFile = {}, const QString& keyFile = {})
        : handler_(std::move(handler)) {
        // A client that hangs up while the handler still writes must not end
        // the test program with SIGPIPE (TLS writes go through write(2)).
        std::signal(SIGPIPE, SIG_IGN);
        if (!certFile.isEmpty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, QFile::encodeName(certFile).constData()), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM), 1);
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the system picks a free one and parallel test programs do not
        // collide; getsockname reads it back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the listener and port are set.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer() {
        // The order matters: only the accept thread adds to workers_, so once it is joined the
        // list can be walked without a lock.
        stop_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    // Counts accepted sockets, including those whose TLS handshake then fails.
    int connections() const { return connections_; }
    QUrl url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const {
        return QUrl(QStringLiteral("%1://%2:%3%4").arg(ctx_ ? "https" : "http", host).arg(port_).arg(path));
    }
    // Returns a copy, so a test can look through it while handlers still record.
    std::vector<ServerRequest> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    void record(const ServerRequest& r) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        SSL* ssl = nullptr;
        bool ok = true;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // A client that rejects the certificate can fail the handshake; the handler is then
            // not called.
            ok = SSL_accept(ssl) == 1;
        }
        if (ok) {
            Connection c(fd, ssl, stop_);
            handler_(c);
        }
        if (ssl) {
            // The TLS close notice may be sent only after a completed handshake.
            if (ok) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<ServerRequest> requests_;
};

// A private CA ("ca.pem") and a server certificate for 127.0.0.1
// ("server.pem", "server.key") signed by it, made once per program in a
// temporary folder that goes when the program ends.
inline QTemporaryDir* LoopbackCertificates() {
    static QTemporaryDir folder;
    static QTemporaryDir* dir = [] {
        QTemporaryDir* d = &folder;
        QFile f(d->filePath("ext.cnf"));
        f.open(QIODevice::WriteOnly);
        // Clients match an IP address against the subjectAltName, not the common name.
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        f.close();
        // Each step needs files from those before it: the CA, then the server's key and request,
        // then the signing of that request.
        const QList<QStringList> steps = {
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-subj", "/CN=fernwick loopback CA", "-days", "2", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
             "server.csr", "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.pem", "-days", "2", "-extfile", "ext.cnf"},
        };
        for (const auto& args : steps) {
            QProcess p;
            p.setWorkingDirectory(d->path());
            p.start("openssl", args);
            p.waitForFinished(60000);
        }
        return d;
    }();
    return dir;
}

}  // namespace fwtest
