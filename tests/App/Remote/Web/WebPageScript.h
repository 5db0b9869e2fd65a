#pragma once
// Runs a script in the web view's page and waits for its value.
#include "Platform/WebKit/WebView.h"

#include "tests/support/Spin.h"

#include <QVariant>

inline QVariant RunInPage(fw::web::WebView& view, const QString& source) {
    bool done = false;
    QVariant value;
    view.evaluateJavaScript(source, [&](QVariant result, fw::Error) {
        value = result;
        done = true;
    });
    SpinUntil([&] { return done; }, 20000);
    return value;
}
