#pragma once
// The transport tests' view of the shared loopback server: each connection
// carries one request, read before the handler runs and kept for the test.

#include "tests/support/LoopbackServer.h"

#include <functional>
#include <mutex>
#include <vector>

using fwtest::ServerRequest;
using ServerConnection = fwtest::Connection;

class LoopbackServer {
public:
    using Handler = std::function<void(ServerConnection&, const ServerRequest&)>;

    explicit LoopbackServer(Handler handler)
        : handler_(std::move(handler)), server_([this](ServerConnection& c) {
              ServerRequest r;
              if (!c.readRequest(&r)) return;
              server_.record(r);
              handler_(c, r);
          }) {}

    int port() const { return server_.port(); }
    QString base(const QString& path = QStringLiteral("/v1")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.port()).arg(path);
    }
    std::vector<ServerRequest> requests() { return server_.requests(); }

private:
    Handler handler_;
    fwtest::LoopbackServer server_;
};
