/*
 * Keeps a web view on the release site and sorts each navigation into loading here, going to the
 * system or being dropped. The navigation callback asks LBUpdateWebsitePolicy, while the
 * new-window callback makes its own choice; both recognise the site through onReleaseSite. A
 * finished load reaches navigationFinished, which clicks the download control once per reload(),
 * and a failed one reaches navigationFailed, which reports in the title. The `opened` flag ties
 * these together: reload() clears it, the first finish on the site sets it.
 */
#include "App/Home/LBUpdateWebsite.h"

#include "App/Home/LBAppUpdate.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/System/Application.h"
#include "Platform/UIKit/Style.h"

#include <QFileInfo>
#include <QVBoxLayout>

using namespace fw::ui;

namespace {

// Needs https and the exact host, so a subdomain or a plain http address of the same host does not
// match. Only the URL's host is lowered, so LBAppReleaseHost() has to return lower case.
bool onReleaseSite(const QUrl& url) {
    return url.scheme() == QLatin1String("https") && url.host().toLower() == LBAppReleaseHost();
}

}  // namespace

fw::web::Policy LBUpdateWebsitePolicy(const fw::web::NavigationAction& action, bool* openInSystem) {
    *openInSystem = false;
    const QUrl& url = action.url;
    // Tested before the scheme, so a package never loads in the view, whatever its scheme or
    // frame. The path leaves out the query: /a/App.IPA?x=1 still has the suffix "ipa".
    if (QFileInfo(url.path()).suffix().toLower() == QLatin1String("ipa")) {
        *openInSystem = action.linkActivated && onReleaseSite(url);
        return fw::web::Policy::Cancel;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
        // Embedded frames may load from other hosts; the limit to the release site is for the main
        // frame.
        if (!action.mainFrame) return fw::web::Policy::Allow;
        if (onReleaseSite(url)) return fw::web::Policy::Allow;
        *openInSystem = action.linkActivated;
        return fw::web::Policy::Cancel;
    }
    // Other schemes are dropped without going to the system, since openInSystem is still false
    // here.
    return fw::web::Policy::Cancel;
}

LBUpdateWebsite* LBAppUpdateWebsite() { return new LBUpdateWebsite(); }

LBUpdateWebsite::LBUpdateWebsite() { setTitle(QStringLiteral("获取 Lumbra")); }

void LBUpdateWebsite::viewDidLoad() {
    ViewController::viewDidLoad();
    setBackgroundColor(view(), Color::systemBackground());
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    web = new fw::web::WebView(view());
    layout->addWidget(web);
    web->decidePolicy = [](const fw::web::NavigationAction& action) {
        bool system = false;
        const fw::web::Policy policy = LBUpdateWebsitePolicy(action, &system);
        if (system) fw::sys::Application::shared().openURL(action.url);
        return policy;
    };
    // A window-opening link: the release site stays in the page, others go
    // to the system.
    QPointer<LBUpdateWebsite> self(this);
    web->onNewWindowRequest = [self](const QUrl& url) {
        if (!self) return;
        // A package on the release site fails this test and takes the branch below, which hands it
        // to the system.
        if (onReleaseSite(url) && QFileInfo(url.path()).suffix().toLower() != QLatin1String("ipa")) self->web->load(url);
        else if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
            fw::sys::Application::shared().openURL(url);
    };
    connect(web, &fw::web::WebView::loadFinished, this, &LBUpdateWebsite::navigationFinished);
    connect(web, &fw::web::WebView::loadFailed, this,
            [this](const QUrl&, const fw::Error& error) { navigationFailed(error); });
    navigationItem()->setRightBarButtonItem(new BarButtonItem(QStringLiteral("重新加载"), [this] { reload(); }));
    reload();
}

void LBUpdateWebsite::reload() {
    opened = false;
    if (web) web->load(LBAppReleasePage());
}

void LBUpdateWebsite::navigationFinished(const QUrl& url) {
    // A finish on another site leaves `opened` false, so a later finish on the release site can
    // still click.
    if (opened || !onReleaseSite(url)) return;
    opened = true;
    QPointer<LBUpdateWebsite> self(this);
    // The script returns true only when it found the control and clicked it. An error, another
    // type or false makes the title ask the user to press it.
    web->evaluateJavaScript(
        QStringLiteral("(()=>{const b=document.querySelector('[data-download]');if(b){b.click();return true;}return false;})()"),
        [self](QVariant result, fw::Error error) {
            if (!self) return;
            if (!error.isNull() || result.typeId() != QMetaType::Bool || !result.toBool())
                self->setTitle(QStringLiteral("官网 · 请点击获取 Lumbra"));
        });
}

void LBUpdateWebsite::navigationFailed(const fw::Error& error) {
    if (error.code == -999) return;
    setTitle(QStringLiteral("官网打开失败 · 可重新加载"));
}
