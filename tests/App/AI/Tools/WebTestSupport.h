#pragma once
// Loopback HTTPS servers of our own for the web tools: a private CA and a
// certificate for 127.0.0.1, made once per program; a router from request
// paths to answers; the guard's test seam that lets 127.0.0.1 through (and
// nothing else), on any port, trusting the private CA.
#include "App/AI/Tools/HVAIWebGuard.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/AI/Context/HVAIToolHelpers.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "ToolsTestSupport.h"
#include "tests/support/LoopbackServer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <vector>

using fwtest::Connection;
using fwtest::ServerRequest;

inline QTemporaryDir* TestCA() { return fwtest::LoopbackCertificates(); }

// A server whose answers are looked up by path (without the query).
class Site {
public:
    using Answer = std::function<void(Connection&, const ServerRequest&)>;
    Site()
        : server_(
              [this](Connection& c) {
                  ServerRequest r;
                  if (!c.readRequest(&r)) return;
                  server_.record(r);
                  const QByteArray path = r.path.split('?').value(0);
                  Answer a;
                  {
                      std::lock_guard<std::mutex> l(lock_);
                      auto it = routes_.find(path);
                      if (it != routes_.end()) a = it->second;
                  }
                  if (a) a(c, r);
                  else c.respond(404, "missing", "text/plain");
              },
              TestCA()->filePath("server.pem"), TestCA()->filePath("server.key")) {}

    void on(const QByteArray& path, Answer a) {
        std::lock_guard<std::mutex> l(lock_);
        routes_[path] = std::move(a);
    }
    void page(const QByteArray& path, const QByteArray& body, const QByteArray& type = "text/html; charset=utf-8",
              const fw::HttpHeaders& extra = {}) {
        on(path, [=](Connection& c, const ServerRequest&) { c.respond(200, body, type, extra); });
    }
    QString url(const QString& path) const { return server_.url(path).toString(); }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(server_.port()); }
    int port() const { return server_.port(); }
    int connections() const { return server_.connections(); }
    std::vector<ServerRequest> requests() { return server_.requests(); }

private:
    std::mutex lock_;
    std::map<QByteArray, Answer> routes_;
    fwtest::LoopbackServer server_;
};

class WebFixture : public FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        secrets_ = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(secrets_);
        AllowLoopback();
    }
    void TearDown() override {
        hvai::HVAISetWebNetworkForTesting(std::nullopt);
        fw::SecretStore::setStandard(nullptr);
        FreshHome::TearDown();
    }
    static void AllowLoopback() {
        hvai::HVAISetWebNetworkForTesting(hvai::HVAIWebNetworkForTesting{
            [](const QString& address, int) { return address == QLatin1String("127.0.0.1"); }, true,
            TestCA()->filePath("ca.pem")});
    }
    // The production address rule, with only the port and the CA relaxed.
    static void PublicOnly() {
        hvai::HVAISetWebNetworkForTesting(hvai::HVAIWebNetworkForTesting{
            [](const QString& address, int) { return hvai::PublicAddressText(address); }, true,
            TestCA()->filePath("ca.pem")});
    }
    // A session's kept store lives as long as the program (the engine takes
    // one profile per name), and the engine may write to it until the
    // application object goes: a test that made one leaves its home to be
    // removed after that, not while the engine still makes files in it.
    void KeepHomeForTheWebEngine() {
        static struct Homes {
            std::vector<QString> paths;
            ~Homes() {
                for (const QString& p : paths) QDir(p).removeRecursively();
            }
        } homes;
        home_->setAutoRemove(false);
        homes.paths.push_back(home_->path());
    }
    std::optional<QVariantMap> Call(const QString& tool, const QVariantMap& args, fw::Error* error) {
        hvai::HVAIWebTools tools;
        return tools.execute(tool, args, error);
    }

    std::shared_ptr<fw::MemorySecretStore> secrets_;
};
