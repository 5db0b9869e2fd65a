// The MCP client against the reference server from npm (run with node in
// its Streamable HTTP mode) and against loopback servers of our own that
// misbehave: malformed JSON-RPC, wrong content types, a 10 MiB result and
// a stalled stream.

#include "App/AI/MCP/HVAIMCP.h"
#include "App/AI/MCP/HVAIMCPToolFamily.h"
#include "App/AI/MCP/HVAIZIVMCPTransport.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Settings/HVAIUsage.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Both the HTTP and the standard-stream tests run this script, so the npm package must already be
// installed under the source directory.
const QString kEverything = QStringLiteral(FERNWICK_SOURCE_DIR "/.cache/npm-mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js");

// Port 0 lets the system choose an unused port. The probe closes on return, which frees the number
// for the child process to bind.
int FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Holds what a completion delivered. The done flag tells a call that has not answered yet from one
// that answered, which the other two fields cannot show while they are empty.
struct Outcome {
    bool done = false;
    std::optional<QVariantMap> result;
    fw::Error error;
};

// HVAIMCP, the defaults and the secret store are process-wide, so each test gets a fresh home
// directory and an in-memory store, and the singleton is reset on both sides of the test. The home
// and the store are set before HVAIMCP is reset, so a new instance finds them in place.
class MCPTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        keychain = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(keychain);
        HVAIMCP::resetForTesting();
    }
    // The client is reset before the server process is killed. The wait after the kill makes sure
    // the child has ended before the next test starts its own.
    void TearDown() override {
        HVAIMCP::resetForTesting();
        if (node.state() != QProcess::NotRunning) {
            node.kill();
            node.waitForFinished(5000);
        }
        fw::SecretStore::setStandard(nullptr);
    }
    // Starts the reference server; its URL.
    QString startEverything() {
        const int port = FreePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PORT", QString::number(port));
        node.setProcessEnvironment(env);
        // With both channels merged, the start-up line is found whichever stream the server prints
        // it to.
        node.setProcessChannelMode(QProcess::MergedChannels);
        node.start("node", {kEverything, "streamableHttp"});
        EXPECT_TRUE(node.waitForStarted(10000));
        // Output is accumulated over reads because the awaited word may arrive split between two
        // of them.
        QByteArray log;
        EXPECT_TRUE(SpinUntil([&] {
            log += node.readAll();
            return log.contains("listening");
        }, 20000)) << log.toStdString();
        return QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);
    }
    // importJSON reports only success or failure, so the id is looked up afterwards by name. An
    // empty string means that no server of that name is stored.
    QString import(const QString& name, const QString& url, const QVariantMap& headers = {}) {
        QVariantMap config{{"url", url}};
        if (!headers.isEmpty()) config.insert("headers", headers);
        fw::Error error;
        EXPECT_TRUE(HVAIMCP::shared().importJSON(QString::fromUtf8(fw::JSON::write(QVariantMap{{"mcpServers", QVariantMap{{name, config}}}})), &error))
            << error.message.toStdString();
        for (const QVariant& s : HVAIMCP::shared().servers())
            if (fw::Str(s.toMap(), "name") == name) return fw::Str(s.toMap(), "id");
        return {};
    }
    // The completion writes through a reference, so the Outcome must stay alive and in place until
    // the call has ended. It may be filled before the call returns or later, while the test spins.
    static HVAIMCP::Completion Into(Outcome& out) {
        return [&out](const std::optional<QVariantMap>& result, const fw::Error& error) {
            out.result = result;
            out.error = error;
            out.done = true;
        };
    }
    // A timeout is not reported here; it shows as done still being false, with an empty result and
    // a null error. Tests that could mistake this for success check done or the result as well.
    Outcome wait(Outcome& out, int ms = 20000) {
        SpinUntil([&] { return out.done; }, ms);
        return out;
    }
    Outcome discover(const QString& id) {
        Outcome out;
        HVAIMCP::shared().discover(id, "S1", false, Into(out));
        return wait(out);
    }
    // Translates the server's own tool name into the one call() expects. It depends on the tool
    // list left by a successful discover and gives an empty string for a tool that is not listed.
    QString declared(const QString& id, const QString& tool) {
        for (const QVariant& t : HVAIMCP::shared().tools(id))
            if (fw::Str(t.toMap(), "name") == tool) return ToolName(*HVAIMCP::shared().server(id), t.toMap());
        return {};
    }

    QTemporaryDir home;
    std::shared_ptr<fw::MemorySecretStore> keychain;
    QProcess node;
};

}  // namespace

// The steps build on each other: discovery fills the tool list, enabling and allowing open it to
// the session, and killing the server has to come last because nothing can be called afterwards.
TEST_F(MCPTest, TheReferenceServerIsDiscoveredAndItsToolsCalled) {
    const QString id = import("everything", startEverything());
    const Outcome found = discover(id);
    ASSERT_TRUE(found.error.isNull()) << found.error.message.toStdString();
    EXPECT_EQ(fw::Str(*found.result, "server"), QString("everything"));
    EXPECT_GE(fw::Arr(*found.result, "tools").size(), 5);
    EXPECT_FALSE(HVAIMCP::shared().wireSession(id).isEmpty());
    EXPECT_EQ(HVAIMCP::shared().wireVersion(id), QString("2025-06-18"));

    // Nothing is offered until the server is on for the session and the tool allowed.
    EXPECT_TRUE(HVAIMCP::shared().schemas("S1").isEmpty());
    // Enabling applies to one session, while setAllowed takes no session and applies to the
    // server's tool. That is why S1 is offered four schemas and S2 still none, although the tools
    // are allowed.
    HVAIMCP::shared().setEnabled(true, id, "S1");
    for (const char* tool : {"echo", "get-sum", "get-resource-reference", "trigger-long-running-operation"})
        ASSERT_TRUE(HVAIMCP::shared().setAllowed(true, tool, id)) << tool;
    EXPECT_EQ(HVAIMCP::shared().schemas("S1").size(), 4);
    EXPECT_TRUE(HVAIMCP::shared().schemas("S2").isEmpty());

    Outcome echo;
    HVAIMCP::shared().call(declared(id, "echo"), {{"message", "hello mcp"}}, "S1", false, Into(echo));
    wait(echo);
    ASSERT_TRUE(echo.error.isNull()) << echo.error.message.toStdString();
    // The content is written back to JSON and searched as text, so the check does not depend on
    // how the items are nested.
    EXPECT_TRUE(fw::JSON::write(echo.result->value("content")).contains("hello mcp"));
    EXPECT_EQ(fw::Str(*echo.result, "source"), QString("remote-mcp-reference-data"));

    Outcome sum;
    HVAIMCP::shared().call(declared(id, "get-sum"), {{"a", 2}, {"b", 40}}, "S1", false, Into(sum));
    wait(sum);
    ASSERT_TRUE(sum.error.isNull()) << sum.error.message.toStdString();
    EXPECT_TRUE(fw::JSON::write(sum.result->value("content")).contains("42"));

    // A resource comes back as a content item of its own.
    Outcome resource;
    HVAIMCP::shared().call(declared(id, "get-resource-reference"), {{"resourceId", 2}}, "S1", false, Into(resource));
    wait(resource);
    ASSERT_TRUE(resource.error.isNull()) << resource.error.message.toStdString();
    bool sawResource = false;
    for (const QVariant& item : fw::Arr(*resource.result, "content")) sawResource = sawResource || fw::Str(item.toMap(), "type") == "resource";
    EXPECT_TRUE(sawResource) << fw::JSON::write(resource.result->value("content")).toStdString();

    // Arguments outside the published schema never reach the server.
    Outcome bad;
    // The audit list serves as the proof: it must not grow. The call fails twice over, as "a" is a
    // string where a number is due and "b" is absent.
    const int before = HVAIMCP::shared().audit().size();
    HVAIMCP::shared().call(declared(id, "get-sum"), {{"a", "two"}}, "S1", false, Into(bad));
    wait(bad);
    EXPECT_FALSE(bad.error.isNull());
    EXPECT_EQ(HVAIMCP::shared().audit().size(), before);

    // Progress notifications ahead of the reply are skipped over.
    Outcome progress;
    // Goes through rpc directly because call() has no parameter for _meta. In MCP a server sends
    // progress notifications only for a request that carries a progress token, so without it there
    // would be nothing to skip.
    HVAIMCP::shared().rpc(*HVAIMCP::shared().server(id), "tools/call",
                          QVariantMap{{"name", "trigger-long-running-operation"},
                                      {"arguments", QVariantMap{{"duration", 0.3}, {"steps", 3}}},
                                      {"_meta", QVariantMap{{"progressToken", "p1"}}}},
                          false, Into(progress));
    wait(progress);
    ASSERT_TRUE(progress.error.isNull()) << progress.error.message.toStdString();
    EXPECT_TRUE(fw::JSON::write(progress.result->value("content")).contains("completed"));

    // A run that stops cancels its call at once.
    Outcome cancelled;
    QElapsedTimer t;
    t.start();
    HVAIMCP::shared().call(declared(id, "trigger-long-running-operation"), {{"duration", 20}, {"steps", 2}}, "S1", false, Into(cancelled));
    // Gives the request time to go out, so that the cancel meets a call in progress. The operation
    // is asked to last 20 seconds, so ending within 5 can only be the work of the cancel.
    Spin(200);
    HVAIMCP::shared().cancelSession(QString("S1"));
    wait(cancelled, 5000);
    ASSERT_TRUE(cancelled.done);
    EXPECT_EQ(cancelled.error.message, QString("MCP 调用已取消；已发生的服务端操作不保证可撤销。"));
    EXPECT_LT(t.elapsed(), 5000);

    // The server going away mid-call ends the call with a clear error.
    Outcome gone;
    HVAIMCP::shared().call(declared(id, "trigger-long-running-operation"), {{"duration", 20}, {"steps", 2}}, "S1", false, Into(gone));
    // The pause lets the call reach the server before it is killed; otherwise the test would cover
    // a refused connection instead of one lost midway. The wait of 15 seconds is shorter than the
    // operation, so a normal result cannot arrive.
    Spin(300);
    node.kill();
    wait(gone, 15000);
    ASSERT_TRUE(gone.done);
    EXPECT_EQ(gone.error.message, QString("MCP请求失败或超时，请检查服务后重新发现；凭据和响应详情未写入日志。"));
    // Entries of S1 and entries without a session must add up to the whole log, with none counted
    // twice or lost. This holds because no other session makes a call in this test.
    EXPECT_EQ(HVAIMCP::shared().auditForSession(QString("S1")).size() + HVAIMCP::shared().auditForSession(std::nullopt).size(),
              HVAIMCP::shared().audit().size());
}

TEST_F(MCPTest, MisbehavingServersEndEachMessageWithAClearError) {
    // The handler captures mode by reference and looks at it for each request, so it has to be set
    // before the message is sent.
    enum Mode { Malformed, WrongType, Huge, Stall, WrongVersion } mode = Malformed;
    fwtest::LoopbackServer server([&](fwtest::Connection& c) {
        fwtest::ServerRequest r;
        if (!c.readRequest(&r)) return;
        const QVariantMap request = fw::JSON::read(r.body).toMap();
        // The request's id is copied into the replies as a bare JSON value, which is why fragments
        // are allowed. With a matching id, the oversized and wrong-version replies fail for the
        // reason under test and not for a mismatch.
        const QByteArray id = fw::JSON::write(request.value("id"), fw::JSON::FragmentsAllowed);
        switch (mode) {
        case Malformed: c.respond(200, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":", "application/json"); break;
        case WrongType: c.respond(200, "<html>not json</html>", "text/html"); break;
        case Huge: {
            // 10 MiB is 10,485,760 bytes, above the 8 MB limit. The reply is otherwise valid JSON
            // with the right id, so only its size can cause the refusal.
            const QByteArray text(10 * 1024 * 1024, 'x');
            c.respond(200, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"t\":\"" + text + "\"}}", "application/json");
            break;
        }
        case Stall:
            // Sends one complete notification and then keeps the connection open without a reply.
            // The client must neither take the notification for its answer nor see an end of
            // stream.
            c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n");
            c.waitForClose();
            break;
        case WrongVersion:
            c.respond(200, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"protocolVersion\":\"1999-01-01\"}}", "application/json");
            break;
        }
    });
    const QString id = import("local", QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.port()));
    struct Case {
        Mode mode;
        const char* message;
    };
    // Stall is not in the table because it does not end by itself. Malformed and WrongType share a
    // message, since in both no matching JSON-RPC result can be read from the body.
    const Case cases[] = {
        {Malformed, "MCP响应缺少匹配的JSON-RPC结果。"},
        {WrongType, "MCP响应缺少匹配的JSON-RPC结果。"},
        {Huge, "MCP响应超出8MB，请缩小查询范围。"},
        {WrongVersion, "MCP 协议版本不受支持，请使用兼容的 Streamable HTTP 或 STDIO 服务。"},
    };
    // One imported server is used for all cases. The tool list must still be empty after each of
    // them, so a failed discovery leaves no partial result behind.
    for (const Case& c : cases) {
        mode = c.mode;
        const Outcome out = discover(id);
        ASSERT_TRUE(out.done) << c.message;
        EXPECT_EQ(out.error.message, QString::fromUtf8(c.message)) << int(c.mode);
        EXPECT_TRUE(HVAIMCP::shared().tools(id).isEmpty());
    }
    // A stalled stream is ended by the cancel of the run, never a hang.
    mode = Stall;
    Outcome stalled;
    HVAIMCP::shared().rpc(*HVAIMCP::shared().server(id), "initialize", QVariantMap(), false, Into(stalled));
    Spin(300);
    EXPECT_FALSE(stalled.done);
    // The rpc above was made without a session, so the cancel is given none either, unlike the
    // cancel by session name in the reference server test.
    HVAIMCP::shared().cancelSession(std::nullopt);
    wait(stalled, 3000);
    EXPECT_EQ(stalled.error.message, QString("MCP 调用已取消；已发生的服务端操作不保证可撤销。"));
}

TEST_F(MCPTest, ImportRulesAndPlainHttpSecretsNeedConfirmation) {
    struct Case {
        const char* json;
        const char* message;  // nullptr: accepted
    };
    // The order of the rows matters: the first "lan" entry must be accepted for the second, with
    // another address, to be refused as a conflict. The refused rows cover an empty list, plain
    // HTTP to a public host, a link-local address, a query string, a Cookie header, a relative
    // command and a loader variable. The accepted "lan" row also shows that an upper-case scheme
    // is understood.
    const Case cases[] = {
        {R"({"mcpServers":{}})", "使用 mcpServers JSON，最多 32 项；支持 HTTP 或显式 transport:stdio。"},
        {R"({"mcpServers":{"a":{"url":"http://example.com/mcp"}}})", "HTTP MCP URL 无效；公网需 HTTPS，本地 STDIO 请明确声明 transport"},
        {R"({"mcpServers":{"a":{"url":"http://169.254.1.1/mcp"}}})", "HTTP MCP URL 无效；公网需 HTTPS，本地 STDIO 请明确声明 transport"},
        {R"({"mcpServers":{"a":{"url":"https://x.example/mcp?k=1"}}})", "HTTP MCP URL 无效；公网需 HTTPS，本地 STDIO 请明确声明 transport"},
        {R"({"mcpServers":{"a":{"url":"https://x.example/mcp","headers":{"Cookie":"c"}}}})", "MCP 请求头无效"},
        {R"({"mcpServers":{"a":{"transport":"stdio","command":"bin/x"}}})",
         "STDIO 只支持沙盒内绝对 command 与 args；环境值请用 env 字典或设置页钥匙串配置；不接受密钥参数或宿主命令。依赖须先在 Linux 安装。"},
        {R"({"mcpServers":{"a":{"transport":"stdio","command":"/usr/bin/x","env":{"LD_PRELOAD":"y"}}}})",
         "环境变量名称或内容无效，不接受 PATH/HOME/LD_* 等运行时覆盖"},
        {R"({"mcpServers":{"lan":{"url":"HTTP://192.168.1.20:8080/mcp","headers":{"Authorization":"Bearer s3cret"}}}})", nullptr},
        {R"({"mcpServers":{"lan":{"url":"http://192.168.1.21/mcp"}}})", "同名服务配置不同，请删除后重新授权"},
        {R"({"mcpServers":{"tool":{"transport":"stdio","command":"/usr/bin/server","env":{"TOKEN":"t"}}}})", nullptr},
    };
    for (const Case& c : cases) {
        fw::Error error;
        const bool ok = HVAIMCP::shared().importJSON(QString::fromUtf8(c.json), &error);
        EXPECT_EQ(ok, c.message == nullptr) << c.json;
        if (c.message) EXPECT_EQ(error.message, QString::fromUtf8(c.message)) << c.json;
    }
    // Two of the ten rows are accepted, "lan" and "tool". Any other count would mean that a
    // refused import had still stored something.
    ASSERT_EQ(HVAIMCP::shared().servers().size(), 2);
    QString lan;
    for (const QVariant& s : HVAIMCP::shared().servers())
        if (fw::Str(s.toMap(), "name") == "lan") lan = fw::Str(s.toMap(), "id");
    // The stored secret is not sent over plain HTTP to another machine
    // until the user confirms it for this server.
    EXPECT_TRUE(HVAIMCP::needsPlainHTTPConfirmation(*HVAIMCP::shared().server(lan)));
    Outcome refused;
    HVAIMCP::shared().discover(lan, "S", false, Into(refused));
    // There is no wait before this check: the refusal must come back before discover returns. The
    // empty audit below shows that no message was recorded.
    ASSERT_TRUE(refused.done);
    EXPECT_TRUE(refused.error.message.startsWith(QString("此服务器使用未加密的 HTTP 且不在本机")));
    EXPECT_TRUE(HVAIMCP::shared().audit().isEmpty());
    ASSERT_TRUE(HVAIMCP::shared().confirmPlainHTTP(lan));
    // The temporary home and the secret store survive the reset, so the next shared() has to take
    // the server and its confirmation from storage and not from memory.
    HVAIMCP::resetForTesting();  // the confirmation is stored with the server
    EXPECT_FALSE(HVAIMCP::needsPlainHTTPConfirmation(*HVAIMCP::shared().server(lan)));
    // The server has an Authorization header, yet the diagnostics carry a fixed phrase in place of
    // any value.
    EXPECT_EQ(fw::Str(HVAIMCP::shared().diagnostics(lan, "S"), "credentials"), QString("keychain-only; values omitted"));
    // Loopback never asks.
    EXPECT_FALSE(HVAIMCP::needsPlainHTTPConfirmation({{"url", "http://127.0.0.1:9/mcp"}}));

    // Tool classification and names.
    EXPECT_TRUE(HVAIMCP::availableTool({{"name", "list_files"}, {"inputSchema", QVariantMap()}}));
    // The dot in the name is enough to make the tool unavailable; the schema is the same as in the
    // accepted case.
    EXPECT_FALSE(HVAIMCP::availableTool({{"name", "git.status"}, {"inputSchema", QVariantMap()}}));
    // The server's own readOnlyHint does not settle the matter: a tool named open_page is not
    // treated as read-only in spite of it.
    EXPECT_FALSE(HVAIMCP::readOnlyTool({{"name", "open_page"}, {"inputSchema", QVariantMap()}, {"annotations", QVariantMap{{"readOnlyHint", true}}}}));
    // The name is built from "mcp", the first eight characters of the server id, the tool name
    // with its dot turned into an underscore, and an eight-digit hex suffix.
    EXPECT_EQ(ToolName({{"id", "6B1F0A8E-3C2D-4E5F-9A7B-1C2D3E4F5A6B"}}, {{"name", "query.run"}}), QString("mcp_6B1F0A8E_query_run_6edc3cc8"));
}

TEST_F(MCPTest, TheRunLoopOffersAndCallsTheSessionsMcpTools) {
    const QString id = import("everything", startEverything());
    ASSERT_TRUE(discover(id).error.isNull());
    // The same session id enables the server, runs the conversation and later picks out the usage
    // records. Discovery ran under S1, which does not matter, as the tool list belongs to the
    // server.
    const QString session = QStringLiteral("11111111-2222-4333-8444-555555555555");
    HVAIMCP::shared().setEnabled(true, id, session);
    ASSERT_TRUE(HVAIMCP::shared().setAllowed(true, "echo", id));
    const QString echo = declared(id, "echo");
    HVAIInstallMCPToolFamily();

    fwtest::ScriptedModelServer model;
    const QVariantMap connection = model.connection(fwtest::ModelWire::Chat);
    ASSERT_TRUE(HVAIConnections::save(connection, QString("sk-run")));
    HVAIConnections::setConnection(connection.value("id").toString());
    // Replies are played in order, so they are queued before the run starts. The first makes the
    // runtime call the tool, and the second answers the follow-up request that carries the tool's
    // result.
    model.play(fwtest::ModelReply().call("call_1", echo, R"({"message":"through the run loop"})").withUsage(120, 7));
    model.play(fwtest::ModelReply().say("The server echoed it.").withUsage(200, 9));
    // The handler given here answers at once with an empty map and no error, so a run that asks it
    // for something is not held up.
    auto runtime = HVAICreateRuntime(QString(), "general", [](const QString&, const QVariantMap&, auto completion) {
        completion(QVariantMap(), fw::Error());
    });
    // Stays empty until the "done" event arrives, which is what the spin below waits for. Other
    // events are ignored.
    QVariantMap done;
    runtime->setEvent([&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("done")) done = e;
    });
    runtime->activateSession(session);
    runtime->send({QVariantMap{{"role", "user"}, {"content", "echo please"}, {"messageID", "U-1"}}}, session);
    ASSERT_TRUE(SpinUntil([&] { return !done.isEmpty(); }, 20000));
    EXPECT_EQ(done.value("state").toString(), QString("completed")) << fw::JSON::write(done).toStdString();
    // The first request offered the tool; the second carried the server's answer.
    ASSERT_EQ(model.requests().size(), 2u);
    EXPECT_TRUE(model.requests()[0].rawBody.contains(echo.toUtf8()));
    EXPECT_TRUE(model.requests()[1].rawBody.contains("Echo: through the run loop")) << model.requests()[1].rawBody.left(2000).toStdString();
    EXPECT_TRUE(model.requests()[1].rawBody.contains("remote-mcp-reference-data"));
    // The runtime is destroyed before the service is emptied. The service is static state that the
    // fixture does not reset, so it would otherwise carry over into later tests.
    runtime.reset();
    HVProjectAIRuntime::setMCPService({});

    // Both rounds were recorded with their usage.
    QVariantList records;
    // The records arrive through a callback. Waiting for the store to become idle lets that
    // callback run before the list is used.
    HVAIUsageStore::shared().read([&](const QVariantList& r, const std::optional<QString>&) { records = r; });
    HVAIUsageStore::shared().waitForIdle();
    QVariantList mine;
    for (const QVariant& r : records)
        if (r.toMap().value("session") == session) mine.append(r);
    // The totals are the sums of the two scripted replies: 120 + 200 = 320 input and 7 + 9 = 16
    // output.
    const QVariantMap totals = HVAIUsageTotals(mine);
    EXPECT_EQ(totals.value("requests").toULongLong(), 2u);
    EXPECT_EQ(totals.value("input").toULongLong(), 320u);
    EXPECT_EQ(totals.value("output").toULongLong(), 16u);
}

namespace {

// A process host that runs the program on this machine (the Linux runtime
// stands here in the app): the reference server in its stdio mode.
class ProcessHost final : public HVAIMCPStdioHost {
public:
    // Ends any process that was not closed through the interface, so that a failed test leaves no
    // server running.
    ~ProcessHost() override {
        for (auto& p : processes_) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
    // Completes before it returns, with the new id or with an error if the program does not start
    // in time. The process is stored before the completion runs, so the caller may use the id at
    // once.
    void open(const QString& path, const QStringList& arguments, const QVariantMap&, const QString&,
              std::function<void(const std::optional<QString>&, const fw::Error&)> completion) override {
        auto process = std::make_shared<QProcess>();
        process->start(path, arguments);
        if (!process->waitForStarted(10000)) return completion(std::nullopt, fw::Error("test", 1, "no start"));
        const QString id = QString::number(processes_.size());
        processes_.insert(id, process);
        completion(id, fw::Error());
    }
    // Writes the input, if there is any, and returns whatever output is there after at most 20 ms.
    // Empty output is a normal answer, so the caller has to ask again until its reply is complete.
    // The running state travels with the output, which lets the caller tell a slow process from an
    // ended one.
    void exchange(const QString& id, const std::optional<QByteArray>& input, const QString&,
                  std::function<void(const std::optional<QVariantMap>&, const fw::Error&)> completion) override {
        auto process = processes_.value(id);
        if (!process) return completion(std::nullopt, fw::Error("test", 2, "gone"));
        if (input) process->write(*input);
        process->waitForReadyRead(20);
        completion(QVariantMap{{"stdout", process->readAllStandardOutput()}, {"running", process->state() == QProcess::Running}}, fw::Error());
    }
    // An id that is unknown or already closed counts as not running.
    bool isRunning(const QString& id, const QString&) override {
        auto process = processes_.value(id);
        return process && process->state() == QProcess::Running;
    }
    void close(const QString& id, const QString&) override {
        // Taking the entry out of the map first makes a second close of the same id do nothing.
        if (auto process = processes_.take(id)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }

private:
    QMap<QString, std::shared_ptr<QProcess>> processes_;
};

}  // namespace

TEST_F(MCPTest, ALocalServerSpeaksOverItsStandardStreams) {
    fw::Error error;
    // Both placeholders are filled by one arg call with two values, so a percent sign in the first
    // path is not mistaken for a placeholder.
    const QString config = QStringLiteral(R"({"mcpServers":{"local":{"transport":"stdio","command":"%1","args":["%2","stdio"]}}})");
    // The command must be an absolute path of the sandbox; node's is used here.
    QString node = QStandardPaths::findExecutable("node");
    ASSERT_FALSE(node.isEmpty());
    ASSERT_TRUE(HVAIMCP::shared().importJSON(config.arg(node, kEverything), &error)) << error.message.toStdString();
    const QString id = fw::Str(HVAIMCP::shared().servers().value(0).toMap(), "id");
    // Without a session and the user's confirmation nothing starts.
    Outcome refused;
    // The third argument carries the user's confirmation. With false the call is refused before it
    // returns, and no host has been set yet that could start a process.
    HVAIMCP::shared().discover(id, "S1", false, Into(refused));
    EXPECT_EQ(refused.error.message, QString("启动本地 MCP 需要当前会话和人工确认"));
    auto host = std::make_shared<ProcessHost>();
    HVAISetMCPStdioHost(host);
    Outcome found;
    HVAIMCP::shared().discover(id, "S1", true, Into(found));
    wait(found);
    ASSERT_TRUE(found.error.isNull()) << found.error.message.toStdString();
    EXPECT_EQ(fw::Str(HVAIMCP::shared().diagnostics(id, "S1"), "state"), QString("running"));
    HVAIMCP::shared().setEnabled(true, id, "S1");
    ASSERT_TRUE(HVAIMCP::shared().setAllowed(true, "echo", id));
    Outcome echo;
    HVAIMCP::shared().call(declared(id, "echo"), {{"message", "over stdio"}}, "S1", false, Into(echo));
    wait(echo);
    ASSERT_TRUE(echo.error.isNull()) << echo.error.message.toStdString();
    EXPECT_TRUE(fw::JSON::write(echo.result->value("content")).contains("over stdio"));
    // Results from a local process carry a different source label from those received over HTTP.
    EXPECT_EQ(fw::Str(*echo.result, "source"), QString("sandbox-mcp-reference-data"));
    // Switching the server off for the session stops its process.
    HVAIMCP::shared().setEnabled(false, id, "S1");
    EXPECT_EQ(fw::Str(HVAIMCP::shared().diagnostics(id, "S1"), "state"), QString("not_running"));
    // The client is reset while the host is still set, so whatever the reset has to close can
    // still reach it.
    HVAIMCP::resetForTesting();
    HVAISetMCPStdioHost(nullptr);
}

namespace {

// A scripted process: each exchange answers with the next prepared output
// (nothing when none is left), remembering what was written to it.
class ScriptedHost final : public HVAIMCPStdioHost {
public:
    QList<QByteArray> outputs;
    QList<QByteArray> written;
    QStringList closed;
    // These steer the script separately: running is the answer of isRunning, exits makes the
    // exchanges report an ended process, and holdOpen parks the answer to open in pendingOpen
    // until the test calls it.
    bool running = true, exits = false, holdOpen = false;
    std::function<void()> pendingOpen;
    void open(const QString&, const QStringList&, const QVariantMap&, const QString&,
              std::function<void(const std::optional<QString>&, const fw::Error&)> completion) override {
        auto answer = [completion] { completion(QStringLiteral("P1"), fw::Error()); };
        if (holdOpen) pendingOpen = answer;
        else answer();
    }
    void exchange(const QString&, const std::optional<QByteArray>& input, const QString&,
                  std::function<void(const std::optional<QVariantMap>&, const fw::Error&)> completion) override {
        if (input) written.append(*input);
        // The output is taken now but delivered later through the main queue, so a reply never
        // arrives inside the request that asked for it. The exits flag is read at delivery and not
        // here.
        const QByteArray out = outputs.isEmpty() ? QByteArray() : outputs.takeFirst();
        fw::DispatchQueue::main().async([completion, out, this] {
            completion(QVariantMap{{"stdout", out}, {"running", !exits}, {"overflow", false}}, fw::Error());
        });
    }
    bool isRunning(const QString&, const QString&) override { return running; }
    void close(const QString& id, const QString&) override { closed << id; }
};

}  // namespace

TEST_F(MCPTest, TheLocalTransportMatchesRepliesAndClosesAtTheFirstSignOfTrouble) {
    auto host = std::make_shared<ScriptedHost>();
    HVAISetMCPStdioHost(host);
    // The scripted host answers open inline, so the start has completed by the time its error is
    // checked. This holds only while holdOpen is false.
    auto started = [&] {
        auto t = std::make_shared<HVAIZIVMCPTransport>();
        fw::Error e;
        t->start("/usr/bin/server", {}, {}, "S1", [&](const fw::Error& error) { e = error; });
        EXPECT_TRUE(e.isNull()) << e.message.toStdString();
        return t;
    };
    // A reply split over reads, after a server request and a stranger's reply;
    // a second reply in the same read waits in the buffer for its message.
    host->outputs = {R"({"jsonrpc":"2.0","id":"srv-1","method":"sampling/createMessage"})" "\n"
                     R"({"jsonrpc":"2.0","id":99,"result":{}})" "\n{\"jsonrpc\":\"2.0\",\"id\":1,",
                     "\"result\":{\"a\":1}}\r\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"b\":2}}\n"};
    auto t = started();
    Outcome first, second, note;
    // All three are queued at once and handled in order. The first read brings two foreign
    // messages and half of reply 1; the second completes it, ended by CR LF, and already contains
    // reply 2. The notification has no id, so it expects no reply and ends with an empty result.
    // Its completion therefore shows that the two before it are finished.
    t->request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, Into(first));
    t->request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, Into(second));
    t->request({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, Into(note));
    ASSERT_TRUE(SpinUntil([&] { return note.done; }, 5000));
    EXPECT_EQ(first.result->value("a").toInt(), 1);
    EXPECT_EQ(second.result->value("b").toInt(), 2);
    EXPECT_EQ(note.result, std::optional<QVariantMap>(QVariantMap()));
    ASSERT_GE(host->written.size(), 2);
    // The first write is request 1 and the second is the refusal of the server's own request, sent
    // while request 1 is still waiting. In JSON-RPC the code -32601 stands for an unknown method.
    const QVariantMap refusal = fw::JSON::read(host->written[1]).toMap();
    EXPECT_EQ(refusal.value("id").toString(), QString("srv-1"));
    EXPECT_EQ(fw::Dict(refusal, "error").value("code").toInt(), -32601);
    EXPECT_EQ(fw::Dict(refusal, "error").value("message").toString(), QString("Client requests are disabled"));

    struct Case {
        QList<QByteArray> outputs;
        bool running;
        const char* message;
    };
    // A line that is not JSON-RPC closes the process, and even a blank line counts as one. An
    // error reply with the right id fails only its own message and leaves the process open. The
    // last row has the process exit with half a reply in the buffer.
    const Case cases[] = {
        {{"Server ready!\n"}, true, "本地 MCP stdout 含非 JSON-RPC 内容；日志应写入 stderr"},
        {{"\r\n"}, true, "本地 MCP stdout 含非 JSON-RPC 内容；日志应写入 stderr"},
        {{R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})" "\n"}, true, "本地 MCP 拒绝调用或响应格式无效"},
        {{R"({"jsonrpc":"2.0","id":1,"res)"}, false, "本地 MCP 进程已退出，未返回匹配响应；请检查命令和安装依赖"},
    };
    for (const Case& c : cases) {
        host->outputs = c.outputs;
        host->running = true;
        host->closed.clear();
        auto transport = started();
        host->exits = !c.running;
        Outcome o;
        transport->request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, Into(o));
        ASSERT_TRUE(SpinUntil([&] { return o.done; }, 5000)) << c.message;
        EXPECT_EQ(o.error.message, QString::fromUtf8(c.message));
        // Picks out the error-reply row by its text; for the other rows the host must have been
        // asked to close.
        const bool onlyThisMessage = QString::fromUtf8(c.message).contains("拒绝调用");
        EXPECT_EQ(host->closed.isEmpty(), onlyThisMessage) << c.message;
    }

    // Sixteen wait behind the active one; the seventeenth is refused at once.
    host->exits = false;
    host->outputs.clear();
    auto busy = started();
    // Sized in advance because each completion keeps a reference to its element, which growing the
    // vector would invalidate.
    std::vector<Outcome> waiting(18);
    // Nothing answers, as the outputs are cleared. Index 0 becomes the active request, 1 to 16
    // fill the queue, and 17 is refused before its request call returns.
    for (int i = 0; i < 18; ++i) busy->request({{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "ping"}}, Into(waiting[size_t(i)]));
    ASSERT_TRUE(waiting[17].done);
    EXPECT_EQ(waiting[17].error.message, QString("本地 MCP 未启动或请求队列已满，请重新发现"));
    EXPECT_FALSE(waiting[16].done);
    busy->close();
    // The close ends the active request and the sixteen waiting ones before it returns, so no spin
    // is needed. Index 17 is left out because it already has its own error.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(waiting[size_t(i)].error.message, QString("本地 MCP 已关闭或配置已变更"));

    // Closing while the start is under way cancels it; the late process goes.
    host->holdOpen = true;
    // The transport closed just above used the same id, so the list is emptied for the final check
    // to count only the late process.
    host->closed.clear();
    auto late = std::make_shared<HVAIZIVMCPTransport>();
    fw::Error startError;
    late->start("/usr/bin/server", {}, {}, "S1", [&](const fw::Error& error) { startError = error; });
    late->close();
    // Lets the parked open succeed after the close. The transport must then close the new process
    // itself, since no caller is left to do so.
    host->pendingOpen();
    EXPECT_EQ(startError.message, QString("本地 MCP 启动已取消"));
    EXPECT_EQ(host->closed, QStringList{"P1"});
    HVAISetMCPStdioHost(nullptr);
}
