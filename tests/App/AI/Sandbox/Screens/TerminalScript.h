#pragma once
// Reading and typing into the web terminal page of a test.

#include "Platform/WebKit/WebView.h"

#include <QJsonDocument>

#include "tests/support/Spin.h"

// Runs a script in the page and waits for its value.
inline QVariant Eval(fw::web::WebView* web, const QString& script) {
    QVariant value;
    bool done = false;
    web->evaluateJavaScript(script, [&](QVariant v, fw::Error) {
        value = std::move(v);
        done = true;
    });
    SpinUntil([&] { return done; }, 5000);
    return value;
}

// The terminal's whole buffer (scrollback and screen) as text.
inline QString Screen(fw::web::WebView* web) {
    return Eval(web, "(function(){var b=terminal.buffer.active,o=[];for(var i=0;i<b.length;i++)"
                     "o.push(b.getLine(i).translateToString(true));return o.join('\\n');})()")
        .toString();
}

// Types text into the terminal as the keyboard would.
inline void Type(fw::web::WebView* web, const QString& text) {
    const QString json = QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact));
    Eval(web, QStringLiteral("terminal.input(%1[0], true)").arg(json));
}
