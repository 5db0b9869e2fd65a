/*
 * Binds a listening socket to a loopback port the kernel picks and serves connections one after
 * another on a background thread. A client connects through base(); run() reads its request,
 * appends it to the list under the mutex, then calls the handler and sends the answer. Since
 * recording comes before the reply, a test that has its response also finds the request in seen().
 */
#pragma once
// A loopback HTTP/1.1 server standing in for the hosting services' APIs:
// one request per connection, answered by a handler (status, body) and
// recorded.

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace gittest {

struct Seen {
    QByteArray method, target, head, body;
};

class ApiServer {
public:
    using Handler = std::function<std::pair<int, QByteArray>(const Seen&)>;
    explicit ApiServer(Handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The address left the port at zero, so bind chose a free one; getsockname reads it back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started in the body, when mu_ and seen_, declared after thread_, already exist for run()
        // to use.
        thread_ = std::thread([this] { run(); });
    }
    // On Linux, shutdown wakes a blocked accept, which then fails and ends run(); without it the
    // join could wait forever.
    ~ApiServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    QList<Seen> seen() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    QString base() const { return QString("http://127.0.0.1:%1").arg(port); }
    int port = 0;

private:
    void run() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            QByteArray data;
            char buf[65536];
            qsizetype headEnd = -1;
            qsizetype need = -1;
            for (;;) {
                if (headEnd < 0 && (headEnd = data.indexOf("\r\n\r\n")) >= 0) {
                    need = 0;
                    // Without a Content-Length line the body counts as empty. The name and colon
                    // take 15 characters; trimmed() drops the carriage return that the split
                    // leaves.
                    for (const QByteArray& line : data.left(headEnd).split('\n'))
                        if (line.toLower().startsWith("content-length:")) need = line.mid(15).trimmed().toLongLong();
                }
                // The 4 is the blank line's "\r\n\r\n": with headEnd 40 and Content-Length 5 the
                // request is complete at 49 bytes.
                if (headEnd >= 0 && data.size() - headEnd - 4 >= need) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, n);
            }
            Seen s;
            s.head = data.left(headEnd);
            s.body = data.mid(headEnd + 4);
            const QList<QByteArray> first = s.head.split('\n').value(0).trimmed().split(' ');
            s.method = first.value(0);
            s.target = first.value(1);
            {
                std::lock_guard<std::mutex> l(mu_);
                seen_.append(s);
            }
            const auto [status, body] = handler_(s);
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n";
            if (status == 302) reply += "Location: http://127.0.0.1:1/elsewhere\r\n";
            reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            qsizetype sent = 0;
            while (sent < reply.size()) {
                // send may take only part of the reply. MSG_NOSIGNAL turns a client that hung up
                // into an error instead of a SIGPIPE that would end the process.
                const ssize_t n = ::send(c, reply.constData() + sent, size_t(reply.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
            ::close(c);
        }
    }
    Handler handler_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    QList<Seen> seen_;
};

}  // namespace gittest
