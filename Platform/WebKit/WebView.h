#pragma once
// fw::web::WebView: a web view on QtWebEngine in the shape of WKWebView.
//
// * Every view has its own off-the-record profile: no cookies, cache or
//   storage are shared between views or kept on disk. `setCookie()` puts a
//   cookie into this view's store.
// * A view can instead work on a website data store (`WebView::Store`)
//   that several views share: a temporary one (`temporaryStore()`, kept as
//   long as a view uses it) or one persisted on disk under a name
//   (`persistentStore(name, folder)`, one per name for the process). Such a
//   view applies its request filter to its own page's requests; workers
//   that could outlive a page (service and shared workers) are refused by
//   the store itself, so nothing reaches the network past a view's filter.
// * Loading: `load(url)`, `loadHtml(html, baseUrl)`, `loadFileUrl(file,
//   readAccessFolder)` (file:// requests outside the folder, links
//   resolved, are blocked), `stop()`, `reload()`; `url()`, `isLoading()`,
//   `title()`. Signals `loadStarted`, `loadFinished(url)`,
//   `loadFailed(url, error)` (domain "WebKit"), `processTerminated(reason)`.
// * `decidePolicy(action)` is asked before every navigation (URL, main
//   frame or not, link activation) and before every download; Cancel stops
//   it, so a refused URL never loads. Downloads are cancelled unless the
//   policy allows them and `downloadDirectory` is set. Requests for new
//   windows (target=_blank, window.open) are refused and reported to
//   `onNewWindowRequest`.
// * `setRequestFilter(filter)` sees every request of the page (method,
//   URL, document or sub-resource, form submission, redirect hop) before it
//   is sent and can block it.
// * `evaluateJavaScript(source, completion, world)` runs a script in the
//   page's world or in an isolated world (which sees the DOM but none of
//   the page's globals) and hands its completion value (JSON-like types) or
//   the thrown error (code 1, "<Name>: <message>") to the completion, on
//   the main thread. `let`/`const` at the top of the script are local to it.
// * Script messages: `addScriptMessageHandler(name, handler)` defines
//   `window.webkit.messageHandlers.<name>.postMessage(body)` in every frame
//   of pages loaded afterwards (and in the current main frame at once). The
//   body arrives as a QVariant (JSON round trip) with the sending frame's
//   main-frame flag and URL. Delivery goes through QWebChannel in a world of
//   its own that page scripts cannot reach; sub-frames relay to the main
//   frame, so a sub-frame can never pass for the main frame.
// * `addUserScript(source, atDocumentStart, mainFrameOnly, world)`.
// * `takeSnapshot(completion)` renders the visible page into an image.
// * Call `WebView::prepareProcess()` before the QApplication is created:
//   it turns Chromium's sandbox off only when running as root (the sandbox
//   refuses to start as root) and disables the GPU when there is no display
//   that could drive it.

#include "Platform/Foundation/Error.h"

#include <QImage>
#include <QNetworkCookie>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace fw::web {

struct NavigationAction {
    QUrl url;
    bool mainFrame = true;
    bool linkActivated = false;
    bool download = false;
    bool redirect = false;
    bool formSubmitted = false;
    bool reload = false;
    bool backForward = false;
    QString suggestedFileName;  // downloads
};

// One request of the page as it is about to be sent: documents, frames,
// sub-resources, XHR and fetch calls, beacons and every redirect hop.
struct RequestInfo {
    QUrl url;
    QByteArray method;
    bool mainFrame = false;
    bool navigation = false;  // a main-frame or sub-frame document
    bool formSubmission = false;
    bool redirect = false;
};

enum class Policy { Allow, Cancel };
enum class World { Page, Isolated };

struct ScriptMessage {
    QString name;
    QVariant body;
    bool mainFrame = false;
    QUrl frameUrl;
};

class WebPage;
class MessageBridge;

class WebView : public QWidget {
    Q_OBJECT
public:
    using Store = std::shared_ptr<QWebEngineProfile>;

    explicit WebView(QWidget* parent = nullptr);
    explicit WebView(Store store, QWidget* parent = nullptr);
    ~WebView() override;

    static Store temporaryStore();
    static Store persistentStore(const QString& name, const QString& folder);
    // Asks the engine to remove every cookie and the cache of the store;
    // calls back on the main thread once asked (the engine removes them
    // after that, and it keeps a persisted store's local storage and
    // databases: see storeFolder).
    static void clearStore(const Store& store, std::function<void()> completion);
    // The folder a persisted store keeps its data in; empty for a
    // temporary store or none.
    static QString storeFolder(const Store& store);
    // The shared store of this view (none for a view with its own).
    const Store& store() const { return store_; }

    static void prepareProcess();

    void load(const QUrl& url);
    void loadHtml(const QString& html, const QUrl& baseUrl = {});
    void loadFileUrl(const QUrl& file, const QString& readAccessFolder);
    void stop();
    void reload();
    bool canGoBack() const;
    void goBack();
    bool canGoForward() const;
    void goForward();
    QUrl url() const;
    QString title() const;
    bool isLoading() const { return loading_; }
    int estimatedProgress() const { return progress_; }  // 0...100

    std::function<Policy(const NavigationAction&)> decidePolicy;
    std::function<void(const QUrl&)> onNewWindowRequest;
    QString downloadDirectory;
    // Asked on a network thread (it must be thread-safe and quick) for every
    // request the page makes, before it is sent; false blocks it. Unlike
    // decidePolicy, it also sees sub-resources, scripted requests and their
    // methods, so what a page script does cannot get past it.
    void setRequestFilter(std::function<bool(const RequestInfo&)> filter);

    void evaluateJavaScript(const QString& source, std::function<void(QVariant result, Error error)> completion,
                            World world = World::Page);

    void addScriptMessageHandler(const QString& name, std::function<void(const ScriptMessage&)> handler);
    void removeScriptMessageHandler(const QString& name);
    void addUserScript(const QString& source, bool atDocumentStart, bool mainFrameOnly, World world = World::Page);

    void setCookie(const QNetworkCookie& cookie, const QUrl& origin = {});

    void takeSnapshot(std::function<void(QImage image, Error error)> completion);

    QWebEngineView* engineView() const { return view_; }
    QWebEngineProfile* profile() const { return profile_; }

signals:
    void loadStarted();
    void loadFinished(const QUrl& url);
    void loadFailed(const QUrl& url, const fw::Error& error);
    void processTerminated(const QString& reason);
    void titleChanged(const QString& title);
    void urlChanged(const QUrl& url);

private:
    friend class WebPage;
    friend class MessageBridge;
    void installMessageScripts();
    void deliver(const QString& name, const QString& bodyJson, bool mainFrame, const QString& frameUrl);
    bool allowNavigation(const NavigationAction& action);

    QWebEngineProfile* profile_ = nullptr;
    Store store_;
    WebPage* page_ = nullptr;
    bool closing_ = false;  // the page is being deleted with the view
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    MessageBridge* bridge_ = nullptr;
    class FileGate;
    FileGate* gate_ = nullptr;
    std::map<QString, std::function<void(const ScriptMessage&)>> handlers_;
    bool loading_ = false;
    int progress_ = 0;
    int scriptCounter_ = 0;
};

}  // namespace fw::web
