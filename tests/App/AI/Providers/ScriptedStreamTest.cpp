// The transport against the scripted model server, for every wire: the
// scripts decode into the events a run loop consumes, and a chain of
// requests each started from the previous one's completion all succeed.

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAITransport.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include "TestSupport.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;
using fwtest::ModelReply;
using fwtest::ModelWire;

namespace {

class ScriptedStreamTest : public ::testing::TestWithParam<std::tuple<ModelWire, bool>> {
protected:
    void SetUp() override {
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
        server_ = std::make_unique<fwtest::ScriptedModelServer>(std::get<1>(GetParam()));
        fw::HttpClient::shared().setDefaultExtraCAFile(server_->caFile());
        QVariantMap record = server_->connection(wire());
        ASSERT_TRUE(HVAIConnections::save(record, QStringLiteral("sk-scripted")));
        for (const QVariant& s : HVAIConnections::all())
            if (s.toMap().value("id") == record.value("id")) connection_ = s.toMap();
    }
    void TearDown() override {
        fw::HttpClient::shared().setDefaultExtraCAFile({});
        fw::SecretStore::setStandard(nullptr);
        HVAITransport::setIdleTimeoutForTesting(0);
    }
    ModelWire wire() const { return std::get<0>(GetParam()); }

    // One round: its events without status notices.
    QList<QVariantMap> Round(const QVariantList& tools = {}) {
        auto transport = HVAITransport::create();
        QList<QVariantMap> events;
        bool finished = false;
        transport->send({QVariantMap{{"role", "user"}, {"content", "hi"}}}, connection_, tools, [&](const HVAIStreamEvent& e) {
            const QString type = e.value("type").toString();
            if (type != QLatin1String("status") && type != QLatin1String("request_body_sent")) events.append(e);
            if (type == QLatin1String("done") || type == QLatin1String("error")) finished = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return finished; }, 20000));
        return events;
    }

    QTemporaryDir home_;
    std::unique_ptr<fwtest::ScriptedModelServer> server_;
    QVariantMap connection_;
};

QString Texts(const QList<QVariantMap>& events, const char* type) {
    QString out;
    for (const QVariantMap& e : events)
        if (e.value("type") == QLatin1String(type)) out += e.value("text").toString();
    return out;
}

QList<QVariantMap> OfType(const QList<QVariantMap>& events, const char* type) {
    QList<QVariantMap> out;
    for (const QVariantMap& e : events)
        if (e.value("type") == QLatin1String(type)) out.append(e);
    return out;
}

const QVariantList kTools{QVariantMap{{"name", "read_file"},
                                      {"description", "Reads a file."},
                                      {"parameters", QVariantMap{{"type", "object"}, {"properties", QVariantMap()}}}}};

}  // namespace

TEST_P(ScriptedStreamTest, ScriptsDecodeIntoRoundEvents) {
    // Thinking and text, cut into 7-byte writes.
    server_->play(ModelReply().think("Let me see.").say("Hel").say("lo 世界").withUsage(11, 5).chunked(7));
    QList<QVariantMap> events = Round();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().value("type").toString(), QStringLiteral("done")) << J(events.last()).toStdString();
    EXPECT_EQ(Texts(events, "text"), QStringLiteral("Hello 世界"));
    EXPECT_EQ(Texts(events, "analysis_summary"), QStringLiteral("Let me see."));
    EXPECT_FALSE(OfType(events, "usage").isEmpty());

    // Two parallel tool calls whose arguments arrive split across events and
    // across writes.
    server_->play(ModelReply()
                      .say("Reading.")
                      .call("call_0", "read_file", R"({"path":"Sources_a.x","start_line":1})")
                      .call("call_1", "read_file", R"({"path":"Makefile"})")
                      .chunked(5));
    events = Round(kTools);
    ASSERT_EQ(events.last().value("type").toString(), QStringLiteral("done")) << J(events.last()).toStdString();
    const QList<QVariantMap> calls = OfType(events, "tool_call");
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].value("id").toString(), QStringLiteral("call_0"));
    EXPECT_EQ(J(calls[0].value("arguments")), QStringLiteral(R"({"path":"Sources_a.x","start_line":1})"));
    EXPECT_EQ(J(calls[1].value("arguments")), QStringLiteral(R"({"path":"Makefile"})"));

    // A stream cut off before its end marker is an error, never a done.
    server_->play(ModelReply().say("partial").truncated());
    events = Round();
    EXPECT_EQ(events.last().value("type").toString(), QStringLiteral("error"));
    EXPECT_TRUE(OfType(events, "done").isEmpty());

    // HTTP failures end the request with the status as the code.
    server_->play(ModelReply::httpError(429, "slow down", "7"));
    events = Round();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value("code").toInt(), 429);
    EXPECT_EQ(server_->requests().back().header("Accept"), QByteArray("text/event-stream"));
    server_->play(ModelReply::httpError(500));
    events = Round();
    EXPECT_EQ(events.last().value("code").toInt(), 500);

    // A stalled stream runs into the idle time-out and the server sees the
    // client hang up. The time-out also covers the connection and TLS
    // handshake, which a loaded machine can stretch past half a second.
    HVAITransport::setIdleTimeoutForTesting(2.0);
    server_->play(ModelReply().say("waiting").stallingAfter(1));
    events = Round();
    EXPECT_EQ(events.last().value("type").toString(), QStringLiteral("error"));
    EXPECT_EQ(events.last().value("code").toInt(), -1001);
    EXPECT_EQ(Texts(events, "text"), QStringLiteral("waiting"));
    EXPECT_TRUE(SpinUntil([&] { return server_->abandoned() == 1; }));

    // Every request reached the wire's own endpoint with its key.
    for (const fwtest::ModelRequest& r : server_->requests()) {
        EXPECT_EQ(r.wire, wire());
        EXPECT_TRUE(r.rawBody.contains("\"hi\"")) << r.path.constData();
    }
}

TEST_P(ScriptedStreamTest, RequestsStartedFromCompletionsAllSucceed) {
    // An owner that sends its next request from the completion of the last
    // one (as a run loop does round after round) must see every request
    // through: the transport's callbacks run after its decoder returned.
    constexpr int kChain = 50;
    for (int i = 0; i < kChain; ++i) server_->play(ModelReply().say(QStringLiteral("r%1").arg(i)));
    auto transport = HVAITransport::create();
    int done = 0, errors = 0;
    QStringList texts;
    std::function<void()> next;
    next = [&] {
        transport->send({QVariantMap{{"role", "user"}, {"content", "hi"}}}, connection_, {}, [&](const HVAIStreamEvent& e) {
            const QString type = e.value("type").toString();
            if (type == QLatin1String("text")) texts.append(e.value("text").toString());
            if (type == QLatin1String("error")) ++errors;
            if (type == QLatin1String("done") && ++done < kChain) next();
        });
    };
    next();
    // A generous limit: it only catches a chain that stopped (fifty https
    // rounds take over 25 s in the sanitizer build on a busy machine).
    EXPECT_TRUE(SpinUntil([&] { return done == kChain || errors > 0; }, 120000));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(done, kChain);
    ASSERT_EQ(texts.size(), kChain);
    EXPECT_EQ(texts.last(), QStringLiteral("r49"));
}

INSTANTIATE_TEST_SUITE_P(Wires, ScriptedStreamTest,
                         ::testing::Combine(::testing::ValuesIn(fwtest::AllModelWires()), ::testing::Bool()),
                         [](const auto& info) {
                             return (fwtest::ModelWireProtocol(std::get<0>(info.param)) +
                                     (std::get<1>(info.param) ? QStringLiteral("_https") : QStringLiteral("_http")))
                                 .toStdString();
                         });
