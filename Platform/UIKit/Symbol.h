#pragma once
// SF Symbol names mapped to icons. There are no symbol fonts on Linux, so
// the kit draws a small vector glyph for the names the screens use
// ("folder", "plus", "trash", "doc.text", "chevron.right", ...) and a
// lettered tile for any other name. Whatever is drawn, the name stays on the
// widget: `setSymbol(widget, name)` stores it (read back with
// `symbolName(widget)`), draws it in the widget's tint (or text colour) and
// redraws it when the interface style changes.

#include <QIcon>
#include <QPixmap>
#include <QString>

class QWidget;

namespace fw::ui {

class Color;

// True when the kit has its own glyph for the name (else a lettered tile).
bool hasSymbolGlyph(const QString& name);
QPixmap symbolPixmap(const QString& name, double points, const QColor& color, double devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& color);

// Stores the symbol on a QLabel or a button and draws it (points: glyph size).
void setSymbol(QWidget* widget, const QString& name, double points = 17.0);
QString symbolName(const QWidget* widget);

}  // namespace fw::ui
