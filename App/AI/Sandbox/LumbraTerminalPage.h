#pragma once
// The terminal page of a session's Linux shell: the bundle's web terminal
// (Terminal/index.html, xterm.js) in a web view, wired to the runtime's
// session terminal. The page receives output bytes and sends typed input,
// its size and its modifier latches; it is told nothing about the session,
// the project or the host. The shell keeps running when the page goes:
// the runtime owns it, and opening the page again replays its tail.

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/ViewController.h"

#include <QByteArray>

class QLabel;
class QPushButton;

namespace fw::web {
class WebView;
struct ScriptMessage;
}  // namespace fw::web

namespace hvai {

class LumbraTerminalPage final : public fw::ui::ViewController {
    Q_OBJECT

public:
    // Output kept before the web page is ready; older bytes are dropped.
    static constexpr qsizetype kPendingLimit = 262144;

    LumbraTerminalPage(QString session, QString projectRoot);
    // A page that shows one guest process of the session instead.
    static LumbraTerminalPage* processPage(const QString& session, const QString& processID);
    ~LumbraTerminalPage() override;
    QString className() const override { return QStringLiteral("LumbraTerminalPage"); }

    const QString& session() const { return session_; }
    const QString& projectRoot() const { return projectRoot_; }
    const QString& processID() const { return processID_; }
    quint64 outputOffset() const { return outputOffset_; }
    bool ready() const { return ready_; }
    qsizetype pendingSize() const { return pending_.size(); }
    QString statusText() const;
    fw::web::WebView* web() const { return web_; }

    // The page's handling of one message from the web page (main thread).
    void receive(const fw::web::ScriptMessage& message);
    // Output bytes of the session's terminal (the output notification).
    void bytes(const QByteArray& data);
    // One key of the key bar under the terminal, by its key name.
    void shortcut(const QString& key);
    QPushButton* ctrlButton() const { return ctrlButton_; }
    QPushButton* altButton() const { return altButton_; }

protected:
    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    void display(const QByteArray& data);
    void input(const QByteArray& data);
    void setStatus(const QString& text);
    QWidget* keyBar();
    QPushButton* shortcutButton(const QString& label, const QString& key);
    void updateModifiers(const QVariantMap& value);
    void startPolling();
    void poll(quint64 generation);

    QString session_, projectRoot_, processID_;
    quint64 outputOffset_ = 0, pollGeneration_ = 0;
    fw::web::WebView* web_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton *ctrlButton_ = nullptr, *altButton_ = nullptr, *keyboardButton_ = nullptr;
    QByteArray pending_;
    bool ready_ = false;
    fw::ObserverToken outputToken_ = 0, stateToken_ = 0;
};

// A terminal page for the session; an empty session is the local terminal.
fw::ui::ViewController* HVAIZIVTerminalController(const QString& session);
// The same, with the project folder bound to the session (may be empty).
fw::ui::ViewController* HVAIZIVTerminalControllerWithRoot(const QString& session, const QString& projectRoot);
// A page of one guest process of the session: its output, input and size.
fw::ui::ViewController* HVAIZIVProcessController(const QString& session, const QString& processID);

}  // namespace hvai
