/*
 * Turns the diagnostics of a build into text edits, one plan entry per project file. Diagnostics
 * and their fix-its are first flattened into one list, which is walked three times: for whole-line
 * repairs, for small compiler fix-its placed by offset, and for the manifest's include
 * directories. The "after" texts made on the way are provisional. The last step hands everything
 * to FWKSelectedCompatibilityPlan, which checks each edit against "before", rebuilds "after" from
 * the edits and gives up the whole plan on a mismatch or overlap. Nothing is written to disk here.
 */
#include "App/Build/CompatibilityPlan.h"

#include "App/Build/CompatibilityRules.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <optional>

namespace fw::build {

namespace {

const QStringList kLineExtensions = {"m", "mm", "x", "xm", "h", "c", "cpp"};
const QStringList kFixItExtensions = {"m", "mm", "c", "cpp", "h"};
const QString kTaskInfoInclude = QStringLiteral("#include <mach/task_info.h>");

// Stateless makes a sequence cut off at the end of the bytes an error instead of something kept
// for a next call. The fix-it step relies on this: a byte prefix that ends inside a character
// gives nullopt, not a shortened text.
std::optional<QString> decodeUTF8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The file as UTF-8 text, or nullopt when missing, unreadable or not UTF-8.
std::optional<QString> readText(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    Error error;
    const QByteArray bytes = Files::readFile(path, &error, -1, true);
    if (!error.isNull()) return std::nullopt;
    return decodeUTF8(bytes);
}

// The lexer states shared by the code-only copy and the position test.
enum class Lex { Code, LineComment, BlockComment, Literal };

// The id joins rule, file and number, as in "HV001:Sources/A.mm:0". The number is the edit's index
// within the file for line repairs, the UTF-16 offset for compiler fix-its, and 0 for the
// manifest. Selection works by these ids alone, so they must come out the same whenever the same
// plan is built again.
QVariantMap annotated(QVariantMap edit, const QString& ruleID, const QString& kind, const QString& file,
                      qint64 number) {
    const QVariantMap rule = FWKCompatibilityRule(ruleID);
    const QString name = Str(rule, QStringLiteral("name"));
    edit[QStringLiteral("ruleID")] = ruleID;
    edit[QStringLiteral("ruleName")] = name.isEmpty() ? ruleID : name;
    edit[QStringLiteral("sources")] = QVariant(Strings(rule.value(QStringLiteral("sources"))));
    edit[QStringLiteral("kind")] = kind;
    edit[QStringLiteral("id")] = QStringLiteral("%1:%2:%3").arg(ruleID, file, QString::number(number));
    return edit;
}

// Start of line L (1-based) in the text split at "\n".
qsizetype lineStart(const QStringList& lines, qsizetype line) {
    qsizetype offset = 0;
    for (qsizetype i = 0; i < line - 1; ++i) offset += lines[i].size() + 1;
    return offset;
}

}  // namespace

// Each blanked unit becomes exactly one space, so the result has the length and the line feeds of
// the input. FWKCompatibilityPlan depends on that: it splits both texts at "\n" and looks up the
// same line index in each.
QString FWKCodeOnly(const QString& text, bool keepCarriageReturns) {
    QString out = text;
    Lex state = Lex::Code;
    QChar quote;
    const qsizetype n = text.size();
    // Line feeds stay even inside block comments and literals; blanking one would join two lines
    // and shift the index of all lines after it.
    auto blank = [&](qsizetype i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n') || (keepCarriageReturns && c == QLatin1Char('\r'))) return;
        out[i] = QLatin1Char(' ');
    };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        switch (state) {
        case Lex::Code:
            if (c == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('/')) {
                state = Lex::LineComment;
                // Only the first slash is blanked here; the second is blanked on the next pass, in
                // the LineComment state.
                blank(i);
            } else if (c == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('*')) {
                state = Lex::BlockComment;
                blank(i);
                blank(++i);
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                state = Lex::Literal;
                quote = c;
                blank(i);
            }
            break;
        case Lex::LineComment:
            if (c == QLatin1Char('\n')) state = Lex::Code;
            else blank(i);
            break;
        case Lex::BlockComment:
            blank(i);
            if (c == QLatin1Char('*') && i + 1 < n && text[i + 1] == QLatin1Char('/')) {
                blank(++i);
                state = Lex::Code;
            }
            break;
        case Lex::Literal:
            blank(i);
            // The unit after a backslash is skipped, so the quote in "a\"b" does not end the
            // literal. Only the quote that opened the literal ends it; an apostrophe inside a
            // double-quoted string is plain content.
            if (c == QLatin1Char('\\') && i + 1 < n) blank(++i);
            else if (c == quote) state = Lex::Code;
            break;
        }
    }
    return out;
}

// Runs the same states as FWKCodeOnly but reads only what stands before the position. In "a//b",
// position 2 lies between the slashes and is still code, while position 3 is inside the comment. A
// position right before an opening quote is code too, which the "@" insertion of HV027 needs.
bool FWKCodePosition(const QString& text, qsizetype position) {
    Lex state = Lex::Code;
    QChar quote;
    // A position beyond the text is treated as its end.
    const qsizetype end = std::min(position, text.size());
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = text[i];
        const bool nextBefore = i + 1 < end;
        switch (state) {
        case Lex::Code:
            if (c == QLatin1Char('/') && nextBefore && text[i + 1] == QLatin1Char('/')) {
                state = Lex::LineComment;
                ++i;
            } else if (c == QLatin1Char('/') && nextBefore && text[i + 1] == QLatin1Char('*')) {
                state = Lex::BlockComment;
                ++i;
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                state = Lex::Literal;
                quote = c;
            }
            break;
        case Lex::LineComment:
            if (c == QLatin1Char('\n')) state = Lex::Code;
            break;
        case Lex::BlockComment:
            if (c == QLatin1Char('*') && nextBefore && text[i + 1] == QLatin1Char('/')) {
                ++i;
                state = Lex::Code;
            }
            break;
        case Lex::Literal:
            if (c == QLatin1Char('\\')) ++i;
            else if (c == quote) state = Lex::Code;
            break;
        }
    }
    return state == Lex::Code;
}

qsizetype FWKBytePosition(const QByteArray& bytes, qint64 line, qint64 column) {
    if (line < 1 || column < 1) return -1;
    qsizetype start = 0;
    for (qint64 l = 1; l < line; ++l) {
        const qsizetype nl = bytes.indexOf('\n', start);
        // Fewer line feeds than the line number needs means that the line does not exist.
        if (nl < 0) return -1;
        start = nl + 1;
    }
    qsizetype endOfLine = bytes.indexOf('\n', start);
    if (endOfLine < 0) endOfLine = bytes.size();
    if (column - 1 > endOfLine - start) return -1;
    return start + column - 1;
}

// Works only from the entry's "before" text and its edits: the files are not read and the incoming
// "after" is ignored. Entries left without a selected edit are dropped. The edits returned carry
// offsets, so a narrowed plan can be passed in again with fewer ids.
QVariantList FWKSelectedCompatibilityPlan(const QVariantList& plan, const QSet<QString>& ids) {
    QVariantList out;
    for (const QVariant& e : plan) {
        const QVariantMap entry = Dict(e);
        const QString text = Str(entry, QStringLiteral("before"));
        const QStringList lines = text.split(QLatin1Char('\n'));
        QVariantList kept;
        for (const QVariant& ed : Arr(entry, QStringLiteral("edits"))) {
            QVariantMap edit = Dict(ed);
            if (!ids.contains(Str(edit, QStringLiteral("id")))) continue;
            const QString before = Str(edit, QStringLiteral("before"));
            qint64 offset = 0, length = 0;
            // Edits come in two forms. Fix-its, the manifest edit and already narrowed edits carry
            // an offset; line repairs carry only a line number, and their offset is worked out
            // here.
            if (edit.contains(QStringLiteral("offset"))) {
                offset = Int(edit, QStringLiteral("offset"));
                length = Int(edit, QStringLiteral("length"));
            } else {
                const qint64 line = Int(edit, QStringLiteral("line"));
                if (line < 1 || line > lines.size()) return {};
                offset = lineStart(lines, line);
                length = before.size();
                // A line repair replaces the whole line, so the line must still equal its "before"
                // in full. An empty "before" means an insertion in front of the line.
                if (length != 0 && lines[line - 1] != before) return {};
                // The added include needs its own line feed, or it would run into the old first
                // line. The line feed goes into "replacement", which takes precedence when the
                // text is built, while "after" stays the bare line.
                if (length == 0 && Str(edit, QStringLiteral("after")).startsWith(QLatin1String("#include")))
                    edit[QStringLiteral("replacement")] = Str(edit, QStringLiteral("after")) + QLatin1Char('\n');
            }
            // The offset is compared with the size first, so the subtraction cannot go negative,
            // and no sum of offset and length is formed that could overflow. The last test
            // compares the text at that place with what the edit expects to remove.
            if (offset < 0 || length < 0 || offset > text.size() || text.size() - offset < length ||
                QStringView(text).mid(offset, length) != before)
                return {};
            edit[QStringLiteral("offset")] = offset;
            edit[QStringLiteral("length")] = length;
            kept.append(edit);
        }
        if (kept.isEmpty()) continue;
        // Sorted from the end of the text to its start, so that applying one edit leaves the
        // offsets of those still to come valid. At equal offsets the longer edit goes first: a
        // replacement of 10 to 13 followed by an insertion at 10 passes the overlap test below,
        // while the reverse order would fail it with 13 > 10.
        std::stable_sort(kept.begin(), kept.end(), [](const QVariant& a, const QVariant& b) {
            const qint64 oa = Int(a.toMap(), QStringLiteral("offset")), ob = Int(b.toMap(), QStringLiteral("offset"));
            if (oa != ob) return oa > ob;
            return Int(a.toMap(), QStringLiteral("length")) > Int(b.toMap(), QStringLiteral("length"));
        });
        QString result = text;
        qint64 prevOffset = -1, prevLength = -1;
        for (const QVariant& k : kept) {
            const QVariantMap edit = k.toMap();
            const qint64 offset = Int(edit, QStringLiteral("offset")), length = Int(edit, QStringLiteral("length"));
            if (prevOffset >= 0) {
                // With descending offsets, each edit must end at or before the start of the one
                // applied just before it. A line repair covering 0 to 20 and a fix-it at 12
                // therefore collide, and the result is empty for all files, not just this one. A
                // fix-it at 20 would pass.
                if (offset + length > prevOffset) return {};
                // Two insertions at one place have no defined order, so they are refused even when
                // their texts are equal.
                if (length == 0 && prevLength == 0 && offset == prevOffset) return {};
            }
            const QString replacement = edit.contains(QStringLiteral("replacement"))
                                            ? Str(edit, QStringLiteral("replacement"))
                                            : Str(edit, QStringLiteral("after"));
            result.replace(offset, length, replacement);
            prevOffset = offset;
            prevLength = length;
        }
        out.append(QVariantMap{
            {QStringLiteral("file"), Str(entry, QStringLiteral("file"))},
            {QStringLiteral("before"), text},
            {QStringLiteral("after"), result},
            {QStringLiteral("edits"), kept},
            {QStringLiteral("preconditions"), Dict(entry, QStringLiteral("preconditions"))},
        });
    }
    return out;
}

QVariantList FWKCompatibilityPlan(const QString& projectRoot, const QVariantList& diagnostics) {
    // 1. The diagnostics, then every fix-it they carry.
    QVariantList work;
    // Diagnostics go before fix-its, and the order counts: a line is repaired at most once, by the
    // first record that yields a change.
    for (const QVariant& d : diagnostics) work.append(Dict(d));
    for (const QVariant& d : diagnostics)
        for (const QVariant& f : Arr(Dict(d), QStringLiteral("fixits"))) work.append(Dict(f));

    // Whether the project file reads exactly as the snapshot copy the
    // compiler saw; the project text when it does.
    auto unchanged = [&](const QVariantMap& record, const QStringList& extensions) -> std::optional<QString> {
        const QString file = Str(record, QStringLiteral("file"));
        const QString path = FWKRepairPath(projectRoot, file);
        if (path.isEmpty() || !extensions.contains(FWKPathExtension(file))) return std::nullopt;
        const std::optional<QString> project = readText(path);
        const std::optional<QString> snapshot = readText(Str(record, QStringLiteral("path")));
        // Lines and columns in a record refer to the snapshot, so they point to the right place
        // only while both texts are identical. A file that cannot be read on either side is
        // treated like a changed one.
        if (!project || !snapshot || *project != *snapshot) return std::nullopt;
        return project;
    };

    // 2. Line repairs, grouped by file.
    QMap<QString, QVariantList> groups;
    for (const QVariant& r : work) {
        const QVariantMap record = r.toMap();
        // The map keeps its keys sorted, so files enter the plan in name order whatever the order
        // of the diagnostics.
        if (unchanged(record, kLineExtensions)) groups[Str(record, QStringLiteral("file"))].append(record);
    }
    // Matches a weak or strong declaration at the start of a line: "__weak typeof(self) w = self;"
    // becomes "__weak __typeof__(self) w = self;".
    static const QRegularExpression p1(QStringLiteral("^(\\s*__(?:weak|strong)\\s+)typeof(\\s*\\()"));
    // Takes the target type from the message; p3 then finds the assignment that gets the cast.
    // With the type Mode, "cell.mode = [value integerValue];" becomes "cell.mode = (Mode)[value
    // integerValue];". Only a plain receiver, one property and nothing after the semicolon but
    // white space will match; any other line is left alone.
    static const QRegularExpression p2(QStringLiteral("^assigning to '([A-Za-z_][A-Za-z0-9_]*)'"));
    static const QRegularExpression p3(QStringLiteral(
        "^(\\s*[A-Za-z_][A-Za-z0-9_]*\\.[A-Za-z_][A-Za-z0-9_]*\\s*=\\s*)(\\[[A-Za-z_][A-Za-z0-9_]* integerValue\\])(\\s*;\\s*)$"));
    static const QRegularExpression p4(QStringLiteral("(?:struct\\s+task_basic_info|TASK_BASIC_INFO|task_info_t)"));
    static const QRegularExpression p5(QStringLiteral("^\\s*#"));

    QVariantList plan;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const QString file = it.key();
        const QString extension = FWKPathExtension(file);
        const std::optional<QString> read = readText(FWKRepairPath(projectRoot, file));
        if (!read) continue;
        const QString text = *read;
        QStringList lines = text.split(QLatin1Char('\n'));
        const QStringList codeLines = FWKCodeOnly(text).split(QLatin1Char('\n'));
        QList<QVariantMap> edits;
        QList<QString> editRules;
        QSet<qint64> changed;
        bool taskInfo = false;
        for (const QVariant& r : it.value()) {
            const QVariantMap record = r.toMap();
            const QString message = Str(record, QStringLiteral("message"));
            const qint64 line = Int(record, QStringLiteral("line"));
            if (line < 1 || line > lines.size()) continue;
            // False when the line holds only blanks, comments or literal text, so a line inside a
            // block comment gets no line repair.
            const bool code = !codeLines.value(line - 1).trimmed().isEmpty();
            const QString old = lines[line - 1];
            QString now = old, rule, reason;
            // Limited to the Objective-C++ and C++ extensions: in strict C++ modes "typeof" is not
            // a keyword, while the GNU spelling "__typeof__" is accepted.
            if (code && FWKCompatibilityRuleEnabled(QStringLiteral("HV001")) &&
                QStringList({"mm", "xm", "cpp"}).contains(extension) &&
                FWKCompatibilityRuleMatches(FWKCompatibilityRule(QStringLiteral("HV001")), message)) {
                const QString replaced = Regex::replace(old, p1.pattern(), QStringLiteral("$1__typeof__$2"));
                if (replaced != old) {
                    now = replaced;
                    rule = QStringLiteral("HV001");
                    reason = QStringLiteral("在当前 C++ 模式使用显式 GNU __typeof__ 拼写");
                }
            }
            // Tried only when HV001 changed nothing, so a line gets one rule and one reason.
            if (rule.isEmpty() && code && FWKCompatibilityRuleEnabled(QStringLiteral("HV002")) &&
                message.startsWith(QLatin1String("assigning to '")) &&
                message.contains(QLatin1String("from incompatible type 'NSInteger'"))) {
                const QRegularExpressionMatch m = p2.match(message);
                if (m.hasMatch()) {
                    const QString type = m.captured(1);
                    QString templ = QStringLiteral("$1(") + type + QStringLiteral(")$2$3");
                    const QString replaced = Regex::replace(old, p3.pattern(), templ);
                    if (replaced != old) {
                        now = replaced;
                        rule = QStringLiteral("HV002");
                        reason = QStringLiteral("按诊断要求显式转换到 ") + type;
                    }
                }
            }
            // A second record for a repaired line is ignored. Because of this, "before" is always
            // the line as it stands in the file, which the comparison in
            // FWKSelectedCompatibilityPlan requires.
            if (!rule.isEmpty() && !changed.contains(line)) {
                lines[line - 1] = now;
                changed.insert(line);
                edits.append(QVariantMap{{QStringLiteral("line"), line},
                                         {QStringLiteral("before"), old},
                                         {QStringLiteral("after"), now},
                                         {QStringLiteral("reason"), reason}});
                editRules.append(rule);
            }
            // Decided per file, not per line: one diagnostic naming the types is enough. The
            // include must not appear in the text yet, and one of the names must occur in code,
            // not only in a comment or string.
            if (!taskInfo && FWKCompatibilityRuleEnabled(QStringLiteral("HV003")) &&
                (message.contains(QLatin1String("task_basic_info")) || message.contains(QLatin1String("TASK_BASIC_INFO")) ||
                 message.contains(QLatin1String("task_info_t"))) &&
                !text.contains(QLatin1String("<mach/task_info.h>")) && p4.match(FWKCodeOnly(text)).hasMatch())
                taskInfo = true;
        }
        // Waits until all records of the file are done, since a line put on top earlier would
        // shift the line numbers the remaining records refer to.
        if (taskInfo) {
            edits.append(QVariantMap{{QStringLiteral("line"), qint64(1)},
                                     {QStringLiteral("before"), QString()},
                                     {QStringLiteral("after"), kTaskInfoInclude},
                                     {QStringLiteral("reason"), QStringLiteral("补充诊断中缺少的 Mach task 信息类型声明")}});
            editRules.append(QStringLiteral("HV003"));
            lines.prepend(kTaskInfoInclude);
        }
        if (edits.isEmpty()) continue;
        QVariantList annotatedEdits;
        // Both lists grow together, so index i pairs an edit with its rule and also serves as the
        // number in its id.
        for (qsizetype i = 0; i < edits.size(); ++i)
            annotatedEdits.append(annotated(edits[i], editRules[i], QStringLiteral("source"), file, i));
        plan.append(QVariantMap{{QStringLiteral("file"), file},
                                {QStringLiteral("before"), text},
                                {QStringLiteral("after"), lines.join(QLatin1Char('\n'))},
                                {QStringLiteral("edits"), annotatedEdits},
                                {QStringLiteral("preconditions"), QVariantMap()}});
    }

    // 4. The compiler's own fix-its of the five small kinds.
    const QStringList fixItRules = {"HV004", "HV027", "HV028", "HV029", "HV030"};
    for (const QVariant& r : work) {
        const QVariantMap record = r.toMap();
        const QVariant flag = record.value(QStringLiteral("compilerFixIt"));
        if (!IsBool(flag) || !flag.toBool()) continue;
        const QString message = Str(record, QStringLiteral("message"));
        QString rule;
        // The message picks the first enabled rule in list order. If that rule then rejects the
        // edit further down, the remaining rules are not tried.
        for (const QString& id : fixItRules)
            if (FWKCompatibilityRuleEnabled(id) && FWKCompatibilityRuleMatches(FWKCompatibilityRule(id), message)) {
                rule = id;
                break;
            }
        if (rule.isEmpty()) continue;
        const QString file = Str(record, QStringLiteral("file"));
        const std::optional<QString> read =
            unchanged(record, rule == QLatin1String("HV027") ? QStringList{"m", "mm"} : kFixItExtensions);
        if (!read) continue;
        const QString text = *read;
        const qint64 line = Int(record, QStringLiteral("line"));
        // A missing endLine reads as -1 and is refused, just like a range that spans several
        // lines.
        if (line != Int(record, QStringLiteral("endLine"), -1)) continue;
        // Clang counts columns in UTF-8 bytes, while QString counts UTF-16 units. The range is cut
        // in bytes and the decoded prefix then gives the offset in units: after "é", which is two
        // bytes but one unit, column 3 becomes offset 1.
        const QByteArray bytes = text.toUtf8();
        const qsizetype start = FWKBytePosition(bytes, line, Int(record, QStringLiteral("column")));
        const qsizetype end = FWKBytePosition(bytes, line, Int(record, QStringLiteral("endColumn")));
        // The end is exclusive, so equal positions mean a pure insertion.
        if (start < 0 || end < 0 || end < start) continue;
        const std::optional<QString> prefix = decodeUTF8(bytes.left(start));
        const std::optional<QString> removed = decodeUTF8(bytes.mid(start, end - start));
        if (!prefix || !removed) continue;
        const qsizetype p = prefix->size();
        if (!FWKCodePosition(text, p)) continue;
        const QStringList lines = text.split(QLatin1Char('\n'));
        const QString lineText = line >= 1 && line <= lines.size() ? lines[line - 1] : QString();
        // Preprocessor lines and lines with a comment mark are left out entirely, even when the
        // mark stands inside a string.
        if (p5.match(lineText).hasMatch() || lineText.contains(QLatin1String("//")) ||
            lineText.contains(QLatin1String("/*")))
            continue;
        const qsizetype c = p - (line >= 1 && line <= lines.size() ? lineStart(lines, line) : 0);
        if (c < 0 || c > lineText.size() || lineText.size() - c < removed->size()) continue;
        const QString replacement = Str(record, QStringLiteral("replacement"));
        const bool insertion = start == end;
        // At the end of the line this is a null character, which is neither a quote nor a letter,
        // so HV027 and HV029 cannot apply there.
        const QChar at = c < lineText.size() ? lineText[c] : QChar();
        bool accepted = false;
        // The message alone is not enough: each rule accepts just the exact insertion or removal
        // it stands for, and any other replacement text is dropped.
        if (rule == QLatin1String("HV004")) {
            accepted = insertion && replacement == QLatin1String(";");
        } else if (rule == QLatin1String("HV027")) {
            // The "@" must land directly before a double quote that has none yet. Testing c == 0
            // first keeps the index from going below the line.
            accepted = insertion && replacement == QLatin1String("@") && at == QLatin1Char('"') &&
                       (c == 0 || lineText[c - 1] != QLatin1Char('@'));
        } else if (rule == QLatin1String("HV028")) {
            accepted = !insertion && replacement.isEmpty() &&
                       (*removed == QLatin1String(")") || *removed == QLatin1String("]"));
        } else if (rule == QLatin1String("HV029")) {
            // The keyword comes with its trailing space and must stand before a letter, so
            // inserting "struct " turns "node *n;" into "struct node *n;".
            accepted = insertion &&
                       (replacement == QLatin1String("struct ") || replacement == QLatin1String("union ") ||
                        replacement == QLatin1String("enum ")) &&
                       at.isLetter();
        } else if (rule == QLatin1String("HV030")) {
            accepted = insertion && (replacement == QLatin1String(",") || replacement == QLatin1String(", "));
        }
        if (!accepted) continue;
        // The display fields show the whole line, while "before" and "after" hold only the changed
        // range. For a missing semicolon after "return x", "before" is empty, "after" is ";" and
        // the displayed line is "return x;".
        QString displayAfter = lineText;
        displayAfter.replace(c, removed->size(), replacement);
        const QVariantMap ruleRecord = FWKCompatibilityRule(rule);
        const QString ruleName = Str(ruleRecord, QStringLiteral("name"));
        QVariantMap edit{
            {QStringLiteral("line"), line},
            {QStringLiteral("column"), Int(record, QStringLiteral("column"))},
            {QStringLiteral("displayBefore"), lineText},
            {QStringLiteral("displayAfter"), displayAfter},
            {QStringLiteral("before"), *removed},
            {QStringLiteral("after"), replacement},
            {QStringLiteral("offset"), qint64(p)},
            {QStringLiteral("length"), qint64(removed->size())},
            {QStringLiteral("reason"), QStringLiteral("Clang 14 Fix-It 精确字节范围：%1").arg(ruleName.isEmpty() ? rule : ruleName)},
        };
        edit = annotated(edit, rule, QStringLiteral("source"), file, p);
        // A file may already have an entry from the line repairs. Its edits are taken over and the
        // entry replaced, so that the plan keeps one entry per file; two would each be built from
        // the same old text, and the later write would fail its check.
        QVariantList editsOfFile;
        for (qsizetype i = 0; i < plan.size(); ++i)
            if (Str(plan[i].toMap(), QStringLiteral("file")) == file) {
                editsOfFile = Arr(plan[i].toMap(), QStringLiteral("edits"));
                plan.removeAt(i);
                break;
            }
        editsOfFile.append(edit);
        // "after" is only a placeholder here; the final narrowing computes it from all the edits.
        plan.append(QVariantMap{{QStringLiteral("file"), file},
                                {QStringLiteral("before"), text},
                                {QStringLiteral("after"), text},
                                {QStringLiteral("edits"), editsOfFile},
                                {QStringLiteral("preconditions"), QVariantMap()}});
    }

    // 5. The manifest: the folder of a header that exists once in the project.
    const QString manifestPath = FWKRepairPath(projectRoot, QStringLiteral("Quillfold.json"));
    const std::optional<QString> manifestText = readText(manifestPath);
    const QVariant manifestValue = manifestText ? JSON::read(manifestText->toUtf8()) : QVariant();
    if (FWKCompatibilityRuleEnabled(QStringLiteral("HV005")) && manifestValue.typeId() == QMetaType::QVariantMap) {
        QVariantMap manifest = manifestValue.toMap();
        const QVariant includes = manifest.value(QStringLiteral("includeDirectories"));
        // The key may be absent or a list. With any other type there the manifest is left as it
        // is.
        const bool includesUsable = !includes.isValid() || includes.typeId() == QMetaType::QVariantList;
        const QStringList listed = Strings(includes);
        QSet<QString> folders;
        QVariantMap preconditions;
        for (const QVariant& r : work) {
            const QVariantMap record = r.toMap();
            const QString header = FWKMissingHeader(Str(record, QStringLiteral("message")));
            if (header.isEmpty()) continue;
            const QString file = Str(record, QStringLiteral("file"));
            const QString path = Str(record, QStringLiteral("path"));
            const QString projectFile = FWKRepairPath(projectRoot, file);
            // The snapshot root is found by cutting the relative file off the end of the path:
            // "/tmp/s1/Sources/A.m" with "Sources/A.m" leaves "/tmp/s1/". That works only if the
            // path really ends that way.
            if (projectFile.isEmpty() || !path.endsWith(file)) continue;
            const std::optional<QString> project = readText(projectFile);
            const std::optional<QString> snapshot = readText(path);
            if (!project || !snapshot || *project != *snapshot) continue;
            const QString snapshotRoot = path.left(path.size() - file.size());
            const std::optional<QString> snapshotManifest =
                readText(Files::standardizingPath(snapshotRoot + QStringLiteral("/Quillfold.json")));
            // The build must have used the manifest as it stands now; with another one, its
            // include directories could have differed.
            if (!snapshotManifest || *snapshotManifest != *manifestText) continue;
            const QStringList candidates = FWKHeaderCandidates(projectRoot, header);
            // No candidate gives no folder to add, and several leave open which header is meant.
            if (candidates.size() != 1) continue;
            // Removing the header as it was included leaves the search folder:
            // "Lib/inc/Net/Peer.h" found for "Net/Peer.h" gives "Lib/inc".
            QString folder = candidates.first().left(candidates.first().size() - header.size());
            while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
            if (folder.isEmpty()) folder = QStringLiteral(".");
            // A header directly in the project root gives ".", which is not added, nor is a folder
            // already listed.
            if (!includesUsable || folder == QLatin1String(".") || listed.contains(folder)) continue;
            folders.insert(folder);
            // The including file and the found header are recorded with their texts. They are not
            // edited, but writeTransaction compares them before writing, so the manifest change is
            // refused once either differs.
            preconditions[file] = *project;
            preconditions[candidates.first()] =
                readText(FWKRepairPath(projectRoot, candidates.first())).value_or(QString());
        }
        if (!folders.isEmpty()) {
            // A set has no fixed order; sorting makes the same diagnostics give the same text. The
            // existing directories keep their places, with the new ones after them.
            QStringList added(folders.begin(), folders.end());
            std::sort(added.begin(), added.end());
            QVariantList array = includes.isValid() ? includes.toList() : QVariantList();
            for (const QString& f : added) array.append(f);
            manifest[QStringLiteral("includeDirectories")] = array;
            const QString after =
                QString::fromUtf8(JSON::write(manifest, JSON::Pretty | JSON::SortedKeys));
            // Writing the JSON anew can change layout and key order anywhere, so the edit replaces
            // the full text from offset 0.
            QVariantMap edit{
                {QStringLiteral("line"), qint64(1)},
                {QStringLiteral("before"), *manifestText},
                {QStringLiteral("after"), after},
                {QStringLiteral("offset"), qint64(0)},
                {QStringLiteral("length"), qint64(manifestText->size())},
                {QStringLiteral("reason"), QStringLiteral("工程内唯一真实头文件：添加搜索目录 %1").arg(added.join(QStringLiteral(", ")))},
            };
            edit = annotated(edit, QStringLiteral("HV005"), QStringLiteral("configuration"), QStringLiteral("Quillfold.json"), 0);
            plan.append(QVariantMap{{QStringLiteral("file"), QStringLiteral("Quillfold.json")},
                                    {QStringLiteral("before"), *manifestText},
                                    {QStringLiteral("after"), after},
                                    {QStringLiteral("edits"), QVariantList{edit}},
                                    {QStringLiteral("preconditions"), preconditions}});
        }
    }

    // 6. Narrowed to every edit: computes offsets and catches collisions.
    QSet<QString> all;
    // Selecting all ids puts every edit through the checks that a later, smaller selection also
    // goes through.
    for (const QVariant& e : plan)
        for (const QVariant& ed : Arr(e.toMap(), QStringLiteral("edits"))) all.insert(Str(ed.toMap(), QStringLiteral("id")));
    return FWKSelectedCompatibilityPlan(plan, all);
}

}  // namespace fw::build
