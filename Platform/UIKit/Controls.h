#pragma once
// Controls of the screen kit. All are plain Qt widgets with the platform's
// shape on top; every one keeps its dynamic colours and SF Symbol name on
// the widget (Style.h, Symbol.h) and follows the interface style.
//
// * Label: text with a text style or a fixed font, a dynamic text colour,
//   `numberOfLines` (0 = unlimited, wraps), alignment, truncation of one
//   line (`setLineBreakMode(Qt::ElideMiddle)`...), and an optional symbol
//   image (`setSymbol`). `setText` / `text`.
// * Button: a push button with a title, an optional symbol, and a
//   configuration: Plain, Tinted (tint at low alpha behind tint text),
//   Filled (tint behind white text), Gray; `setBaseBackgroundColor` and
//   `setBaseForegroundColor` override the configuration's colours;
//   `setContentInsets`, `setImagePadding`, `setCornerStyle`. `onTap` runs on
//   click (tests call `click()`); `setMenu` shows a menu instead.
// * Switch: on/off toggle (`isOn`, `setOn`, `onChange`).
// * SegmentedControl: titled segments (`selectedIndex`, `onChange`).
// * Slider: value in [minimum, maximum] (`value`, `setValue`, `onChange`).
// * ActivityIndicator: spinner (`startAnimating`, `stopAnimating`,
//   `isAnimating`, `hidesWhenStopped`), Medium or Large.
// * SearchField: a text field with a magnifying-glass and a clear button
//   (`text`, `placeholder`, `onTextChange`, `onSubmit`).
// * SearchController: the search field a navigation item shows; `isActive`
//   (the field has focus or `setActive(true)`), `onUpdate` (text or
//   activity changed), `onDidDismiss` (deactivated), `obscuresBackground`.
// * TextView: multi-line text (editable or read-only), font, `onChange`,
//   `setMonospaced`, `setWraps(false)` for horizontal scrolling.
// * TextField: one-line field with placeholder and secure entry.
// * ImageView: shows a symbol or a pixmap, tinted.
// * VStack / HStack: box layouts with spacing and insets.

#include "Platform/UIKit/Style.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <vector>

class QBoxLayout;
class QButtonGroup;
class QHBoxLayout;
class QMenu;
class QSlider;
class QTimer;
class QVBoxLayout;

namespace fw::ui {

// A menu entry (bar button menus, row context menus, popover menus).
struct MenuAction {
    QString title;
    QString symbol;                 // SF Symbol name, may be empty
    bool destructive = false;
    bool enabled = true;
    bool checked = false;
    QString accessibilityIdentifier;
    std::function<void()> handler;
    std::vector<MenuAction> children;  // non-empty: a submenu
};

// A popup menu of the actions (owned by parent).
QMenu* buildMenu(const std::vector<MenuAction>& actions, QWidget* parent);

class Label : public QLabel {
    Q_OBJECT
public:
    explicit Label(const QString& text = {}, QWidget* parent = nullptr);
    void setTextStyle(TextStyle style);
    void setFixedFont(double points, FontWeight weight = FontWeight::Regular, bool monospaced = false);
    void setTextColor(const Color& color);
    // 0: any number of lines (wraps); 1: one line; n: wraps (height not capped).
    void setNumberOfLines(int lines);
    int numberOfLines() const { return lines_; }
    void setSymbol(const QString& name, double points = 17.0);
    // One-line labels: how text that does not fit is cut (Qt::ElideNone:
    // clipped). The label may then shrink below its text's width.
    void setLineBreakMode(Qt::TextElideMode mode);
    Qt::TextElideMode lineBreakMode() const { return elide_; }
    // The text as drawn (elided when it does not fit).
    QString displayedText() const;

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    QSize minimumSizeHint() const override;

private:
    // A wrapping label breaks a word wider than itself (a digest, a path)
    // anywhere, as the platform's labels do, instead of growing past its
    // container.
    bool breaksLongWords(int width) const;
    int lines_ = 1;
    Qt::TextElideMode elide_ = Qt::ElideNone;
};

class Button : public QPushButton {
    Q_OBJECT
public:
    enum class Configuration { Plain, Tinted, Filled, Gray };
    enum class CornerStyle { Medium, Large, Capsule };

    explicit Button(const QString& title = {}, QWidget* parent = nullptr);
    void setConfiguration(Configuration c);
    Configuration configuration() const { return config_; }
    void setSymbol(const QString& name, double points = 17.0);
    QString symbol() const;
    void setBaseBackgroundColor(const Color& c);
    void setBaseForegroundColor(const Color& c);
    Color baseBackgroundColor() const;
    Color baseForegroundColor() const;
    void setContentInsets(QMargins insets);
    QMargins contentInsets() const { return insets_; }
    void setImagePadding(double p);
    void setCornerStyle(CornerStyle s);
    std::function<void()> onTap;
    // A menu shown below the button on tap, instead of onTap (the
    // platform's menu as primary action).
    void setMenu(std::vector<MenuAction> actions) { menu_ = std::move(actions); }
    const std::vector<MenuAction>& menuActions() const { return menu_; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    QSize sizeHint() const override;

private:
    void restyle();
    Configuration config_ = Configuration::Plain;
    CornerStyle corner_ = CornerStyle::Medium;
    QMargins insets_{12, 7, 12, 7};
    double imagePadding_ = 6;
    Color bg_;
    Color fg_;
    std::vector<MenuAction> menu_;
};

class Switch : public QWidget {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    bool isOn() const { return on_; }
    void setOn(bool on);  // does not call onChange
    void toggle();        // as a tap: flips and calls onChange
    std::function<void(bool)> onChange;
    QSize sizeHint() const override { return {51, 31}; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    bool on_ = false;
};

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& titles = {}, QWidget* parent = nullptr);
    void setTitles(const QStringList& titles);
    QStringList titles() const { return titles_; }
    int selectedIndex() const { return selected_; }
    void setSelectedIndex(int index);  // does not call onChange
    void tapSegment(int index);        // as a tap
    std::function<void(int)> onChange;

private:
    void rebuild();
    QStringList titles_;
    int selected_ = -1;
    QHBoxLayout* layout_ = nullptr;
    QList<QPushButton*> buttons_;
};

class Slider : public QWidget {
    Q_OBJECT
public:
    explicit Slider(QWidget* parent = nullptr);
    void setRange(double minimum, double maximum);
    double value() const { return value_; }
    void setValue(double v);  // clamped; does not call onChange
    double minimum() const { return min_; }
    double maximum() const { return max_; }
    std::function<void(double)> onChange;

private:
    QSlider* slider_;
    double min_ = 0, max_ = 1, value_ = 0;
};

class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    enum class Size { Medium, Large };
    explicit ActivityIndicator(Size size = Size::Medium, QWidget* parent = nullptr);
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    void setHidesWhenStopped(bool h);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    Size size_;
    bool animating_ = false;
    bool hidesWhenStopped_ = true;
    int phase_ = 0;
    QTimer* timer_;
};

class TextField : public QLineEdit {
    Q_OBJECT
public:
    explicit TextField(QWidget* parent = nullptr);
    void setSecureTextEntry(bool secure) { setEchoMode(secure ? Password : Normal); }
    bool isSecureTextEntry() const { return echoMode() == Password; }
};

class SearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);
    std::function<void(const QString&)> onTextChange;
    std::function<void()> onSubmit;
};

class SearchController : public QObject {
    Q_OBJECT
public:
    explicit SearchController(QObject* parent = nullptr);
    ~SearchController() override;
    SearchField* searchBar() const { return field_; }
    QString text() const;
    void setText(const QString& t);
    bool isActive() const { return active_; }
    void setActive(bool active);
    bool obscuresBackground = false;
    bool hidesWhenScrolling = false;
    std::function<void(SearchController*)> onUpdate;
    std::function<void(SearchController*)> onDidDismiss;
    std::function<void(SearchController*)> onDidPresent;

private:
    QPointer<SearchField> field_;
    bool active_ = false;
};

class TextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TextView(QWidget* parent = nullptr);
    void setEditable(bool editable) { setReadOnly(!editable); }
    bool isEditable() const { return !isReadOnly(); }
    QString text() const { return toPlainText(); }
    void setText(const QString& t) { setPlainText(t); }
    void setTextStyle(TextStyle style);
    void setMonospaced(double points, FontWeight weight = FontWeight::Regular);
    void setWraps(bool wraps) { setLineWrapMode(wraps ? WidgetWidth : NoWrap); }
    std::function<void()> onChange;
};

class ImageView : public QLabel {
    Q_OBJECT
public:
    explicit ImageView(const QString& symbol = {}, double points = 17.0, QWidget* parent = nullptr);
    void setSymbol(const QString& name, double points = 17.0);
    void setTint(const Color& c);
};

// A widget with a vertical (or horizontal) box layout, spacing and insets.
QWidget* makeStack(Qt::Orientation orientation, int spacing, QMargins insets = {}, QWidget* parent = nullptr);
QBoxLayout* stackLayout(QWidget* stack);

}  // namespace fw::ui
