// The VUZE bridge between a polling plugin and the agent's sessions:
// report limits, bindings to a report snapshot, liveness by heartbeat,
// the command queue with its waits, reply checks and revoking; then the
// same exchange through the service's routes and workspace actions.
#include "App/Remote/LBVuzeBridge.h"
#include "App/Remote/LBRemoteService.h"

#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"

#include "RemoteTestSupport.h"
#include "tests/support/Spin.h"

#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace lb;

namespace {

struct Outcome {
    bool done = false;
    std::optional<QVariantMap> result;
    QString error;
};

std::shared_ptr<Outcome> send(LBVuzeBridge& bridge, const QString& session, const QString& operation,
                              const QVariant& arguments = QVariantMap()) {
    auto outcome = std::make_shared<Outcome>();
    bridge.enqueue(session, operation, arguments, [outcome](const std::optional<QVariantMap>& r, const std::optional<fw::Error>& e) {
        outcome->done = true;
        outcome->result = r;
        outcome->error = e ? e->message : QString();
    });
    return outcome;
}

QVariantMap report(const QString& text = "UIView <0x1>") {
    return {{"report", text}, {"bundleID", "com.example.app"}, {"className", "UIView"}, {"capabilities", QVariantMap{{"touchGestures", 1}}}};
}

class Vuze : public ::testing::Test {
protected:
    void SetUp() override { bridge.now = [this] { return clock; }; }
    bool wait(const std::shared_ptr<Outcome>& o) { return SpinUntil([&] { return o->done; }, 5000); }
    LBVuzeBridge bridge;
    double clock = 1'800'000'000;
};

}  // namespace

TEST_F(Vuze, ReportsBindingsAndLiveness) {
    fw::Error error;
    struct Case { QVariantMap body; bool ok; };
    QVariantMap big = report(QString(65536, 'a')), bigger = report(QString(65537, 'a')), longID = report(), noClass = report();
    longID["bundleID"] = QString(257, 'b');
    noClass["className"] = "";
    for (const Case& c : {Case{big, true}, Case{bigger, false}, Case{longID, false}, Case{noClass, false}, Case{{{"report", 5}}, false}}) {
        const auto stored = bridge.publish(c.body, "D1", &error);
        EXPECT_EQ(stored.has_value(), c.ok);
        if (!c.ok) EXPECT_EQ(error.message, QStringLiteral("VUZE 现场报告格式无效或超过 64 KB"));
    }
    ASSERT_TRUE(bridge.publish(report("first"), "D1", &error));
    bridge.bindSession("S1", "D1");
    ASSERT_TRUE(bridge.publish(report("second"), "D1", &error));
    EXPECT_EQ(bridge.contextForSession("S1")->value("report").toString(), "first");  // the snapshot of the binding
    EXPECT_TRUE(bridge.contextForSession("S1")->value("capabilities").toMap().value("touchGestures").toBool());
    bridge.bindSession("S1", "D1");
    EXPECT_EQ(bridge.contextForSession("S1")->value("report").toString(), "second");

    EXPECT_FALSE(bridge.hasLiveAgentForSession("S1"));  // never polled
    EXPECT_TRUE(bridge.next("D1").isEmpty());
    EXPECT_TRUE(bridge.hasLiveAgentForSession("S1"));
    clock += 5;
    EXPECT_FALSE(bridge.hasLiveAgentForSession("S1"));
    auto offline = send(bridge, "S1", "view_tree");
    ASSERT_TRUE(wait(offline));
    EXPECT_EQ(offline->error, QStringLiteral("VUZE 连接已离线或命令队列已满"));

    clock += 896;  // the bound report is now older than 900 s
    EXPECT_FALSE(bridge.hasContextForSession("S1"));
    ASSERT_TRUE(bridge.publish(report("third"), "D2", &error));
    clock += 901;
    bridge.bindSession("S2", "D2");  // expired: nothing bound
    EXPECT_FALSE(bridge.hasContextForSession("S2"));
}

TEST_F(Vuze, CommandsRepliesExpiryAndRevoking) {
    fw::Error error;
    ASSERT_TRUE(bridge.publish(report(), "D1", &error));
    ASSERT_TRUE(bridge.publish(report(), "D2", &error));
    bridge.bindSession("S1", "D1");
    bridge.bindSession("S2", "D2");
    bridge.next("D1");
    bridge.next("D2");

    const QString refused = QStringLiteral("VUZE 操作未注册或参数超过 16 KB");
    QVariantMap large{{"text", QString(16384, 'x')}};
    for (const auto& o : {send(bridge, "S1", "format_disk"), send(bridge, "S1", "view_tree", QVariant()),
                          send(bridge, "S1", "view_tree", large), send(bridge, "", "view_tree")}) {
        EXPECT_TRUE(o->done);  // refused at once, on the caller's thread
        EXPECT_EQ(o->error, refused);
    }

    auto tree = send(bridge, "S1", "view_tree", QVariantMap{{"depth", 2}});
    auto read = send(bridge, "S1", "sandbox_read", QVariantMap{{"path", "Documents/a"}});
    Spin(50);
    const QVariantMap first = bridge.next("D1");
    EXPECT_EQ(first.value("operation").toString(), "view_tree");
    EXPECT_FALSE(first.contains("device"));
    EXPECT_EQ(bridge.next("D1").value("id"), first.value("id"));  // served again until answered
    EXPECT_TRUE(bridge.next("D2").isEmpty());

    // Replies: shape, size, owner.
    EXPECT_FALSE(bridge.reply({{"id", first.value("id")}}, "D1", &error));
    EXPECT_EQ(error.message, QStringLiteral("VUZE 返回格式无效"));
    EXPECT_FALSE(bridge.reply({{"id", first.value("id")}, {"error", QString(1001, 'e')}}, "D1", &error));
    EXPECT_EQ(error.message, QStringLiteral("VUZE 返回格式无效"));
    EXPECT_FALSE(bridge.reply({{"id", first.value("id")}, {"result", QVariantMap{{"x", 1}}}}, "D2", &error));
    EXPECT_EQ(error.message, QStringLiteral("命令已过期或不属于当前设备"));
    const QVariantMap over256{{"id", first.value("id")}, {"result", QVariantMap{{"blob", QString(300 * 1024, 'v')}}}};
    EXPECT_FALSE(bridge.reply(over256, "D1", &error));
    EXPECT_FALSE(bridge.reply({{"id", first.value("id")}, {"result", QVariantMap{{"blob", QString(5 << 20, 'v')}}}}, "D1", &error));
    EXPECT_EQ(error.message, QStringLiteral("VUZE 返回超过 4 MiB"));
    EXPECT_FALSE(tree->done);
    ASSERT_TRUE(bridge.reply({{"id", first.value("id")}, {"result", QVariantMap{{"views", 3}}}}, "D1", &error));
    ASSERT_TRUE(wait(tree));
    EXPECT_EQ(tree->result->value("views").toInt(), 3);
    EXPECT_FALSE(bridge.reply({{"id", first.value("id")}, {"result", QVariantMap()}}, "D1", &error));  // once only

    const QVariantMap second = bridge.next("D1");
    EXPECT_EQ(second.value("operation").toString(), "sandbox_read");
    QVariantMap bigRead = over256;
    bigRead["id"] = second.value("id");
    ASSERT_TRUE(bridge.reply(bigRead, "D1", &error)) << error.message.toStdString();  // sandbox_read may answer up to 4 MiB
    ASSERT_TRUE(wait(read));

    // Eight waiting commands per plugin device; the ninth of a device is
    // refused while the other device still gets its own.
    QList<std::shared_ptr<Outcome>> waiting;
    for (int i = 0; i < 16; ++i) waiting << send(bridge, i % 2 ? "S1" : "S2", "current");
    auto ninth = send(bridge, "S1", "current");
    ASSERT_TRUE(wait(ninth));
    EXPECT_EQ(ninth->error, QStringLiteral("VUZE 连接已离线或命令队列已满"));
    bridge.revokeDevice(QString("D2"));
    for (int i = 0; i < 16; i += 2) {
        ASSERT_TRUE(wait(waiting[i]));
        EXPECT_EQ(waiting[i]->error, QStringLiteral("VUZE 授权已撤销"));
    }
    Spin(50);
    EXPECT_FALSE(waiting[1]->done);
    bridge.revokeDevice(std::nullopt);
    ASSERT_TRUE(wait(waiting[1]));
    EXPECT_EQ(waiting[1]->error, QStringLiteral("VUZE 授权已撤销"));

    // A command without a reply expires after its wait; a late reply is refused.
    bridge.shortWait = 0.05;
    ASSERT_TRUE(bridge.publish(report(), "D1", &error));
    bridge.bindSession("S1", "D1");
    bridge.next("D1");
    auto late = send(bridge, "S1", "hit_test");
    Spin(20);
    const QString lateID = bridge.next("D1").value("id").toString();
    ASSERT_TRUE(wait(late));
    EXPECT_EQ(late->error, QStringLiteral("VUZE 命令已过期"));
    EXPECT_FALSE(bridge.reply({{"id", lateID}, {"result", QVariantMap()}}, "D1", &error));
    EXPECT_EQ(error.message, QStringLiteral("命令已过期或不属于当前设备"));
}

// The plugin's side through the service: it publishes with a workspace job,
// an agent session bound to it sends a command, the plugin polls and replies.
TEST(VuzeRoutes, ThePluginPublishesPollsAndReplies) {
    QTemporaryDir dir;
    fw::Defaults::standard().set("LumbraRemotePlainHTTP", true);
    LBRemoteService::Options options;
    options.devicesPath = dir.filePath("devices.json");
    options.webRoot = dir.filePath("web");
    LBRemoteService::Environment env;
    env.appActive = [] { return true; };
    env.address = [] { return std::optional<QString>("127.0.0.1"); };
    LBRemoteService service(options, env);
    QString base;
    for (int attempt = 0; attempt < 5 && service.localState().value("state") != "running"; ++attempt) {
        const unsigned port = remote_test::freePort();
        service.setPort(port);
        service.start();
        SpinUntil([&] { const QString s = service.localState().value("state").toString(); return s == "running" || s == "failed"; }, 5000);
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }
    ASSERT_EQ(service.localState().value("state").toString(), "running");
    // curl on a thread of its own while the main queue the service hops through runs here.
    auto offMain = [](const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            work();
            done = true;
        });
        SpinUntil([&] { return done.load(); }, 30000);
        t.join();
    };
    auto curl = [&](const QStringList& args) {
        QVariantMap out;
        offMain([&] { out = fw::JSON::read(remote_test::curl(args).body).toMap(); });
        return out;
    };
    QString cookie;
    offMain([&] {
        const auto r = remote_test::curl({"-X", "POST", base + "/api/v1/pair", "-H", "Origin: " + base, "-H",
                                          "Content-Type: application/json", "--data",
                                          QString("{\"code\":\"%1\",\"name\":\"VUZE\",\"workspace\":true}")
                                              .arg(service.localState().value("code").toString())});
        cookie = r.headers.value("set-cookie").section(';', 0, 0);
    });
    ASSERT_TRUE(SpinUntil([&] { return service.localState().value("pending").toList().size() == 1; }, 5000));
    service.approve(service.localState().value("pending").toList()[0].toMap().value("id").toString(), true);
    Spin(100);
    const QString csrf = curl({base + "/api/v1/status", "-H", "Cookie: " + cookie}).value("session").toMap().value("csrf").toString();
    ASSERT_EQ(csrf.size(), 64);
    const QStringList post{"-X", "POST", "-H", "Cookie: " + cookie, "-H", "Origin: " + base, "-H", "x-lumbra-csrf: " + csrf,
                           "-H", "Content-Type: application/json", "--data"};

    const QVariantMap job = curl(QStringList(post) << fw::JSON::write(QVariantMap{{"action", "vuze_publish"}, {"arguments", report()}})
                                                   << base + "/api/v1/workspace").value("data").toMap();
    QString device;
    ASSERT_TRUE(SpinUntil([&] {
        const QVariantMap j = curl(QStringList(post) << fw::JSON::write(QVariantMap{{"id", job.value("id")}}) << base + "/api/v1/jobs/get")
                                  .value("data").toMap();
        return j.value("state").toString() == "completed" && j.value("result").toMap().value("bundleID") == "com.example.app";
    }, 10000));
    device = service.localState().value("devices").toList().value(0).toMap().value("id").toString();
    ASSERT_FALSE(device.isEmpty());

    LBVuzeBridge::shared().bindSession("S-remote", device);
    curl({base + "/api/v1/vuze/next", "-H", "Cookie: " + cookie});  // the first poll makes the plugin live
    auto outcome = send(LBVuzeBridge::shared(), "S-remote", "view_tree", QVariantMap{{"depth", 1}});
    Spin(50);
    const QVariantMap command = curl({base + "/api/v1/vuze/next", "-H", "Cookie: " + cookie}).value("data").toMap();
    ASSERT_EQ(command.value("operation").toString(), "view_tree");
    const QVariantMap bad = curl(QStringList(post) << "{\"id\":5}" << base + "/api/v1/vuze/reply");
    EXPECT_EQ(bad.value("error").toMap().value("code").toString(), "invalid_vuze_reply");
    const QVariantMap accepted = curl(QStringList(post) << fw::JSON::write(QVariantMap{{"id", command.value("id")}, {"result", QVariantMap{{"views", 7}}}})
                                                        << base + "/api/v1/vuze/reply");
    EXPECT_TRUE(accepted.value("data").toMap().value("accepted").toBool()) << fw::JSON::write(accepted).constData();
    ASSERT_TRUE(SpinUntil([&] { return outcome->done; }, 5000));
    EXPECT_EQ(outcome->result->value("views").toInt(), 7);

    // Revoking the device drops its report and bindings.
    service.revoke(device);
    EXPECT_TRUE(SpinUntil([&] { return !LBVuzeBridge::shared().hasContextForSession("S-remote"); }, 5000));
    service.stop();
    Spin(100);
    fw::Defaults::standard().remove("LumbraRemotePlainHTTP");
    fw::Defaults::standard().remove("LumbraRemotePort");
}
