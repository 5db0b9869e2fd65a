#pragma once
// Appearance building blocks of the screen kit: interface style (light or
// dark), dynamic colours, text styles and fonts, size classes.
//
// * `InterfaceStyle`: Unspecified follows the system style
//   (`systemInterfaceStyle()`, light unless set; tests set it).
// * `Color`: a dynamic colour with a light and a dark variant; `resolved()`
//   picks one for a style. System colours (`Color::label()`,
//   `Color::systemBackground()`, ...) have the platform's usual values.
// * The style of a widget is the nearest override found walking up its
//   parents (`setInterfaceStyle()` on a widget stores one), else the system
//   style. `setBackgroundColor()` / `setTextColor()` / `setTintColor()`
//   keep the dynamic colour on the widget; `refreshStyle(root)` resolves
//   every kept colour below root again (containers call it for you when a
//   view is shown or a style override changes).
// * Text styles (`TextStyle::Body`, `Headline`, ...) give fonts sized like
//   the platform's defaults, scaled by the font-size setting: the size
//   provider returns the setting in points (14 is the neutral size, the
//   registered default of `TessaryFont`). `setTextStyle(widget, style)`
//   keeps the style on the widget so `refreshFonts(root)` can rescale it
//   after the setting changed.
// * Sizes are in points; one point is one device-independent pixel.

#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QPalette>
#include <QString>

#include <functional>

class QWidget;

namespace fw::ui {

enum class InterfaceStyle { Unspecified = 0, Light = 1, Dark = 2 };
enum class SizeClass { Unspecified = 0, Compact = 1, Regular = 2 };

// The style of the "device": what Unspecified resolves to.
InterfaceStyle systemInterfaceStyle();
void setSystemInterfaceStyle(InterfaceStyle style);  // refreshes every top-level widget

class Color {
public:
    Color() = default;
    Color(QColor both) : light_(both), dark_(both) {}  // NOLINT: a plain colour converts
    Color(QColor light, QColor dark) : light_(light), dark_(dark) {}
    static Color dynamic(QColor light, QColor dark) { return Color(light, dark); }
    static Color rgb(double r, double g, double b, double a = 1.0);

    QColor light() const { return light_; }
    QColor dark() const { return dark_; }
    bool isValid() const { return light_.isValid(); }
    // Unspecified resolves through the system style.
    QColor resolved(InterfaceStyle style) const;
    QColor resolvedFor(const QWidget* widget) const;
    bool operator==(const Color& o) const { return light_ == o.light_ && dark_ == o.dark_; }
    bool operator!=(const Color& o) const { return !(*this == o); }

    // System colours.
    static Color label();
    static Color secondaryLabel();
    static Color tertiaryLabel();
    static Color placeholderText();
    static Color separator();
    static Color systemBackground();
    static Color secondarySystemBackground();
    static Color tertiarySystemBackground();
    static Color systemGroupedBackground();
    static Color secondarySystemGroupedBackground();
    static Color systemFill();
    static Color systemRed();
    static Color systemGreen();
    static Color systemBlue();
    static Color systemOrange();
    static Color systemYellow();
    static Color systemGray();
    static Color systemPurple();
    static Color clear();
    static Color white();
    static Color black();

private:
    QColor light_;
    QColor dark_;
};

// Effective style of a widget: the nearest override up the parent chain,
// else the system style. Never Unspecified.
InterfaceStyle effectiveStyle(const QWidget* widget);
// Stores an override on the widget (Unspecified removes it) and refreshes it.
void setInterfaceStyle(QWidget* widget, InterfaceStyle style);
InterfaceStyle interfaceStyleOverride(const QWidget* widget);

void setBackgroundColor(QWidget* widget, const Color& color);
void setTextColor(QWidget* widget, const Color& color);
void setTintColor(QWidget* widget, const Color& color);
Color backgroundColor(const QWidget* widget);  // invalid when none was set
// The corner radius of a view's layer: a presented view with one has the
// card it is shown in cut to those rounded corners. 0 when none was set.
void setCornerRadius(QWidget* widget, double radius);
double cornerRadius(const QWidget* widget);
Color textColor(const QWidget* widget);
// The tint of a widget: its own, else the nearest parent's, else system blue.
Color tintColor(const QWidget* widget);

// The palette the kit uses for a style (window, text, base, button roles).
QPalette paletteFor(InterfaceStyle style);
// Re-resolves palettes, kept colours, tinted icons and fonts below root.
void refreshStyle(QWidget* root);

enum class TextStyle {
    LargeTitle, Title1, Title2, Title3, Headline, Body, Callout, Subheadline, Footnote, Caption1, Caption2
};
enum class FontWeight { Regular, Medium, Semibold, Bold };

// The font-size setting in points (14 = neutral). The default provider
// reads `TessaryFont` from the standard user defaults (0 or missing counts
// as 14); tests may install their own. Windows rescale their text styles
// when the user defaults change.
void setFontSizeProvider(std::function<double()> provider);
double fontSizeSetting();
double textStyleScale();  // fontSizeSetting() / 14, clamped to 0.5 ... 3

double baseSize(TextStyle style);
QFont preferredFont(TextStyle style);
QFont systemFont(double points, FontWeight weight = FontWeight::Regular);
QFont monospacedSystemFont(double points, FontWeight weight = FontWeight::Regular);
// Keeps the text style on the widget and sets its font now.
void setTextStyle(QWidget* widget, TextStyle style);
// Sets the preferred fonts again below root (after the setting changed).
void refreshFonts(QWidget* root);

// Regular from this width up (points); narrower is compact.
constexpr int kRegularWidth = 700;
SizeClass sizeClassForWidth(int width);

}  // namespace fw::ui

Q_DECLARE_METATYPE(fw::ui::Color)
