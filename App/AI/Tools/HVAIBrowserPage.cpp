/*
 * Shows the active browser tab of a session and lets the user navigate it, switch or clear tabs,
 * and hand the address to the AI. The web view is borrowed: loadView places it in freshly built
 * widgets, and it must be detached again before those widgets go away. Tab actions change the
 * session's state first and then call changeBrowser, which detaches the old web view and runs
 * loadView again; changes made elsewhere arrive by notification and take the same path through
 * follow. Callbacks hold a guarded pointer to the page, as they may run after it is gone.
 */
#include "App/AI/Tools/HVAIBrowserPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/WebKit/WebView.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

namespace hvai {

using namespace fw::ui;

HVAIBrowserPage::HVAIBrowserPage(const QString& sessionID, std::function<void(const QString&)> onAsk)
    : sessionID_(sessionID), onAsk_(std::move(onAsk)) {}

HVAIBrowserPage::~HVAIBrowserPage() {
    // Disconnect first, so that detaching the web view below cannot call back into a page that is
    // being destroyed.
    for (const auto& c : connections_) QObject::disconnect(c);
    // The web view belongs to its tab, which outlives the page.
    if (browser_ && browser_->webView()) {
        // Without this the web view would be deleted along with its parent widget. Changing the
        // parent hides a widget, so it is shown again; the attribute has to be set before that, or
        // the view would pop up as a separate window on the screen.
        browser_->webView()->setParent(nullptr);
        browser_->webView()->setAttribute(Qt::WA_DontShowOnScreen);
        browser_->webView()->show();
    }
}

// Names the session in tab notifications. The empty session id used by the settings page becomes
// "settings", and the observer in loadView listens under this name.
QString HVAIBrowserPage::key() const { return sessionID_.isEmpty() ? QStringLiteral("settings") : sessionID_; }

// Builds the entire page and may run more than once, because changeBrowser calls it for a new tab.
// Whatever it creates must therefore replace the earlier state and not add to it.
void HVAIBrowserPage::loadView() {
    auto* root = new QWidget;
    setView(root);
    setTitle(QStringLiteral("浏览器"));
    tabsItem_ = AIBar(QStringLiteral("square.on.square"), QStringLiteral("会话标签与数据"), [this] { tabMenu(); });
    // The bar buttons are installed before the browser is looked up, so the tab menu can still be
    // reached when no browser is available, and its actions lead back here for another attempt.
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("arrow.right"), QStringLiteral("打开网页"), [this] { openAddress(); }),
                                             tabsItem_.data()});
    QPointer<HVAIBrowserPage> self(this);
    // Assigning a new scoped observer replaces the one from an earlier run, so rebuilding the page
    // does not pile up registrations.
    observer_ = fw::ScopedObserver(fw::NotificationCenter::defaultCenter(),
                                   fw::NotificationCenter::defaultCenter().addObserver(
                                       kBrowserTabChangedNotification, key(), fw::NotificationCenter::Delivery::Main,
                                       [self](const fw::Notification&) {
                                           if (self) self->follow();
                                       }));
    browser_ = HVAIReadOnlyBrowser::browserForSession(sessionID_);
    // No browser could be provided. The page stays empty apart from its title and bar buttons, and
    // the address field and navigation buttons are not created, which is why other methods test
    // browser_ and address_ before use.
    if (!browser_) {
        AIAlert(this, QStringLiteral("浏览器数量已满"), QStringLiteral("最多保留16个会话浏览器，请先关闭不用的页面并重启应用。"));
        return;
    }
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(12, 8, 12, 2);
    address_ = new TextField;
    address_->setPlaceholderText(QStringLiteral("输入公开网页地址"));
    address_->setClearButtonEnabled(true);
    address_->setMinimumHeight(42);
    QObject::connect(address_, &QLineEdit::returnPressed, root, [self] {
        if (self) self->openAddress();
    });
    layout->addWidget(address_);
    progress_ = new QProgressBar;
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(3);
    layout->addWidget(progress_);
    fw::web::WebView* web = browser_->webView();
    // Undoes the off-screen state in which a tab's view is left when no page shows it. The view is
    // then taken from its former parent, and the layout gives it the new root as parent.
    web->setAttribute(Qt::WA_DontShowOnScreen, false);
    web->setParent(nullptr);
    layout->addWidget(web, 1);
    auto* buttons = new QHBoxLayout;
    // Puts a stretch before each button; together with the one added after the last call, four
    // buttons sit between five stretches and spread evenly across the row.
    auto button = [&](const char* symbol, const QString& label, std::function<void()> action) {
        auto* b = new Button;
        b->setSymbol(QString::fromLatin1(symbol));
        b->setAccessibleName(label);
        b->setFixedWidth(44);
        QObject::connect(b, &QPushButton::clicked, root, [action] { action(); });
        buttons->addStretch();
        buttons->addWidget(b);
        return b;
    };
    back_ = button("chevron.left", QStringLiteral("后退"), [self] {
        if (self && self->browser_) self->browser_->webView()->goBack();
    });
    forward_ = button("chevron.right", QStringLiteral("前进"), [self] {
        if (self && self->browser_) self->browser_->webView()->goForward();
    });
    // A tab that has not opened a page has nothing to reload, so the button then opens what is
    // typed in the address field.
    reload_ = button("arrow.clockwise", QStringLiteral("刷新"), [self] {
        if (!self || !self->browser_) return;
        if (self->browser_->webView()->url().isEmpty()) self->openAddress();
        else self->browser_->webView()->reload();
    });
    // With no ask callback, as on the settings page, the same button copies the address, and its
    // accessible label says so.
    ask_ = button("sparkles", onAsk_ ? QStringLiteral("让 AI 阅读当前页") : QStringLiteral("复制当前页地址"), [self] {
        if (self) self->askAI();
    });
    buttons->addStretch();
    layout->addLayout(buttons);
    // The web view outlives these widgets, so its connections are recorded here and in the calls
    // below; changeBrowser and the destructor cut them before letting the view go.
    for (auto signal : {&fw::web::WebView::urlChanged}) connections_ << QObject::connect(web, signal, root, [self](const QUrl&) {
        if (self) self->refreshChrome();
    });
    connections_ << QObject::connect(web, &fw::web::WebView::titleChanged, root, [self](const QString&) {
        if (self) self->refreshChrome();
    });
    connections_ << QObject::connect(web, &fw::web::WebView::loadStarted, root, [self] {
        if (self) self->refreshChrome();
    });
    connections_ << QObject::connect(web, &fw::web::WebView::loadFinished, root, [self](const QUrl&) {
        if (self) self->refreshChrome();
    });
    refreshChrome();
}

// Copies the web view's state into the widgets. It is called for any of the connected signals and
// once after building, so it must not depend on which event occurred.
void HVAIBrowserPage::refreshChrome() {
    if (!browser_ || !address_) return;
    fw::web::WebView* web = browser_->webView();
    // While the field has focus the user may be typing, and a redirect or a finished load must not
    // overwrite the text.
    if (!address_->hasFocus()) address_->setText(web->url().isEmpty() ? QString() : web->url().toString(QUrl::FullyEncoded));
    setTitle(web->title().isEmpty() ? QStringLiteral("浏览器") : web->title());
    progress_->setValue(web->estimatedProgress());
    progress_->setVisible(web->isLoading());
    back_->setEnabled(web->canGoBack());
    forward_->setEnabled(web->canGoForward());
}

// Checks the active tab again whenever the page is about to appear, in addition to the
// notifications.
void HVAIBrowserPage::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    follow();
}

void HVAIBrowserPage::follow() {
    if (!isViewLoaded() || !browser_) return;
    // Rebuilding is costly and drops text typed into the address field, so it happens only when
    // the session's active browser is a different object. A notification that leaves the active
    // tab in place has no effect here.
    if (HVAIReadOnlyBrowser::browserForSession(sessionID_) != browser_) changeBrowser();
}

// The order matters: cut the signals, move the web view out of the old widgets, forget the
// browser, then rebuild. If loadView ran first, the old tab's view would still be a child of the
// root view being replaced.
void HVAIBrowserPage::changeBrowser() {
    for (const auto& c : connections_) QObject::disconnect(c);
    connections_.clear();
    if (browser_ && browser_->webView()) {
        browser_->webView()->setParent(nullptr);
        browser_->webView()->setAttribute(Qt::WA_DontShowOnScreen);
        browser_->webView()->show();
    }
    browser_.clear();
    loadView();
}

void HVAIBrowserPage::openAddress() {
    if (!browser_ || !address_) return;
    // Giving up focus lets refreshChrome write to the field again, so the address actually reached
    // replaces what was typed.
    address_->clearFocus();
    QString text = address_->text().trimmed();
    if (text.isEmpty()) return;
    if (!text.contains(QLatin1String("://"))) text.prepend(QStringLiteral("https://"));
    // During manual login the address is checked here and loaded directly into the web view.
    // Otherwise it goes through read, the browser's own route, which reports problems through its
    // callback.
    if (browser_->manualLogin()) {
        fw::Error e;
        if (HVAIWebTools::validURL(QUrl(text), &e)) browser_->webView()->load(QUrl(text));
        else AIAlert(this, QStringLiteral("网页未打开"), e.message);
        return;
    }
    QPointer<HVAIBrowserPage> self(this);
    browser_->read(text, [self](std::optional<QVariantMap>, fw::Error e) {
        // The text that was read is not needed, since the page is visible in the web view. An
        // error with code -999 is dropped without an alert.
        if (self && !e.isNull() && e.code != -999) AIAlert(self, QStringLiteral("网页未打开"), e.message);
    });
}

void HVAIBrowserPage::askAI() {
    // Manual login is tested first, so the address is neither passed to the AI nor copied while it
    // is active, whether or not a page is open.
    if (HVAIReadOnlyBrowser::AIBlockedForSession(sessionID_))
        return AIAlert(this, QStringLiteral("AI 网页工具已暂停"), QStringLiteral("请先退出手动登录。"));
    if (!browser_ || browser_->webView()->url().isEmpty())
        return AIAlert(this, QStringLiteral("还没有网页"), QStringLiteral("先输入地址打开网页。"));
    const QString url = browser_->webView()->url().toString(QUrl::FullyEncoded);
    // Just the address is handed over, not the content of the page.
    if (onAsk_) return onAsk_(url);
    fw::sys::Pasteboard::general().setString(url);
    AIAlert(this, QStringLiteral("已复制网页地址"), QStringLiteral("在 AI 会话中粘贴地址即可让 AI 阅读。"));
}

void HVAIBrowserPage::tabMenu() {
    auto* sheet = new AlertController(QStringLiteral("当前会话的浏览器标签"),
                                      QStringLiteral("每会话最多8个标签。网页数据仅在本次进程保存；清理不影响其他会话。AI 不能读取原始 Cookie，表单提交和登录默认禁用。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVAIBrowserPage> self(this);
    // The session id is copied for the menu actions, so they can still change the session's tabs
    // if the page has closed in the meantime; only the redraw depends on self.
    const QString session = sessionID_;
    const QVariantList tabs = HVAIReadOnlyBrowser::tabsForSession(session);
    QString active;
    for (const QVariant& t : tabs) {
        const QVariantMap tab = t.toMap();
        // Remembers which tab was active when the menu opened. The close action uses this id, so
        // it closes the tab the user saw ticked even if another one has become active since.
        if (fw::Flag(tab, "active")) active = fw::Str(tab, "id");
        const QString id = fw::Str(tab, "id");
        sheet->addAction(AlertAction(QStringLiteral("%1%2").arg(fw::Flag(tab, "active") ? QStringLiteral("✓ ") : QString(), fw::Str(tab, "title")),
                                     AlertAction::Style::Default, [self, id, session] {
                                         HVAIReadOnlyBrowser::selectTab(id, session);
                                         if (self) self->changeBrowser();
                                     }));
    }
    sheet->addAction(AlertAction(QStringLiteral("登录态与手动登录"), AlertAction::Style::Default, [self] {
        if (self) self->browserPrivacy();
    }));
    sheet->addAction(AlertAction(QStringLiteral("新建标签"), AlertAction::Style::Default, [self, session] {
        if (!HVAIReadOnlyBrowser::newTabForSession(session)) {
            if (self) AIAlert(self, QStringLiteral("标签已满"), QStringLiteral("请先关闭不用的标签。"));
            return;
        }
        if (self) self->changeBrowser();
    }));
    sheet->addAction(AlertAction(QStringLiteral("关闭当前标签"), AlertAction::Style::Destructive, [self, session, active] {
        HVAIReadOnlyBrowser::closeTab(active, session);
        if (self) self->changeBrowser();
    }));
    sheet->addAction(AlertAction(QStringLiteral("清理本会话所有网页数据…"), AlertAction::Style::Destructive, [self, session] {
        // The confirmation needs a page to be presented on, so unlike the other tab actions this
        // one does nothing once the page is gone.
        if (!self) return;
        auto* confirm = new AlertController(QStringLiteral("关闭标签并清理网页数据？"), QStringLiteral("只影响当前会话，操作不能撤销。"),
                                            AlertController::Style::Alert);
        confirm->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        confirm->addAction(AlertAction(QStringLiteral("清理"), AlertAction::Style::Destructive, [self, session] {
            // The page is rebuilt in the completion callback, because before that the session may
            // still hold the tabs being cleared. The page can close while waiting, hence the
            // second test of self.
            HVAIReadOnlyBrowser::clearSession(session, [self] {
                if (self) self->changeBrowser();
            });
        }));
        self->present(confirm, true);
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    if (tabsItem_) sheet->popover().barButtonItem = tabsItem_.data();
    present(sheet, true);
}

void HVAIBrowserPage::browserPrivacy() {
    auto* sheet = new AlertController(QStringLiteral("本会话网页数据"),
                                      QStringLiteral("默认临时数据。保存登录态使用此会话独立的 WebKit 数据存储，仅供浏览器使用；不会导出 Cookie。手动登录期间 AI 读取和交互暂停，退出后恢复只读保护。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVAIBrowserPage> self(this);
    // Both states are read when the menu opens and fix the labels as well as the values to be set.
    // If login state is being kept, the entry offers to turn that off and a tap stores false.
    // Without a browser, manual login counts as off.
    const bool manual = browser_ && browser_->manualLogin();
    const QString session = sessionID_;
    // Flipping the choice starts the session over on the chosen store: its
    // current website data is wiped and one fresh tab remains.
    const bool persists = HVAIReadOnlyBrowser::persistsSession(session);
    sheet->addAction(AlertAction(persists ? QStringLiteral("关闭保存登录态") : QStringLiteral("保存本会话登录态"), AlertAction::Style::Default,
                                 [self, persists, session] {
                                     HVAIReadOnlyBrowser::setPersistsSession(!persists, session);
                                     HVAIReadOnlyBrowser::clearSession(session, [self] {
                                         if (self) self->changeBrowser();
                                     });
                                 }));
    sheet->addAction(AlertAction(manual ? QStringLiteral("退出手动登录，恢复 AI 只读浏览") : QStringLiteral("手动登录（停用 AI 网页工具）"),
                                 AlertAction::Style::Default, [self, manual, session] {
                                     HVAIReadOnlyBrowser::setManualLogin(!manual, session);
                                     // Rebuilds the page after the mode change, so it shows
                                     // whichever browser the session has from then on.
                                     if (self) self->changeBrowser();
                                 }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    if (tabsItem_) sheet->popover().barButtonItem = tabsItem_.data();
    present(sheet, true);
}

// The empty session id makes this the settings page's browser, and the empty callback turns its
// ask button into a copy button.
ViewController* HVAIReadOnlyBrowserController() { return new HVAIBrowserPage(QString(), {}); }
ViewController* HVAIReadOnlyBrowserControllerWithAsk(const QString& sessionID, std::function<void(const QString&)> onAsk) {
    return new HVAIBrowserPage(sessionID, std::move(onAsk));
}

}  // namespace hvai
