#pragma once
// fw::web::WebAuthenticationSession: a sign-in page in a browser window of
// its own, in the shape of ASWebAuthenticationSession. It opens the URL in
// a web view with a private (off-the-record) profile, watches every
// navigation, and when one goes to the callback scheme it stops there and
// reports that URL once. Closing the window reports a cancellation error
// (domain kErrorDomain, code 1). cancel() closes the window without a
// report. Main thread only.

#include "Platform/Foundation/Error.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QObject;
class QWidget;

namespace fw::web {

class WebView;

class WebAuthenticationSession {
public:
    static inline const QString kErrorDomain = QStringLiteral("com.apple.AuthenticationServices.WebAuthenticationSession");
    using Completion = std::function<void(const QUrl& callback, const fw::Error& error)>;

    WebAuthenticationSession(QUrl url, QString callbackScheme, Completion completion);
    ~WebAuthenticationSession();
    WebAuthenticationSession(const WebAuthenticationSession&) = delete;
    WebAuthenticationSession& operator=(const WebAuthenticationSession&) = delete;

    // Shows the window and starts loading; false when it cannot start.
    bool start();
    void cancel();

    // The page's web view while the window is open (tests drive it).
    WebView* webView() const;
    QWidget* window() const;

private:
    void finish(const QUrl& url, const fw::Error& error);

    QUrl url_;
    QString scheme_;
    Completion completion_;
    QObject* guard_ = nullptr;  // context of queued reports; goes with the session
    QPointer<QWidget> window_;
    QPointer<WebView> view_;
    bool done_ = false;
};

}  // namespace fw::web
