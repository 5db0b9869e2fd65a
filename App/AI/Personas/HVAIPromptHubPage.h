#pragma once
// The prompt hub page ("提示词合集"): the hub's web page in a web view of
// its own, signed in with the device token as a cookie. Only the hub page
// itself may load (its own path, GET, main frame, no downloads, no new
// windows), and its one way back into the app is the script message
// "lumbraPromptHub" {type: "import", id: digits}, which downloads that
// prompt and adds it to the personas. Nothing is sent back to the page.
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"
#include "Platform/WebKit/WebView.h"

#include <QPointer>
#include <QUrl>

#include <functional>

namespace hvai {

class HVPromptHubPage : public fw::ui::ViewController {
    Q_OBJECT
public:
    using Imported = std::function<void(const QString& identifier)>;
    explicit HVPromptHubPage(Imported imported);
    ~HVPromptHubPage() override;
    QString className() const override { return QStringLiteral("HVPromptHubPage"); }

    void reloadHub();
    void failed(const fw::Error& error);
    // What the web view asks and tells (also reached by tests).
    fw::web::Policy decideNavigation(const fw::web::NavigationAction& action) const;
    void received(const fw::web::ScriptMessage& message);

    fw::web::WebView* web() const { return web_; }
    QString notice() const { return notice_ ? notice_->text() : QString(); }
    bool noticeShown() const { return notice_ && !notice_->isHidden(); }
    bool loading() const { return loading_; }
    bool importing() const { return importing_; }
    const QUrl& pageURL() const { return pageURL_; }

protected:
    void viewDidLoad() override;

private:
    void importPrompt(const QString& id);
    void connectHub();
    QPointer<fw::web::WebView> web_;
    QPointer<fw::ui::Label> notice_;
    QPointer<fw::ui::ActivityIndicator> spinner_;
    QUrl pageURL_;
    bool loading_ = false;
    bool importing_ = false;
    Imported imported_;
};

fw::ui::ViewController* HVAIPromptHubController(HVPromptHubPage::Imported imported);

}  // namespace hvai
