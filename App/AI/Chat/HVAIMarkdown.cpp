/*
 * Turns Markdown into styled text in two stages. md4c's callbacks fill a Builder with pieces of
 * text that know their innermost block and inline flags, and Parse() joins these with line ends
 * and list markers. That structure is cached by source text and shared as const.
 * HVAIInlineMarkdown() copies it and converts the structure into fonts, colours and paragraph
 * styles in several passes whose order matters. Links to source lines are added by a separate
 * function that works on the finished text.
 */
#include "App/AI/Chat/HVAIMarkdown.h"

#include "App/AI/Chat/HVAICache.h"

#include <QRegularExpression>
#include <QUrl>

#include <md4c.h>

#include <set>
#include <vector>

namespace hvai {

namespace {

using Kind = HVAIIntent::Kind;
using IntentPtr = std::shared_ptr<const HVAIIntent>;

// One cache for the whole process, created on first use. It holds the parse structure without
// fonts or colours, so entries do not depend on the current text size.
AITextCache<HVAIRichText>& AIParsedMarkdown() {
    static AITextCache<HVAIRichText> cache(512, 6291456);
    return cache;
}

// One parse: md4c's callbacks build runs of text, each carrying its
// innermost block element and inline flags.
struct Builder {
    // Neighbouring text with the same block, flags, link and image is merged into one piece.
    // Blocks are compared by pointer, so two paragraphs stay apart even if they look alike.
    struct Piece {
        QString text;
        IntentPtr intent;
        int flags = 0;
        QString link;
        QString image;
    };
    std::vector<Piece> pieces;
    std::vector<IntentPtr> blocks;
    std::vector<int> listCounters;  // next ordinal of each open list
    // flags, links and images start with a neutral entry, so back() is valid outside a span. Spans
    // push and pop the three together.
    std::vector<int> flags{0};
    std::vector<QString> links{QString()};
    std::vector<QString> images{QString()};
    int nextIdentity = 1;
    int listDepth = 0;
    QString codeBuffer;
    bool inCode = false;

    IntentPtr top() const { return blocks.empty() ? nullptr : blocks.back(); }

    // Identities start at 1, which leaves 0 free to mean "no block yet" in Parse(). The parent has
    // to be read before the new block goes on the stack, or the block would become its own parent.
    void push(Kind kind, int headerLevel = 0, int ordinal = 0, const QString& language = {}) {
        auto intent = std::make_shared<HVAIIntent>();
        intent->kind = kind;
        intent->identity = nextIdentity++;
        intent->headerLevel = headerLevel;
        intent->ordinal = ordinal;
        intent->indentationLevel = listDepth;
        intent->language = language;
        intent->parent = top();
        blocks.push_back(intent);
    }

    void add(const QString& text) {
        if (text.isEmpty()) return;
        // Code is collected first, so that LeaveBlock() can trim its final line end before it
        // becomes a piece.
        if (inCode) {
            codeBuffer += text;
            return;
        }
        Piece p{text, top(), flags.back(), links.back(), images.back()};
        if (!pieces.empty()) {
            Piece& last = pieces.back();
            if (last.intent == p.intent && last.flags == p.flags && last.link == p.link && last.image == p.image) {
                last.text += text;
                return;
            }
        }
        pieces.push_back(std::move(p));
    }
};

QString Attr(const MD_ATTRIBUTE& a) { return QString::fromUtf8(a.text, int(a.size)); }

// Handles a short list of names and the numeric forms; whatever it does not know is returned as
// written. "&#x41;" leaves the digits "x41", read as hexadecimal 41, giving "A". Zero, surrogates
// and values above 0x10FFFF also stay as source text.
QString DecodeEntity(const QString& e) {
    static const QHash<QString, QString> named{{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                                {"&apos;", "'"}, {"&nbsp;", QString(QChar(0xA0))},
                                                {"&copy;", QString(QChar(0xA9))}, {"&mdash;", QString(QChar(0x2014))},
                                                {"&ndash;", QString(QChar(0x2013))}, {"&hellip;", QString(QChar(0x2026))}};
    if (auto it = named.find(e); it != named.end()) return *it;
    if (e.startsWith(QLatin1String("&#")) && e.endsWith(QLatin1Char(';'))) {
        bool ok = false;
        QString digits = e.mid(2, e.size() - 3);
        uint code = digits.startsWith(QLatin1Char('x'), Qt::CaseInsensitive) ? digits.mid(1).toUInt(&ok, 16)
                                                                              : digits.toUInt(&ok, 10);
        if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
            char32_t c = code;
            return QString::fromUcs4(&c, 1);
        }
    }
    return e;
}

// The document, table head and table body push no block, so LeaveBlock() must return for the same
// three without popping. Returning 0 tells md4c to go on.
int EnterBlock(MD_BLOCKTYPE type, void* detail, void* user) {
    auto* b = static_cast<Builder*>(user);
    switch (type) {
    case MD_BLOCK_DOC: break;
    case MD_BLOCK_QUOTE: b->push(Kind::BlockQuote); break;
    case MD_BLOCK_UL:
        b->push(Kind::UnorderedList);
        b->listCounters.push_back(1);
        // Raised after the list itself is pushed, so the items of an outermost list get
        // indentation level 1 and those of a list inside it level 2.
        ++b->listDepth;
        break;
    case MD_BLOCK_OL:
        b->push(Kind::OrderedList);
        b->listCounters.push_back(int(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start));
        ++b->listDepth;
        break;
    case MD_BLOCK_LI: {
        // The item takes the counter's value and then advances it: a list starting at 3 numbers
        // its items 3, 4, 5. Nested lists count separately because each has its own entry.
        int ordinal = b->listCounters.empty() ? 1 : b->listCounters.back()++;
        b->push(Kind::ListItem, 0, ordinal);
        break;
    }
    case MD_BLOCK_HR:
        b->push(Kind::ThematicBreak);
        break;
    case MD_BLOCK_H: b->push(Kind::Header, int(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level)); break;
    case MD_BLOCK_CODE:
        b->push(Kind::CodeBlock, 0, 0, Attr(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->lang));
        b->inCode = true;
        b->codeBuffer.clear();
        break;
    case MD_BLOCK_HTML: b->push(Kind::Paragraph); break;
    case MD_BLOCK_P: b->push(Kind::Paragraph); break;
    case MD_BLOCK_TABLE: b->push(Kind::Table); break;
    case MD_BLOCK_THEAD: case MD_BLOCK_TBODY: break;
    case MD_BLOCK_TR: b->push(Kind::TableRow); break;
    case MD_BLOCK_TH: case MD_BLOCK_TD: b->push(Kind::TableCell); break;
    }
    return 0;
}

int LeaveBlock(MD_BLOCKTYPE type, void*, void* user) {
    auto* b = static_cast<Builder*>(user);
    switch (type) {
    case MD_BLOCK_DOC: case MD_BLOCK_THEAD: case MD_BLOCK_TBODY: return 0;
    case MD_BLOCK_UL: case MD_BLOCK_OL:
        b->listCounters.pop_back();
        --b->listDepth;
        break;
    case MD_BLOCK_CODE: {
        b->inCode = false;
        QString code = b->codeBuffer;
        // md4c ends the last line of code with a line end. Just one is removed, so blank lines at
        // the end of the code survive.
        if (code.endsWith(QLatin1Char('\n'))) code.chop(1);
        b->flags.push_back(b->flags.back());
        // Must come after inCode is cleared, or the text would go back into the buffer, and before
        // the block is popped, so that the piece belongs to the code block.
        b->add(code);
        b->flags.pop_back();
        break;
    }
    case MD_BLOCK_HTML:
        // Parse() adds the separator between blocks, so trailing line ends are dropped here. The
        // block check keeps an empty HTML block from trimming the text of the block before it.
        if (!b->pieces.empty() && b->pieces.back().intent == b->top()) {
            QString& t = b->pieces.back().text;
            while (t.endsWith(QLatin1Char('\n'))) t.chop(1);
        }
        break;
    case MD_BLOCK_HR:
        // A rule shows as a line of its own.
        b->add(QString(3, QChar(0x2014)));
        break;
    default: break;
    }
    if (!b->blocks.empty()) b->blocks.pop_back();
    return 0;
}

// Starts from a copy of the current state and changes one part, so nested spans add up: strong
// inside emphasis carries both flags. Unhandled span types push an unchanged copy, which lets
// LeaveSpan() pop without looking at the type.
int EnterSpan(MD_SPANTYPE type, void* detail, void* user) {
    auto* b = static_cast<Builder*>(user);
    int f = b->flags.back();
    QString link = b->links.back(), image = b->images.back();
    switch (type) {
    case MD_SPAN_EM: f |= kInlineEmphasized; break;
    case MD_SPAN_STRONG: f |= kInlineStrong; break;
    case MD_SPAN_CODE: f |= kInlineCode; break;
    case MD_SPAN_DEL: f |= kInlineStrikethrough; break;
    case MD_SPAN_A: link = Attr(static_cast<MD_SPAN_A_DETAIL*>(detail)->href); break;
    case MD_SPAN_IMG: image = Attr(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src); break;
    default: break;
    }
    b->flags.push_back(f);
    b->links.push_back(link);
    b->images.push_back(image);
    return 0;
}

int LeaveSpan(MD_SPANTYPE, void*, void* user) {
    auto* b = static_cast<Builder*>(user);
    // The neutral first entry has to stay, since add() reads back() without a check.
    if (b->flags.size() > 1) {
        b->flags.pop_back();
        b->links.pop_back();
        b->images.pop_back();
    }
    return 0;
}

int Text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
    auto* b = static_cast<Builder*>(user);
    QString s = QString::fromUtf8(text, int(size));
    switch (type) {
    case MD_TEXT_NULLCHAR: b->add(QString(QChar(0xFFFD))); break;
    // A soft break is kept as a line end, so the lines of a message stay as they were typed.
    case MD_TEXT_BR: case MD_TEXT_SOFTBR: b->add(QStringLiteral("\n")); break;
    case MD_TEXT_ENTITY: b->add(DecodeEntity(s)); break;
    default: b->add(s); break;  // HTML stays literal text: nothing in it is ever interpreted
    }
    return 0;
}

// Starts with the block itself and walks outwards, so a paragraph inside an item finds that item,
// and text outside lists gives null.
IntentPtr NearestListItem(IntentPtr intent) {
    for (; intent; intent = intent->parent) {
        if (intent->kind == Kind::ListItem) return intent;
    }
    return nullptr;
}

HVAIRichText Parse(const QString& source) {
    Builder b;
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
    parser.enter_block = EnterBlock;
    parser.leave_block = LeaveBlock;
    parser.enter_span = EnterSpan;
    parser.leave_span = LeaveSpan;
    parser.text = Text;
    QByteArray utf8 = source.toUtf8();
    // utf8 has to live until md_parse() returns, as the callbacks receive pointers into it. A
    // failed parse falls back to the plain source only if it produced nothing; otherwise the
    // pieces gathered so far are used.
    if (md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &b) != 0 && b.pieces.empty()) {
        return HVAIRichText(source);
    }
    // Consecutive blocks are separated by exactly one line end; each list
    // item gets its marker once, before its first text.
    HVAIRichText out;
    int lastIdentity = 0;
    std::set<int> marked;
    for (const Builder::Piece& p : b.pieces) {
        HVAITextAttributes a;
        a.intent = p.intent;
        a.inlineFlags = p.flags;
        a.link = p.link;
        a.imageURL = p.image;
        if (p.intent) {
            // Two items "a" and "b" become "• a", a line end, then "• b". Nothing is added before
            // the first text or after text that already ends its line. Table cells are blocks too,
            // so those with text land on separate lines. The separator takes the following block's
            // intent and is styled with it.
            if (lastIdentity != 0 && p.intent->identity != lastIdentity && !out.isEmpty() &&
                !out.string().endsWith(QLatin1Char('\n'))) {
                HVAITextAttributes sep;
                sep.intent = p.intent;
                out.append(QStringLiteral("\n"), sep);
            }
            // Remembering the item's identity keeps a second paragraph of the same item from
            // getting another marker.
            if (IntentPtr item = NearestListItem(p.intent); item && !marked.count(item->identity)) {
                marked.insert(item->identity);
                bool ordered = item->parent && item->parent->kind == Kind::OrderedList;
                HVAITextAttributes m;
                m.intent = p.intent;
                out.append(ordered ? QStringLiteral("%1. ").arg(item->ordinal) : QStringLiteral("• "), m);
            }
            lastIdentity = p.intent->identity;
        }
        out.append(p.text, a);
    }
    return out;
}

// A relative link has an empty scheme and does not pass.
bool AllowedScheme(const QString& link) {
    const QString scheme = QUrl(link).scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto");
}

QFont WithTraits(QFont font, bool bold, bool italic) {
    if (bold) font.setWeight(QFont::Bold);
    if (italic) font.setItalic(true);
    return font;
}

}  // namespace

// Plain text is wrapped without parsing and does not enter the cache. The result is shared with
// the cache, so callers copy it before editing.
std::shared_ptr<const HVAIRichText> HVAIParsedMarkdown(const QString& text, bool rich) {
    if (!rich) return std::make_shared<const HVAIRichText>(text);
    auto& cache = AIParsedMarkdown();
    if (auto hit = cache.find(text)) return hit;
    auto parsed = std::make_shared<const HVAIRichText>(Parse(text));
    // The weight counts both texts: 1000 characters of source parsed to 900 give 3600 + 2000 =
    // 5600.
    cache.insert(text, parsed, 4 * qint64(parsed->length()) + 2 * qint64(text.size()));
    return parsed;
}

int HVAIParsedMarkdownCacheCount() { return AIParsedMarkdown().count(); }

HVAIRichText HVAIInlineMarkdown(const QString& text, bool rich) {
    const QFont base = fw::ui::preferredFont(fw::ui::TextStyle::Body);
    // pixelSize() is -1 for a font that was set in points, in which case the point size is used.
    const double size = base.pixelSize() > 0 ? base.pixelSize() : base.pointSizeF();
    auto parsed = HVAIParsedMarkdown(text, rich);
    HVAIRichText out = parsed ? *parsed : HVAIRichText(text);
    out.editAll([&](HVAITextAttributes& a) {
        a.font = base;
        a.foreground = fw::ui::Color::label();
    });
    // Inline intents.
    out.editAll([&](HVAITextAttributes& a) {
        QFont f = a.font.value_or(base);
        // The code font replaces the base font before the traits are applied; the other way round,
        // bold code would lose its weight.
        if (a.inlineFlags & kInlineCode) {
            f = fw::ui::monospacedSystemFont(size - 1);
            a.background = HVAIColorTertiaryFill();
        }
        f = WithTraits(f, a.inlineFlags & kInlineStrong, a.inlineFlags & kInlineEmphasized);
        a.font = f;
        if (a.inlineFlags & kInlineStrikethrough) a.strikethrough = true;
    });
    // Block intents, innermost first; an outer element overwrites an inner one.
    out.editAll([&](HVAITextAttributes& a) {
        // Plain text has no block and keeps the base font without a paragraph style.
        if (!a.intent) return;
        HVAIParagraphStyle p;
        p.lineSpacing = 3;
        p.paragraphSpacing = 8;
        // Only the innermost list item indents: a nested item sits 18
        // points further in per level instead of taking its parent's indent.
        bool itemSeen = false;
        for (auto in = a.intent; in; in = in->parent) {
            switch (in->kind) {
            case Kind::Header: {
                // With a base size of 16, level 1 gives 23.2 and level 2 gives 20.48. The heading
                // font replaces the one from the inline pass, so italics or a code font inside a
                // heading do not survive.
                double scale = in->headerLevel == 1 ? 1.45 : in->headerLevel == 2 ? 1.28 : in->headerLevel == 3 ? 1.14 : 1.04;
                a.font = fw::ui::systemFont(size * scale, fw::ui::FontWeight::Semibold);
                p.paragraphSpacingBefore = 8;
                p.paragraphSpacing = 6;
                break;
            }
            case Kind::BlockQuote:
                p.headIndent = 14;
                p.firstLineHeadIndent = 14;
                a.foreground = fw::ui::Color::secondaryLabel();
                break;
            case Kind::ListItem:
                if (itemSeen) break;
                itemSeen = true;
                // Level 1 starts at 0 and wraps at 18; level 2 starts at 18 and wraps at 36. The
                // wrapped lines hang one step to the right of the marker.
                p.headIndent = std::max(in->indentationLevel, 1) * 18;
                p.firstLineHeadIndent = std::max(in->indentationLevel - 1, 0) * 18;
                p.paragraphSpacing = 5;
                break;
            case Kind::CodeBlock: a.font = fw::ui::monospacedSystemFont(size - 1); break;
            default: break;
            }
        }
        a.paragraph = p;
    });
    // The parse structure has been turned into styles; dropping it lets a
    // streamed text compare equal to the beginning of its longer successor.
    out.editAll([&](HVAITextAttributes& a) {
        // Image addresses are dropped and the alternative text stays as ordinary text. Links of
        // other schemes lose their target but keep their words.
        a.imageURL.clear();
        if (!a.link.isEmpty() && !AllowedScheme(a.link)) a.link.clear();
        a.intent.reset();
        a.inlineFlags = 0;
    });
    return out;
}

// Looks for a file name with a known extension, a colon and a line number, such as
// "App/Main.cpp:42", and links exactly that range, replacing a link already there. It has to run
// after HVAIInlineMarkdown(), whose scheme filter would not let this link's scheme pass.
void HVAIAddSourceLinks(HVAIRichText& text) {
    static const QRegularExpression pattern(
        QStringLiteral("(?:[A-Za-z0-9_./-]+\\.(?:m|mm|xm|x|h|hpp|c|cpp|json|plist|swift)):[0-9]+"));
    auto it = pattern.globalMatch(text.string());
    while (it.hasNext()) {
        auto m = it.next();
        const QString link = QStringLiteral("holvane-ai://file?ref=") +
                             QString::fromUtf8(QUrl::toPercentEncoding(m.captured(0), "/:?@!$&'()*+,;=-._~"));
        // Only attributes change, not the text, so the positions of later matches remain valid.
        text.edit(int(m.capturedStart()), int(m.capturedLength()), [&](HVAITextAttributes& a) { a.link = link; });
    }
}

}  // namespace hvai
