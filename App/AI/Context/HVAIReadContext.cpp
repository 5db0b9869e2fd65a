/*
 * Serves the read_context tool, which lets the model page through original text that a projection
 * has shortened. A ref is resolved to exactly one original in the conversation, and a page is then
 * cut from it, either by UTF-16 offset or by lines inside one text field of a JSON result. Page
 * ends are moved back to grapheme boundaries, and each page names where the next one starts. The
 * overload with visible messages reads the same page first and replaces its text with a pointer
 * when the model can already see it.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Text.h"

#include <QStringList>

#include <cmath>

namespace hvai {

using context::Digest;
using context::Text;

namespace {

// Fills the error and returns the empty optional, so a caller can reject its input in one
// statement.
std::optional<QVariantMap> Failure(fw::Error* error, const QString& message) {
    fw::fail(error, kContextErrorDomain, 1, message);
    return std::nullopt;
}

// The arguments text of a call: compact, sorted, bare values allowed.
QString JSON(const QVariantMap& call) {
    // A call without arguments reads as an empty object, so it still has a text to page.
    return context::JSONText(call.contains(QStringLiteral("arguments")) ? call.value(QStringLiteral("arguments"))
                                                                      : QVariant(QVariantMap()));
}

// The original text a ref stands for. The tool name is filled for result refs alone and stays
// empty if no call with that id is found.
struct Resolved {
    QString text;
    QString tool;
};

// Looks up a ref of the form message:, arguments: or result: and counts the matches. The count
// must be exactly one at the end, so an unknown ref and an id that occurs twice both fail instead
// of returning an arbitrary text.
std::optional<Resolved> Resolve(const QString& ref, const QVariantList& messages) {
    int matches = 0;
    Resolved found;
    if (ref.startsWith(QLatin1String("message:"))) {
        const QString digits = ref.mid(8);
        bool ok = false;
        const qulonglong n = digits.toULongLong(&ok);
        // Converting the number back rejects other spellings: "007" parses as 7 but does not equal
        // "7". Each message thus has a single valid ref.
        if (!ok || QString::number(n) != digits) return std::nullopt;
        qulonglong index = 0;
        for (const QVariant& v : messages) {
            if (v.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap m = v.toMap();
            // System messages and entries that are not maps do not count. In a list of system,
            // user and assistant, message:1 is the assistant message, and adding a system message
            // does not shift existing refs.
            if (Text(m.value(QStringLiteral("role"))) == QLatin1String("system")) continue;
            if (index++ == n) {
                found.text = Text(m.value(QStringLiteral("content")));
                ++matches;
            }
        }
    } else if (ref.startsWith(QLatin1String("arguments:"))) {
        const QString id = ref.mid(10);
        for (const QVariant& v : messages)
            for (const QVariant& call : fw::Arr(fw::Dict(v), QStringLiteral("tool_calls")))
                if (Text(fw::Dict(call).value(QStringLiteral("id"))) == id) {
                    found.text = JSON(fw::Dict(call));
                    ++matches;
                }
    } else if (ref.startsWith(QLatin1String("result:"))) {
        const QString id = ref.mid(7);
        for (const QVariant& v : messages) {
            const QVariantMap m = fw::Dict(v);
            // The result message holds only the call id, so the tool's name is taken from the call
            // that carries the same id.
            for (const QVariant& call : fw::Arr(m, QStringLiteral("tool_calls")))
                if (Text(fw::Dict(call).value(QStringLiteral("id"))) == id)
                    found.tool = Text(fw::Dict(call).value(QStringLiteral("name")));
            // The string check keeps a tool message with no id from matching a bare "result:",
            // since a missing value also converts to an empty string.
            if (Text(m.value(QStringLiteral("role"))) == QLatin1String("tool") && fw::IsString(m.value(QStringLiteral("tool_call_id"))) &&
                m.value(QStringLiteral("tool_call_id")).toString() == id) {
                found.text = Text(m.value(QStringLiteral("content")));
                ++matches;
            }
        }
    }
    if (matches != 1) return std::nullopt;
    return found;
}

bool WholeNumber(const QVariant& v, double minimum, double* out) {
    if (!fw::IsNumber(v)) return false;
    const double d = v.toDouble();
    // The upper bound is 2^53 - 1, up to which a double holds integers exactly. Fractions, NaN and
    // larger values are refused, and out keeps the caller's default in that case.
    if (!std::isfinite(d) || d != std::floor(d) || d < minimum || d > 9007199254740991.0) return false;
    *out = d;
    return true;
}

// Pages by line through one text field of a JSON result. Line and column count within the decoded
// field, not within the raw JSON. It takes whole lines while they fit max_chars and cuts inside a
// line only if the first one is already too long.
std::optional<QVariantMap> FieldPage(const QString& original, const QString& ref, const QVariantMap& arguments,
                                     const QString& tool, fw::Error* error) {
    static const QStringList& fields = *new QStringList{"content", "text", "output", "message", "error"};
    const QString field = Text(arguments.value(QStringLiteral("field")));
    fw::Error parseError;
    const QVariant parsed = fw::JSON::read(original.toUtf8(), &parseError);
    const QVariantMap result = fw::Dict(parsed);
    // The original must parse as an object and hold the chosen field as a string. offset and limit
    // are refused because they count in the raw original, a different text from the field.
    if (!fields.contains(field) || parseError || parsed.typeId() != QMetaType::QVariantMap ||
        !fw::IsString(result.value(field)) || arguments.contains(QStringLiteral("offset")) ||
        arguments.contains(QStringLiteral("limit")))
        return Failure(error, QStringLiteral("field 必须选择原始结果的文本字段，不能与 offset/limit 混用。 "));
    // These are the defaults for absent arguments. The values stay doubles until the range checks
    // have passed, so the narrowing casts below cannot overflow.
    double startLine = 1, lineCount = 200, column = 0, maxChars = 16384;
    struct Arg { const char* key; double minimum; double* out; };
    const Arg args[] = {{"start_line", 1, &startLine}, {"line_count", 1, &lineCount},
                        {"column", 0, &column},        {"max_chars", 1, &maxChars}};
    for (const Arg& a : args) {
        const QString key = QString::fromLatin1(a.key);
        if (arguments.contains(key) && !WholeNumber(arguments.value(key), a.minimum, a.out))
            return Failure(error, QStringLiteral("字段行号、列偏移或行数无效。 "));
    }
    const QString text = result.value(field).toString();
    // A final newline yields one more, empty line, and an empty text still has one line, so
    // start_line 1 exists in either case.
    const QStringList lines = text.split(QLatin1Char('\n'));
    // start_line is checked before it indexes the list. A column equal to the line's length is
    // accepted; it points at the newline or at the end of the text.
    if (maxChars > 16384 || lineCount > 400 || startLine > lines.size() ||
        column > lines[qsizetype(startLine) - 1].size())
        return Failure(error, QStringLiteral("字段分页越界；line_count 范围为 1–400。 "));
    const qsizetype first = qsizetype(startLine) - 1;
    const qsizetype col = qsizetype(column), limit = qsizetype(maxChars);
    qsizetype start = col;
    for (qsizetype l = 0; l < first; ++l) start += lines[l].size() + 1;
    if (start < text.size() && !fw::Text::isGraphemeBoundary(text, start))
        return Failure(error, QStringLiteral("列偏移位于组合字符内。 "));
    qsizetype end = start, taken = 0;
    bool truncated = false;
    for (qsizetype l = first; l < lines.size() && taken < qsizetype(lineCount); ++l) {
        // A line's share is what remains after the column, which applies to the first line alone,
        // plus its newline unless it is the last line.
        const qsizetype share = lines[l].size() - (l == first ? col : 0) + (l + 1 < lines.size() ? 1 : 0);
        if (end - start + share > limit) {
            // With a limit of 10, lines of 6 and 7 characters give a page with the first line
            // only, as 7 + 8 exceeds 10. A first line of 25 characters is cut at 10 and the next
            // page continues at column 10 of the same line. A line that fits without its newline
            // is cut as well, and next_column then equals its length.
            if (taken == 0) {
                end = std::min(text.size(), start + limit);
                if (end < text.size()) end = fw::Text::boundaryAtOrBefore(text, end);
                truncated = true;
            }
            break;
        }
        end += share;
        ++taken;
    }
    // The cut fell back to the start because one grapheme is longer than the limit. An empty page
    // here would send the caller back to the same position again and again.
    if (end == start && start < text.size())
        return Failure(error, QStringLiteral("单个组合字符超过字段分页限制。 "));
    const QVariant ownStart = result.value(QStringLiteral("start_line"));
    const qint64 base = fw::Int(ownStart, 1);
    QVariantMap page{{"historical", true},
                     {"view", QStringLiteral("field")},
                     {"ref", ref},
                     {"original_tool", tool},
                     {"field", field},
                     {"field_start_line", qint64(startLine)},
                     {"column", qint64(col)},
                     {"start_line", base + qint64(startLine) - 1},
                     {"text", text.mid(start, end - start)},
                     {"offset", qint64(start)},
                     {"sha256", Digest(text)},
                     {"original_sha256", Digest(original)},
                     {"total_utf16", qint64(text.size())},
                     {"original_bytes", qint64(fw::Text::utf8Length(original))},
                     {"truncated_line", truncated}};
    // After a cut line the next page stays on it; otherwise it starts behind the lines taken, so
    // start_line 5 with 3 lines gives 8. A null next_line means that the field has been read to
    // its end.
    if (end < text.size()) {
        page.insert("next_line", truncated ? qint64(startLine) : qint64(first + taken + 1));
    } else {
        page.insert("next_line", QVariant::fromValue(nullptr));
    }
    page.insert("next_column", truncated ? qint64(col + (end - start)) : qint64(0));
    if (result.contains(QStringLiteral("path"))) page.insert("path", result.value(QStringLiteral("path")));
    // The hash recorded in the result gets its own key because sha256 of the page is the digest of
    // the field text. VisiblePage compares it with the hash of a source excerpt.
    if (result.contains(QStringLiteral("sha256"))) page.insert("source_sha256", result.value(QStringLiteral("sha256")));
    return page;
}

// Searches a parsed JSON tree for a place that already shows the page's whole text: an earlier
// page, a source excerpt or a loaded guide.
bool VisiblePage(const QVariant& node, const QVariantMap& page, int depth) {
    // Bounds the recursion. Anything nested deeper counts as not visible, which merely means that
    // the page is sent in full.
    if (depth > 12) return false;
    if (node.typeId() == QMetaType::QVariantList) {
        for (const QVariant& v : node.toList())
            if (VisiblePage(v, page, depth + 1)) return true;
        return false;
    }
    if (node.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap n = node.toMap();
    const QString pageText = Text(page.value("text"));
    const qint64 pageOffset = fw::Int(page, "offset");
    // A page read earlier that covers this one.
    if (Text(n.value("ref")) == Text(page.value("ref")) && Text(n.value("sha256")) == Text(page.value("sha256")) &&
        fw::IsNumber(n.value("offset")) && fw::IsString(n.value("text"))) {
        const qint64 nodeOffset = fw::Int(n, "offset");
        const QString nodeText = n.value("text").toString();
        // The page must begin inside the earlier page and be contained in it completely. An
        // earlier page of units 0 to 4096 covers 500 units at offset 1000, but not 200 units at
        // offset 4000, where only 96 remain.
        if (pageOffset >= nodeOffset && nodeOffset >= 0 && pageOffset - nodeOffset <= nodeText.size() &&
            QStringView(nodeText).mid(pageOffset - nodeOffset).startsWith(pageText))
            return true;
    }
    // A source excerpt of the working set holding the same lines.
    const QVariantMap source = fw::Dict(n, "source");
    if (n.value("source").typeId() == QMetaType::QVariantMap && Text(page.value("view")) == QLatin1String("field") &&
        (Text(page.value("field")) == QLatin1String("content") || Text(page.value("field")) == QLatin1String("text")) &&
        !Text(page.value("path")).isEmpty() && Text(page.value("path")) == Text(source.value("path")) &&
        Text(page.value("source_sha256")) == Text(source.value("sha256"))) {
        const qint64 k = fw::Int(page, "start_line") - fw::Int(source, "start_line");
        const QString content = Text(source.value("content"));
        const QStringList lines = content.split(QLatin1Char('\n'));
        if (k >= 0 && k < lines.size()) {
            qsizetype pos = fw::Int(page, "column");
            for (qsizetype l = 0; l < k; ++l) pos += lines[l].size() + 1;
            if (pos <= content.size() && QStringView(content).mid(pos).startsWith(pageText)) return true;
        }
    }
    // A loaded guide equal to the page's text.
    if (n.value("loaded_guides").typeId() == QMetaType::QVariantList && pageOffset == 0) {
        fw::Error e;
        const QVariant parsed = fw::JSON::read(pageText.toUtf8(), &e);
        // Both sides are compared as parsed values, so spacing and key order don't matter. A page
        // holding just part of a guide does not parse as an object and so cannot match.
        if (!e && parsed.typeId() == QMetaType::QVariantMap)
            for (const QVariant& guide : n.value("loaded_guides").toList())
                if (guide == parsed) return true;
    }
    // The node itself matched nothing, so its values are searched one level deeper.
    for (auto it = n.constBegin(); it != n.constEnd(); ++it)
        if (VisiblePage(it.value(), page, depth + 1)) return true;
    return false;
}

// Swaps the text for a note on where it can be seen. The ref, offsets and digests stay, so the
// caller can still continue from this page.
QVariantMap AlreadyVisible(QVariantMap page, const QString& location, const QString& notice, bool withEnd) {
    const QString text = Text(page.value("text"));
    page.remove("text");
    page.insert("already_visible", true);
    page.insert("visible_location", location);
    page.insert("notice", notice);
    // The length comes from the copy taken before the text was removed. The end tells the model
    // which range the notice covers.
    if (withEnd) page.insert("end_offset", fw::Int(page, "offset") + text.size());
    return page;
}

}  // namespace

// Declares the tool to the model. The limits 4096, 400 and 16384 and the defaults in the
// description repeat those in read and FieldPage, so a change has to be made in both places. The
// map is built on the first call and reused afterwards.
QVariantMap HVAIContextProjection::schema() {
    static const QVariantMap& declaration = *new QVariantMap([] {
        const auto integer = [](QVariantMap extra) {
            extra.insert("type", QStringLiteral("integer"));
            return extra;
        };
        QVariantMap properties{
            {"ref", QVariantMap{{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}}},
            {"offset", integer({{"minimum", 0}})},
            {"limit", integer({{"minimum", 1}, {"maximum", 4096}})},
            {"field", QVariantMap{{"type", "string"},
                                  {"enum", QVariantList{"content", "text", "output", "message", "error"}}}},
            {"start_line", integer({{"minimum", 1}})},
            {"line_count", integer({{"minimum", 1}, {"maximum", 400}})},
            {"column", integer({{"minimum", 0}})},
            {"max_chars", integer({{"minimum", 1}, {"maximum", 16384}})},
        };
        return QVariantMap{
            {"name", QStringLiteral("read_context")},
            {"description",
             QStringLiteral(
                 "Read original historical tool arguments/results or assistant text from THIS conversation only, "
                 "using an exact ref provided by a context preview. No filesystem access and no execution. UTF-16 "
                 "code units, not bytes or tokens: offset is an integer >= 0 (default 0); limit is an integer 1..4096 "
                 "(default 4096). Only retrieve omitted details required for the current decision, not the whole "
                 "history. Reuse pages already read; do not read the results of read_context again to recover the "
                 "same content. For source, guide or error text inside a JSON result, prefer "
                 "field=content/text/output/message/error and start_line/line_count (1-based within that field; "
                 "default 200, maximum 400), optional column for a long line and max_chars=1..16384 to bound the "
                 "returned field text (default 16384). Under budget pressure use max_chars=512..1024 or a short line "
                 "range rather than rereading a whole file. Field pages return next_line/next_column; do not mix "
                 "field with offset/limit. Prefer live read_file or classdump_headers for current files, not "
                 "historical JSON paging. Omit limit for the default page; continue using the returned next_offset, "
                 "never request the entire original in one oversized page. Historical results may be stale: verify "
                 "changed or unverified files/state before writing. Reuse up-to-date excerpts already present; do not "
                 "blanket re-read the project. Offload markers must never be used as source code.")},
            {"parameters", QVariantMap{{"type", "object"},
                                       {"additionalProperties", false},
                                       {"required", QVariantList{"ref"}},
                                       {"properties", properties}}},
        };
    }());
    return declaration;
}

// Reads one page without regard to what the model already sees. The presence of field selects line
// paging; without it the raw original is paged by offset.
std::optional<QVariantMap> HVAIContextProjection::read(const QVariantMap& arguments, const QVariantList& messages,
                                                       fw::Error* error) {
    const QString ref = Text(arguments.value("ref"));
    const std::optional<Resolved> resolved = Resolve(ref, messages);
    if (!resolved) return Failure(error, QStringLiteral("原文引用不属于当前会话或已不存在，请重新查询。 "));
    if (arguments.contains("field")) return FieldPage(resolved->text, ref, arguments, resolved->tool, error);
    // Line arguments without a field are refused and not ignored, so the model does not take an
    // offset page for the lines it asked for.
    for (const char* key : {"start_line", "line_count", "column", "max_chars"})
        if (arguments.contains(QString::fromLatin1(key))) return Failure(error, QStringLiteral("行分页需要指定 field。 "));
    const QString& text = resolved->text;
    const qint64 offset = arguments.contains("offset") ? fw::Int(arguments, "offset") : 0;
    const qint64 limit = arguments.contains("limit") ? fw::Int(arguments, "limit") : 4096;
    // An offset equal to the length is allowed and gives an empty last page. Checking here also
    // keeps offset + limit below from overflowing.
    if (limit <= 0 || limit > 4096 || offset < 0 || offset > text.size())
        return Failure(error, QStringLiteral("原文分页范围无效。 "));
    if (offset < text.size() && !fw::Text::isGraphemeBoundary(text, offset))
        return Failure(error, QStringLiteral("offset 位于组合字符内，请使用返回的 next_offset。 "));
    qsizetype end = std::min<qint64>(text.size(), offset + limit);
    // If a two-unit emoji occupies units 4095 and 4096, a first page of 4096 would split it, so
    // the page ends at 4095 and next_offset is 4095 as well.
    if (end < text.size()) end = fw::Text::boundaryAtOrBefore(text, end);
    // One grapheme exceeds the limit, so the page would be empty and its next_offset would not
    // advance.
    if (end == offset && offset < text.size())
        return Failure(error, QStringLiteral("单个组合字符超过分页上限，无法安全分页。 "));
    return QVariantMap{{"ref", ref},
                       {"text", text.mid(offset, end - offset)},
                       {"offset", offset},
                       {"next_offset", end < text.size() ? QVariant(qint64(end)) : QVariant::fromValue(nullptr)},
                       {"total_utf16", qint64(text.size())},
                       {"original_bytes", qint64(fw::Text::utf8Length(text))},
                       {"sha256", Digest(text)},
                       {"historical", true}};
}

// Reads the page as above and then looks through the visible messages for the same text, so a
// repeated read costs a short notice instead of a second copy.
std::optional<QVariantMap> HVAIContextProjection::read(const QVariantMap& arguments, const QVariantList& messages,
                                                       const QVariantList& visibleMessages, fw::Error* error) {
    const std::optional<QVariantMap> page = read(arguments, messages, error);
    // An empty text would count as a prefix of any visible text, so empty pages are returned as
    // they are, like failures.
    if (!page || Text(page->value("text")).isEmpty()) return page;
    // On a field page sha256 covers just the field, so the digest of the whole original is used to
    // compare with a complete tool result.
    const QString wantedDigest =
        page->contains("original_sha256") ? Text(page->value("original_sha256")) : Text(page->value("sha256"));
    for (const QVariant& v : visibleMessages) {
        const QVariantMap m = fw::Dict(v);
        const QString content = Text(m.value("content"));
        const bool tool = Text(m.value("role")) == QLatin1String("tool");
        const QString callID = Text(m.value("tool_call_id"));
        // The digest must match, so a preview standing in place of the result does not count as
        // the original. The entire result is visible in this case, and no end offset is needed.
        if (tool && Text(page->value("ref")) == QStringLiteral("result:") + callID && Digest(content) == wantedDigest)
            return AlreadyVisible(*page, QStringLiteral("tool_result:") + callID,
                                  QStringLiteral("原始结果仍完整可见，直接使用该工具结果，不再请求同一原文。"), false);
        const bool workingSet = content.startsWith(kWorkingSetMarker);
        QVariant structure;
        if (tool) {
            // A tool message may hold an earlier page as JSON. A working-set message has its
            // marker on the first line, so its JSON begins after the first newline. Other messages
            // leave structure invalid and are skipped.
            structure = fw::JSON::read(content.toUtf8());
        } else if (workingSet && content.contains(QLatin1Char('\n'))) {
            structure = fw::JSON::read(content.mid(content.indexOf(QLatin1Char('\n')) + 1).toUtf8());
        }
        if (structure.isValid() && VisiblePage(structure, *page, 0))
            return AlreadyVisible(*page, workingSet ? QStringLiteral("working_set") : QStringLiteral("historical_page"),
                                  QStringLiteral("原文已在所标注的当前工作证据/工具结果中；直接使用，只有缺失范围才需读取。"),
                                  true);
    }
    // No visible message covers the page, so it goes out with its text.
    return page;
}

}  // namespace hvai
