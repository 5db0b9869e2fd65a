/*
 * Wraps a Chromium page in a widget and puts the owner's decisions in front of its navigations,
 * requests, downloads and script messages. Navigations pass through WebPage to allowNavigation(),
 * and requests pass through FileGate, which applies the filter and then the file limit. A message
 * travels from the shim in the page's world as a DOM event to the bridge script, over the web
 * channel to MessageBridge, and on to deliver(). The profile comes from a shared Store or belongs
 * to the view alone, and must outlive the page. Once the destructor sets closing_, pending script
 * and snapshot callbacks answer with an error.
 */
#include "Platform/WebKit/WebView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <unistd.h>

namespace fw::web {

namespace {

const QString kDomain = QStringLiteral("WebKit");
// The bridge has a world apart from the page's, so page scripts cannot see its variables or the
// channel. Worlds do share the DOM, which is why the shim hands messages over as DOM events.
constexpr quint32 kBridgeWorld = QWebEngineScript::ApplicationWorld;
constexpr quint32 kIsolatedWorld = QWebEngineScript::UserWorld;
const QString kShimName = QStringLiteral("fw-message-handlers");
const QString kBridgeName = QStringLiteral("fw-message-bridge");

// Runs in a world of its own in every frame. The main frame forwards
// messages over the channel; sub-frames relay them to the main frame, which
// marks them as not coming from the main frame.
const char* kBridgeScript = R"JS(
(function () {
  var isMain = window === window.top;
  var queue = [], bridge = null;
  function send(name, body, main, href) {
    if (bridge) bridge.post(name, body, main, href); else queue.push([name, body, main, href]);
  }
  if (isMain) {
    if (typeof qt !== 'undefined' && qt.webChannelTransport) {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.fwBridge;
        for (var i = 0; i < queue.length; i++) bridge.post(queue[i][0], queue[i][1], queue[i][2], queue[i][3]);
        queue = [];
      });
    }
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (!d || typeof d !== 'object' || d.__fwScriptMessage !== 1) return;
      if (!e.source || e.source === window) return;
      var href = typeof d.href === 'string' ? d.href : '';
      var origin = '';
      try { origin = new URL(href).origin; } catch (x) {}
      // A frame names its own address; it must agree with the origin the
      // browser reports for it.
      if (origin !== e.origin) href = e.origin;
      send(String(d.name), String(d.body), false, href);
    }, true);
  }
  document.addEventListener('__fwScriptMessage', function (e) {
    var d;
    try { d = JSON.parse(e.detail); } catch (x) { return; }
    if (!d || typeof d.name !== 'string') return;
    if (isMain) send(d.name, String(d.body), true, location.href);
    else window.top.postMessage({ __fwScriptMessage: 1, name: d.name, body: String(d.body), href: location.href }, '*');
  }, true);
})();
)JS";

// Runs in the page's own world: the API pages call.
QString shimScript(const QStringList& names) {
    // JSON turns the names into a JavaScript array literal and does the quoting, so the names a
    // and b arrive as ["a","b"] in place of %1. Names already present are left alone, so running
    // the script twice on a page changes nothing.
    const QString list = QString::fromUtf8(QJsonDocument::fromVariant(names).toJson(QJsonDocument::Compact));
    return QStringLiteral(R"JS(
(function (names) {
  var w = window.webkit || (window.webkit = {});
  var handlers = w.messageHandlers || (w.messageHandlers = {});
  names.forEach(function (name) {
    if (handlers[name]) return;
    handlers[name] = Object.freeze({ postMessage: function postMessage(body) {
      var json = JSON.stringify(body === undefined ? null : body);
      if (json === undefined) json = 'null';
      document.dispatchEvent(new CustomEvent('__fwScriptMessage', { detail: JSON.stringify({ name: name, body: json }) }));
    } });
  });
})(%1);
)JS").arg(list);
}

QString readResource(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// Blocks file:// requests outside the folder a file load was granted.
class WebView::FileGate : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    // Canonical paths have links and .. resolved, so both sides of the later comparison are in one
    // form. An empty root, or one that does not exist, ends up empty and then no file URL passes.
    void setRoot(const QString& root, bool exactFile) {
        QMutexLocker lock(&mutex_);
        root_ = root.isEmpty() ? QString() : QFileInfo(root).canonicalFilePath();
        exact_ = exactFile;
    }
    void setFilter(std::function<bool(const RequestInfo&)> filter) {
        QMutexLocker lock(&mutex_);
        filter_ = std::move(filter);
    }
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        QMutexLocker lock(&mutex_);
        // The filter runs with mutex_ held, so it must not start a file load or set a new filter:
        // those take the same non-recursive mutex. A yes is not final, as file URLs still face the
        // root check below.
        if (filter_) {
            RequestInfo r;
            r.url = url;
            r.method = info.requestMethod();
            r.mainFrame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
            r.navigation = r.mainFrame || info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
            r.formSubmission = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeFormSubmitted;
            r.redirect = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeRedirect;
            if (!filter_(r)) {
                info.block(true);
                return;
            }
        }
        if (!url.isLocalFile()) return;
        const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
        bool allowed = false;
        // The added slash keeps sibling folders out: with root /srv/app, /srv/app/a.js passes and
        // /srv/app2/a.js does not. In exact mode just the one file passes. A missing file has an
        // empty canonical path and is blocked.
        if (!root_.isEmpty() && !path.isEmpty())
            allowed = exact_ ? path == root_ : (path == root_ || path.startsWith(root_ + QLatin1Char('/')));
        if (!allowed) info.block(true);
    }

private:
    QMutex mutex_;
    QString root_;
    bool exact_ = false;
    std::function<bool(const RequestInfo&)> filter_;
};

// Translates the engine's navigation callback into a NavigationAction and lets the view decide.
// The raw owner pointer holds because the view deletes the page in its own destructor.
class WebPage : public QWebEnginePage {
public:
    WebPage(QWebEngineProfile* profile, WebView* owner) : QWebEnginePage(profile, owner), owner_(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        NavigationAction a;
        a.url = url;
        a.mainFrame = isMainFrame;
        a.linkActivated = type == NavigationTypeLinkClicked;
        a.formSubmitted = type == NavigationTypeFormSubmitted;
        a.reload = type == NavigationTypeReload;
        a.backForward = type == NavigationTypeBackForward;
        a.redirect = type == NavigationTypeRedirect;
        return owner_->allowNavigation(a);
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    WebView* owner_;
};

// The object page messages arrive at: the bridge script calls post() over the web channel, which
// needs it invokable. The body is still JSON text here and is parsed in deliver().
class MessageBridge : public QObject {
    Q_OBJECT
public:
    explicit MessageBridge(WebView* owner) : QObject(owner), owner_(owner) {}
    Q_INVOKABLE void post(const QString& name, const QString& body, bool mainFrame, const QString& frameUrl) {
        owner_->deliver(name, body, mainFrame, frameUrl);
    }

private:
    WebView* owner_;
};

// Must run before the application object is created, because Qt reads the context-sharing
// attribute at that point and the engine takes its environment when it starts.
void WebView::prepareProcess() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Chromium's sandbox cannot start as root; everyone else keeps it.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // A machine without a graphics device counts as headless even when it has a display. The flag
    // is appended once, so existing flags of --foo become --foo --disable-gpu and a second call
    // changes nothing.
    const bool headless = qgetenv("QT_QPA_PLATFORM") == "offscreen" || !QDir(QStringLiteral("/dev/dri")).exists();
    if (headless && !flags.contains("--disable-gpu")) {
        flags += flags.isEmpty() ? "--disable-gpu" : " --disable-gpu";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

namespace {

// The store-wide check of a shared store: a worker that lives beside the
// pages (and so outside every page's filter) is never loaded.
class WorkerGate : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const auto type = info.resourceType();
        if (type == QWebEngineUrlRequestInfo::ResourceTypeServiceWorker || type == QWebEngineUrlRequestInfo::ResourceTypeSharedWorker)
            info.block(true);
    }
};

// The deleter waits for the event loop, since the last Store may be released inside a view's
// destructor. The gate is a child of the profile and goes with it.
WebView::Store MakeStore(QWebEngineProfile* profile) {
    profile->setUrlRequestInterceptor(new WorkerGate(profile));
    return WebView::Store(profile, [](QWebEngineProfile* p) { p->deleteLater(); });
}

}  // namespace

WebView::Store WebView::temporaryStore() {
    auto* profile = new QWebEngineProfile;  // no storage name: off the record
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    return MakeStore(profile);
}

WebView::Store WebView::persistentStore(const QString& name, const QString& folder) {
    // One profile per storage name for the whole process (the engine allows
    // no second one), kept until the process ends.
    static auto* stores = new std::map<QString, Store>;
    // The first call for a name fixes its folder: later calls return the existing profile and
    // ignore the folder argument. The map is never deleted, so no profile is torn down by static
    // destructors after the application object is gone.
    Store& store = (*stores)[name];
    if (!store) {
        QDir().mkpath(folder);
        auto* profile = new QWebEngineProfile(name);
        profile->setPersistentStoragePath(folder);
        profile->setCachePath(folder + QStringLiteral("/Cache"));
        profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
        store = MakeStore(profile);
    }
    return store;
}

void WebView::clearStore(const Store& store, std::function<void()> completion) {
    if (store) {
        store->cookieStore()->deleteAllCookies();
        store->clearHttpCache();
        store->clearAllVisitedLinks();
    }
    if (completion) QTimer::singleShot(0, qApp, std::move(completion));
}

QString WebView::storeFolder(const Store& store) {
    return store && !store->isOffTheRecord() ? store->persistentStoragePath() : QString();
}

WebView::WebView(QWidget* parent) : WebView(Store(), parent) {}

WebView::WebView(Store store, QWidget* parent) : QWidget(parent), store_(std::move(store)) {
    // With a shared store the gate sits on the page, so views of one store keep separate filters
    // and file grants; the profile's own slot already holds the WorkerGate. A private view puts
    // its gate on the profile itself.
    if (store_) {
        profile_ = store_.get();
        gate_ = new FileGate(this);
    } else {
        profile_ = new QWebEngineProfile(this);  // no storage name: off the record
        gate_ = new FileGate(profile_);
        profile_->setUrlRequestInterceptor(gate_);
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    }
    page_ = new WebPage(profile_, this);
    if (store_) page_->setUrlRequestInterceptor(gate_);
    // Window requests must reach us (to be reported and refused) rather than
    // die in the popup blocker.
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    bridge_ = new MessageBridge(this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("fwBridge"), bridge_);
    // The world must match the bridge script's, or qt.webChannelTransport is undefined there and
    // messages just pile up in its queue.
    page_->setWebChannel(channel_, kBridgeWorld);

    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // loading_ changes before each signal so that slots see the new state. A stopped load
        // resets it without a signal.
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            loading_ = true;
            emit loadStarted();
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            loading_ = false;
            emit loadFinished(info.url());
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            loading_ = false;
            // A failure that comes without a code is reported as -1, so a failed load never
            // carries code 0.
            emit loadFailed(info.url(), Error(kDomain, info.errorCode() ? info.errorCode() : -1,
                                              info.errorString().isEmpty() ? QStringLiteral("页面加载失败") : info.errorString(),
                                              {{QStringLiteral("url"), info.url().toString()}}));
            break;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            loading_ = false;
            break;
        }
    });
    connect(page_, &QWebEnginePage::loadProgress, this, [this](int p) { progress_ = p; });
    connect(page_, &QWebEnginePage::titleChanged, this, &WebView::titleChanged);
    connect(page_, &QWebEnginePage::urlChanged, this, &WebView::urlChanged);
    connect(page_, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        // Never opened; the owner may decide to load it itself.
        if (onNewWindowRequest) onNewWindowRequest(request.requestedUrl());
    });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                loading_ = false;
                const QString reason = status == QWebEnginePage::NormalTerminationStatus     ? QStringLiteral("normal")
                                       : status == QWebEnginePage::KilledTerminationStatus   ? QStringLiteral("killed")
                                       : status == QWebEnginePage::CrashedTerminationStatus  ? QStringLiteral("crashed")
                                                                                             : QStringLiteral("abnormal");
                emit processTerminated(QStringLiteral("%1 (%2)").arg(reason).arg(code));
            });
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
        // The profile signals every view that uses it. A download tied to another page is left for
        // that view, since cancelling here would end it for both.
        if (download->page() && download->page() != page_) return;  // another view of a shared store
        NavigationAction a;
        a.url = download->url();
        a.download = true;
        a.suggestedFileName = download->suggestedFileName();
        // Downloads are refused unless a folder is set and the policy says yes, the reverse of
        // navigations, which pass when no policy is set.
        const bool allowed = !downloadDirectory.isEmpty() && decidePolicy && decidePolicy(a) == Policy::Allow;
        if (!allowed) {
            download->cancel();
            return;
        }
        download->setDownloadDirectory(downloadDirectory);
        download->accept();
    });

    // Injected at document creation in every frame, so its listeners exist before page scripts can
    // post. qwebchannel.js comes first in the source because the bridge uses QWebChannel from it.
    QWebEngineScript bridgeScript;
    bridgeScript.setName(kBridgeName);
    bridgeScript.setWorldId(kBridgeWorld);
    bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridgeScript.setRunsOnSubFrames(true);
    bridgeScript.setSourceCode(readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QString::fromLatin1(kBridgeScript));
    page_->scripts().insert(bridgeScript);
}

WebView::~WebView() {
    // The page must go before its profile. Deleting it answers the scripts
    // still running, from inside this destructor.
    closing_ = true;
    // The view lets go of the page before it is deleted. Ordinary child cleanup runs later and, in
    // a private view, could take the profile before the page.
    view_->setPage(nullptr);
    delete page_;
    page_ = nullptr;
}

bool WebView::allowNavigation(const NavigationAction& action) {
    if (!decidePolicy) return true;
    return decidePolicy(action) == Policy::Allow;
}

void WebView::load(const QUrl& url) {
    // Only this one file becomes readable; images or scripts beside it need loadFileUrl() with
    // their folder.
    if (url.isLocalFile()) gate_->setRoot(url.toLocalFile(), true);
    page_->load(url);
}

void WebView::loadHtml(const QString& html, const QUrl& baseUrl) {
    // The base URL's folder is opened so relative links work: a base of /a/b/index.html grants
    // /a/b and everything under it.
    if (baseUrl.isLocalFile()) gate_->setRoot(QFileInfo(baseUrl.toLocalFile()).absolutePath(), false);
    page_->setHtml(html, baseUrl);
}

void WebView::loadFileUrl(const QUrl& file, const QString& readAccessFolder) {
    // The grant comes before the load, because the gate checks the page's own request too. An
    // empty folder would block even the file itself.
    gate_->setRoot(readAccessFolder, false);
    page_->load(file);
}

void WebView::setRequestFilter(std::function<bool(const RequestInfo&)> filter) { gate_->setFilter(std::move(filter)); }

void WebView::stop() { page_->triggerAction(QWebEnginePage::Stop); }
void WebView::reload() { page_->triggerAction(QWebEnginePage::Reload); }
bool WebView::canGoBack() const { return page_->action(QWebEnginePage::Back)->isEnabled(); }
void WebView::goBack() { page_->triggerAction(QWebEnginePage::Back); }
bool WebView::canGoForward() const { return page_->action(QWebEnginePage::Forward)->isEnabled(); }
void WebView::goForward() { page_->triggerAction(QWebEnginePage::Forward); }
QUrl WebView::url() const { return page_->url(); }
QString WebView::title() const { return page_->title(); }

// Exceptions come back as data: the script 1 + 1 returns 2, while throw new Error('x') returns an
// object whose __fwError is Error: x, which becomes an Error with code 1. The source sits inside a
// block, so its let and const names are gone after the call. A script's own result must not carry
// a __fwError key, which would be taken for a failure.
void WebView::evaluateJavaScript(const QString& source, std::function<void(QVariant, Error)> completion, World world) {
    // The completion value of a try statement is that of its block, so the
    // script's own value comes back, or the error object of the catch.
    const QString wrapped = QStringLiteral("try {\n") + source +
                            QStringLiteral("\n} catch (e) { ({ __fwError: (e && e.name) ? e.name + ': ' + e.message : String(e) }) }");
    QPointer<WebView> self(this);
    page_->runJavaScript(wrapped, world == World::Page ? quint32(QWebEngineScript::MainWorld) : kIsolatedWorld,
                         [self, completion](const QVariant& v) {
                             if (!completion) return;
                             // While the destructor is still running the weak pointer is not yet
                             // null, so closing_ covers that stretch.
                             if (!self || self->closing_) {
                                 // Told on the next turn, once the view is
                                 // gone, never from inside its teardown.
                                 QTimer::singleShot(0, qApp, [completion] {
                                     completion(QVariant(), Error(kDomain, 2, QStringLiteral("页面已关闭")));
                                 });
                                 return;
                             }
                             const QVariantMap m = v.toMap();
                             if (v.typeId() == QMetaType::QVariantMap && m.contains(QStringLiteral("__fwError"))) {
                                 completion(QVariant(), Error(kDomain, 1, m.value(QStringLiteral("__fwError")).toString()));
                                 return;
                             }
                             completion(v, Error());
                         });
}

// Rebuilds the one shim from all current names rather than adding a script per handler. Removing
// the last handler leaves no shim for later pages.
void WebView::installMessageScripts() {
    QWebEngineScriptCollection& scripts = page_->scripts();
    for (const QWebEngineScript& s : scripts.find(kShimName)) scripts.remove(s);
    QStringList names;
    for (const auto& [name, handler] : handlers_) names << name;
    if (names.isEmpty()) return;
    QWebEngineScript shim;
    shim.setName(kShimName);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setRunsOnSubFrames(true);
    shim.setSourceCode(shimScript(names));
    scripts.insert(shim);
    // The page on screen gets the new names now (main frame only).
    page_->runJavaScript(shimScript(names), QWebEngineScript::MainWorld);
}

void WebView::addScriptMessageHandler(const QString& name, std::function<void(const ScriptMessage&)> handler) {
    if (name.isEmpty()) return;
    // Adding a name again replaces its handler; the object a loaded page holds carries just the
    // name and keeps working.
    handlers_[name] = std::move(handler);
    installMessageScripts();
}

void WebView::removeScriptMessageHandler(const QString& name) {
    // A page already loaded keeps its JavaScript object, but deliver() finds no handler and drops
    // what it posts.
    handlers_.erase(name);
    installMessageScripts();
}

void WebView::deliver(const QString& name, const QString& bodyJson, bool mainFrame, const QString& frameUrl) {
    auto it = handlers_.find(name);
    if (it == handlers_.end() || !it->second) return;
    ScriptMessage m;
    m.name = name;
    // Wrapped so that fragments (strings, numbers) parse too.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + bodyJson.toUtf8() + "]");
    // A posted string hi arrives as "hi" with its quotes, is parsed as ["hi"] and comes out as hi.
    // Text that does not parse still reaches the handler, with an invalid body.
    m.body = doc.isArray() && !doc.array().isEmpty() ? doc.array().first().toVariant() : QVariant();
    m.mainFrame = mainFrame;
    m.frameUrl = QUrl(frameUrl);
    auto handler = it->second;  // the handler may remove itself
    handler(m);
}

void WebView::addUserScript(const QString& source, bool atDocumentStart, bool mainFrameOnly, World world) {
    QWebEngineScript s;
    // The counter keeps names distinct and apart from the shim's, which installMessageScripts()
    // removes by name.
    s.setName(QStringLiteral("fw-user-%1").arg(++scriptCounter_));
    s.setWorldId(world == World::Page ? quint32(QWebEngineScript::MainWorld) : kIsolatedWorld);
    // The script takes effect from the next document on; unlike the message shim, it is not run in
    // the page on screen.
    s.setInjectionPoint(atDocumentStart ? QWebEngineScript::DocumentCreation : QWebEngineScript::DocumentReady);
    s.setRunsOnSubFrames(!mainFrameOnly);
    s.setSourceCode(source);
    page_->scripts().insert(s);
}

void WebView::setCookie(const QNetworkCookie& cookie, const QUrl& origin) { profile_->cookieStore()->setCookie(cookie, origin); }

void WebView::takeSnapshot(std::function<void(QImage, Error)> completion) {
    QPointer<WebView> self(this);
    // After the current frame has been composited. A view closed meanwhile
    // still answers, as a script would.
    QTimer::singleShot(0, qApp, [self, completion] {
        if (!completion) return;
        if (!self || self->closing_) {
            completion(QImage(), Error(kDomain, 2, QStringLiteral("页面已关闭")));
            return;
        }
        // grab() paints the widget as it is, so the image covers the visible area and not the full
        // length of the page.
        const QImage image = self->view_->grab().toImage();
        if (image.isNull() || image.width() == 0)
            completion(QImage(), Error(kDomain, 2, QStringLiteral("无法生成网页快照")));
        else
            completion(image, Error());
    });
}

}  // namespace fw::web

#include "WebView.moc"
