// Test entry: a Qt application (the main queue is its event loop) with a
// private temporary FERNWICK_HOME so no test touches the user's data.

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    ::setenv("FERNWICK_HOME", home.path().toUtf8().constData(), 1);
    // The session list pages need widgets; listing the cases never reaches
    // for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("FERNWICK_LIVE_ACTIVITIES")) qputenv("FERNWICK_LIVE_ACTIVITIES", "0");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
