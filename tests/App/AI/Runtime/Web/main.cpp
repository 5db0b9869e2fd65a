// Test entry of the run loop's browser cases: the web engine's process
// set-up (trusting the loopback servers' private certificates, which name
// only 127.0.0.1), then a widget application with a private FERNWICK_HOME.
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/WebKit/WebView.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The loopback servers write to clients that hang up on purpose.
    std::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    ::setenv("FERNWICK_HOME", home.path().toUtf8().constData(), 1);
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += flags.isEmpty() ? "--ignore-certificate-errors" : " --ignore-certificate-errors";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    qputenv("LUMBRA_PROVIDER_RESOURCES", QByteArray(FERNWICK_SOURCE_DIR "/Resources/Bundle/AIProviders"));
    fw::web::WebView::prepareProcess();
    QApplication app(argc, argv);
    hvai::HVAIInstallRunLoopServices();
    return RUN_ALL_TESTS();
}
