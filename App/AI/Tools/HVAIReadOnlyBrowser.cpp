/*
 * Keeps a table of browser tabs per session and lets the AI read and steer the active one, while
 * manual login or clearing locks it out. A tab is built either read-only or manual, and its
 * request filter, page script and navigation policy follow from that choice. An operation stores
 * one completion, waits for a load if needed, then samples the rendered text until it settles;
 * every outcome leaves through finish. A serial number raised at each start and cancel makes late
 * timers and script answers harmless. The table has no lock, and browserForSession asserts the
 * main thread.
 */
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIWebDOM.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"
#include "Platform/WebKit/WebView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <cmath>

namespace hvai {
namespace {

// The id outlives the browser: switching manual login replaces the browser object under the same
// id, so hold on to the id and not to the pointer.
struct Tab {
    QString id;
    std::unique_ptr<HVAIReadOnlyBrowser> browser;
};
// active holds the id of a tab, or is empty when there is none. manual and clearing each block the
// AI and the opening of tabs; clearing stays set from clearSession until its last store has
// answered.
struct SessionState {
    std::vector<Tab> tabs;
    QString active;
    bool manual = false;
    bool clearing = false;
};

// Allocated once and never freed, so no destructor runs at exit. Map nodes do not move, so a
// SessionState pointer stays good while other sessions are added.
std::map<QString, SessionState>& Sessions() {
    static auto* table = new std::map<QString, SessionState>;
    return *table;
}

// Set once the application has quit: its web engine goes with the
// application object, so no browser may be made after that.
bool& Quitted() {
    static bool quitted = false;
    return quitted;
}

// A web view torn down after the web engine faults, and the table above
// goes only after main has returned: every browser goes when the
// application quits, while the engine still lives. Watched once per
// application object, from its first browser on.
void ReleaseAtQuit() {
    // The pointer turns null when its application object dies, so a later application gets its own
    // connection, while repeated calls for the same one add none.
    static QPointer<QCoreApplication> watched;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || watched == app) return;
    watched = app;
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
        // Set before the teardown, so that a completion answered during it cannot open a new tab.
        Quitted() = true;
        // Out of the table first: a browser's cancel answers its caller,
        // which may ask the table again.
        std::map<QString, SessionState> gone;
        gone.swap(Sessions());
        gone.clear();
    });
}

QString Key(const QString& session) { return session.isEmpty() ? QStringLiteral("settings") : session; }

// Null means the session is unknown and create is false, or the table already holds 16 sessions. A
// known session is found even when the table is full.
SessionState* State(const QString& session, bool create) {
    auto& table = Sessions();
    const QString key = Key(session);
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    if (!create || table.size() >= 16) return nullptr;
    return &table[key];
}

// Posted through the main queue instead of directly, so observers see the table after the caller
// has finished changing it.
void Announce(const QString& session) {
    const QString key = Key(session);
    fw::DispatchQueue::main().async([key] { fw::NotificationCenter::defaultCenter().post(kBrowserTabChangedNotification, key); });
}

fw::Error Refusal(const char* message) { return HVAIError(480, QString::fromUtf8(message)); }

// Keyed like the session table: no id and an empty id are both the
// settings page's browser, so its tabs never split over two stores.
QString SessionFingerprint(const QString& session) { return HVAIAgentContext::fingerprint(Key(session)); }

// The engine keeps a persisted store's local storage and databases open
// for as long as the process lives, and has no call that empties them. So
// clearing a session that kept its logins moves it on to a fresh store (the
// next generation of its name) and marks the old store's folder; the next
// launch removes marked folders before it opens any store.
const QString kRetiredMark = QStringLiteral(".retired");

QString StoresFolder() { return fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/BrowserStores"); }

QString StoreGenerationKey(const QString& session) {
    return QStringLiteral("LumbraBrowserStoreGeneration-") + SessionFingerprint(session);
}

void RemoveRetiredStores() {
    static bool done = false;
    // Later calls return here although SessionStore calls this for every store it picks: a folder
    // marked during this run may still be open and has to wait.
    if (done) return;
    done = true;
    const QDir stores(StoresFolder());
    for (const QString& name : stores.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (QFileInfo::exists(stores.filePath(name) + QLatin1Char('/') + kRetiredMark)) QDir(stores.filePath(name)).removeRecursively();
}

// The website data store of a new tab: the session's own persisted store
// (named by a UUID derived from the session, and the generation it has
// reached) when the user chose to keep its logins, else a temporary store
// of the tab's own.
fw::web::WebView::Store SessionStore(const QString& session) {
    RemoveRetiredStores();
    if (!HVAIReadOnlyBrowser::persistsSession(session)) return fw::web::WebView::temporaryStore();
    // The 32 hex digits are cut 8-4-4-4-12. Generation 0 adds nothing, so the first store has the
    // bare name; after two clearings the name ends in "-2".
    const QString hex = SessionFingerprint(session).left(32);
    QString name = QStringLiteral("%1-%2-%3-%4-%5").arg(hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12));
    if (const qint64 generation = fw::Defaults::standard().integer(StoreGenerationKey(session)); generation > 0)
        name += QStringLiteral("-%1").arg(generation);
    return fw::web::WebView::persistentStore(name, StoresFolder() + QLatin1Char('/') + name);
}

// Leaves the session's persisted store behind for good (see above).
void RetireSessionStore(const QString& session, const QString& folder) {
    fw::Files::writeAtomically(folder + QLatin1Char('/') + kRetiredMark, QByteArray());
    auto& defaults = fw::Defaults::standard();
    defaults.set(StoreGenerationKey(session), defaults.integer(StoreGenerationKey(session)) + 1);
}

// Belt and braces inside the page; the request filter is what holds.
const char* kGuardScript = R"JS((function(){
  const refuse = () => new Error('Lumbra read-only browser');
  const ok = m => { m = String(m || 'GET').toUpperCase(); return m === 'GET' || m === 'HEAD'; };
  const f = window.fetch;
  if (f) window.fetch = function(input, init) {
    const m = (init && init.method) || (input && input.method) || 'GET';
    return ok(m) ? f.apply(this, arguments) : Promise.reject(refuse());
  };
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function(m) { if (!ok(m)) throw refuse(); return open.apply(this, arguments); };
  document.addEventListener('submit', e => {
    const form = e.target;
    const method = String(form.getAttribute('method') || 'get').toLowerCase();
    if (method !== 'get' || form.querySelector('input[type=password],input[type=file]')) { e.preventDefault(); e.stopImmediatePropagation(); }
  }, true);
  const disable = () => document.querySelectorAll('input[type=password],input[type=file],[contenteditable]').forEach(el => {
    el.setAttribute('disabled', 'disabled'); el.setAttribute('contenteditable', 'false'); });
  document.addEventListener('DOMContentLoaded', () => { disable(); new MutationObserver(disable).observe(document, {childList: true, subtree: true}); });
  if (navigator.sendBeacon) navigator.sendBeacon = () => false;
})();)JS";

// Shared by the extraction and by follow_link, so that both look for links under the same element.
const char* kRootScript = "(document.querySelector('main,article,[role=main]')||document.body)";

// Only http and https links use up an index: with a mailto link followed by two https links, the
// https ones are 0 and 1. The caps of 100 links, 160 characters a label and 60000 characters of
// text bound what reaches the caller.
QString ExtractScript() {
    return QStringLiteral(R"JS((function(){
  const root = %1;
  if (!root) return {title: document.title, url: location.href, text: '', links: [], readOnly: true, source: 'untrusted-rendered-web-content'};
  const links = [];
  for (const a of root.querySelectorAll('a[href]')) {
    if (links.length >= 100) break;
    if (!/^https?:/.test(a.href)) continue;
    links.push({index: links.length, text: (a.innerText || a.textContent || '').trim().slice(0, 160), url: a.href});
  }
  return {title: document.title, url: location.href, text: (root.innerText || '').slice(0, 60000), links: links,
          readOnly: true, source: 'untrusted-rendered-web-content'};
})())JS").arg(QString::fromLatin1(kRootScript));
}

}  // namespace

// The address rule holds in both modes; manual lifts only the limits on method and forms. An empty
// method counts as GET, so a plain POST is refused in read-only mode and passes in manual mode.
bool HVAIReadOnlyBrowser::AllowRequest(const QUrl& url, const QByteArray& method, bool formSubmission, bool manual) {
    if (!HVAIWebTools::validURL(url)) return false;
    if (manual) return true;
    const QByteArray m = method.toUpper();
    return (m.isEmpty() || m == "GET" || m == "HEAD") && !formSubmission;
}

// Opens the first tab on demand and falls back to the front tab if the active id matches none.
// Null means that the session table is full or no tab could be opened. The pointer is good only
// until the tab is closed, cleared or rebuilt by setManualLogin.
HVAIReadOnlyBrowser* HVAIReadOnlyBrowser::browserForSession(const QString& sessionID) {
    fw::AssertMainThread("Browser UI must run on main queue");
    SessionState* s = State(sessionID, true);
    if (!s) return nullptr;
    if (s->tabs.empty() && !newTabForSession(sessionID)) return nullptr;
    for (Tab& t : s->tabs)
        if (t.id == s->active) return t.browser.get();
    return s->tabs.front().browser.get();
}

// A session that gets no table entry counts as blocked. An answer of false therefore also promises
// that the entry exists, which is why selectTab and closeTab use State's result without a null
// check.
bool HVAIReadOnlyBrowser::AIBlockedForSession(const QString& sessionID) {
    SessionState* s = State(sessionID, true);
    return !s || s->manual || s->clearing;
}

bool HVAIReadOnlyBrowser::newTabForSession(const QString& sessionID) {
    SessionState* s = State(sessionID, true);
    // At most eight tabs a session. The flags matter to callers that want a new tab after a change
    // of mode: they must reset them first, as clearSession does.
    if (!s || s->tabs.size() >= 8 || s->manual || s->clearing || Quitted()) return false;
    ReleaseAtQuit();
    Tab t{fw::UUID::string(), std::make_unique<HVAIReadOnlyBrowser>(sessionID, false)};
    // Read before the move below, which empties the id in t.
    s->active = t.id;
    s->tabs.push_back(std::move(t));
    Announce(sessionID);
    return true;
}

QVariantList HVAIReadOnlyBrowser::tabsForSession(const QString& sessionID) {
    // Listing does not create a session: an unknown one gives an empty list and takes none of the
    // 16 places.
    SessionState* s = State(sessionID, false);
    QVariantList out;
    if (!s) return out;
    for (const Tab& t : s->tabs) {
        const QString title = t.browser->view_->title();
        out.append(QVariantMap{{"id", t.id},
                               {"title", title.isEmpty() ? QStringLiteral("新标签") : title},
                               {"url", t.browser->view_->url().isEmpty() ? QString() : t.browser->view_->url().toString(QUrl::FullyEncoded)},
                               {"active", t.id == s->active}});
    }
    return out;
}

bool HVAIReadOnlyBrowser::selectTab(const QString& tabID, const QString& sessionID) {
    if (AIBlockedForSession(sessionID)) return false;
    SessionState* s = State(sessionID, false);
    for (const Tab& t : s->tabs)
        if (t.id == tabID) {
            s->active = tabID;
            Announce(sessionID);
            return true;
        }
    return false;
}

void HVAIReadOnlyBrowser::closeTab(const QString& tabID, const QString& sessionID) {
    if (AIBlockedForSession(sessionID)) return;
    SessionState* s = State(sessionID, false);
    for (auto it = s->tabs.begin(); it != s->tabs.end(); ++it)
        if (it->id == tabID) {
            // Answers a waiting caller while the tab is still in the table; the erase then
            // destroys the browser.
            it->browser->cancel();
            s->tabs.erase(it);
            break;
        }
    // The front tab takes over only when the active one was closed. Closing the last tab opens an
    // empty one in its place.
    if (s->active == tabID) s->active = s->tabs.empty() ? QString() : s->tabs.front().id;
    if (s->tabs.empty()) newTabForSession(sessionID);
    Announce(sessionID);
}

// Manual mode is fixed when a browser is built, in its script, filter and policy, so switching it
// rebuilds every tab. Only the active tab becomes manual, yet the flag blocks the AI for the whole
// session. Returns false during a clearing, whose tabs are about to go.
bool HVAIReadOnlyBrowser::setManualLogin(bool on, const QString& sessionID) {
    SessionState* s = State(sessionID, true);
    if (!s || s->clearing) return false;
    for (Tab& t : s->tabs) t.browser->cancel();
    s->manual = on;
    for (Tab& t : s->tabs) {
        // The same store: what the user logged into stays.
        const QUrl url = t.browser->view_->url();
        // This copy keeps the store alive across the exchange. Of the old view only the store and
        // the address are carried over, and the address is loaded again.
        const auto store = t.browser->view_->store();
        t.browser = std::make_unique<HVAIReadOnlyBrowser>(sessionID, on && t.id == s->active, store);
        if (!url.isEmpty()) t.browser->view_->load(url);
    }
    Announce(sessionID);
    return true;
}

void HVAIReadOnlyBrowser::clearSession(const QString& sessionID, std::function<void()> completion) {
    SessionState* s = State(sessionID, true);
    // A second call during a clearing is answered at once and does not wait for the first to end.
    if (!s || s->clearing) {
        if (completion) completion();
        return;
    }
    s->clearing = true;
    // Each tab's store loses its cookies and cache (a temporary store goes
    // with its last tab); a persisted one is left behind for a fresh one.
    auto pending = std::make_shared<int>(int(s->tabs.size()) + 1);
    auto finish = [sessionID, completion, pending] {
        if (--*pending > 0) return;
        // Looked up again because releaseSession may have removed the session in the meantime; the
        // completion runs either way. The flags are reset before newTabForSession, which refuses
        // while either is set.
        SessionState* st = State(sessionID, false);
        if (st) {
            st->tabs.clear();
            st->active.clear();
            st->manual = false;
            st->clearing = false;
            newTabForSession(sessionID);
        }
        if (completion) completion();
    };
    bool retired = false;
    for (Tab& t : s->tabs) {
        t.browser->cancel();
        const fw::web::WebView::Store& store = t.browser->view_->store();
        const QString folder = fw::web::WebView::storeFolder(store);
        // Tabs on the persisted store share one folder, so it is retired once: three such tabs
        // move the generation from 0 to 1, not to 3. A temporary store has no folder and is only
        // cleared.
        if (!folder.isEmpty() && !retired) {
            RetireSessionStore(sessionID, folder);
            retired = true;
        }
        fw::web::WebView::clearStore(store, finish);
    }
    // The extra share counted in pending. With three tabs it starts at 4: three store answers and
    // this one. It lets a session without tabs finish too, and keeps an early answer from emptying
    // the tab list while the loop still walks it.
    fw::DispatchQueue::main().async(finish);
}

QString HVAIReadOnlyBrowser::BrowserPreference(const QString& sessionID) {
    return QStringLiteral("LumbraBrowserPersist-") + SessionFingerprint(sessionID);
}

bool HVAIReadOnlyBrowser::persistsSession(const QString& sessionID) {
    return fw::Defaults::standard().boolean(BrowserPreference(sessionID));
}

// Takes effect when a store is next chosen for a new tab. Open tabs keep the store they were built
// with, also through a switch of manual login.
void HVAIReadOnlyBrowser::setPersistsSession(bool persist, const QString& sessionID) {
    fw::Defaults::standard().set(BrowserPreference(sessionID), persist);
}

namespace {
std::map<QString, int>& SessionHolds() {
    static auto* holds = new std::map<QString, int>;
    return *holds;
}
}  // namespace

// Holds are counted per session key, so two owners of the same session each retain and release it;
// the tabs go with the last release.
void HVAIReadOnlyBrowser::retainSession(const QString& sessionID) { ++SessionHolds()[Key(sessionID)]; }

void HVAIReadOnlyBrowser::releaseSession(const QString& sessionID) {
    const QString key = Key(sessionID);
    auto hold = SessionHolds().find(key);
    // A release without a matching retain does nothing, so the count never drops below zero and a
    // session nobody held is not closed here.
    if (hold == SessionHolds().end()) return;
    if (--hold->second > 0) return;
    SessionHolds().erase(hold);
    auto it = Sessions().find(key);
    if (it == Sessions().end()) return;
    // Out of the table first: a browser's cancel answers its caller, which
    // may ask the table again.
    SessionState gone = std::move(it->second);
    Sessions().erase(it);
    // Each waiting caller is answered before any browser of the session is destroyed. Stored
    // logins are not touched; only the tabs and the session's flags go.
    for (Tab& t : gone.tabs) t.browser->cancel();
    gone.tabs.clear();
    Announce(sessionID);
}

void HVAIReadOnlyBrowser::resetForTesting() {
    SessionHolds().clear();
    Sessions().clear();
    Quitted() = false;
}

// A null store means that the session's setting picks one; setManualLogin passes the old tab's
// store instead.
HVAIReadOnlyBrowser::HVAIReadOnlyBrowser(const QString& sessionID, bool manual, std::shared_ptr<QWebEngineProfile> store)
    : session_(sessionID), manual_(manual) {
    view_ = new fw::web::WebView(store ? std::move(store) : SessionStore(sessionID));
    view_->resize(800, 1000);
    // Laid out like a desktop-width window while no page shows it.
    view_->setAttribute(Qt::WA_DontShowOnScreen);
    view_->show();
    if (!manual) view_->addUserScript(QString::fromUtf8(kGuardScript), true, false);
    view_->setRequestFilter([manual](const fw::web::RequestInfo& r) {
        return AllowRequest(r.url, r.method, r.formSubmission, manual);
    });
    view_->decidePolicy = [this](const fw::web::NavigationAction& a) { return decide(a); };
    QPointer<HVAIReadOnlyBrowser> weak(this);
    // The closure asks for the session's block, the two switches, the application state and the
    // address on each call, so a change made after construction counts at once.
    interaction_ = new HVAIWebDOM(view_, [weak](const QUrl& url) {
        return weak && !AIBlockedForSession(weak->session_) && !weak->manual_ &&
               HVAIToolRegistry::enabled(QStringLiteral("browser")) && HVAIWebTools::enabled() &&
               fw::sys::Application::shared().state() == fw::sys::Application::State::Active && HVAIWebTools::validURL(url);
    });
    connect(view_, &fw::web::WebView::loadFinished, this, [this](const QUrl&) {
        // Only a load begun by read, back or forward is awaited. Loads the page starts by itself,
        // and signals that arrive after a cancel, end here.
        if (!awaitingLoad_) return;
        awaitingLoad_ = false;
        extract(serial_, false);
    });
    connect(view_, &fw::web::WebView::loadFailed, this, [this](const QUrl&, const fw::Error& e) {
        if (!awaitingLoad_) return;
        awaitingLoad_ = false;
        finish(std::nullopt, HVAIError(e.code, QStringLiteral("网页加载失败。")));
    });
    connect(view_, &fw::web::WebView::processTerminated, this, [this](const QString&) {
        // No test of awaitingLoad_ here: the process can also die during extraction, when that
        // flag is already false and the caller would otherwise wait for the timer. With no caller
        // waiting, finish has nobody to answer.
        finish(std::nullopt, Refusal("网页进程被系统结束，请重试或使用静态web_read。"));
    });
}

HVAIReadOnlyBrowser::~HVAIReadOnlyBrowser() {
    // Must come before the delete, since finish still asks the view whether it is loading.
    cancel();
    delete view_;
}

fw::web::Policy HVAIReadOnlyBrowser::decide(const fw::web::NavigationAction& a) {
    // Done before the verdict, so even a main-frame navigation that is then refused invalidates
    // the interaction state.
    if (a.mainFrame && interaction_) interaction_->invalidate();
    fw::Error reason;
    bool allow = !a.download && HVAIWebTools::validURL(a.url, &reason) && (manual_ || !a.formSubmitted);
    if (allow && !manual_) {
        const QString path = a.url.path().toLower();
        // A substring match on the lower-cased path: "/user/Login/help" is refused and so is
        // "/loginhistory". Host and query are not looked at, and manual mode skips the test.
        for (const char* p : {"/login", "/signin", "/oauth/authorize", "/sign-in"})
            if (path.contains(QLatin1String(p))) allow = false;
    }
    // Only a refused main-frame navigation ends the pending operation; a refused subframe is
    // cancelled quietly and the page goes on. The address check's own reason, when there is one,
    // wins over the general message.
    if (!allow && a.mainFrame)
        finish(std::nullopt, reason.isNull() ? Refusal("只读浏览已阻止登录、表单、下载或非网页导航。") : reason);
    return allow ? fw::web::Policy::Allow : fw::web::Policy::Cancel;
}

bool HVAIReadOnlyBrowser::available(fw::Error* error) const {
    if (!HVAIToolRegistry::enabled(QStringLiteral("browser")) || !HVAIWebTools::enabled() ||
        fw::sys::Application::shared().state() != fw::sys::Application::State::Active)
        return fw::fail(error, Refusal("浏览器已关闭或应用不在前台。"));
    return true;
}

// Replaces the stored completion without answering it, so callers run cancel() first. After 20
// seconds the timer takes whatever is rendered instead of failing. The serial ties the timer to
// its operation: if one read starts as 5, a cancel makes it 6 and the next read 7, so the first
// timer no longer matches.
void HVAIReadOnlyBrowser::start(Completion completion) {
    completion_ = std::move(completion);
    lastText_.clear();
    attempts_ = 0;
    const quint64 serial = ++serial_;
    QPointer<HVAIReadOnlyBrowser> self(this);
    QTimer::singleShot(20000, this, [self, serial] {
        if (self && self->serial_ == serial && self->completion_) self->extract(serial, true);
    });
}

void HVAIReadOnlyBrowser::read(const QString& address, Completion completion) {
    // Comes before the checks, so the earlier caller gets its stop error even if the new request
    // is refused.
    cancel();
    if (manual_ || AIBlockedForSession(session_))
        return completion(std::nullopt, Refusal("手动登录期间 AI 网页工具已停用，请在浏览器完成或退出手动登录。"));
    fw::Error e;
    if (!available(&e)) return completion(std::nullopt, e);
    const QUrl url = address.isEmpty() ? view_->url() : QUrl(address, QUrl::StrictMode);
    if (!HVAIWebTools::validURL(url, &e))
        return completion(std::nullopt, e.isNull() || url.isEmpty() ? Refusal("请先打开公开 HTTPS 网页。") : e);
    start(std::move(completion));
    // A page already showing this address is read as it stands, which keeps its scroll position
    // and anything clicked or typed. Otherwise the flag is set before load, so that a signal
    // raised within the call still counts.
    if (view_->url().toString(QUrl::FullyEncoded) == url.toString(QUrl::FullyEncoded) && !view_->isLoading()) {
        extract(serial_, false);
    } else {
        awaitingLoad_ = true;
        view_->load(url);
    }
}

// Samples the text every 700 ms until it equals the previous sample, with at least three samples
// taken. A still page thus ends on the third, after two pauses; one that keeps changing ends on
// the twelfth, after eleven pauses or 7.7 seconds plus script time. Empty text never counts as
// settled.
void HVAIReadOnlyBrowser::extract(quint64 serial, bool final) {
    if (serial != serial_ || !completion_) return;
    QPointer<HVAIReadOnlyBrowser> self(this);
    view_->evaluateJavaScript(ExtractScript(), [self, serial, final](QVariant value, fw::Error error) {
        // The script answers later: the browser may be gone, a newer operation may have begun, or
        // the timer's final sample may have answered the caller already.
        if (!self || serial != self->serial_ || !self->completion_) return;
        const bool record = value.typeId() == QMetaType::QVariantMap;
        const QString text = record ? fw::Str(value.toMap(), "text") : QString();
        ++self->attempts_;
        const bool stable = !text.isEmpty() && text == self->lastText_ && self->attempts_ >= 3;
        if (final || stable || self->attempts_ >= 12) {
            std::optional<QVariantMap> result;
            if (record) result = value.toMap();
            return self->finish(result, error.isNull() ? fw::Error() : Refusal("网页正文提取失败。"));
        }
        self->lastText_ = text;
        QTimer::singleShot(700, self.data(), [self, serial] {
            if (self) self->extract(serial, false);
        });
    });
}

void HVAIReadOnlyBrowser::perform(const QVariantMap& args, Completion completion) {
    QString action = fw::Str(args, "action");
    // Without a string action the arguments decide: a url means navigate, none means read the
    // current page.
    if (!fw::IsString(args.value("action"))) action = args.contains("url") ? QStringLiteral("navigate") : QStringLiteral("current");
    if (manual_ || AIBlockedForSession(session_)) return completion(std::nullopt, Refusal("手动登录期间 AI 网页工具已停用。"));
    if (action == QLatin1String("navigate")) {
        if (fw::Str(args, "url").isEmpty()) return completion(std::nullopt, Refusal("打开网页需要 URL。"));
        return read(fw::Str(args, "url"), std::move(completion));
    }
    if (action == QLatin1String("current")) return read(QString(), std::move(completion));
    fw::Error e;
    if (!available(&e)) return completion(std::nullopt, e);
    if (!HVAIWebTools::validURL(view_->url(), &e))
        return completion(std::nullopt, view_->url().isEmpty() || e.isNull() ? Refusal("请先打开公开 HTTPS 网页。") : e);
    static const QSet<QString>& dom = *new QSet<QString>{"observe", "click", "type", "select", "screenshot"};
    if (dom.contains(action)) return interaction_->perform(args, std::move(completion));
    QPointer<HVAIReadOnlyBrowser> self(this);
    if (action == QLatin1String("back") || action == QLatin1String("forward")) {
        const bool back = action == QLatin1String("back");
        // Tested before cancel(), so a refused step leaves a running read alone. The flag is set
        // after cancel() because that call resets it.
        if (back ? !view_->canGoBack() : !view_->canGoForward()) return completion(std::nullopt, Refusal("浏览历史中没有对应页面。"));
        cancel();
        start(std::move(completion));
        awaitingLoad_ = true;
        if (back) view_->goBack();
        else view_->goForward();
        return;
    }
    if (action == QLatin1String("follow_link")) {
        const QVariant index = args.value("link_index");
        const double d = fw::Num(index);
        // Whole numbers from 0 to 99 pass, so 3 and 3.0 are the same link, while 2.5, -1 and 100
        // are refused. This also keeps the cast to an integer below exact.
        if (!fw::IsNumber(index) || d != std::floor(d) || d < 0 || d > 99)
            return completion(std::nullopt, Refusal("请指定页面返回的链接序号 0–99。"));
        // Rebuilds the list by the same root, filter and cap as ExtractScript, since a link is
        // known only by its position there. Change both together, or the numbers will name
        // different links.
        const QString script = QStringLiteral("(function(){const root=%1;if(!root)return '';const l=[];for(const a of root.querySelectorAll('a[href]')){"
                                              "if(l.length>=100)break;if(/^https?:/.test(a.href))l.push(a.href);}return l[%2]||'';})()")
                                   .arg(QString::fromLatin1(kRootScript))
                                   .arg(qint64(d));
        view_->evaluateJavaScript(script, [self, completion](QVariant value, fw::Error error) {
            if (!self) return;
            if (!error.isNull() || fw::Str(value).isEmpty()) return completion(std::nullopt, Refusal("链接已变化，请重新读取当前页。"));
            self->read(fw::Str(value), completion);
        });
        return;
    }
    if (action == QLatin1String("scroll")) {
        // Fractions are cut off and the result is held to 1–5: 9 becomes 5 and 0 becomes 1. An
        // upward amount of 2 becomes -2, a move of 1.6 window heights.
        qint64 amount = args.contains("amount") ? qint64(fw::Num(args.value("amount"))) : 1;
        amount = std::clamp<qint64>(amount, 1, 5);
        if (fw::Str(args, "direction") == QLatin1String("up")) amount = -amount;
        view_->evaluateJavaScript(QStringLiteral("window.scrollBy(0,%1*window.innerHeight*0.8)").arg(amount),
                                  [self, completion](QVariant, fw::Error error) {
                                      if (!self) return;
                                      if (!error.isNull()) return completion(std::nullopt, Refusal("网页无法滚动。"));
                                      // The pause leaves the page time to add content after the
                                      // scroll. The read then finds the same address and, unless
                                      // the page is loading, extracts without a reload that would
                                      // lose the position.
                                      QTimer::singleShot(350, self.data(), [self, completion] {
                                          if (self) self->read(QString(), completion);
                                      });
                                  });
        return;
    }
    completion(std::nullopt, Refusal("不支持此浏览操作。"));
}

void HVAIReadOnlyBrowser::cancel() {
    // Raised even when nobody is waiting, so that a timer or script answer still on its way finds
    // a serial it does not know.
    ++serial_;
    awaitingLoad_ = false;
    if (completion_) finish(std::nullopt, HVAIError(-999, QStringLiteral("只读浏览已停止。")));
}

void HVAIReadOnlyBrowser::finish(std::optional<QVariantMap> result, fw::Error error) {
    // Taken out before the call because the callback may start another operation on this browser,
    // whose completion must not be overwritten. A moved-from function has no guaranteed state,
    // hence the explicit null. The load is stopped first so that one begun by the callback is left
    // running, and no member is used after the call, as the callback may destroy the browser.
    Completion c = std::move(completion_);
    completion_ = nullptr;
    awaitingLoad_ = false;
    if (view_ && view_->isLoading()) view_->stop();
    if (c) c(std::move(result), std::move(error));
}

}  // namespace hvai
