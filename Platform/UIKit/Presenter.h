#pragma once
// Presenter: how presented screens reach the window.
//
// `ViewController::present()` links the two screens and hands the screen
// to `Presenter::current()`, which shows it. The default presenter draws
// every presentation inside the host's window, the way the platform does:
// alerts as a centred card over a dimmed backdrop, action sheets as a card
// at the bottom (or next to the popover anchor), page and form sheets as a
// card sized by the largest detent (medium: half the window's height,
// large: all but 40 points), full-screen presentations over the whole
// window, popovers next to their anchor. Escape or a tap on the backdrop
// closes a sheet or popover like a swipe-away (`ViewController::userDismiss`);
// for an action sheet it taps its cancel action.
//
// RecordingPresenter (tests): draws the same way (so screenshots show what
// the user would see) and records every presentation with what it showed:
// kind, title, message, action titles and styles, text fields. A test taps
// an action by title (`tap`), fills a field (`fill`), swipes a sheet away
// (`swipeAway`) and reads share requests (`shares`). Install it with
// `RecordingPresenter presenter;` (it installs itself and uninstalls on
// destruction).
//
// `saveScreenshot(widget, path)` writes a widget (usually the window) as a
// PNG through QWidget::grab.

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <vector>

class QWidget;

namespace fw::ui {

class ViewController;
class AlertController;

class Presenter {
public:
    virtual ~Presenter();
    static Presenter& current();
    // Installs p (nullptr: the default presenter). Not owned.
    static void install(Presenter* p);

    // The kit calls these; vc's view is loaded.
    virtual void show(ViewController* host, ViewController* vc, bool animated);
    virtual void hide(ViewController* vc, bool animated);

    // The widget that holds a shown presentation (the card), or nullptr.
    QWidget* cardFor(const ViewController* vc) const;

protected:
    struct Shown {
        QPointer<ViewController> vc;
        QPointer<QWidget> overlay;
        QPointer<QWidget> card;
    };
    std::vector<Shown> shown_;
};

bool saveScreenshot(QWidget* widget, const QString& path);

// One recorded presentation.
struct PresentationRecord {
    enum class Kind { Alert, ActionSheet, Sheet, FullScreen, Popover, Share };
    Kind kind = Kind::Sheet;
    QString title;
    QString message;
    QStringList actions;        // action titles in order
    QStringList actionStyles;   // "default", "cancel", "destructive"
    QStringList fields;         // text field placeholders
    QList<bool> secureFields;
    QVariantList shareItems;    // share requests: file paths / texts
    QString className;          // the presented screen's class name
    QPointer<ViewController> vc;
    QPointer<ViewController> host;
    bool dismissed = false;
};

class RecordingPresenter : public Presenter {
public:
    RecordingPresenter();
    ~RecordingPresenter() override;

    void show(ViewController* host, ViewController* vc, bool animated) override;
    void hide(ViewController* vc, bool animated) override;

    const QList<PresentationRecord>& records() const { return records_; }
    // The latest presentation that is still on screen, or nullptr.
    const PresentationRecord* top() const;
    ViewController* topViewController() const;
    AlertController* topAlert() const;
    int count() const { return records_.size(); }
    QList<PresentationRecord> shares() const;

    // Taps the action with this title on the topmost alert or action sheet
    // (false: no such action or it is disabled).
    bool tap(const QString& actionTitle);
    // Types into text field `index` of the topmost alert.
    bool fill(int index, const QString& text);
    QString fieldText(int index) const;
    // Closes the topmost presentation as the user would (swipe-away).
    bool swipeAway();

private:
    QList<PresentationRecord> records_;
    Presenter* previous_ = nullptr;
};

}  // namespace fw::ui
