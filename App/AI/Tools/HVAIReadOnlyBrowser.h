#pragma once
// The agent's visible, session-scoped browser: up to eight tabs per AI
// session, each one web view confined to public HTTPS pages read with GET.
// Read-only is enforced where requests leave the page: every request (the
// document, frames, sub-resources, XHR, fetch, beacons and each redirect
// hop) passes a filter that refuses any method but GET and HEAD, form
// submissions, every scheme but https and every address the web guard
// refuses; a page script cannot undo that. Main thread only.
#include "Platform/Foundation/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QWebEngineProfile;

namespace fw::web {
class WebView;
struct NavigationAction;
enum class Policy;
}

namespace hvai {

class HVAIWebDOM;
inline const QString kBrowserTabChangedNotification = QStringLiteral("LumbraBrowserTabChanged");

class HVAIReadOnlyBrowser : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<QVariantMap> result, fw::Error error)>;

    // ---- sessions and tabs (main thread). Every session's browsers go when
    // the application quits (the web engine goes with it); none is made
    // after that.
    static HVAIReadOnlyBrowser* browserForSession(const QString& sessionID);
    static bool AIBlockedForSession(const QString& sessionID);
    static bool newTabForSession(const QString& sessionID);
    static QVariantList tabsForSession(const QString& sessionID);
    static bool selectTab(const QString& tabID, const QString& sessionID);
    static void closeTab(const QString& tabID, const QString& sessionID);
    static bool setManualLogin(bool on, const QString& sessionID);
    static void clearSession(const QString& sessionID, std::function<void()> completion = {});
    // Whether the session keeps its website data (logins) in a store of its
    // own on disk, shared by its tabs, instead of a temporary one per tab.
    // Takes effect for tabs made afterwards.
    static QString BrowserPreference(const QString& sessionID);
    static bool persistsSession(const QString& sessionID);
    static void setPersistsSession(bool persist, const QString& sessionID);
    // The run loops of a session hold it while they live; when the last one
    // goes, the session has ended and its tabs (web views) leave the table,
    // which holds at most 16 sessions. Logins kept on disk stay.
    static void retainSession(const QString& sessionID);
    static void releaseSession(const QString& sessionID);
    // Test seam: forget every session (and that the application quit).
    static void resetForTesting();

    // A tab on the given website data store, else on the session's store.
    HVAIReadOnlyBrowser(const QString& sessionID, bool manual, std::shared_ptr<QWebEngineProfile> store = {});
    ~HVAIReadOnlyBrowser() override;

    // The page record {title, url, text, links, readOnly, source}; an empty
    // address reads the current page.
    void read(const QString& address, Completion completion);
    // A web_browse call: navigate, current, back, forward, follow_link, scroll.
    void perform(const QVariantMap& arguments, Completion completion);
    void cancel();

    fw::web::WebView* webView() const { return view_; }
    bool manualLogin() const { return manual_; }
    const QString& ownerSession() const { return session_; }

    // Whether the filter lets a request through (exposed for tests).
    static bool AllowRequest(const QUrl& url, const QByteArray& method, bool formSubmission, bool manual);

private:
    void finish(std::optional<QVariantMap> result, fw::Error error);
    void extract(quint64 serial, bool final);
    void start(Completion completion);
    bool available(fw::Error* error) const;
    fw::web::Policy decide(const fw::web::NavigationAction& action);

    QString session_;
    bool manual_ = false;
    fw::web::WebView* view_ = nullptr;
    HVAIWebDOM* interaction_ = nullptr;  // owned by the web view
    Completion completion_;
    quint64 serial_ = 0;
    QString lastText_;
    int attempts_ = 0;
    bool awaitingLoad_ = false;
};

}  // namespace hvai
