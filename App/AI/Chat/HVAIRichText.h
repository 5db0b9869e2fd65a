#pragma once
// Styled text of the conversation: a string with runs of attributes, like
// an attributed string. Markdown parsing leaves the block structure
// (presentation intents) and inline flags on the runs; styling turns them
// into fonts, colours, paragraph styles and links; a text view shows it
// through `HVAIWriteRichText`.
#include "Platform/UIKit/Style.h"

#include <QFont>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTextCursor;
class QTextDocument;
class QWidget;

namespace hvai {

struct HVAIParagraphStyle {
    double lineSpacing = 0;
    double paragraphSpacing = 0;
    double paragraphSpacingBefore = 0;
    double headIndent = 0;
    double firstLineHeadIndent = 0;
    double tailIndent = 0;
    bool operator==(const HVAIParagraphStyle&) const = default;
};

// One block-structure element of parsed markdown. Identities are unique
// within one parsed document; `parent` is the enclosing element.
struct HVAIIntent {
    enum class Kind { Paragraph, Header, OrderedList, UnorderedList, ListItem, CodeBlock, BlockQuote,
                      ThematicBreak, Table, TableHeaderRow, TableRow, TableCell };
    Kind kind = Kind::Paragraph;
    int identity = 0;
    int headerLevel = 0;
    int ordinal = 0;            // list items: 1-based position in their list
    int indentationLevel = 0;   // list nesting depth
    QString language;           // code blocks
    std::shared_ptr<const HVAIIntent> parent;
};

enum HVAIInlineFlag { kInlineEmphasized = 1, kInlineStrong = 2, kInlineCode = 4, kInlineStrikethrough = 8 };

struct HVAITextAttributes {
    std::optional<QFont> font;
    fw::ui::Color foreground;  // invalid: none
    fw::ui::Color background;
    QString link;
    bool strikethrough = false;
    bool codeBlock = false;  // the "HVAICodeBlock" mark
    std::optional<HVAIParagraphStyle> paragraph;
    // Left by the markdown parser.
    std::shared_ptr<const HVAIIntent> intent;
    int inlineFlags = 0;
    QString imageURL;
    bool operator==(const HVAITextAttributes& o) const;
    bool operator!=(const HVAITextAttributes& o) const { return !(*this == o); }
};

class HVAIRichText {
public:
    struct Run {
        int start = 0;
        int length = 0;
        HVAITextAttributes attributes;
    };

    HVAIRichText() = default;
    explicit HVAIRichText(const QString& plain, const HVAITextAttributes& attributes = {});

    const QString& string() const { return text_; }
    int length() const { return int(text_.size()); }
    bool isEmpty() const { return text_.isEmpty(); }
    const std::vector<Run>& runs() const { return runs_; }

    void append(const QString& text, const HVAITextAttributes& attributes = {});
    void append(const HVAIRichText& other);
    // Calls edit on the attributes of every run inside [start, start+length),
    // splitting runs at the range's ends.
    void edit(int start, int length, const std::function<void(HVAITextAttributes&)>& edit);
    void editAll(const std::function<void(HVAITextAttributes&)>& e) { edit(0, length(), e); }
    HVAIRichText mid(int start, int length) const;
    // The attributes at a character (default ones past the end).
    HVAITextAttributes attributesAt(int index) const;

    bool operator==(const HVAIRichText& o) const;
    bool operator!=(const HVAIRichText& o) const { return !(*this == o); }

private:
    void split(int at);
    void coalesce();
    QString text_;
    std::vector<Run> runs_;
};

// Writes the styled text at the cursor, resolving dynamic colours for the
// widget's interface style. Paragraph styles become block formats.
void HVAIWriteRichText(QTextCursor& cursor, const HVAIRichText& text, const QWidget* styleWidget);
void HVAISetRichText(QTextDocument* document, const HVAIRichText& text, const QWidget* styleWidget);

// Colours of the conversation that the kit does not name.
fw::ui::Color HVAIColorTeal();
fw::ui::Color HVAIColorTertiaryFill();
fw::ui::Color HVAIColorSecondaryFill();

}  // namespace hvai
