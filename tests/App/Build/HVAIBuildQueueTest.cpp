// The build queue: joining, one task at a time, progress, cancelling,
// direct mode, trimming and the queue file across a relaunch.
#include "App/Build/HVAIBuildQueue.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include "BuildTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <thread>

using namespace fw::build;
using namespace buildtest;
using Queue = HVAIBuildQueue;

namespace {

// Pumps Qt events and the fw main queue in turn until the predicate holds or ms runs out. A
// timeout is not reported, so callers assert the awaited condition afterwards. The predicate is
// tested before each pass, so one that already holds pumps nothing.
void spin(const std::function<bool()>& until, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!until() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        fw::drainMainQueue();
    }
}
// A fixed number of passes instead of a condition, for checks that something did not change.
// Several passes let a block that posts another block run both.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        fw::drainMainQueue();
    }
}

// An executor the test finishes by hand.
struct Job {
    // Counts starts, so 0 proves the executor was never run and 1 that it ran exactly once.
    int started = 0;
    Queue::Progress progress;
    Queue::Completion completion;
    // The executor returns at once and only parks its two callbacks, so the task stays running
    // until the test calls completion. It captures this, so the Job must not move or die while the
    // queue can still start it.
    Queue::Executor executor() {
        return [this](Queue::Progress p, Queue::Completion c) {
            ++started;
            progress = std::move(p);
            completion = std::move(c);
        };
    }
};

// Both members are optional and independent: a cancelled build that succeeded anyway delivers a
// result together with an error.
struct Delivery {
    std::optional<QVariantMap> result;
    std::optional<fw::Error> error;
};

// Takes a fresh snapshot on each call. An unknown id gives an empty map, so a test of the form
// state != "running" would also pass for a record that has vanished.
QVariantMap record(const Queue& q, const QString& id) {
    for (const QVariant& t : q.tasks())
        if (t.toMap()["id"] == id) return t.toMap();
    return {};
}

// Reads the file again on each call, so it shows what the queue has written, not what it holds in
// memory.
QVariantList fileRecords() { return fw::JSON::read(readFile(Queue::queueFilePath())).toList(); }

// The queue's services are replaced by lambdas that log to events in call order. They capture the
// fixture, so they must be taken out again before it is destroyed.
class BuildQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is shared by all these tests, and a new Queue loads whatever the file holds, so
        // a leftover would add records to the next test.
        QFile::remove(Queue::queueFilePath());
        HVAIBuildQueueServices s;
        s.moduleEnabled = [this](const QString& m) { return m == "build_queue" ? queueOn : true; };
        s.buildIsRunning = [this] { return engineBusy; };
        s.notificationsRequest = [this] { events << "ask"; };
        s.backgroundBegin = [this](std::function<void(const QString&)> expiry) {
            // The parameter hides the member of the same name, hence this->. Keeping the callback
            // lets a test fire the expiry itself.
            this->expiry = std::move(expiry);
            events << "bg-begin";
            // A fixed token makes it visible in events that the queue hands back the one it was
            // given, as in "bg-end:token:1".
            return QStringLiteral("token");
        };
        s.backgroundUpdate = [this](const QString& token, const QVariantMap& e) {
            events << "bg-update:" + token + ":" + e["text"].toString();
        };
        s.backgroundEnd = [this](const QString& token, bool ok) { events << QString("bg-end:%1:%2").arg(token).arg(ok); };
        s.liveUpdate = [this](const QString& stage, quint64 count, quint64 steps) {
            events << QString("live:%1:%2/%3").arg(stage).arg(count).arg(steps);
        };
        s.liveEnd = [this](bool ok) { events << QString("live-end:%1").arg(ok); };
        s.notifyBuildCompletion = [this](const QString&, const QString& name, bool ok) {
            events << QString("notify:%1:%2").arg(name).arg(ok);
        };
        Queue::setServices(s);
    }
    void TearDown() override {
        // Blocks still waiting on the main queue run while the recording services are in place;
        // clearing those first would change what the blocks meet.
        settle();
        Queue::setServices({});
        QFile::remove(Queue::queueFilePath());
    }
    // Read through this at each service call, so a test can change the answer at any moment
    // without installing services again.
    bool queueOn = true;
    bool engineBusy = false;
    QStringList events;
    std::function<void(const QString&)> expiry;
};

}  // namespace

TEST_F(BuildQueue, SameRootAndSessionJoinsOneTask) {
    Queue q;
    Job first, second, other;
    QStringList order;
    const QString a = q.enqueue("/p/Alpha", "S1", "", first.executor(), {},
                                [&](auto, auto) { order << "first"; });
    // Joining adds only the completion to the existing task: the second executor is dropped, as
    // second.started == 0 shows below.
    const QString b = q.enqueue("/p/Alpha", "S1", "ignored", second.executor(), {},
                                [&](auto, auto) { order << "second"; });
    // The same root with another session is a separate task, so the session is part of what
    // decides a join.
    const QString c = q.enqueue("/p/Alpha", "", "", other.executor());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(record(q, a)["name"], "Alpha");
    // Nothing has pumped the main loop yet, so the task is still waiting: in queue mode enqueue
    // does not run the executor itself.
    EXPECT_EQ(record(q, a)["stage"], "等待前序构建完成");
    spin([&] { return first.started == 1; });
    EXPECT_EQ(record(q, a)["state"], "running");
    EXPECT_EQ(record(q, a)["stage"], "准备项目快照");
    EXPECT_EQ(record(q, c)["state"], "queued") << "one build at a time";
    EXPECT_EQ(other.started, 0);

    first.completion(QVariantMap{{"success", true}}, std::nullopt);
    first.completion(QVariantMap{{"success", false}}, std::nullopt);  // only the first call counts
    // The next task can start only once the first has given up its slot, and by then both joined
    // completions have run, in the order they joined.
    spin([&] { return other.started == 1; });
    EXPECT_EQ(order, (QStringList{"first", "second"}));
    EXPECT_EQ(second.started, 0);
    const QVariantMap done = record(q, a);
    EXPECT_EQ(done["state"], "completed");
    EXPECT_EQ(done["stage"], "构建完成，运行待验证");
    EXPECT_EQ(done["progress"].toDouble(), 1.0);
    EXPECT_EQ(done["result"].toMap()["success"], QVariant(true));
    EXPECT_GE(done["finishedAt"].toDouble(), done["startedAt"].toDouble());
    // Only the first three events have a fixed order here; the later ones are checked for presence
    // alone.
    EXPECT_EQ(events.mid(0, 3), (QStringList{"ask", "bg-begin", "live:准备本机构建:0/1"}));
    EXPECT_TRUE(events.contains("live-end:1"));
    EXPECT_TRUE(events.contains("bg-end:token:1"));
    EXPECT_TRUE(events.contains("notify:Alpha:1"));
    // An error without a result fails the task, and its message becomes the stage text.
    other.completion(std::nullopt, fw::Error("X", 1, "链接失败"));
    spin([&] { return record(q, c)["state"] != "running"; });
    EXPECT_EQ(record(q, c)["state"], "failed");
    EXPECT_EQ(record(q, c)["stage"], "链接失败");
}

TEST_F(BuildQueue, ProgressIsClampedAndEndsWithTheCompletion) {
    Queue q;
    Job job;
    const QString id = q.enqueue("/p/Beta", "Beta", job.executor());
    spin([&] { return job.started == 1; });
    struct Case { QString text; double fraction; double recorded; const char* stage; };
    // Fractions are held to 0..1, so 1.7 is recorded as 1 and -0.2 as 0, while NaN counts as 0. An
    // empty text is replaced by a general stage.
    const Case cases[] = {
        {"编译 Tweak.x", 1.7, 1.0, "编译 Tweak.x"},
        {"", -0.2, 0.0, "正在构建"},
        {"链接", std::nan(""), 0.0, "链接"},
        {"链接", 0.456, 0.456, "链接"},
    };
    for (const Case& c : cases) {
        // Joining at once keeps the captured references valid and ensures the report has been made
        // before settle() carries it through the main queue.
        std::thread([&] { job.progress(c.text, c.fraction); }).join();  // any thread may report
        settle();
        EXPECT_DOUBLE_EQ(record(q, id)["progress"].toDouble(), c.recorded) << c.fraction;
        EXPECT_EQ(record(q, id)["stage"], c.stage);
        EXPECT_EQ(fw::Str(fileRecords().first().toMap(), "stage"), c.stage) << "every report is written";
    }
    EXPECT_TRUE(events.contains("live:正在本机构建:0/100"));
    // The live count is cut down to whole hundredths, not rounded: 0.456 gives 45.
    EXPECT_TRUE(events.contains("live:链接:45/100"));
    EXPECT_TRUE(events.contains("bg-update:token:本机构建"));
    // A success flag with an error is a failure.
    job.completion(QVariantMap{{"success", true}}, fw::Error("X", 3, ""));
    // Sent before the main queue has handled the completion, so the report must be refused even
    // though the record may still say running.
    job.progress("late", 0.9);
    spin([&] { return record(q, id)["state"] == "failed"; });
    settle();
    // The error's message is empty, so the stage falls back to a general failure text.
    EXPECT_EQ(record(q, id)["stage"], "构建失败，请查看日志与检查点");
    EXPECT_DOUBLE_EQ(record(q, id)["progress"].toDouble(), 0.456) << "a report after the completion changes nothing";
}

TEST_F(BuildQueue, Cancelling) {
    Queue q;
    Job running, waiting;
    int cancelCalls = 0;
    std::vector<Delivery> runningGot, waitingGot;
    const QString r = q.enqueue("/p/R", "", running.executor(), [&] { ++cancelCalls; },
                                [&](auto res, auto err) { runningGot.push_back({res, err}); });
    const QString w = q.enqueue("/p/W", "", waiting.executor(), {}, [&](auto res, auto err) { waitingGot.push_back({res, err}); });
    spin([&] { return running.started == 1; });

    std::thread([&] { q.cancel(w); }).join();  // hops to main
    spin([&] { return record(q, w)["state"] == "cancelled"; });
    EXPECT_EQ(record(q, w)["stage"], "已取消排队");
    // The task never started, so it gets no finish time.
    EXPECT_FALSE(record(q, w).contains("finishedAt"));
    ASSERT_EQ(waitingGot.size(), 1u);
    EXPECT_FALSE(waitingGot[0].result.has_value());
    EXPECT_EQ(waitingGot[0].error->code, -999);
    EXPECT_EQ(waitingGot[0].error->message, "已取消排队构建。");

    // A running build is not cut off: the state becomes cancelling, the cancel hook runs once, and
    // the slot stays taken until the executor completes. On the main thread this happens inside
    // the call, so no pumping is needed.
    q.cancel(r);
    EXPECT_EQ(record(q, r)["state"], "cancelling");
    EXPECT_EQ(record(q, r)["stage"], "等待当前编译步骤结束后取消");
    EXPECT_EQ(cancelCalls, 1);
    // The cancel request outranks the success: the state ends as cancelled, yet the result is
    // still delivered beside the -999 error.
    running.completion(QVariantMap{{"success", true}}, std::nullopt);  // the build succeeded anyway
    spin([&] { return !runningGot.empty(); });
    EXPECT_EQ(record(q, r)["state"], "cancelled");
    EXPECT_EQ(record(q, r)["stage"], "已在编译步骤边界停止");
    EXPECT_EQ(runningGot[0].result->value("success"), QVariant(true));
    EXPECT_EQ(runningGot[0].error->domain, "Holvane.AI");
    EXPECT_EQ(runningGot[0].error->code, -999);
    EXPECT_EQ(runningGot[0].error->message, "构建已取消；已完成的日志与检查点保留。");
    EXPECT_EQ(waiting.started, 0);

    // Cancelling a finished task or an unknown id must change nothing. The parsed values are
    // compared, so formatting and key order do not matter.
    const QByteArray before = readFile(Queue::queueFilePath());
    q.cancel(r);
    q.cancel("NO-SUCH-ID");
    EXPECT_EQ(fw::JSON::read(readFile(Queue::queueFilePath())), fw::JSON::read(before));
    EXPECT_EQ(record(q, r)["state"], "cancelled");
}

TEST_F(BuildQueue, BackgroundExpiryCancelsTheRunningTask) {
    Queue q;
    Job job;
    bool cancelled = false;
    const QString id = q.enqueue("/p/E", "", job.executor(), [&] { cancelled = true; });
    spin([&] { return job.started == 1; });
    // Stops the test here if no callback was stored, since calling an empty std::function throws.
    ASSERT_TRUE(expiry);
    expiry("time is up");
    spin([&] { return cancelled; });
    EXPECT_EQ(record(q, id)["state"], "cancelling");
    // With neither result nor error the task still ends, and as cancelled, because the expiry had
    // already moved it to cancelling.
    job.completion(std::nullopt, std::nullopt);
    spin([&] { return record(q, id)["state"] == "cancelled"; });
    EXPECT_TRUE(events.contains("bg-end:token:0"));
}

TEST_F(BuildQueue, AnOutsideBuildHoldsBackTheNextTask) {
    Queue q;
    Job job;
    engineBusy = true;
    q.enqueue("/p/H", "", job.executor());
    // The predicate is never true, so this pumps for the full 300 ms and gives the queue time to
    // start the task wrongly.
    spin([&] { return false; }, 300);
    EXPECT_EQ(job.started, 0);
    // No call to the queue follows this change, so it has to notice by itself that the outside
    // build has ended.
    engineBusy = false;
    spin([&] { return job.started == 1; }, 5000);
    EXPECT_EQ(job.started, 1);
    job.completion(QVariantMap{{"success", 1}}, std::nullopt);
}

TEST_F(BuildQueue, DirectModeWhenTheQueueIsOff) {
    queueOn = false;
    Queue q;
    Job direct;
    std::vector<Delivery> got;
    // Direct mode keeps no record, so there is no id to return. The executor runs inside enqueue,
    // which is why no spin precedes the next checks.
    EXPECT_TRUE(q.enqueue("/p/D", "", direct.executor(), {}, [&](auto res, auto err) { got.push_back({res, err}); }).isEmpty());
    EXPECT_EQ(direct.started, 1) << "runs at once";
    EXPECT_TRUE(q.directRunning());
    EXPECT_TRUE(q.tasks().isEmpty());

    struct Busy { const char* name; std::function<void()> set, reset; };
    std::vector<Delivery> refused;
    Job second;
    // The refusal also arrives inside the call, and the executor is not touched.
    q.enqueue("/p/D2", "", second.executor(), {}, [&](auto res, auto err) { refused.push_back({res, err}); });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].error->domain, "Holvane.AI");
    EXPECT_EQ(refused[0].error->code, 2);
    EXPECT_EQ(refused[0].error->message, "队列已关闭且已有构建，请等待完成后重试。");
    EXPECT_EQ(second.started, 0);

    std::thread([&] { direct.completion(QVariantMap{{"success", true}}, std::nullopt); }).join();
    spin([&] { return !got.empty(); });
    EXPECT_FALSE(q.directRunning());
    EXPECT_EQ(got[0].result->value("success"), QVariant(true));
    EXPECT_FALSE(got[0].error.has_value());
    EXPECT_TRUE(events.isEmpty()) << "no notification, background protection or live activity";
    EXPECT_FALSE(QFile::exists(Queue::queueFilePath()));

    // No direct build is running now, so the busy engine alone causes the refusal. With the queue
    // on, the same condition makes a task wait instead.
    engineBusy = true;  // a build of the engine's own screens
    refused.clear();
    q.enqueue("/p/D3", "", second.executor(), {}, [&](auto res, auto err) { refused.push_back({res, err}); });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].error->code, 2);
}

TEST_F(BuildQueue, RelaunchMarksActiveTasksInterrupted) {
    QString running, queued, finished;
    double startedAt = 0;
    {
        // This scope stands for the first launch: the queue is destroyed with one task running and
        // one queued, and only the file survives.
        Queue q;
        Job job;
        running = q.enqueue("/p/Run", "", job.executor());
        queued = q.enqueue("/p/Wait", "", job.executor());
        spin([&] { return job.started == 1; });
        job.progress("编译", 0.25);
        settle();
        startedAt = record(q, running)["startedAt"].toDouble();
        finished = q.enqueue("/p/Gone", "S", "", job.executor());
        // The first job holds the slot, so this task is cancelled while queued and must keep that
        // final state after the relaunch.
        q.cancel(finished);
    }
    // Records the file may hold that are dropped on load.
    QVariantList onDisk = fileRecords();
    // One record has a number as its root and the other is not a map; both are dropped, leaving
    // the three real tasks.
    onDisk << QVariantMap{{"id", "X"}, {"root", 5}, {"name", "n"}, {"state", "queued"}} << QVariant("junk");
    writeFile(Queue::queueFilePath(), fw::JSON::write(onDisk));

    Queue relaunched;
    const QVariantList tasks = relaunched.tasks();
    ASSERT_EQ(tasks.size(), 3);
    const QVariantMap r = record(relaunched, running);
    EXPECT_EQ(r["state"], "interrupted");
    EXPECT_EQ(r["stage"], "上次任务已中断；重新构建将核对当前项目，不复用旧审批。");
    EXPECT_DOUBLE_EQ(r["startedAt"].toDouble(), startedAt);
    EXPECT_DOUBLE_EQ(r["progress"].toDouble(), 0.25);
    EXPECT_EQ(record(relaunched, queued)["state"], "interrupted");
    EXPECT_EQ(record(relaunched, finished)["state"], "cancelled");
    // A pump starts queued tasks, so this shows that interrupted ones do not count as queued.
    relaunched.pump();
    settle();
    EXPECT_EQ(record(relaunched, running)["state"], "interrupted") << "never started again";

    writeFile(Queue::queueFilePath(), "{\"not\":\"an array\"}");
    EXPECT_TRUE(Queue().tasks().isEmpty());
}

TEST_F(BuildQueue, TrimmingKeepsAnActiveOldestRecord) {
    auto records = [](int n, const QString& firstState) {
        QVariantList list;
        for (int i = 0; i < n; ++i)
            list << QVariantMap{{"id", QString("T%1").arg(i)}, {"root", "/p"}, {"name", "p"},
                                {"state", i == 0 ? firstState : QString("completed")}};
        return list;
    };
    // One record over the limit of 100. The oldest, T0, has ended and may go, so T1 becomes the
    // first.
    writeFile(Queue::queueFilePath(), fw::JSON::write(records(101, "failed")));
    {
        Queue q;
        q.persist();
        const QVariantList kept = fileRecords();
        ASSERT_EQ(kept.size(), 100);
        EXPECT_EQ(kept.first().toMap()["id"], "T1");
    }
    // An oldest task that is still queued stops the trimming.
    QFile::remove(Queue::queueFilePath());
    Queue q;
    Job job;
    engineBusy = true;  // keeps the first task waiting
    const QString oldest = q.enqueue("/p/oldest", "", job.executor());
    // Each task is cancelled while still queued, giving 149 ended records behind the active oldest
    // one. All 150 stay, although that is over the limit.
    for (int i = 0; i < 149; ++i) q.cancel(q.enqueue(QString("/p/%1").arg(i), "", job.executor()));
    EXPECT_EQ(fileRecords().size(), 150);
    EXPECT_EQ(fileRecords().first().toMap()["id"], oldest);
    EXPECT_EQ(job.started, 0);
}
