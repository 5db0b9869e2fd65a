#pragma once
// A plain terminal page of a session's Linux shell: the runtime's terminal
// output as text (control sequences dropped) and a line of input sent with
// Return. The shell keeps running when the page goes; opening the page
// again shows the session's replay and continues it.

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/ViewController.h"

class QPlainTextEdit;
class QLineEdit;
class QLabel;

namespace hvai {

class HVAIZIVTerminalPage final : public fw::ui::ViewController {
    Q_OBJECT

public:
    HVAIZIVTerminalPage(QString session, QString projectRoot);
    ~HVAIZIVTerminalPage() override;
    QString className() const override { return QStringLiteral("HVAIZIVTerminalPage"); }

    // What the page shows (for tests and accessibility).
    QString screenText() const;
    QString stateText() const;
    // Sends one line of input followed by Return.
    void sendLine(const QString& line);
    const QString& session() const { return session_; }

protected:
    void loadView() override;
    void viewDidAppear(bool animated) override;

private:
    void append(const QByteArray& bytes);
    QString session_, projectRoot_;
    QPlainTextEdit* screen_ = nullptr;
    QLineEdit* input_ = nullptr;
    QLabel* state_ = nullptr;
    fw::ObserverToken outputToken_ = 0, stateToken_ = 0;
    bool started_ = false;
};

// Strips terminal control sequences and carriage returns from output.
QString HVAIZIVPlainText(const QByteArray& bytes);

}  // namespace hvai
