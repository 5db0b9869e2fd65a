// The isolation tier: enrolled exact targets only, a confirmation per call,
// everything checked again at execution, an audit entry for each outcome.
#include "App/AI/Tools/HVAIToolIsolation.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "ToolboxTestSupport.h"

#include <QDateTime>

using namespace hvai;

// Takes the isolation store through a whole query, with an app bundle and a log file in a
// temporary folder outside the app's home. A target has to be enrolled first; prepare() turns a
// call into a plan with a summary to confirm, and execute() takes that plan with the user's
// answer. A plan is good for one run, and execute() looks again at the module switch and the age
// of the confirmation. The audit list at the end shows which attempts leave an entry.
class ToolIsolationTest : public FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        ASSERT_TRUE(outside_.isValid());
        store_ = std::make_unique<HVAIToolIsolation>(homePath() + "/Library/Application Support/LumbraToolRegistry");
        // The module starts switched off, and with it off schemas() is empty, as the end of the
        // test shows.
        HVAIToolRegistry::setEnabled(true, "isolation");
        app_ = outside_.path() + "/Target.app";
        QDir().mkpath(app_);
        // The name of 1025 characters and the extra key Secret must both be missing from the
        // metadata read back, which holds the identifier and the version.
        WriteFile(app_ + "/Info.plist", fw::PlistWrite(QVariantMap{{"CFBundlePackageType", "APPL"}, {"CFBundleIdentifier", "com.example.target"},
                                                                   {"CFBundleName", QString(1025, 'n')}, {"CFBundleVersion", "42"},
                                                                   {"Secret", "never"}}));
        log_ = outside_.path() + "/plugin.log";
        // The byte positions matter for the paging checks: the first line takes bytes 0 to 8, and
        // the two characters after it take three bytes each, starting at 9 and 12.
        WriteFile(log_, "line one\n" + QString::fromUtf8("越狱").toUtf8() + "\nend\n");
    }
    QVariantMap Call(const QString& name, const QVariantMap& args) { return {{"id", "c1"}, {"name", name}, {"arguments", args}}; }
    QTemporaryDir outside_;
    std::unique_ptr<HVAIToolIsolation> store_;
    QString app_, log_;
};

TEST_F(ToolIsolationTest, EnrollPrepareConfirmAndAudit) {
    fw::Error e;
    EXPECT_FALSE(store_->enroll("relative/Target.app", "app", "", &e));
    EXPECT_EQ(e.message, "请先手动开启隔离查询，并填写精确的绝对路径。");
    EXPECT_FALSE(store_->enroll(homePath() + "/Documents", "app", "", &e));
    // The folder is created so that the refusal is about its place in the app's own home and not
    // about a missing target.
    QDir().mkpath(homePath() + "/Documents/Own.app");
    EXPECT_FALSE(store_->enroll(homePath() + "/Documents/Own.app", "app", "", &e));
    EXPECT_EQ(e.message, "App自身沙盒内容请使用A档项目或B档附件工具；隔离档仅探测手动指定的外部目标。");
    ASSERT_TRUE(store_->enroll(app_, "app", "", &e)) << e.describe().toStdString();
    // The same path is enrolled once; a second try is refused as a duplicate.
    EXPECT_FALSE(store_->enroll(app_, "app", "", &e));
    EXPECT_EQ(e.message, "这个目标已登记。");
    ASSERT_TRUE(store_->enroll(log_, "log", "com.me.plugin", &e)) << e.describe().toStdString();
    ASSERT_EQ(store_->schemas().size(), 2);

    const QString appID = fw::Str(store_->availableTargets("app")[0].toMap(), "id");
    auto plan = store_->prepare(Call("target_app_metadata", {{"target_id", appID}}), &e);
    ASSERT_TRUE(plan) << e.describe().toStdString();
    EXPECT_TRUE(fw::Str(*plan, "summary").startsWith("C档只读查询 · 每次确认\n目标："));
    auto result = store_->execute(*plan, true, &e);
    ASSERT_TRUE(result) << e.describe().toStdString();
    EXPECT_EQ(fw::Dict(*result, "metadata"), (QVariantMap{{"CFBundleIdentifier", "com.example.target"}, {"CFBundleVersion", "42"}}));
    // The run above used the plan up, so a second run fails even with the user's consent.
    EXPECT_FALSE(store_->execute(*plan, true, &e));
    EXPECT_EQ(e.message, "此查询确认记录已失效或已经使用。");

    // A log page that ends inside a three-byte character keeps the text before it.
    const QString logID = fw::Str(store_->availableTargets("log")[0].toMap(), "id");
    // Eleven bytes are the nine of the first line and two of the next character's three. The cut
    // character is left out and next_offset is 9, so the following page begins with it whole.
    plan = store_->prepare(Call("own_plugin_logs", {{"target_id", logID}, {"offset", 0}, {"limit", 11}}), &e);
    ASSERT_TRUE(plan);
    result = store_->execute(*plan, true, &e);
    ASSERT_TRUE(result) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*result, "content"), "line one\n");
    EXPECT_EQ(fw::Int(*result, "next_offset"), 9);
    // The page size is checked in prepare(), so no plan comes into being and the audit list gets
    // no entry.
    EXPECT_FALSE(store_->prepare(Call("own_plugin_logs", {{"target_id", logID}, {"limit", 16385}}), &e));
    EXPECT_EQ(e.message, "日志分页参数超出范围。");
    // Offset 10 is the second byte of the character that starts at 9. This shows only when the
    // file is read, so prepare() accepts it and execute() refuses.
    plan = store_->prepare(Call("own_plugin_logs", {{"target_id", logID}, {"offset", 10}}), &e);
    EXPECT_FALSE(store_->execute(*plan, true, &e));
    EXPECT_EQ(e.message, "日志不是UTF-8，或offset位于字符中间。");

    // Denied, expired, and the module switched off.
    plan = store_->prepare(Call("target_app_metadata", {{"target_id", appID}}), &e);
    EXPECT_FALSE(store_->execute(*plan, false, &e));
    EXPECT_EQ(e.message, "用户取消了隔离查询。");
    // Taken before prepare(), so the shifted clock makes the plan no more than 301 seconds old,
    // which is already too old to run.
    const double start = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    plan = store_->prepare(Call("target_app_metadata", {{"target_id", appID}}), &e);
    store_->setClockForTesting([start] { return start + 301; });
    EXPECT_FALSE(store_->execute(*plan, true, &e));
    EXPECT_EQ(e.message, "隔离开关、目标或确认时效发生变化，请重新确认。");
    // Takes the shifted clock away before the next plan is made.
    store_->setClockForTesting(nullptr);
    plan = store_->prepare(Call("target_app_metadata", {{"target_id", appID}}), &e);
    // Switching the module off voids the waiting plan, so the message is the one for a spent plan
    // and not the one for a changed state.
    HVAIToolRegistry::setEnabled(false, "isolation");
    EXPECT_FALSE(store_->execute(*plan, true, &e));
    EXPECT_EQ(e.message, "此查询确认记录已失效或已经使用。");
    EXPECT_TRUE(store_->schemas().isEmpty());

    QStringList results;
    for (const QVariant& a : store_->audit()) results << fw::Str(a.toMap(), "result");
    // The entries are the metadata read, the log page, the read at offset 10, the denial and the
    // expired plan, in that order. Running a spent or voided plan adds none.
    EXPECT_EQ(results, (QStringList{"completed", "completed", "encoding_error", "denied", "revoked_or_changed"}));
}
