#include "Platform/Foundation/Text.h"

#include <QStringDecoder>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace fw::Text {

namespace {

bool isRegionalIndicatorAt(const QString& t, qsizetype i) {  // a pair of units starting at i
    return i >= 0 && i + 1 < t.size() && t[i].unicode() == 0xD83C && t[i + 1].unicode() >= 0xDDE6 &&
           t[i + 1].unicode() <= 0xDDFF;
}

// Qt 6.4 pairs regional indicators wrongly after some sequences (an emoji
// ZWJ sequence, for one): it splits a flag or merges several. Between two
// regional indicators the rule is simple enough to apply here: a boundary
// when an even number of them runs up to the position.
int regionalIndicatorsBefore(const QString& t, qsizetype p) {
    int run = 0;
    for (qsizetype i = p - 2; isRegionalIndicatorAt(t, i); i -= 2) ++run;
    return run;
}

class Boundaries {
public:
    // The finder computes the attributes of the whole text once; each
    // question after that is cheap.
    explicit Boundaries(const QString& t) : t_(t), f_(QTextBoundaryFinder::Grapheme, t) {}
    bool at(qsizetype p) {
        if (p <= 0 || p >= t_.size()) return p == 0 || p == t_.size();
        if (isRegionalIndicatorAt(t_, p) && isRegionalIndicatorAt(t_, p - 2))
            return regionalIndicatorsBefore(t_, p) % 2 == 0;
        f_.setPosition(p);
        return f_.isAtBoundary();
    }
    qsizetype next(qsizetype p) {
        for (qsizetype q = p + 1; q < t_.size(); ++q)
            if (at(q)) return q;
        return t_.size();
    }
    qsizetype previous(qsizetype p) {
        for (qsizetype q = p - 1; q > 0; --q)
            if (at(q)) return q;
        return 0;
    }

private:
    const QString& t_;
    QTextBoundaryFinder f_;
};

}  // namespace

QList<Range> graphemeRanges(const QString& text) {
    QList<Range> out;
    Boundaries b(text);
    for (qsizetype start = 0; start < text.size();) {
        const qsizetype end = b.next(start);
        out.append({start, end - start});
        start = end;
    }
    return out;
}

qsizetype graphemeCount(const QString& text) {
    Boundaries b(text);
    qsizetype n = 0;
    for (qsizetype p = 0; p < text.size(); p = b.next(p)) ++n;
    return n;
}

bool isGraphemeBoundary(const QString& text, qsizetype position) { return Boundaries(text).at(position); }

qsizetype boundaryAtOrBefore(const QString& text, qsizetype position) {
    position = std::clamp<qsizetype>(position, 0, text.size());
    Boundaries b(text);
    return b.at(position) ? position : b.previous(position);
}

qsizetype boundaryAtOrAfter(const QString& text, qsizetype position) {
    position = std::clamp<qsizetype>(position, 0, text.size());
    Boundaries b(text);
    return b.at(position) ? position : b.next(position);
}

Range composedCharacterRange(const QString& text, qsizetype index) {
    if (index >= text.size()) return {text.size(), 0};
    index = std::max<qsizetype>(index, 0);
    const qsizetype start = boundaryAtOrBefore(text, index);
    const qsizetype end = boundaryAtOrAfter(text, index + 1);
    return {start, end - start};
}

Range composedCharacterRanges(const QString& text, Range range) {
    const qsizetype start = boundaryAtOrBefore(text, range.location);
    const qsizetype end = range.length > 0 ? boundaryAtOrAfter(text, range.end()) : boundaryAtOrAfter(text, start);
    return {start, std::max<qsizetype>(end, start) - start};
}

QString prefixFittingUnits(const QString& text, qsizetype maxUnits) {
    if (maxUnits >= text.size()) return text;
    if (maxUnits <= 0) return {};
    return text.left(boundaryAtOrBefore(text, maxUnits));
}

qsizetype utf8Length(const QString& text) {
    qsizetype n = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) n += 1;
        else if (c < 0x800) n += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            n += 4;
            ++i;
        } else n += 3;  // includes lone surrogates, which encode as U+FFFD
    }
    return n;
}

QString prefixFittingUTF8(const QString& text, qsizetype maxBytes) {
    if (maxBytes <= 0) return {};
    // Find the longest unit prefix within the budget, then back off to a
    // cluster boundary.
    qsizetype bytes = 0, i = 0;
    const qsizetype size = text.size();
    while (i < size) {
        const char16_t c = text[i].unicode();
        qsizetype w = 1, units = 1;
        if (c >= 0x80 && c < 0x800) w = 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            w = 4;
            units = 2;
        } else if (c >= 0x800) w = 3;
        if (bytes + w > maxBytes) break;
        bytes += w;
        i += units;
    }
    if (i >= size) return text;
    return text.left(boundaryAtOrBefore(text, i));
}

std::optional<QString> decodeUTF8(QByteArrayView bytes) {
    // Stateless: a decoder that keeps state would hold back a cut-off
    // sequence at the end instead of reporting it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QString> decodeUTF8KeepingMark(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

int compareDottedVersions(const QString& a, const QString& b) {
    const QStringList pa = a.split(QLatin1Char('.')), pb = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const qint64 x = pa.value(i).toLongLong(), y = pb.value(i).toLongLong();
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace fw::Text
