#pragma once
// The shared look of the project screens: the theme choice, the accent
// colour, the app's button, label and stack factories, the one-button
// alert, the relative text of a last-saved time and the keyboard dismissal
// by a tap on blank space.

#include "Platform/UIKit/Style.h"
#include "Platform/UIKit/ViewController.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

// TessaryTheme 1 → dark, 2 → light, anything else follows the system.
fw::ui::InterfaceStyle TessaryInterfaceStyle();
fw::ui::InterfaceStyle TessaryInterfaceStyleFor(const QVariant& theme);

void ApplyTheme(fw::ui::ViewController* vc);
QPushButton* Button(const QString& title, const QString& systemImage, std::function<void()> action, bool prominent);
QLabel* Label(const QString& text, bool bold, double size);
// A vertical stack (spacing 16) added to the parent; returns its layout.
QVBoxLayout* Stack(QWidget* parent);
fw::ui::Color Gold();
// The foreground of a prominent button: black on dark, white otherwise.
fw::ui::Color ProminentForeground();
void Message(fw::ui::ViewController* presenter, const QString& title, const QString& text);
QString SavedTimeLabel(const std::optional<QDateTime>& date, const QDateTime& now);

// On this platform there is no glass material: the factories return the
// fallbacks (no visual effect when transparency is reduced, a blur
// otherwise; filled or tinted button configurations).
enum class FWKEffect { None, SystemMaterialBlur };
FWKEffect FWKGlassEffect(bool interactive);
enum class FWKButtonStyle { Filled, Tinted };
FWKButtonStyle FWKButtonConfiguration(bool prominent);

// The name of the tap recogniser ApplyTheme installs.
inline const QString kBlankKeyboardDismissName = QStringLiteral("FWKBlankKeyboardDismiss");

// Decides whether a tap at `pos` (in `touched`'s coordinates) counts as a
// tap on blank space; ends editing when it does.
class FWKBlankKeyboardDismiss {
public:
    static FWKBlankKeyboardDismiss& shared();
    bool shouldReceiveTouch(QWidget* recogniserView, QWidget* touched, const QPoint& pos) const;
    void tap(QWidget* recogniserView) const;
};
