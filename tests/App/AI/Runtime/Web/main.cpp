// Test entry of the run loop's browser cases: the web engine's process
// set-up (trusting the loopback servers' private certificates, which name
// only 127.0.0.1), then a widget application with a private FERNWICK_HOME.
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "tests/support/WebTestProcess.h"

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
    qputenv("LUMBRA_PROVIDER_RESOURCES", QByteArray(FERNWICK_SOURCE_DIR "/Resources/Bundle/AIProviders"));
    if (!testsupport::PrepareWebTestProcess(home)) return 2;
    QApplication app(argc, argv);
    hvai::HVAIInstallRunLoopServices();
    return RUN_ALL_TESTS();
}
