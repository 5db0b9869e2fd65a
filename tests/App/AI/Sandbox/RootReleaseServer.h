#pragma once
// A loopback HTTPS release server of our own for the root version
// catalogue: it serves the next version's archive (made by
// scripts/guest-root) at its release path, whole, in ranges after a
// resume, or in the wrong ways a server can answer.

#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/HttpClient.h"
#include "tests/support/LoopbackServer.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <chrono>
#include <thread>

namespace ziv_test {

inline const char* kNextPath = "/alpine/v3.22/releases/aarch64/alpine-minirootfs-3.22.0-aarch64.tar.gz";

inline QByteArray NextArchive() {
    QFile f(QStringLiteral(FERNWICK_SOURCE_DIR "/.cache/guest/alpine-minirootfs-3.22.0-aarch64.tar.gz"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The release server: `mode` says how it answers the archive's path.
struct ReleaseServer {
    enum Mode { Whole, Redirect, Corrupt, Unannounced, Endless, Stall };
    std::atomic<int> mode{Whole};
    std::atomic<bool> release{false};
    QByteArray archive = NextArchive();
    fwtest::LoopbackServer server{[this](fwtest::Connection& c) {
                                      fwtest::ServerRequest r;
                                      if (!c.readRequest(&r)) return;
                                      server.record(r);
                                      if (r.path != kNextPath) return c.respond(404, "missing");
                                      const QByteArray range = r.header("Range");
                                      if (range.startsWith("bytes=")) {
                                          const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
                                          return c.respond(206, archive.mid(from), {{"ETag", "\"v1\""}});
                                      }
                                      switch (mode.load()) {
                                      case Redirect: return c.respond(302, "", {{"Location", kNextPath}});
                                      case Corrupt: return c.respond(200, archive.left(archive.size() - 1) + "x");
                                      case Unannounced:
                                          c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                                          for (qsizetype at = 0; at < archive.size(); at += 1 << 20) {
                                              c.write(archive.mid(at, 1 << 20));
                                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                          }
                                          return;
                                      case Endless: {
                                          c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                                          const QByteArray block(1 << 20, 'z');
                                          for (int i = 0; i < 40 && c.write(block); i++) {}
                                          return;
                                      }
                                      case Stall:
                                          c.write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + QByteArray::number(archive.size()) +
                                                  "\r\n\r\n" + archive.left(100000));
                                          while (!release && !c.hungUp(10)) {}
                                          return;
                                      default: return c.respond(200, archive, {{"ETag", "\"v1\""}});
                                      }
                                  },
                                  fwtest::LoopbackCertificates()->filePath("server.pem"),
                                  fwtest::LoopbackCertificates()->filePath("server.key")};
    // Points the catalogue here and trusts the server's authority (after
    // the test's defaults are in place).
    void serveCatalogue() {
        fw::HttpClient::shared().setDefaultExtraCAFile(fwtest::LoopbackCertificates()->filePath("ca.pem"));
        fw::Defaults::standard().set(hvai::kHVAIRootCatalogHostKey, QStringLiteral("127.0.0.1:%1").arg(server.port()));
    }
    int archiveRequests() {
        int n = 0;
        for (const auto& r : server.requests()) n += r.path == kNextPath;
        return n;
    }
};

}  // namespace ziv_test
