// Test entry of the read-only browser: the web engine's process set-up
// (trusting the loopback servers' private certificates, which name only
// 127.0.0.1), then a widget application with a private FERNWICK_HOME.
// Run with --quit-with-browsers-open it is the app quitting instead.

#include "tests/support/WebTestProcess.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

int QuitWithBrowsersOpen();  // BrowserPageTest.cpp

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The loopback servers write over TLS to clients that hang up on purpose
    // (limits, cancels): a write to a closed socket must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir home;
    if (!testsupport::PrepareWebTestProcess(home)) return 2;
    QApplication app(argc, argv);
    // A case that needs the program to end as the app's does runs on its own.
    if (argc > 1 && std::strcmp(argv[1], "--quit-with-browsers-open") == 0) return QuitWithBrowsersOpen();
    return RUN_ALL_TESTS();
}
