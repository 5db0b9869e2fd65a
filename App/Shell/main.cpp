// fernwick: the application's process entry.

#include "App/Shell/AppDelegate.h"
#include "App/Shell/HVScreenAwake.h"
#include "Platform/System/SingleInstance.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const bool selfTest = args.contains(QStringLiteral("--self-test")) || args.contains(QStringLiteral("--self-test-project"));
    if (!hasDisplay()) {
        if (!selfTest) {
            std::fprintf(stderr,
                         "fernwick: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). "
                         "Start it in a desktop session, or run the build self-test with --self-test-project.\n");
            return 2;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("fernwick"));
    QApplication::setOrganizationDomain(QStringLiteral("com.brantlow.holvane"));

    AppDelegate& delegate = AppDelegate::shared();
    delegate.arguments = args;
    delegate.didFinishLaunchingWithOptions();

    // One fernwick per user: a second launch hands its URLs to the first.
    // The self-test runs on its own (it may run beside the app).
    fw::sys::SingleInstance instance;
    if (!selfTest && !instance.claim(QCoreApplication::arguments())) return 0;
    HVRouteSecondLaunches(instance);

    QStringList urls;
    for (const QUrl& u : fw::sys::URLsFromArguments(args)) urls << u.toString(QUrl::FullyEncoded);
    LumbraSceneDelegate::shared().willConnect(urls);
    QTimer::singleShot(0, [] { LumbraSceneDelegate::shared().sceneDidBecomeActive(); });
    return app.exec();
}
