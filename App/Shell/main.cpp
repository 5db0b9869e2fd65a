// fernwick: the application's process entry.

#include "App/Shell/AppDelegate.h"
#include "App/Shell/HVScreenAwake.h"
#include "App/Shell/SelfTestRoot.h"
#include "Platform/System/SingleInstance.h"
#include "Platform/WebKit/WebView.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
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
    const bool display = hasDisplay();
    if (!display) {
        if (!selfTest) {
            std::fprintf(stderr,
                         "fernwick: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). "
                         "Start it in a desktop session, or run the build self-test with --self-test-project.\n");
            return 2;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    // Web views (terminal, diff viewer, browser) need their engine's
    // process settings before the application object exists.
    fw::web::WebView::prepareProcess();
    // Peers that go away mid-write (remote access, TLS alerts, tool pipes)
    // must give write errors, not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("fernwick"));
    QApplication::setOrganizationDomain(QStringLiteral("com.brantlow.holvane"));

    AppDelegate& delegate = AppDelegate::shared();
    delegate.arguments = args;
    const bool headless = !display || qgetenv("QT_QPA_PLATFORM") == "offscreen";
    delegate.selfTestRoot = [args, headless] { return HVSelfTestRoot(args, headless); };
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
