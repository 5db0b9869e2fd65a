// The build tests need an application object: the engine's end steps run on
// the main queue, which is the Qt event loop, and the self-test screen is a
// widget.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // A private container for every test of this program.
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
