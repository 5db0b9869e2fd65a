#pragma once
// A loopback HTTPS mirror of our own for the download tests: /archive.tar
// answers the archive, /slow.tar sends ten bytes and the rest only once
// released, and a few paths answer the ways a server can be wrong.

#include "tests/support/LoopbackServer.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

namespace ziv_test {

struct Mirror {
    QByteArray archive;
    std::atomic<bool> release{false};
    fwtest::LoopbackServer server{[this](fwtest::Connection& c) {
                                      fwtest::ServerRequest r;
                                      if (!c.readRequest(&r)) return;
                                      server.record(r);
                                      if (r.path == "/archive.tar") return c.respond(200, archive);
                                      if (r.path == "/announced-more.tar")
                                          return (void)c.write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(archive.size() + 1) +
                                                               "\r\nConnection: close\r\n\r\n" + archive);
                                      if (r.path == "/unannounced.tar")
                                          return (void)c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + archive + "x");
                                      if (r.path == "/moved.tar") return c.respond(302, "", {{"Location", "/archive.tar"}});
                                      if (r.path == "/slow.tar") {
                                          c.write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(archive.size()) + "\r\n\r\n" +
                                                  archive.left(10));
                                          for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                          c.write(archive.mid(10));
                                          return;
                                      }
                                      c.respond(404, "missing");
                                  },
                                  fwtest::LoopbackCertificates()->filePath("server.pem"),
                                  fwtest::LoopbackCertificates()->filePath("server.key")};
    QString url(const char* path) const { return server.url(QString::fromLatin1(path)).toString(); }
};

}  // namespace ziv_test
