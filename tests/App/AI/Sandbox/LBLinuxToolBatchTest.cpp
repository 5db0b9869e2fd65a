// The install-everything batch against a scripted tool environment: items
// in order without repeats, installed ones skipped, failures counted and
// passed, waiting while another install keeps the environment busy, a
// cancel that lets the current install finish, and SDK preparation's
// outcome. The runtime's own installs are exercised through the tools page.
#include <gtest/gtest.h>

#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/AI/Sandbox/LBLinuxToolBatch.h"
#include "Platform/Foundation/Dispatch.h"
#include "tests/support/Spin.h"

using hvai::LBLinuxToolBatch;

namespace {

// What the batch sees of the environment: per item whether it is installed
// and its state; an install keeps its item "installing" until finished.
struct Environment {
    QMap<QString, QVariantMap> entries;
    QStringList installs, sessions;
    // item → what its install leaves: installed, or the error kept on it;
    // "refuse:" + message answers the install call with that error.
    QMap<QString, QString> outcome;
    QString holding;  // an install that runs until released
    fw::Error sdkError;
    QString sdkFolder;
    int sdkCalls = 0;

    void finish(const QString& item) {
        QVariantMap& e = entries[item];
        const QString result = outcome.value(item, QStringLiteral("installed"));
        e.insert(QStringLiteral("installed"), result == QLatin1String("installed"));
        e.insert(QStringLiteral("state"), result == QLatin1String("installed") ? QStringLiteral("installed") : QStringLiteral("failed"));
        if (result != QLatin1String("installed") && result != QLatin1String("-")) e.insert(QStringLiteral("error"), result);
    }
    LBLinuxToolBatch::Services services() {
        LBLinuxToolBatch::Services s;
        s.toolInventory = [this](const QString& session, std::function<void(const QVariantMap&)> completion) {
            sessions << session;
            QVariantMap inventory;
            for (auto it = entries.cbegin(); it != entries.cend(); ++it) inventory.insert(it.key(), it.value());
            fw::DispatchQueue::main().async([completion, inventory] { completion(inventory); });
        };
        s.install = [this](const QString& item, const QString&, hvai::ZIVResultBlock completion) {
            installs << item;
            const QString result = outcome.value(item);
            if (result.startsWith(QLatin1String("refuse:"))) {
                const fw::Error error(QStringLiteral("Lumbra.ZIV"), 1, result.mid(7));
                return fw::DispatchQueue::main().async([completion, error] { completion(std::nullopt, error); });
            }
            entries[item].insert(QStringLiteral("state"), QStringLiteral("installing"));
            fw::DispatchQueue::main().async([completion] { completion(QVariantMap{{QStringLiteral("process_id"), QStringLiteral("P")}}, fw::Error()); });
            if (holding != item) fw::DispatchQueue::main().after(0.2, [this, item] { finish(item); });
        };
        s.prepareSDK = [this](fw::Error* error) {
            ++sdkCalls;
            if (error) *error = sdkError;
            return sdkFolder;
        };
        return s;
    }
};

class ToolBatch : public ::testing::Test {
protected:
    void SetUp() override { batch().setServices(env.services()); }
    void TearDown() override {
        batch().cancelPending(QString());
        EXPECT_TRUE(ended(30000));
        batch().setServices(LBLinuxToolBatch::defaultServices());
    }
    static LBLinuxToolBatch& batch() { return LBLinuxToolBatch::shared(); }
    static QVariantMap status() { return batch().status(QStringLiteral("any")); }
    static bool ended(int ms = 20000) {
        return SpinUntil([] { return !status().value(QStringLiteral("running")).toBool(); }, ms);
    }
    Environment env;
};

TEST_F(ToolBatch, PendingListsTheMissingItemsInInstallOrder) {
    QStringList all;
    for (const QVariant& row : hvai::LBLinuxPackages()) all << row.toMap().value(QStringLiteral("id")).toString();
    ASSERT_EQ(all.size(), 22);
    all << "developer-tools" << "reverse-tools";
    EXPECT_EQ(batch().pending({}, false), all + QStringList{"sdk26"});
    const QVariantMap inventory{{"apk:git", QVariantMap{{"installed", true}}},
                                {"developer-tools", QVariantMap{{"installed", true}}},
                                {"apk:jq", QVariantMap{{"installed", false}}}};
    QStringList expected = all;
    expected.removeAll("apk:git");
    expected.removeAll("developer-tools");
    EXPECT_EQ(batch().pending(inventory, true), expected);
}

TEST_F(ToolBatch, StartRefusesBadListsAndWorksThroughItemsOnce) {
    env.entries["apk:git"] = {{"installed", false}, {"state", "notInstalled"}};
    env.sdkError = fw::Error(QStringLiteral("HolvaneSDK"), 4, QStringLiteral("请先从“安装工具”下载 iOS 26.0 SDK。"));
    ASSERT_TRUE(batch().start({"apk:git", "apk:git", "sdk26"}, "one"));
    EXPECT_EQ(status().value("items").toStringList(), (QStringList{"apk:git", "sdk26"}));
    EXPECT_EQ(status().value("current"), "apk:git");
    // A batch runs: no second one, whatever its list.
    EXPECT_FALSE(batch().start({"apk:jq"}, "two"));
    ASSERT_TRUE(ended());
    const QVariantMap done = status();
    EXPECT_EQ(done.value("index"), 2);
    EXPECT_EQ(done.value("failed"), 1);
    EXPECT_EQ(done.value("error"), "请先从“安装工具”下载 iOS 26.0 SDK。");
    EXPECT_FALSE(done.contains("current"));
    EXPECT_EQ(env.installs, QStringList{"apk:git"});
    EXPECT_EQ(env.sdkCalls, 1);
    // Every inventory is of the shared environment, whatever session started.
    EXPECT_EQ(QSet<QString>(env.sessions.begin(), env.sessions.end()), QSet<QString>{hvai::HVAIZIVRuntime::environmentKey()});

    // Unknown items and empty lists change nothing.
    for (const QStringList& bad : {QStringList{}, QStringList{"apk:git", "apk:none"}, QStringList{"sdk16"}, QStringList{"git"}})
        EXPECT_FALSE(batch().start(bad, "one")) << bad.join(',').toStdString();
    EXPECT_EQ(status(), done);
}

TEST_F(ToolBatch, InstalledItemsAreSkippedAndFailuresCountedWithTheirWords) {
    env.entries["apk:git"] = {{"installed", true}, {"state", "installed"}};
    env.entries["apk:curl"] = {{"installed", false}, {"state", "notInstalled"}};
    env.entries["apk:jq"] = {{"installed", false}, {"state", "notInstalled"}};
    env.entries["apk:zip"] = {{"installed", false}, {"state", "notInstalled"}};
    env.entries["reverse-tools"] = {{"installed", false}, {"state", "notInstalled"}};
    env.outcome["apk:curl"] = "此 Linux 环境没有 apt 包管理器，无法安装或移除软件包。";
    env.outcome["apk:jq"] = "-";  // ends uninstalled without a word
    env.outcome["reverse-tools"] = "refuse:下载清单无效；没有发起请求。";
    ASSERT_TRUE(batch().start({"apk:git", "apk:curl", "apk:jq", "reverse-tools", "apk:zip"}, "s"));
    QStringList errors;
    ASSERT_TRUE(SpinUntil([&] {
        const QString e = status().value("error").toString();
        if (!e.isEmpty() && errors.value(errors.size() - 1) != e) errors << e;
        return !status().value("running").toBool();
    }, 30000));
    EXPECT_EQ(status().value("failed"), 3);
    EXPECT_EQ(errors, (QStringList{"此 Linux 环境没有 apt 包管理器，无法安装或移除软件包。", "工具安装未成功", "下载清单无效；没有发起请求。"}));
    EXPECT_EQ(env.installs, (QStringList{"apk:curl", "apk:jq", "reverse-tools", "apk:zip"}));
    EXPECT_TRUE(env.entries["apk:zip"].value("installed").toBool());
    // SDK preparation that answers neither a folder nor an error.
    ASSERT_TRUE(batch().start({"sdk26"}, "s"));
    ASSERT_TRUE(ended());
    EXPECT_EQ(status().value("error"), "SDK 安装未完成");
}

TEST_F(ToolBatch, WaitsForAnInstallStartedElsewhereAndStopsAfterTheCurrentItemWhenCancelled) {
    env.entries["apk:make"] = {{"installed", false}, {"state", "installing"}};  // the page's own install
    env.entries["apk:bash"] = {{"installed", false}, {"state", "notInstalled"}};
    env.entries["apk:patch"] = {{"installed", false}, {"state", "notInstalled"}};
    env.holding = "apk:bash";
    ASSERT_TRUE(batch().start({"apk:bash", "apk:patch"}, "s"));
    // While the other install runs nothing starts.
    Spin(1500);
    EXPECT_TRUE(env.installs.isEmpty());
    env.finish("apk:make");
    ASSERT_TRUE(SpinUntil([&] { return env.installs == QStringList{"apk:bash"}; }, 5000));
    EXPECT_EQ(status().value("started"), true);
    EXPECT_GT(status().value("deadline").toDouble(), 1000.0);
    batch().cancelPending("other session");
    ASSERT_TRUE(SpinUntil([] { return status().value("cancelled").toBool(); }, 2000));
    Spin(1500);
    EXPECT_TRUE(status().value("running").toBool()) << "the current install is waited for";
    env.finish("apk:bash");
    ASSERT_TRUE(ended());
    EXPECT_EQ(env.installs, QStringList{"apk:bash"});
    EXPECT_EQ(status().value("failed"), 0);
    EXPECT_EQ(status().value("index"), 1);
    EXPECT_FALSE(env.entries["apk:patch"].value("installed").toBool());
}

}  // namespace
