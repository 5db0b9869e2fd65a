// Test entry: a Qt application whose event loop is the main queue. The
// guest environment lives in the test program's own FERNWICK_HOME (set by
// CTest), so it is unpacked once and shared by the cases.

#include <QApplication>

#include <gtest/gtest.h>

// A later launch of the app, started by a case that needs more than one
// first boot (HVAIZIVEnvironmentTest.cpp).
int ZIVLaunchProbe();

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("FW_ZIV_LAUNCH")) return ZIVLaunchProbe();
    return RUN_ALL_TESTS();
}
