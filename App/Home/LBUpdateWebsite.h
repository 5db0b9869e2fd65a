#pragma once
// LBUpdateWebsite: the publisher's release page in a web view with nothing
// kept between openings. Once the release page has loaded it presses the
// page's download control for the user; navigation stays on the release
// site, and package links and outside pages go to the system.

#include "Platform/UIKit/ViewController.h"
#include "Platform/WebKit/WebView.h"

#include <QPointer>

class LBUpdateWebsite : public fw::ui::ViewController {
    Q_OBJECT
public:
    LBUpdateWebsite();
    QString className() const override { return QStringLiteral("LBUpdateWebsite"); }

    QPointer<fw::web::WebView> web;
    bool opened = false;

    void reload();
    void navigationFinished(const QUrl& url);
    void navigationFailed(const fw::Error& error);

protected:
    void viewDidLoad() override;
};

LBUpdateWebsite* LBAppUpdateWebsite();

// The navigation policy of the page: whether a navigation may load, and
// whether its URL is handed to the system instead.
fw::web::Policy LBUpdateWebsitePolicy(const fw::web::NavigationAction& action, bool* openInSystem);
