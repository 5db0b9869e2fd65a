// The system stand-ins: app life cycle, background tasks, audio session and
// player, local notifications, pickers, the share sheet, the pasteboard and
// the single-instance entry (with a real second process).

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/System/Application.h"
#include "Platform/System/Audio.h"
#include "Platform/System/Pickers.h"
#include "Platform/System/SingleInstance.h"
#include "Platform/System/UserNotifications.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"
#include "tests/support/FolderPermissions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

// GoogleTest finds PrintTo through the namespace of the argument's type, so these stand in the
// global namespace beside QString and not in the anonymous one. Without them a failed comparison
// would not print readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

using namespace fw::sys;
namespace ui = fw::ui;

namespace {

// processEvents does not reliably carry out deleteLater when called outside a running loop, so
// deferred deletions are sent explicitly. Several turns are made because a handler may post more
// work that needs a turn of its own.
void pump(int turns = 4) {
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A key window whose root page presents the sheets and pickers under test.
struct HostWindow {
    ui::ViewController* host = new ui::ViewController;
    ui::Window window;
    HostWindow() {
        window.setRootViewController(host);
        window.makeKeyAndVisible();
        pump();
    }
};

// Polls pred about every 5 ms from nested event loops, so timers, sockets and queued calls keep
// running meanwhile. pred is tested before the clock, so a condition that already holds returns
// true without waiting.
bool waitFor(const std::function<bool()>& pred, int limitMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > limitMs) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Creates missing parent folders and replaces an existing file. The assertion ends just this
// helper, not the test that called it. The file is flushed and closed when f goes out of scope, so
// the bytes are on disk on return.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A missing or unreadable file gives an empty array, so a comparison with expected content fails
// normally.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The one-second 8 kHz silent clip of the audio keep-alive.
QByteArray silentWav() {
    // 44 header bytes and 8000 samples of 2 bytes each, 16044 in all. The zero fill is already
    // silence in signed 16-bit samples, so only the header needs writing.
    QByteArray wav(44 + 16000, '\0');
    auto put32 = [&](int at, quint32 v) { qToLittleEndian<quint32>(v, wav.data() + at); };
    auto put16 = [&](int at, quint16 v) { qToLittleEndian<quint16>(v, wav.data() + at); };
    memcpy(wav.data(), "RIFF", 4);
    // The RIFF size leaves out the 8 bytes of the tag and of the size field itself: 16044 - 8 =
    // 16036.
    put32(4, 16036);
    memcpy(wav.data() + 8, "WAVEfmt ", 8);
    // The format chunk has 16 bytes: format 1 is PCM, followed by one channel.
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 8000);
    // Bytes per second: 8000 samples × 1 channel × 2 bytes = 16000. The next two fields are the 2
    // bytes per frame and the 16 bits per sample.
    put32(28, 16000);
    put16(32, 2);
    put16(34, 16);
    memcpy(wav.data() + 36, "data", 4);
    put32(40, 16000);
    return wav;
}

}  // namespace

TEST(SystemApplication, StateChangesAnnounceEachStepInOrder) {
    Application& app = Application::shared();
    // The application object is shared by the whole process, so each test using it first clears
    // what an earlier one may have left.
    app.resetForTesting();
    QStringList heard, posted;
    // Context object of the connections: they are cut when it is destroyed. It is declared after
    // the lists, so it goes first and no slot can write to a list that is gone.
    QObject scope;
    QObject::connect(&app, &Application::willResignActive, &scope, [&] { heard << "resign"; });
    QObject::connect(&app, &Application::didEnterBackground, &scope, [&] { heard << "background"; });
    QObject::connect(&app, &Application::willEnterForeground, &scope, [&] { heard << "foreground"; });
    QObject::connect(&app, &Application::didBecomeActive, &scope, [&] { heard << "active"; });
    auto& center = fw::NotificationCenter::defaultCenter();
    std::vector<fw::ScopedObserver> observers;
    for (const QString& name : {kWillResignActiveNotification, kDidEnterBackgroundNotification, kWillEnterForegroundNotification,
                                kDidBecomeActiveNotification})
        observers.emplace_back(center, center.addObserver(name, [&posted, name](const fw::Notification&) { posted << name; }));

    struct Case { Application::State to; QStringList expected; };
    // Each case starts in the state the one before ended in, so their order matters. Going from
    // active to the background passes through "resign", and coming back announces "foreground"
    // before "active". Setting the current state again announces nothing, and leaving Inactive
    // gives just "active".
    const Case cases[] = {
        {Application::State::Background, {"resign", "background"}},
        {Application::State::Background, {}},
        {Application::State::Active, {"foreground", "active"}},
        {Application::State::Inactive, {"resign"}},
        {Application::State::Active, {"active"}},
    };
    for (const Case& c : cases) {
        heard.clear();
        app.setState(c.to);
        EXPECT_EQ(heard, c.expected) << int(c.to);
        EXPECT_EQ(app.state(), c.to);
    }
    // heard is cleared for each case but posted is not, so it holds the sum of the steps: 2 + 0 +
    // 2 + 1 + 1 = 6. This shows that the notification center hears as many steps as the signals
    // announce.
    EXPECT_EQ(posted.size(), 6);
    EXPECT_EQ(posted.first(), kWillResignActiveNotification);
}

TEST(SystemApplication, BackgroundTasksExpireOnceAndRefusalGivesTheInvalidId) {
    Application& app = Application::shared();
    app.resetForTesting();
    int expiredA = 0, expiredB = 0;
    // Declared before the call because the handler captures it by reference: the id is known only
    // once beginBackgroundTask returns, and the handler reads it later, on expiry.
    BackgroundTaskId a = kInvalidTask;
    a = app.beginBackgroundTask("Lumbra AI", [&] {
        ++expiredA;
        app.endBackgroundTask(a);  // handlers end their task
    });
    // This handler does not end its task. The task therefore stays in the active list after
    // expiry, yet a second expiry must not run the handler again.
    const BackgroundTaskId b = app.beginBackgroundTask("Lumbra AI notification", [&] { ++expiredB; });
    EXPECT_NE(a, kInvalidTask);
    EXPECT_NE(a, b);
    EXPECT_EQ(app.activeBackgroundTasks(), QStringList({"Lumbra AI", "Lumbra AI notification"}));
    app.expireBackgroundTasks();
    app.expireBackgroundTasks();
    EXPECT_EQ(expiredA, 1);
    EXPECT_EQ(expiredB, 1);
    EXPECT_EQ(app.activeBackgroundTasks(), QStringList({"Lumbra AI notification"}));
    app.endBackgroundTask(b);
    app.endBackgroundTask(b);  // twice is harmless
    // An id that was not handed out is ignored and must not disturb anything.
    app.endBackgroundTask(9999);
    EXPECT_TRUE(app.activeBackgroundTasks().isEmpty());
    app.setDenyBackgroundTasks(true);
    EXPECT_EQ(app.beginBackgroundTask("x"), kInvalidTask);

    // Screen awake without a session bus: recorded only.
    app.setIdleTimerDisabled(true);
    EXPECT_TRUE(app.isIdleTimerDisabled());
    EXPECT_FALSE(app.idleInhibitedBySystem());
    app.setIdleTimerDisabled(false);
    EXPECT_FALSE(app.isIdleTimerDisabled());

    QList<QUrl> opened;
    // Takes the place of the desktop, so no browser is started. Its return value is what the
    // completion of openURL reports.
    app.setURLOpener([&](const QUrl& u) { opened << u; return true; });
    bool taken = false;
    app.openURL(QUrl("https://example.invalid/release"), [&](bool ok) { taken = ok; });
    EXPECT_FALSE(taken);  // told on a later turn
    pump();
    EXPECT_TRUE(taken);
    EXPECT_EQ(opened.size(), 1);
    app.resetForTesting();
}

TEST(SystemAudio, SessionFaultsSignalsAndPlayerFromWav) {
    AudioSession& session = AudioSession::shared();
    session.resetForTesting();
    fw::Error error;
    EXPECT_TRUE(session.setCategory("playback", "default", 1, &error));
    EXPECT_TRUE(session.setActive(true, false, &error));
    EXPECT_TRUE(session.isActive());
    // Arms a single failure: the next setActive returns false and passes this error out through
    // its pointer, and the one after that succeeds again.
    session.failNextSetActive(fw::Error("NSOSStatusErrorDomain", 561015905, "busy"));
    EXPECT_FALSE(session.setActive(true, false, &error));
    EXPECT_EQ(error.code, 561015905);
    EXPECT_TRUE(session.setActive(true, false, &error));  // only the next call fails

    QStringList seen;
    QVariantMap lastInfo;
    QObject scope;
    QObject::connect(&session, &AudioSession::interruptionBegan, &scope, [&] { seen << "began"; });
    QObject::connect(&session, &AudioSession::interruptionEnded, &scope, [&](bool resume) { seen << (resume ? "ended-resume" : "ended"); });
    QObject::connect(&session, &AudioSession::mediaServicesLost, &scope, [&] { seen << "lost"; });
    QObject::connect(&session, &AudioSession::mediaServicesReset, &scope, [&] { seen << "reset"; });
    auto& center = fw::NotificationCenter::defaultCenter();
    fw::ScopedObserver obs(center, center.addObserver(kAudioInterruptionNotification,
                                                      [&](const fw::Notification& n) { lastInfo = n.userInfo; }));
    // The beginning of an interruption also makes the session inactive. The posted userInfo
    // carries type 1 at the beginning and type 0 at the end, with options 0 when playback should
    // not resume.
    session.simulateInterruptionBegan();
    EXPECT_FALSE(session.isActive());
    EXPECT_EQ(lastInfo.value("type").toInt(), 1);
    session.simulateInterruptionEnded(false);
    EXPECT_EQ(lastInfo.value("type").toInt(), 0);
    EXPECT_EQ(lastInfo.value("options").toInt(), 0);
    session.simulateInterruptionEnded(true);
    session.simulateMediaServicesLost();
    session.simulateMediaServicesReset();
    EXPECT_EQ(seen, QStringList({"began", "ended", "ended-resume", "lost", "reset"}));

    const QByteArray wav = silentWav();
    ASSERT_EQ(wav.size(), 16044);
    std::unique_ptr<AudioPlayer> player(AudioPlayer::fromData(wav, &error));
    ASSERT_TRUE(player);
    // 16000 data bytes at 16000 bytes per second make exactly one second.
    EXPECT_DOUBLE_EQ(player->duration(), 1.0);
    player->numberOfLoops = -1;
    player->volume = 0.01;
    EXPECT_TRUE(player->prepareToPlay());
    EXPECT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    player->pause();
    EXPECT_FALSE(player->isPlaying());
    // Set on the class and not on one player; it makes a single play call fail, and the following
    // one works again.
    AudioPlayer::failNextPlay(true);
    EXPECT_FALSE(player->play());
    EXPECT_TRUE(player->play());
    int finished = 0;
    // The weights tell the outcomes apart: one success gives 1, two give 2, and a failure adds
    // 100. The value is still 0 right after simulateFinish because the callback comes on a later
    // turn.
    player->onFinished = [&](bool ok) { finished += ok ? 1 : 100; };
    player->simulateFinish(true);
    EXPECT_EQ(finished, 0);
    pump();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(player->isPlaying());

    struct Bad { const char* what; QByteArray bytes; };
    QByteArray truncated = wav.left(100);
    // No bytes at all, 64 bytes without a RIFF tag, and a clip whose header promises 16000 data
    // bytes while 100 - 44 = 56 follow. Each must give a null player and an error of the decode
    // domain.
    const Bad bad[] = {{"empty", QByteArray()}, {"text", QByteArray(64, 'x')}, {"truncated data", truncated}};
    for (const Bad& b : bad) {
        fw::Error e;
        EXPECT_EQ(AudioPlayer::fromData(b.bytes, &e), nullptr) << b.what;
        EXPECT_EQ(e.domain, "AudioDecode") << b.what;
    }
}

TEST(SystemNotifications, AuthorizationReplacementForegroundAndTaps) {
    UserNotificationCenter& center = UserNotificationCenter::current();
    center.resetForTesting();
    Application::shared().resetForTesting();
    EXPECT_EQ(center.authorizationStatus(), AuthorizationStatus::NotDetermined);
    bool granted = false;
    // The answer comes through the callback, so the event loop gets its turns before granted is
    // read.
    center.requestAuthorization(3, [&](bool g, fw::Error) { granted = g; });
    pump();
    EXPECT_TRUE(granted);
    EXPECT_EQ(center.authorizationStatus(), AuthorizationStatus::Authorized);

    NotificationRequest first{"ai-finished-S1", "AI 处理完成", "会话 · 回复和操作记录已保存", true, "S1", {{"sessionID", "S1"}, {"projectID", "general"}}};
    // A copy with the same identifier and another title. Adding it replaces the first one, which
    // is why three adds leave two delivered entries.
    NotificationRequest second = first;
    second.title = "AI 任务需要查看";
    // Starts out as a real error, so that finding it null later proves the callback ran and
    // reported success. An error that began as null would pass even if nothing had called back.
    fw::Error addError("x", 1, "unset");
    center.add(first, [&](fw::Error e) { addError = e; });
    center.add(second);
    center.add({"build-finished-T1", "本机构建完成", "Demo · 产物与日志已保存，运行待验证", true, "lumbra-build-queue", {{"buildTaskID", "T1"}}});
    pump();
    EXPECT_TRUE(addError.isNull());
    ASSERT_EQ(center.delivered().size(), 2u);
    EXPECT_EQ(center.deliveredWith("ai-finished-S1")->title, "AI 任务需要查看");
    // Active app, no willPresent: recorded, not shown.
    EXPECT_FALSE(center.sentToDesktop("ai-finished-S1"));

    QVariantMap tapped;
    center.onResponse = [&](const NotificationResponse& r, std::function<void()> done) {
        tapped = r.request.userInfo;
        EXPECT_EQ(r.actionIdentifier, UserNotificationCenter::kDefaultAction);
        done();
    };
    // The return value says whether a notification with this identifier exists; the response
    // handler itself runs on a later turn.
    EXPECT_TRUE(center.simulateTap("build-finished-T1"));
    EXPECT_TRUE(tapped.isEmpty());  // delivered on a later turn
    pump();
    EXPECT_EQ(tapped.value("buildTaskID").toString(), "T1");
    EXPECT_FALSE(center.simulateTap("never-posted"));

    // A refused permission is kept and later adds fail.
    center.resetForTesting();
    center.setAuthorizationAnswer(false);
    // An empty callback is accepted. Both requests are counted, and the status is read without a
    // pump, so the refusal has to be recorded within the call.
    center.requestAuthorization(3, {});
    center.requestAuthorization(3, {});
    EXPECT_EQ(center.authorizationStatus(), AuthorizationStatus::Denied);
    EXPECT_EQ(center.authorizationRequests(), 2);
    fw::Error denied;
    // The refusal reaches the caller as an error in the callback, and the request must not appear
    // among the delivered ones.
    center.add(first, [&](fw::Error e) { denied = e; });
    pump();
    EXPECT_EQ(denied.code, 1);
    EXPECT_TRUE(center.delivered().empty());
    center.resetForTesting();
}

TEST(SystemPickers, PickCancelAndSwipeAway) {
    ui::RecordingPresenter presenter;
    // Lets the test play the user: answer replies to a request that is already open, while enqueue
    // prepares the reply for one that is still to come.
    ScriptedPickerBackend backend;
    HostWindow shown;
    auto* host = shown.host;

    QStringList picked;
    int cancelled = 0;
    PickerRequest request;
    request.title = "选择源码及配置文件";
    request.allowsMultipleSelection = true;
    auto* picker = new DocumentPickerViewController(request);
    picker->onPick = [&](const QStringList& p) { picked = p; };
    picker->onCancel = [&] { ++cancelled; };
    host->present(picker);
    pump();
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_TRUE(backend.requests()[0].allowsMultipleSelection);
    EXPECT_EQ(presenter.top()->title, "选择源码及配置文件");
    // The callback has not run when answer returns. It comes during the next pump, after which the
    // host no longer presents anything, so a handler is free to present something new.
    ASSERT_TRUE(backend.answer({"/tmp/a/Tweak.xm", "/tmp/a/control"}));
    EXPECT_TRUE(picked.isEmpty());  // after the picker has gone
    pump();
    EXPECT_EQ(picked, QStringList({"/tmp/a/Tweak.xm", "/tmp/a/control"}));
    EXPECT_EQ(host->presentedViewController(), nullptr);

    auto* second = new DocumentPickerViewController(request);
    second->onCancel = [&] { ++cancelled; };
    // An empty list stands for cancel. The reply is queued before the picker is shown, so
    // presenting, answering and dismissing all fall into one pump, which gets 8 turns for it.
    backend.enqueue({});
    host->present(second);
    pump(8);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(host->presentedViewController(), nullptr);

    // Swiped away before answering: neither callback, the late answer is dropped.
    auto* third = new DocumentPickerViewController(request);
    int swiped = 0;
    // Both callbacks count into cancelled, so the final value of 1, left from the second picker,
    // proves that neither of them ran for this one.
    third->onPick = [&](const QStringList&) { ++cancelled; };
    third->onCancel = [&] { ++cancelled; };
    third->onPresentationDismissed = [&] { ++swiped; };
    host->present(third);
    pump();
    EXPECT_TRUE(presenter.swipeAway());
    EXPECT_EQ(swiped, 1);
    backend.answer({"/tmp/late"});
    pump();
    EXPECT_EQ(cancelled, 1);
}

TEST(SystemShare, SaveCopyRevealAndCopy) {
    ui::RecordingPresenter presenter;
    ScriptedPickerBackend backend;
    QTemporaryDir dir;
    const QString file = dir.filePath("out/Demo.deb");
    writeFile(file, "package bytes");
    const QString target = dir.filePath("target");
    QDir().mkpath(target);
    HostWindow shown;
    auto* host = shown.host;

    QStringList completions;
    // Both rounds save the same file into the same folder. The second one finds Demo.deb taken and
    // must write "Demo 2.deb" and not overwrite the first.
    for (int round = 0; round < 2; ++round) {
        auto* share = new ActivityViewController({file});
        share->onComplete = [&](const QString& a, bool done) { completions << a + (done ? ":done" : ":no"); };
        host->present(share);
        pump();
        ASSERT_EQ(presenter.top()->kind, ui::PresentationRecord::Kind::Share);
        EXPECT_EQ(presenter.top()->shareItems, QVariantList({file}));
        // Queued before perform, because saving asks the picker backend for a target folder. After
        // round n there must be n + 1 completions, counting from 0.
        backend.enqueue({target});
        ASSERT_TRUE(share->perform("saveToFiles"));
        // Waits for the completion and not for a fixed number of turns, so the check does not
        // depend on how long the copy takes.
        ASSERT_TRUE(waitFor([&] { return completions.size() == round + 1; }));
        pump();
    }
    EXPECT_EQ(completions, QStringList({"saveToFiles:done", "saveToFiles:done"}));
    EXPECT_EQ(readFile(QDir(target).filePath("Demo.deb")), "package bytes");
    EXPECT_EQ(readFile(QDir(target).filePath("Demo 2.deb")), "package bytes");
    EXPECT_EQ(backend.requests().back().mode, PickerRequest::Mode::ExportCopy);

    QList<QUrl> opened;
    Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });
    auto* reveal = new ActivityViewController({file});
    host->present(reveal, false);
    pump();
    EXPECT_TRUE(reveal->perform("openFolder"));
    ASSERT_EQ(opened.size(), 1);
    // What gets opened is the folder around the file, not the file itself.
    EXPECT_EQ(opened.first(), QUrl::fromLocalFile(dir.filePath("out")));
    pump();

    // Plain text and not a path: there is nothing to save, so saveToFiles is refused with false,
    // while copy puts the text on the pasteboard.
    auto* text = new ActivityViewController({QString("邀请码 1234")});
    host->present(text, false);
    pump();
    EXPECT_FALSE(text->perform("saveToFiles"));  // no files to save
    EXPECT_TRUE(text->perform("copy"));
    EXPECT_EQ(Pasteboard::general().string(), "邀请码 1234");
    pump();
    Application::shared().resetForTesting();
}

TEST(SystemShare, CopyIntoFolderRefusesLinksAndLeavesNothingBehind) {
    QTemporaryDir dir;
    writeFile(dir.filePath("src/a.txt"), "a");
    writeFile(dir.filePath("src/tree/b.txt"), "b");
    QFile::link(dir.filePath("src/a.txt"), dir.filePath("src/tree/link"));
    QDir().mkpath(dir.filePath("dst"));
    fw::Error error;
    // The link lies deep in the second item, and the first item could be copied by itself. The
    // target must still end up empty: one link refuses the whole call, not just the item that
    // holds it.
    EXPECT_TRUE(CopyIntoFolder({dir.filePath("src/a.txt"), dir.filePath("src/tree")}, dir.filePath("dst"), &error).isEmpty());
    EXPECT_EQ(error.domain, "Holvane.Share");
    EXPECT_TRUE(QDir(dir.filePath("dst")).isEmpty());
    QFile::remove(dir.filePath("src/tree/link"));
    // With the link gone, the same tree is copied with its contents. The result lists one entry
    // for the tree, not one per file in it.
    const QStringList made = CopyIntoFolder({dir.filePath("src/tree")}, dir.filePath("dst"), &error);
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(readFile(dir.filePath("dst/tree/b.txt")), "b");
    fw::Error missing;
    // A target folder that does not exist is an error and is not created on the way.
    EXPECT_TRUE(CopyIntoFolder({dir.filePath("src/a.txt")}, dir.filePath("nowhere"), &missing).isEmpty());
    EXPECT_EQ(missing.code, 1);
}

// A file staged in the app's temporary folder is removed by its owner once
// the sheet completes: opening its folder would show it gone, so the sheet
// offers the reveal only for files that stay. A reveal counts as done only
// when the desktop opened the folder.
TEST(SystemShare, RevealIsOfferedOnlyForFilesThatOutliveTheSheet) {
    ui::RecordingPresenter presenter;
    QTemporaryDir dir;
    const QString kept = dir.filePath("out/Demo.deb");
    writeFile(kept, "package bytes");
    // Lies under the app's own temporary folder, while kept is in a separate QTemporaryDir. This
    // difference in place is what decides whether the reveal is offered.
    const QString staged = fw::AppPaths::tmp() + "/ProjectShare-1/Demo.zip";
    writeFile(staged, "zip");
    HostWindow shown;
    auto* host = shown.host;
    QList<QUrl> opened;
    Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });

    QStringList completions;
    auto* share = new ActivityViewController({staged});
    share->onComplete = [&](const QString& a, bool done) { completions << a + (done ? ":done" : ":no"); };
    host->present(share, false);
    pump();
    EXPECT_NE(share->view()->findChild<ui::Button*>("share-saveToFiles"), nullptr);
    EXPECT_EQ(share->view()->findChild<ui::Button*>("share-openFolder"), nullptr);
    // The activity is refused when asked for directly as well, not just hidden from view. The
    // refusal has no side effects: nothing is opened, no completion is heard and the sheet stays
    // up.
    EXPECT_FALSE(share->perform("openFolder"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(completions.isEmpty());
    EXPECT_EQ(host->presentedViewController(), share);
    // Cancelling completes the sheet too and adds the first entry to completions, which is why the
    // waits below look for 2 and then 3.
    EXPECT_TRUE(share->perform("cancel"));
    pump();

    auto* other = new ActivityViewController({kept});
    host->present(other, false);
    pump();
    EXPECT_NE(other->view()->findChild<ui::Button*>("share-openFolder"), nullptr);
    other->onComplete = [&](const QString& a, bool done) { completions << a + (done ? ":done" : ":no"); };
    EXPECT_TRUE(other->perform("openFolder"));
    EXPECT_EQ(opened, QList<QUrl>({QUrl::fromLocalFile(dir.filePath("out"))}));
    ASSERT_TRUE(waitFor([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions.last(), QString("openFolder:done"));
    EXPECT_EQ(presenter.topAlert(), nullptr);

    // Nothing on the desktop opens folders: the user is told, and the
    // activity did not happen.
    Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return false; });
    auto* unopened = new ActivityViewController({kept});
    unopened->onComplete = [&](const QString& a, bool done) { completions << a + (done ? ":done" : ":no"); };
    host->present(unopened, false);
    pump();
    // Returns true because the activity was offered and started. That the folder did not open is
    // told by the completion, which here arrives while the alert is still up.
    EXPECT_TRUE(unopened->perform("openFolder"));
    ASSERT_TRUE(waitFor([&] { return completions.size() == 3; }));
    EXPECT_EQ(completions.last(), QString("openFolder:no"));
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "无法打开文件夹");
    EXPECT_EQ(presenter.top()->message, QString("没有可以打开“out”的应用。"));
    EXPECT_TRUE(presenter.tap("好"));
    pump();
    // This folder is outside the QTemporaryDir, so it is not removed with it and the test has to
    // do so itself.
    QDir(fw::AppPaths::tmp() + "/ProjectShare-1").removeRecursively();
    Application::shared().resetForTesting();
}

// A save that fails is not a cancel: the user reads why, nothing is left in
// the target, and the sheet's caller hears "not completed" once the alert
// is closed.
TEST(SystemShare, SaveCopyThatFailsTellsWhy) {
    ui::RecordingPresenter presenter;
    ScriptedPickerBackend backend;
    QTemporaryDir dir;
    writeFile(dir.filePath("Export/a.txt"), "a");
    // The link inside the folder is what makes the copy fail after a valid target has been chosen.
    QFile::link(dir.filePath("Export/a.txt"), dir.filePath("Export/link"));
    const QString target = dir.filePath("target");
    QDir().mkpath(target);
    HostWindow shown;
    auto* host = shown.host;

    QStringList completions;
    auto* share = new ActivityViewController({dir.filePath("Export")});
    share->onComplete = [&](const QString& a, bool done) { completions << a + (done ? ":done" : ":no"); };
    host->present(share);
    pump();
    backend.enqueue({target});
    ASSERT_TRUE(share->perform("saveToFiles"));
    // The order is the point here: the alert comes first while completions is still empty, and the
    // completion follows only after the button has been tapped.
    ASSERT_TRUE(waitFor([&] { return presenter.topAlert() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, "无法存储");
    EXPECT_EQ(presenter.top()->message, QString("不能拷贝符号链接：link"));
    EXPECT_TRUE(completions.isEmpty());
    EXPECT_TRUE(QDir(target).isEmpty());
    ASSERT_TRUE(presenter.tap("好"));
    ASSERT_TRUE(waitFor([&] { return !completions.isEmpty(); }));
    EXPECT_EQ(completions, QStringList({"saveToFiles:no"}));
    pump();
}

// A file that cannot be copied says why, and leaves nothing behind: a
// source it may not read, a target folder it may not write.
TEST(SystemShare, CopyIntoFolderSaysWhyAFileCannotBeCopied) {
    struct Case {
        const char* what;
        // Each case takes away one permission and leaves the other side usable: mode 0000 on the
        // source file with a normal target, then a normal file with 0555, a target without write
        // permission. Both must end in the same message.
        int sourceMode;
        int targetMode;
    } cases[] = {{"unreadable source", 0000, 0755}, {"read-only target", 0644, 0555}};
    for (const Case& c : cases) {
        QTemporaryDir dir;
        writeFile(dir.filePath("src/a.txt"), "a");
        QDir().mkpath(dir.filePath("dst"));
        ::chmod(QFile::encodeName(dir.filePath("src/a.txt")).constData(), mode_t(c.sourceMode));
        ::chmod(QFile::encodeName(dir.filePath("dst")).constData(), mode_t(c.targetMode));
        fw::Error error;
        QStringList made;
        {
            // The hold covers the copy alone. The target's mode is put back right after this
            // block, before the folder is examined and cleaned up.
            testsupport::FolderPermissionsHold hold;
            made = CopyIntoFolder({dir.filePath("src/a.txt")}, dir.filePath("dst"), &error);
        }
        ::chmod(QFile::encodeName(dir.filePath("dst")).constData(), 0755);
        EXPECT_TRUE(made.isEmpty()) << c.what;
        EXPECT_EQ(error.message, QString("无法拷贝 a.txt：没有访问权限")) << c.what;
        EXPECT_TRUE(QDir(dir.filePath("dst")).isEmpty()) << c.what;
    }
    // What is copied keeps its bytes and its permission bits.
    QTemporaryDir dir;
    // The mode 0750 set below is not what a newly created file gets by default, so finding it on
    // the copy shows that the bits were carried over.
    writeFile(dir.filePath("src/run.sh"), "#!/bin/sh\n");
    ::chmod(QFile::encodeName(dir.filePath("src/run.sh")).constData(), 0750);
    QDir().mkpath(dir.filePath("dst"));
    fw::Error error;
    ASSERT_EQ(CopyIntoFolder({dir.filePath("src/run.sh")}, dir.filePath("dst"), &error).size(), 1) << error.message.toStdString();
    EXPECT_EQ(readFile(dir.filePath("dst/run.sh")), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("dst/run.sh")).constData(), &st), 0);
    // The mask drops the file type, which st_mode holds as well, and leaves the nine permission
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A folder that can be entered but not listed would come out empty: the
// save fails naming it, and nothing of the tree is left in the target.
TEST(SystemShare, CopyIntoFolderFailsOnAFolderItCannotList) {
    QTemporaryDir dir;
    writeFile(dir.filePath("src/tree/a.txt"), "a");
    writeFile(dir.filePath("src/tree/hidden/b.txt"), "b");
    QDir().mkpath(dir.filePath("dst"));
    // 0300 is write plus execute for the owner without read: paths through the folder work, but
    // its names cannot be listed.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("src/tree/hidden")).constData(), 0300), 0);
    fw::Error error;
    QStringList made;
    {
        // The hold lasts for the copy only. The folder gets 0755 back right afterwards, since the
        // temporary folder could not be removed if this part of it stayed unlistable.
        testsupport::FolderPermissionsHold hold;
        made = CopyIntoFolder({dir.filePath("src/tree")}, dir.filePath("dst"), &error);
    }
    ::chmod(QFile::encodeName(dir.filePath("src/tree/hidden")).constData(), 0755);
    EXPECT_TRUE(made.isEmpty()) << made.join(", ").toStdString();
    EXPECT_EQ(error.domain, "Holvane.Share");
    // Only the beginning is compared, which names the folder; the reason that follows it is left
    // open.
    EXPECT_TRUE(error.message.startsWith("无法读取文件夹“hidden”")) << error.message.toStdString();
    EXPECT_TRUE(QDir(dir.filePath("dst")).isEmpty());

    // Listed but not searchable: its entries cannot be read, and say so.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("src/tree/hidden")).constData(), 0644), 0);
    {
        testsupport::FolderPermissionsHold hold;
        made = CopyIntoFolder({dir.filePath("src/tree")}, dir.filePath("dst"), &error);
    }
    ::chmod(QFile::encodeName(dir.filePath("src/tree/hidden")).constData(), 0755);
    EXPECT_TRUE(made.isEmpty());
    // With 0644 the names can be listed but not reached, so this time the message names the file
    // and not the folder around it.
    EXPECT_EQ(error.message, QString("无法读取“b.txt”：没有访问权限"));
    EXPECT_TRUE(QDir(dir.filePath("dst")).isEmpty());
}

TEST(SystemSingleInstance, ArgumentsAndDesktopEntry) {
    QTemporaryDir dir;
    writeFile(dir.filePath("Demo.zip"), "zip");
    struct Case { QString arg; QString expected; };
    // A relative path is resolved against the folder passed as second argument, so both spellings
    // of Demo.zip give the same file URL. Options, files that do not exist and web addresses give
    // no URL, written here as an empty expectation.
    const Case cases[] = {
        {"holvane://ai", "holvane://ai"},
        {"lumbra://incoming?job=1", "lumbra://incoming?job=1"},
        {"Demo.zip", QUrl::fromLocalFile(dir.filePath("Demo.zip")).toString()},
        {dir.filePath("Demo.zip"), QUrl::fromLocalFile(dir.filePath("Demo.zip")).toString()},
        {"--self-test", ""},
        {"missing.zip", ""},
        {"https://example.invalid/", ""},
        // QUrl would lower-case the scheme and hide the difference; the
        // schemes are matched exactly as written, so this is no app URL.
        {"Holvane://ai", ""},
    };
    for (const Case& c : cases) {
        const QList<QUrl> urls = URLsFromArguments({c.arg}, dir.path());
        QStringList got;
        for (const QUrl& u : urls) got << u.toString();
        // Whole lists are compared, so an argument that gave more than one URL would fail too.
        EXPECT_EQ(got, c.expected.isEmpty() ? QStringList() : QStringList({c.expected})) << c.arg.toStdString();
    }

    const QString entry = DesktopEntry("/opt/fern wick/fernwick");
    // The path contains a space, so it has to be quoted in the Exec line or it would be read as
    // two arguments. %u is the place where the desktop puts the URL.
    EXPECT_TRUE(entry.contains("Exec=\"/opt/fern wick/fernwick\" %u\n"));
    EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/holvane;x-scheme-handler/lumbra;\n"));
    fw::Error error;
    // The apps folder does not exist yet, so installing has to create it. The file must then match
    // the generated text byte for byte.
    ASSERT_TRUE(InstallDesktopEntry("/usr/bin/fernwick", dir.filePath("apps"), &error));
    EXPECT_EQ(readFile(dir.filePath("apps/fernwick.desktop")), DesktopEntry("/usr/bin/fernwick").toUtf8());
}

TEST(SystemSingleInstance, SecondLaunchHandsItsUrlsToTheRunningOne) {
    // The process id in the name keeps test runs at the same time from meeting at one socket.
    const QString name = QStringLiteral("test-%1").arg(QCoreApplication::applicationPid());
    {
        // A socket file left by a crashed process does not block the start.
        SingleInstance stale(name);
        // This instance makes no claim and is used just for its path, where an ordinary empty file
        // now lies in the way of the real start.
        writeFile(stale.socketPath(), "");
    }
    SingleInstance primary(name);
    ASSERT_TRUE(primary.claim(QCoreApplication::arguments()));
    ASSERT_TRUE(primary.isPrimary());
    // The socket must give neither read nor write permission to the group or to others, so the
    // masked value has to be empty.
    EXPECT_EQ(QFileInfo(primary.socketPath()).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
    QList<QUrl> received;
    int activations = 0;
    QObject::connect(&primary, &SingleInstance::urlsReceived, [&](const QList<QUrl>& u) { received << u; });
    QObject::connect(&primary, &SingleInstance::activationRequested, [&] { ++activations; });

    QTemporaryDir dir;
    writeFile(dir.filePath("Tweak.deb"), "deb");
    QProcess second;
    // The second process starts in this folder, and Tweak.deb is passed as a relative name. It
    // must be resolved against the sender's working directory, as the primary runs in another one.
    second.setWorkingDirectory(dir.path());
    second.start(QCoreApplication::applicationFilePath(),
                 {"--second-launch", name, "holvane://ai", "--self-test", "Tweak.deb", "lumbra://incoming?job=7"});
    // The primary answers from this process's event loop, so the test has to keep that loop
    // running; blocking in waitForFinished would leave the second process without a reply. Both
    // its exit and the activation are awaited, as they may come in either order.
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning && activations == 1; }));
    EXPECT_EQ(second.exitCode(), 0);  // handed over, not started
    // Four arguments follow the name, but --self-test is no URL, so three arrive, in the order
    // given.
    ASSERT_EQ(received.size(), 3);
    EXPECT_EQ(received[0], QUrl("holvane://ai"));
    EXPECT_EQ(received[1], QUrl::fromLocalFile(dir.filePath("Tweak.deb")));
    EXPECT_EQ(received[2], QUrl("lumbra://incoming?job=7"));
}

TEST(SystemPickers, DefaultBackendShowsAFileDialogInsideTheSheet) {
    ui::RecordingPresenter presenter;
    QTemporaryDir dir;
    writeFile(dir.filePath("Tweak.xm"), "%hook SpringBoard\n%end\n");
    HostWindow shown;
    auto* host = shown.host;
    PickerRequest request;
    request.title = "选择压缩包 · ZIP / 7z / RAR / TAR";
    request.directory = dir.path();
    auto* picker = new DocumentPickerViewController(request);
    QStringList picked;
    picker->onPick = [&](const QStringList& p) { picked = p; };
    host->present(picker);
    pump();
    // Looked up among the children of the picker's view: finding it there shows that the dialog is
    // embedded in the sheet and not opened as a window of its own.
    auto* dialog = picker->view()->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisibleTo(&shown.window));
    ASSERT_TRUE(ui::saveScreenshot(&shown.window, QString(FERNWICK_BINARY_DIR) + "/screenshots/system-picker.png"));
    // The user types the name and confirms.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText("Tweak.xm");
    // Called by name through the meta-object because accept is protected in QFileDialog. The typed
    // name has no folder, so the picked path also shows that the dialog started in
    // request.directory.
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    ASSERT_TRUE(waitFor([&] { return !picked.isEmpty(); }));
    EXPECT_EQ(picked, QStringList({dir.filePath("Tweak.xm")}));
    EXPECT_EQ(host->presentedViewController(), nullptr);
}
