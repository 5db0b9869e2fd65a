#pragma once
// One row of the conversation list. The same cell shows every kind of
// display row: a user message card, an assistant reply (a stack of text
// parts, code cards and tables), a fold (tool activity or thinking) with a
// tappable header and a detail of limited height, and the live status line.
// A cell is reused: each configure() sets what it shows and keeps what is
// already on screen when the row only grew.
#include "App/AI/Chat/HVAIRichText.h"
#include "Platform/UIKit/Controls.h"

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QFrame;
class QVBoxLayout;

namespace fw::ui {
class Button;
class Label;
}

namespace hvai {

class HVAIRichTextView;
class HVAIShimmerLabel;

// The time label's text for a message time ("HH:mm", "昨天 HH:mm",
// "yyyy/MM/dd HH:mm", or "时间未记录").
QString HVAIMessageTimeText(const QVariant& timestamp, const QDateTime& now);

class HVAIMessageCell : public QWidget {
    Q_OBJECT
public:
    explicit HVAIMessageCell(QWidget* parent = nullptr);

    void configure(const QVariantMap& row);
    void refreshClock(const QVariantMap& row);

    // Action blocks set by the chat.
    std::function<void()> toggleFold;
    std::function<void(const QString& job)> shareExport;
    std::function<void(const QString& source, const QString& language)> showCode;
    std::function<void(const QString& path, int line)> openFile;
    std::function<void(const QVariantMap& item)> previewSent;
    std::function<void(bool)> selectionChanged;
    std::function<void()> displayPreferencesChanged;
    // The long-press (right-click) menu of the row.
    std::function<std::vector<fw::ui::MenuAction>()> contextMenu;

    // Inspection (tests, the chat's fold handling).
    const QVariantMap& renderedMessage() const { return renderedMessage_; }
    fw::ui::Label* roleLabel() const { return role_; }
    fw::ui::Label* timeLabel() const { return timeLabel_; }
    fw::ui::Button* foldHeader() const { return foldHeader_; }
    fw::ui::Button* exportButton() const { return exportButton_; }
    HVAIRichTextView* body() const { return body_; }
    QWidget* richContent() const { return richContent_; }
    QList<QWidget*> richParts() const;
    QFrame* card() const { return card_; }
    const QVariantList& codeBlocks() const { return codeBlocks_; }
    HVAIShimmerLabel* processingLabel() const { return processingLabel_; }
    QString exportJob() const { return exportJob_; }
    double detailHeight() const { return detailHeight_; }
    bool detailScrolls() const;
    bool detailUserReading() const { return detailUserReading_; }
    int cardLeading() const { return cardLeading_; }
    bool collapsed() const { return collapsed_; }
    const std::vector<fw::ui::MenuAction>& foldMenu() const { return foldMenu_; }
    // Resolves every colour of the cell again when the interface style changed.
    void restyle();
    // A link tap in any text view of the cell; true when the cell handled it.
    bool handleLink(const QString& link);
    // The user dragged the detail and the fling stopped at this offset.
    void detailDragEnded(int offset);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void configureAssistant(const QVariantMap& row, const QString& source);
    void configureUser(const QVariantMap& row, const QString& text);
    void configureDetail(const QVariantMap& row, bool thinking);
    void configureProcessing(const QVariantMap& row);
    void addRichText(const QString& text, bool markdown);
    void addRichTable(const QVariantMap& block);
    void clearRich();
    void removeRichAt(int index);
    void insertRich(int index, QWidget* w);
    void setRichShown(bool rich);
    void setFoldTitle(const QString& title, bool expanded, bool groupHeader, const QString& role);
    void measureDetail();
    HVAIRichTextView* makeTextView();
    // The card's look, kept as dynamic colours and resolved when shown.
    void setCardLook(const fw::ui::Color& background, int radius, double border, const fw::ui::Color& borderColor);
    void applyCardLook();
    fw::ui::Color cardBackground_;
    fw::ui::Color cardBorderColor_;
    int cardRadius_ = 18;
    double cardBorder_ = 0;
    int styledFor_ = -1;

    fw::ui::Label* role_ = nullptr;
    fw::ui::Label* timeLabel_ = nullptr;
    QWidget* headerLine_ = nullptr;
    QFrame* card_ = nullptr;
    QVBoxLayout* cardLayout_ = nullptr;
    QBoxLayout* outer_ = nullptr;
    QVariantList codeBlocks_;
    HVAIRichTextView* body_ = nullptr;
    fw::ui::Button* foldHeader_ = nullptr;
    fw::ui::Button* exportButton_ = nullptr;
    QString exportJob_;
    QWidget* richContent_ = nullptr;
    QVBoxLayout* richLayout_ = nullptr;
    QString richSignature_;
    QVariantMap renderedMessage_;
    std::optional<QVariantList> stableParts_;
    QString stableMessageID_;
    QPointer<HVAIShimmerLabel> processingLabel_;
    double detailHeight_ = 22;
    bool detailActive_ = false;
    bool detailUserReading_ = false;
    QString detailIdentity_;
    int cardLeading_ = 6;
    bool collapsed_ = false;
    bool foldRow_ = false;
    bool thinkingLive_ = false;
    std::vector<fw::ui::MenuAction> foldMenu_;
};

}  // namespace hvai
