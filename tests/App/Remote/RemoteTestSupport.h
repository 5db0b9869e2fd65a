#pragma once
// Loopback helpers: a free port, a raw socket exchange for requests no
// client library would send, and curl for everything a browser sends.
#include "Platform/Foundation/Dispatch.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace remote_test {

// A port below the kernel's ephemeral range: bind(0) and outgoing
// connections (curl, other tests' clients) never take one of those, so the
// port stays free between this probe and the server's own bind. A random
// start keeps parallel test programs apart.
inline unsigned freePort() {
    unsigned low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned a = 0, b = 0;
        if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 12000) low = a;
        std::fclose(f);
    }
    const unsigned first = 10000, span = low - first;
    std::random_device random;
    const unsigned start = random() % span;
    for (unsigned i = 0; i < span; ++i) {
        const unsigned port = first + (start + i) % span;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return 0;
}

// A connection to the loopback port; `source` picks the client's own
// loopback address (127.0.0.x), so one test can be many hosts.
inline int connectTo(unsigned port, const char* source = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline QByteArray readAll(int fd) {
    QByteArray out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, n);
    }
    return out;
}

// Sends bytes, then reads until the server closes.
inline QByteArray exchange(unsigned port, const QByteArray& bytes) {
    const int fd = connectTo(port);
    if (fd < 0) return "connect failed";
    ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    QByteArray out = readAll(fd);
    ::close(fd);
    return out;
}

inline int statusOf(const QByteArray& reply) {
    const QList<QByteArray> parts = reply.left(reply.indexOf("\r\n")).split(' ');
    return parts.size() >= 2 ? parts[1].toInt() : 0;
}

inline QByteArray bodyOf(const QByteArray& reply) {
    const qsizetype i = reply.indexOf("\r\n\r\n");
    return i < 0 ? QByteArray() : reply.mid(i + 4);
}

struct CurlReply {
    int status = 0;
    QMap<QString, QString> headers;  // lower-case names
    QByteArray body;
};

// curl with the given arguments; the head goes to a separate stream.
inline CurlReply curl(const QStringList& arguments) {
    QProcess p;
    QStringList args{"-s", "-S", "--max-time", "20", "-D", "/dev/stderr", "-o", "-"};
    args += arguments;
    p.start("curl", args);
    p.waitForFinished(30000);
    CurlReply r;
    r.body = p.readAllStandardOutput();
    const QList<QByteArray> lines = p.readAllStandardError().split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("HTTP/")) {
            r.status = line.split(' ').value(1).toInt();
            r.headers.clear();
        } else if (const qsizetype c = line.indexOf(':'); c > 0) {
            r.headers.insert(QString::fromLatin1(line.left(c)).toLower(), QString::fromUtf8(line.mid(c + 1).trimmed()));
        }
    }
    return r;
}

// Runs what the service queue has pending, then the main queue's blocks.
inline void settle(fw::DispatchQueue& queue) {
    for (int i = 0; i < 3; ++i) {
        queue.sync([] {});
        fw::drainMainQueue();
    }
}

}  // namespace remote_test
