// The Linux tools page from the settings hub, and the terminal settings
// menu from the terminal page, through the app's launch: live states from
// the runtime's inventory, an offline suite installed and removed, a
// catalogue package installed and removed through apt from a loopback Debian
// mirror, and one the mirror lacks failing with apt's words.

#include "SandboxLaunch.h"

#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/AI/Sandbox/LBLinuxToolBatch.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include "tests/App/AI/Sandbox/DebianMirror.h"
#include "tests/support/AppLaunch.h"

#include <QDir>
#include <QFile>

using hvai::LBLinuxSettingsPage;

namespace {

class ToolsPage : public SandboxLaunch {
protected:
    LBLinuxSettingsPage* openTools() {
        auto* tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
        fw::ui::NavigationController* settings = SelectSettingsTab(tabs);
        if (!settings) return nullptr;
        nav = settings;
        auto* hub = qobject_cast<TessarySettings*>(settings->viewControllers().value(0));
        const auto row = hub->indexPathOf("tools");
        if (!row) return nullptr;
        hub->tableView()->tapRow(*row);
        SpinUntil([&] { return qobject_cast<LBLinuxSettingsPage*>(top()) != nullptr; });
        return qobject_cast<LBLinuxSettingsPage*>(top());
    }
    QString alertTitle() { return presenter.topAlert() ? presenter.topAlert()->title() : QString(); }
};

TEST_F(ToolsPage, TheSuiteInstallsAndGoesAndPackagesShowTheirState) {
    LBLinuxSettingsPage* tools = openTools();
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->title(), "安装工具");
    EXPECT_EQ(tools->session(), "tools-setup");
    fw::ui::TableView* table = tools->tableView();
    ASSERT_EQ(table->numberOfSections(), 3);
    EXPECT_EQ(table->numberOfRows(0), int(hvai::LBLinuxPackages().size()));
    EXPECT_EQ(tools->titleForHeader(table, 1), "离线完整套件");
    ASSERT_TRUE(SpinUntil([&] { return !tools->toolInventory().isEmpty(); }, 60000));
    EXPECT_EQ(table->lastCell({2, 0})->text, "iOS 16.4 SDK");
    screenshot("linux-tools");

    // The suites' rows take title and size from the bundle's resource list;
    // the reverse set, which this build neither ships nor lists, shows
    // neither and says it cannot be had instead of offering a download.
    const std::optional<QVariantMap> listed = hvai::LBResourceStore::entry("developer-tools");
    ASSERT_TRUE(listed);
    EXPECT_EQ(table->lastCell({1, 0})->text, "Linux 开发工具");
    EXPECT_TRUE(table->lastCell({1, 0})->detail.endsWith(" · " + fw::FormatByteCount(qint64(fw::Num(*listed, "bytes")))))
        << table->lastCell({1, 0})->detail.toStdString();
    const QString unavailable = "不可用：本软件未附带此资源，也没有它的下载清单";
    EXPECT_EQ(table->lastCell({1, 1})->text, "逆向分析套件");
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText("reverse-tools") == unavailable; }, 60000))
        << tools->statusText("reverse-tools").toStdString();
    EXPECT_EQ(table->lastCell({1, 1})->detail, "radare2 · Ghidra 反编译引擎\n" + unavailable);
    EXPECT_TRUE(table->lastCell({1, 1})->accessorySymbol.isEmpty());
    table->tapRow({1, 1});
    ASSERT_TRUE(SpinUntil([&] { return alertTitle() == "暂不可用"; }));
    EXPECT_EQ(presenter.top()->message, "逆向分析套件：本软件未附带此资源，也没有它的下载清单，没有发起下载。");
    ASSERT_TRUE(presenter.tap("好"));
    Spin(200);
    EXPECT_EQ(tools->statusText("reverse-tools"), unavailable);
    EXPECT_TRUE(fw::Str(fw::Dict(tools->toolInventory(), "reverse-tools"), "process_id").isEmpty());

    // The developer suite from the bundle: installed, then removed.
    const QString suite = "developer-tools";
    if (tools->statusText(suite) != "已安装 · 点击管理") {
        table->tapRow({1, 0});
        ASSERT_TRUE(SpinUntil([&] { return tools->statusText(suite) == "已安装 · 点击管理"; }, 120000))
            << tools->statusText(suite).toStdString() << " " << alertTitle().toStdString();
    }
    auto spinning = [&](fw::ui::IndexPath ip) { return table->cellWidget(ip)->findChild<fw::ui::ActivityIndicator*>("cellActivity") != nullptr; };
    EXPECT_FALSE(spinning({1, 0}));
    table->tapRow({1, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "Linux 开发工具"; }));
    // The task output is offered when the install ran on this launch.
    QStringList actions = presenter.top()->actions;
    actions.removeAll("查看任务输出");
    EXPECT_EQ(actions, (QStringList{"卸载", "删除下载缓存（保留已安装工具）", "取消"}));
    ASSERT_TRUE(presenter.tap("卸载"));
    // While it works its row spins.
    EXPECT_TRUE(SpinUntil([&] { return spinning({1, 0}); }, 30000));
    table->scrollToRow({2, 1});
    screenshot("linux-tools-uninstalling");
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText(suite) == "未安装 · 点击下载"; }, 120000))
        << tools->statusText(suite).toStdString() << " " << alertTitle().toStdString();

    // Packages come from a loopback Debian mirror the guest's apt trusts.
    ziv_test::DebianMirror mirror({{"jq", "1.6", {{"/usr/bin/jq", "#!/bin/sh\necho jq from the mirror\n"}}, {}, {}}});
    fw::Defaults::standard().set("LumbraZIVHostLoopbackPorts", QString::number(mirror.port()));
    guest(QStringLiteral("cp /etc/apt/sources.list /tmp/sources.list.saved; echo '%1' > /etc/apt/sources.list; "
                         "echo %2 | base64 -d > /etc/apt/trusted.gpg.d/mirror-test.asc")
              .arg(mirror.line("bookworm"), QString::fromLatin1(mirror.trustedKey().toBase64())));

    // A package the mirror lacks: its sheet, then apt's reason.
    const QVariantMap first = hvai::LBLinuxPackages().value(0).toMap();
    const QString id = fw::Str(first, "id");
    ASSERT_TRUE(tools->statusText(id).startsWith("未安装")) << tools->statusText(id).toStdString();
    table->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == fw::Str(first, "title"); }));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"安装", "取消"}));
    ASSERT_TRUE(presenter.tap("安装"));
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText(id).startsWith("失败"); }, 120000)) << tools->statusText(id).toStdString();
    EXPECT_EQ(guest("test -e /usr/bin/python3 || echo absent"), "absent\r\n");
    table->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == fw::Str(first, "title"); }));
    EXPECT_TRUE(presenter.top()->message.contains("Depends: python3 but it is not installable")) << presenter.top()->message.toStdString();
    screenshot("linux-tools-refused");
    presenter.tap("取消");

    // One it has: installed, its program runs in the guest, then removed.
    int jqRow = 0;
    while (fw::Str(hvai::LBLinuxPackages().value(jqRow).toMap(), "id") != "apk:jq") ++jqRow;
    table->scrollToRow({0, jqRow});
    table->tapRow({0, jqRow});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "jq"; }));
    ASSERT_TRUE(presenter.tap("安装"));
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText("apk:jq") == "已安装 · 点击管理"; }, 120000)) << tools->statusText("apk:jq").toStdString();
    EXPECT_EQ(guest("jq"), "jq from the mirror\r\n");
    screenshot("linux-tools-package-installed");
    table->tapRow({0, jqRow});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "jq"; }));
    ASSERT_TRUE(presenter.tap("卸载"));
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText("apk:jq").startsWith("未安装"); }, 120000)) << tools->statusText("apk:jq").toStdString();
    EXPECT_EQ(guest("test -e /usr/bin/jq || echo absent"), "absent\r\n");
    guest("mv /tmp/sources.list.saved /etc/apt/sources.list; rm -f /etc/apt/trusted.gpg.d/mirror-test.asc; rm -rf /var/lib/apt/lists/*_debian_*");
    fw::Defaults::standard().remove("LumbraZIVHostLoopbackPorts");

    // SDK 26.0, which this app carries neither as an archive nor as a
    // manifest: its row says so, and a tap starts nothing.
    ASSERT_FALSE(QFileInfo::exists(qEnvironmentVariable("FERNWICK_BUNDLE") + "/SDK26Resource.plist"));
    EXPECT_EQ(tools->statusText("sdk26"), unavailable);
    table->scrollToRow({2, 1});
    table->tapRow({2, 1});
    ASSERT_TRUE(SpinUntil([&] { return alertTitle() == "暂不可用"; }));
    EXPECT_EQ(presenter.top()->message, "iOS 26.0 SDK：本软件未附带此资源，也没有它的下载清单，没有发起下载。");
    ASSERT_TRUE(presenter.tap("好"));
    EXPECT_FALSE(tools->sdkBusy());
    EXPECT_EQ(tools->statusText("sdk26"), unavailable);
    EXPECT_FALSE(LBLinuxSettingsPage::sdkInstalled());
    EXPECT_EQ(tools->titleForFooter(table, 2),
              "本软件未附带 iOS 26.0 SDK，也没有它的下载清单；构建使用内置的 iOS 16.4 SDK。原生 Clang/LLVM 等签名组件随 App 安装。");
    screenshot("linux-tools-sdk26-unavailable");
}

// "全部安装" offers what is missing and runs it as the app's one batch;
// while it runs the button counts, the prompt names the item and rows wait;
// stopping lets the current item end and starts no other.
TEST_F(ToolsPage, InstallAllRunsTheBatchAndStopsAfterTheCurrentItem) {
    LBLinuxSettingsPage* tools = openTools();
    ASSERT_TRUE(tools);
    fw::ui::BarButtonItem* all = tools->navigationItem()->rightBarButtonItems().value(0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->accessibilityIdentifier(), "linux.installAll");
    EXPECT_EQ(all->title(), "全部安装");
    ASSERT_TRUE(SpinUntil([&] { return !tools->toolInventory().isEmpty(); }, 60000));
    EXPECT_TRUE(all->isEnabled());
    EXPECT_TRUE(tools->navigationItem()->prompt().isEmpty());

    // apt has no source here: every package it is asked for fails at once.
    guest("cp /etc/apt/sources.list /tmp/sources.list.saved; : > /etc/apt/sources.list");
    hvai::LBLinuxToolBatch& batch = hvai::LBLinuxToolBatch::shared();
    QStringList pending = batch.pending(tools->toolInventory(), LBLinuxSettingsPage::sdkInstalled());
    // The catalogue less the root's own dpkg and tar; the reverse set and
    // SDK 26, which cannot be had here, are not asked for.
    ASSERT_TRUE(pending.contains("reverse-tools") && pending.contains("sdk26"));
    pending.removeAll("reverse-tools");
    pending.removeAll("sdk26");
    ASSERT_GE(pending.size(), 20);
    EXPECT_FALSE(pending.contains("apk:dpkg") || pending.contains("apk:tar"));
    all->trigger();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "安装全部工具"; }));
    // The two left out are counted, and nothing promises the SDK.
    EXPECT_TRUE(presenter.top()->message.startsWith(QStringLiteral("将顺序安装 %1 项未安装工具；另有 2 项本机不可用，将跳过。固定资源约 ")
                                                        .arg(pending.size())))
        << presenter.top()->message.toStdString();
    EXPECT_FALSE(presenter.top()->message.contains("SDK 26")) << presenter.top()->message.toStdString();
    EXPECT_EQ(presenter.top()->actions, (QStringList{"取消", "开始安装"}));
    ASSERT_TRUE(presenter.tap("开始安装"));
    ASSERT_TRUE(batch.status({}).value("running").toBool());
    EXPECT_EQ(batch.status({}).value("items").toStringList(), pending);
    EXPECT_EQ(all->title(), QStringLiteral("安装 1/%1").arg(pending.size()));
    EXPECT_EQ(tools->navigationItem()->prompt(), "正在顺序安装 · apk:python3");
    screenshot("linux-tools-batch");

    // Rows wait for the batch.
    tools->tableView()->tapRow({0, 3});
    ASSERT_TRUE(SpinUntil([&] { return alertTitle() == "正在批量安装"; }));
    ASSERT_TRUE(presenter.tap("好"));

    // The first package fails and the batch goes on.
    ASSERT_TRUE(SpinUntil([&] { return batch.status({}).value("failed").toInt() >= 1; }, 30000));
    all->trigger();
    ASSERT_TRUE(SpinUntil([&] { return alertTitle() == "正在安装工具"; }));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"继续安装", "停止后续安装"}));
    ASSERT_TRUE(presenter.tap("停止后续安装"));
    if (batch.status({}).value("running").toBool())
        EXPECT_TRUE(tools->navigationItem()->prompt().startsWith("等待当前任务完成后停止 · ")) << tools->navigationItem()->prompt().toStdString();
    ASSERT_TRUE(SpinUntil([&] { return !batch.status({}).value("running").toBool(); }, 30000));
    ASSERT_TRUE(SpinUntil([&] { return all->title() == "全部安装"; }, 5000));
    const QVariantMap ended = batch.status({});
    EXPECT_LT(ended.value("index").toInt(), pending.size());
    EXPECT_EQ(tools->navigationItem()->prompt(),
              QStringLiteral("安装结束 · %1 项失败，可点对应项目重试 · 另有 2 项本机不可用，已跳过").arg(ended.value("failed").toInt()));
    EXPECT_EQ(tools->statusText("apk:python3"), "失败 · 点击查看或重试");
    screenshot("linux-tools-batch-stopped");
    guest("mv /tmp/sources.list.saved /etc/apt/sources.list");

    // A batch that gets through every item it was given still says what it
    // left out. The batch here meets an environment that reports each item
    // installed, so it ends without installing anything.
    batch.setServices([] {
        hvai::LBLinuxToolBatch::Services services = hvai::LBLinuxToolBatch::defaultServices();
        services.toolInventory = [](const QString&, std::function<void(const QVariantMap&)> completion) {
            QVariantMap all;
            for (const QVariant& row : hvai::LBLinuxPackages()) all.insert(row.toMap().value("id").toString(), QVariantMap{{"installed", true}});
            for (const char* suite : {"developer-tools", "reverse-tools"}) all.insert(suite, QVariantMap{{"installed", true}});
            completion(all);
        };
        return services;
    }());
    struct Restore {
        ~Restore() { hvai::LBLinuxToolBatch::shared().setServices(hvai::LBLinuxToolBatch::defaultServices()); }
    } restore;
    all->trigger();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && !presenter.top()->dismissed && presenter.top()->title == "安装全部工具"; }));
    ASSERT_TRUE(presenter.tap("开始安装"));
    ASSERT_TRUE(SpinUntil([&] { return !batch.status({}).value("running").toBool(); }, 120000));
    EXPECT_EQ(batch.status({}).value("failed").toInt(), 0);
    EXPECT_TRUE(SpinUntil([&] { return tools->navigationItem()->prompt() == "全部安装任务已完成 · 另有 2 项本机不可用，已跳过"; }, 5000))
        << tools->navigationItem()->prompt().toStdString();
}

// The SDK 26 row of a build whose resource list offers the SDK: installed
// (prepared into the resource folder), its sheet, and the uninstall that
// removes the download and the prepared folder.
TEST_F(ToolsPage, TheDownloadedSDK26IsUninstalled) {
    const QString real = qEnvironmentVariable("FERNWICK_BUNDLE");
    const QString copy = outside.filePath("bundle");
    ASSERT_TRUE(QDir().mkpath(copy));
    for (const QString& name : QDir(real).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        if (name != QLatin1String("DownloadResources.json")) ASSERT_TRUE(QFile::link(QDir(real).filePath(name), QDir(copy).filePath(name)));
    const QString digest(64, 'c');
    QFile list(QDir(copy).filePath("DownloadResources.json"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(fw::JSON::write(QVariantList{QVariantMap{
        {"id", "sdk26"}, {"title", "iOS 26.0 SDK"}, {"file", "SDK26.zip"}, {"sha256", fw::Sha256Hex(QByteArray("zip"))}, {"bytes", 3},
        {"url", "https://resources.invalid/SDK26.zip"}}}));
    list.close();
    QFile manifest(QDir(copy).filePath("SDK26Resource.plist"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(fw::PlistWrite(QVariantMap{{"sha256", digest}}));
    manifest.close();
    qputenv("FERNWICK_BUNDLE", copy.toUtf8());
    struct Restore {
        QByteArray bundle;
        ~Restore() { qputenv("FERNWICK_BUNDLE", bundle); }
    } restore{real.toUtf8()};
    const QString resources = hvai::LBResourceStore::directory();
    const QString prepared = resources + "/SDK26Installed/" + digest;
    ASSERT_TRUE(QDir().mkpath(prepared + "/usr/include"));
    for (const auto& [path, bytes] : {std::pair<QString, QByteArray>{prepared + "/.complete", digest.toUtf8()},
                                      {prepared + "/usr/include/stdio.h", "int printf(const char*, ...);\n"},
                                      {resources + "/SDK26.zip", "zip"}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    LBLinuxSettingsPage* tools = openTools();
    ASSERT_TRUE(tools);
    ASSERT_TRUE(SpinUntil([&] { return !tools->toolInventory().isEmpty(); }, 60000));
    ASSERT_TRUE(LBLinuxSettingsPage::sdkInstalled());
    fw::ui::TableView* table = tools->tableView();
    EXPECT_EQ(table->lastCell({2, 1})->text, "iOS 26.0 SDK");
    EXPECT_EQ(tools->statusText("sdk26"), "已安装 · 点击管理");
    table->scrollToRow({2, 1});
    screenshot("linux-tools-sdk26");
    table->tapRow({2, 1});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "iOS 26.0 SDK"; }));
    EXPECT_EQ(presenter.top()->message, "卸载 SDK 和本机下载缓存；下次需要时可重新下载。");
    EXPECT_EQ(presenter.top()->actions, (QStringList{"卸载", "取消"}));
    ASSERT_TRUE(presenter.tap("卸载"));
    EXPECT_FALSE(QFileInfo::exists(resources + "/SDK26Installed"));
    EXPECT_FALSE(QFileInfo::exists(resources + "/SDK26.zip"));
    EXPECT_NE(alertTitle(), "卸载未完成");
    EXPECT_FALSE(LBLinuxSettingsPage::sdkInstalled());
    ASSERT_TRUE(SpinUntil([&] { return tools->statusText("sdk26") == "未安装 · 点击下载"; }, 10000)) << tools->statusText("sdk26").toStdString();
    // A verified download not prepared yet.
    QFile download(resources + "/SDK26.zip");
    ASSERT_TRUE(download.open(QIODevice::WriteOnly));
    download.write("zip");
    download.close();
    EXPECT_TRUE(SpinUntil([&] { return tools->statusText("sdk26") == "已下载 · 点击安装"; }, 10000)) << tools->statusText("sdk26").toStdString();
}

TEST_F(ToolsPage, TheTerminalSettingsMenuOpensTheMountedFolders) {
    ASSERT_TRUE(openTerminal("Settings"));
    page->navigationItem()->rightBarButtonItems().value(0)->trigger();
    ASSERT_TRUE(presenter.tap("更多操作"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "终端操作"; }));
    ASSERT_TRUE(presenter.tap("终端设置"));
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LBLinuxSettingsPage*>(top()) != nullptr; }));
    auto* settings = qobject_cast<LBLinuxSettingsPage*>(top());
    EXPECT_EQ(settings->title(), "终端设置");
    EXPECT_EQ(settings->session(), page->session());
    EXPECT_EQ(settings->tableView()->lastCell({0, 0})->text, "挂载文件夹");

    // The host-services row: off by default; a bad entry is refused, a
    // port list is kept and shown.
    fw::Defaults::standard().remove("LumbraZIVHostLoopbackPorts");
    settings->tableView()->reloadData();
    ASSERT_TRUE(settings->tableView()->lastCell({0, 4}));
    EXPECT_EQ(settings->tableView()->lastCell({0, 4})->text, "本机服务访问");
    EXPECT_EQ(settings->tableView()->lastCell({0, 4})->detail, "关闭 · 仅 Linux 内自己的服务");
    for (const auto& [entry, stored, expectedDetail] :
         std::vector<std::tuple<QString, QString, QString>>{{"5432, x", "", "关闭 · 仅 Linux 内自己的服务"},
                                                            {"5432, 6379", "5432, 6379", "端口 5432, 6379"},
                                                            {"all", "all", "全部端口（远程访问端口除外）"},
                                                            {"", "", "关闭 · 仅 Linux 内自己的服务"}}) {
        settings->tableView()->tapRow({0, 4});
        ASSERT_TRUE(SpinUntil([&] { return presenter.top() && !presenter.top()->dismissed && presenter.top()->title == "本机服务访问"; }));
        presenter.fill(0, entry);
        ASSERT_TRUE(presenter.tap("保存"));
        if (entry == "5432, x") {
            ASSERT_TRUE(SpinUntil([&] { return presenter.top() && !presenter.top()->dismissed && presenter.top()->title == "未保存"; }));
            presenter.tap("好");
        }
        EXPECT_EQ(fw::Defaults::standard().string("LumbraZIVHostLoopbackPorts"), stored) << entry.toStdString();
        const QString shown = expectedDetail;
        EXPECT_TRUE(SpinUntil([&] { return settings->tableView()->lastCell({0, 4})->detail == shown; }, 5000)) << entry.toStdString();
        if (stored == "all") screenshot("linux-settings-host-services");
    }
    settings->tableView()->tapRow({0, 0});
    EXPECT_TRUE(SpinUntil([&] { return qobject_cast<hvai::HVAIDirectoryPage*>(top()) != nullptr; }));
}

}  // namespace
