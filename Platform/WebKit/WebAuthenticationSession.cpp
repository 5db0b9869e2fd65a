/*
 * Runs one sign-in in a window of its own and reports either the callback URL or an error. start()
 * builds the window and its web view and watches for the callback scheme on two routes, the
 * navigation policy and a scheme handler. Both queue finish() for a later turn, while closing the
 * window calls it directly; done_ lets just the first of these report.
 */
#include "Platform/WebKit/WebAuthenticationSession.h"

#include "Platform/WebKit/WebView.h"

#include <QCloseEvent>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace fw::web {

namespace {

// The sign-in window: closing it by hand counts as cancelling.
class SignInWindow final : public QWidget {
public:
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (onClose) {
            // Moved out first, because finish() clears onClose on this same window while the
            // function runs; the local copy keeps the closure alive and a second close event finds
            // nothing to call.
            auto close = std::move(onClose);
            onClose = nullptr;
            close();
        }
        QWidget::closeEvent(event);
    }
};

// Catches a server redirect to the callback scheme, which the engine hands
// to a scheme handler rather than to the navigation policy.
class CallbackHandler final : public QWebEngineUrlSchemeHandler {
public:
    CallbackHandler(QObject* parent, std::function<void(const QUrl&)> seen) : QWebEngineUrlSchemeHandler(parent), seen_(std::move(seen)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        seen_(url);
    }

private:
    std::function<void(const QUrl&)> seen_;
};

}  // namespace

WebAuthenticationSession::WebAuthenticationSession(QUrl url, QString callbackScheme, Completion completion)
    : url_(std::move(url)), scheme_(std::move(callbackScheme)), completion_(std::move(completion)), guard_(new QObject()) {}

WebAuthenticationSession::~WebAuthenticationSession() {
    // The session may be deleted by its own completion, possibly inside the window's close event,
    // so the window goes through deleteLater(). Deleting guard_ drops reports still queued on it.
    completion_ = nullptr;
    delete guard_;
    if (window_) {
        static_cast<SignInWindow*>(window_.data())->onClose = nullptr;
        window_->deleteLater();
    }
}

WebView* WebAuthenticationSession::webView() const { return view_; }
QWidget* WebAuthenticationSession::window() const { return window_; }

bool WebAuthenticationSession::start() {
    // One session runs once: after a report the hidden window still blocks a second start, and
    // after cancel() done_ does.
    if (window_ || done_ || !url_.isValid() || scheme_.isEmpty()) return false;
    const QString scheme = url_.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return false;
    auto* window = new SignInWindow();
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(url_.host());
    window->resize(480, 640);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new WebView(window);
    layout->addWidget(view);
    window_ = window;
    view_ = view;
    // Schemes compare in lower case, so a callback scheme given as MyApp matches a URL whose
    // scheme reads myapp.
    const QString callbackScheme = scheme_.toLower();
    view->decidePolicy = [this, callbackScheme](const NavigationAction& action) {
        if (action.url.scheme().toLower() != callbackScheme) return Policy::Allow;
        // Reported after the engine has finished deciding, never from
        // inside its navigation callback.
        const QUrl callback = action.url;
        QTimer::singleShot(0, guard_, [this, callback] { finish(callback, {}); });
        return Policy::Cancel;
    };
    view->onNewWindowRequest = [](const QUrl&) {};
    QPointer<QObject> guard(guard_);
    view->profile()->installUrlSchemeHandler(callbackScheme.toUtf8(), new CallbackHandler(view, [this, guard](const QUrl& callback) {
        QTimer::singleShot(0, guard, [this, callback] { finish(callback, {}); });
    }));
    window->onClose = [this] {
        finish({}, fw::Error(kErrorDomain, 1, QStringLiteral("用户取消了登录")));
    };
    window->show();
    view->load(url_);
    return true;
}

void WebAuthenticationSession::cancel() {
    // Set first, so a report already queued finds done_ and returns without calling anyone.
    done_ = true;
    completion_ = nullptr;
    if (window_) {
        static_cast<SignInWindow*>(window_.data())->onClose = nullptr;
        window_->close();
    }
}

void WebAuthenticationSession::finish(const QUrl& url, const fw::Error& error) {
    if (done_) return;
    done_ = true;
    if (window_) {
        static_cast<SignInWindow*>(window_.data())->onClose = nullptr;
        window_->hide();
    }
    // Called last from a local, since the completion may delete this session; no member is touched
    // afterwards.
    if (auto completion = std::move(completion_)) completion(url, error);
}

}  // namespace fw::web
