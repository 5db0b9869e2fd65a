/*
 * Shows a web page of the prompt service and lets it ask for one thing, an import by number.
 * Loading is a chain: the server is confirmed, the page address fetched, then the cookie, and the
 * web view loads. loadFinished or failed ends the chain and clears loading_, which blocks a second
 * one meanwhile. pageURL_ ties the parts together, since the navigation policy and the message
 * check both compare against it. An accepted message leads to a download, a store import and an
 * alert. Callbacks that use the page hold it weakly, except the import request, which keeps it
 * alive.
 */
#include "App/AI/Personas/HVAIPromptHubPage.h"

#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Personas/HVAIPromptHubClient.h"
#include "App/AI/Personas/HVAIPromptHubUpload.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <QBoxLayout>
#include <QPointer>

namespace hvai {

using namespace fw::ui;

namespace {

const QString kHandler = QStringLiteral("lumbraPromptHub");

// A URL's path, percent-decoded and without a trailing "/".
QString PlainPath(const QUrl& url) {
    // Repeated slashes go too: "/hub//" becomes "/hub" and "/" becomes an empty string, so an
    // address with or without the final slash compares equal.
    QString path = url.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

// The id is pasted into a request path, so slashes, dots and query signs must not get through:
// "123" passes, while "", "12/3" and a run of 21 digits are refused.
bool DecimalDigits(const QString& id) {
    if (id.isEmpty() || id.size() > 20) return false;
    return std::all_of(id.begin(), id.end(), [](QChar c) { return c.category() == QChar::Number_DecimalDigit; });
}

}  // namespace

HVPromptHubPage::HVPromptHubPage(Imported imported) : imported_(std::move(imported)) { setTitle(QStringLiteral("提示词合集")); }

HVPromptHubPage::~HVPromptHubPage() {
    // web_ is null if viewDidLoad never ran, and as a QPointer it also turns null once the web
    // view has been destroyed.
    if (web_) web_->removeScriptMessageHandler(kHandler);
}

void HVPromptHubPage::viewDidLoad() {
    setBackgroundColor(view(), Color::systemGroupedBackground());
    QPointer<HVPromptHubPage> weak(this);
    auto* refresh = BarButtonItem::withSymbol(QStringLiteral("arrow.clockwise"), [weak] {
        if (weak) weak->reloadHub();
    });
    refresh->setAccessibilityLabel(QStringLiteral("刷新"));
    navigationItem()->setRightBarButtonItem(refresh);
    // Its own off-the-record store: the cookie and all web data go with the page.
    web_ = new fw::web::WebView(view());
    web_->decidePolicy = [weak](const fw::web::NavigationAction& action) {
        return weak ? weak->decideNavigation(action) : fw::web::Policy::Cancel;
    };
    web_->onNewWindowRequest = [](const QUrl&) {};  // nothing opens
    // The bridge holds the page weakly.
    web_->addScriptMessageHandler(kHandler, [weak](const fw::web::ScriptMessage& message) {
        if (weak) weak->received(message);
    });
    QObject::connect(web_, &fw::web::WebView::loadFinished, this, [weak](const QUrl&) {
        if (!weak) return;
        weak->loading_ = false;
        weak->web_->show();
        weak->notice_->hide();
        weak->spinner_->stopAnimating();
    });
    QObject::connect(web_, &fw::web::WebView::loadFailed, this, [weak](const QUrl&, const fw::Error& error) {
        if (!weak) return;
        if (error.code == -3 || error.code == -999) return;  // a cancelled navigation
        // HTTP statuses arrive here as error codes. 401 and 410 get the text about expired access,
        // because a refresh asks for the address and the cookie anew; 503, say, gets the general
        // text. Codes outside 400 to 599 keep their own description.
        if (error.code >= 400 && error.code < 600) {
            weak->failed(HubError(error.code, error.code == 401 || error.code == 410 ? QStringLiteral("合集访问凭据或地址已过期，请刷新重新获取。")
                                                                                   : QStringLiteral("合集网页加载失败，请稍后刷新。")));
            return;
        }
        weak->failed(error);
    });
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(web_);
    notice_ = new Label(QString(), view());
    notice_->setNumberOfLines(0);
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setTextStyle(TextStyle::Body);
    notice_->setTextColor(Color::secondaryLabel());
    notice_->setObjectName(QStringLiteral("promptHubNotice"));
    spinner_ = new ActivityIndicator(ActivityIndicator::Size::Medium, view());
    auto* overlay = new QVBoxLayout;
    overlay->setContentsMargins(24, 0, 24, 0);
    overlay->addStretch(1);
    overlay->addWidget(spinner_, 0, Qt::AlignHCenter);
    overlay->addSpacing(16);
    overlay->addWidget(notice_);
    overlay->addStretch(1);
    layout->addLayout(overlay);
    // Has to come last: reloadHub and the loadFinished handler use notice_ and spinner_ without
    // testing them for null.
    reloadHub();
}

void HVPromptHubPage::reloadHub() {
    // Tapping refresh during a load does nothing, and neither does a call before viewDidLoad has
    // made the web view.
    if (loading_ || !web_) return;
    loading_ = true;
    notice_->setText(QStringLiteral("正在连接提示词合集…"));
    notice_->show();
    web_->hide();
    spinner_->startAnimating();
    QPointer<HVPromptHubPage> weak(this);
    HVAIPromptHubConfirmServiceAsk(this, [weak](bool trusted) {
        if (!weak) return;
        // A refusal ends in failed, which clears loading_, so the next refresh can put the
        // question again.
        if (!trusted)
            return weak->failed(HubError(PromptHubUnconfirmedCode, QStringLiteral("未确认提示词合集服务器 %1，没有连接。")
                                                                       .arg(HVAIPromptHubClient::shared().baseURL().host())));
        weak->connectHub();
    });
}

void HVPromptHubPage::connectHub() {
    QPointer<HVPromptHubPage> weak(this);
    HVAIPromptHubClient::shared().openURL([weak](const std::optional<QVariantMap>& answer, const fw::Error& error) {
        if (!weak) return;
        if (error || !answer) return weak->failed(error);
        // Must be set before the load starts, because decideNavigation cancels every navigation
        // while pageURL_ is empty.
        weak->pageURL_ = QUrl(fw::Str(*answer, "url"));
        HVAIPromptHubClient::shared().webCookie([weak](const std::optional<QNetworkCookie>& cookie, const fw::Error& error) {
            if (!weak) return;
            if (error || !cookie) return weak->failed(error);
            // The cookie goes in ahead of the load so that the very first request can carry it.
            weak->web_->setCookie(*cookie, weak->pageURL_);
            weak->web_->load(weak->pageURL_);
        });
    });
}

void HVPromptHubPage::failed(const fw::Error& error) {
    loading_ = false;
    if (spinner_) spinner_->stopAnimating();
    if (notice_) {
        notice_->setText(QStringLiteral("%1\n\n点击右上角刷新重试。").arg(error.localizedDescription()));
        notice_->show();
    }
    if (web_) web_->hide();
}

// Paths are compared without query or fragment. With pageURL_ at "/hub", a trusted "/hub/?q=1" is
// allowed and "/hub/about" is cancelled, so links to other parts of the same host do not open.
fw::web::Policy HVPromptHubPage::decideNavigation(const fw::web::NavigationAction& action) const {
    const QUrl base = HVAIPromptHubClient::shared().baseURL();
    // Only the hub page itself: its path, in the main frame, no downloads
    // (a navigation the web view asks about is a GET; form posts are refused).
    if (!HVAIPromptHubTrustedURL(action.url, base) || !action.mainFrame || action.download || action.formSubmitted ||
        pageURL_.isEmpty() || PlainPath(action.url) != PlainPath(pageURL_))
        return fw::web::Policy::Cancel;
    return fw::web::Policy::Allow;
}

void HVPromptHubPage::received(const fw::web::ScriptMessage& message) {
    // A message that comes while an import is running is dropped, not queued, so a double tap
    // imports once.
    if (importing_) return;
    const QUrl base = HVAIPromptHubClient::shared().baseURL();
    HVAIHubMessageSource source;
    source.mainFrame = message.mainFrame;
    source.originProtocol = message.frameUrl.scheme();
    source.originHost = message.frameUrl.host();
    // An address without a port gets a default, 443 for https and 80 otherwise, so the origin
    // check has a real number to compare instead of QUrl's -1.
    source.originPort = message.frameUrl.port(message.frameUrl.scheme() == QLatin1String("https") ? 443 : 80);
    source.frameURL = message.frameUrl;
    if (!HVAIPromptHubTrustedMessage(source, pageURL_, base)) return;
    if (message.body.typeId() != QMetaType::QVariantMap) return;
    const QVariantMap body = message.body.toMap();
    if (fw::Str(body, "type") != QLatin1String("import")) return;
    // The id has to be text: "42" is accepted, the number 42 is ignored. Malformed messages are
    // dropped without an alert.
    if (!fw::IsString(body.value("id")) || !DecimalDigits(fw::Str(body, "id"))) return;
    importPrompt(fw::Str(body, "id"));
}

void HVPromptHubPage::importPrompt(const QString& id) {
    importing_ = true;
    fw::ui::Ref<HVPromptHubPage> hold(this);  // until the answer arrives
    HVAIPromptHubClient::shared().request(
        QStringLiteral("GET"), QStringLiteral("prompts/") + id, std::nullopt,
        [hold, id](const std::optional<QVariantMap>& answer, const fw::Error& error) {
            HVPromptHubPage* page = hold.get();
            // Cleared ahead of the early returns, so that a failed import can be tried again.
            page->importing_ = false;
            if (error || !answer) {
                HubAlert(page, QStringLiteral("导入失败"), error.localizedDescription());
                return;
            }
            // A prompt already in the store is not an error: the persona still comes back, the
            // flag changes the alert's title, and no download is reported to the service.
            bool duplicate = false;
            fw::Error storeError;
            const std::optional<HVAIPersona> persona = HVAIPersonaStore::shared().importPrompt(*answer, &duplicate, &storeError);
            if (!persona) {
                HubAlert(page, QStringLiteral("导入失败"), storeError.localizedDescription());
                return;
            }
            // Best effort: the service counts downloads of new imports.
            if (!duplicate)
                HVAIPromptHubClient::shared().request(QStringLiteral("POST"), QStringLiteral("prompts/%1/download").arg(id), QVariantMap(),
                                                      [](const std::optional<QVariantMap>&, const fw::Error&) {});
            auto* alert = new AlertController(duplicate ? QStringLiteral("已存在相同提示词") : QStringLiteral("已加入提示词"), persona->name());
            alert->addAction({QStringLiteral("继续浏览"), AlertAction::Style::Cancel});
            const QString identifier = persona->identifier();
            Imported imported = page->imported_;
            alert->addAction({QStringLiteral("查看本机提示词"), AlertAction::Style::Default, [imported, identifier] {
                                  if (imported) imported(identifier);
                              }});
            page->present(alert, true);
        });
}

// imported receives the persona's local identifier, not the hub id, once the user chooses to view
// it from the alert; an empty function is allowed.
ViewController* HVAIPromptHubController(HVPromptHubPage::Imported imported) { return new HVPromptHubPage(std::move(imported)); }

}  // namespace hvai
