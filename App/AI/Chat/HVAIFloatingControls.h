#pragma once
// The chat's floating controls: a popover holding a vertical stack in a
// scroll view that sizes itself to its content (never narrower than 260 or
// wider than 350 points, at most 0.68 of the window's height), and the
// builders both controls use. The controls report through blocks and never
// dismiss themselves. Also the permission control: the three permission
// modes and, for full access, the push and download switches.
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace hvai {

// A button with a symbol, a title (cut in the middle when long) and an
// optional subtitle under it. By default its content sits at the leading edge
// with the symbol before the title; a tile puts the symbol above a centred
// title. The title may be made of runs in their own colours.
class HVAIControlButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class ImagePlacement { Leading, Top };
    struct TitleRun {
        QString text;
        fw::ui::Color color;
    };
    explicit HVAIControlButton(QWidget* parent = nullptr);
    // Replaces the title by runs drawn one after the other; text() is their
    // concatenation. A plain setText() title is one run in the foreground.
    void setTitleRuns(const QList<TitleRun>& runs);
    QList<TitleRun> titleRuns() const;
    void setTitleFont(const QFont& font);
    void setImagePlacement(ImagePlacement placement);
    ImagePlacement imagePlacement() const { return placement_; }
    void setImagePadding(int padding);
    int imagePadding() const { return imagePadding_; }
    void setCornerRadius(double radius);
    double cornerRadius() const { return cornerRadius_; }
    // Centres the content instead of putting it at the leading edge.
    void setContentCentered(bool centered);
    bool contentCentered() const { return centered_; }
    void setSymbol(const QString& name);
    QString symbol() const { return symbol_; }
    void setSubtitle(const QString& subtitle);
    QString subtitle() const { return subtitle_; }
    void setForeground(const fw::ui::Color& color);
    fw::ui::Color foreground() const { return foreground_; }
    void setBackground(const fw::ui::Color& color);
    fw::ui::Color background() const { return background_; }
    void setInsets(QMargins insets);
    // The title as drawn (cut in the middle when it does not fit).
    QString displayedTitle() const;
    std::function<void()> onTap;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont titleFont() const;
    QFont subtitleFont() const;
    int symbolWidth() const;
    QList<TitleRun> runs_;
    std::optional<QFont> titleFont_;
    ImagePlacement placement_ = ImagePlacement::Leading;
    int imagePadding_ = 10;
    double cornerRadius_ = 12;
    bool centered_ = false;
    QString symbol_;
    QString subtitle_;
    fw::ui::Color foreground_ = fw::ui::Color::label();
    fw::ui::Color background_ = fw::ui::Color::clear();
    QMargins insets_{10, 8, 10, 8};
};

// Dismisses a presented page, or the navigation controller it is in, and
// then runs `then`.
void HVAIDismissPage(fw::ui::ViewController* page, std::function<void()> then = {});

HVAIControlButton* HVControlButton(const QString& title, const QString& symbol, std::function<void()> handler);
fw::ui::Label* HVControlLabel(const QString& text, fw::ui::TextStyle style);
QWidget* HVControlLine();

class HVAIFloatingControls : public fw::ui::ViewController {
    Q_OBJECT
public:
    HVAIFloatingControls();
    static constexpr double kCornerRadius = 22;
    QVBoxLayout* stack() const { return stack_; }
    QWidget* stackView() const { return stackView_; }
    // Fits the preferred content size to the stack (after each layout pass).
    void fitToContent();

protected:
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Removes every arranged view of the stack.
    void clearStack();

private:
    QPointer<QScrollArea> scroll_;
    QPointer<QWidget> stackView_;
    QVBoxLayout* stack_ = nullptr;
};

class HVAIPermissionControls : public HVAIFloatingControls {
    Q_OBJECT
public:
    using Change = std::function<void(const QString& mode, bool push, bool download)>;
    HVAIPermissionControls(const QString& mode, bool allowPush, bool allowDownload, const QString& projectName, Change change);
    QString className() const override { return QStringLiteral("HVAIPermissionControls"); }

    QString mode() const { return mode_; }
    bool allowPush() const { return allowPush_; }
    bool allowDownload() const { return allowDownload_; }
    HVAIControlButton* modeButton(const QString& mode) const;
    fw::ui::Switch* pushSwitch() const { return pushSwitch_; }
    fw::ui::Switch* downloadSwitch() const { return downloadSwitch_; }
    QWidget* extraStack() const { return extraStack_; }
    HVAIControlButton* foldButton() const { return fold_; }
    QString scopeNote() const;
    void networkChanged();

protected:
    void viewDidLoad() override;

private:
    QString mode_;
    bool allowPush_ = false;
    bool allowDownload_ = false;
    QString projectName_;
    Change change_;
    QList<QPair<QString, QPointer<HVAIControlButton>>> buttons_;
    QPointer<fw::ui::Switch> pushSwitch_;
    QPointer<fw::ui::Switch> downloadSwitch_;
    QPointer<QWidget> extraStack_;
    QPointer<HVAIControlButton> fold_;
    QPointer<fw::ui::Label> scope_;
};

HVAIPermissionControls* HVAIPermissionControlsController(const QString& mode, bool allowPush, bool allowDownload,
                                                         const QString& projectName, HVAIPermissionControls::Change change);

}  // namespace hvai
