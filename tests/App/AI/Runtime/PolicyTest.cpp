// The permission policy on a real project folder: presets, decisions,
// one-time approvals and terminal automation.

#include "App/AI/Runtime/HVAIRuntimePolicy.h"
#include "Platform/Foundation/Clock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// The project and session match the policies most tests build, and the expiry lies 900 seconds
// ahead, so a refusal comes from the rule under test and not from a plan that is foreign or too
// old.
QVariantMap Plan(const QString& tool, const QVariantList& edits = {}, const QVariantMap& arguments = {}) {
    return {{"id", "P-1"},
            {"project", "PID"},
            {"session", "S1"},
            {"request", QVariantMap{{"name", tool}, {"arguments", arguments}}},
            {"expires", fw::TimeIntervalSince1970() + 900},
            {"edits", edits}};
}

QVariantMap Edit(const QString& path, const QString& before, const QString& after, const QString& kind = QStringLiteral("source")) {
    return {{"path", path}, {"before", before}, {"after", after}, {"kind", kind}};
}

class PolicyTest : public ::testing::Test {
protected:
    // Runs before each test on a fresh folder. The file object closes when this function returns,
    // so the text is on disk before the test body starts. Edits of this file repeat the same text
    // as their "before" side.
    void SetUp() override {
        ASSERT_TRUE(QDir(dir_.path()).mkpath("Sources"));
        QFile f(dir_.filePath("Sources/Tweak.x"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%hook X\n%end\n");
    }
    QTemporaryDir dir_;
};

}  // namespace

TEST_F(PolicyTest, DecisionsFollowThePreset) {
    HVAIRuntimePolicy policy(dir_.path(), "PID", "S1");
    const QVariantList edit{Edit("Sources/Tweak.x", "%hook X\n%end\n", "%hook X\n- (void)a {}\n%end\n")};
    // The full preset still holds back uploads and downloads for a confirmation of their own, and
    // full_push and full_network each lift one of these. Under assisted, the ordinary approval is
    // not marked as separate. A tool name the policy does not know is denied.
    struct Case {
        const char* preset;
        const char* tool;
        bool withEdit;
        const char* decision;
        bool separate;
    } cases[] = {
        {"assisted", "read_file", false, "allowed", false},
        {"assisted", "apply_approved_patch", true, "needsApproval", false},
        {"assisted", "build_project", false, "needsApproval", false},
        {"full", "apply_approved_patch", true, "allowed", false},
        {"full", "git_upload", false, "needsApproval", true},
        {"full_push", "git_upload", false, "allowed", false},
        {"full", "download_file", false, "needsApproval", true},
        {"full_network", "download_file", false, "allowed", false},
        {"scoped", "build_project", false, "allowed", false},
        {"scoped", "delete_everything", false, "denied", false},
    };
    // One policy serves all rows, so this also shows that a new preset replaces the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " " + c.tool);
        fw::Error error;
        ASSERT_TRUE(policy.configurePreset(c.preset, QVariantList{"Sources/Tweak.x"}, "S1", &error)) << error.message.toStdString();
        const QVariantMap d = policy.decisionForPlan(Plan(c.tool, c.withEdit ? edit : QVariantList()));
        EXPECT_EQ(d.value("decision").toString(), QString::fromLatin1(c.decision)) << d.value("reason").toString().toStdString();
        EXPECT_EQ(d.value("separateConfirmation").toBool(), c.separate);
    }
    // Scoped edits outside the chosen files are denied.
    ASSERT_TRUE(policy.configurePreset("scoped", QVariantList{"Sources/Tweak.x"}, "S1"));
    // The file lies in the same folder as the chosen one. The scope names single files, so being a
    // neighbour is not enough.
    const QVariantMap other = policy.decisionForPlan(Plan("apply_approved_patch", {Edit("Sources/Other.x", "", "x")}));
    EXPECT_EQ(other.value("reason").toString(), QStringLiteral("修改目标不在用户选择的会话范围内，请重新选择范围"));
    // Revoked: everything is denied until the next configuration.
    policy.revoke();
    // Even a plain read, which the assisted preset allows without asking, is refused now.
    EXPECT_EQ(policy.decisionForPlan(Plan("read_file")).value("reason").toString(), QStringLiteral("本会话权限已撤销，请重新选择权限后继续"));
}

TEST_F(PolicyTest, ReviewedApprovalIsUsedOnce) {
    HVAIRuntimePolicy policy(dir_.path(), "PID", "S1");
    const QVariantMap plan = Plan("apply_approved_patch", {Edit("Sources/Tweak.x", "%hook X\n%end\n", "%hook X\n// a\n%end\n")});
    fw::Error error;
    // The plan belongs to S1, so a grant coming from S2 is turned down and leaves nothing to
    // consume.
    EXPECT_FALSE(policy.grantReviewedPlan(plan, "S2", &error));
    EXPECT_EQ(error.message, QStringLiteral("批准会话已变化"));
    ASSERT_TRUE(policy.grantReviewedPlan(plan, "S1", &error)) << error.message.toStdString();
    EXPECT_TRUE(policy.consumeReviewedPlan(plan, &error));
    // The plan is unchanged and far from its expiry, so only the earlier consume can explain this
    // refusal. The same message covers approvals that are missing, used or expired.
    EXPECT_FALSE(policy.consumeReviewedPlan(plan, &error));
    EXPECT_EQ(error.message, QStringLiteral("批准不存在、已使用或已过期，请重新预览"));
    // A property list edit always needs its own confirmation.
    const QVariantMap plist = Plan("apply_approved_patch", {Edit("Tweak.plist", "a", "b")});
    // The refusal comes at the grant, although session and project are right, so no approval for
    // this plan is ever stored.
    EXPECT_FALSE(policy.grantReviewedPlan(plist, "S1", &error));
    EXPECT_EQ(error.message, QStringLiteral("此操作需要独立操作确认，不可使用源码预览授权"));
}

TEST_F(PolicyTest, TerminalAutomationNeedsAProject) {
    // A full preset in a session without a project is accepted (it is kept
    // for the project bound later) but grants no unattended terminal work.
    HVAIRuntimePolicy general(QString(), QString(), "S1");
    ASSERT_TRUE(general.configurePreset("full", QVariantList(), "S1"));
    EXPECT_FALSE(general.allowsSessionTerminalAutomation());
    // Reads are denied here as well: accepting the preset opens nothing while no project is bound.
    EXPECT_EQ(general.decisionForPlan(Plan("read_file")).value("decision").toString(), QStringLiteral("denied"));

    HVAIRuntimePolicy project(dir_.path(), "PID", "S1");
    // A project alone is not enough. Automation starts with the full preset and ends as soon as
    // the policy is revoked.
    EXPECT_FALSE(project.allowsSessionTerminalAutomation());
    ASSERT_TRUE(project.configurePreset("full", QVariantList(), "S1"));
    EXPECT_TRUE(project.allowsSessionTerminalAutomation());
    project.revoke();
    EXPECT_FALSE(project.allowsSessionTerminalAutomation());
}

TEST_F(PolicyTest, SafePathsStayInsideTheProject) {
    HVAIRuntimePolicy policy(dir_.path(), "PID", "S1");
    // The link points at a folder inside the project, so its row below shows that links are
    // refused for being links, wherever they lead.
    ASSERT_TRUE(QFile::link(dir_.filePath("Sources"), dir_.filePath("Linked")));
    // A file that does not exist yet is fine as long as its parent folder does: Sources/New.x
    // passes and Missing/New.x fails. The doubled slash would open the same file on disk, yet it
    // is refused with the same message as the wildcard.
    struct Case {
        const char* path;
        const char* message;  // nullptr: safe
    } cases[] = {
        {"Sources/Tweak.x", nullptr},
        {"Sources/New.x", nullptr},
        {"../outside.x", "凭据、缓存、隐藏控制文件及项目外路径不在工具权限范围"},
        {"Sources//Tweak.x", "权限范围不接受通配符或路径跳转"},
        {"Sources/*.x", "权限范围不接受通配符或路径跳转"},
        {"Linked/Tweak.x", "权限范围不接受符号链接"},
        {"Missing/New.x", "新文件的父目录不存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fw::Error error;
        // A row without a message expects success, and only the refused rows go on to compare the
        // error text.
        EXPECT_EQ(policy.safePath(QString::fromLatin1(c.path), false, false, &error), c.message == nullptr);
        if (c.message) EXPECT_EQ(error.message, QString::fromUtf8(c.message));
    }
}
