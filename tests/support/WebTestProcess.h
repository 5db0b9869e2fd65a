#pragma once
// The web test programs' process set-up, made before their application
// starts: a private FERNWICK_HOME, and the web engine told to accept the
// loopback servers' private certificates (they name only 127.0.0.1; the
// tests check what is served by the certificate's fingerprint).

#include "Platform/WebKit/WebView.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <cstdlib>

namespace testsupport {

inline bool PrepareWebTestProcess(const QTemporaryDir& home) {
    if (!home.isValid()) return false;
    ::setenv("FERNWICK_HOME", home.path().toUtf8().constData(), 1);
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += flags.isEmpty() ? "--ignore-certificate-errors" : " --ignore-certificate-errors";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    fw::web::WebView::prepareProcess();
    return true;
}

}  // namespace testsupport
