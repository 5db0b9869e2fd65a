// The shared backup task: a real backup under the test home with progress,
// one change notification per state change, one claim per finished run,
// cancellation and background expiry without leftovers, and refusals while
// a project write, an AI run or a build is active.
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/Backup/LBBackupTask.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/System/Application.h"

#include "BackupFixture.h"
#include "PageSupport.h"

#include <QUrl>

namespace {

// Drives the shared task object from start to end while the main thread spins its event loop in
// SpinUntil, which lets the end queued by the backup's thread arrive. The fixture's observer
// counts change notifications in posts, and the tests compare that count with exact totals: one
// for a start, one more for an end or a cancel. The task outlives each test, so it has to be idle
// before the next one begins. StageGate holds a run at a named stage, so a cancel or an expiry
// lands at a known point.
class BackupTaskTest : public BackupFixture {
protected:
    void SetUp() override {
        BackupFixture::SetUp();
        fw::sys::Application::shared().resetForTesting();
        token = fw::NotificationCenter::defaultCenter().addObserver(kLBBackupTaskChanged, [this](const fw::Notification& n) {
            EXPECT_TRUE(fw::IsMainThread());
            EXPECT_EQ(n.object.value<QObject*>(), &task);
            ++posts;
        });
    }
    void TearDown() override {
        // A run still going here would make the next start() return false. The observer captures
        // this, so it has to be removed before the fixture is destroyed.
        EXPECT_TRUE(SpinUntil([this] { return !task.busy(); }));
        fw::NotificationCenter::defaultCenter().removeObserver(token);
        BackupFixture::TearDown();
    }
    // Hidden entries are listed too, so a partial file with a leading dot would also be seen.
    QStringList backups() const { return QDir(home + "/Documents/LumbraBackups").entryList(QDir::Files | QDir::Hidden); }

    LBBackupTask& task = LBBackupTask::shared();
    fw::ObserverToken token = 0;
    int posts = 0;
};

}  // namespace

TEST_F(BackupTaskTest, RunsOneBackupInTheBackgroundAndHandsItsEndOutOnce) {
    file("Documents/Projects/Demo/Tweak.x", QByteArray(300 * 1024, 't'));
    EXPECT_FALSE(task.claimCompletionNotification()) << "no run yet";
    EXPECT_EQ(task.progress(), nullptr);

    ASSERT_TRUE(task.start({"projects"}, "", false));
    // start() has already set up the progress, the background task and the first post when it
    // returns. The end arrives through the event loop, so the run cannot turn idle between these
    // lines, however quick it is.
    EXPECT_TRUE(task.busy());
    EXPECT_EQ(task.progress()->totalUnitCount(), 1000);
    EXPECT_GT(task.startedAt(), 0);
    EXPECT_EQ(task.finishedAt(), 0);
    EXPECT_NE(task.backgroundTask(), fw::sys::kInvalidTask);
    EXPECT_EQ(fw::sys::Application::shared().activeBackgroundTasks(), QStringList{"Lumbra 数据备份"});
    EXPECT_EQ(posts, 1);
    // A refused start returns false, posts nothing and leaves the running backup alone, so posts
    // stays at 1.
    EXPECT_FALSE(task.start({"settings"}, "", false)) << "one run at a time";
    EXPECT_FALSE(task.claimCompletionNotification()) << "still running";
    EXPECT_EQ(posts, 1);

    ASSERT_TRUE(SpinUntil([&] { return !task.busy(); }));
    ASSERT_TRUE(task.result()) << task.error()->message.toStdString();
    EXPECT_FALSE(task.error());
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(task.progress()->completedUnitCount(), 1000);
    EXPECT_EQ(task.progress()->userInfoObject(kLBBackupStage).toString(), "备份已完成");
    // Not strictly greater, as a short run may start and end on the same clock reading.
    EXPECT_GE(task.finishedAt(), task.startedAt());
    EXPECT_EQ(task.backgroundTask(), fw::sys::kInvalidTask);
    EXPECT_TRUE(fw::sys::Application::shared().activeBackgroundTasks().isEmpty());
    const QString path = task.result()->value("url").toUrl().toLocalFile();
    // An exact match on the one name also shows that nothing else was left in the folder.
    EXPECT_EQ(backups(), QStringList{QFileInfo(path).fileName()});
    // These two bytes open every gzip stream.
    EXPECT_EQ(Read(path).left(2), QByteArray("\x1f\x8b"));
    const QVariantList files = task.result()->value("manifest").toMap().value("files").toList();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].toMap()["path"], "Documents/Projects/Demo/Tweak.x");

    EXPECT_TRUE(task.claimCompletionNotification());
    EXPECT_FALSE(task.claimCompletionNotification());
    task.cancel();
    EXPECT_EQ(posts, 2) << "cancel when idle posts nothing";

    // A new run can be claimed again.
    ASSERT_TRUE(task.start({"settings"}, "", false));
    // Starting clears the previous result at once, so a caller cannot take the old file for the
    // new one.
    EXPECT_FALSE(task.result());
    ASSERT_TRUE(SpinUntil([&] { return !task.busy(); }));
    EXPECT_TRUE(task.claimCompletionNotification());
}

TEST_F(BackupTaskTest, CancellingOrExpiringLeavesNoPartialFile) {
    file("Documents/Projects/Demo/big.bin", QByteArray(1024 * 1024, 'b'));
    struct Case {
        QString stage;
        bool expire;
        QString message;
    };
    // The message depends on the step that notices the cancellation, so each stage is paired with
    // its own wording.
    const Case cases[] = {
        {"正在加密备份", false, "已取消。"},           // the encrypted output is half written
        {"正在压缩备份", false, "备份压缩未完成。"},   // the payload is half packed
        {"正在复制与校验", true, "已取消备份。"},      // background time runs out while copying
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage.toStdString());
        posts = 0;
        // Each case gets its own gate. If an ASSERT returns early, the destructor still releases
        // the backup's thread; otherwise TearDown would wait on a run that cannot end.
        StageGate gate(c.stage);
        // The password makes the run pass through the encryption stage that the first case waits
        // for.
        ASSERT_TRUE(task.start({"projects"}, "pass-word-1", false));
        ASSERT_TRUE(gate.waitReached());
        if (c.expire) {
            // Expiry gives the background task back and cancels the progress straight away, but
            // the run itself ends later, like a cancelled one.
            fw::sys::Application::shared().expireBackgroundTasks();
            EXPECT_EQ(task.backgroundTask(), fw::sys::kInvalidTask);
            EXPECT_TRUE(task.progress()->isCancelled());
            EXPECT_EQ(posts, 1) << "the expiry posts nothing";
        } else {
            task.cancel();
            // One post came from the start and one from cancel() itself; the run is still held at
            // the gate.
            EXPECT_EQ(posts, 2);
        }
        EXPECT_TRUE(task.busy()) << "busy until the backup has stopped";
        gate.release();
        ASSERT_TRUE(SpinUntil([&] { return !task.busy(); }));
        ASSERT_TRUE(task.error());
        EXPECT_EQ(task.error()->message, c.message);
        EXPECT_FALSE(task.result());
        EXPECT_TRUE(backups().isEmpty());
        EXPECT_TRUE(leftovers("lumbra-backup-").isEmpty());
        EXPECT_TRUE(fw::sys::Application::shared().activeBackgroundTasks().isEmpty());
    }
}

TEST_F(BackupTaskTest, RefusesWhileAProjectWriteAnAIRunOrABuildIsActive) {
    file("Documents/Projects/Demo/Tweak.x");
    // The backup's thread gives the lease back just after it queued the end.
    const auto leaseFree = [] { return SpinUntil([] { return bool(fwk::FWKGitLease::tryWrite()); }, 5000); };
    // Makes one attempt with a single blocker in place: before() sets it and after() clears it
    // once the run has ended, so the next attempt meets only its own. start() still returns true
    // here, because the refusal arrives later as the run's error, unlike the immediate false for a
    // second start while busy.
    const auto refused = [&](const std::function<void()>& before, const std::function<void()>& after) {
        // If the previous run's thread still held the lease, the tryWrite() in before() could come
        // back empty and the attempt would block on nothing.
        ASSERT_TRUE(leaseFree());
        before();
        posts = 0;
        EXPECT_TRUE(task.start({"projects"}, "", false));
        EXPECT_TRUE(SpinUntil([&] { return !task.busy(); }));
        after();
        // A refused run posts like a successful one: one for the start, one for the end.
        EXPECT_EQ(posts, 2);
        EXPECT_FALSE(task.result());
        ASSERT_TRUE(task.error());
        EXPECT_EQ(task.error()->domain, "Lumbra.Backup");
        EXPECT_EQ(task.error()->code, 1);
        EXPECT_EQ(task.error()->message, "AI、构建或项目写入仍在运行，请完成后备份。");
        EXPECT_TRUE(task.claimCompletionNotification());
        EXPECT_FALSE(task.claimCompletionNotification());
        EXPECT_TRUE(backups().isEmpty());
    };
    // Declared outside the lambdas because the lease must stay held from before() until after()
    // resets it.
    fwk::Lease lease;
    refused([&] { lease = fwk::FWKGitLease::tryWrite(); }, [&] { lease.reset(); });
    refused([] { hvai::HVAISetSessionLiveRun("", "S1", true); }, [] { hvai::HVAISetSessionLiveRun("", "S1", false); });
    refused([&] { fwk::FWKGitLease::setBuilding(true, home + "/Documents/Projects/Demo"); },
            [&] { fwk::FWKGitLease::setBuilding(false, home + "/Documents/Projects/Demo"); });

    // Nothing active: the backup runs.
    ASSERT_TRUE(leaseFree());
    // Success here also shows that none of the three blockers was left set.
    ASSERT_TRUE(task.start({"projects"}, "", false));
    ASSERT_TRUE(SpinUntil([&] { return !task.busy(); }));
    EXPECT_TRUE(task.result());
    EXPECT_TRUE(leaseFree()) << "the backup's thread gives the lease back";
}
