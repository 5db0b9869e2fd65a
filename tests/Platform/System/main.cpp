// System stand-in tests run offscreen with a private runtime folder and
// container. The binary doubles as the "second launch" of the
// single-instance test (`--second-launch <name> <arguments...>`) and the
// session-bus clients (`--dbus-child <address>`, with an application
// object, and `--dbus-child-without-application <address>`).
#include "Platform/System/SingleInstance.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int runDBusChild(int argc, char** argv);
int runDBusChildWithoutApplication(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc >= 3 && QByteArray(argv[1]) == "--dbus-child") return runDBusChild(argc, argv);
    if (argc >= 3 && QByteArray(argv[1]) == "--dbus-child-without-application") return runDBusChildWithoutApplication(argc, argv);
    if (argc >= 3 && QByteArray(argv[1]) == "--second-launch") {
        QCoreApplication app(argc, argv);
        QStringList args = app.arguments();
        const QString name = args.value(2);
        args.remove(1, 2);  // what a real launch would have seen
        fw::sys::SingleInstance instance(name);
        return instance.claim(args) ? 3 : 0;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    // No desktop services here: notifications and screen-awake are recorded.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.path().toUtf8() + "/no-bus");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
