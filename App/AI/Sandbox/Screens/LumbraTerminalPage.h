#pragma once
// The terminal page of a session's Linux shell: the bundle's web terminal
// (Terminal/index.html, xterm.js) in a web view, wired to the runtime's
// session terminal. The page receives output bytes and sends typed input,
// its size and its modifier latches; it is told nothing about the session,
// the project or the host. The shell keeps running when the page goes:
// the runtime owns it, and opening the page again replays its tail.

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/ViewController.h"
#include "Platform/WebKit/WebView.h"

#include <QByteArray>
#include <QPointer>
#include <QVariantMap>

class QLabel;
class QPushButton;
class QTimer;

namespace fw::ui {
class AlertController;
}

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
    fw::web::WebView* web() const { return web_.data(); }

    // The page's handling of one message from the web page (main thread).
    void receive(const fw::web::ScriptMessage& message);
    // Output bytes of the session's terminal (the output notification).
    void bytes(const QByteArray& data);
    // One key of the key bar under the terminal, by its key name.
    void shortcut(const QString& key);
    QPushButton* ctrlButton() const { return ctrlButton_; }
    QPushButton* altButton() const { return altButton_; }
    QPushButton* keyboardButton() const { return keyboardButton_; }
    bool keyboardVisible() const { return keyboardVisible_; }

    // The menu behind the "终端操作" bar button and its second sheet.
    void menu();
    void moreMenu();
    void lanGrant();
    // The session's processes (web: only running ones that listen on a port).
    void chooseProcess(bool web);
    // A new command job of the session, started from the given command.
    void newProcess(const QString& command);
    // Back to the session's own shell.
    void connectTerminal();
    // The binding and working-directory lines, from the terminal context.
    void refreshContext();
    void bindingInfo();
    QString bindingText() const;
    QString directoryText() const;
    const QVariantMap& bindingContext() const { return bindingContext_; }

protected:
    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void display(const QByteArray& data);
    void input(const QByteArray& data);
    void setStatus(const QString& text);
    QWidget* keyBar();
    QPushButton* shortcutButton(const QString& label, const QString& key);
    void updateModifiers(const QVariantMap& value);
    void startPolling();
    void poll(quint64 generation);
    QWidget* contextLines();
    void applyContext(const QVariantMap& context);
    void stopProcess();
    void reopenShell();
    void actionSheet(fw::ui::ViewController* sheet);
    void preview(const QString& processID);
    void importProjectCopy();
    void importFile();
    void exportFile();

    QString session_, projectRoot_, processID_;
    quint64 outputOffset_ = 0, pollGeneration_ = 0;
    // The view's widgets go with the view, which can go before the page
    // (a window closed with the page still on its stack); the runtime's
    // answers still arriving then find them gone.
    QPointer<fw::web::WebView> web_;
    QPointer<QLabel> status_, bindingLabel_, directoryLabel_;
    QVariantMap bindingContext_;
    QPointer<QTimer> contextTimer_;
    QPointer<QPushButton> ctrlButton_, altButton_, keyboardButton_;
    QByteArray pending_;
    bool ready_ = false, keyboardVisible_ = false;
    fw::ObserverToken outputToken_ = 0, stateToken_ = 0;
};

// A terminal page for the session; an empty session is the local terminal.
fw::ui::ViewController* HVAIZIVTerminalController(const QString& session);
// The same, with the project folder bound to the session (may be empty).
fw::ui::ViewController* HVAIZIVTerminalControllerWithRoot(const QString& session, const QString& projectRoot);
// A page of one guest process of the session: its output, input and size.
fw::ui::ViewController* HVAIZIVProcessController(const QString& session, const QString& processID);

}  // namespace hvai
