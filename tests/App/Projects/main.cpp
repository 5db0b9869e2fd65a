// Test entry: runs the cases the way the app runs, inside a Qt application
// (a widget application: the import screens are tested here too)
// (which sets the process locale to UTF-8, as archive names need), with a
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
    // Listing the cases (CTest's discovery) runs without the test
    // environment: never reach for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
