// The package source page from the terminal settings menu, through the
// app's launch: sources measured against loopback servers of the test (a
// 404 never wins, however fast); an apply that the guest refuses reported
// with the command's own words and changing nothing; apt's sources switched
// to a loopback Debian mirror with a backup, and apt using them; pip's
// index and npm's registry switched the same way.

#include "SandboxLaunch.h"

#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "App/AI/Sandbox/Screens/LumbraMirrorPage.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/Records.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/UIKit/AlertController.h"
#include "tests/App/AI/Sandbox/DebianMirror.h"

#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <map>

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

TEST_F(MirrorPage, TheFastestSuccessfulSourceWinsAndAppliesWithABackup) {
    SlowServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    ziv_test::DebianMirror debian({{QStringLiteral("lumbra-mirrored"), QStringLiteral("1"), {}, {}, {}}});
    fw::HttpClient::shared().setDefaultAddressPolicy([](const QString&, int) { return true; });
    fw::Defaults::standard().set(QStringLiteral("LumbraZIVHostLoopbackPorts"), QString::number(debian.port()));
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
    // The page's own apt and pip commands, with the loopback servers as bases.
    const auto real = [](const char* group) {
        for (const QVariant& s : hvai::MirrorSources())
            if (s.toMap().value("group") == group) return s.toMap();
        return QVariantMap();
    };
    const QString aptCommand = real("apt").value("command").toString().replace(
        real("apt").value("url").toString().chopped(QStringLiteral("/dists/bookworm/InRelease").size()), debian.url());
    const QString pipBase = real("pip").value("url").toString().chopped(QStringLiteral("/pip/").size());
    const QString pipCommand = real("pip").value("command").toString().replace(pipBase, base + "simple");
    const QString npmBase = real("npm").value("url").toString().chopped(QStringLiteral("npm").size());
    const QString npmCommand = real("npm").value("command").toString().replace(npmBase, base + "registry/");
    ASSERT_TRUE(aptCommand.contains(debian.url()) && pipCommand.contains(base + "simple") && npmCommand.contains(base + "registry/"));
    auto source = [&](const char* group, const char* name, const QString& url, const QString& command) {
        return QVariantMap{{"group", group}, {"name", name}, {"url", url}, {"command", command}};
    };
    hvai::LumbraSetMirrorSourcesForTesting({source("apt", "Quick but missing", base + "404-0", aptCommand),
                                            source("apt", "Loopback Debian", debian.url() + "/dists/bookworm/InRelease", aptCommand),
                                            source("pip", "Slow but there", base + "200-300", pipCommand),
                                            source("pip", "Also there", base + "200-300", pipCommand),
                                            source("npm", "Only npm", base + "500-10", npmCommand)});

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
    ASSERT_EQ(table->numberOfRows(0), 3);
    EXPECT_EQ(mirrors->titleForHeader(table, 0), "apt");
    EXPECT_TRUE(table->lastCell({0, 0})->detail.startsWith("尚未测试\n"));
    EXPECT_EQ(table->lastCell({0, 2})->detail, "先测试，按成功连接耗时选择");
    EXPECT_FALSE(table->lastCell({0, 2})->selectable);

    mirrors->navigationItem()->rightBarButtonItems().value(0)->trigger();
    EXPECT_EQ(mirrors->result(base + "200-300"), "测试中…");
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& s : mirrors->sources())
            if (mirrors->result(s.toMap().value("url").toString()).startsWith("测试中")) return false;
        return true;
    }, 15000));
    EXPECT_TRUE(mirrors->result(base + "404-0").startsWith("HTTP 404 · ")) << mirrors->result(base + "404-0").toStdString();
    EXPECT_TRUE(mirrors->result(base + "200-300").startsWith("HTTP 200 · "));
    ASSERT_TRUE(mirrors->fastest("apt"));
    EXPECT_EQ(fw::Str(*mirrors->fastest("apt"), "name"), "Loopback Debian");
    EXPECT_TRUE(fw::Str(*mirrors->fastest("pip"), "name").endsWith("there"));
    EXPECT_FALSE(mirrors->fastest("npm"));
    EXPECT_TRUE(table->lastCell({0, 2})->selectable);
    screenshot("sandbox-mirrors");

    const auto apply = [&](fw::ui::IndexPath row) {
        table->tapRow(row);
        EXPECT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "应用到当前 Linux 会话？"; }));
        EXPECT_TRUE(presenter.tap("备份并应用"));
        EXPECT_TRUE(SpinUntil([&] {
            return presenter.topAlert() && presenter.topAlert()->title() != "应用到当前 Linux 会话？";
        }, 30000));
        const QString title = presenter.topAlert()->title(), message = presenter.topAlert()->message();
        presenter.tap("好");
        return std::make_pair(title, message);
    };
    const QString original = guest("cat /etc/apt/sources.list");
    ASSERT_TRUE(original.contains("bookworm main")) << original.toStdString();

    // A guest of another Debian release: refused with the command's words,
    // nothing changes.
    guest("cp /etc/os-release /tmp/os-release.saved; sed -i 's/^VERSION_CODENAME=.*/VERSION_CODENAME=trixie/' /etc/os-release");
    const auto refused = apply({0, 2});
    guest("mv /tmp/os-release.saved /etc/os-release");
    EXPECT_EQ(refused.first, "未成功应用");
    EXPECT_TRUE(refused.second.contains("unsupported Debian release: trixie")) << refused.second.toStdString();
    EXPECT_EQ(guest("cat /etc/apt/sources.list"), original);

    // The fastest, chosen twice: the file is rewritten, the user's own one
    // kept through both switches, and apt reads its lists from the chosen
    // mirror.
    for (int i = 0; i < 2; i++) {
        const auto applied = apply({0, 2});
        EXPECT_EQ(applied.first, "已应用") << applied.second.toStdString();
    }
    const QString line = QStringLiteral("deb %1 bookworm main").arg(debian.url());
    EXPECT_TRUE(guest("cat /etc/apt/sources.list").startsWith(line + "\r\n"));
    EXPECT_EQ(guest("cat /etc/apt/sources.list.lumbra-backup"), original);
    guest(QStringLiteral("echo %1 | base64 -d > /etc/apt/trusted.gpg.d/mirror-test.asc").arg(QString::fromLatin1(debian.trustedKey().toBase64())));
    const QString listed = guest("apt-get update >/dev/null 2>&1; apt-cache policy lumbra-mirrored | grep -c 'bookworm/main'");
    EXPECT_EQ(listed, "1\r\n");
    EXPECT_TRUE(debian.requested().contains("/debian/dists/bookworm/InRelease"));
    guest("mv /etc/apt/sources.list.lumbra-backup /etc/apt/sources.list; rm -f /etc/apt/trusted.gpg.d/mirror-test.asc; "
          "rm -rf /var/lib/apt/lists/*_debian_*");

    // pip (from the developer set, which another case may have removed):
    // the chosen index in the user's pip.conf; the user had none, and the
    // backup stays empty through a second switch rather than taking the
    // first one's file.
    if (guest("test -x /usr/bin/python3 && echo here") != "here\r\n") {
        hvai::HVAIZIVRuntime::shared().installDeveloperTools(page->session(), [](const std::optional<QVariantMap>&, const fw::Error&) {});
        ASSERT_TRUE(SpinUntil([&] { return guest("test -x /usr/bin/python3 && echo here") == "here\r\n"; }, 180000));
    }
    guest("rm -rf ~/.config/pip");
    for (int i = 0; i < 2; i++) {
        const auto pip = apply({1, 2});
        EXPECT_EQ(pip.first, "已应用") << pip.second.toStdString();
    }
    EXPECT_EQ(guest("python3 -m pip config get global.index-url; wc -c < ~/.config/pip/pip.conf.lumbra-backup"),
              QStringLiteral("%1simple\r\n0\r\n").arg(base));
    guest("rm -rf ~/.config/pip");

    // npm, its one source chosen by hand (it failed its probe), twice:
    // ~/.npmrc names the registry, the user's other settings stay, the
    // backup holds the user's own file, and npm reads the registry back.
    guest("printf 'fund=false\\n' > ~/.npmrc; rm -f ~/.npmrc.lumbra-backup");
    for (int i = 0; i < 2; i++) {
        const auto npm = apply({2, 0});
        EXPECT_EQ(npm.first, "已应用") << npm.second.toStdString();
        EXPECT_TRUE(npm.second.contains(base + "registry/\r\n")) << npm.second.toStdString();
    }
    EXPECT_EQ(guest("cat ~/.npmrc.lumbra-backup; echo; cat ~/.npmrc; npm config get registry 2>/dev/null | tail -1"),
              QStringLiteral("fund=false\r\n\r\nfund=false\r\nregistry=%1registry/\r\n%1registry/\r\n").arg(base));
    guest("rm -f ~/.npmrc ~/.npmrc.lumbra-backup");
    fw::Defaults::standard().remove(QStringLiteral("LumbraZIVHostLoopbackPorts"));
}

// Each Debian row's command, run by a shell on a copy of /etc: the main
// archive from the row's own host, the security archive from one that
// carries it (ftp.debian.org does not).
TEST(MirrorSources, EveryDebianRowTakesSecurityUpdatesFromAHostThatCarriesThem) {
    const std::map<QString, std::pair<QString, QString>> expected{
        {"Debian 官方 CDN", {"https://deb.debian.org/debian", "https://deb.debian.org/debian-security"}},
        {"Debian 官方主站", {"https://ftp.debian.org/debian", "https://deb.debian.org/debian-security"}},
        {"清华大学 TUNA", {"https://mirrors.tuna.tsinghua.edu.cn/debian", "https://mirrors.tuna.tsinghua.edu.cn/debian-security"}}};
    int seen = 0;
    for (const QVariant& value : hvai::MirrorSources()) {
        const QVariantMap row = value.toMap();
        if (row.value("group") != "apt") continue;
        const QString name = row.value("name").toString();
        ASSERT_TRUE(expected.count(name)) << name.toStdString();
        QTemporaryDir etc;
        ASSERT_TRUE(QDir().mkpath(etc.path() + "/etc/apt"));
        ASSERT_TRUE(fw::Files::writeAtomically(etc.path() + "/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n"));
        ASSERT_TRUE(fw::Files::writeAtomically(etc.path() + "/etc/apt/sources.list", "deb http://example.invalid/debian bookworm main\n"));
        QProcess shell;
        shell.start("sh", {"-c", row.value("command").toString().replace("/etc/", etc.path() + "/etc/")});
        ASSERT_TRUE(shell.waitForFinished(10000));
        ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
        const auto& [main, security] = expected.at(name);
        EXPECT_EQ(fw::Files::readFile(etc.path() + "/etc/apt/sources.list", nullptr, 4096),
                  QStringLiteral("deb %1 bookworm main\ndeb %1 bookworm-updates main\ndeb %2 bookworm-security main\n")
                      .arg(main, security)
                      .toUtf8())
            << name.toStdString();
        seen++;
    }
    EXPECT_EQ(seen, (int)expected.size());
}

}  // namespace
