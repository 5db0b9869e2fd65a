/*
 * Lists the visible controls of a web page and acts on one of them, by running scripts in the page
 * and passing results to a completion. A successful observation stores a fresh token and the page
 * address here, and the same token with the element references in the page. An interaction must
 * match both copies and uses the token up; after a successful dispatch it observes again, unless
 * the page is loading. busy_ lets one operation run at a time, and a change of generation_ makes a
 * pending observation or screenshot fail.
 */
#include "App/AI/Tools/HVAIWebDOM.h"

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/WebKit/WebView.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>

namespace hvai {
namespace {

// All failures share one domain and code 1, so callers can tell them apart only by the message.
fw::Error DOMError(const char* m) { return fw::Error(kWebDOMErrorDomain, 1, QString::fromUtf8(m)); }

// Fingerprint of an element, taken at observation and compared before acting. A page can keep a
// node but change its text or link; the differing string then stops the action.
const char* kCommon = R"JS(
const sig = el => [el.tagName, el.getAttribute('type') || '', el.getAttribute('href') || '', el.getAttribute('name') || '',
  ((el.innerText || '').trim() || el.getAttribute('aria-label') || '').slice(0, 160)].join('|');
)JS";

// Keeps up to 120 elements in document order; the array index is the id, so ids run from "0" to
// "119". An element counts as visible when its box overlaps the viewport at all. The token travels
// as a one-element JSON list, read as args[0]. Both placeholders are filled by one two-argument
// arg call, so a percent sign inside an inserted value is not taken for a placeholder.
QString SnapshotScript(const QString& token) {
    return QStringLiteral(R"JS((function(args){ %1
  const token = args[0];
  const vw = window.innerWidth, vh = window.innerHeight;
  const nodes = [];
  for (const el of document.querySelectorAll('a[href],button,input,textarea,select,[role=button]')) {
    if (nodes.length >= 120) break;
    if (el.tagName === 'INPUT' && ['password','file','hidden'].includes((el.getAttribute('type') || '').toLowerCase())) continue;
    const r = el.getBoundingClientRect(), cs = getComputedStyle(el);
    if (!(r.width > 0 && r.height > 0) || cs.visibility === 'hidden' || cs.display === 'none') continue;
    if (!(r.bottom > 0 && r.right > 0 && r.top < vh && r.left < vw)) continue;
    nodes.push(el);
  }
  window.__lumbraDOM = {token: token, url: location.href, nodes: nodes, signatures: nodes.map(sig)};
  return {snapshot: token, url: location.href, title: document.title,
          text: ((document.body && document.body.innerText) || '').slice(0, 16000),
          elements: nodes.map((el, i) => { const r = el.getBoundingClientRect(); return {id: String(i), tag: el.tagName,
            type: el.getAttribute('type') || '',
            text: ((el.innerText || '').trim() || el.getAttribute('aria-label') || el.getAttribute('placeholder') || '').slice(0, 160),
            disabled: !!el.disabled, rect: {x: r.x, y: r.y, width: r.width, height: r.height}}; }),
          source: 'untrusted-rendered-web-content', valuesIncluded: false};
})(%2))JS")
        .arg(QString::fromUtf8(kCommon), fw::JSON::writeString(QVariantList{token}));
}

// Checks throw before any event is sent, and a throw reaches interact as an error. Unlike the
// snapshot, an action needs the whole box inside the viewport: with an inner height of 800, a
// button from 780 to 820 is listed but refused here. The page's token is cleared before the action
// branch, so one snapshot permits one attempt. Typing calls the prototype's value setter, which
// bypasses a setter that a page framework put on the element, then fires input and change so
// listeners notice.
QString ActionScript(const QVariantMap& payload) {
    return QStringLiteral(R"JS((function(p){ %1
  const s = window.__lumbraDOM;
  if (!s || s.token !== p.snapshot || location.href !== s.url) throw new Error('stale');
  const el = s.nodes[p.id];
  if (!el || !el.isConnected || el.disabled) throw new Error('stale');
  const r = el.getBoundingClientRect(), cs = getComputedStyle(el);
  if (sig(el) !== s.signatures[p.id] || !(r.width > 0 && r.height > 0) || r.top < 0 || r.left < 0 ||
      r.bottom > window.innerHeight || r.right > window.innerWidth || cs.visibility === 'hidden' || cs.display === 'none' ||
      cs.pointerEvents === 'none') throw new Error('changed');
  const type = (el.getAttribute('type') || '').toLowerCase();
  if (['password','file','hidden'].includes(type) || el.closest('[autocomplete=current-password],[autocomplete=new-password]'))
    throw new Error('sensitive');
  const form = el.form || el.closest('form');
  if (form && ((form.getAttribute('method') || 'get').toLowerCase() !== 'get' || form.querySelector('input[type=password],input[type=file]')))
    throw new Error('form');
  s.token = '';
  if (p.action === 'click') {
    if (el.tagName === 'INPUT' && !['button','submit','reset','checkbox','radio'].includes(type)) throw new Error('type it');
    el.click();
  } else if (p.action === 'select') {
    if (el.tagName !== 'SELECT' || ![...el.options].some(o => o.value === p.text)) throw new Error('option');
    el.value = p.text; el.dispatchEvent(new Event('change', {bubbles: true}));
  } else {
    const ok = (el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && ['', 'text','search','url','email','tel','number'].includes(type))) && !el.readOnly;
    if (!ok) throw new Error('not a field');
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, p.text);
    el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true}));
  }
  return {dispatched: true};
})(%2))JS")
        .arg(QString::fromUtf8(kCommon), fw::JSON::writeString(payload));
}

}  // namespace

// The web view is also the QObject parent, so this object is deleted with it. web_ is a QPointer
// and reads as null once the view is gone.
HVAIWebDOM::HVAIWebDOM(fw::web::WebView* web, std::function<bool(const QUrl&)> validator)
    : QObject(web), web_(web), validator_(std::move(validator)) {}

// Makes the current snapshot unusable. Raising generation_ also reaches work in flight: an
// observation or screenshot started earlier compares its saved number and reports an error. busy_
// stays set until that callback clears it.
void HVAIWebDOM::invalidate() {
    token_.clear();
    url_.clear();
    ++generation_;
}

// Precondition of each operation. The callbacks call validator_ without testing it for null, which
// relies on this check having passed first.
bool HVAIWebDOM::usable() const { return !busy_ && web_ && !web_->isLoading() && validator_ && validator_(web_->url()); }

void HVAIWebDOM::observe(Completion completion) {
    if (!usable()) return completion(std::nullopt, DOMError("页面正在加载或授权已撤销，请重新观察"));
    busy_ = true;
    // Dropped before the script runs, so a failed observation leaves no older token usable.
    token_.clear();
    const QString token = fw::UUID::string();
    const quint64 generation = generation_;
    QPointer<HVAIWebDOM> self(this);
    web_->evaluateJavaScript(SnapshotScript(token), [self, token, generation, completion](QVariant value, fw::Error error) {
        if (!self) return;
        // Cleared before the completion is called, so the completion may start the next operation
        // itself.
        self->busy_ = false;
        // The page may have navigated or lost its permission while the script ran, so the address
        // is judged again before the result is handed out.
        if (!error.isNull() || generation != self->generation_ || value.typeId() != QMetaType::QVariantMap || !self->web_ ||
            !self->validator_(self->web_->url()))
            return completion(std::nullopt, DOMError("页面已变化或观察失败，请重新读取"));
        // The token becomes valid only here, together with the address it was issued for. The
        // address uses the same encoded form that interact compares.
        self->token_ = token;
        self->url_ = self->web_->url().toString(QUrl::FullyEncoded);
        completion(value.toMap(), fw::Error());
    }, fw::web::World::Isolated);
}

void HVAIWebDOM::perform(const QVariantMap& args, Completion completion) {
    // "action" wins when both keys are present; "operation" is read only without it.
    const QString op = args.contains("action") ? fw::Str(args, "action") : fw::Str(args, "operation");
    if (op == QLatin1String("observe")) return observe(std::move(completion));
    if (!usable()) return completion(std::nullopt, DOMError("页面正在加载、被关闭或地址不再授权"));
    if (op == QLatin1String("screenshot")) return screenshot(std::move(completion));
    interact(args, std::move(completion));
}

void HVAIWebDOM::interact(const QVariantMap& args, Completion completion) {
    // Comparing the address as well catches a navigation since the observation, even one that
    // changed only the fragment.
    if (token_.isEmpty() || fw::Str(args, "snapshot") != token_ || web_->url().toString(QUrl::FullyEncoded) != url_)
        return completion(std::nullopt, DOMError("交互需要当前 observe 返回的 snapshot；旧页面令牌已失效"));
    static const QRegularExpression& digits = *new QRegularExpression(QStringLiteral("^[0-9]+$"));
    const QVariant id = args.value("id"), text = args.value("text");
    // A digit string too long for an int converts to 0 and would act on the
    // first element: it is refused like any other bad id.
    bool number = false;
    const int element = fw::IsString(id) && digits.match(id.toString()).hasMatch() ? id.toString().toInt(&number) : -1;
    // The snapshot holds at most 120 elements, so "119" is the highest id accepted and "120" is
    // refused.
    const bool idOK = number && element >= 0 && element <= 119;
    const bool textOK = !args.contains("text") || (fw::IsString(text) && text.toString().size() <= 4096);
    if (!idOK || !textOK) return completion(std::nullopt, DOMError("元素或文本参数无效"));
    const QVariantMap payload{{"action", fw::Str(args, "action")}, {"snapshot", token_}, {"id", element},
                              {"text", fw::Str(args, "text")}};
    busy_ = true;
    // Used up before the script starts, so a refused or failed action also needs a new
    // observation.
    token_.clear();
    QPointer<HVAIWebDOM> self(this);
    web_->evaluateJavaScript(ActionScript(payload), [self, completion](QVariant, fw::Error error) {
        if (!self) return;
        if (!error.isNull()) {
            self->busy_ = false;
            return completion(std::nullopt, DOMError("元素已变化或操作被安全限制，请重新观察"));
        }
        // Gives the page 600 ms to react before it is read again. busy_ stays true meanwhile, so
        // no other operation can slip in. The timer is bound to this object and does not fire
        // after its destruction.
        QTimer::singleShot(600, self.data(), [self, completion] {
            if (!self) return;
            // Must come before the observe call below, which would otherwise refuse because of
            // busy_.
            self->busy_ = false;
            if (!self->web_ || !self->validator_(self->web_->url()))
                return completion(std::nullopt, DOMError("操作后的页面或权限已变化，请重新观察"));
            // observe would refuse a loading page, so the dispatch is reported alone and the
            // caller has to observe later.
            if (self->web_->isLoading())
                return completion(QVariantMap{{"dispatched", true}, {"navigationPending", true}, {"note", "请等待后重新 observe 验证业务结果"}},
                                  fw::Error());
            // The two flags tell the caller that the event was sent but its effect was not
            // confirmed. A failed observation is passed on as an error without them.
            self->observe([completion](std::optional<QVariantMap> r, fw::Error e) {
                if (r) {
                    r->insert("dispatched", true);
                    r->insert("businessSuccessVerified", false);
                }
                completion(r, e);
            });
        });
    }, fw::web::World::Isolated);
}

// Relies on perform having checked usable. The snapshot token is left alone, so an interaction can
// still use it after a screenshot.
void HVAIWebDOM::screenshot(Completion completion) {
    busy_ = true;
    const quint64 generation = generation_;
    QPointer<HVAIWebDOM> self(this);
    web_->takeSnapshot([self, generation, completion](QImage image, fw::Error) {
        if (!self) return;
        self->busy_ = false;
        if (image.isNull() || generation != self->generation_ || !self->web_ || !self->validator_(self->web_->url()))
            return completion(std::nullopt, DOMError("页面变化或截图失败"));
        // Fits the longer side into 640 pixels and never enlarges: 1280 x 800 gives scale 0.5 and
        // 640 x 400. The lower bound of 1 keeps a very thin image from rounding down to an empty
        // side.
        const double scale = std::min(1.0, 640.0 / std::max(image.width(), image.height()));
        const int w = std::max(1, int(image.width() * scale)), h = std::max(1, int(image.height() * scale));
        QImage out(w, h, QImage::Format_RGB32);
        // JPEG has no transparency; the white ground shows wherever the page image is transparent.
        out.fill(Qt::white);
        QPainter painter(&out);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, w, h), image);
        painter.end();
        QByteArray jpeg;
        // Takes the first, and so best, quality that fits 122880 bytes (120 KiB). If even quality
        // 10 is too large, the check after the loop reports an error.
        for (int quality : {70, 45, 25, 10}) {
            jpeg.clear();
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            out.save(&buffer, "JPEG", quality);
            if (!jpeg.isEmpty() && jpeg.size() <= 122880) break;
        }
        if (jpeg.isEmpty() || jpeg.size() > 122880) return completion(std::nullopt, DOMError("截图超过 120 KiB，请缩小显示范围"));
        completion(QVariantMap{{"imageBase64", QString::fromLatin1(jpeg.toBase64())}, {"mime", "image/jpeg"},
                               {"url", self->web_->url().toString(QUrl::FullyEncoded)}, {"transient", true},
                               {"width", w}, {"height", h}},
                   fw::Error());
    });
}

}  // namespace hvai
