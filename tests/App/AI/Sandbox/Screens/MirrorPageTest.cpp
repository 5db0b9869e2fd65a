// The package source page from the terminal settings menu, through the
// app's launch: sources measured against a loopback server of the test
// (a 404 never wins, however fast), and an apply that the guest refuses
// reported with the command's own words.

#include "SandboxLaunch.h"

#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "App/AI/Sandbox/Screens/LumbraMirrorPage.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

using hvai::LumbraMirrorPage;

namespace {

// Answers HEAD /<status>-<delay ms> with that status after that delay.
class SlowServer : public QTcpServer {
public:
    SlowServer() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    const QList<QByteArray> line = s->readLine().split(' ');
                    const QList<QByteArray> parts = line.value(1).mid(1).split('-');
                    const int status = parts.value(0).toInt(), delay = parts.value(1).toInt();
                    QTimer::singleShot(delay, s, [s, status] {
                        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        s->disconnectFromHost();
                    });
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
};

class MirrorPage : public SandboxLaunch {
protected:
    void TearDown() override {
        hvai::LumbraSetMirrorSourcesForTesting({});
        fw::HttpClient::shared().setDefaultAddressPolicy({});
        SandboxLaunch::TearDown();
    }
};

TEST_F(MirrorPage, TheFastestSuccessfulSourceWinsAndARefusedApplySaysWhy) {
    SlowServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    fw::HttpClient::shared().setDefaultAddressPolicy([](const QString&, int) { return true; });
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
    const QString alpine = hvai::MirrorSources().value(0).toMap().value("command").toString();
    auto source = [&](const char* group, const char* name, const char* path, const QString& command) {
        return QVariantMap{{"group", group}, {"name", name}, {"url", base + path}, {"command", command}};
    };
    hvai::LumbraSetMirrorSourcesForTesting({source("apk", "Quick but missing", "404-50", alpine),
                                            source("apk", "Slow but there", "200-300", alpine),
                                            source("apk", "Also there", "200-300", alpine),
                                            source("pip", "Only pip", "200-10", "true"),
                                            source("npm", "Only npm", "500-10", "true")});

    ASSERT_TRUE(openTerminal("Mirrors"));
    page->navigationItem()->rightBarButtonItems().value(0)->trigger();
    ASSERT_TRUE(presenter.tap("更多操作"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "终端操作"; }));
    ASSERT_TRUE(presenter.tap("终端设置"));
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<hvai::LBLinuxSettingsPage*>(top()) != nullptr; }));
    qobject_cast<hvai::LBLinuxSettingsPage*>(top())->tableView()->tapRow({0, 1});
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LumbraMirrorPage*>(top()) != nullptr; }));
    auto* mirrors = qobject_cast<LumbraMirrorPage*>(top());
    EXPECT_EQ(mirrors->title(), "包源测速与选择");
    fw::ui::TableView* table = mirrors->tableView();
    ASSERT_EQ(table->numberOfRows(0), 4);
    EXPECT_TRUE(table->lastCell({0, 0})->detail.startsWith("尚未测试\n"));
    EXPECT_EQ(table->lastCell({0, 3})->detail, "先测试，按成功连接耗时选择");
    EXPECT_FALSE(table->lastCell({0, 3})->selectable);

    mirrors->navigationItem()->rightBarButtonItems().value(0)->trigger();
    EXPECT_EQ(mirrors->result(base + "200-300"), "测试中…");
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& s : mirrors->sources())
            if (mirrors->result(s.toMap().value("url").toString()).startsWith("测试中")) return false;
        return true;
    }, 15000));
    EXPECT_TRUE(mirrors->result(base + "404-50").startsWith("HTTP 404 · ")) << mirrors->result(base + "404-50").toStdString();
    EXPECT_TRUE(mirrors->result(base + "200-300").startsWith("HTTP 200 · "));
    ASSERT_TRUE(mirrors->fastest("apk"));
    EXPECT_TRUE(fw::Str(*mirrors->fastest("apk"), "name").endsWith("there"));
    EXPECT_EQ(fw::Str(*mirrors->fastest("pip"), "name"), "Only pip");
    EXPECT_FALSE(mirrors->fastest("npm"));
    EXPECT_TRUE(table->lastCell({0, 3})->selectable);
    screenshot("sandbox-mirrors");

    // This guest is no Alpine release the command knows: nothing changes.
    table->tapRow({0, 3});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "应用到当前 Linux 会话？"; }));
    ASSERT_TRUE(presenter.tap("备份并应用"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "未成功应用"; }, 30000));
    EXPECT_FALSE(presenter.topAlert()->message().isEmpty());
    presenter.tap("好");
}

}  // namespace
