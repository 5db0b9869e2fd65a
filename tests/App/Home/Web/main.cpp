// Test entry of the update website page: a private FERNWICK_HOME, the web
// engine's process set-up (trusting the loopback server's private
// certificate), then a widget application.

#include "tests/support/WebTestProcess.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!testsupport::PrepareWebTestProcess(home)) return 2;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
