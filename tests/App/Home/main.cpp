#include "Platform/Foundation/Dispatch.h"

#include <QApplication>

#include <gtest/gtest.h>

#include "tests/support/WebViewsUnderSanitizers.h"

int main(int argc, char** argv) {
    // Listing the cases (CTest's discovery) runs without the test
    // environment: never reach for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The activity framework publishes on its own timers; these tests only
    // check that the bridge reaches it, so keep its activities switched off.
    if (qEnvironmentVariableIsEmpty("FERNWICK_LIVE_ACTIVITIES")) qputenv("FERNWICK_LIVE_ACTIVITIES", "0");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
