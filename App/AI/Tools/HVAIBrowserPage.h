#pragma once
// The page that shows an AI session's read-only browser: the active tab's
// web view under an address field and a progress bar, history, reload and
// ask buttons, and menus for the session's tabs and website data. It
// follows every change of the session's tabs. Main thread only.
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QString>

#include <functional>

class QProgressBar;

namespace fw::ui {
class Button;
class TextField;
}

namespace hvai {



class HVAIBrowserPage : public fw::ui::ViewController {
    Q_OBJECT
public:
    HVAIBrowserPage(const QString& sessionID, std::function<void(const QString&)> onAsk);
    ~HVAIBrowserPage() override;

    HVAIReadOnlyBrowser* browser() const { return browser_; }
    fw::ui::TextField* address() const { return address_; }
    void openAddress();
    void askAI();
    void tabMenu();
    void browserPrivacy();
    void changeBrowser();
    void refreshChrome();

protected:
    void loadView() override;
    void viewWillAppear(bool animated) override;

private:
    void follow();
    QString key() const;

    QString sessionID_;
    std::function<void(const QString&)> onAsk_;
    QPointer<HVAIReadOnlyBrowser> browser_;
    QPointer<fw::ui::TextField> address_;
    QPointer<QProgressBar> progress_;
    QPointer<fw::ui::Button> back_, forward_, reload_, ask_;
    QPointer<fw::ui::BarButtonItem> tabsItem_;
    fw::ScopedObserver observer_;
    QList<QMetaObject::Connection> connections_;
};

fw::ui::ViewController* HVAIReadOnlyBrowserController();
fw::ui::ViewController* HVAIReadOnlyBrowserControllerWithAsk(const QString& sessionID, std::function<void(const QString&)> onAsk);

}  // namespace hvai
