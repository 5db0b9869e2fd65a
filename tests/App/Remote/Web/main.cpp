// Test entry of the browser app: a private FERNWICK_HOME, the web engine's
// process set-up (accepting the service's self-signed certificate; the
// service tests check what it serves by its fingerprint), then a widget application.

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
