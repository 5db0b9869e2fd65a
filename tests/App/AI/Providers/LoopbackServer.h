#pragma once
// A small threaded HTTP/1.1 loopback server for the transport tests: one
// thread accepts, one thread per connection runs the handler, which reads
// the request and writes whatever bytes it likes.

#include "Platform/Foundation/HttpClient.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct ServerRequest {
    QByteArray method, path;
    fw::HttpHeaders headers;
    QByteArray body;
    QByteArray header(const char* name) const { return fw::HttpHeaderValue(headers, name); }
};

class ServerConnection {
public:
    ServerConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

    bool read(ServerRequest* out) {
        qsizetype end;
        while ((end = buffer_.indexOf("\r\n\r\n")) < 0)
            if (!fill()) return false;
        const QList<QByteArray> lines = buffer_.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        out->method = first.value(0);
        out->path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) out->headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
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
            const ssize_t n = ::send(fd_, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += n;
        }
        return true;
    }
    void respond(int status, const QByteArray& body, const QByteArray& type = "application/json",
                 const fw::HttpHeaders& extra = {}) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nConnection: close\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const auto& h : extra) head += h.first + ": " + h.second + "\r\n";
        write(head + "\r\n" + body);
    }
    // Blocks until the client hangs up or the server stops.
    void waitForClose() {
        char c[512];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) continue;
            if (::recv(fd_, c, sizeof c, 0) <= 0) return;
        }
    }

private:
    bool fill() {
        char chunk[16384];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, n);
            return true;
        }
        return false;
    }
    int fd_;
    const std::atomic<bool>& stop_;
    QByteArray buffer_;
};

class LoopbackServer {
public:
    // The handler reads the request itself (a connection may carry several).
    using Handler = std::function<void(ServerConnection&, const ServerRequest&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    QString base(const QString& path = QStringLiteral("/v1")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }
    std::vector<ServerRequest> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            workers_.emplace_back([this, fd] {
                ServerConnection c(fd, stop_);
                ServerRequest r;
                if (c.read(&r)) {
                    {
                        std::lock_guard<std::mutex> lock(mu_);
                        requests_.push_back(r);
                    }
                    handler_(c, r);
                }
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
            });
        }
    }
    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<ServerRequest> requests_;
};
