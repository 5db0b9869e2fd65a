// fernwick: the application's process entry.

#include "App/Shell/AppDelegate.h"
#include "App/Shell/HVScreenAwake.h"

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

    QStringList urls;
    for (const QString& a : args)
        if (!a.startsWith(QLatin1String("--"))) urls << HVURLFromArgument(a);
    LumbraSceneDelegate::shared().willConnect(urls);
    QTimer::singleShot(0, [] { LumbraSceneDelegate::shared().sceneDidBecomeActive(); });
    return app.exec();
}
