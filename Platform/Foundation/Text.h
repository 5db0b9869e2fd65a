#pragma once
// Text helpers. Lengths and offsets are UTF-16 code units (QString's, and
// the system's own counting). User-perceived characters are extended
// grapheme clusters found with QTextBoundaryFinder, so no cut splits an
// emoji sequence, a flag or a letter from its combining marks.

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace fw::Text {

struct Range {
    qsizetype location = 0;
    qsizetype length = 0;
    qsizetype end() const { return location + length; }
    bool operator==(const Range&) const = default;
};

// Every grapheme cluster of text, in order.
QList<Range> graphemeRanges(const QString& text);
qsizetype graphemeCount(const QString& text);

// NSString's rangeOfComposedCharacterSequenceAtIndex: the cluster holding
// the unit at index (index clamped into the text; {size,0} past the end).
Range composedCharacterRange(const QString& text, qsizetype index);
// NSString's rangeOfComposedCharacterSequencesForRange: range widened to
// whole clusters at both ends.
Range composedCharacterRanges(const QString& text, Range range);

// Whether position (0..size) lies between two clusters.
bool isGraphemeBoundary(const QString& text, qsizetype position);
// The nearest cluster boundary at or before / at or after position
// (clamped to 0..size).
qsizetype boundaryAtOrBefore(const QString& text, qsizetype position);
qsizetype boundaryAtOrAfter(const QString& text, qsizetype position);

// The longest prefix of at most maxUnits UTF-16 units / maxBytes UTF-8
// bytes that ends on a cluster boundary.
QString prefixFittingUnits(const QString& text, qsizetype maxUnits);
QString prefixFittingUTF8(const QString& text, qsizetype maxBytes);

// UTF-8 byte length without building the bytes.
qsizetype utf8Length(const QString& text);

// The text of bytes that are UTF-8 throughout, or nothing: an invalid
// sequence anywhere, a sequence cut off at the end included, refuses the
// whole. A leading byte order mark is dropped.
std::optional<QString> decodeUTF8(QByteArrayView bytes);
// The same, but a leading byte order mark stays as U+FEFF, so the text
// encodes back to exactly the bytes it came from: for files whose text is
// hashed against the disk or written back over it.
std::optional<QString> decodeUTF8KeepingMark(QByteArrayView bytes);

// Dotted versions compared part by part as numbers, a missing part counting
// as 0: -1, 0 or 1. "9.0" < "15.0", "16.4" < "26.0", "16.4" == "16.4.0".
int compareDottedVersions(const QString& a, const QString& b);

}  // namespace fw::Text
