#pragma once
// Code of a message: tokens found by five patterns (cached by source), and
// the code card that shows a fenced block with its language, a copy button
// and coloured monospaced code that scrolls sideways and, past 300 points,
// down. A streaming block grows in place: only the new tail is appended and
// only the new lines are measured.
#include <QFrame>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QScrollArea;
class QTextEdit;

namespace fw::ui {
class Button;
class Label;
}

namespace hvai {

struct HVAICodeToken {
    int start = 0;
    int length = 0;
    QString style;  // "keyword", "type", "number", "string", "comment"
};

// Shared through the cache; never changed by callers.
std::shared_ptr<const std::vector<HVAICodeToken>> HVAICodeTokens(const QString& source);

class HVAICodeCard : public QFrame {
    Q_OBJECT
public:
    HVAICodeCard(const QString& source, const QString& language, QWidget* parent = nullptr);
    void updateSource(const QString& source, const QString& language);
    void copyCode();

    QString source() const { return source_; }
    QString language() const { return language_; }
    QString languageLabel() const;
    QString clipboardSymbol() const;
    double codeHeight() const { return codeHeight_; }
    double textHeight() const { return textHeight_; }
    double textWidth() const { return textWidth_; }
    int measuredLines() const { return measuredLines_; }
    QTextEdit* codeText() const { return codeText_; }
    // How many times the whole text was replaced (an append does not count).
    int rebuilds() const { return rebuilds_; }
    std::function<void(bool)> interactionHandler;
    // Colours follow the interface style the card is shown in.
    void restyleIfNeeded();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyStyle();
    void render();
    fw::ui::Label* languageLabel_ = nullptr;
    fw::ui::Button* clipboardButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QTextEdit* codeText_ = nullptr;
    QString source_;
    QString language_;
    double codeHeight_ = 54;
    double textHeight_ = 54;
    double textWidth_ = 100;
    int measuredLines_ = 0;
    double maximumLineWidth_ = 0;
    int rebuilds_ = 0;
    bool initialised_ = false;
    int renderedStyle_ = -1;
};

// Helpers for the message cell, which knows cards only as plain widgets.
QWidget* HVAICodeBlock(const QString& source, const QString& language);
void HVAIUpdateCodeBlock(QWidget* view, const QString& source, const QString& language);
void HVAICodeBlockSetInteractionHandler(QWidget* view, std::function<void(bool)> handler);

}  // namespace hvai
