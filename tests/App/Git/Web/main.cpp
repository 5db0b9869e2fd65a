// Test entry of the web diff page: the web engine's process set-up, then a
// widget application with a private FERNWICK_HOME.
#include "Platform/WebKit/WebView.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    ::setenv("FERNWICK_HOME", home.path().toUtf8().constData(), 1);
    fw::web::WebView::prepareProcess();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
