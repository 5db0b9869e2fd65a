// Evidence the run already holds: sandbox line reads served again, and a
// run that keeps observing the same result getting one recovery note.

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// A private home with the scripted server as the connection of every project.
struct Scripted {
    // The members are built before this body runs, so the server can already describe its
    // connection. The in-memory secret store goes in before the save, which hands over a key, and
    // the saved record's id is then selected for the runtimes the test creates.
    explicit Scripted(fwtest::ModelWire wire) {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
        const QVariantMap record = server.connection(wire);
        EXPECT_TRUE(HVAIConnections::save(record, QStringLiteral("sk-test")));
        HVAIConnections::setConnection(record.value("id").toString());
    }
    // Takes the in-memory store out again, so the test key does not carry over into the next test.
    ~Scripted() { fw::SecretStore::setStandard(nullptr); }
    QTemporaryDir home;
    fwtest::ScriptedModelServer server;
};

// Builds a tool call as a model would send it, with the shell command nested under the arguments.
// The fixed id does no harm here because the cache is asked about commands.
QVariantMap Sed(const QString& command) { return {{"id", "x"}, {"name", "sandbox_execute"}, {"arguments", QVariantMap{{"command", command}}}}; }

}  // namespace

TEST(Evidence, TerminalLineReadsAreRecognisedAndServed) {
    // The rows sit on the edges of what counts as a plain line read: 1 to 2001 is accepted and 1
    // to 2002 is not, counting starts at 1, and the range may not run backwards. A pipe or a file
    // name starting with a dash also rules the command out.
    struct Case {
        const char* command;
        bool range;
    } cases[] = {
        {"sed -n 5,20p src/main.c", true},   {"  sed -n '1,2001p' file.txt ", true}, {"sed -n 1,2002p file", false},
        {"sed -n 0,5p file", false},         {"sed -n 1,5p file | head", false},     {"sed -n 1,5p -file", false},
        {"sed -n 9,3p file", false},         {"cat file", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAITerminalReadRange(Sed(c.command)).has_value(), c.range) << c.command;

    auto runtime = HVAICreateRuntime(QString(), QStringLiteral("general"), nullptr);
    auto lines = [](int from, int to) {
        QString out;
        for (int i = from; i <= to; ++i) out += QStringLiteral("line %1\n").arg(i);
        return out;
    };
    // Two neighbouring reads of one file, stored separately so that a later range has to be joined
    // across them.
    runtime->cacheTerminalReadCall(Sed("sed -n 1,10p a.c"), {{"exit_code", 0}, {"output", lines(1, 10)}});
    runtime->cacheTerminalReadCall(Sed("sed -n 11,20p a.c"), {{"exit_code", 0}, {"output", lines(11, 20)}});
    // A read that came back short (the file ended) is not kept.
    runtime->cacheTerminalReadCall(Sed("sed -n 1,50p b.c"), {{"exit_code", 0}, {"output", lines(1, 7)}});
    const auto served = runtime->cachedTerminalReadResultForCall(Sed("sed -n 5,15p a.c"));
    ASSERT_TRUE(served);
    // The served text ends without the final newline, hence the chop.
    EXPECT_EQ(served->value("output").toString(), lines(5, 15).chopped(1));
    EXPECT_EQ(served->value("source").toString(), QStringLiteral("terminal_read_cache"));
    EXPECT_FALSE(runtime->cachedTerminalReadResultForCall(Sed("sed -n 5,25p a.c")));
    // The short read did contain exactly these seven lines, so a hit here would mean it had been
    // stored after all.
    EXPECT_FALSE(runtime->cachedTerminalReadResultForCall(Sed("sed -n 1,7p b.c")));
    runtime->clearTerminalReadCache();
    EXPECT_FALSE(runtime->cachedTerminalReadResultForCall(Sed("sed -n 5,15p a.c")));
}

TEST(Evidence, RepeatedObservationsBringOneRecoveryNote) {
    Scripted scripted(fwtest::ModelWire::Chat);
    auto& server = scripted.server;
    // Only the call id changes from round to round. The tool and its arguments stay the same, so
    // each round observes the same thing.
    for (int i = 0; i < 4; ++i)
        server.play(fwtest::ModelReply().call(QStringLiteral("g%1").arg(i), "read_development_guide", R"({"topic":"logos"})"));
    server.play(fwtest::ModelReply().say("Using what I have."));
    auto runtime = HVAICreateRuntime(QString(), QStringLiteral("general"), nullptr);
    QVariantMap done;
    QList<QVariantMap> diagnostics;
    // The handler writes to these locals by reference, and they are destroyed before the runtime
    // because they are declared after it. That is why the test resets the runtime explicitly at
    // its end.
    runtime->setEvent([&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("done")) done = e;
        if (e.value("type") == QLatin1String("agent_diagnostics")) diagnostics.append(e.value("statistics").toMap());
    });
    runtime->send({QVariantMap{{"role", "user"}, {"content", "explain logos"}}}, QStringLiteral("S1"));
    ASSERT_TRUE(SpinUntil([&] { return !done.isEmpty(); }, 20000));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed"));
    const auto requests = server.requests();
    // Four rounds with a tool call and one closing text, each answered by one scripted reply.
    ASSERT_EQ(requests.size(), 5u);
    int notes = 0;
    // Counts requests that carry the note, not how often it occurs in them. A total of one also
    // shows that the note is gone again from the fifth request.
    for (const auto& r : requests) notes += r.rawBody.contains("[LUMBRA_RECOVERY]") ? 1 : 0;
    EXPECT_EQ(notes, 1);
    // Index 3 is the request sent after the third identical result, that is, after two
    // repetitions.
    EXPECT_TRUE(requests[3].rawBody.contains("[LUMBRA_RECOVERY]"));
    ASSERT_FALSE(diagnostics.isEmpty());
    EXPECT_EQ(diagnostics.last().value("recoveryAttempts").toInt(), 1);
    EXPECT_EQ(diagnostics.last().value("schema").toInt(), 1);
    EXPECT_EQ(diagnostics.last().value("terminalReadCacheHits").toInt(), 0);
    runtime.reset();
}

TEST(Evidence, StagnationEndsInARoundWithoutTools) {
    Scripted scripted(fwtest::ModelWire::Anthropic);
    auto& server = scripted.server;
    // The same observation seven times: six repetitions.
    for (int i = 0; i < 7; ++i)
        server.play(fwtest::ModelReply().call(QStringLiteral("r%1").arg(i), "read_development_guide", R"({"topic":"git"})"));
    server.play(fwtest::ModelReply().say("Summary from the evidence."));
    auto runtime = HVAICreateRuntime(QString(), QStringLiteral("general"), nullptr);
    QVariantMap done, last;
    QStringList statuses;
    runtime->setEvent([&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("done")) done = e;
        if (e.value("type") == QLatin1String("status")) statuses.append(e.value("message").toString());
        if (e.value("type") == QLatin1String("agent_diagnostics")) last = e.value("statistics").toMap();
    });
    runtime->send({QVariantMap{{"role", "user"}, {"content", "how do I push"}}}, QStringLiteral("S1"));
    ASSERT_TRUE(SpinUntil([&] { return !done.isEmpty(); }, 20000));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << done.value("message").toString().toStdString();
    const auto requests = server.requests();
    // Seven tool rounds plus the summary.
    ASSERT_EQ(requests.size(), 8u);
    // This request follows the sixth result, the fifth repetition, and still offers tools. The
    // next one follows the sixth repetition and does not.
    EXPECT_TRUE(requests[6].body.contains("tools"));
    EXPECT_FALSE(requests[7].body.contains("tools"));  // the synthesis round offers none
    EXPECT_TRUE(requests[7].rawBody.contains(QStringLiteral("重复证据恢复阶段").toUtf8()));
    EXPECT_EQ(statuses.count(QStringLiteral("检测到重复检查，正在要求 AI 使用已有证据收尾")), 1);
    EXPECT_EQ(last.value("synthesisTurns").toInt(), 1);
    // The first of the seven observations is new, so six count as repeated.
    EXPECT_EQ(last.value("repeatedObservations").toInt(), 6);
    runtime.reset();
}
