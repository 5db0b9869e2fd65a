#include "Platform/Foundation/Dispatch.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The child tasks page needs widgets; listing the cases never reaches
    // for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
