/*
 * Checks how probe outcomes turn into stored records and how the field sheet returns its text. The
 * record tests pass one connection map through HVAIRecordProbeResult again and again, and each
 * call updates that map in place, so later expectations depend on the earlier calls. The sheet
 * test drives EditField through a recording presenter instead of a real window.
 */
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Settings/HVAIFieldSheet.h"
#include "App/AI/Settings/HVAIProbeRecords.h"
#include "App/AI/Settings/HVAITestResults.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"

#include "tests/support/Spin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

class ProbeRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the defaults are reset, so that whatever is read afterwards is looked up
        // under the temporary home.
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        keychain = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(keychain);
        connection = {{"id", "P1"}, {"protocol", "chat"}, {"baseURL", "https://api.example/v1"}, {"model", "m1"}};
        ASSERT_TRUE(HVAIConnections::save(connection, QString("sk-secret-123456")));
    }
    // Takes the in-memory store out of the process-wide slot, so this test's key doesn't carry
    // over into the next one.
    void TearDown() override { fw::SecretStore::setStandard(nullptr); }
    QTemporaryDir home;
    std::shared_ptr<fw::MemorySecretStore> keychain;
    QVariantMap connection;
};

}  // namespace

TEST_F(ProbeRecords, OutcomesBecomeRecordsAndAProvenCapabilityStays) {
    QStringList announced;
    const auto token = fw::NotificationCenter::defaultCenter().addObserver(HVAIProbeResultChanged, [&](const fw::Notification& n) {
        announced << n.object.toString() + ":" + fw::Str(n.userInfo, "capability");
    });
    const QVariantMap supported{{"status", "supported"}, {"detail", "seen"}};
    // The probe brings both a supported result and an error; the error wins, and its text becomes
    // the detail.
    QVariantMap r = HVAIRecordProbeResult(connection, "text", supported, fw::Error("D", 1, "broke"));
    EXPECT_EQ(fw::Str(r, "state"), QString("fail"));
    EXPECT_EQ(fw::Str(r, "detail"), QString("broke"));
    r = HVAIRecordProbeResult(connection, "tools", supported, std::nullopt);
    EXPECT_EQ(fw::Str(r, "state"), QString("pass"));
    // An inconclusive repeat replaces the test record but leaves the capability proven by the call
    // before it at "supported".
    r = HVAIRecordProbeResult(connection, "tools", QVariantMap{{"status", "unknown"}}, std::nullopt);
    EXPECT_EQ(fw::Str(r, "state"), QString("unknown"));
    EXPECT_EQ(fw::Str(r, "detail"), QString("服务已响应，但本次回答未提供足够的能力证据。"));
    EXPECT_EQ(fw::Str(fw::Dict(connection, "capabilities"), "tools"), QString("supported"));
    // The key itself never reaches the record.
    r = HVAIRecordProbeResult(connection, "stream", std::nullopt, fw::Error("D", 2, "sk-secret-123456"));
    EXPECT_FALSE(fw::Str(r, "detail").contains("sk-secret-123456"));
    // Another model: only the capability just tested is left.
    connection.insert("model", "m2");
    HVAIRecordProbeResult(connection, "image", QVariantMap{{"status", "unknown"}}, std::nullopt);
    EXPECT_EQ(fw::Dict(connection, "testResults").keys(), QStringList{"image"});
    EXPECT_EQ(fw::Dict(connection, "capabilities").keys(), QStringList{"image"});
    // One notification for each record call: text, tools twice, stream and image.
    EXPECT_EQ(announced.size(), 5);
    EXPECT_EQ(announced.first(), QString("P1:text"));
    fw::NotificationCenter::defaultCenter().removeObserver(token);

    EXPECT_EQ(HVAIProbeReport({}, "thinking"),
              QString("Lumbra · 深度思考\n尚未测试\n尚无测试记录\n\n测试仅使用内置样例；未发送项目、会话或用户附件。测试是可选诊断，不是启用条件；测试失败不会禁用功能。\n"));
    EXPECT_EQ(HVValue(QVariant()), QString("未记录"));
    EXPECT_EQ(HVValue(200), QString("200"));
    EXPECT_EQ(HVValue(QVariantMap{{"a", 1}}), QString("{\n  \"a\" : 1\n}"));
    // The second amount has no currency, so the caption says that its unit wasn't reported.
    EXPECT_EQ(HVAIBalanceCaption(QVariantMap{{"amounts", QVariantList{QVariantMap{{"value", "1.5"}, {"currency", "CNY"}},
                                                                       QVariantMap{{"value", "2"}}}}}),
              QString("余额：1.5 CNY · 2 （单位未报告）"));
    EXPECT_EQ(HVAIBalanceCaption(std::nullopt), QString("余额：正在查询…"));
}

TEST_F(ProbeRecords, TheFieldSheetHandsOverTrimmedTextOnlyOnConfirm) {
    fw::ui::RecordingPresenter presenter;
    fw::ui::ViewController host;
    host.loadViewIfNeeded();
    QStringList saved;
    // Returns null unless the presenter's top is a navigation controller with a field sheet as its
    // first page.
    auto open = [&](const QString& value) {
        EditField(&host, "T", value, "hint", false, [&](const QString& text) { saved << text; });
        auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter.topViewController());
        return nav ? qobject_cast<HVAIFieldSheet*>(nav->viewControllers().value(0)) : nullptr;
    };
    // Only the outer whitespace goes; the line break between the words is kept.
    HVAIFieldSheet* sheet = open("  two\nlines \n");
    ASSERT_TRUE(sheet);
    sheet->submit();
    Spin(20);
    // Empty text is still a confirmed value and reaches the callback, unlike the sheet closed
    // below.
    sheet = open("");
    ASSERT_TRUE(sheet);
    sheet->submit();
    Spin(20);
    sheet = open("kept");
    ASSERT_TRUE(sheet);
    sheet->close();
    Spin(20);
    // Two entries for three sheets: closing the last one never ran the callback.
    EXPECT_EQ(saved, (QStringList{"two\nlines", ""}));
}
