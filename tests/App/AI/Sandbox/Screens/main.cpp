// Test entry of the web terminal page: the web engine's process set-up,
// then a widget application whose event loop is the main queue.
#include "Platform/WebKit/WebView.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    fw::web::WebView::prepareProcess();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
