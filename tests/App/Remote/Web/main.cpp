// Test entry of the browser app: a private FERNWICK_HOME, the web engine's
// process set-up (accepting the service's self-signed certificate; the
// service tests check what it serves by its fingerprint), then a widget application.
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
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + " --ignore-certificate-errors");
    fw::web::WebView::prepareProcess();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
