/*
 * Drives the shared automation object through the main event loop and checks the records it
 * leaves. A test schedules work or reports a save or build, pumps the loop until the change
 * counter rises or a record appears, and reads the newest record, which comes first in the list.
 * The automation object and the global preferences outlive a single test, so set-up and tear-down
 * cancel pending work and reset the settings around each one.
 */
#include "GitTestSupport.h"

#include "App/Git/FWKGitAutomation.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cmath>
#include <limits>

using namespace fwk;
using namespace gittest;

namespace {

// Runs the main queue until pred holds (or a generous limit passes).
bool SpinUntil(const std::function<bool()>& pred, int limitMs = 20000) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before the loop is pumped, so one that already holds returns at
    // once. A timeout gives false, which lets the caller's ASSERT report it instead of hanging the
    // run.
    while (!pred()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Pumps the loop for the whole time whatever happens; tests use it to show that something does not
// occur.
void Spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

class AutomationTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        initWith({{"a.m", "a\n"}});
        auto& automation = FWKGitAutomation::shared();
        // A test that called left() would otherwise leave the shared object inactive for the next
        // one.
        automation.entered();
        automation.cancelPending(root);
        FWKGitPreferences::saveGlobal({{"enabled", true}, {"name", "Auto"}, {"email", "auto@example.com"},
                                       {"template", "{project} {trigger}"}});
        // Observes this project's root alone, so the counter is not raised by another folder's
        // archives.
        token = fw::NotificationCenter::defaultCenter().addObserver(
            kFWKGitArchiveChanged, QVariant(root), fw::NotificationCenter::Delivery::Main,
            [this](const fw::Notification&) { ++changed; });
    }
    void TearDown() override {
        FWKGitAutomation::shared().cancelPending(root);
        // The callback captures this, so it has to be gone before the fixture is destroyed.
        fw::NotificationCenter::defaultCenter().removeObserver(token);
        FWKGitPreferences::saveGlobal({});
        ProjectTest::TearDown();
    }
    QVariantList events() { return FWKGitPreferences::records(root); }
    fw::ObserverToken token = 0;
    int changed = 0;
};

TEST(GitAutomationHelpers, SaveDelayAndMessage) {
    // The default is 5 seconds: an unset value, zero, text, the fraction 4.5 and NaN all give it.
    // 30 is taken as it is, and 99999 is cut to the ceiling of 3600.
    const std::vector<std::pair<QVariant, double>> delays = {
        {QVariant(), 5},   {0, 5},        {30, 30},        {99999, 3600},
        {"abc", 5},        {4.5, 5},      {std::numeric_limits<double>::quiet_NaN(), 5},
    };
    for (const auto& [in, out] : delays) EXPECT_EQ(FWKGitAutomation::saveDelay(in), out) << in.toString().toStdString();

    const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5));
    // A placeholder is replaced wherever it occurs, here {date} twice, and an unknown one such as
    // {x} stays as written. The project name is the last part of the path.
    EXPECT_EQ(FWKGitAutomation::message({{"template", "{date}|{project}|{trigger}|{date}|{x}"}}, "/p/MyTweak",
                                        kGitTriggerBuild, now),
              "2026-01-02 03:04:05|MyTweak|构建成功|2026-01-02 03:04:05|{x}");
    EXPECT_EQ(FWKGitAutomation::message({}, "/p/T", kGitTriggerSave, now), "存档 T · 2026-01-02 03:04:05");
    EXPECT_EQ(FWKGitAutomation::message({{"template", "plain"}}, "/p/T", kGitTriggerSave, now), "plain");
}

TEST_F(AutomationTest, BurstOfSchedulesGivesOneArchive) {
    write("a.m", "changed\n");
    auto& automation = FWKGitAutomation::shared();
    // Each call comes well within the 0.05 seconds of the one before, so the three have to
    // collapse into one archive.
    for (int i = 0; i < 3; ++i) automation.schedule(root, kGitTriggerSave, 0.05);
    ASSERT_TRUE(SpinUntil([&] { return changed > 0; }));
    // Gives leftover timers time to fire; a second archive would add a record and raise the
    // counter.
    Spin(200);
    ASSERT_EQ(events().size(), 1);
    const QVariantMap event = events().first().toMap();
    EXPECT_EQ(fw::Str(event, "status"), "committed");
    EXPECT_EQ(fw::Str(event, "trigger"), "保存修改");
    // The template from SetUp, "{project} {trigger}", filled in with the folder's name and the
    // save trigger.
    EXPECT_EQ(fw::Str(event, "message"), "Project 保存修改");
    EXPECT_FALSE(fw::Flag(event, "protection"));
    EXPECT_EQ(fw::Str(event, "push"), "未启用自动推送，仅保留本地提交");
    EXPECT_EQ(fw::Str(event, "id"), GitOut(root, {"rev-parse", "HEAD"}));
    EXPECT_EQ(automation.pending(root), "");
    EXPECT_EQ(changed, 1);

    // Nothing changed since: "unchanged", no longer pending.
    automation.schedule(root, kGitTriggerSave, 0.01);
    // An archive that finds nothing to commit still sends the notification.
    ASSERT_TRUE(SpinUntil([&] { return changed > 1; }));
    EXPECT_EQ(fw::Str(events().first().toMap(), "status"), "unchanged");
    EXPECT_EQ(automation.pending(root), "");
}

TEST_F(AutomationTest, SwitchesCancelAndMissingRepository) {
    auto& automation = FWKGitAutomation::shared();
    FWKGitPreferences::saveGlobal({{"enabled", true}, {"afterSave", false}, {"name", "A"}, {"email", "a@x"}});
    automation.saved(root);
    EXPECT_EQ(automation.pending(root), "");
    // Leaving afterSave out counts as on. The delay of an hour keeps the timer from firing during
    // the test, so the pending state can be looked at.
    FWKGitPreferences::saveGlobal({{"enabled", true}, {"delay", 3600}, {"name", "A"}, {"email", "a@x"}});
    automation.saved(root);
    EXPECT_EQ(automation.pending(root), "保存修改");
    automation.cancelPending(root);
    EXPECT_EQ(automation.pending(root), "");

    write("a.m", "x");
    automation.schedule(root, kGitTriggerSave, 0.05);
    automation.cancelPending(root);
    // Six times the 0.05 second delay, so a timer that survived the cancel would show up as a
    // record.
    Spin(300);
    EXPECT_TRUE(events().isEmpty());

    QTemporaryDir plain;
    automation.schedule(plain.path(), kGitTriggerSave, 0.01);
    // Checked without pumping the loop: a folder that is no repository is turned away by
    // schedule() itself, not later by the timer.
    EXPECT_EQ(automation.pending(plain.path()), "");
}

TEST_F(AutomationTest, FailuresStayPendingAndInactiveAppWaits) {
    auto& automation = FWKGitAutomation::shared();
    write("a.m", "x");
    FWKGitPreferences::saveGlobal({{"enabled", true}, {"name", "A"}, {"email", "no-at-sign"}});
    automation.schedule(root, kGitTriggerSave, 0.01);
    ASSERT_TRUE(SpinUntil([&] { return changed > 0; }));
    QVariantMap event = events().first().toMap();
    EXPECT_EQ(fw::Str(event, "status"), "paused");
    EXPECT_EQ(fw::Str(event, "message"), "请在 Git 设置填写提交者姓名、有效邮箱和提交说明。");
    EXPECT_EQ(fw::Str(event, "trigger"), "保存修改");
    // A failed archive keeps its trigger pending, which is what a later retry works from.
    EXPECT_EQ(automation.pending(root), "保存修改");

    // Inactive: the timer does nothing; becoming active retries.
    FWKGitPreferences::saveGlobal({{"enabled", true}, {"name", "A"}, {"email", "a@example.com"}});
    automation.left();
    automation.schedule(root, kGitTriggerSave, 0.01);
    Spin(200);
    // Still the one record from the failed attempt, although the delay has passed many times over.
    EXPECT_EQ(events().size(), 1);
    // No new schedule call is made: entering alone has to pick up the pending work.
    automation.entered();
    ASSERT_TRUE(SpinUntil([&] { return changed > 1; }));
    EXPECT_EQ(fw::Str(events().first().toMap(), "status"), "committed");
    EXPECT_EQ(automation.pending(root), "");
}

TEST_F(AutomationTest, BuildHoldsBackThenRetries) {
    auto& automation = FWKGitAutomation::shared();
    write("a.m", "x");
    automation.buildStarted(root);
    EXPECT_TRUE(FWKGitLease::isBuilding(root));
    automation.schedule(root, kGitTriggerSave, 0.01);
    // Waits for a record and not for the counter, because a pause caused by a build sends no
    // notification, as the check on changed below confirms.
    ASSERT_TRUE(SpinUntil([&] { return !events().isEmpty(); }));
    const QVariantMap event = events().first().toMap();
    EXPECT_EQ(fw::Str(event, "status"), "paused");
    EXPECT_EQ(fw::Str(event, "message"), "构建期间暂停自动存档，完成后继续");
    EXPECT_FALSE(event.contains("trigger"));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(automation.pending(root), "保存修改");

    // A successful build with after-build on archives with its own trigger.
    automation.buildFinished(root, true);
    EXPECT_FALSE(FWKGitLease::isBuilding(root));
    // The build trigger takes the place of the pending save trigger, so one archive covers both.
    EXPECT_EQ(automation.pending(root), "构建成功");
    ASSERT_TRUE(SpinUntil([&] { return changed > 0; }));
    EXPECT_EQ(fw::Str(events().first().toMap(), "trigger"), "构建成功");
    EXPECT_EQ(fw::Str(events().first().toMap(), "status"), "committed");
}

}  // namespace
