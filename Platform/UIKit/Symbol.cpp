/*
 * Draws named line symbols as pixmaps and icons, and attaches a symbol to a widget. A table maps
 * each name to a small drawing function; symbolPixmap() prepares a scaled painter, runs the
 * matching function and keeps the result, and symbolIcon() collects several such pixmaps into one
 * icon. setSymbol() draws nothing itself: it stores the name and size as widget properties and
 * leaves the rest to refreshStyle(), so a later change of style can colour the symbol again. The
 * two caches are function statics shared by all callers and have no lock, so the drawing functions
 * belong on the GUI thread, where QPixmap is used anyway.
 */
#include "Platform/UIKit/Symbol.h"

#include "Platform/UIKit/Style.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <cmath>
#include <functional>
#include <map>

namespace fw::ui {

namespace {

// Every glyph is drawn in a 24 x 24 box with a pen of width 2.
using Glyph = std::function<void(QPainter&)>;

// Takes a corner, a width and a height, not two corners: roundRect(5, 5, 14, 14, 2) covers 5 to 19
// both ways. The radius is in box units, so it scales with the glyph.
QPainterPath roundRect(double x, double y, double w, double h, double r) {
    QPainterPath p;
    p.addRoundedRect(QRectF(x, y, w, h), r, r);
    return p;
}

// The table is built on the first call and lives until the program ends, so references and
// iterators into it stay valid. Each function relies on the painter state symbolPixmap() sets up:
// 24-unit coordinates, a round-capped pen in the symbol colour and no brush. Without a brush,
// polygons and ellipses stay hollow; solid parts must use fillPath() or fillRect() with the pen's
// colour. A function may change the pen and need not restore it, because the painter serves one
// glyph only.
const std::map<QString, Glyph>& glyphs() {
    static const std::map<QString, Glyph> table = {
        {"plus", [](QPainter& p) { p.drawLine(QPointF(12, 4), QPointF(12, 20)); p.drawLine(QPointF(4, 12), QPointF(20, 12)); }},
        {"minus", [](QPainter& p) { p.drawLine(QPointF(4, 12), QPointF(20, 12)); }},
        {"xmark", [](QPainter& p) { p.drawLine(QPointF(5, 5), QPointF(19, 19)); p.drawLine(QPointF(19, 5), QPointF(5, 19)); }},
        {"checkmark", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(4, 13), QPointF(10, 19), QPointF(20, 5)})); }},
        {"chevron.right", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(9, 4), QPointF(17, 12), QPointF(9, 20)})); }},
        {"chevron.left", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(15, 4), QPointF(7, 12), QPointF(15, 20)})); }},
        {"chevron.down", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(4, 9), QPointF(12, 17), QPointF(20, 9)})); }},
        {"chevron.up", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(4, 15), QPointF(12, 7), QPointF(20, 15)})); }},
        {"circle", [](QPainter& p) { p.drawEllipse(QRectF(3, 3, 18, 18)); }},
        {"arrow.down.circle.fill", [](QPainter& p) {
             QPainterPath c; c.addEllipse(QRectF(2, 2, 20, 20));
             // The disc takes its colour from the pen, so it must be filled before the pen turns
             // white for the arrow; the other way round, the arrow would vanish in a white disc.
             p.fillPath(c, p.pen().color());
             QPen white(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
             // The mark on the disc is white whatever colour the symbol has, in light and dark
             // style alike.
             p.setPen(white);
             p.drawLine(QPointF(12, 7), QPointF(12, 17));
             p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(12, 17), QPointF(16.5, 12.5)}));
         }},
        {"arrow.down.circle", [](QPainter& p) {
             p.drawEllipse(QRectF(3, 3, 18, 18));
             p.drawLine(QPointF(12, 7.5), QPointF(12, 16.5));
             p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(12, 16.5), QPointF(16, 12.5)}));
         }},
        {"network", [](QPainter& p) {
             p.drawEllipse(QRectF(3, 3, 18, 18));
             p.drawEllipse(QRectF(8, 3, 8, 18));
             p.drawLine(QPointF(3, 12), QPointF(21, 12));
         }},
        {"bolt", [](QPainter& p) {
             p.drawPolygon(QPolygonF({QPointF(13, 2), QPointF(5, 14), QPointF(11, 14), QPointF(10, 22), QPointF(19, 9), QPointF(13, 9)}));
         }},
        {"speedometer", [](QPainter& p) {
             // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
             // o'clock. 0 to 180 * 16 is thus the upper half of a circle centred on (12, 14), and
             // the line at y = 14 closes it. The needle starts at that same centre.
             p.drawArc(QRectF(3, 5, 18, 18), 0, 180 * 16);
             p.drawLine(QPointF(3, 14), QPointF(21, 14));
             p.drawLine(QPointF(12, 14), QPointF(16.5, 8.5));
         }},
        {"hourglass", [](QPainter& p) {
             p.drawLine(QPointF(6, 3), QPointF(18, 3));
             p.drawLine(QPointF(6, 21), QPointF(18, 21));
             // The two halves meet at (12, 12), which forms the neck; move that point in both
             // polylines together.
             p.drawPolyline(QPolygonF({QPointF(7, 3), QPointF(7, 6), QPointF(12, 12), QPointF(17, 6), QPointF(17, 3)}));
             p.drawPolyline(QPolygonF({QPointF(7, 21), QPointF(7, 18), QPointF(12, 12), QPointF(17, 18), QPointF(17, 21)}));
         }},
        {"stop.circle", [](QPainter& p) {
             p.drawEllipse(QRectF(3, 3, 18, 18));
             // The brush is unset, so the square gets its colour from the pen explicitly.
             p.fillRect(QRectF(9, 9, 6, 6), p.pen().color());
         }},
        {"checkmark.shield", [](QPainter& p) {
             // The outline mirrors around x = 12: 20 pairs with 4, and 16 with 8.
             // exclamationmark.shield repeats the same path, so change both to keep the two
             // shields alike.
             QPainterPath s; s.moveTo(12, 2); s.lineTo(20, 5); s.lineTo(20, 11); s.cubicTo(20, 16, 16, 20, 12, 22);
             s.cubicTo(8, 20, 4, 16, 4, 11); s.lineTo(4, 5); s.closeSubpath();
             p.drawPath(s);
             p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
         }},
        {"checkmark.circle.fill", [](QPainter& p) {
             QPainterPath c; c.addEllipse(QRectF(2, 2, 20, 20));
             // Filled before the pen changes, since the fill reads the pen's colour.
             p.fillPath(c, p.pen().color());
             QPen white(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
             p.setPen(white);
             p.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8)}));
         }},
        {"shippingbox", [](QPainter& p) {
             p.drawPolygon(QPolygonF({QPointF(12, 2), QPointF(21, 6.5), QPointF(21, 17.5), QPointF(12, 22), QPointF(3, 17.5), QPointF(3, 6.5)}));
             p.drawPolyline(QPolygonF({QPointF(3, 6.5), QPointF(12, 11), QPointF(21, 6.5)}));
             // The slanted line joins the middles of two opposite edges of the top face: (12, 2)
             // to (3, 6.5) has its middle near (7.5, 4.2), and (12, 11) to (21, 6.5) near (16.5,
             // 8.7).
             p.drawLine(QPointF(12, 11), QPointF(12, 22)); p.drawLine(QPointF(7.5, 4.2), QPointF(16.5, 8.7));
         }},
        {"internaldrive", [](QPainter& p) {
             // drawPoint() gives a round dot as wide as the pen, 2 units, because the pen has
             // round caps. The other glyphs with dots depend on this too.
             p.drawPath(roundRect(2, 7, 20, 10, 2.5)); p.drawPoint(QPointF(17.5, 12)); p.drawLine(QPointF(5.5, 12), QPointF(12, 12));
         }},
        {"externaldrive", [](QPainter& p) {
             p.drawPath(roundRect(2, 5, 20, 14, 3)); p.drawLine(QPointF(2, 14), QPointF(22, 14)); p.drawPoint(QPointF(18, 16.5));
         }},
        {"archivebox", [](QPainter& p) {
             // The body is an open polyline starting at y = 8, where the lid ends (3 + 5), so the
             // lid's lower edge serves as its top.
             p.drawPath(roundRect(2, 3, 20, 5, 1)); p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(4, 21), QPointF(20, 21), QPointF(20, 8)}));
             p.drawLine(QPointF(9.5, 12), QPointF(14.5, 12));
         }},
        {"clock", [](QPainter& p) {
             p.drawEllipse(QRectF(2, 2, 20, 20)); p.drawPolyline(QPolygonF({QPointF(12, 6), QPointF(12, 12), QPointF(16, 14.5)}));
         }},
        {"xmark.circle", [](QPainter& p) {
             p.drawEllipse(QRectF(2, 2, 20, 20)); p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5)); p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
         }},
        {"folder", [](QPainter& p) {
             QPainterPath f;
             f.moveTo(2, 6); f.lineTo(9, 6); f.lineTo(11, 8); f.lineTo(22, 8); f.lineTo(22, 19); f.lineTo(2, 19); f.closeSubpath();
             p.drawPath(f);
         }},
        {"doc", [](QPainter& p) {
             // The slanted step from (14, 2) to (19, 7) is the cut page corner. doc.text and
             // doc.zipper repeat this outline and should change with it.
             QPainterPath d; d.moveTo(5, 2); d.lineTo(14, 2); d.lineTo(19, 7); d.lineTo(19, 22); d.lineTo(5, 22); d.closeSubpath();
             p.drawPath(d);
         }},
        {"doc.text", [](QPainter& p) {
             QPainterPath d; d.moveTo(5, 2); d.lineTo(14, 2); d.lineTo(19, 7); d.lineTo(19, 22); d.lineTo(5, 22); d.closeSubpath();
             p.drawPath(d);
             p.drawLine(QPointF(8, 11), QPointF(16, 11)); p.drawLine(QPointF(8, 15), QPointF(16, 15)); p.drawLine(QPointF(8, 19), QPointF(13, 19));
         }},
        {"doc.zipper", [](QPainter& p) {
             QPainterPath d; d.moveTo(5, 2); d.lineTo(14, 2); d.lineTo(19, 7); d.lineTo(19, 22); d.lineTo(5, 22); d.closeSubpath();
             p.drawPath(d);
             // Each pass draws a left tooth at y and a right one 2 units lower, so the teeth
             // alternate at 5, 7, 9, 11, 13 and 15, above the pull that starts at 17.
             for (double y : {5.0, 9.0, 13.0}) { p.drawLine(QPointF(10, y), QPointF(12, y)); p.drawLine(QPointF(12, y + 2), QPointF(14, y + 2)); }
             p.drawPath(roundRect(10, 17, 4, 3, 1));
         }},
        {"doc.text.magnifyingglass", [](QPainter& p) {
             // The page outline is left open at the lower right to make room for the lens, which
             // would otherwise be crossed by the page edge.
             p.drawPolyline(QPolygonF({QPointF(12, 22), QPointF(4, 22), QPointF(4, 2), QPointF(13, 2), QPointF(18, 7), QPointF(18, 10)}));
             p.drawLine(QPointF(7, 8), QPointF(12, 8)); p.drawLine(QPointF(7, 12), QPointF(10, 12));
             p.drawEllipse(QRectF(12, 12, 6, 6)); p.drawLine(QPointF(17.5, 17.5), QPointF(21, 21));
         }},
        {"folder.badge.plus", [](QPainter& p) {
             // An open outline: the gap between (22, 12) and (14, 19) is where the plus goes.
             p.drawPolyline(QPolygonF({QPointF(14, 19), QPointF(2, 19), QPointF(2, 6), QPointF(9, 6), QPointF(11, 8), QPointF(22, 8), QPointF(22, 12)}));
             p.drawLine(QPointF(19, 14), QPointF(19, 22)); p.drawLine(QPointF(15, 18), QPointF(23, 18));
         }},
        {"sparkles", [](QPainter& p) {
             // Four curves between the tips, each with its control point close to the centre (10,
             // 11), which pulls the sides inwards into a slim four-pointed star.
             QPainterPath s; s.moveTo(10, 3); s.quadTo(11, 10, 17, 11); s.quadTo(11, 12, 10, 19); s.quadTo(9, 12, 3, 11); s.quadTo(9, 10, 10, 3);
             p.drawPath(s);
             p.drawLine(QPointF(18, 2), QPointF(18, 7)); p.drawLine(QPointF(15.5, 4.5), QPointF(20.5, 4.5));
             p.drawLine(QPointF(19, 16), QPointF(19, 21)); p.drawLine(QPointF(16.5, 18.5), QPointF(21.5, 18.5));
         }},
        {"doc.on.doc", [](QPainter& p) { p.drawPath(roundRect(8, 2, 12, 15, 2)); p.drawPath(roundRect(4, 7, 12, 15, 2)); }},
        {"trash", [](QPainter& p) {
             p.drawLine(QPointF(3, 6), QPointF(21, 6)); p.drawLine(QPointF(9, 6), QPointF(9, 3)); p.drawLine(QPointF(9, 3), QPointF(15, 3)); p.drawLine(QPointF(15, 3), QPointF(15, 6));
             p.drawPolyline(QPolygonF({QPointF(5, 6), QPointF(6.5, 21), QPointF(17.5, 21), QPointF(19, 6)}));
         }},
        {"pencil", [](QPainter& p) { p.drawPolygon(QPolygonF({QPointF(4, 20), QPointF(5, 15), QPointF(16, 4), QPointF(20, 8), QPointF(9, 19)})); }},
        {"square.and.pencil", [](QPainter& p) {
             p.drawPolyline(QPolygonF({QPointF(12, 4), QPointF(4, 4), QPointF(4, 20), QPointF(20, 20), QPointF(20, 12)}));
             p.drawLine(QPointF(10, 14), QPointF(20, 4));
         }},
        {"square.and.arrow.up", [](QPainter& p) {
             // The top edge stays open between x = 8 and x = 16 so that the arrow can rise out of
             // the box.
             p.drawPolyline(QPolygonF({QPointF(8, 9), QPointF(5, 9), QPointF(5, 22), QPointF(19, 22), QPointF(19, 9), QPointF(16, 9)}));
             p.drawLine(QPointF(12, 2), QPointF(12, 15)); p.drawPolyline(QPolygonF({QPointF(8, 6), QPointF(12, 2), QPointF(16, 6)}));
         }},
        {"magnifyingglass", [](QPainter& p) { p.drawEllipse(QRectF(3, 3, 13, 13)); p.drawLine(QPointF(14, 14), QPointF(21, 21)); }},
        {"ellipsis", [](QPainter& p) { for (double x : {5.0, 12.0, 19.0}) p.drawPoint(QPointF(x, 12)); }},
        {"line.3.horizontal.decrease.circle", [](QPainter& p) {
             p.drawEllipse(QRectF(2, 2, 20, 20));
             p.drawLine(QPointF(7, 8), QPointF(17, 8)); p.drawLine(QPointF(9, 12), QPointF(15, 12)); p.drawLine(QPointF(11, 16), QPointF(13, 16));
         }},
        {"waveform.path", [](QPainter& p) {
             p.drawPolyline(QPolygonF({QPointF(2, 12), QPointF(6, 12), QPointF(8, 5), QPointF(11, 19), QPointF(14, 3), QPointF(17, 17),
                                       QPointF(19, 12), QPointF(22, 12)}));
         }},
        {"ellipsis.circle", [](QPainter& p) { p.drawEllipse(QRectF(2, 2, 20, 20)); for (double x : {7.5, 12.0, 16.5}) p.drawPoint(QPointF(x, 12)); }},
        {"terminal", [](QPainter& p) {
             p.drawPath(roundRect(2, 4, 20, 16, 3)); p.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(9, 12), QPointF(6, 15)})); p.drawLine(QPointF(11, 15), QPointF(16, 15));
         }},
        {"curlybraces.square", [](QPainter& p) {
             p.drawPath(roundRect(2, 2, 20, 20, 4));
             p.drawPolyline(QPolygonF({QPointF(10, 7), QPointF(8.5, 7), QPointF(8.5, 11), QPointF(7, 12), QPointF(8.5, 13), QPointF(8.5, 17), QPointF(10, 17)}));
             p.drawPolyline(QPolygonF({QPointF(14, 7), QPointF(15.5, 7), QPointF(15.5, 11), QPointF(17, 12), QPointF(15.5, 13), QPointF(15.5, 17), QPointF(14, 17)}));
         }},
        {"square.stack.3d.up", [](QPainter& p) {
             p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(21, 8), QPointF(12, 13), QPointF(3, 8)}));
             p.drawPolyline(QPolygonF({QPointF(3, 12), QPointF(12, 17), QPointF(21, 12)}));
             p.drawPolyline(QPolygonF({QPointF(3, 16), QPointF(12, 21), QPointF(21, 16)}));
         }},
        {"bubble.left.and.bubble.right", [](QPainter& p) { p.drawPath(roundRect(2, 3, 13, 10, 4)); p.drawPath(roundRect(9, 10, 13, 10, 4)); }},
        {"bubble.left", [](QPainter& p) { p.drawPath(roundRect(2, 4, 20, 14, 5)); p.drawLine(QPointF(6, 18), QPointF(5, 22)); }},
        {"slider.horizontal.3", [](QPainter& p) {
             for (double y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(3, y), QPointF(21, y));
             // This overload takes a centre and two radii, unlike the rectangle form used
             // elsewhere. The knobs are hollow, so the slider lines show through them.
             p.drawEllipse(QPointF(8, 6), 2, 2); p.drawEllipse(QPointF(16, 12), 2, 2); p.drawEllipse(QPointF(10, 18), 2, 2);
         }},
        {"gearshape", [](QPainter& p) { p.drawEllipse(QPointF(12, 12), 8, 8); p.drawEllipse(QPointF(12, 12), 3, 3); }},
        {"arrow.clockwise", [](QPainter& p) { p.drawArc(QRectF(4, 4, 16, 16), 90 * 16, -300 * 16); p.drawPolyline(QPolygonF({QPointF(12, 1), QPointF(15, 4), QPointF(12, 7)})); }},
        {"play.fill", [](QPainter& p) { QPainterPath t; t.moveTo(6, 4); t.lineTo(20, 12); t.lineTo(6, 20); t.closeSubpath(); p.fillPath(t, p.pen().color()); }},
        {"stop.fill", [](QPainter& p) { p.fillPath(roundRect(5, 5, 14, 14, 2), p.pen().color()); }},
        {"paperclip", [](QPainter& p) { p.drawPath(roundRect(8, 3, 8, 18, 4)); p.drawLine(QPointF(12, 8), QPointF(12, 16)); }},
        {"arrow.up.circle.fill", [](QPainter& p) {
             // As in the other filled circles, the fill has to read the pen's colour before the
             // next line replaces it.
             QPainterPath c; c.addEllipse(QRectF(2, 2, 20, 20)); p.fillPath(c, p.pen().color());
             p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.drawLine(QPointF(12, 17), QPointF(12, 7)); p.drawPolyline(QPolygonF({QPointF(8, 11), QPointF(12, 7), QPointF(16, 11)}));
         }},
        {"info.circle", [](QPainter& p) { p.drawEllipse(QRectF(2, 2, 20, 20)); p.drawLine(QPointF(12, 11), QPointF(12, 17)); p.drawPoint(QPointF(12, 7.5)); }},
        {"exclamationmark.triangle", [](QPainter& p) {
             p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(22, 20), QPointF(2, 20)})); p.drawLine(QPointF(12, 9), QPointF(12, 14)); p.drawPoint(QPointF(12, 17));
         }},
        {"photo", [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5, 18, 14), 2.5, 2.5);
             p.drawPolyline(QPolygonF({QPointF(4, 17), QPointF(9, 11), QPointF(13, 15), QPointF(16, 12), QPointF(20, 16)}));
             p.drawEllipse(QRectF(14.5, 7.5, 3, 3));
         }},
        {"camera", [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 7, 18, 13), 2.5, 2.5);
             p.drawPolyline(QPolygonF({QPointF(8, 7), QPointF(9.5, 4.5), QPointF(14.5, 4.5), QPointF(16, 7)}));
             p.drawEllipse(QRectF(8.5, 9.5, 7, 7));
         }},
        {"cpu", [](QPainter& p) {
             p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
             p.drawRect(QRectF(9.5, 9.5, 5, 5));
             // The same three values serve as x for the pins above and below and as y for those at
             // the sides, giving three pins on each of the four edges.
             for (double x : {9.0, 12.0, 15.0}) {
                 p.drawLine(QPointF(x, 2.5), QPointF(x, 6));
                 p.drawLine(QPointF(x, 18), QPointF(x, 21.5));
                 p.drawLine(QPointF(2.5, x), QPointF(6, x));
                 p.drawLine(QPointF(18, x), QPointF(21.5, x));
             }
         }},
        {"hand.raised", [](QPainter& p) {
             // One path holds several separate strokes; each moveTo() lifts the pen, so the
             // fingers are not joined to each other.
             QPainterPath h; h.moveTo(7, 12); h.lineTo(7, 6); h.moveTo(10, 11); h.lineTo(10, 4); h.moveTo(13, 11); h.lineTo(13, 4.5);
             h.moveTo(16, 12); h.lineTo(16, 6.5); h.moveTo(7, 12); h.cubicTo(7, 18, 9, 21, 12.5, 21); h.cubicTo(16, 21, 17.5, 18, 18.5, 13);
             h.lineTo(19.5, 9.5); h.moveTo(16, 12); h.lineTo(16, 14);
             p.drawPath(h);
         }},
        {"hammer", [](QPainter& p) {
             p.drawLine(QPointF(6, 20), QPointF(14, 10));
             p.drawPolygon(QPolygonF({QPointF(11, 6), QPointF(16, 3), QPointF(21, 8), QPointF(18, 11), QPointF(15, 9.5), QPointF(13.5, 11.5)}));
         }},
        {"exclamationmark.shield", [](QPainter& p) {
             QPainterPath s; s.moveTo(12, 2); s.lineTo(20, 5); s.lineTo(20, 11); s.cubicTo(20, 16, 16, 20, 12, 22);
             s.cubicTo(8, 20, 4, 16, 4, 11); s.lineTo(4, 5); s.closeSubpath();
             p.drawPath(s);
             p.drawLine(QPointF(12, 7), QPointF(12, 13));
             p.drawPoint(QPointF(12, 16.5));
         }},
        {"arrow.counterclockwise", [](QPainter& p) {
             // Starts at 200 degrees, on the left a little below the middle, and runs 290 degrees
             // clockwise over the top to -90, the bottom of the circle. The head is drawn on the
             // left, near the start.
             p.drawArc(QRectF(4, 4, 16, 16), 200 * 16, -290 * 16);
             p.drawPolyline(QPolygonF({QPointF(3.5, 7.5), QPointF(4.5, 12.5), QPointF(9, 10.5)}));
         }},
        {"xmark.circle.fill", [](QPainter& p) {
             QPainterPath c; c.addEllipse(QRectF(3, 3, 18, 18));
             // The disc needs the symbol colour, so the fill comes before the white pen.
             p.fillPath(c, p.pen().color());
             p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(9, 9), QPointF(15, 15));
             p.drawLine(QPointF(15, 9), QPointF(9, 15));
         }},
        {"star", [](QPainter& p) {
             QPolygonF star;
             for (int i = 0; i < 10; ++i) {
                 // Ten corners 36 degrees apart alternate between the outer radius 9.5 (even i)
                 // and the inner 4.2 (odd i), which makes five points. The angle starts at -90
                 // degrees and y grows downwards, so i = 0 is the top point at (12, 12.5 - 9.5) =
                 // (12, 3).
                 const double r = i % 2 ? 4.2 : 9.5, a = -M_PI / 2 + i * M_PI / 5;
                 star << QPointF(12 + r * std::cos(a), 12.5 + r * std::sin(a));
             }
             p.drawPolygon(star);
         }},
    };
    return table;
}

}  // namespace

// Tells whether symbolPixmap() has a real drawing for the name instead of its letter tile. The
// lookup must follow the same steps as the one there, or the two would disagree.
bool hasSymbolGlyph(const QString& name) {
    const auto& t = glyphs();
    // An exact match goes first because some filled forms have their own entry: "play.fill" is in
    // the table while "play" is not.
    if (t.count(name)) return true;
    // "doc.fill" and the like draw their outline form.
    QString base = name;
    // Five is the length of ".fill", and one suffix at most is removed: "bolt.fill" becomes "bolt"
    // and is found. The reverse is not tried, so "play" gives false.
    if (base.endsWith(QLatin1String(".fill"))) base.chop(5);
    return t.count(base) > 0;
}

namespace {

// Drawn symbols by name, size and colour: restyling a screen draws every
// symbol in it again, and most of them are the same few.
template <typename T>
class SymbolCache {
public:
    // Returns null on a miss. The pointer refers into the hash and may dangle after the next
    // insert(), so callers copy the value at once.
    const T* find(const QString& key) const {
        auto it = items_.constFind(key);
        return it == items_.constEnd() ? nullptr : &*it;
    }
    void insert(const QString& key, const T& value) {
        // A full cache is emptied as a whole instead of tracking which entries are old. The check
        // comes before the insert, so the size never passes 512.
        if (items_.size() >= 512) items_.clear();
        items_.insert(key, value);
    }

private:
    QHash<QString, T> items_;
};

// Everything that changes the pixels has to be part of the key, or one symbol would be returned
// for another. rgba() includes the alpha, so a translucent tint gets its own entry. "plus" at 24
// points in opaque red with ratio 2 gives "plus|24|4294901760|2".
QString SymbolKey(const QString& name, double points, const QColor& color, double dpr) {
    return QStringLiteral("%1|%2|%3|%4").arg(name).arg(points).arg(color.rgba()).arg(dpr);
}

}  // namespace

// The size is in points and the pixmap has points * dpr pixels a side. An unknown name still
// yields a picture, so callers need not check the name first.
QPixmap symbolPixmap(const QString& name, double points, const QColor& color, double dpr) {
    static SymbolCache<QPixmap> cache;
    const QString key = SymbolKey(name, points, color, dpr);
    // The copy shares its pixels with the cached pixmap, so a hit is cheap.
    if (const QPixmap* hit = cache.find(key)) return *hit;
    // Rounds to the nearest pixel: 17 points at ratio 1.5 is 25.5 and gives 26. The minimum of 1
    // keeps the pixmap from being null at size 0, since a painter cannot draw on a null pixmap.
    const int side = std::max(1, int(points * dpr + 0.5));
    QPixmap pm(side, side);
    // A new pixmap has undefined content, so it is cleared before drawing.
    pm.fill(Qt::transparent);
    // Must be set before the painter opens: from then on the painter works in points, and the
    // scale below needs no dpr factor.
    pm.setDevicePixelRatio(dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit box to the wanted size, line width included. At 48 points the scale is 2
    // and strokes are 4 points wide; at ratio 2 that makes 8 pixels.
    const double scale = points / 24.0;
    p.scale(scale, scale);
    p.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const auto& t = glyphs();
    auto it = t.find(name);
    // Only reached when the exact name is missing, so a filled form with its own drawing is never
    // replaced by the outline.
    if (it == t.end() && name.endsWith(QLatin1String(".fill"))) it = t.find(name.left(name.size() - 5));
    if (it != t.end()) {
        it->second(p);
    } else {
        // Unknown names: a rounded tile with the first letter of the name.
        p.drawPath(roundRect(2, 2, 20, 20, 5));
        QFont f;
        // A pixel size is scaled by the painter like the rest of the glyph and does not depend on
        // the screen's DPI: 13 units become 26 at 48 points.
        f.setPixelSize(13);
        f.setBold(true);
        p.setFont(f);
        // The letter uses the pen's colour. An empty name has no first letter and leaves just the
        // tile.
        p.drawText(QRectF(2, 2, 20, 20), Qt::AlignCenter, name.left(1).toUpper());
    }
    // Painting has to end before the pixmap is copied into the cache and returned, so that both
    // copies can share the finished pixels.
    p.end();
    cache.insert(key, pm);
    return pm;
}

// Offers four sizes so that QIcon can pick a fitting one. Each size also goes through the cache of
// symbolPixmap(), so building one icon can add four entries there.
QIcon symbolIcon(const QString& name, const QColor& color) {
    static SymbolCache<QIcon> cache;
    // An icon covers several sizes, so size and ratio are fixed at 0 here and only name and colour
    // tell icons apart. The separate cache keeps these keys from mixing with those of pixmaps.
    const QString key = SymbolKey(name, 0, color, 0);
    if (const QIcon* hit = cache.find(key)) return *hit;
    QIcon icon;
    for (int size : {16, 24, 32, 48}) icon.addPixmap(symbolPixmap(name, size, color));
    cache.insert(key, icon);
    return icon;
}

// The widget must not be null. Both properties have to be in place before refreshStyle(), which
// works from what is kept on the widget.
void setSymbol(QWidget* widget, const QString& name, double points) {
    // Setting an invalid QVariant removes a dynamic property, so an empty name takes the symbol
    // off the widget instead of storing an empty string.
    widget->setProperty("fwSymbol", name.isEmpty() ? QVariant() : QVariant(name));
    widget->setProperty("fwSymbolPoints", points);
    refreshStyle(widget);
}

// Gives an empty string both for a null widget and for one without a symbol.
QString symbolName(const QWidget* widget) { return widget ? widget->property("fwSymbol").toString() : QString(); }

}  // namespace fw::ui
