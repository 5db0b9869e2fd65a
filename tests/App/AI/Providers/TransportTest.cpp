/*
 * Runs HVAITransport against a small HTTP server on the local machine and checks both sides: the
 * events or results the caller gets and the requests the server recorded. The fixture gives a test
 * its own home folder and a secret store in memory. Connection saves a row, and Chat or Run starts
 * an operation and turns an event loop until the callback reports the end. Several server handlers
 * choose their answer by request path, so a test picks its scenario through the connection's
 * baseURL.
 */
#include "App/AI/Providers/HVAITransport.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Providers/HVAIRequestBody.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include "LoopbackServer.h"
#include "TestSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// The blank line ends an event, so one text makes one frame.
QByteArray SSE(const QList<const char*>& frames) {
    QByteArray out;
    for (const char* f : frames) out += QByteArray("data: ") + f + "\n\n";
    return out;
}

void StreamReply(ServerConnection& c, const QByteArray& body) {
    // The head gives no Content-Length, so the body ends when the connection closes, as the
    // Connection header announces.
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\n\r\n");
    // Sent in small pieces so the client sees several chunks.
    for (qsizetype i = 0; i < body.size(); i += 17) c.write(body.mid(i, 17));
}

// Shared set-up for tests that touch process-wide state. gtest makes a new fixture object for each
// test, so the folder and the secret store start out empty.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the defaults are reset; in the other order the reset would happen while the
        // variable still had its old value.
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        // The fixture keeps its own pointer to the store, so a test can delete a secret directly,
        // without going through HVAIConnections.
        keychain_ = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(keychain_);
    }
    // The secret store and the idle time-out are static settings, not parts of one transport.
    // Without this step the one-second time-out of one test would carry over into the next.
    void TearDown() override {
        fw::SecretStore::setStandard(nullptr);
        HVAITransport::setIdleTimeoutForTesting(0);
    }

    // Saves a connection to the server and returns it as stored.
    QVariantMap Connection(const LoopbackServer& server, QVariantMap extra = {}, const QString& key = QStringLiteral("sk-test")) {
        // A working row by default, to be changed through extra. allowHTTP goes with the plain
        // http address of the loopback server. The id is fixed, so a test that needs a different
        // row passes its own id.
        QVariantMap r{{"id", "C1"}, {"baseURL", server.base()}, {"model", "m1"}, {"allowHTTP", true}};
        // insert replaces a value under an existing key, so extra wins over the defaults above.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) r.insert(it.key(), it.value());
        // EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(HVAIConnections::save(r, key));
        // Reads the row back instead of returning r, so tests work with what was really stored.
        // Custom header values, for instance, depend on an entry in the secret store.
        for (const QVariant& s : HVAIConnections::all())
            if (s.toMap().value("id") == r.value("id")) return s.toMap();
        // Reached when the row is not found; the caller then gets an empty map.
        return {};
    }

    // Runs one chat round and returns its events (status events dropped
    // unless asked for).
    QList<QVariantMap> Chat(const QVariantMap& connection, const QVariantList& messages = {QVariantMap{{"role", "user"}, {"content", "hi"}}},
                            bool keepStatus = false) {
        auto transport = HVAITransport::create();
        QList<QVariantMap> events;
        QEventLoop loop;
        // Guards against an end that is reported before the loop runs. quit() has no effect on a
        // loop that has not started, so without the flag exec() would then sit until the 20-second
        // timer.
        bool finished = false;
        transport->send(messages, connection, {}, [&](const HVAIStreamEvent& e) {
            const QString type = e.value("type").toString();
            if (keepStatus || type != QLatin1String("status")) events.append(e);
            // done and error are the two events that end a round.
            if (type == QLatin1String("done") || type == QLatin1String("error")) {
                finished = true;
                loop.quit();
            }
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);  // a safety net, not an assertion
        if (!finished) loop.exec();
        // After the timer the list simply lacks its closing event, and the caller's check of the
        // last event fails.
        return events;
    }

    // The counterpart of Chat for discover and probe, which report once through a ResultCallback.
    // start gets the transport and the callback and launches the operation; the pair holds the
    // result, empty on failure, and the error.
    std::pair<std::optional<QVariantMap>, fw::Error> Run(const std::function<void(HVAITransport&, HVAITransport::ResultCallback)>& start) {
        auto transport = HVAITransport::create();
        std::pair<std::optional<QVariantMap>, fw::Error> out;
        QEventLoop loop;
        // Serves the same purpose as in Chat: a callback that comes before exec() must not leave
        // the loop waiting.
        bool finished = false;
        start(*transport, [&](std::optional<QVariantMap> result, const fw::Error& error) {
            out = {result, error};
            finished = true;
            loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        if (!finished) loop.exec();
        return out;
    }

    // Deletes the folder and its contents when the fixture is destroyed.
    QTemporaryDir home_;
    std::shared_ptr<fw::MemorySecretStore> keychain_;
};

QStringList Types(const QList<QVariantMap>& events) {
    QStringList out;
    for (const QVariantMap& e : events) out.append(e.value("type").toString());
    return out;
}

}  // namespace

TEST_F(TransportTest, ChatRoundStreamsEventsAndSendsTheBody) {
    // The first frame has reasoning and text in one delta; the reasoning is expected as an event
    // of its own, ahead of the text.
    LoopbackServer server([](ServerConnection& c, const ServerRequest&) {
        StreamReply(c, SSE({R"({"choices":[{"delta":{"reasoning_content":"r","content":"Hel"}}]})",
                            R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})", "[DONE]"}));
    });
    const QVariantMap connection =
        Connection(server, {{"protocol", "deepseek"}, {"customHeaders", QVariantMap{{"X-Trace", "t1"}}}, {"userAgent", "fw-test/1"}});
    // Status events are kept here, because the first one is checked below.
    const QList<QVariantMap> events = Chat(connection, {QVariantMap{{"role", "user"}, {"content", "hi"}}}, true);
    const QStringList types = Types(events);
    // first() and last() must not be called on an empty list, so the test stops here if no event
    // came.
    ASSERT_FALSE(types.isEmpty());
    EXPECT_EQ(types.first(), QStringLiteral("status"));
    EXPECT_EQ(events.first().value("message").toString(), QStringLiteral("请求已发出 · 等待服务端响应"));
    EXPECT_EQ(types.count("request_body_sent"), 1);
    EXPECT_EQ(types.last(), QStringLiteral("done"));
    // Leaves out the two kinds that tell of the progress of the request, since the number of
    // status events depends on timing. What remains has a fixed order.
    QStringList content;
    for (const QVariantMap& e : events)
        if (e.value("type") != QLatin1String("status") && e.value("type") != QLatin1String("request_body_sent")) content.append(J(e));
    // The transport adds the connection id, the model and the protocol to provider_items; the
    // decoder itself emits that event without them.
    EXPECT_EQ(content, (QStringList{R"({"text":"r","type":"analysis_summary"})", R"({"text":"Hel","type":"text"})", R"({"text":"lo","type":"text"})",
                                    R"({"items":[{"content":"r","type":"deepseek_reasoning"}],"providerConnectionID":"C1","providerModel":"m1","providerProtocol":"deepseek","type":"provider_items"})",
                                    R"({"type":"done"})"}));
    // Also makes sure that the index 0 below is valid.
    ASSERT_EQ(server.requests().size(), 1u);
    const ServerRequest r = server.requests()[0];
    EXPECT_EQ(r.method, QByteArray("POST"));
    EXPECT_EQ(r.path, QByteArray("/v1/chat/completions"));
    EXPECT_EQ(r.header("Authorization"), QByteArray("Bearer sk-test"));
    EXPECT_EQ(r.header("Accept"), QByteArray("text/event-stream"));
    EXPECT_EQ(r.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(r.header("User-Agent"), QByteArray("fw-test/1"));
    EXPECT_EQ(r.header("X-Trace"), QByteArray("t1"));
    // The body is compared byte for byte, so the sorted keys matter as well as the values.
    // stream_options asks the service to report usage within the stream.
    EXPECT_EQ(r.body, QByteArray(R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true,"stream_options":{"include_usage":true}})"));
}

TEST_F(TransportTest, CredentialHeadersByProtocol) {
    // The answer does not matter here. A 500 ends the round at once, and the server has recorded
    // the request by then.
    LoopbackServer server([](ServerConnection& c, const ServerRequest&) { c.respond(500, "{}"); });
    struct Case {
        const char* protocol;
        const char* path;
        // Name of the header that must carry the key.
        const char* present;
        // Name of a credential header of another protocol, which must not be sent along.
        const char* absent;
    };
    const Case cases[] = {
        {"anthropic", "/v1/messages", "x-api-key", "Authorization"},
        {"gemini", "/v1/models/m1:streamGenerateContent?alt=sse", "x-goog-api-key", "Authorization"},
        {"responses", "/v1/responses", "Authorization", "x-api-key"},
    };
    for (const Case& c : cases) {
        // The events are ignored; the check is on the recorded request.
        Chat(Connection(server, {{"protocol", c.protocol}}));
        const ServerRequest r = server.requests().back();
        // Gemini names the model and the streaming call in the path, where the other two have a
        // fixed path.
        EXPECT_EQ(r.path, QByteArray(c.path)) << c.protocol;
        EXPECT_FALSE(r.header(c.present).isEmpty()) << c.protocol;
        EXPECT_TRUE(r.header(c.absent).isEmpty()) << c.protocol;
        // Both sides are true or both false: the version header is missing exactly when the
        // protocol is not anthropic.
        EXPECT_EQ(r.header("anthropic-version").isEmpty(), QByteArray(c.protocol) != "anthropic") << c.protocol;
    }
    // Without a key no credential header is sent; a custom header named like it replaces it.
    Chat(Connection(server, {}, QString()));
    EXPECT_TRUE(server.requests().back().header("Authorization").isEmpty());
    Chat(Connection(server, {{"customHeaders", QVariantMap{{"Authorization", "Token custom"}}}}, QStringLiteral("sk-x")));
    // The custom value stands instead of Bearer sk-x, although a key is stored.
    EXPECT_EQ(server.requests().back().header("Authorization"), QByteArray("Token custom"));
}

TEST_F(TransportTest, RelayRowsSpeakTheirWireNotTheirId) {
    // Catalog rows whose ids name a relay while they speak another wire.
    QTemporaryDir catalog;
    QFile f(catalog.filePath("Providers.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"schemaVersion":1,"providers":[
        {"id":"relay-claude","name":"Relay","wireProtocol":"anthropic","baseURL":"https://relay.example/v1"},
        {"id":"relay-gemini","name":"Relay G","wireProtocol":"gemini","baseURL":"https://relay.example/v1beta"}]})");
    // Closing writes out the buffered text, so the catalog is complete on disk before it is read.
    f.close();
    // Kept so that the end of the test can put the old value back.
    const QByteArray saved = qgetenv("LUMBRA_PROVIDER_RESOURCES");
    qputenv("LUMBRA_PROVIDER_RESOURCES", catalog.path().toUtf8());
    // Drops catalogs loaded earlier. It has to follow the change of the variable, or the relay
    // rows could stay unknown.
    HVAIResetCatalogsForTesting();
    // Answers in the wire form that belongs to the requested path. A transport that took the
    // protocol from the row id would ask on another path or fail to decode the reply.
    LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
        if (r.path.contains("streamGenerateContent"))
            StreamReply(c, SSE({R"({"candidates":[{"content":{"parts":[{"text":"gem"}]},"finishReason":"STOP"}]})"}));
        else
            StreamReply(c, "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n"
                           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"claude\"}}\n\n"
                           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    });
    struct Case {
        const char* protocol;
        const char* credential;
        const char* text;
    };
    // Each case gives the row id as protocol, the header its wire uses for the key, and the text
    // its stream carries.
    for (const Case& c : {Case{"relay-claude", "x-api-key", "claude"}, Case{"relay-gemini", "x-goog-api-key", "gem"}}) {
        const QList<QVariantMap> events = Chat(Connection(server, {{"protocol", c.protocol}}));
        const ServerRequest r = server.requests().back();
        EXPECT_EQ(r.header(c.credential), QByteArray("sk-test")) << c.protocol;
        EXPECT_TRUE(r.header("Authorization").isEmpty()) << c.protocol;
        // Joins the text events, so the check does not depend on how the text was split.
        QString text;
        for (const QVariantMap& e : events)
            if (e.value("type") == QLatin1String("text")) text += e.value("text").toString();
        EXPECT_EQ(text, QString(c.text)) << c.protocol;
        EXPECT_EQ(Types(events).last(), QStringLiteral("done")) << c.protocol;
    }
    // The old value goes back first and the catalogs are dropped after it, so later tests do not
    // see the relay rows.
    qputenv("LUMBRA_PROVIDER_RESOURCES", saved);
    HVAIResetCatalogsForTesting();
}

TEST_F(TransportTest, FailuresAreWordedAndEndTheRequest) {
    // The path prefix comes from the baseURL of the case, so one server can play seven kinds of
    // failure.
    LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
        const QByteArray path = r.path;
        if (path.startsWith("/s401")) c.respond(401, R"({"error":"sk-test is bad"})");
        else if (path.startsWith("/s429")) c.respond(429, "{}");
        else if (path.startsWith("/s502")) c.respond(502, "{}");
        else if (path.startsWith("/s404")) c.respond(404, "{}");
        else if (path.startsWith("/html")) c.respond(200, "<html></html>", "text/html");
        else if (path.startsWith("/cut")) StreamReply(c, SSE({R"({"choices":[{"delta":{"content":"x"}}]})"}));
        else if (path.startsWith("/provider")) StreamReply(c, SSE({R"({"error":{"message":"quota"}})"}));
    });
    // The code is the HTTP status when the service refuses the request, 24 for a reply that is not
    // JSON and 22 for an error found while decoding a stream. The 401 body repeats the key, but
    // the expected message is fixed text and contains nothing from that body.
    const std::tuple<const char*, int, const char*> cases[] = {
        {"/s401", 401, "HTTP 401 · 认证失败，请检查 API 密钥和模型访问权限"},
        {"/s429", 429, "HTTP 429 · 服务限流或额度不足，请稍后手动重试"},
        {"/s502", 502, "HTTP 502 · 模型服务暂时出错"},
        {"/s404", 404, "HTTP 404 · 服务拒绝请求，请核对协议、地址和模型名称"},
        {"/html", 24, "服务返回非 JSON 内容，请核对实际请求地址"},
        {"/cut", 22, "连接已中断，响应尚未完整结束；已有修改不会自动重放"},
        {"/provider", 22, "模型服务返回错误，请检查连接、模型权限和用量限制"},
    };
    for (const auto& [path, code, message] : cases) {
        const QList<QVariantMap> events = Chat(Connection(server, {{"baseURL", server.base(QString::fromUtf8(path))}}));
        // last() needs at least one event.
        ASSERT_FALSE(events.isEmpty()) << path;
        // Text may come before the failure, as x does for /cut, so the check is on the last event.
        const QVariantMap last = events.last();
        EXPECT_EQ(last.value("type").toString(), QStringLiteral("error")) << path;
        EXPECT_EQ(last.value("code").toInt(), code) << path;
        EXPECT_EQ(last.value("message").toString(), QString::fromUtf8(message)) << path;
    }
    // Set-up failures send nothing.
    const size_t before = server.requests().size();
    QVariantMap named = Connection(server, {{"customHeaders", QVariantMap{{"X-A", "1"}}}});
    // Removes the header values from the secret store while the row still says that headers are
    // configured. The round must then fail, not go out without them.
    keychain_->remove(kConnectionHeadersService, "C1");
    QList<QVariantMap> events = Chat(named);
    EXPECT_EQ(events.last().value("code").toInt(), 5);
    EXPECT_EQ(events.last().value("message").toString(), QStringLiteral("已配置的请求头不可用，请重新保存请求头。"));
    // An empty model is found before anything is sent; the error is the one event left once status
    // events are dropped.
    events = Chat(Connection(server, {{"id", "C2"}, {"model", ""}}));
    EXPECT_EQ(events.last().value("code").toInt(), 3);
    EXPECT_EQ(Types(events), QStringList{"error"});
    // The server has seen no further request since the count was taken.
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(TransportTest, RedirectsStayOnTheOriginAndMethod) {
    // Same host but another port, which makes it a different origin.
    LoopbackServer other([](ServerConnection& c, const ServerRequest&) { c.respond(200, "{}"); });
    const int otherPort = other.port();
    LoopbackServer server([otherPort](ServerConnection& c, const ServerRequest& r) {
        const QByteArray path = r.path;
        // 307 asks the client to repeat the request with the same method and body, so the POST can
        // go on to /final. 303 asks for a GET instead, which would lose the body, and is expected
        // to be refused.
        if (path == "/same/v1/chat/completions")
            c.respond(307, "", "text/plain", {{"Location", "/final/v1/chat/completions"}});
        else if (path == "/final/v1/chat/completions")
            StreamReply(c, SSE({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"}));
        else if (path == "/cross/v1/chat/completions")
            c.respond(307, "", "text/plain", {{"Location", "http://127.0.0.1:" + QByteArray::number(otherPort) + "/v1/chat/completions"}});
        else if (path == "/method/v1/chat/completions")
            c.respond(303, "", "text/plain", {{"Location", "/final/v1/chat/completions"}});
    });
    QList<QVariantMap> events = Chat(Connection(server, {{"baseURL", server.base("/same/v1")}, {"customHeaders", QVariantMap{{"X-Keep", "k"}}}}));
    EXPECT_EQ(events.last().value("type").toString(), QStringLiteral("done"));
    EXPECT_EQ(server.requests().back().path, QByteArray("/final/v1/chat/completions"));
    // On the same origin the custom header goes along to the new address.
    EXPECT_EQ(server.requests().back().header("X-Keep"), QByteArray("k"));

    events = Chat(Connection(server, {{"baseURL", server.base("/cross/v1")}}));
    EXPECT_EQ(events.last().value("code").toInt(), 25);
    EXPECT_EQ(events.last().value("message").toString(), QStringLiteral("已阻止跨域重定向，API 密钥未发送到其他站点；请核对 Base URL"));
    // The other server got no request at all, so neither the key nor the messages left the first
    // origin.
    EXPECT_TRUE(other.requests().empty());
    events = Chat(Connection(server, {{"baseURL", server.base("/method/v1")}}));
    EXPECT_EQ(events.last().value("code").toInt(), 26);
}

TEST_F(TransportTest, CancelStopAndIdleTimeout) {
    // Under /data the client gets the head and a comment line and then silence; elsewhere it gets
    // no answer at all. waitForClose keeps the connection open, so the client has to end the round
    // itself.
    LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
        if (r.path.startsWith("/data")) {
            c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\n\r\n: keep-alive\n");
        }
        c.waitForClose();
    });
    // A newer request stops the older one, whose owner hears it first and last.
    auto transport = HVAITransport::create();
    QList<QVariantMap> first, second;
    QEventLoop loop;
    const QVariantMap connection = Connection(server);
    // The second request is started from inside the callback of the first, once its body is out,
    // so the transport must cope with being called again while it delivers an event.
    transport->send({}, connection, {}, [&](const HVAIStreamEvent& e) {
        if (e.value("type") != QLatin1String("status")) first.append(e);
        if (e.value("type") == QLatin1String("request_body_sent")) {
            transport->send({}, connection, {}, [&](const HVAIStreamEvent& e2) {
                // Cancels the second request from within its own callback, again after its body
                // was sent.
                if (e2.value("type") == QLatin1String("request_body_sent")) transport->cancel();
                if (e2.value("type") == QLatin1String("error")) {
                    second.append(e2);
                    loop.quit();
                }
            });
        }
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_FALSE(first.isEmpty());
    // The replaced request and the cancelled one share the code -999, and the message tells which
    // of the two happened.
    EXPECT_EQ(J(first.last()), QStringLiteral(R"({"code":-999,"message":"已停止旧请求","type":"error"})"));
    // cancel must be reported as one error, not repeated.
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(J(second[0]), QStringLiteral(R"({"code":-999,"message":"请求已停止；已完成的本地操作不会自动撤回","type":"error"})"));

    // A silent server: the idle time-out ends the round with the waiting time.
    HVAITransport::setIdleTimeoutForTesting(1);
    const QList<QVariantMap> events = Chat(Connection(server, {{"baseURL", server.base("/data/v1")}}));
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().value("code").toInt(), -1001);
    // Just the start is compared, since the number of seconds after it depends on timing.
    EXPECT_TRUE(events.last().value("message").toString().startsWith(QStringLiteral("请求超时 · 距最近响应数据 ")))
        << events.last().value("message").toString().toStdString();
}

TEST_F(TransportTest, ModelDiscoveryFollowsPagesOnTheOrigin) {
    // Covers three ways to point to the next page: a next link, has_more with last_id, which turns
    // into after=c, and next_cursor, which turns into cursor=same. Models may be objects with an
    // id or a name, or plain strings.
    LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
        const QByteArray path = r.path;
        if (path == "/v1/models") c.respond(200, R"({"data":[{"id":"b","supported_parameters":["tools"]},{"id":"a"}],"next":"/v1/models?page=2"})");
        else if (path == "/v1/models?page=2") c.respond(200, R"({"data":["a"," c ",7,""],"has_more":true,"last_id":"c"})");
        else if (path == "/v1/models?after=c") c.respond(200, R"({"result":{"models":[{"name":"d"}]},"next":"http://elsewhere.example/v1/models"})");
        else if (path == "/sse/v1/models") c.respond(200, "data: {}\n\n", "text/event-stream");
        else if (path == "/html/v1/models") c.respond(200, "<html>", "text/html");
        else if (path == "/loop/v1/models") c.respond(200, R"({"data":["x"],"next_cursor":"same"})");
        else if (path == "/loop/v1/models?cursor=same") c.respond(200, R"({"data":["y"],"next_cursor":"same"})");
    });
    auto [result, error] = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) { t.discover(Connection(server), done); });
    ASSERT_TRUE(result) << error.describe().toStdString();
    // Page one gives b and a. Page two repeats a, adds c with its blanks trimmed, and has a number
    // and an empty string that are skipped. Page three adds d. The merged list is sorted and free
    // of repeats.
    EXPECT_EQ(J(result->value("models")), QStringLiteral(R"(["a","b","c","d"])"));
    // b is the one model that came with supported_parameters, so no other model gets an entry.
    EXPECT_EQ(J(result->value("modelMetadata")), QStringLiteral(R"({"b":{"capabilities":{"tools":"supported"}}})"));
    EXPECT_EQ(result->value("pages").toInt(), 3);
    // The third page links to another host. That link is not followed, which leaves the page count
    // at 3, but the result still says there is more.
    EXPECT_EQ(result->value("hasMore"), QVariant(true));
    EXPECT_EQ(server.requests().back().method, QByteArray("GET"));
    EXPECT_EQ(server.requests().back().header("Accept"), QByteArray("application/json"));

    // std::tie assigns the new pair to the two names bound above, so they can be used again.
    std::tie(result, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) {
        t.discover(Connection(server, {{"baseURL", server.base("/html/v1")}}), done);
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("returnedCount").toInt(), 0);
    EXPECT_EQ(result->value("detail").toString(), QStringLiteral("已获取接口返回的全部模型；实际调用权限由服务商决定"));

    std::tie(result, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) {
        t.discover(Connection(server, {{"baseURL", server.base("/loop/v1")}}), done);
    });
    ASSERT_TRUE(result);
    // The second page returns the cursor that was just used. Following it would go round for ever,
    // so discovery stops after two pages, and hasMore stays true.
    EXPECT_EQ(J(result->value("models")), QStringLiteral(R"(["x","y"])"));
    EXPECT_EQ(result->value("hasMore"), QVariant(true));

    // A model list has to be a plain document, so a reply sent as an event stream is refused.
    std::tie(result, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) {
        t.discover(Connection(server, {{"baseURL", server.base("/sse/v1")}}), done);
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(error.code, 27);
    // The failure carries its diagnostics in userInfo, since there is no result map to hold them.
    const QVariantMap diagnostics = error.userInfo.value("diagnostics").toMap();
    EXPECT_TRUE(diagnostics.contains("endpoint"));
    EXPECT_EQ(diagnostics.value("errorCode").toInt(), 27);
    EXPECT_EQ(diagnostics.value("networkTransactions").toList().value(0).toMap().value("protocol").toString(), QStringLiteral("http/1.1"));
}

TEST_F(TransportTest, ProbesJudgeAndRecordVerdicts) {
    LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
        if (r.path.startsWith("/text")) c.respond(200, R"({"choices":[{"message":{"content":"OK"}}]})");
        else if (r.path.startsWith("/tools")) {
            // Plays a service that rejects tool_choice but can call tools, so the probe has to try
            // again without that field.
            if (r.body.contains("tool_choice")) c.respond(400, R"({"error":"tool_choice is not supported"})");
            else c.respond(200, R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"p","function":{"name":"probe_ping","arguments":"{\"value\":\"OK\"}"}}]}}]})");
        } else c.respond(200, R"({"choices":[{"message":{"content":"OK"}}]})");
    });
    auto [verdict, error] = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) {
        t.probe(Connection(server, {{"baseURL", server.base("/text/v1")}}), "text", done);
    });
    ASSERT_TRUE(verdict) << error.describe().toStdString();
    EXPECT_EQ(verdict->value("status").toString(), QStringLiteral("supported"));
    EXPECT_EQ(verdict->value("diagnostics").toMap().value("responseText").toString(), QStringLiteral("OK"));
    // The verdict is also written to the stored connection, so it is read back from there and not
    // from the result.
    EXPECT_EQ(HVAIConnections::all().value(0).toMap().value("capabilities").toMap().value("text").toString(), QStringLiteral("supported"));

    std::tie(verdict, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) {
        // toolsEnabled is 0 in this row, yet the probe still offers its tool, as the check for
        // probe_ping below shows.
        t.probe(Connection(server, {{"baseURL", server.base("/tools/v1")}, {"toolsEnabled", 0}}), "tools", done);
    });
    ASSERT_TRUE(verdict) << error.describe().toStdString();
    EXPECT_EQ(verdict->value("status").toString(), QStringLiteral("supported"));
    // A copy of the list, so the checks below look at one fixed set of requests.
    const auto requests = server.requests();
    // One request from the text probe and two from the tools probe. It also keeps the index size()
    // - 2 valid.
    ASSERT_GE(requests.size(), 3u);
    // First try with tool_choice, answered with 400, then the second without it.
    EXPECT_TRUE(requests[requests.size() - 2].body.contains("\"tool_choice\""));
    EXPECT_FALSE(requests.back().body.contains("\"tool_choice\""));
    EXPECT_TRUE(requests.back().body.contains("probe_ping"));

    // A stream probe answered with plain JSON is "unknown"; a stored "supported" stays.
    QVariantMap stored = Connection(server, {{"baseURL", server.base("/stream/v1")}});
    // Puts the earlier verdict into the row by hand, as if a stream probe had succeeded before.
    stored.insert("capabilities", QVariantMap{{"stream", "supported"}});
    ASSERT_TRUE(HVAIConnections::save(stored, std::nullopt));
    std::tie(verdict, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) { t.probe(stored, "stream", done); });
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->value("status").toString(), QStringLiteral("unknown"));
    EXPECT_EQ(HVAIConnections::all().value(0).toMap().value("capabilities").toMap().value("stream").toString(), QStringLiteral("supported"));

    // The image probe sends its test image even when images are switched off for the model.
    QVariantMap noImages = Connection(server, {{"model", "deepseek-chat"}, {"baseURL", server.base("/img/v1")}});
    std::tie(verdict, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) { t.probe(noImages, "image", done); });
    ASSERT_TRUE(verdict) << error.describe().toStdString();
    // The reply OK does not describe the test image, so the probe cannot tell whether the model
    // saw it.
    EXPECT_EQ(verdict->value("status").toString(), QStringLiteral("unknown"));
    // The JSON writer puts a backslash before a slash, so the searched text has to contain it too.
    EXPECT_TRUE(server.requests().back().body.contains("data:image\\/png;base64,iVBOR"));
    EXPECT_TRUE(verdict->value("diagnostics").toMap().contains("testImage"));
    EXPECT_TRUE(verdict->value("diagnostics").toMap().value("expected").toString().contains("circle"));

    // colour is no known kind of probe and is reported as an error with its own code.
    std::tie(verdict, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) { t.probe(stored, "colour", done); });
    EXPECT_EQ(error.code, 21);
    std::tie(verdict, error) = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) {
        t.probe(Connection(server, {{"model", "gpt-4o"}, {"thinkingOverrides", QVariantMap{}}}), "thinking", done);
    });
    ASSERT_TRUE(verdict);  // gpt-4o offers low/medium/high: the probe sends "high"
    EXPECT_TRUE(server.requests().back().body.contains(R"("reasoning_effort":"high")"));
}

TEST_F(TransportTest, SixteenMebibyteLimitsOfBodyAndReply) {
    // Set by the test and read by the server's handler, hence atomic. It is declared before the
    // server, which refers to it and must be destroyed first.
    std::atomic<int> replySize{0};
    LoopbackServer server([&](ServerConnection& c, const ServerRequest&) {
        // A whole JSON reply padded with blanks to the asked size.
        const QByteArray json = R"({"choices":[{"message":{"content":"OK"}}]})";
        // Blanks after the object are valid JSON white space, so the reply can grow to a given
        // size without changing its content.
        c.respond(200, json + QByteArray(replySize - json.size(), ' '));
    });
    const QVariantMap connection = Connection(server, {}, QString());
    const auto message = [](qsizetype n) { return QVariantList{QVariantMap{{"role", "user"}, {"content", QString(n, QLatin1Char('x'))}}}; };
    // Size of the request body with an empty message. An x takes one byte in JSON, so a message of
    // limit - overhead characters gives a body of exactly the limit.
    const qsizetype overhead = J(*HVAIRequestBody(message(0), connection, {}, true)).toUtf8().size();

    replySize = 1000;
    QList<QVariantMap> events = Chat(connection, message(kStreamReplyLimit - overhead));
    EXPECT_EQ(events.last().value("type").toString(), QStringLiteral("done"));
    // Confirms that the computed overhead is right and the test really sits on the edge.
    EXPECT_EQ(server.requests().back().body.size(), kStreamReplyLimit);
    const size_t sent = server.requests().size();
    events = Chat(connection, message(kStreamReplyLimit - overhead + 1));
    EXPECT_EQ(events.last().value("code").toInt(), 20);
    EXPECT_EQ(events.last().value("message").toString(), QStringLiteral("上下文超过 16 MB 发送限制，请减少附件"));
    // The oversized body is refused before sending, so the request count does not change.
    EXPECT_EQ(server.requests().size(), sent);

    // The reply limit is the same number of bytes and is tested the same way: accepted at the
    // limit, refused at one byte more.
    replySize = int(kStreamReplyLimit);
    events = Chat(connection);
    EXPECT_EQ(events.last().value("type").toString(), QStringLiteral("done"));
    replySize = int(kStreamReplyLimit) + 1;
    events = Chat(connection);
    EXPECT_EQ(events.last().value("code").toInt(), 23);
    EXPECT_EQ(events.last().value("message").toString(), QStringLiteral("响应超过 16 MB 限制"));
}

TEST_F(TransportTest, GeminiModelListFiltersAndPagesByToken) {
    // Gemini pages by token: nextPageToken T2 comes back as pageToken=T2. Other addresses get a
    // 404, so a wrong path or parameter fails the test.
    LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
        if (r.path == "/v1beta/models")
            c.respond(200, R"({"models":[{"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]},
                                         {"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]}],"nextPageToken":"T2"})");
        else if (r.path == "/v1beta/models?pageToken=T2")
            c.respond(200, R"({"models":[{"name":"models/gemini-3-pro"}]})");
        else c.respond(404, "{}");
    });
    // The base URL has no path, and the requests still go to /v1beta/models, so the version part
    // is added for Gemini.
    const QVariantMap connection = Connection(server, {{"protocol", "gemini"}, {"baseURL", QStringLiteral("http://127.0.0.1:%1").arg(server.port())}});
    auto [result, error] = Run([&](HVAITransport& t, HVAITransport::ResultCallback done) { t.discover(connection, done); });
    ASSERT_TRUE(result) << error.describe().toStdString();
    // embedding-001 offers embedContent but not generateContent and is left out, while
    // gemini-3-pro lists no methods and is kept. The names keep their models/ prefix, whose slash
    // is escaped in the JSON text.
    EXPECT_EQ(J(result->value("models")), QStringLiteral(R"(["models\/gemini-2.5-pro","models\/gemini-3-pro"])"));
    // The second page has no token, so the list is complete.
    EXPECT_EQ(result->value("hasMore"), QVariant(false));
    EXPECT_EQ(server.requests().front().header("x-goog-api-key"), QByteArray("sk-test"));
    EXPECT_EQ(server.requests().front().method, QByteArray("GET"));
}
