// The agent's Linux operations beyond the runtime's own tools, through the
// app's launch and a whole run loop turn against the scripted model server:
// a guest web server previewed and observed, the developer tool set
// installed, and a binary analysis that names the missing tool set.

#include "SandboxLaunch.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "tests/App/MachO/TestImages.h"
#include "tests/support/ScriptedModelServer.h"

#include <QDirIterator>
#include <QFile>

using fwtest::ModelReply;

namespace {

// A fixture and one test that drive the shared guest runtime two ways in one session: directly
// through process(), and through tool calls that a scripted model makes in a chat turn. The id of
// a directly started web server and the id of a staged binary are written into the scripted calls,
// and the tool results are read back from the messages of the final "done" event. The bundle must
// be swapped before the runtime is created and the turn is sent, and TearDown undoes that swap,
// which is process-wide.
class AgentOperations : public SandboxLaunch {
protected:
    using Result = std::optional<QVariantMap>;
    void TearDown() override {
        // bundle_ stays empty until offerReverseTools() has read the variable, so a test that
        // stops earlier leaves the environment alone.
        if (!bundle_.isEmpty()) qputenv("FERNWICK_BUNDLE", bundle_.toUtf8());
        // The runtime goes first, while the secret store and the launched app it was created under
        // are still in place.
        runtime.reset();
        fw::SecretStore::setStandard(nullptr);
        SandboxLaunch::TearDown();
    }
    // Turns the callback into a return value by spinning for up to 60 seconds. The outer optional
    // is set by any answer, even one without a result, so the wait ends on refusals too. A refusal
    // and a timeout both return an empty Result, but only the timeout records a failure here.
    Result process(const QString& operation, const QVariantMap& arguments) {
        std::optional<Result> answer;
        hvai::HVAIZIVRuntime::shared().performProcess(operation, arguments, session,
                                                      [&](const Result& r, const fw::Error&) { answer = r; });
        EXPECT_TRUE(SpinUntil([&] { return answer.has_value(); }, 60000));
        return answer.value_or(Result());
    }
    // Reads the process list afresh on each call, so it can be polled. An unknown id gives an
    // empty map, which callers see as no ports and as not running.
    QVariantMap listed(const QString& id) {
        for (const QVariant& v : hvai::HVAIZIVRuntime::shared().processes(session))
            if (fw::Str(v.toMap(), "process_id") == id) return v.toMap();
        return {};
    }
    // The bundle as it is, plus a resource list that names a reverse tool
    // set on a resource server nothing can reach.
    void offerReverseTools() {
        // Kept before the variable changes: it is both the source of the links below and the value
        // TearDown puts back.
        bundle_ = qEnvironmentVariable("FERNWICK_BUNDLE");
        const QString copy = outside.filePath("bundle");
        ASSERT_TRUE(QDir().mkpath(copy));
        // The bundle's own resource list is replaced, not written through.
        for (const QString& name : QDir(bundle_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (name != QLatin1String("DownloadResources.json")) ASSERT_TRUE(QFile::link(QDir(bundle_).filePath(name), QDir(copy).filePath(name)));
        QFile list(QDir(copy).filePath("DownloadResources.json"));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(fw::JSON::write(QVariantList{QVariantMap{{"id", "reverse-tools"},
                                                            {"file", "reverse-tools.tar"},
                                                            {"sha256", QString(64, '0')},
                                                            {"bytes", 1},
                                                            {"url", "https://resources.invalid/reverse-tools.tar"}}}));
        // Closing flushes the list to disk before the variable points anything at the copy.
        list.close();
        qputenv("FERNWICK_BUNDLE", copy.toUtf8());
    }

    // The direct calls, the activated runtime and the sent message all use this one id, which is
    // how the model's tools can name a process the test started itself.
    QString session = QStringLiteral("7a1d3c52-3f0e-4b8a-9c11-0d2e4f6a8b90");
    // A member rather than a local, so TearDown releases it even when a failed ASSERT leaves the
    // test body early.
    std::shared_ptr<hvai::HVProjectAIRuntime> runtime;
    QString bundle_;
};

}  // namespace

TEST_F(AgentOperations, TheRunLoopOffersAndRunsPreviewBrowserInstallAndAnalysis) {
    ASSERT_TRUE(hvai::HVAIZIVRuntime::available()) << "the bundle carries no guest root archive (run scripts/bootstrap)";
    ASSERT_TRUE(hvai::HVAIZIVRuntime::developerToolsAvailable());
    offerReverseTools();
    ASSERT_TRUE(hvai::HVAIZIVRuntime::reverseToolsAvailable());

    // A guest web server of the session.
    const Result started = process("start", {{"command", "mkdir -p /tmp/agent-site && echo agent-site-ok > /tmp/agent-site/index.html && "
                                                         "exec python3 -m http.server 0 --bind 127.0.0.1 --directory /tmp/agent-site"}});
    ASSERT_TRUE(started);
    const QString server = fw::Str(*started, "process_id");
    // The server was started on port 0, so the system picks a free port and the list shows one
    // only once it is known. Waiting here keeps the preview from running ahead of the server.
    ASSERT_TRUE(SpinUntil([&] { return !fw::Arr(listed(server), "ports").isEmpty(); }, 120000)) << fw::JSON::write(listed(server)).constData();

    // A binary the user attached.
    const machotest::Bytes dylib = machotest::buildDylib(machotest::kSampleSource);
    fw::Error e;
    const auto staged = HVAIBinaryStage(QByteArray(reinterpret_cast<const char*>(dylib.data()), qsizetype(dylib.size())), "libDemo.dylib", &e);
    ASSERT_TRUE(staged) << e.message.toStdString();
    // This id is used twice below: in the user message's attachment reference and as the binary_id
    // of the analysis call.
    const QString binary = staged->value("binaryInputID").toString();

    fwtest::ScriptedModelServer model;
    // The in-memory store has to be in place before the connection is saved with its key.
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    const QVariantMap record = model.connection(fwtest::ModelWire::Chat);
    ASSERT_TRUE(hvai::HVAIConnections::save(record, QStringLiteral("sk-test")));
    hvai::HVAIConnections::setConnection(record.value("id").toString());
    runtime = hvai::HVAICreateRuntime(QString(), QStringLiteral("general"), [](const QString&, const QVariantMap&, auto done) {
        done(QVariantMap(), fw::Error());
    });
    QVariantMap finished;
    // Only the "done" event is kept. The wait after send() treats a non-empty map as the end of
    // the turn, and the state is checked separately.
    runtime->setEvent([&](const QVariantMap& event) {
        if (event.value("type") == QLatin1String("done")) finished = event;
    });
    QStringList asked;
    // Approves each request at once and notes its summary, so the number of questions can be
    // checked at the end.
    runtime->setApproval([&](const QVariantMap& request, hvai::HVProjectAIRuntime::ApprovalReply reply) {
        asked << request.value("summary").toString();
        reply(true, std::nullopt);
    });
    runtime->activateSession(session);

    // The preview has a reply to itself, so its result is back before the model asks to observe
    // the page. It passes port 0 rather than a real port, leaving the process id to identify the
    // server. The short call ids are the keys the results are looked up by later.
    model.play(ModelReply().call("pv", "sandbox_preview", fw::JSON::write(QVariantMap{{"process_id", server}, {"port", 0}})));
    model.play(ModelReply()
                   .call("ob", "sandbox_browser", fw::JSON::write(QVariantMap{{"process_id", server}, {"operation", "observe"}}))
                   .call("in", "sandbox_install_tools", "{}")
                   .call("nd", "sandbox_execute", R"({"command":"node -e 'console.log(6 * 7)' && node -p process.version"})")
                   .call("rv", "sandbox_reverse", fw::JSON::write(QVariantMap{{"operation", "strings"}, {"binary_id", binary}})));
    // A reply without tool calls ends the turn.
    model.play(ModelReply().say("done"));
    runtime->send({QVariantMap{{"role", "user"},
                               {"content", "look at the page"},
                               {"messageID", "U-page"},
                               {"localAttachmentReferences", QVariantMap{{"bin", QVariantMap{{"binaryInputID", binary}, {"path", "libDemo.dylib"}}}}}}},
                  session);
    ASSERT_TRUE(SpinUntil([&] { return !finished.isEmpty(); }, 90000));
    ASSERT_EQ(fw::Str(finished, "state"), "completed") << fw::JSON::write(finished).constData();

    // Offered in the order of the process tools' family, with the resource
    // server's host in the install descriptions.
    const QVariantMap offered = fw::JSON::read(model.requests().front().rawBody).toMap();
    QStringList names;
    QString reverseText;
    for (const QVariant& t : fw::Arr(offered, "tools")) {
        const QVariantMap function = fw::Dict(t.toMap(), "function");
        if (fw::Str(function, "name").startsWith("sandbox_")) names << fw::Str(function, "name");
        if (fw::Str(function, "name") == "sandbox_reverse") reverseText = fw::Str(function, "description");
    }
    // These three are taken out before the comparison, so neither their presence nor their
    // position matters. The rest must match exactly, in order, so a new sandbox_ tool also fails
    // the check.
    names.removeAll("sandbox_execute");
    names.removeAll("sandbox_import_attachment");
    names.removeAll("sandbox_export_file");
    EXPECT_EQ(names, (QStringList{"sandbox_process_start", "sandbox_process_list", "sandbox_process_read", "sandbox_process_write",
                                  "sandbox_process_resize", "sandbox_process_stop", "sandbox_install_tools", "sandbox_reverse",
                                  "sandbox_files", "sandbox_browser", "sandbox_preview"}));
    // The host comes from the url that offerReverseTools() wrote into the resource list.
    EXPECT_TRUE(reverseText.contains("tool archive from resources.invalid if needed")) << reverseText.toStdString();

    // Keyed by call id, because one reply carried four calls and their results should not be told
    // apart by position.
    QMap<QString, QVariantMap> results;
    for (const QVariant& m : finished.value("messages").toList())
        if (m.toMap().value("role") == QLatin1String("tool"))
            results[fw::Str(m.toMap(), "tool_call_id")] = fw::JSON::read(fw::Str(m.toMap(), "content").toUtf8()).toMap();
    // Writes a result back as JSON so that a check can search all its fields at once. Line ends
    // stay escaped in that text, which is why the node check looks for a literal \r\n between 42,
    // the product of 6 and 7, and the version.
    const auto text = [&](const char* id) { return QString::fromUtf8(fw::JSON::write(results.value(id))); };
    // The preview read the page the guest serves; the observation saw it.
    EXPECT_TRUE(text("pv").contains("agent-site-ok")) << text("pv").toStdString();
    EXPECT_TRUE(text("ob").contains("agent-site-ok") && text("ob").contains("snapshot")) << text("ob").toStdString();
    // The install ran (or found the tools already there).
    const QString installer = fw::Str(results.value("in"), "process_id");
    EXPECT_TRUE(!installer.isEmpty() || text("in").contains("installed")) << text("in").toStdString();
    // node of the developer tools runs in the guest.
    EXPECT_TRUE(text("nd").contains("42\\r\\nv18.20.4")) << text("nd").toStdString();
    // The analysis reached the guest and names the missing tool set.
    EXPECT_TRUE(text("rv").contains(QStringLiteral("尚未安装逆向工具包"))) << text("rv").toStdString();
    // Five tool calls were made and three of them asked for approval. A failure prints the
    // summaries to show which.
    EXPECT_EQ(asked.size(), 3) << asked.join(" | ").toStdString();

    // An install started by the turn can outlast it, so it is waited for before teardown. An entry
    // that has left the list reads as 0 and also counts as finished.
    if (!installer.isEmpty())
        EXPECT_TRUE(SpinUntil([&] { return listed(installer).value("running").toInt() == 0; }, 120000)) << fw::JSON::write(listed(installer)).constData();
    process("stop", {{"process_id", server}});
}
