/*
 * Follows live activities from request to dismissal. The tests call HVTaskLiveActivity as a task
 * would and read the result from HVActivityCenter, whose records show the current content and
 * whose journal shows which updates and ends really arrived. Both keep state for the whole
 * process, so SetUp resets them. Updates to a running activity wait in the main queue, and
 * draining it by hand lets a test decide when they are applied. The last test goes through the
 * built framework and its function table instead.
 */
#include "Frameworks/HVTaskActivity/HVActivityCenter.h"
#include "Frameworks/HVTaskActivity/HVTaskActivityABI.h"
#include "Frameworks/HVTaskActivity/HVTaskLiveActivity.h"
#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

template <class Pred>
bool Spin(Pred pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    // Processes Qt events and also drains the main queue, since the work waited for may pass
    // through either.
    while (!pred() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        fw::drainMainQueue();
    }
    return pred();
}

// Seconds since the epoch, the unit in which startedAt and dismissAt are compared below.
double Now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

class LiveActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // Set before the two resets, so they already work on the temporary home. TearDown keeps to
        // the same rule and resets before clearing it.
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        HVTaskLiveActivity::resetForTesting();
        HVActivityCenter::shared().resetForTesting();
    }
    void TearDown() override {
        HVActivityCenter::shared().resetForTesting();
        qunsetenv("FERNWICK_HOME");
    }
    QStringList journal(const QString& prefix) {
        QStringList out;
        for (const QString& line : HVActivityCenter::shared().journal())
            if (line.startsWith(prefix)) out << line;
        return out;
    }
    QTemporaryDir home;
};

}  // namespace

TEST(LiveActivityStage, CutsAtFiftySixWholeCharacters) {
    // Three emoji and two joiners take 8 UTF-16 units but count as one character. 55 letters plus
    // this one make 56, so it is kept whole and only the tail is cut.
    const QString family = QString::fromUtf8("👨‍👩‍👧");
    struct Case {
        QString stage, shown;
    } cases[] = {
        {QString(60, 'a'), QString(56, 'a')},
        {QString(56, 'b'), QString(56, 'b')},
        {QString(55, 'c') + family + "tail", QString(55, 'c') + family},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HVTaskLiveActivity::cutStage(c.stage), c.shown);
}

TEST_F(LiveActivityTest, SwitchedOffActivitiesStartNothing) {
    HVActivityCenter::shared().setEnabledForTesting(false);
    HVTaskLiveActivity::update("编译", 1, 0);
    EXPECT_EQ(HVTaskLiveActivity::status(), "系统实时活动权限未开启");
    // The empty journal shows that no request was made at all, not that one was made and refused.
    EXPECT_TRUE(HVActivityCenter::shared().journal().isEmpty());
    EXPECT_FALSE(HVTaskLiveActivity::currentActivityForTesting());
}

TEST_F(LiveActivityTest, AFailedRequestReportsTheReason) {
    HVActivityCenter::shared().failNextRequestForTesting(fw::Error("HVTaskActivity", 7, "数量已达上限"));
    HVTaskLiveActivity::update("编译", 1, 0);
    EXPECT_EQ(HVTaskLiveActivity::status(), "实时活动启动失败：数量已达上限");
    EXPECT_FALSE(HVTaskLiveActivity::currentActivityForTesting());
}

TEST_F(LiveActivityTest, BurstsCoalesceAndFinishEndsWithTheFinalState) {
    const double before = Now();
    HVTaskLiveActivity::update("准备", 1, 0);
    // The first update requests the activity within the call, so nothing has to be drained before
    // checking.
    EXPECT_EQ(HVTaskLiveActivity::status(), "实时活动已启动");
    const QString id = *HVTaskLiveActivity::currentActivityForTesting();
    QList<HVActivityRecord> shown = HVActivityCenter::load();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_GE(shown[0].attributes.startedAt, before - 1);
    EXPECT_EQ(shown[0].content, (HVTaskAttributes::ContentState{"准备", 1, 0, false}));

    // Both are queued before the drain, so only the newer state is applied and the journal gets
    // one line instead of two.
    HVTaskLiveActivity::update("编译 1/3", 1, 1);
    HVTaskLiveActivity::update("编译 2/3", 2, 5);
    fw::drainMainQueue();
    EXPECT_EQ(journal("update"), QStringList{"update " + id + " 编译 2/3"});
    EXPECT_EQ(HVActivityCenter::load()[0].content, (HVTaskAttributes::ContentState{"编译 2/3", 2, 5, false}));

    // An update overtaken by finish is never applied.
    HVTaskLiveActivity::update("链接", 2, 6);
    HVTaskLiveActivity::finish(true);
    fw::drainMainQueue();
    // Still the one line from the burst above: the queued 链接 state was dropped by finish.
    EXPECT_EQ(journal("update").size(), 1);
    ASSERT_TRUE(Spin([&] { return !journal("end").isEmpty(); }));
    EXPECT_EQ(journal("end"), QStringList{"end " + id + " after"});
    shown = HVActivityCenter::load();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].state, "ended");
    EXPECT_EQ(shown[0].content, (HVTaskAttributes::ContentState{"处理完成", 0, 0, true}));
    EXPECT_GE(shown[0].dismissAt, before + 8);
    // load takes the time to judge by, so the test can look just past the dismissal without
    // waiting 8 s.
    EXPECT_TRUE(HVActivityCenter::load({}, shown[0].dismissAt + 0.001).isEmpty());  // gone 8 s later
    EXPECT_EQ(HVTaskLiveActivity::status(), "实时活动已启动");

    // finish with nothing running changes nothing; the next update starts
    // a new activity and ends what was left.
    HVTaskLiveActivity::setStatus("x");
    HVTaskLiveActivity::finish(false);
    EXPECT_EQ(HVTaskLiveActivity::status(), "x");
    // The ended activity would stay visible until its 8 s are over. Starting the next one ends it
    // a second time, now at once, so only the new record is left.
    HVTaskLiveActivity::update("下一轮", 1, 0);
    const QString next = *HVTaskLiveActivity::currentActivityForTesting();
    EXPECT_NE(next, id);
    ASSERT_TRUE(Spin([&] { return journal("end").size() == 2; }));
    EXPECT_EQ(journal("end").last(), "end " + id + " immediate");
    shown = HVActivityCenter::load();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].id, next);

    HVTaskLiveActivity::finish(false);
    ASSERT_TRUE(Spin([&] { return journal("end").size() == 3; }));
    // An unsuccessful finish shows this text instead of 处理完成.
    EXPECT_EQ(HVActivityCenter::load()[0].content.stage, "请查看会话");
}

TEST_F(LiveActivityTest, TheFrameworkLoadsByPathAndAnswersThroughItsTable) {
    const QString path = QString(FERNWICK_BINARY_DIR) + "/bin/bundle/Frameworks/HVTaskActivity.framework/HVTaskActivity";
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps the
    // framework's symbols from serving libraries loaded afterwards.
    void* handle = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(handle) << dlerror();
    using Lookup = const HVTaskLiveActivityClass* (*)(const char*);
    auto lookup = reinterpret_cast<Lookup>(dlsym(handle, "HVTaskActivityClassNamed"));
    ASSERT_TRUE(lookup);
    // Only the bare class name is known; the form with a module in front gets null.
    EXPECT_EQ(lookup("HVTaskActivity.HVTaskLiveActivity"), nullptr);
    const HVTaskLiveActivityClass* cls = lookup("HVTaskLiveActivity");
    ASSERT_TRUE(cls);
    EXPECT_STREQ(cls->status(), "尚未启动实时活动");
    cls->update("构建 Demo", 1, 3);
    EXPECT_STREQ(cls->status(), "实时活动已启动");
    QList<HVActivityRecord> shown = HVActivityCenter::load();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].content.stage, "构建 Demo");
    cls->update("构建 Demo：链接", 1, 4);
    // value(0) gives a default record while the list is empty, so polling cannot index past its
    // end.
    ASSERT_TRUE(Spin([&] { return HVActivityCenter::load().value(0).content.steps == 4; }));
    cls->finish(true);
    ASSERT_TRUE(Spin([&] { return HVActivityCenter::load().value(0).content.finished; }));
    // Only the lookup leaves the framework.
    EXPECT_EQ(dlsym(handle, "_ZN18HVTaskLiveActivity6statusEv"), nullptr);
}
