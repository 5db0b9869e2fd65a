/*
 * Keeps a string together with runs of attributes and writes the result into a Qt text document.
 * The runs lie in text order without gaps, and neighbours with equal attributes are merged, which
 * append and edit both maintain. edit does so by splitting runs at its borders, changing the whole
 * runs between them and merging again. For output, each run becomes a character format, newlines
 * become text blocks, and colours are resolved for the style of the given widget.
 */
#include "App/AI/Chat/HVAIRichText.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace hvai {

// Runs are merged when this returns true, so a field left out of the comparison would let two
// different runs join and lose the second one's value.
bool HVAITextAttributes::operator==(const HVAITextAttributes& o) const {
    return font == o.font && foreground == o.foreground && background == o.background && link == o.link &&
           strikethrough == o.strikethrough && codeBlock == o.codeBlock && paragraph == o.paragraph &&
           intent == o.intent && inlineFlags == o.inlineFlags && imageURL == o.imageURL;
}

HVAIRichText::HVAIRichText(const QString& plain, const HVAITextAttributes& attributes) {
    append(plain, attributes);
}

void HVAIRichText::append(const QString& text, const HVAITextAttributes& attributes) {
    if (text.isEmpty()) return;
    if (!runs_.empty() && runs_.back().attributes == attributes) {
        runs_.back().length += int(text.size());
    } else {
        // The new run starts at the present length, so text_ may grow only after this.
        runs_.push_back(Run{length(), int(text.size()), attributes});
    }
    text_ += text;
}

void HVAIRichText::append(const HVAIRichText& other) {
    for (const Run& r : other.runs_) append(other.text_.mid(r.start, r.length), r.attributes);
}

// Makes at a run border without changing the look of the text. Positions at either end of the
// text, or already on a border, need no split.
void HVAIRichText::split(int at) {
    if (at <= 0 || at >= length()) return;
    // Finds the first run that starts after at; the one before it contains at. With runs at 0 and
    // 5 in a text of 9, splitting at 7 shortens the second run to length 2 and inserts another at
    // 7 with length 2.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), at, [](int v, const Run& r) { return v < r.start; });
    if (it == runs_.begin()) return;
    --it;
    if (it->start == at) return;
    Run tail = *it;
    tail.start = at;
    tail.length = it->start + it->length - at;
    it->length = at - it->start;
    runs_.insert(it + 1, tail);
}

// Restores the merged form after an edit. operator== relies on it, since it compares run borders
// as well as attributes.
void HVAIRichText::coalesce() {
    std::vector<Run> out;
    out.reserve(runs_.size());
    for (Run& r : runs_) {
        if (r.length <= 0) continue;
        if (!out.empty() && out.back().attributes == r.attributes) {
            out.back().length += r.length;
        } else {
            out.push_back(std::move(r));
        }
    }
    runs_ = std::move(out);
}

// Calls e once for each run in the range, so e may be called several times and should not count on
// seeing the range as a whole.
void HVAIRichText::edit(int start, int len, const std::function<void(HVAITextAttributes&)>& e) {
    start = std::clamp(start, 0, length());
    // The end is computed from the clamped start: in a text of 10, start 8 and length 5 cover 8 to
    // 10, while start -2 and length 5 cover 0 to 5. A negative length gives an empty range.
    int end = std::clamp(start + len, start, length());
    if (start == end) return;
    split(start);
    split(end);
    for (Run& r : runs_) {
        if (r.start >= start && r.start + r.length <= end) e(r.attributes);
    }
    coalesce();
}

// Unlike edit, this takes the end from the start as passed, so mid(-2, 5) returns the characters 0
// to 3. Appending piece by piece makes the new runs count from 0.
HVAIRichText HVAIRichText::mid(int start, int len) const {
    HVAIRichText out;
    int end = std::min(start + len, length());
    for (const Run& r : runs_) {
        int s = std::max(r.start, start), t = std::min(r.start + r.length, end);
        if (s < t) out.append(text_.mid(s, t - s), r.attributes);
    }
    return out;
}

// An index outside the text yields default attributes.
HVAITextAttributes HVAIRichText::attributesAt(int index) const {
    for (const Run& r : runs_) {
        if (index >= r.start && index < r.start + r.length) return r.attributes;
    }
    return {};
}

bool HVAIRichText::operator==(const HVAIRichText& o) const {
    if (text_ != o.text_ || runs_.size() != o.runs_.size()) return false;
    for (size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i].start != o.runs_[i].start || runs_[i].length != o.runs_[i].length ||
            runs_[i].attributes != o.runs_[i].attributes)
            return false;
    }
    return true;
}

namespace {

QTextCharFormat CharFormat(const HVAITextAttributes& a, fw::ui::InterfaceStyle style) {
    QTextCharFormat f;
    if (a.font) f.setFont(*a.font);
    if (a.foreground.isValid()) f.setForeground(a.foreground.resolved(style));
    if (a.background.isValid()) f.setBackground(a.background.resolved(style));
    // Set after the foreground, so a link is blue whatever colour its run carries.
    if (!a.link.isEmpty()) {
        f.setAnchor(true);
        f.setAnchorHref(a.link);
        f.setForeground(fw::ui::Color::systemBlue().resolved(style));
    }
    if (a.strikethrough) f.setFontStrikeOut(true);
    if (a.codeBlock) f.setProperty(QTextFormat::UserProperty, true);
    return f;
}

QTextBlockFormat BlockFormat(const HVAIParagraphStyle& p) {
    QTextBlockFormat b;
    b.setLineHeight(p.lineSpacing, QTextBlockFormat::LineDistanceHeight);
    b.setBottomMargin(p.paragraphSpacing);
    b.setTopMargin(p.paragraphSpacingBefore);
    b.setLeftMargin(p.headIndent);
    // Qt adds the text indent to the left margin, so the difference is needed: a head indent of 20
    // and a first line at 8 give -12.
    b.setTextIndent(p.firstLineHeadIndent - p.headIndent);
    // A tail indent of -16 becomes a right margin of 16; zero or a positive value gives no margin.
    b.setRightMargin(p.tailIndent < 0 ? -p.tailIndent : 0);
    return b;
}

}  // namespace

// Writes at the cursor and keeps what the document already holds. The colours are fixed for the
// widget's present style, so a change of style needs the text written again.
void HVAIWriteRichText(QTextCursor& cursor, const HVAIRichText& text, const QWidget* styleWidget) {
    const fw::ui::InterfaceStyle style = fw::ui::effectiveStyle(styleWidget);
    const QString& s = text.string();
    for (const HVAIRichText::Run& r : text.runs()) {
        QTextCharFormat cf = CharFormat(r.attributes, style);
        int pos = r.start, end = r.start + r.length;
        while (pos < end) {
            int nl = s.indexOf(QLatin1Char('\n'), pos);
            // A newline beyond this run belongs to a later one, so the piece ends with the run.
            // For "ab\ncd" the loop inserts ab, a new block, then cd.
            if (nl < 0 || nl >= end) nl = end;
            if (nl > pos) {
                if (r.attributes.paragraph) cursor.setBlockFormat(BlockFormat(*r.attributes.paragraph));
                cursor.insertText(s.mid(pos, nl - pos), cf);
            }
            if (nl < end) {
                if (r.attributes.paragraph) cursor.setBlockFormat(BlockFormat(*r.attributes.paragraph));
                // The explicit empty block format stops the new paragraph from inheriting the
                // margins and indents of the one before.
                cursor.insertBlock(QTextBlockFormat(), cf);
            }
            pos = nl + 1;
        }
    }
}

void HVAISetRichText(QTextDocument* document, const HVAIRichText& text, const QWidget* styleWidget) {
    document->clear();
    QTextCursor cursor(document);
    // The edit block groups the insertions into one change of the document.
    cursor.beginEditBlock();
    HVAIWriteRichText(cursor, text, styleWidget);
    cursor.endEditBlock();
}

fw::ui::Color HVAIColorTeal() { return fw::ui::Color(QColor(48, 176, 199), QColor(64, 200, 224)); }
// The fourth number is the alpha value: 31 of 255 is about 12 percent and 61 about 24, so the
// background shows through.
fw::ui::Color HVAIColorTertiaryFill() {
    return fw::ui::Color(QColor(118, 118, 128, 31), QColor(118, 118, 128, 61));
}
fw::ui::Color HVAIColorSecondaryFill() {
    return fw::ui::Color(QColor(120, 120, 128, 41), QColor(120, 120, 128, 82));
}

}  // namespace hvai
