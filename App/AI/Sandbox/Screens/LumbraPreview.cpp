/*
 * Opens pages served by a sandbox process in embedded web views, reads them back once their text
 * settles, and lets tools observe, act on and photograph them. Each LumbraZIVWeb allows only
 * addresses the runtime assigns to its process and session, and holds one load completion at a
 * time. HVAIZIVReadPreview() loads and then observes; the snapshot token it delivers is what
 * HVAIZIVBrowserAction() needs for a click, typing, selection or scroll, and each such action uses
 * it up. The views sit in a main-thread pool of at most four, which LumbraZIVPreviewPage shares
 * with the tools.
 */
#include "App/AI/Sandbox/Screens/LumbraPreview.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <map>

namespace hvai {

namespace {

// Labels page text as untrusted content for whoever reads the result. The snapshot script carries
// the same words as a literal of its own, so the two have to be changed together.
const QString kUntrusted = QStringLiteral("untrusted-local-rendered-content");

// The page as it reads: title, address, text and the first links.
const char* const kReadBack = R"JS((function () {
  var body = document.body, links = [], anchors = document.querySelectorAll('a[href]');
  for (var i = 0; i < anchors.length && links.length < 60; i++)
    links.push({ text: String(anchors[i].innerText || '').slice(0, 100), url: anchors[i].href });
  return { title: document.title, url: location.href, text: String(body ? body.innerText : '').slice(0, 16000), links: links };
})())JS";

// The visible interactive elements, kept in this world for the actions.
const char* const kSnapshot = R"JS((function (token) {
  var all = document.querySelectorAll('a,button,input,textarea,select,[role=button],[contenteditable=true]'), kept = [];
  for (var i = 0; i < all.length && kept.length < 120; i++) {
    var n = all[i], r = n.getBoundingClientRect(), s = getComputedStyle(n);
    if (r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none') kept.push(n);
  }
  globalThis.__lumbraSnapshot = { token: token, nodes: kept, url: location.href };
  var elements = kept.map(function (n, i) {
    var r = n.getBoundingClientRect();
    var text = n.innerText || n.getAttribute('aria-label') || n.getAttribute('placeholder') || '';
    return { id: String(i), tag: n.tagName.toUpperCase(), type: typeof n.type === 'string' ? n.type : '',
             text: String(text).slice(0, 160), disabled: !!n.disabled,
             rect: { x: r.x, y: r.y, width: r.width, height: r.height } };
  });
  var body = document.body;
  return { snapshot: token, url: location.href, title: document.title, text: String(body ? body.innerText : '').slice(0, 12000),
           elements: elements, source: 'untrusted-local-rendered-content', local_only: true };
})(%1[0]))JS";

// One action on an element of the current snapshot; the token is spent.
const char* const kAction = R"JS((function (a) {
  var s = globalThis.__lumbraSnapshot;
  if (!s || s.token !== a.snapshot || s.url !== location.href) throw new Error('stale snapshot');
  if (a.operation === 'scroll') {
    var d = Number(a.delta);
    if (!isFinite(d)) d = 0;
    window.scrollBy(0, Math.max(-900, Math.min(900, d)));
    globalThis.__lumbraSnapshot = null;
    return true;
  }
  var n = typeof a.id === 'string' && /^[0-9]+$/.test(a.id) ? s.nodes[Number(a.id)] : null;
  if (!n || !n.isConnected || n.disabled) throw new Error('stale or disabled element');
  var r = n.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0) || getComputedStyle(n).visibility === 'hidden') throw new Error('element hidden');
  var type = String(n.type || '').toLowerCase();
  if (type === 'password' || type === 'file' || type === 'hidden') throw new Error('sensitive input disabled');
  if (a.operation === 'click') {
    n.scrollIntoView({ block: 'center' });
    n.click();
  } else if (a.operation === 'type') {
    if (!((n.tagName === 'INPUT' || n.tagName === 'TEXTAREA') && !n.readOnly)) throw new Error('not editable');
    var proto = n.tagName === 'INPUT' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(n, typeof a.text === 'string' ? a.text : '');
    n.dispatchEvent(new Event('input', { bubbles: true }));
    n.dispatchEvent(new Event('change', { bubbles: true }));
  } else if (a.operation === 'select') {
    if (n.tagName !== 'SELECT' || !Array.prototype.some.call(n.options, function (o) { return o.value === a.text; }))
      throw new Error('invalid option');
    n.value = a.text;
    n.dispatchEvent(new Event('change', { bubbles: true }));
  }
  globalThis.__lumbraSnapshot = null;
  return true;
})(%1))JS";

// load() and perform() refuse to start while the app is not active; observe() and screenshot() do
// not ask this themselves.
bool Foreground() { return fw::sys::Application::shared().state() == fw::sys::Application::State::Active; }

// The block runs on the main queue and may outlive the object that queued it, so callers capture a
// weak alive_ and test it before touching members.
void Later(double seconds, std::function<void()> block) { fw::DispatchQueue::main().after(seconds, std::move(block)); }

}  // namespace

// The code is always 1, so failures can be told apart only by their message.
fw::Error PreviewError(const QString& message) { return fw::Error(kPreviewErrorDomain, 1, message); }

LumbraZIVWeb::LumbraZIVWeb() : web_(std::make_unique<fw::web::WebView>()) {
    // Gives the page a viewport to lay itself out in while no screen shows the view; element
    // rectangles and screenshots depend on it.
    web_->resize(900, 900);
    web_->decidePolicy = [this](const fw::web::NavigationAction& action) { return decide(action); };
    // No second web view: a new window for the same server opens here.
    web_->onNewWindowRequest = [this](const QUrl& url) {
        if (owns(url)) web_->load(url);
    };
    std::weak_ptr<bool> alive = alive_;
    // Loads that finish with no completion waiting, such as a link followed after the preview was
    // delivered, are not read back.
    QObject::connect(web_.get(), &fw::web::WebView::loadFinished, web_.get(), [this, alive](const QUrl&) {
        if (!alive.expired() && completion_) readBack(generation_, 0, QString());
    });
    // finish() ignores the call when nothing is waiting, so a failure after the preview was
    // delivered is not reported to anyone.
    QObject::connect(web_.get(), &fw::web::WebView::loadFailed, web_.get(), [this](const QUrl&, const fw::Error& error) {
        finish(std::nullopt, PreviewError(QStringLiteral("本地页面加载失败（%1）：%2").arg(error.code).arg(error.message)));
    });
    QObject::connect(web_.get(), &fw::web::WebView::processTerminated, web_.get(), [this](const QString&) {
        finish(std::nullopt, PreviewError(QStringLiteral("网页进程被系统结束，请刷新预览")));
    });
}

// The policy and window callbacks and the signal lambdas hold a bare this, so they are detached
// before the members go. A waiting completion is not called from here, which is why the pool
// either calls finish() first or drops only entries that are not pending.
LumbraZIVWeb::~LumbraZIVWeb() {
    *alive_ = false;
    web_->decidePolicy = nullptr;
    web_->onNewWindowRequest = nullptr;
    QObject::disconnect(web_.get(), nullptr, web_.get(), nullptr);
}

// Before the first load there is no process and nothing is owned. The runtime is asked afresh each
// time, so the answer can turn false when the server stops or its port changes hands; the steps
// that wait on the web engine ask again afterwards for that reason.
bool LumbraZIVWeb::owns(const QUrl& url) const {
    return !process_.isEmpty() && HVAIZIVRuntime::shared().ownsPreviewURL(url, process_, session_);
}

bool LumbraZIVWeb::owned() const { return owns(web_->url()); }

void LumbraZIVWeb::finish(const std::optional<QVariantMap>& result, const fw::Error& error) {
    if (!completion_) return;
    // The completion is taken out and the member cleared before the call, because the completion
    // may start another load that stores a new one; clearing afterwards would wipe it. This also
    // makes sure each completion is called at most once.
    LumbraPreviewCompletion completion = std::move(completion_);
    completion_ = nullptr;
    completion(result, error);
}

void LumbraZIVWeb::load(const QVariantMap& info, const QString& session, LumbraPreviewCompletion completion) {
    // A load still waiting is answered with an error before its session, process and completion
    // are overwritten, so its caller is not left hanging.
    finish(std::nullopt, PreviewError(QStringLiteral("已切换到新的本地网页预览")));
    snapshot_.clear();
    session_ = session;
    process_ = fw::Str(info, "process_id");
    completion_ = std::move(completion);
    // Timers and script replies carry the number of the load that started them and stop when it no
    // longer matches.
    const quint64 generation = ++generation_;
    const QUrl url(fw::Str(info, "url"));
    // This refusal calls the completion before load() returns, so callers must be ready for an
    // immediate answer.
    if (!Foreground() || !owns(url)) {
        finish(std::nullopt, PreviewError(QStringLiteral("预览需要 App 在前台，且该进程仍在监听本会话端口")));
        return;
    }
    web_->load(url);
    std::weak_ptr<bool> alive = alive_;
    // The 18 seconds cover both the page load and the repeated reading of its text. Once the load
    // has been answered, completion_ is empty and the timer does nothing.
    Later(18, [this, alive, generation] {
        if (alive.expired() || generation != generation_ || !completion_) return;
        web_->stop();
        finish(std::nullopt, PreviewError(QStringLiteral("本地网页预览超时，请检查进程输出和端口")));
    });
}

fw::web::Policy LumbraZIVWeb::decide(const fw::web::NavigationAction& action) {
    // A main-frame navigation makes the listed elements obsolete, so the token is dropped even
    // when the navigation is then refused.
    if (action.mainFrame) snapshot_.clear();
    if (owns(action.url) && !action.download) return fw::web::Policy::Allow;
    // A refused main-frame request ends the waiting load with an error. Refused requests from
    // sub-frames are cancelled without a message, and the page itself goes on loading.
    if (action.mainFrame) {
        // Answer after the refusal has been handed back to the engine.
        std::weak_ptr<bool> alive = alive_;
        const quint64 generation = generation_;
        Later(0, [this, alive, generation] {
            if (!alive.expired() && generation == generation_)
                finish(std::nullopt, PreviewError(QStringLiteral("预览已阻止跳转到其他服务、外部地址或下载；请检查本会话进程")));
        });
    }
    return fw::web::Policy::Cancel;
}

// The text is read until it stops changing: at least three reads, at most
// eleven, half a second apart, for pages that render by script.
void LumbraZIVWeb::readBack(quint64 generation, int attempt, const QString& previous) {
    if (generation != generation_ || !completion_) return;
    // Asked before every read, since the server may stop between two of them.
    if (!owned()) {
        finish(std::nullopt, PreviewError(QStringLiteral("服务器已停止或端口归属已变化")));
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    web_->evaluateJavaScript(QString::fromUtf8(kReadBack), [this, alive, generation, attempt, previous](QVariant value, fw::Error error) {
        if (alive.expired() || generation != generation_ || !completion_) return;
        if (error || value.typeId() != QMetaType::QVariantMap) {
            finish(std::nullopt, PreviewError(QStringLiteral("本地页面已加载，但 JavaScript 正文读取失败")));
            return;
        }
        QVariantMap page = value.toMap();
        const QString text = fw::Str(page, "text");
        // Attempts count from 0, so the earliest end is the third read, about a second after the
        // first, and only if it equals the second. Texts "", "Hi", "Hi" end there; a page that
        // keeps changing is taken as it stands at attempt 10, after ten pauses or about five
        // seconds.
        if (attempt >= 10 || (attempt >= 2 && text == previous)) {
            page.insert(QStringLiteral("source"), kUntrusted);
            page.insert(QStringLiteral("javascriptRendered"), true);
            page.insert(QStringLiteral("process_id"), process_);
            page.insert(QStringLiteral("local_only"), true);
            finish(page, fw::Error());
            return;
        }
        Later(0.5, [this, alive, generation, attempt, text] {
            if (!alive.expired()) readBack(generation, attempt + 1, text);
        });
    });
}

void LumbraZIVWeb::observe(LumbraPreviewCompletion completion) {
    if (!owned()) {
        completion(std::nullopt, PreviewError(QStringLiteral("服务器已停止或当前页面不属于本会话")));
        return;
    }
    const QString token = fw::UUID::string();
    // The token is written as a one-element JSON array, which is also a valid script literal, and
    // the script takes element 0. It lists up to 120 visible elements and keeps the nodes in a
    // global beside the token and page address; an element's id is its position in that list, so
    // "0" is the first one.
    const QString script = QString::fromUtf8(kSnapshot).arg(QString::fromUtf8(fw::JSON::write(QVariantList{token})));
    std::weak_ptr<bool> alive = alive_;
    web_->evaluateJavaScript(script, [this, alive, token, completion](QVariant value, fw::Error error) {
        if (alive.expired()) return completion(std::nullopt, PreviewError(QStringLiteral("快照期间服务器已停止")));
        // The script ran asynchronously, so ownership is checked again before the page's content
        // is handed out.
        if (!owned()) return completion(std::nullopt, PreviewError(QStringLiteral("快照期间服务器已停止")));
        if (error || value.typeId() != QMetaType::QVariantMap)
            return completion(std::nullopt, PreviewError(QStringLiteral("页面快照失败，请重新打开预览")));
        // Stored only after the script succeeded, and it replaces any earlier token, so only the
        // latest observation can be acted on.
        snapshot_ = token;
        QVariantMap observation = value.toMap();
        observation.insert(QStringLiteral("process_id"), process_);
        observation.insert(QStringLiteral("javascriptRendered"), true);
        // The isolated world keeps the stored node list out of reach of the page's own scripts.
        // perform() has to use the same world, or its script would not find the list.
        completion(observation, fw::Error());
    }, fw::web::World::Isolated);
}

void LumbraZIVWeb::perform(const QVariantMap& arguments, LumbraPreviewCompletion completion) {
    if (!Foreground() || !owned()) {
        completion(std::nullopt, PreviewError(QStringLiteral("网页操作需要前台及仍在运行的本会话服务器")));
        return;
    }
    const QString operation = fw::Str(arguments, "operation");
    // Observing and taking a screenshot change nothing on the page and need no token, so they
    // branch off before the token check.
    if (operation == QLatin1String("observe")) return observe(std::move(completion));
    if (operation == QLatin1String("screenshot")) return screenshot(std::move(completion));
    static const QStringList actions{QStringLiteral("click"), QStringLiteral("type"), QStringLiteral("select"), QStringLiteral("scroll")};
    const QVariant token = arguments.value(QStringLiteral("snapshot"));
    // The token must be a string equal to the one from the last observe(). After an action or a
    // main-frame navigation snapshot_ is empty, and the empty check keeps an empty token from
    // matching it.
    if (!actions.contains(operation) || token.typeId() != QMetaType::QString || snapshot_.isEmpty() || token.toString() != snapshot_) {
        completion(std::nullopt, PreviewError(QStringLiteral("快照已失效或操作无效，请先 observe 获取新的元素 ID")));
        return;
    }
    const QVariant text = arguments.value(QStringLiteral("text"));
    // A missing text is accepted, since clicks and scrolls have none. The limit counts UTF-16
    // units, so an emoji outside the basic plane uses two of the 4096.
    if (text.isValid() && (text.typeId() != QMetaType::QString || text.toString().size() > 4096)) {
        completion(std::nullopt, PreviewError(QStringLiteral("输入文本超过 4096 字符或格式无效")));
        return;
    }
    // Spent before the script runs: an action that fails also needs a new observation, and the
    // same token cannot start a second one.
    snapshot_.clear();
    // The arguments go in as a JSON object, so quotes in the text cannot break the script. There
    // the token and address are compared once more, the node must still be attached, enabled and
    // visible, and password, file and hidden fields are refused. Scrolling needs no element and is
    // held to 900 pixels either way, so a delta of 5000 moves 900.
    const QString script = QString::fromUtf8(kAction).arg(QString::fromUtf8(fw::JSON::write(arguments)));
    std::weak_ptr<bool> alive = alive_;
    web_->evaluateJavaScript(script, [this, alive, completion](QVariant, fw::Error error) {
        if (alive.expired()) return;
        if (error) {
            completion(std::nullopt, PreviewError(QStringLiteral("操作未完成：元素已变化、类型不匹配或输入受限；请重新 observe")));
            return;
        }
        // The short wait gives the page's handlers time to change it before it is observed. That
        // observation also brings a new token, so the next action can follow without a separate
        // observe.
        Later(0.35, [this, alive, completion] {
            if (alive.expired()) return;
            observe([completion](const std::optional<QVariantMap>& observation, const fw::Error& error) {
                // An error at this point concerns the observation alone; the action has already
                // been carried out.
                if (!observation) return completion(std::nullopt, error);
                QVariantMap result = *observation;
                result.insert(QStringLiteral("action_dispatched"), true);
                result.insert(QStringLiteral("verification_required"), true);
                result.insert(QStringLiteral("message"),
                              QStringLiteral("已派发 DOM 操作；请用返回的新页面状态验证业务结果，不应仅凭派发成功宣布完成。"));
                completion(result, fw::Error());
            });
        });
    }, fw::web::World::Isolated);
}

// The longer side is scaled to at most 1000 points (never enlarged) and
// the JPEG must stay within 120 KiB.
void LumbraZIVWeb::screenshot(LumbraPreviewCompletion completion) {
    std::weak_ptr<bool> alive = alive_;
    web_->takeSnapshot([this, alive, completion](QImage image, fw::Error) {
        if (alive.expired()) return;
        if (image.isNull()) return completion(std::nullopt, PreviewError(QStringLiteral("本地网页截图失败")));
        // A 2000 by 1500 image gets scale 0.5 and becomes 1000 by 750, while 900 by 900 stays as
        // it is. A strip of 4000 by 2 would come out 0 high after rounding down, so each side is
        // kept at 1 or more.
        const double scale = std::min(1.0, 1000.0 / std::max(image.width(), image.height()));
        const QSize size(std::max(1, int(image.width() * scale)), std::max(1, int(image.height() * scale)));
        // JPEG has no transparency, so the image is drawn over white; otherwise see-through areas
        // would show whatever the new buffer held.
        QImage opaque(size, QImage::Format_RGB32);
        opaque.fill(Qt::white);
        {
            // The inner block ends the painter before the image is read by the encoder.
            QPainter painter(&opaque);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRect(QPoint(0, 0), size), image);
        }
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(55);
        if (!writer.write(opaque) || jpeg.isEmpty()) return completion(std::nullopt, PreviewError(QStringLiteral("本地网页截图失败")));
        // 122880 is 120 times 1024 bytes. The limit applies to the JPEG itself; the base64 text
        // handed out is about a third longer.
        if (jpeg.size() > 122880) return completion(std::nullopt, PreviewError(QStringLiteral("截图超过 120 KiB，请使用元素快照")));
        if (!owned()) return completion(std::nullopt, PreviewError(QStringLiteral("截图期间服务器已停止")));
        completion(QVariantMap{{QStringLiteral("imageBase64"), QString::fromLatin1(jpeg.toBase64())},
                               {QStringLiteral("mime"), QStringLiteral("image/jpeg")},
                               {QStringLiteral("width"), size.width()},
                               {QStringLiteral("height"), size.height()},
                               {QStringLiteral("process_id"), process_},
                               {QStringLiteral("source"), QStringLiteral("local-preview-screenshot")}},
                   fw::Error());
    });
}

// ------------------------------------------------------------ the pool

namespace {

// Created on first use and never deleted, so no web view is destroyed among the statics at exit.
// It has no lock: the tool functions move to the main thread before they touch it, and other
// callers must already be there.
std::map<QString, std::shared_ptr<LumbraZIVWeb>>& Pool() {
    static auto* pool = new std::map<QString, std::shared_ptr<LumbraZIVWeb>>();
    return *pool;
}

QString PreviewKey(const QString& session, const QString& process) { return session + QLatin1Char('|') + process; }

void Release(const std::shared_ptr<LumbraZIVWeb>& preview) {
    // The waiting caller is answered before the view is stopped, so anything the stop reports
    // finds no completion left.
    preview->finish(std::nullopt, PreviewError(QStringLiteral("预览达到四个上限，已释放较早页面")));
    preview->web()->stop();
}

std::shared_ptr<LumbraZIVWeb> PooledBrowser(const QString& session, const QString& process) {
    auto& pool = Pool();
    for (auto it = pool.begin(); it != pool.end();) {
        // Views whose server is gone are dropped on every request. A pending one stays, because
        // its view may not have reached its address yet.
        if (!it->second->owned() && !it->second->pending()) {
            it->second->web()->stop();
            it = pool.erase(it);
        } else {
            ++it;
        }
    }
    const QString key = PreviewKey(session, process);
    if (auto it = pool.find(key); it != pool.end()) return it->second;
    // With four entries left after the sweep, the one whose key sorts first makes room. A page
    // that still holds the evicted view keeps it alive through its own shared pointer, but the
    // tools no longer find it.
    if (pool.size() >= 4) {
        Release(pool.begin()->second);
        pool.erase(pool.begin());
    }
    auto preview = std::make_shared<LumbraZIVWeb>();
    pool[key] = preview;
    return preview;
}

// Off the main thread the tools hop onto it.
bool OnMain(std::function<void()> again) {
    // A true result means carry on now. On false the whole call has been queued for the main
    // thread and the caller must return at once, or the work would be done twice.
    if (fw::DispatchQueue::main().isCurrent()) return true;
    fw::DispatchQueue::main().async(std::move(again));
    return false;
}

}  // namespace

// Creates the view if the pool has none. The pointer is borrowed from the pool and is good only
// while the entry, or a page showing it, keeps the view alive.
LumbraZIVWeb* PreviewBrowser(const QString& session, const QString& process) { return PooledBrowser(session, process).get(); }

// Entries whose server has stopped are still counted until the next request for a browser sweeps
// them out.
int PreviewPoolSize() { return int(Pool().size()); }

void HVAIZIVReadPreview(const QVariantMap& info, const QString& session, LumbraPreviewCompletion completion) {
    if (!OnMain([info, session, completion] { HVAIZIVReadPreview(info, session, completion); })) return;
    std::shared_ptr<LumbraZIVWeb> preview = PooledBrowser(session, fw::Str(info, "process_id"));
    // The completion is stored inside the preview itself, so a strong pointer in it would form a
    // cycle for as long as the load is waiting.
    std::weak_ptr<LumbraZIVWeb> weak = preview;
    preview->load(info, session, [weak, completion](const std::optional<QVariantMap>& result, const fw::Error& error) {
        auto preview = weak.lock();
        // Without a result the load's own error is passed on; with a result but no preview, the
        // view was released in between and the caller gets the pool's message.
        if (!result || !preview) return completion(std::nullopt, result ? PreviewError(QStringLiteral("预览达到四个上限，已释放较早页面")) : error);
        preview->observe(completion);
    });
}

void HVAIZIVBrowserAction(const QVariantMap& arguments, const QString& session, LumbraPreviewCompletion completion) {
    if (!OnMain([arguments, session, completion] { HVAIZIVBrowserAction(arguments, session, completion); })) return;
    // Only looks the view up and does not create one: an action makes sense only on a page already
    // opened for this session and process.
    const auto it = Pool().find(PreviewKey(session, fw::Str(arguments, "process_id")));
    if (it == Pool().end()) {
        completion(std::nullopt, PreviewError(QStringLiteral("请先用 sandbox_preview 打开当前进程的页面")));
        return;
    }
    // A page that is loading is refused rather than waited for, since its elements are about to be
    // replaced.
    if (it->second->pending() || it->second->web()->isLoading()) {
        completion(std::nullopt, PreviewError(QStringLiteral("页面正在加载，请稍后重新观察")));
        return;
    }
    it->second->perform(arguments, std::move(completion));
}

// ------------------------------------------------------------ the page

LumbraZIVPreviewPage::LumbraZIVPreviewPage(QVariantMap info, QString session)
    : info_(std::move(info)), session_(std::move(session)) {
    setTitle(QStringLiteral("本地网页预览"));
}

// The pooled web view outlives the page: it goes back to the pool's care.
LumbraZIVPreviewPage::~LumbraZIVPreviewPage() {
    // Empty if the page was never shown, because the view is fetched in viewDidLoad().
    if (!browser_) return;
    // A Qt parent deletes its child widgets, yet this web view belongs to its LumbraZIVWeb. It
    // must leave the page before the page's view is destroyed, or it would be deleted twice.
    browser_->web()->setParent(nullptr);
    // Back to the size set in the LumbraZIVWeb constructor, so that tools go on with the same
    // viewport as before the page was shown.
    browser_->web()->resize(900, 900);
}

void LumbraZIVPreviewPage::viewDidLoad() {
    auto* v = view();
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(6);
    // This is the same view the tools use for this process, so the user sees the page they act on.
    browser_ = PooledBrowser(session_, fw::Str(info_, "process_id"));
    status_ = new QLabel(fw::Str(info_, "url"));
    status_->setObjectName(QStringLiteral("preview.status"));
    status_->setWordWrap(true);
    status_->setContentsMargins(12, 0, 12, 0);
    // Room for two lines of text: a line spacing of 17 gives a limit of 38 pixels, so a long
    // address cannot push the page down.
    status_->setMaximumHeight(status_->fontMetrics().lineSpacing() * 2 + 4);
    layout->addWidget(status_);
    auto* web = browser_->web();
    web->setParent(v);
    layout->addWidget(web, 1);
    // Changing a widget's parent hides it, so it has to be shown again explicitly.
    web->show();
    QPointer<LumbraZIVPreviewPage> self(this);
    navigationItem()->setRightBarButtonItems(
        {AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), [self] { if (self) self->reload(); }),
         AIBar(QStringLiteral("square.and.arrow.up"), QStringLiteral("分享截图"), [self] { if (self) self->share(); })});
    reload();
}

// Empty until viewDidLoad() has made the label.
QString LumbraZIVPreviewPage::statusText() const { return status_ ? status_->text() : QString(); }

void LumbraZIVPreviewPage::reload() {
    const QString url = fw::Str(info_, "url");
    status_->setText(url + QStringLiteral(" · 加载中"));
    QPointer<LumbraZIVPreviewPage> self(this);
    // Loading through the shared view ends any load a tool has waiting there with the
    // switched-preview error.
    browser_->load(info_, session_, [self, url](const std::optional<QVariantMap>& result, const fw::Error& error) {
        if (!self) return;
        if (result) {
            self->status_->setText(url + QStringLiteral(" · 已加载真实网页"));
            return;
        }
        self->status_->setText(error.message);
        AIAlert(self, QStringLiteral("预览未打开"), error.message);
    });
}

void LumbraZIVPreviewPage::share() {
    QPointer<LumbraZIVPreviewPage> self(this);
    // Uses the view's image as it comes, without the scaling and size limit that screenshot()
    // applies for the tools.
    browser_->web()->takeSnapshot([self](QImage image, fw::Error error) {
        if (!self) return;
        if (image.isNull()) {
            AIAlert(self, QStringLiteral("截图未完成"), error ? error.message : QStringLiteral("页面尚未准备好"));
            return;
        }
        // The share sheet takes files: the image goes to the temporary folder.
        QDir().mkpath(fw::AppPaths::tmp());
        // The random part of the name keeps a second share from overwriting a file the first sheet
        // may still be reading.
        const QString path = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("lumbra-preview-%1.png").arg(fw::UUID::string()));
        if (!image.save(path, "PNG")) {
            AIAlert(self, QStringLiteral("截图未完成"), QStringLiteral("页面尚未准备好"));
            return;
        }
        auto* sheet = new fw::sys::ActivityViewController(QVariantList{path});
        // Index 1 is the share button, by the order set in viewDidLoad(); value() yields null if
        // it is absent, and the sheet then gets no anchor.
        if (auto* b = self->navigationItem()->rightBarButtonItems().value(1)) sheet->popover().barButtonItem = b;
        self->present(sheet, true);
    });
}

fw::ui::ViewController* HVAIZIVPreviewController(const QVariantMap& info, const QString& session) {
    return new LumbraZIVPreviewPage(info, session);
}

}  // namespace hvai
