#pragma once
// The live feel of the conversation: a label with a sweeping highlight for
// work in progress, a text view whose streamed tail fades in, and a text
// view that draws a rounded background behind code runs.
#include "App/AI/Chat/HVAIRichText.h"
#include "Platform/UIKit/Controls.h"

#include <QElapsedTimer>
#include <QTextEdit>

class QTimer;

namespace hvai {

// The desktop offers no Reduce Motion setting we can read; tests and the
// display preferences set it.
bool HVAIReduceMotion();
void HVAISetReduceMotion(bool on);

class HVAIShimmerLabel : public fw::ui::Label {
    Q_OBJECT
public:
    explicit HVAIShimmerLabel(QWidget* parent = nullptr);
    double bandWidth() const;
    bool shineVisible() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* sweep_ = nullptr;
    QElapsedTimer clock_;
};

// A read-only text view of the conversation: link taps go to `onLink`
// (return true when handled), selection changes to `onSelection`.
class HVAIRichTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit HVAIRichTextView(QWidget* parent = nullptr);
    void setRichText(const HVAIRichText& text);
    const HVAIRichText& richText() const { return shown_; }
    // Appends only the tail when text begins with what is shown.
    bool appendTail(const HVAIRichText& text);
    // Sizes itself to its content for the given width.
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void setScrollsInside(bool scrolls);
    std::function<bool(const QString& link)> onLink;
    std::function<void(bool selecting)> onSelection;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

public:
    // Colours are resolved for the interface style the view is shown in.
    void restyleIfNeeded();

protected:
    // Rounded backgrounds behind the runs marked as code.
    void paintCodeBackgrounds(QPainter& painter);
    HVAIRichText shown_;
    bool scrollsInside_ = false;
    fw::ui::InterfaceStyle renderedStyle_ = fw::ui::InterfaceStyle::Unspecified;
};

class HVAITailTextView : public HVAIRichTextView {
    Q_OBJECT
public:
    explicit HVAITailTextView(QWidget* parent = nullptr);
    void showText(const HVAIRichText& text, bool animate);
    bool isFading() const { return freshLength_ > 0; }
    int freshStart() const { return freshStart_; }
    int freshLength() const { return freshLength_; }
    int appends() const { return appends_; }
    int replacements() const { return replacements_; }
    void stopFade();

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fadeTick();
    QTimer* fadeLink_ = nullptr;
    QElapsedTimer fadeClock_;
    int freshStart_ = 0;
    int freshLength_ = 0;
    int appends_ = 0;
    int replacements_ = 0;
};

}  // namespace hvai
