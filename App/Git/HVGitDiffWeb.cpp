// The diff page's web renderer: the bundle page GitDiff/index.html in a web
// view of its own (nothing kept on disk), which may navigate only to files
// inside the bundle, rendered once with the page's payload.

#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitKit.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/UIKit/Style.h"
#include "Platform/WebKit/WebView.h"

#include <QDir>
#include <QPointer>
#include <QUrl>

namespace fwk {

using namespace fw::ui;

QWidget* HVGitDiffWebView(HVGitDiff* page, const QVariantMap& payload) {
    const QString resources = QDir::cleanPath(fw::AppPaths::bundleRoot());
    auto* web = new fw::web::WebView(page->view());
    setBackgroundColor(web, Color::systemBackground());
    web->decidePolicy = [resources](const fw::web::NavigationAction& action) {
        const bool inside = action.url.isLocalFile() &&
                            QDir::cleanPath(action.url.toLocalFile()).startsWith(resources + QLatin1Char('/'));
        return inside && !action.download ? fw::web::Policy::Allow : fw::web::Policy::Cancel;
    };
    QPointer<HVGitDiff> owner(page);
    QPointer<fw::web::WebView> view(web);
    page->runScript = [view](const QString& script) {
        if (view) view->evaluateJavaScript(script, {});
    };
    auto rendered = std::make_shared<bool>(false);
    QObject::connect(web, &fw::web::WebView::loadFinished, web, [owner, view, payload, rendered](const QUrl&) {
        if (*rendered || !owner || !view) return;
        *rendered = true;
        // Light or dark as where the page is shown by now: a page made before
        // it was put in a window would otherwise keep the style it was made in.
        QVariantMap data = payload;
        data.insert(QStringLiteral("dark"), owner->effectiveInterfaceStyle() == InterfaceStyle::Dark ? 1 : 0);
        QByteArray json = fw::JSON::write(data);
        if (json.isEmpty()) json = "{}";
        view->evaluateJavaScript(QStringLiteral("window.renderDiff(%1)").arg(QString::fromUtf8(json)),
                                 [owner, view](const QVariant&, const fw::Error& error) {
                                     if (!owner) return;
                                     owner->renderFinished(error.isNull());
                                     if (!error.isNull() || !owner->compact || !view) return;
                                     view->evaluateJavaScript(QStringLiteral("document.documentElement.scrollHeight"),
                                                              [owner](const QVariant& height, const fw::Error& e) {
                                                                  if (owner && e.isNull()) owner->heightMeasured(height.toDouble());
                                                              });
                                 });
    });
    web->loadFileUrl(QUrl::fromLocalFile(resources + QStringLiteral("/GitDiff/index.html")), resources);
    return web;
}

void HVGitInstallWebDiff() {
    HVGitPageServices services = HVGitServices();
    services.diffView = HVGitDiffWebView;
    HVGitSetPageServices(std::move(services));
}

}  // namespace fwk
