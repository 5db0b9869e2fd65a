/*
 * Draws a small PNG of one circle and one square and decides whether a model's reply names both
 * colours correctly. The random overload picks two different palette indexes; the indexed one
 * paints them and returns the picture with the expected colour names. The matcher takes that
 * expected map back and tries the reply first as a JSON object, then as prose. Both routes reduce
 * colour words to palette names through HVColorName, so its values and the palette's names must
 * stay the same words.
 */
#include "App/AI/Providers/HVVisionSample.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

namespace hvai {

namespace {

struct PaletteColour {
    const char* name;
    double r, g, b;
};
// The position is the index callers pass. A fifth colour would also need the range check, the
// modulo steps of the random overload, HVColorName and the colour pattern in HVVisionMatches to
// change.
const PaletteColour kPalette[4] = {
    {"red", 0.9, 0.08, 0.08}, {"blue", 0.05, 0.22, 0.92}, {"green", 0.05, 0.63, 0.18}, {"yellow", 0.97, 0.82, 0.04}};

}  // namespace

std::optional<QVariantMap> HVVisionSample(int circle, int square) {
    if (circle < 0 || circle > 3 || square < 0 || square > 3) return std::nullopt;
    QImage image(384, 256, QImage::Format_RGB32);
    if (image.isNull()) return std::nullopt;
    image.fill(QColor::fromRgbF(0.96f, 0.96f, 0.96f));
    {
        // The painter has its own block so that it is destroyed, and done with the image, before
        // the image is encoded.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const PaletteColour& c = kPalette[circle];
        painter.setBrush(QColor::fromRgbF(float(c.r), float(c.g), float(c.b)));
        painter.drawEllipse(QRectF(36, 66, 124, 124));
        const PaletteColour& s = kPalette[square];
        painter.setBrush(QColor::fromRgbF(float(s.r), float(s.g), float(s.b)));
        painter.drawRect(QRectF(224, 66, 124, 124));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
    return QVariantMap{{"data", QString::fromLatin1(png.toBase64())},
                       {"expected", QVariantMap{{"circle", kPalette[circle].name}, {"square", kPalette[square].name}}}};
}

std::optional<QVariantMap> HVVisionSample() {
    const QByteArray random = fw::RandomBytes(2);
    if (random.size() != 2) return std::nullopt;
    const int i = int(quint8(random[0])) % 4;
    const int j = int(quint8(random[1])) % 3;
    // The offset 1 + j runs from 1 to 3, so the square never gets the circle's colour. Bytes 6 and
    // 5 give i = 2 and j = 2, hence a green circle and a square of (2 + 3) % 4 = 1, blue.
    return HVVisionSample(i, (i + 1 + j) % 4);
}

QString HVColorName(const QVariant& value) {
    if (!fw::IsString(value)) return {};
    const QString s = value.toString().toLower().trimmed();
    static const QMap<QString, QString>& names = *new QMap<QString, QString>{
        {"red", "red"},           {"blue", "blue"},         {"green", "green"},       {"yellow", "yellow"},
        {QStringLiteral("红"), "red"},   {QStringLiteral("红色"), "red"},   {QStringLiteral("蓝"), "blue"},
        {QStringLiteral("蓝色"), "blue"}, {QStringLiteral("绿"), "green"},  {QStringLiteral("绿色"), "green"},
        {QStringLiteral("黄"), "yellow"}, {QStringLiteral("黄色"), "yellow"}};
    return names.value(s);
}

bool HVVisionMatches(const QString& textIn, const QVariantMap& expected) {
    QString text = textIn.trimmed();
    const QString fence = QStringLiteral("```");
    if (text.startsWith(fence)) {
        const qsizetype firstBreak = text.indexOf(QLatin1Char('\n'));
        const qsizetype lastFence = text.lastIndexOf(fence);
        // Keeps what lies between the opening fence's line and the last fence; a fenced reply on a
        // single line stays as it is.
        if (firstBreak >= 0 && firstBreak < lastFence) text = text.mid(firstBreak + 1, lastFence - firstBreak - 1);
    }
    const QVariant parsed = fw::JSON::read(text.toUtf8());
    if (parsed.typeId() == QMetaType::QVariantMap) {
        const QVariantMap o = parsed.toMap();
        const auto pick = [&o](const QStringList& keys) {
            for (const QString& k : keys)
                if (o.contains(k)) return o.value(k);
            return QVariant();
        };
        const QVariant circle = pick({"circle", QStringLiteral("圆形"), QStringLiteral("圆")});
        const QVariant square = pick({"square", QStringLiteral("正方形"), QStringLiteral("方形")});
        // The emptiness tests keep an unrecognised colour from equalling an expected entry that is
        // itself empty. Once the reply is a JSON object, this verdict is final and prose is not
        // tried.
        return HVColorName(circle) == fw::Str(expected, QStringLiteral("circle")) && !HVColorName(circle).isEmpty() &&
               HVColorName(square) == fw::Str(expected, QStringLiteral("square")) && !HVColorName(square).isEmpty();
    }
    // One hedging or negating word anywhere refuses the whole reply. The word boundaries keep "or"
    // from matching inside "color".
    if (fw::Regex::contains(text, QStringLiteral("(?i)\\b(or|maybe|perhaps|guess|not|cannot)\\b|可能|或者|也许|看不"))) return false;
    // The shape groups do not capture, so captured(1) is the colour in both patterns below.
    const QList<QPair<QString, QString>> shapes = {{"circle", QStringLiteral("(?:circle|圆形|圆)")},
                                                   {"square", QStringLiteral("(?:square|正方形|方形)")}};
    const QString colours = QStringLiteral("(red|blue|green|yellow|红色?|蓝色?|绿色?|黄色?)");
    for (const auto& [shape, words] : shapes) {
        auto matches = fw::Regex::allMatches(
            text, QStringLiteral("(?i)%1\\s*(?:is|=|:|：|是|为|的颜色是|的颜色为|color\\s*is|colour\\s*is)?\\s*%2(?![a-z])").arg(words, colours));
        // Colour-first wording such as "red circle" is tried when no shape-first wording such as
        // "circle is red" was found.
        if (matches.isEmpty())
            matches = fw::Regex::allMatches(text, QStringLiteral("(?i)%1\\s*(?:的\\s*)?%2").arg(colours, words));
        if (matches.isEmpty()) return false;
        // Each mention has to agree, so naming two colours for one shape fails.
        for (const auto& m : matches)
            if (HVColorName(m.captured(1)) != fw::Str(expected, shape)) return false;
    }
    return true;
}

}  // namespace hvai
