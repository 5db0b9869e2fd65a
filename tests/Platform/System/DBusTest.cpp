// Screen-awake and desktop notifications over a real session bus: a private
// dbus-daemon, fake ScreenSaver and Notifications services on a thread of
// their own, and the code under test in a child process (the session bus
// connection of a process is made once, so the child gets a fresh one).

#include "Platform/System/Application.h"
#include "Platform/System/UserNotifications.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

using namespace fw::sys;

namespace {

// The fake services append from their own thread while the test reads from the main one, so both
// go through the mutex; get returns a copy that can be walked without the lock.
struct Calls {
    QMutex mutex;
    QStringList log;
    void add(const QString& s) {
        QMutexLocker l(&mutex);
        log << s;
    }
    QStringList get() {
        QMutexLocker l(&mutex);
        return log;
    }
};
Calls g_calls;

// The class info sets the D-Bus interface name, and Q_SCRIPTABLE marks the slots that
// ExportScriptableSlots puts on the bus.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public slots:
    Q_SCRIPTABLE uint Inhibit(const QString& app, const QString& reason) {
        g_calls.add(QStringLiteral("Inhibit %1 %2").arg(app, reason));
        // A fixed cookie, so the log can show that the same value comes back as "UnInhibit 77".
        return 77;
    }
    Q_SCRIPTABLE void UnInhibit(uint cookie) { g_calls.add(QStringLiteral("UnInhibit %1").arg(cookie)); }
    Q_SCRIPTABLE bool GetActive() { return true; }  // the session starts locked
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Incremented before use, so the first new notification gets 41, the id that the click further
    // down refers to.
    uint next = 40;
public slots:
    Q_SCRIPTABLE uint Notify(const QString& app, uint replaces, const QString&, const QString& summary, const QString& body,
                             const QStringList& actions, const QVariantMap&, int) {
        // A non-zero replaces keeps its id, as the desktop protocol does. The first call passes 0
        // and gets 41; the second passes 41, gets 41 again, and next stays at 41.
        const uint id = replaces ? replaces : ++next;
        g_calls.add(QStringLiteral("Notify %1 %2 %3 %4 %5 -> %6").arg(app).arg(replaces).arg(summary, body, actions.join(',')).arg(id));
        return id;
    }
};

// Spins short nested event loops of about 5 ms, so queued D-Bus signals reach the main thread
// between checks. The time limit is looked at only after pred was false, and passing it returns
// false.
bool waitFor(const std::function<bool()>& pred, int limitMs = 10000) {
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

// Stands in for the assertions in the child process: prints the failed condition and the calls
// logged so far, then returns 1. The parent shows that output with its own failure. It needs an
// enclosing function that returns int.
#define CHILD_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::printf("check failed: %s\n", #cond);                             \
            for (const QString& l : g_calls.get()) std::printf("  %s\n", qPrintable(l)); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

}  // namespace

// The child: runs against the bus at argv[2].
int runDBusChild(int argc, char** argv) {
    // Both variables are set before the application object exists and before the session bus is
    // first used, since Qt reads them at those points. The offscreen platform needs no display.
    qputenv("DBUS_SESSION_BUS_ADDRESS", argv[2]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The fakes live on this thread so that they can answer while the main thread is blocked in a
    // call to them.
    QThread serviceThread;
    serviceThread.start();
    FakeScreenSaver saver;
    FakeNotifications notifications;
    saver.moveToThread(&serviceThread);
    notifications.moveToThread(&serviceThread);
    // A separate named connection, so the fakes are another client of the daemon and calls from
    // the code under test really cross the bus.
    QDBusConnection services = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[2]), QStringLiteral("fake-services"));
    CHILD_CHECK(services.isConnected());
    CHILD_CHECK(services.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    CHILD_CHECK(services.registerService(QStringLiteral("org.freedesktop.Notifications")));
    CHILD_CHECK(services.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver, QDBusConnection::ExportScriptableSlots));
    CHILD_CHECK(services.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications, QDBusConnection::ExportScriptableSlots));

    Application& application = Application::shared();
    application.setIdleTimerDisabled(true);
    CHILD_CHECK(application.idleInhibitedBySystem());
    application.setIdleTimerDisabled(false);
    CHILD_CHECK(!application.idleInhibitedBySystem());

    // The locked session: read once, then followed through ActiveChanged.
    QList<bool> lockChanges;
    // Connected before watchSessionLock, so the change caused by the first read is heard too.
    QObject::connect(&application, &Application::sessionLockChanged, [&](bool locked) { lockChanges << locked; });
    application.watchSessionLock();
    CHILD_CHECK(application.isSessionLocked());
    for (bool active : {false, true, false}) {
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                          QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
        changed << active;
        CHILD_CHECK(services.send(changed));
        // Waiting after each signal ties every value to its own signal before the next one is
        // sent.
        CHILD_CHECK(waitFor([&] { return application.isSessionLocked() == active; }));
    }
    // The first true comes from GetActive, read when watching began; the other three come from the
    // loop.
    CHILD_CHECK((lockChanges == QList<bool>{true, false, true, false}));

    UserNotificationCenter& center = UserNotificationCenter::current();
    QVariantMap tapped;
    center.onResponse = [&](const NotificationResponse& r, std::function<void()> done) {
        tapped = r.request.userInfo;
        done();
    };
    // In the foreground nothing is shown.
    center.add({"ai-finished-S1", "AI 处理完成", "前台", true, "S1", {{"sessionID", "S1"}}});
    // From here on notifications go to the desktop. The one added before this must leave no Notify
    // entry in the log.
    application.setState(Application::State::Background);
    center.add({"ai-finished-S1", "AI 处理完成", "会话 · 回复和操作记录已保存", true, "S1", {{"sessionID", "S1"}}});
    // Same identifier as the one before, so it must replace desktop notification 41 and not open a
    // second one.
    center.add({"ai-finished-S1", "AI 任务需要查看", "记录已保存，可返回继续分析", true, "S1", {{"sessionID", "S1"}}});
    CHILD_CHECK(center.sentToDesktop("ai-finished-S1"));

    // The desktop reports a click on notification 41.
    QDBusMessage clicked = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // The signal carries the notification id and the action key; "default" is the key offered in
    // the logged action list "default,打开".
    clicked << uint(41) << QStringLiteral("default");
    CHILD_CHECK(services.send(clicked));
    CHILD_CHECK(waitFor([&] { return !tapped.isEmpty(); }));
    CHILD_CHECK(tapped.value("sessionID").toString() == "S1");

    // Compared as a whole and in order, so an extra, missing or reordered call fails the test as
    // well.
    const QStringList expected = {
        "Inhibit fernwick Lumbra 正在运行任务",
        "UnInhibit 77",
        "Notify fernwick 0 AI 处理完成 会话 · 回复和操作记录已保存 default,打开 -> 41",
        "Notify fernwick 41 AI 任务需要查看 记录已保存，可返回继续分析 default,打开 -> 41",
    };
    CHILD_CHECK(g_calls.get() == expected);
    // The thread must have ended before its QThread is destroyed on return, as Qt aborts on
    // destroying a running one.
    serviceThread.quit();
    serviceThread.wait();
    std::printf("dbus child ok\n");
    return 0;
}

// The child without an application object (as the agent's test programs
// run): screen-awake and notifications are recorded only, and no bus
// connection is made, whose thread would outlive the statics at exit.
int runDBusChildWithoutApplication(int, char** argv) {
    // The address is that of a working bus, so the checks below cannot pass merely because no bus
    // could be reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", argv[2]);
    Application& application = Application::shared();
    application.setIdleTimerDisabled(true);
    CHILD_CHECK(!application.idleInhibitedBySystem());
    application.setState(Application::State::Background);
    UserNotificationCenter::current().add({"ai-finished-S1", "AI 处理完成", "后台", true, "S1", {{"sessionID", "S1"}}});
    CHILD_CHECK(!UserNotificationCenter::current().sentToDesktop("ai-finished-S1"));
    application.setIdleTimerDisabled(false);
    QDir tasks(QStringLiteral("/proc/self/task"));
    // Each entry is one thread of this process, and comm holds its name. The kernel cuts names to
    // 15 characters, so a prefix is compared and not the full name.
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        CHILD_CHECK(comm.open(QIODevice::ReadOnly));
        CHILD_CHECK(!comm.readAll().startsWith("QDBus"));
    }
    std::printf("dbus child without application ok\n");
    return 0;
}

TEST(SystemDBus, ScreenAwakeAndDesktopNotificationsOverASessionBus) {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    QProcess bus;
    // Without a fork the daemon stays the direct child of this QProcess and can be terminated
    // below. Its address goes to standard output, where the first line is read.
    bus.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    // Each child runs against the bus and says it got through.
    for (const auto& [mode, ok] : {std::pair{"--dbus-child", "dbus child ok"},
                                   std::pair{"--dbus-child-without-application", "dbus child without application ok"}}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode), address});
        EXPECT_TRUE(child.waitForFinished(60000)) << mode;
        const QString out = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << mode << ": " << out.toStdString();
        EXPECT_TRUE(out.contains(QLatin1String(ok))) << mode << ": " << out.toStdString();
    }
    bus.terminate();
    bus.waitForFinished(5000);
}

#include "DBusTest.moc"
