/*
 * Follows AI runs through the coordinator that keeps them alive in the background by audio, by a
 * continued task from the system scheduler or by a short task. A run begins with a token, reports
 * events under it and ends with success or failure; the tests read the resulting status text,
 * counters and event log. The fakes stand for the system side: the scheduler keeps the launch
 * callback so that a test decides when the task starts, and the task keeps whatever progress it
 * was last given. Audio is switched off wherever another means is under test.
 */
#include "ShellFixture.h"

namespace {

class FakeTask final : public HVContinuedTask {
public:
    void setProgress(qint64 t, qint64 c) override { total = t; completed = c; }
    qint64 progressTotal() const override { return total; }
    qint64 progressCompleted() const override { return completed; }
    void updateTitle(const QString& t, const QString& s) override { title = t; subtitle = s; }
    void setExpirationHandler(std::function<void()> h) override { expiry = std::move(h); }
    void setTaskCompleted(bool s) override { done = true; success = s; }
    qint64 total = 0, completed = 0;
    QString title, subtitle;
    std::function<void()> expiry;
    bool done = false, success = false;
};

// Registration keeps the launch callback, and calling it later plays the system's part in starting
// the task.
class FakeScheduler final : public HVTaskScheduler {
public:
    bool registerTask(const QString& id, std::function<void(std::shared_ptr<HVContinuedTask>)> l) override {
        identifier = id;
        launch = std::move(l);
        return true;
    }
    bool submit(const Request& r, QString* domain, qint64* code) override {
        requests.push_back(r);
        // The request is recorded even when refused, and the error outputs are written only then.
        if (refuse) { *domain = QStringLiteral("BGTaskSchedulerErrorDomain"); *code = 3; }
        return !refuse;
    }
    void cancel(const QString&) override { ++cancels; }
    QString identifier;
    std::function<void(std::shared_ptr<HVContinuedTask>)> launch;
    std::vector<Request> requests;
    bool refuse = false;
    int cancels = 0;
};

}  // namespace

using BackgroundCoordinatorTest = ShellTest;

TEST_F(BackgroundCoordinatorTest, FirstRunWithAudioLogsInOrderAndHoldsNoShortTask) {
    auto& c = HVAIBackgroundCoordinator::shared();
    const QString token = HVAIBackgroundBegin(nullptr);
    EXPECT_EQ(events(), (QStringList{"process_started", "run_started", "audio_resumed", "audio_started"}));
    // Playing audio already keeps the app running, so no short task is taken.
    EXPECT_EQ(c.shortTask(), HVShellRuntime::kInvalidTask);
    EXPECT_EQ(HVAIBackgroundStatus(), QString("音频辅助后台运行中"));
    EXPECT_TRUE(runtime->idle);  // screen kept awake while the app is active

    // A second run neither resets the counters nor logs a new start.
    HVAIBackgroundUpdate(token, {{"type", "text"}, {"text", QString("héllo")}});
    // Bytes are counted in UTF-8: the accented letter takes two, so five characters make 6.
    EXPECT_EQ(c.bytes(), 6u);
    HVAIBackgroundBegin(nullptr);
    EXPECT_EQ(c.bytes(), 6u);
    EXPECT_EQ(events().count("run_started"), 1);
    EXPECT_EQ(c.runCount(), 2);
}

TEST_F(BackgroundCoordinatorTest, ToolProgressAcceptsOnlyRisingFractionsOfTheCurrentTool) {
    HVAIBackgroundSetAudioEnabled(false);
    auto& c = HVAIBackgroundCoordinator::shared();
    const QString token = HVAIBackgroundBegin(nullptr);
    HVAIBackgroundUpdate(token, {{"type", "tool_started"}, {"id", "t1"}});
    EXPECT_EQ(c.units(), 1u);
    EXPECT_EQ(c.stage(), QString("正在执行本机工具"));

    struct Case { QVariantMap event; quint64 units; };
    // In order: another tool's id, a fraction above one, one below zero, a number sent as text, an
    // unknown type and an empty text. None may move the units or add to the log.
    const Case refused[] = {
        {{{"type", "tool_progress"}, {"id", "t2"}, {"progress", 0.5}}, 1},
        {{{"type", "tool_progress"}, {"id", "t1"}, {"progress", 1.5}}, 1},
        {{{"type", "tool_progress"}, {"id", "t1"}, {"progress", -0.1}}, 1},
        {{{"type", "tool_progress"}, {"id", "t1"}, {"progress", QString("0.5")}}, 1},
        {{{"type", "unknown"}}, 1},
        {{{"type", "text"}, {"text", ""}}, 1},
    };
    const int logged = events().size();
    for (const Case& k : refused) {
        HVAIBackgroundUpdate(token, k.event);
        EXPECT_EQ(c.units(), k.units);
    }
    EXPECT_EQ(events().size(), logged);

    HVAIBackgroundUpdate(token, {{"type", "tool_progress"}, {"id", "t1"}, {"progress", 0.3}});
    // A whole tool is worth 10000 units, so 0.3 adds 3000 to the one unit counted when the tool
    // started.
    EXPECT_EQ(c.units(), 1u + 3000u);
    HVAIBackgroundUpdate(token, {{"type", "tool_progress"}, {"id", "t1"}, {"progress", 0.3}});  // not above
    EXPECT_EQ(c.units(), 3001u);
    HVAIBackgroundUpdate(token, {{"type", "tool_progress"}, {"id", "t1"}, {"progress", 0.75}});
    // Only the rise is added: 0.75 - 0.3 = 0.45, or 4500 units. Repeating 0.3 added nothing.
    EXPECT_EQ(c.units(), 3001u + 4500u);
    EXPECT_DOUBLE_EQ(c.phaseFraction(), 0.75);
    HVAIBackgroundUpdate(token, {{"type", "tool_result"}});
    EXPECT_EQ(c.steps(), 1u);
    // Minus one marks a phase without a known fraction, as 0 would read as a tool that has just
    // begun.
    EXPECT_DOUBLE_EQ(c.phaseFraction(), -1);
    HVAIBackgroundUpdate(token, {{"type", "transport_error"}});
    EXPECT_EQ(HVAIBackgroundCoordinator::shared().diagnosticEvents().last().toMap()["errorCode"].toLongLong(), 0);
}

TEST_F(BackgroundCoordinatorTest, ContinuedTaskShowsBoundedProgressAndCompletesWithSteps) {
    auto scheduler = std::make_shared<FakeScheduler>();
    // The scheduler has to be in place before registering, and registering has to come before the
    // first run, which submits the request.
    HVBackgroundSetScheduler(scheduler);
    HVAIBackgroundSetAudioEnabled(false);
    HVAIBackgroundRegister();
    EXPECT_TRUE(scheduler->identifier.endsWith(".ai.processing"));
    auto& c = HVAIBackgroundCoordinator::shared();
    const QString token = HVAIBackgroundBegin(nullptr);
    ASSERT_EQ(scheduler->requests.size(), 1u);
    EXPECT_EQ(scheduler->requests[0].title, QString("Lumbra AI"));
    EXPECT_EQ(scheduler->requests[0].subtitle, QString("正在分析"));
    EXPECT_EQ(HVAIBackgroundStatus(), QString("已申请系统持续后台任务"));
    // An accepted request has not started yet, so a short task covers the gap and is given up once
    // the system launches the continued one.
    EXPECT_NE(c.shortTask(), HVShellRuntime::kInvalidTask);

    auto task = std::make_shared<FakeTask>();
    scheduler->launch(task);
    EXPECT_EQ(c.shortTask(), HVShellRuntime::kInvalidTask);
    EXPECT_EQ(HVAIBackgroundStatus(), QString("系统持续后台任务已启用"));

    HVAIBackgroundUpdate(token, {{"type", "tool_started"}, {"id", "x"}});
    HVAIBackgroundUpdate(token, {{"type", "tool_progress"}, {"id", "x"}, {"progress", 1}});
    EXPECT_EQ(task->total, 10000);
    // A tool at full progress stops one unit short, so the bar is not full while the run is still
    // going.
    EXPECT_EQ(task->completed, 9999);
    HVAIBackgroundUpdate(token, {{"type", "tool_result"}});
    HVAIBackgroundUpdate(token, {{"type", "text"}, {"text", QString(2048, 'a')}});
    runtime->advance(2);
    HVAIBackgroundUpdate(token, {{"type", "text"}, {"text", "b"}});
    // Received text has no known end, so the total turns to -1 and the subtitle carries the
    // amount: 2049 bytes shown as 2.0 KB.
    EXPECT_EQ(task->total, -1);
    EXPECT_EQ(task->subtitle, QString("正在接收回复 · 已接收 2.0 KB"));

    HVAIBackgroundEnd(token, true);
    EXPECT_TRUE(task->done);
    EXPECT_TRUE(task->success);
    // A successful end replaces the open-ended progress with 1 of 1, matching the single finished
    // tool.
    EXPECT_EQ(task->total, 1);
    EXPECT_EQ(task->completed, 1);
    EXPECT_EQ(HVAIBackgroundStatus(), QString("当前没有运行中的后台任务"));
}

TEST_F(BackgroundCoordinatorTest, RefusedContinuedRequestNamesTheCode) {
    auto scheduler = std::make_shared<FakeScheduler>();
    scheduler->refuse = true;
    HVBackgroundSetScheduler(scheduler);
    HVAIBackgroundSetAudioEnabled(false);
    HVAIBackgroundRegister();
    HVAIBackgroundBegin(nullptr);
    // The scheduler's error code appears in the status, and the run goes on with short background
    // execution.
    EXPECT_EQ(HVAIBackgroundStatus(), QString("持续后台任务未获系统接纳（3），使用短时后台执行"));
    const QVariantMap last = HVAIBackgroundCoordinator::shared().diagnosticEvents().last().toMap();
    EXPECT_EQ(last["event"].toString(), QString("continued_submit_failed"));
    EXPECT_EQ(last["errorDomain"].toString(), QString("BGTaskSchedulerErrorDomain"));
}

TEST_F(BackgroundCoordinatorTest, AudioOutlivesTheLastRunBrieflyUnlessItFailed) {
    const QString a = HVAIBackgroundBegin(nullptr);
    HVAIBackgroundEnd(a, true);
    EXPECT_TRUE(HVAIAudioBackgroundPlaying());
    runtime->advance(0.3);
    const QString b = HVAIBackgroundBegin(nullptr);  // within 0.65 s: the audio stays
    // Runs past the point where the first run's end would have stopped the audio, which shows that
    // the second run called off that pending stop.
    runtime->advance(1);
    EXPECT_TRUE(HVAIAudioBackgroundPlaying());
    EXPECT_FALSE(events().contains("audio_stopped_idle"));
    HVAIBackgroundEnd(b, true);
    runtime->advance(1);
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());
    EXPECT_TRUE(events().contains("audio_stopped_idle"));

    const QString c = HVAIBackgroundBegin(nullptr);
    // A failed run gets no grace period: the audio stops without the clock moving.
    HVAIBackgroundEnd(c, false);
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());  // released at once
    EXPECT_EQ(HVAIBackgroundStatus(), QString("后台任务已结束 · 存在中断记录"));
    EXPECT_FALSE(runtime->idle);
}

TEST_F(BackgroundCoordinatorTest, ShortTaskExpiryInBackgroundExpiresEveryRun) {
    HVAIBackgroundSetAudioEnabled(false);
    QStringList messages;
    HVAIBackgroundBegin([&](const QString& m) { messages << m; });
    HVAIBackgroundBegin([&](const QString& m) { messages << m; });
    // Two runs share a single short task, so one expiry has to end both.
    ASSERT_EQ(runtime->tasks.size(), 1u);
    EXPECT_EQ(runtime->taskNames.first(), QString("Lumbra AI"));
    runtime->fire(HVAppEvent::DidEnterBackground);
    // Copied out of the map first, because expiring removes the task's entry while the handler is
    // still running.
    auto expiry = runtime->tasks.begin()->second;
    expiry();
    runtime->drain();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0], QString("系统提供的后台执行时间已结束，已保存处理检查点，可在会话菜单继续分析。"));
    EXPECT_EQ(HVAIBackgroundCoordinator::shared().runCount(), 0);
    EXPECT_EQ(HVAIBackgroundStatus(), QString("系统后台任务已结束 · 检查点已保存"));
    // The position found in the list of event names is used to fetch the full record, so both
    // lists must keep the same order.
    const QVariantMap exp = HVAIBackgroundCoordinator::shared().diagnosticEvents().at(events().indexOf("system_expiration")).toMap();
    EXPECT_EQ(exp["source"].toString(), QString("short_expiration_handler"));
    EXPECT_TRUE(runtime->tasks.empty());
}

TEST_F(BackgroundCoordinatorTest, EventLogKeepsEightyRecordsAcrossProcesses) {
    auto& first = HVAIBackgroundCoordinator::shared();
    const QString process = first.processID();
    EXPECT_FALSE(first.diagnosticEvents().first().toMap().contains("secondsSinceSignal"));
    EXPECT_FALSE(first.diagnosticEvents().first().toMap().contains("backgroundSecondsRemaining"));
    const QVariantMap d = HVAIBackgroundDiagnostics();
    EXPECT_EQ(d["status"].toString(), QString("使用系统短时后台执行"));
    // Creating the coordinator has already logged the process start, so the log is never empty
    // here.
    EXPECT_EQ(d["events"].toList().size(), 1);
    EXPECT_TRUE(d.contains("note") && d.contains("version") && d.contains("build") && d.contains("os"));

    // With the start record this makes 86, so the six oldest are dropped.
    for (int i = 0; i < 85; ++i) first.record(QStringLiteral("progress_snapshot"));
    EXPECT_EQ(first.diagnosticEvents().size(), 80);

    // A new process reads the stored log and appends its own start.
    HVAIBackgroundCoordinator::resetForTesting();
    ShellResetDefaultsForTesting();
    auto& second = HVAIBackgroundCoordinator::shared();
    const QVariantList log = second.diagnosticEvents();
    ASSERT_EQ(log.size(), 80);
    // The new start would be the 81st record, so one more old one goes, but the oldest left still
    // belongs to the former process.
    EXPECT_EQ(log.first().toMap()["process"].toString(), process);
    EXPECT_EQ(log.last().toMap()["event"].toString(), QString("process_started"));
    EXPECT_NE(log.last().toMap()["process"].toString(), process);

    runtime->state = HVAppState::Background;
    // A negative remaining time is recorded as zero.
    runtime->remaining = -4;
    second.record(QStringLiteral("background_snapshot"));
    EXPECT_EQ(second.diagnosticEvents().last().toMap()["backgroundSecondsRemaining"].toDouble(), 0.0);
}
