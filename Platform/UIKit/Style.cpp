/*
 * Works out colours, fonts and size classes for widgets and keeps each widget's choices as dynamic
 * properties on it. Setters store a colour, style or text style and apply it; refreshStyle() and
 * refreshFonts() walk a widget tree and apply the stored values again. The style in force is the
 * nearest override up the parent chain, else g_systemStyle, and the tint is looked up the same
 * way. A colour has to be set through these functions to follow a style change, since one put
 * straight into a palette leaves nothing to work it out from again.
 */
#include "Platform/UIKit/Style.h"

#include "Platform/Foundation/Defaults.h"
#include "Platform/UIKit/Symbol.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QWidget>

#include <algorithm>

namespace fw::ui {

namespace {

// A missing property means that the widget has made no choice of its own, so the value is
// inherited or a default.
const char* kStyleProp = "fwInterfaceStyle";
const char* kBgProp = "fwBackgroundColor";
const char* kFgProp = "fwTextColor";
const char* kTintProp = "fwTintColor";
const char* kTextStyleProp = "fwTextStyle";

InterfaceStyle g_systemStyle = InterfaceStyle::Light;

// The static lives inside the function so that it is built on first use, whatever the order in
// which static objects are initialised.
std::function<double()>& sizeProvider() {
    static std::function<double()> provider;
    return provider;
}

// Channels run from 0 to 255, but alpha from 0 to 1.
QColor c(int r, int g, int b, double a = 1.0) {
    QColor col(r, g, b);
    col.setAlphaF(a);
    return col;
}

// Sets only the roles the widget decides itself (its style override, its
// kept colours); every other role keeps coming from the parent.
void applyPalette(QWidget* w) {
    // A window counts as deciding for itself and gets a full palette even without an override.
    const bool own = w->property(kStyleProp).isValid() || w->isWindow();
    const QVariant bg = w->property(kBgProp);
    const QVariant fg = w->property(kFgProp);
    if (!own && !bg.isValid() && !fg.isValid()) return;
    const InterfaceStyle style = effectiveStyle(w);
    QPalette pal = own ? paletteFor(style) : QPalette();
    // An empty resolve mask marks every role as not set, so only the colours written below
    // override the parent's.
    if (!own) pal.setResolveMask(0);
    if (bg.isValid()) {
        const QColor col = bg.value<Color>().resolved(style);
        pal.setColor(QPalette::Window, col);
        pal.setColor(QPalette::Base, col);
        // A fully transparent colour switches the filling off, and what lies behind the widget
        // shows through.
        w->setAutoFillBackground(col.alpha() > 0);
    }
    if (fg.isValid()) {
        const QColor col = fg.value<Color>().resolved(style);
        pal.setColor(QPalette::WindowText, col);
        pal.setColor(QPalette::Text, col);
        pal.setColor(QPalette::ButtonText, col);
        // A control that cannot be used now is drawn dimmed, as the
        // platform does, so it never looks like it offers its action.
        QColor dimmed = col;
        // An alpha of 0.6 becomes 0.21. The calls above wrote the colour for all groups, so the
        // disabled one has to be overwritten after them.
        dimmed.setAlphaF(col.alphaF() * 0.35);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            pal.setColor(QPalette::Disabled, role, dimmed);
    }
    w->setPalette(pal);
}

void applyKeptColors(QWidget* w) { applyPalette(w); }

// A symbol is drawn in a fixed colour, so it has to be made again whenever the style, text colour
// or tint changes. Widgets without a symbol name are left alone.
void applyKeptSymbol(QWidget* w) {
    const QString name = symbolName(w);
    if (name.isEmpty()) return;
    const QVariant pointV = w->property("fwSymbolPoints");
    const double points = pointV.isValid() ? pointV.toDouble() : 17.0;
    Color tint = w->property(kTintProp).isValid() ? w->property(kTintProp).value<Color>() : Color();
    // The widget's own tint comes first, then its own text colour, then the tint of the nearest
    // ancestor, which ends in system blue.
    if (!tint.isValid()) {
        const QVariant fg = w->property(kFgProp);
        tint = fg.isValid() ? fg.value<Color>() : tintColor(w);
    }
    const QColor col = tint.resolved(effectiveStyle(w));
    if (auto* label = qobject_cast<QLabel*>(w)) {
        // The device pixel ratio is passed along so that the pixmap suits the label's screen.
        label->setPixmap(symbolPixmap(name, points, col, label->devicePixelRatioF()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setIcon(symbolIcon(name, col));
        button->setIconSize(QSize(qRound(points), qRound(points)));
    }
}

}  // namespace

InterfaceStyle systemInterfaceStyle() { return g_systemStyle; }

void setSystemInterfaceStyle(InterfaceStyle style) {
    // Unspecified is stored as light, because effectiveStyle() and Color::resolved() fall back on
    // this value and need a definite style.
    g_systemStyle = style == InterfaceStyle::Unspecified ? InterfaceStyle::Light : style;
    for (QWidget* top : QApplication::topLevelWidgets()) refreshStyle(top);
}

// Components run from 0 to 1. The same colour serves both styles, so it does not change with them.
Color Color::rgb(double r, double g, double b, double a) {
    QColor col = QColor::fromRgbF(float(r), float(g), float(b), float(a));
    return Color(col, col);
}

QColor Color::resolved(InterfaceStyle style) const {
    if (style == InterfaceStyle::Unspecified) style = systemInterfaceStyle();
    return style == InterfaceStyle::Dark ? dark_ : light_;
}

QColor Color::resolvedFor(const QWidget* widget) const { return resolved(effectiveStyle(widget)); }

// In each pair the light colour comes first and the dark one second. Those with an alpha below 1
// blend with whatever they are drawn over.
Color Color::label() { return {c(0, 0, 0), c(255, 255, 255)}; }
Color Color::secondaryLabel() { return {c(60, 60, 67, 0.6), c(235, 235, 245, 0.6)}; }
Color Color::tertiaryLabel() { return {c(60, 60, 67, 0.3), c(235, 235, 245, 0.3)}; }
Color Color::placeholderText() { return {c(60, 60, 67, 0.3), c(235, 235, 245, 0.3)}; }
Color Color::separator() { return {c(60, 60, 67, 0.29), c(84, 84, 88, 0.6)}; }
Color Color::systemBackground() { return {c(255, 255, 255), c(0, 0, 0)}; }
Color Color::secondarySystemBackground() { return {c(242, 242, 247), c(28, 28, 30)}; }
Color Color::tertiarySystemBackground() { return {c(255, 255, 255), c(44, 44, 46)}; }
Color Color::systemGroupedBackground() { return {c(242, 242, 247), c(0, 0, 0)}; }
Color Color::secondarySystemGroupedBackground() { return {c(255, 255, 255), c(28, 28, 30)}; }
Color Color::systemFill() { return {c(120, 120, 128, 0.2), c(120, 120, 128, 0.36)}; }
Color Color::systemRed() { return {c(255, 59, 48), c(255, 69, 58)}; }
Color Color::systemGreen() { return {c(52, 199, 89), c(48, 209, 88)}; }
Color Color::systemBlue() { return {c(0, 122, 255), c(10, 132, 255)}; }
Color Color::systemOrange() { return {c(255, 149, 0), c(255, 159, 10)}; }
Color Color::systemYellow() { return {c(255, 204, 0), c(255, 214, 10)}; }
Color Color::systemGray() { return {c(142, 142, 147), c(142, 142, 147)}; }
Color Color::systemPurple() { return {c(175, 82, 222), c(191, 90, 242)}; }
Color Color::clear() { return {c(0, 0, 0, 0), c(0, 0, 0, 0)}; }
Color Color::white() { return {c(255, 255, 255), c(255, 255, 255)}; }
Color Color::black() { return {c(0, 0, 0), c(0, 0, 0)}; }

// An override stored as unspecified is skipped and the search goes on upwards. It also passes from
// a dialog to its parent widget, so a dialog follows the window it belongs to. A null widget gives
// the system style.
InterfaceStyle effectiveStyle(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kStyleProp);
        if (v.isValid()) {
            const auto s = InterfaceStyle(v.toInt());
            if (s != InterfaceStyle::Unspecified) return s;
        }
    }
    return systemInterfaceStyle();
}

void setInterfaceStyle(QWidget* widget, InterfaceStyle style) {
    if (!widget) return;
    if (style == InterfaceStyle::Unspecified) {
        // Setting an invalid QVariant removes the dynamic property.
        widget->setProperty(kStyleProp, QVariant());
        // Inherit the parent's palette again.
        if (!widget->isWindow()) widget->setPalette(QPalette());
    } else {
        widget->setProperty(kStyleProp, int(style));
    }
    refreshStyle(widget);
}

// Tells only what is set on this widget; effectiveStyle() also looks at its ancestors.
InterfaceStyle interfaceStyleOverride(const QWidget* widget) {
    const QVariant v = widget ? widget->property(kStyleProp) : QVariant();
    return v.isValid() ? InterfaceStyle(v.toInt()) : InterfaceStyle::Unspecified;
}

void setBackgroundColor(QWidget* widget, const Color& color) {
    widget->setProperty(kBgProp, QVariant::fromValue(color));
    applyKeptColors(widget);
}

void setTextColor(QWidget* widget, const Color& color) {
    widget->setProperty(kFgProp, QVariant::fromValue(color));
    applyKeptColors(widget);
    // A symbol without a tint of its own takes the text colour, so it is drawn again too.
    applyKeptSymbol(widget);
}

void setTintColor(QWidget* widget, const Color& color) {
    widget->setProperty(kTintProp, QVariant::fromValue(color));
    // Descendants inherit the tint, so the whole subtree is refreshed and not just this widget.
    refreshStyle(widget);
}

Color backgroundColor(const QWidget* widget) {
    const QVariant v = widget->property(kBgProp);
    return v.isValid() ? v.value<Color>() : Color();
}

void setCornerRadius(QWidget* widget, double radius) { widget->setProperty("fwCornerRadius", radius); }

// Gives 0 when no radius was set.
double cornerRadius(const QWidget* widget) { return widget->property("fwCornerRadius").toDouble(); }

Color textColor(const QWidget* widget) {
    const QVariant v = widget->property(kFgProp);
    return v.isValid() ? v.value<Color>() : Color();
}

Color tintColor(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kTintProp);
        if (v.isValid()) return v.value<Color>();
    }
    return Color::systemBlue();
}

// Fills the roles that a window or a widget with an override must not take from its surroundings.
QPalette paletteFor(InterfaceStyle style) {
    if (style == InterfaceStyle::Unspecified) style = systemInterfaceStyle();
    QPalette pal;
    const QColor bg = Color::systemBackground().resolved(style);
    const QColor fg = Color::label().resolved(style);
    const QColor second = Color::secondarySystemBackground().resolved(style);
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::WindowText, fg);
    pal.setColor(QPalette::Base, bg);
    pal.setColor(QPalette::AlternateBase, second);
    pal.setColor(QPalette::Text, fg);
    pal.setColor(QPalette::Button, second);
    pal.setColor(QPalette::ButtonText, fg);
    pal.setColor(QPalette::PlaceholderText, Color::placeholderText().resolved(style));
    pal.setColor(QPalette::Highlight, Color::systemBlue().resolved(style));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::ToolTipBase, second);
    pal.setColor(QPalette::ToolTipText, fg);
    pal.setColor(QPalette::Mid, Color::separator().resolved(style));
    return pal;
}

void refreshStyle(QWidget* root) {
    if (!root) return;
    // Widgets that carry an override (and the root) get the palette of their
    // style; the others inherit it from their parent through Qt.
    QList<QWidget*> all = root->findChildren<QWidget*>();
    // findChildren() leaves out the root itself, so it is added, in front of its descendants.
    all.prepend(root);
    for (QWidget* w : all) {
        applyPalette(w);
        applyKeptSymbol(w);
    }
}

// Changes no widget by itself: fonts already set stay until refreshFonts() runs over them.
void setFontSizeProvider(std::function<double()> provider) { sizeProvider() = std::move(provider); }

double fontSizeSetting() {
    const auto& p = sizeProvider();
    // The app's font setting, registered as 14 at launch.
    const double v = p ? p() : double(fw::Defaults::standard().real(QStringLiteral("TessaryFont")));
    // A setting of 0 or less counts as missing, so no text shrinks to nothing.
    return v > 0 ? v : 14.0;
}

// A setting of 14 gives 1 and 21 gives 1.5. A setting of 50 would give about 3.57 and is held at
// 3; 5 is raised to 0.5.
double textStyleScale() { return std::clamp(fontSizeSetting() / 14.0, 0.5, 3.0); }

// Sizes for a font setting of 14; preferredFont() scales them.
double baseSize(TextStyle style) {
    switch (style) {
    case TextStyle::LargeTitle: return 34;
    case TextStyle::Title1: return 28;
    case TextStyle::Title2: return 22;
    case TextStyle::Title3: return 20;
    case TextStyle::Headline: return 17;
    case TextStyle::Body: return 17;
    case TextStyle::Callout: return 16;
    case TextStyle::Subheadline: return 15;
    case TextStyle::Footnote: return 13;
    case TextStyle::Caption1: return 12;
    case TextStyle::Caption2: return 11;
    }
    // Reached only by a number outside the enum, such as one cast from a stored property; it then
    // counts as body text.
    return 17;
}

static QFont::Weight qtWeight(FontWeight w) {
    switch (w) {
    case FontWeight::Regular: return QFont::Normal;
    case FontWeight::Medium: return QFont::Medium;
    case FontWeight::Semibold: return QFont::DemiBold;
    case FontWeight::Bold: return QFont::Bold;
    }
    return QFont::Normal;
}

QFont systemFont(double points, FontWeight weight) {
    QFont f = QApplication::font();
    // Rounds to the nearest whole pixel: body text at a scale of 1.5 is 25.5 and becomes 26. Qt
    // accepts only pixel sizes above 0, hence the lower bound.
    f.setPixelSize(std::max(1, int(points + 0.5)));
    f.setWeight(qtWeight(weight));
    return f;
}

QFont monospacedSystemFont(double points, FontWeight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Asks for another monospaced font if the platform's own family cannot be matched.
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(std::max(1, int(points + 0.5)));
    f.setWeight(qtWeight(weight));
    return f;
}

QFont preferredFont(TextStyle style) {
    // Headline and body share the size 17, so the weight alone tells them apart.
    const FontWeight weight = style == TextStyle::Headline ? FontWeight::Semibold : FontWeight::Regular;
    return systemFont(baseSize(style) * textStyleScale(), weight);
}

void setTextStyle(QWidget* widget, TextStyle style) {
    // The style is stored, not the size, so refreshFonts() can work out the font again under
    // another setting.
    widget->setProperty(kTextStyleProp, int(style));
    widget->setFont(preferredFont(style));
}

// Touches only widgets that went through setTextStyle(); a font set directly stays as it is.
void refreshFonts(QWidget* root) {
    if (!root) return;
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(root);
    for (QWidget* w : all) {
        const QVariant v = w->property(kTextStyleProp);
        if (v.isValid()) w->setFont(preferredFont(TextStyle(v.toInt())));
    }
}

// A width equal to the limit already counts as regular.
SizeClass sizeClassForWidth(int width) { return width >= kRegularWidth ? SizeClass::Regular : SizeClass::Compact; }

}  // namespace fw::ui
