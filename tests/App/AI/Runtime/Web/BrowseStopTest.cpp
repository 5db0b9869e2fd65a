// The run loop's web_browse against a page that never finishes loading:
// the end of the run stops the page, the release of the run loop too.
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "App/AI/Tools/HVAIWebGuard.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace hvai;
using fwtest::ModelReply;

// The server's handler is the witness: it counts the request in asked, then holds the connection
// and notes in hungUp whether the client closed it. Each pass ends the run in a different way
// while the page is still loading.
TEST(RunLoopBrowser, AStoppedOrReleasedRunStopsThePageItsReadWaitsFor) {
    fw::Defaults::resetStandardForTesting();
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    HVAISetWebNetworkForTesting(HVAIWebNetworkForTesting{
        [](const QString& address, int) { return address == QLatin1String("127.0.0.1"); }, true,
        fwtest::LoopbackCertificates()->filePath("ca.pem")});
    // The page sends its head and a first part, then waits longer than the
    // test allows: only a browser that stops loading ends the wait early.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // Three states: -1 while there is no verdict, 0 when the wait ran out, 1 when the browser
    // closed the connection.
    auto hungUp = std::make_shared<std::atomic<int>>(-1);
    fwtest::LoopbackServer site(
        [asked, hungUp](fwtest::Connection& c) {
            fwtest::ServerRequest r;
            if (!c.readRequest(&r)) return;
            if (!r.path.startsWith("/slow")) return c.respond(404, "missing", "text/plain");
            // The head promises 100000 bytes and only the first part follows, so the browser has
            // to go on waiting for the rest.
            c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n<html><body><p>first part</p>");
            // Counted after the write, so a test that sees the new number knows the first part has
            // been sent.
            ++*asked;
            hungUp->store(c.hungUp(8000) ? 1 : 0);
        },
        fwtest::LoopbackCertificates()->filePath("server.pem"), fwtest::LoopbackCertificates()->filePath("server.key"));
    fwtest::ScriptedModelServer model;
    const QVariantMap record = model.connection(fwtest::ModelWire::Chat);
    fw::Error error;
    ASSERT_TRUE(HVAIConnections::save(record, QStringLiteral("sk-test"), &error)) << error.message.toStdString();
    HVAIConnections::setConnection(record.value("id").toString());

    const QString session = QStringLiteral("11111111-2222-4333-8444-555555555555");
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        // The counter runs on across both passes; comparing with its value at the start makes the
        // second pass wait for its own request.
        const int before = asked->load();
        // Without this the second pass would read the 1 left by the first and succeed at once.
        hungUp->store(-1);
        QVariantMap done;
        auto runtime = HVAICreateRuntime({}, QStringLiteral("general"), {});
        runtime->setEvent([&](const QVariantMap& e) {
            if (e.value("type") == QLatin1String("done")) done = e;
        });
        runtime->activateSession(session);
        const QString url = QStringLiteral("https://127.0.0.1:%1/slow%2").arg(site.port()).arg(release ? 2 : 1);
        // The reply is queued before send(), so the model's first answer is the call that opens
        // the page.
        model.play(ModelReply().call("b1", "web_browse", QStringLiteral(R"({"action":"navigate","url":"%1"})").arg(url).toUtf8()));
        runtime->send({QVariantMap{{"role", "user"}, {"content", "read it"}, {"messageID", "U-read"}}}, session);
        // Ending the run before the page is asked for would prove nothing, as there would be no
        // load to stop.
        ASSERT_TRUE(SpinUntil([&] { return asked->load() > before; }, 30000)) << "the page was never asked for";
        if (release) {
            runtime.reset();
        } else {
            runtime->stop();
            // There is no wait in between: stop() has to deliver the done event before it returns.
            EXPECT_EQ(done.value("state").toString(), QStringLiteral("stopped"));
        }
        // 12 seconds outlast the handler's 8, so a page that went on loading still yields its 0
        // and fails at the next line with the fitting message.
        ASSERT_TRUE(SpinUntil([&] { return hungUp->load() >= 0; }, 12000));
        EXPECT_EQ(hungUp->load(), 1) << "the page went on loading after the run ended";
    }
    // The browser, the network rules and the secret store are process-wide, so they are put back
    // for later cases.
    HVAIReadOnlyBrowser::resetForTesting();
    HVAISetWebNetworkForTesting(std::nullopt);
    fw::SecretStore::setStandard(nullptr);
}
