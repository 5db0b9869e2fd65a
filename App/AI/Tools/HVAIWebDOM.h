#pragma once
// Element-level access to one tab of the read-only browser: an observation
// lists the visible interactive elements with a single-use snapshot token;
// a click, typing or selection must present the latest token of the same
// address and passes a second check inside the page. Field values are never
// read; password, file and hidden inputs and controls of forms that do not
// use GET are never touched. Main thread only.
#include "Platform/Foundation/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fw::web {
class WebView;
}

namespace hvai {

inline const QString kWebDOMErrorDomain = QStringLiteral("Lumbra.WebDOM");

class HVAIWebDOM : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<QVariantMap> result, fw::Error error)>;
    HVAIWebDOM(fw::web::WebView* web, std::function<bool(const QUrl&)> validator);

    void invalidate();
    void observe(Completion completion);
    // "observe", "click", "type", "select", "screenshot".
    void perform(const QVariantMap& arguments, Completion completion);

private:
    bool usable() const;
    void interact(const QVariantMap& arguments, Completion completion);
    void screenshot(Completion completion);

    QPointer<fw::web::WebView> web_;
    std::function<bool(const QUrl&)> validator_;
    QString token_;
    QString url_;
    quint64 generation_ = 0;
    bool busy_ = false;
};

}  // namespace hvai
