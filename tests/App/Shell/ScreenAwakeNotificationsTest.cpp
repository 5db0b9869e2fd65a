/*
 * Covers three services of the shell: the idle timer held off by named owners, the live activity
 * status, and completion notifications with the routing of taps on them. The fixture's fake
 * runtime holds back work meant for the main queue, so each test chooses when it runs by calling
 * drain or advance. Notifications are tested once against a recording centre and once against the
 * platform centre, which delivers and simulates taps. The live activity is tried with an empty
 * bundle directory and with the built one.
 */
#include "ShellFixture.h"

#include "Platform/System/UserNotifications.h"

#include "tests/support/Spin.h"

#include <QCoreApplication>

using ScreenAwakeTest = ShellTest;

TEST_F(ScreenAwakeTest, IdleTimerFollowsOwnersAndActivity) {
    HVScreenAwakeSet("build", true);
    EXPECT_TRUE(runtime->idle);
    // Going inactive clears the idle flag but keeps the owner, so becoming active again restores
    // it without a new call.
    runtime->fire(HVAppEvent::WillResignActive);
    EXPECT_FALSE(runtime->idle);
    runtime->fire(HVAppEvent::DidBecomeActive);
    EXPECT_TRUE(runtime->idle);
    HVScreenAwakeSet("ai", true);
    HVScreenAwakeSet("ai", false);
    EXPECT_TRUE(runtime->idle);  // "build" still wants it
    HVScreenAwakeSet("build", false);
    EXPECT_FALSE(runtime->idle);

    // The state is set directly and not through fire, so no observer hears of it. The call below
    // has to look at the state itself: it records the owner but leaves the idle timer alone.
    runtime->state = HVAppState::Inactive;
    HVScreenAwakeSet("remote", true);
    EXPECT_FALSE(runtime->idle);
    EXPECT_TRUE(HVScreenAwake::shared().reasons().contains("remote"));

    runtime->main = false;  // off the main thread the call hops there
    HVScreenAwakeSet("remote", false);
    // The removal is only queued so far, so the owner is still listed until drain runs the block.
    EXPECT_TRUE(HVScreenAwake::shared().reasons().contains("remote"));
    runtime->main = true;
    runtime->drain();
    EXPECT_FALSE(HVScreenAwake::shared().reasons().contains("remote"));
}

TEST_F(ScreenAwakeTest, MissingActivityFrameworkReportsTheLoaderText) {
    QTemporaryDir bundle;
    // An empty directory holds no framework, so loading fails and the status must name what was
    // looked for.
    qputenv("FERNWICK_BUNDLE", bundle.path().toUtf8());
    HVAILiveUpdate("x", 1, 0);
    HVAILiveEnd(true);
    const QString status = HVAILiveStatus();
    EXPECT_TRUE(status.contains("HVTaskActivity")) << status.toStdString();
    qunsetenv("FERNWICK_BUNDLE");
}

namespace {
class RecordingCenter final : public HVNotificationCenter {
public:
    void setDelegate(std::function<void(const QVariantMap&)> d) override { delegate = std::move(d); }
    Authorization authorizationStatus() override { return status; }
    void requestAuthorization(bool, bool) override { ++asked; }
    // The completion is kept but not called, so a notification stays unfinished from the sender's
    // point of view. A later add replaces the completion kept before.
    void add(const HVNotificationRequest& r, std::function<void(const fw::Error*)> c) override {
        requests.push_back(r);
        completion = std::move(c);
    }
    std::function<void(const QVariantMap&)> delegate;
    Authorization status = Authorization::NotDetermined;
    int asked = 0;
    std::vector<HVNotificationRequest> requests;
    std::function<void(const fw::Error*)> completion;
};
}  // namespace

using NotificationsTest = ShellTest;

TEST_F(NotificationsTest, TextsAndIdentifiersFollowTheOutcome) {
    auto center = std::make_shared<RecordingCenter>();
    HVNotificationsSetCenter(center);
    HVAINotifyCompletion("S1", "修复构建", "P1", true);
    // Empty arguments exercise the fallbacks: a generated identifier, the thread "ai" and the
    // project "general".
    HVAINotifyCompletion("", "", "", false);
    // This request is made as if off the main thread, so it reaches the centre only at the drain
    // below, and therefore as the third one.
    runtime->main = false;
    HVAINotifyBuildCompletion("T9", "", false);
    runtime->main = true;
    runtime->drain();
    ASSERT_EQ(center->requests.size(), 3u);
    const auto& a = center->requests[0];
    EXPECT_EQ(a.identifier, QString("ai-finished-S1"));
    EXPECT_EQ(a.title, QString("AI 处理完成"));
    EXPECT_EQ(a.body, QString("修复构建 · 回复和操作记录已保存"));
    EXPECT_EQ(a.threadIdentifier, QString("S1"));
    EXPECT_EQ(a.userInfo["projectID"].toString(), QString("P1"));
    const auto& b = center->requests[1];
    // The prefix is 12 characters long, so a size above 20 demands a suffix of at least 9 although
    // the session id was empty.
    EXPECT_TRUE(b.identifier.startsWith("ai-finished-") && b.identifier.size() > 20);
    EXPECT_EQ(b.title, QString("AI 任务需要查看"));
    EXPECT_EQ(b.body, QString("返回 Lumbra 查看会话记录"));
    EXPECT_EQ(b.threadIdentifier, QString("ai"));
    EXPECT_EQ(b.userInfo["sessionID"].toString(), QString(""));
    EXPECT_EQ(b.userInfo["projectID"].toString(), QString("general"));
    const auto& c = center->requests[2];
    EXPECT_EQ(c.identifier, QString("build-finished-T9"));
    EXPECT_EQ(c.title, QString("本机构建需要查看"));
    EXPECT_EQ(c.body, QString("Lumbra项目 · 查看诊断、取消状态与检查点"));
    EXPECT_EQ(c.threadIdentifier, QString("lumbra-build-queue"));

    // The AI notification's background task ends after 5 s at the latest.
    EXPECT_EQ(runtime->tasks.size(), 2u);
    runtime->advance(5);
    EXPECT_TRUE(runtime->tasks.empty());
}

TEST_F(NotificationsTest, TapsRouteByUserInfoAndPermissionIsAskedOnce) {
    auto center = std::make_shared<RecordingCenter>();
    HVNotificationsSetCenter(center);
    HVAINotificationsRequest();
    // The first request met an undetermined status and asked. Once the answer is a denial, the
    // second must not ask again, so the count stays at 1.
    center->status = HVNotificationCenter::Authorization::Denied;
    HVAINotificationsRequest();
    EXPECT_EQ(center->asked, 1);

    QStringList posted;
    const quint64 a = ShellObserve(HVAIOpenBuildQueue, [&](const QVariantMap&) { posted << "build"; });
    const quint64 b = ShellObserve(HVAIOpenConversation, [&](const QVariantMap&) { posted << "ai"; });
    bool completed = false;
    // This tap carries both ids and must open the build queue: the build task wins over the
    // session.
    center->delegate({{"buildTaskID", "T"}, {"sessionID", "S"}});
    HVAINotificationResponse({{"sessionID", "S"}}, [&] { completed = true; });
    EXPECT_TRUE(completed);  // called before the post runs
    EXPECT_TRUE(posted.isEmpty());
    // An empty session id posts nothing, and a null completion must be accepted.
    HVAINotificationResponse({{"sessionID", ""}}, nullptr);
    // Two queues are emptied in turn, the runtime's blocks and then Qt's events, before the posts
    // are compared.
    runtime->drain();
    QCoreApplication::processEvents();
    EXPECT_EQ(posted, (QStringList{"build", "ai"}));
    // The observers capture posted by reference, so they are removed before it goes out of scope.
    ShellRemoveObserver(a);
    ShellRemoveObserver(b);
}

TEST_F(NotificationsTest, ThePlatformCentreDeliversAndRoutesTaps) {
    HVNotificationsSetCenter(nullptr);
    auto& center = fw::sys::UserNotificationCenter::current();
    center.resetForTesting();
    HVAINotificationsRegister();
    HVAINotifyBuildCompletion("T1", "Demo", true);
    ASSERT_TRUE(center.deliveredWith("build-finished-T1").has_value());
    EXPECT_EQ(center.deliveredWith("build-finished-T1")->body, QString("Demo · 产物与日志已保存，运行待验证"));
    QStringList posted;
    const quint64 token = ShellObserve(HVAIOpenBuildQueue, [&](const QVariantMap& info) { posted << info["buildTaskID"].toString(); });
    ASSERT_TRUE(center.simulateTap("build-finished-T1"));
    // Nothing else runs the fake runtime's blocks, so the predicate drains them on every turn
    // while the event loop spins.
    EXPECT_TRUE(SpinUntil([&] {
        runtime->drain();
        return !posted.isEmpty();
    }, 2000));
    EXPECT_EQ(posted, QStringList{"T1"});
    ShellRemoveObserver(token);
}

TEST_F(ScreenAwakeTest, TheBundledActivityFrameworkReceivesTheProgress) {
    qputenv("FERNWICK_BUNDLE", QByteArray(FERNWICK_BINARY_DIR) + "/bin/bundle");
    // The reset comes after the bundle path is set, so that a load tried by an earlier test does
    // not decide the status read next.
    HVAILiveResetForTesting();
    const QString before = HVAILiveStatus();
    EXPECT_NE(before, QString("实时活动类未加载"));
    EXPECT_NE(before, QString("实时活动框架未加载"));
    // A failed load would leave the framework's file name in the status, as the loader's text
    // does, so its absence shows that the load worked.
    EXPECT_FALSE(before.contains("HVTaskActivity.framework")) << before.toStdString();
    HVAILiveUpdate("正在编译", 1, 0);
    HVAILiveEnd(true);
    EXPECT_FALSE(HVAILiveStatus().isEmpty());
    HVAILiveResetForTesting();
    qunsetenv("FERNWICK_BUNDLE");
}
