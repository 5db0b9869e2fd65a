/*
 * Shows a session's Linux shell as plain text and sends typed lines back to it. Earlier output
 * comes from the runtime's replay when the view loads, later output from notifications for the
 * session, and both pass through the same filter on their way to the screen. The observers are
 * registered in the constructor, before the widgets exist, so the handlers check for their widget
 * first. The terminal is opened on the first appearance only.
 */
#include "App/AI/Sandbox/HVAIZIVTerminalPage.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

namespace hvai {

QString HVAIZIVPlainText(const QByteArray& bytes) {
    // Filtering is done on bytes and decoding comes last: the bytes tested are ASCII, which never
    // occur inside a multi-byte UTF-8 character.
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); i++) {
        const char c = bytes[i];
        if (c == '\x1b') {
            // CSI (ESC [ ... final byte) and OSC (ESC ] ... BEL or ESC \).
            if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                // For ESC [ 3 1 m this lands on '3' and stops on 'm'; the outer loop's step then
                // passes the final byte.
                i += 2;
                while (i < bytes.size() && !((bytes[i] >= '@' && bytes[i] <= '~'))) i++;
            } else if (i + 1 < bytes.size() && bytes[i + 1] == ']') {
                i += 2;
                while (i < bytes.size() && bytes[i] != '\a' && !(bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '\\'))
                    i++;
                if (i < bytes.size() && bytes[i] == '\x1b') i++;
            } else {
                i++;
            }
            continue;
        }
        if (c == '\r' || c == '\a') continue;
        if (c == '\b') {
            // Erases within the current line only: "ab\bc" becomes "ac", while a newline is kept.
            if (!out.isEmpty() && out.back() != '\n') out.chop(1);
            continue;
        }
        out.append(c);
    }
    return QString::fromUtf8(out);
}

HVAIZIVTerminalPage::HVAIZIVTerminalPage(QString session, QString projectRoot)
    : session_(std::move(session)), projectRoot_(std::move(projectRoot)) {
    setTitle(QStringLiteral("Linux 终端"));
    // A notification may be delivered after the page is gone; the guarded pointer is null by then
    // and the handler does nothing.
    QPointer<HVAIZIVTerminalPage> self(this);
    auto& center = fw::NotificationCenter::defaultCenter();
    outputToken_ = center.addObserver(HVAIZIVTerminalOutput, session_, fw::NotificationCenter::Delivery::Main,
                                      [self](const fw::Notification& n) {
                                          if (self) self->append(n.userInfo.value(QStringLiteral("data")).toByteArray());
                                      });
    stateToken_ = center.addObserver(HVAIZIVStatusChanged, session_, fw::NotificationCenter::Delivery::Main,
                                     [self](const fw::Notification& n) {
                                         if (self && self->state_) self->state_->setText(n.userInfo.value(QStringLiteral("state")).toString());
                                     });
}

HVAIZIVTerminalPage::~HVAIZIVTerminalPage() {
    auto& center = fw::NotificationCenter::defaultCenter();
    center.removeObserver(outputToken_);
    center.removeObserver(stateToken_);
}

void HVAIZIVTerminalPage::loadView() {
    auto* v = new QWidget();
    auto* layout = new QVBoxLayout(v);
    state_ = new QLabel(HVAIZIVRuntime::shared().status(session_).value(QStringLiteral("state")).toString());
    state_->setObjectName(QStringLiteral("terminal-state"));
    screen_ = new QPlainTextEdit();
    screen_->setReadOnly(true);
    screen_->setObjectName(QStringLiteral("terminal-screen"));
    screen_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    screen_->setPlainText(HVAIZIVPlainText(HVAIZIVRuntime::shared().terminalReplay(session_)));
    input_ = new QLineEdit();
    input_->setObjectName(QStringLiteral("terminal-input"));
    input_->setPlaceholderText(QStringLiteral("输入命令后按回车"));
    QObject::connect(input_, &QLineEdit::returnPressed, v, [this] {
        sendLine(input_->text());
        input_->clear();
    });
    layout->addWidget(state_);
    layout->addWidget(screen_, 1);
    layout->addWidget(input_);
    setView(v);
}

void HVAIZIVTerminalPage::viewDidAppear(bool) {
    // The page can appear more than once, and a second appearance must not open the terminal
    // again.
    if (started_) return;
    started_ = true;
    auto& runtime = HVAIZIVRuntime::shared();
    if (!projectRoot_.isEmpty()) runtime.configureProject(projectRoot_, session_);
    QPointer<HVAIZIVTerminalPage> self(this);
    runtime.openTerminal(session_, 100, 32, [self](const fw::Error& error) {
        if (self && error && self->state_) self->state_->setText(error.message);
    });
}

void HVAIZIVTerminalPage::append(const QByteArray& bytes) {
    if (!screen_) return;
    // Text is inserted at the cursor, which the user may have moved by clicking or selecting, so
    // it goes to the end first.
    screen_->moveCursor(QTextCursor::End);
    screen_->insertPlainText(HVAIZIVPlainText(bytes));
    screen_->verticalScrollBar()->setValue(screen_->verticalScrollBar()->maximum());
}

void HVAIZIVTerminalPage::sendLine(const QString& line) {
    // A terminal's Return key sends a carriage return, not a newline.
    HVAIZIVRuntime::shared().writeTerminal(session_, line.toUtf8() + "\r");
}

QString HVAIZIVTerminalPage::screenText() const { return screen_ ? screen_->toPlainText() : QString(); }
QString HVAIZIVTerminalPage::stateText() const { return state_ ? state_->text() : QString(); }

}  // namespace hvai
