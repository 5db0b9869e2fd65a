// The root version page and the environment page through the app's launch,
// from the terminal's settings menu and its key bar, on the real runtime: a
// version downloaded from a loopback release server (cancelled, resumed,
// verified) is staged by the runtime as a snapshot whose restore waits for
// the next launch; on the environment page a kept environment and its
// snapshot are scheduled for activation and restore, the runtime's
// refusals show in its words, plans are cancelled and the snapshot deleted.

#include "SandboxLaunch.h"

#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "App/AI/Sandbox/Screens/LumbraEnvironmentPage.h"
#include "App/AI/Sandbox/Screens/LumbraRootCatalogPage.h"
#include "Platform/UIKit/AlertController.h"
#include "tests/App/AI/Sandbox/RootReleaseServer.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QFileInfo>
#include <QDir>
#include <QFile>

using hvai::LumbraEnvironmentPage;
using hvai::LumbraRootCatalogPage;

namespace {

// An environment root as the sandbox keeps one: the guest's files, the
// metadata database and the import marker.
bool Root(const QString& root) {
    if (!QDir().mkpath(root + "/data")) return false;
    QFile db(root + "/fsmeta.db");
    return db.open(QIODevice::WriteOnly) && fw::Files::writeAtomically(root + "/.lumbra-rootfs-v1", "marker");
}

class EnvironmentPages : public SandboxLaunch {
protected:
    void TearDown() override {
        server.release = true;
        hvai::HVAIZIVRootCatalog::shared().cancelDownload();
        SpinUntil([] { return hvai::HVAIZIVRootCatalog::shared().downloadingIdentifier().isEmpty(); }, 10000);
        fw::HttpClient::shared().setDefaultExtraCAFile({});
        SandboxLaunch::TearDown();
    }
    // The alert or sheet with this title is the topmost presentation.
    bool shown(const QString& title, int ms = 20000) {
        return SpinUntil([&] { return presenter.top() && !presenter.top()->dismissed && presenter.top()->title == title; }, ms);
    }
    bool settingsMenu() {
        page->navigationItem()->rightBarButtonItems().value(0)->trigger();
        if (!presenter.tap("更多操作") || !shown("终端操作") || !presenter.tap("终端设置")) return false;
        return SpinUntil([&] { return qobject_cast<hvai::LBLinuxSettingsPage*>(top()) != nullptr; });
    }
    template <class Page>
    Page* openRow(int row) {
        qobject_cast<hvai::LBLinuxSettingsPage*>(top())->tableView()->tapRow({0, row});
        SpinUntil([&] { return qobject_cast<Page*>(top()) != nullptr; });
        return qobject_cast<Page*>(top());
    }
    static QString detail(fw::ui::ViewController* vc, fw::ui::IndexPath ip) {
        const fw::ui::TableCell* cell = static_cast<fw::ui::TableViewController*>(vc)->tableView()->lastCell(ip);
        return cell ? cell->detail : QString();
    }
    static QString title(fw::ui::ViewController* vc, fw::ui::IndexPath ip) {
        const fw::ui::TableCell* cell = static_cast<fw::ui::TableViewController*>(vc)->tableView()->lastCell(ip);
        return cell ? cell->text : QString();
    }
    // Asks to delete the first snapshot, up to the runtime's answer.
    bool deleteFirstSnapshot(LumbraEnvironmentPage* env) {
        env->tableView()->tapRow({3, 0});
        if (!shown("环境快照") || !presenter.tap("删除此快照") || !shown("永久删除此快照？")) return false;
        EXPECT_EQ(presenter.top()->actions, (QStringList{"保留", "删除快照"}));
        return presenter.tap("删除快照");
    }
    // Cancels the waiting plan and waits for the page to show none.
    bool cancelPlan(LumbraEnvironmentPage* env) {
        env->tableView()->tapRow({1, 0});
        if (!shown("取消待执行维护？") || !presenter.tap("取消维护")) return false;
        return SpinUntil([&] { return title(env, {1, 0}) == "没有待执行维护"; }, 20000);
    }

    ziv_test::ReleaseServer server;
};

TEST_F(EnvironmentPages, AVersionIsDownloadedResumedAndScheduledAndTheEnvironmentPageManagesThePlan) {
    ASSERT_FALSE(server.archive.isEmpty());
    server.serveCatalogue();
    ASSERT_TRUE(openTerminal("Roots"));
    ASSERT_TRUE(settingsMenu());
    auto* settings = qobject_cast<hvai::LBLinuxSettingsPage*>(top());
    ASSERT_EQ(settings->tableView()->numberOfRows(0), 5);
    EXPECT_EQ(title(settings, {0, 2}), "Linux 版本");
    EXPECT_EQ(detail(settings, {0, 3}), "终端文件系统维护；App 数据备份请前往设置");

    auto* versions = openRow<LumbraRootCatalogPage>(2);
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->title(), "官方 Linux 版本");
    fw::ui::TableView* table = versions->tableView();
    ASSERT_EQ(table->numberOfRows(0), 2);
    const QVariantList catalog = hvai::HVAIZIVRootCatalog::catalog();
    EXPECT_EQ(title(versions, {0, 0}), "Lumbra Linux 3.21.0");
    EXPECT_TRUE(detail(versions, {0, 0}).startsWith("已校验可用 · ")) << detail(versions, {0, 0}).toStdString();
    EXPECT_TRUE(detail(versions, {0, 0}).endsWith("\nSHA-256 " + catalog[0].toMap().value("sha256").toString()));
    EXPECT_TRUE(detail(versions, {0, 1}).startsWith("待下载 · "));
    EXPECT_TRUE(table->rowActionTitles({0, 0}).isEmpty());
    EXPECT_EQ(table->rowActionTitles({0, 1}), QStringList{"删除"});

    // Deleting with nothing downloaded succeeds and changes nothing.
    ASSERT_TRUE(table->performRowAction({0, 1}, "删除"));
    ASSERT_TRUE(shown("删除已下载归档与续传数据？"));
    ASSERT_TRUE(presenter.tap("删除归档"));
    Spin(50);
    EXPECT_FALSE(presenter.top() && presenter.top()->title == "未删除");
    EXPECT_TRUE(detail(versions, {0, 1}).startsWith("待下载 · "));

    // A download that stalls: every row shows the percentage, taps and
    // deletion wait, and the cancel button ends it keeping what arrived.
    server.mode = ziv_test::ReleaseServer::Stall;
    table->tapRow({0, 1});
    ASSERT_TRUE(shown("准备并预约切换 Linux 版本？"));
    ASSERT_TRUE(presenter.tap("准备版本"));
    // All the server sends before it stalls is kept before the cancel.
    ASSERT_TRUE(SpinUntil([&] { return versions->progress() >= 100000.0 / double(server.archive.size()); }));
    EXPECT_TRUE(versions->downloading());
    EXPECT_TRUE(detail(versions, {0, 0}).contains(QStringLiteral(" · %1%\n").arg(versions->progress() * 100, 0, 'f', 0)));
    EXPECT_TRUE(detail(versions, {0, 1}).contains("%\nSHA-256"));
    EXPECT_TRUE(table->rowActionTitles({0, 1}).isEmpty());
    const qsizetype presented = presenter.records().size();
    table->tapRow({0, 0});
    Spin(50);
    EXPECT_EQ(presenter.records().size(), presented);
    screenshot("linux-versions-downloading");
    versions->navigationItem()->rightBarButtonItems().value(0)->trigger();
    ASSERT_TRUE(shown("下载未完成"));
    EXPECT_EQ(presenter.top()->message, "下载已取消，可再次选择继续下载");
    EXPECT_FALSE(versions->downloading());
    ASSERT_TRUE(presenter.tap("好"));

    // Selected again it continues where it stopped and, verified, is
    // prepared and scheduled by the runtime (which needs the shared
    // environment in its current layout). The rows are drawn again as the
    // shown percentage moves, not for each block that arrives.
    server.mode = ziv_test::ReleaseServer::Whole;
    QStringList drawn;
    QObject watching;
    QObject::connect(table, &fw::ui::TableView::reloaded, &watching, [&] {
        if (versions->downloading()) drawn << detail(versions, {0, 1});
    });
    table->tapRow({0, 1});
    ASSERT_TRUE(shown("准备并预约切换 Linux 版本？"));
    ASSERT_TRUE(presenter.tap("准备版本"));
    ASSERT_TRUE(SpinUntil([&] {
        return presenter.top() && (presenter.top()->title == "已安排版本切换" || presenter.top()->title == "未安排切换");
    }, 60000)) << (presenter.top() ? (presenter.top()->title + ": " + presenter.top()->message).toStdString() : "nothing shown");
    QStringList distinct = drawn;
    distinct.removeDuplicates();
    EXPECT_EQ(drawn.size(), distinct.size());
    EXPECT_TRUE(drawn.value(drawn.size() - 1).contains(" · 100%\n")) << drawn.value(drawn.size() - 1).toStdString();
    EXPECT_EQ(server.server.requests().back().header("Range"), "bytes=100000-");
    EXPECT_TRUE(detail(versions, {0, 1}).startsWith("已校验可用 · "));
    const QString shared = hvai::HVAIZIVEnvironment::sharedKey();
    EXPECT_EQ(presenter.top()->title, "已安排版本切换") << presenter.top()->message.toStdString();
    EXPECT_EQ(presenter.top()->message, "重新启动 App 后打开终端执行；在环境页可取消安排或恢复快照。");
    ASSERT_TRUE(presenter.tap("好"));
    screenshot("linux-versions");

    // The environment page from the same menu shows what waits.
    nav->popViewController(false);
    ASSERT_TRUE(SpinUntil([&] { return top() == settings; }));
    auto* env = openRow<LumbraEnvironmentPage>(3);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->title(), "Linux 环境");
    ASSERT_TRUE(SpinUntil([&] { return env->loaded(); }, 20000));
    EXPECT_EQ(title(env, {0, 0}), "Lumbra Linux 3.21.0");
    EXPECT_EQ(detail(env, {0, 0}), "运行库已启动");
    EXPECT_EQ(detail(env, {0, 2}), catalog[0].toMap().value("sha256").toString());
    ASSERT_GE(env->tableView()->numberOfRows(2), 1);
    EXPECT_EQ(title(env, {2, 0}), "共享工具环境 · " + shared.left(12) + "…");
    EXPECT_EQ(title(env, {1, 0}), "已安排维护 · 点击取消");
    EXPECT_EQ(detail(env, {1, 0}), "restore · " + shared.left(12) + "…\n重启后首次打开终端执行");
    // The staged version is a snapshot of the shared environment, marked
    // with the version's digest.
    ASSERT_EQ(env->tableView()->numberOfRows(3), 1);
    EXPECT_EQ(title(env, {3, 0}), "共享工具环境 · " + shared.left(12) + "…");
    const QString staged = QDir(hvai::HVAIZIVEnvironment::basePath()).filePath(
        "snapshots/" + fw::Arr(env->inventory(), "snapshots").value(0).toMap().value("id").toString());
    EXPECT_EQ(fw::Files::readFile(staged + "/rootfs/.lumbra-rootfs-v1"), catalog[1].toMap().value("sha256").toString().toUtf8());
    EXPECT_EQ(fw::PlistRead(fw::Files::readFile(staged + "/snapshot.plist")).toMap().value("version").toString(), "alpine-3.22.0");
    env->tableView()->tapRow({2, 0});
    ASSERT_TRUE(shown("Linux 环境维护"));
    EXPECT_EQ(presenter.top()->message, "这是全部终端和 AI 共用的环境，删除或重建会影响全部工具。");
    EXPECT_EQ(presenter.top()->actions, (QStringList{"备份完整环境", "先备份，再重建环境", "删除环境以释放空间（重启后）", "取消"}));
    ASSERT_TRUE(presenter.tap("取消"));
    screenshot("linux-environment");
}

TEST_F(EnvironmentPages, TheKeyBarOpensTheEnvironmentPageWhereAKeptEnvironmentCanBeActivated) {
    ASSERT_TRUE(openTerminal("Kept"));
    QPushButton* key = page->view()->findChild<QPushButton*>("terminal.key.environment");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text(), "环境");
    // A kept environment of an earlier design beside the shared one, and a
    // snapshot of it.
    const QString base = hvai::HVAIZIVEnvironment::basePath();
    const QString keptKey(64, '0');
    const QString snapshot = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    const QString snapshotFolder = base + "/snapshots/" + snapshot;
    ASSERT_TRUE(Root(base + "/" + keptKey));
    ASSERT_TRUE(Root(snapshotFolder + "/rootfs"));
    const QDateTime taken(QDate(2026, 12, 1), QTime(8, 30, 5), Qt::UTC);
    ASSERT_TRUE(fw::Files::writeAtomically(snapshotFolder + "/snapshot.plist",
                                           fw::PlistWrite(QVariantMap{{"sessionKey", keptKey}, {"createdAt", taken}, {"reason", "backup"}},
                                                          fw::PlistFormat::Binary),
                                           nullptr, 0600));
    key->click();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LumbraEnvironmentPage*>(top()) != nullptr; }));
    auto* env = qobject_cast<LumbraEnvironmentPage*>(top());
    EXPECT_EQ(env->session(), page->session());
    EXPECT_EQ(env->projectRoot(), page->projectRoot());
    ASSERT_TRUE(SpinUntil([&] { return env->loaded(); }, 20000));
    EXPECT_EQ(env->tableView()->objectName(), "linux-environment-table");
    EXPECT_EQ(env->navigationItem()->rightBarButtonItems().value(0)->accessibilityLabel(), "刷新环境");

    // Without a plan the maintenance row does nothing.
    const qsizetype presented = presenter.records().size();
    env->tableView()->tapRow({1, 0});
    Spin(50);
    EXPECT_EQ(presenter.records().size(), presented);

    int row = -1;
    for (int i = 0; i < env->tableView()->numberOfRows(2); i++)
        if (title(env, {2, i}) == "000000000000…") row = i;
    ASSERT_GE(row, 0);
    env->tableView()->tapRow({2, row});
    ASSERT_TRUE(shown("Linux 环境维护"));
    EXPECT_EQ(presenter.top()->message, "这是保留的旧环境，可切换回来找回工具。");
    EXPECT_EQ(presenter.top()->actions,
              (QStringList{"切换为共享工具环境（重启后）", "备份完整环境", "先备份，再重建环境", "删除环境以释放空间（重启后）", "取消"}));
    ASSERT_TRUE(presenter.tap("切换为共享工具环境（重启后）"));
    ASSERT_TRUE(shown("使用这份旧环境的工具？"));
    EXPECT_EQ(presenter.top()->actionStyles, (QStringList{"cancel", "destructive"}));
    ASSERT_TRUE(presenter.tap("确认安排"));
    ASSERT_TRUE(shown("已安排"));
    EXPECT_EQ(presenter.top()->message, "请重新启动 App，再打开终端。不会自动终止当前任务。");
    ASSERT_TRUE(presenter.tap("好"));
    ASSERT_TRUE(SpinUntil([&] { return title(env, {1, 0}) == "已安排维护 · 点击取消"; }, 20000));
    EXPECT_EQ(detail(env, {1, 0}), "activate · 000000000000…\n重启后首次打开终端执行");
    screenshot("linux-environment-kept");
    ASSERT_TRUE(cancelPlan(env));

    // The snapshot: restore schedules with its environment and id, and it
    // cannot be deleted while a plan waits.
    ASSERT_EQ(env->tableView()->numberOfRows(3), 1);
    EXPECT_EQ(title(env, {3, 0}), "000000000000…");
    EXPECT_TRUE(detail(env, {3, 0}).endsWith(" · 2026-12-01 08:30:05 +0000")) << detail(env, {3, 0}).toStdString();
    env->tableView()->tapRow({3, 0});
    ASSERT_TRUE(shown("环境快照"));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"恢复此快照", "删除此快照", "取消"}));
    ASSERT_TRUE(presenter.tap("恢复此快照"));
    ASSERT_TRUE(shown("安排恢复此快照？"));
    ASSERT_TRUE(presenter.tap("确认安排"));
    ASSERT_TRUE(shown("已安排"));
    ASSERT_TRUE(presenter.tap("好"));
    ASSERT_TRUE(SpinUntil([&] { return title(env, {1, 0}) == "已安排维护 · 点击取消"; }, 20000));
    const QVariantMap plan = fw::PlistRead(fw::Files::readFile(base + "/pending-maintenance.plist")).toMap();
    EXPECT_EQ(plan.value("operation").toString(), "restore");
    EXPECT_EQ(plan.value("sessionKey").toString(), keptKey);
    EXPECT_EQ(plan.value("snapshot").toString(), snapshot);
    ASSERT_TRUE(deleteFirstSnapshot(env));
    ASSERT_TRUE(shown("快照未删除"));
    EXPECT_EQ(presenter.top()->message, "请先完成或取消维护安排，再删除快照。");
    ASSERT_TRUE(presenter.tap("好"));
    // A second plan is refused in the runtime's words.
    env->tableView()->tapRow({2, row});
    ASSERT_TRUE(shown("Linux 环境维护"));
    ASSERT_TRUE(presenter.tap("备份完整环境"));
    ASSERT_TRUE(shown("安排完整快照？"));
    EXPECT_EQ(presenter.top()->actionStyles, (QStringList{"cancel", "default"}));
    ASSERT_TRUE(presenter.tap("确认安排"));
    ASSERT_TRUE(shown("未安排维护"));
    EXPECT_EQ(presenter.top()->message, "已有待执行维护，请先完成或取消。");
    ASSERT_TRUE(presenter.tap("好"));
    ASSERT_TRUE(cancelPlan(env));
    ASSERT_TRUE(deleteFirstSnapshot(env));
    ASSERT_TRUE(SpinUntil([&] { return env->loaded() && env->tableView()->numberOfRows(3) == 0; }, 20000));
    EXPECT_FALSE(QFileInfo::exists(snapshotFolder));
}

}  // namespace
