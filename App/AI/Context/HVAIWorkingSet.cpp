/*
 * Condenses a message history into one size-limited record of source excerpts, terminal output,
 * guides, operations, proposals, the latest plan and short quotes. HVAIWorkingContextWithBudget
 * drives the work and goes from newest to oldest, so recent results claim the budget first. Its
 * first walk takes source reads, operations and proposals, its second the remaining evidence,
 * which gives source the first claim on shared space. The smaller functions pick identifiers from
 * the latest real request, cut excerpts around them and join overlapping excerpts of one file
 * version. Budgets, seen keys and shown lines live for one call.
 */
#include "App/AI/Context/HVAIWorkingSet.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Text.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace hvai {

using context::EncodedSize;
using context::JSONText;
using context::Prefix;
using context::Preview;
using context::Text;

namespace {

const QString kResultPrefix = QStringLiteral("result:");


// The short forms must match exactly, so "continue with the parser" counts as a request of its
// own. Just the long opening is matched as a prefix.
bool IsContinuation(const QString& content) {
    return content.startsWith(QStringLiteral("继续此前尚未完成的任务")) || content == QStringLiteral("继续") ||
           content == QStringLiteral("继续。") || content == QLatin1String("continue") ||
           content == QLatin1String("Continue");
}

std::optional<QVariantMap> ParseObject(const QString& text) {
    fw::Error error;
    const QVariant v = fw::JSON::read(text.toUtf8(), &error);
    if (error || v.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return v.toMap();
}

// A call's arguments as a dictionary: stored calls keep them as JSON text.
QVariantMap CallArguments(const QVariantMap& call) {
    const QVariant a = call.value(QStringLiteral("arguments"));
    if (a.typeId() == QMetaType::QVariantMap) return a.toMap();
    // Argument text that does not parse gives an empty map, so callers see a call without
    // arguments instead of a failure.
    if (fw::IsString(a)) return ParseObject(a.toString()).value_or(QVariantMap());
    return {};
}

// The empty piece behind a final newline is dropped and remembered in the flag: "a\nb\n" gives two
// lines, so start plus count is the line after the last. Empty content still gives one empty line.
QStringList LinesOf(const QString& content, bool* endsWithBreak) {
    QStringList lines = content.split(QLatin1Char('\n'));
    *endsWithBreak = content.endsWith(QLatin1Char('\n'));
    if (*endsWithBreak) lines.removeLast();
    return lines;
}

// Serves as a comparison key, so two findings that differ only in spacing count as the same.
QString WithoutWhiteSpace(const QString& s) {
    QString out;
    for (QChar c : s)
        if (!c.isSpace()) out.append(c);
    return out;
}

// The fallback number leaves system messages out of the count, so adding or removing one does not
// shift the references.
QString MessageRef(const QVariantMap& message, qsizetype nonSystemIndex) {
    const QString own = Text(message.value(QStringLiteral("localProjectionRef")));
    return own.isEmpty() ? QStringLiteral("message:%1").arg(nonSystemIndex) : own;
}

}  // namespace

// Distinct trimmed lines of 24 to 4096 units, first appearance first.
QStringList HVAIEvidenceLines(const QString& text) {
    QStringList out;
    QSet<QString> seen;
    // Looking at the first 524288 units and keeping at most 4096 lines bounds the work on very
    // large output.
    for (const QString& piece : text.left(524288).split(QLatin1Char('\n'))) {
        const QString line = piece.trimmed();
        if (line.size() < 24 || line.size() > 4096 || seen.contains(line)) continue;
        seen.insert(line);
        out.append(line);
        if (out.size() >= 4096) break;
    }
    return out;
}

// Returns up to 24 code-like names from the latest real request, last mentioned first. Bare
// continuations and recovery prompts are passed over, so "continue" keeps the identifiers of the
// task it continues. Without a real request the list is empty.
QStringList HVAIWorkingIdentifiers(const QVariantList& messages) {
    QString text;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QVariantMap m = fw::Dict(messages[i]);
        if (Text(m.value(QStringLiteral("role"))) != QLatin1String("user") || fw::Flag(m, QStringLiteral("localRecovery")))
            continue;
        const QString content = Text(m.value(QStringLiteral("content")));
        if (IsContinuation(content)) continue;
        text = content;
        break;
    }
    text = text.right(8192);
    // One leading character plus 3 to 79 more gives words of 4 to 80 characters.
    static const QRegularExpression& word = *new QRegularExpression(QStringLiteral("[A-Za-z_][A-Za-z_0-9]{3,79}"));
    QStringList found;
    for (auto it = word.globalMatch(text); it.hasNext();) found.append(it.next().captured(0));
    QStringList out;
    // Reading backwards puts the latest mention first: "Fix loadView in MainCell" gives MainCell,
    // then loadView.
    for (qsizetype i = found.size() - 1; i >= 0 && out.size() < 24; --i) {
        const QString& w = found[i];
        bool upper = false;
        // Starts at the second character, so a capitalised word such as "Please" does not qualify
        // while "loadView" does. An underscore also qualifies a word, as in "max_len".
        for (qsizetype k = 1; k < w.size(); ++k) upper = upper || (w[k] >= QLatin1Char('A') && w[k] <= QLatin1Char('Z'));
        if ((w.contains(QLatin1Char('_')) || upper) && !out.contains(w)) out.append(w);
    }
    return out;
}

// Picks the run of whole lines that holds the most lines not shown before. shownLines is read and
// then extended with the lines of the chosen window, so the caller must pass the same set on for
// later outputs to skip them.
std::optional<QVariantMap> HVAIWorkingTerminalWindow(const QString& text, QSet<QString>& shownLines) {
    const QStringList lines = text.left(524288).split(QLatin1Char('\n'));
    QList<bool> fresh;
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        fresh.append(t.size() >= 24 && t.size() <= 4096 && !shownLines.contains(t));
    }
    qsizetype from = 0, width = 0, score = 0, best = 0, bestFrom = -1, bestTo = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        width += lines[i].size() + 1;
        score += fresh[i] ? 1 : 0;
        // Drops lines from the front until the window fits, but keeps at least one: a single line
        // of 5000 units stays in and is shortened by Prefix afterwards.
        while (width > 4096 && i - from + 1 > 1) {
            width -= lines[from].size() + 1;
            score -= fresh[from] ? 1 : 0;
            ++from;
        }
        // The strict comparison keeps the earliest of equally good windows. With no fresh line at
        // all, bestFrom stays -1.
        if (score > best) {
            best = score;
            bestFrom = from;
            bestTo = i;
        }
    }
    // Output with nothing new is withheld only when it has at least six evidence lines. Shorter
    // output, such as a bare "OK", still comes through as a prefix.
    if (bestFrom < 0 && !shownLines.isEmpty() && HVAIEvidenceLines(text).size() >= 6) return std::nullopt;
    QString window = bestFrom < 0 ? Prefix(text, 4096) : lines.mid(bestFrom, bestTo - bestFrom + 1).join(QLatin1Char('\n'));
    window = Prefix(window, 4096);
    for (const QString& line : HVAIEvidenceLines(window)) {
        // Stops the set from growing without end; lines past the cap can be shown again.
        if (shownLines.size() >= 16000) break;
        shownLines.insert(line);
    }
    return QVariantMap{{QStringLiteral("text"), window},
                       {QStringLiteral("field_start_line"), qint64(bestFrom < 0 ? 1 : bestFrom + 1)},
                       {QStringLiteral("excerpt_complete"), window == text}};
}

// Text longer than 4096 units begins near the first match of an identifier, shorter text at its
// start. The excerpt is then limited to 16384 and cut back to a whole line where possible.
QVariantMap HVAIWorkingSourceExcerpt(const QVariantMap& result, const QStringList& identifiers) {
    QString text = Text(result.value(QStringLiteral("content")));
    if (text.isEmpty()) text = Text(result.value(QStringLiteral("text")));
    qint64 line = qint64(fw::Num(result, QStringLiteral("start_line")));
    qsizetype start = 0;
    bool placed = false;
    if (text.size() > 4096) {
        // Identifiers arrive with the latest mention first, and the first one found anywhere in
        // the text decides the position.
        for (const QString& identifier : identifiers) {
            // The lookarounds demand a whole identifier: "load" matches neither "reload" nor
            // "loadView".
            const QRegularExpression pattern(QStringLiteral("(?<![A-Za-z_0-9])%1(?![A-Za-z_0-9])")
                                                 .arg(QRegularExpression::escape(identifier)));
            const QRegularExpressionMatch match = pattern.match(text);
            if (!match.hasMatch()) continue;
            qsizetype pos = match.capturedStart();
            for (int k = 0; k < 3; ++k) {
                // The guard is needed because lastIndexOf takes a start of -1 as the end of the
                // text.
                const qsizetype breakAt = pos > 0 ? text.lastIndexOf(QLatin1Char('\n'), pos - 1) : -1;
                if (breakAt < 0) {
                    pos = 0;
                    break;
                }
                pos = breakAt;
            }
            start = pos == 0 ? 0 : pos + 1;
            placed = true;
            break;
        }
    }
    line += QStringView(text).left(start).count(QLatin1Char('\n'));
    const QString rest = text.mid(start);
    QString content = Prefix(rest, 16384);
    if (content.size() < rest.size()) {
        const qsizetype lastBreak = content.lastIndexOf(QLatin1Char('\n'));
        // Without any break the content is one overlong line and stays cut inside it.
        if (lastBreak >= 0) content = content.left(lastBreak + 1);
    }
    QVariantMap record{{QStringLiteral("path"), Text(result.value(QStringLiteral("path")))},
                       {QStringLiteral("start_line"), line},
                       {QStringLiteral("sha256"), Text(result.value(QStringLiteral("sha256")))},
                       {QStringLiteral("content"), content},
                       {QStringLiteral("excerpt_complete"), start == 0 && content == text}};
    if (placed) record.insert(QStringLiteral("selection_reason"), QStringLiteral("latest_user_identifier_match"));
    return record;
}

// Joins two excerpts of the same path and digest when their line ranges overlap or touch, and
// gives nothing when any condition fails. The caller then keeps them as separate entries.
std::optional<QVariantMap> HVAIMergeWorkingSource(const QVariantMap& a, const QVariantMap& b) {
    if (Text(a.value("path")) != Text(b.value("path")) || Text(a.value("sha256")) != Text(b.value("sha256")))
        return std::nullopt;
    bool aBreak = false, bBreak = false;
    const QStringList al = LinesOf(Text(a.value("content")), &aBreak);
    const QStringList bl = LinesOf(Text(b.value("content")), &bBreak);
    if (al.isEmpty() || bl.isEmpty()) return std::nullopt;
    const qint64 as = qint64(fw::Num(a, "start_line")), ae = as + al.size();
    const qint64 bs = qint64(fw::Num(b, "start_line")), be = bs + bl.size();
    if (ae < bs || be < as) return std::nullopt;
    const qint64 s = std::min(as, bs), e = std::max(ae, be);
    if (e - s > 2000) return std::nullopt;
    QStringList joined;
    for (qint64 n = s; n < e; ++n) {
        const bool inA = n >= as && n < ae, inB = n >= bs && n < be;
        // Shared lines must be identical. A line cut short in one excerpt differs from its full
        // form in the other and stops the merge.
        if (inA && inB && al[n - as] != bl[n - bs]) return std::nullopt;
        joined.append(inA ? al[n - as] : bl[n - bs]);
    }
    QString content = joined.join(QLatin1Char('\n'));
    // The final newline is restored only if an excerpt that reaches the joined end had one.
    if ((e == ae && aBreak) || (e == be && bBreak)) content += QLatin1Char('\n');
    if (content.size() > 32768 || fw::Text::utf8Length(content) > 32768) return std::nullopt;
    // Fields not set below, such as selection_reason, come from a.
    QVariantMap out = a;
    out.insert("start_line", s);
    out.insert("content", content);
    out.insert("excerpt_complete", fw::Flag(a, "excerpt_complete") && fw::Flag(b, "excerpt_complete"));
    return out;
}

// Indexes the calls, notes the newest version of each file, walks the results twice, merges source
// excerpts and last spends the reserve on quotes. Guides and evidence are charged to used;
// operations and proposals are bounded by count.
QVariantMap HVAIWorkingContextWithBudget(const QVariantList& messages, qint64 shareBytes) {
    // For 60000 bytes the reserve is min(10000, 8192) = 8192, which leaves 51808 shared, of which
    // source may take 34538.
    const qint64 total = std::clamp<qint64>(shareBytes, 2048, 73728);
    const qint64 reserve = std::min<qint64>(total / 6, 8192);
    const qint64 shared = total - reserve;
    const qint64 sourceCap = std::min<qint64>(2 * shared / 3, 49152);
    qint64 used = 0, sourceTotal = 0, guideTotal = 0, pagesAdmitted = 0;

    const QStringList identifiers = HVAIWorkingIdentifiers(messages);
    // Covers all messages, not just the recent range walked below, so a recent result still finds
    // a call lying before that range.
    QHash<QString, QVariantMap> calls;
    for (const QVariant& v : messages)
        for (const QVariant& c : fw::Arr(fw::Dict(v), QStringLiteral("tool_calls"))) {
            const QVariantMap call = fw::Dict(c);
            if (fw::IsString(call.value("id"))) calls.insert(call.value("id").toString(), call);
        }
    const qsizetype oldest = std::max<qsizetype>(0, messages.size() - 2048);
    // The version scan and both walks ask for the same messages. A failed parse is cached as well,
    // so no text is parsed twice.
    QHash<qsizetype, std::optional<QVariantMap>> parsedCache;
    const auto parsed = [&](qsizetype i) -> std::optional<QVariantMap> {
        auto it = parsedCache.find(i);
        if (it == parsedCache.end())
            it = parsedCache.insert(i, ParseObject(Text(fw::Dict(messages[i]).value("content"))));
        return *it;
    };

    // Scanning from the newest message, the first digest met for a path is its current version.
    // read_context is left out because it brings back earlier results.
    QHash<QString, QString> versions;
    for (qsizetype i = messages.size() - 1; i >= oldest; --i) {
        const QVariantMap m = fw::Dict(messages[i]);
        if (Text(m.value("role")) != QLatin1String("tool")) continue;
        const QString name = Text(calls.value(Text(m.value("tool_call_id"))).value("name"));
        if (name == QLatin1String("read_context")) continue;
        const auto r = parsed(i);
        if (!r || r->contains("error")) continue;
        const QString path = Text(r->value("path")), sha = Text(r->value("sha256"));
        if (!path.isEmpty() && !sha.isEmpty() && fw::IsNumber(r->value("start_line")) && !versions.contains(path))
            versions.insert(path, sha);
    }

    QVariantList guides, evidence, operations, proposals;
    QVariantMap plan;
    bool havePlan = false;
    QSet<QString> applied, changedPaths, seen;
    QSet<QString> shown;
    for (int walk = 0; walk < 2; ++walk) {
        const bool walkA = walk == 0;
        for (qsizetype i = messages.size() - 1; i >= oldest; --i) {
            const QVariantMap m = fw::Dict(messages[i]);
            if (Text(m.value("role")) != QLatin1String("tool")) continue;
            const QString callID = Text(m.value("tool_call_id"));
            const QVariantMap call = calls.value(callID);
            const QString name = Text(call.value("name"));
            std::optional<QVariantMap> r = parsed(i);
            if (name.isEmpty() || !r) continue;
            QVariantMap result = *r;
            const QString resultRef = kResultPrefix + Text(call.value("id"));
            if (name == QLatin1String("read_context")) {
                if (Text(result.value("view")) == QLatin1String("field")) {
                    // The version check below reads sha256, so a field view has to carry the
                    // digest of the source there.
                    if (result.contains("source_sha256")) result.insert("sha256", result.value("source_sha256"));
                } else {
                    // A historical result may hold an earlier result as JSON text, possibly
                    // nested. Unwrapping stops after 16 levels or at text that is not an object,
                    // so a file read found inside is treated like a direct one.
                    for (int k = 0; k < 16 && fw::Flag(result, "historical") && fw::IsString(result.value("text")); ++k) {
                        const auto inner = ParseObject(result.value("text").toString());
                        if (!inner) break;
                        result = *inner;
                    }
                }
            }
            // The first plan met is the newest. model_reported must be a real boolean; a string
            // "true" does not qualify.
            if (!havePlan && name == QLatin1String("update_plan") &&
                result.value("steps").typeId() == QMetaType::QVariantList && fw::IsBool(result.value("model_reported")) &&
                result.value("model_reported").toBool()) {
                plan = result;
                havePlan = true;
                continue;
            }
            if (result.contains("error") || Text(result.value("state")) == QLatin1String("outcomeUnknown")) continue;
            if ((name == QLatin1String("apply_approved_patch") || name == QLatin1String("create_file")) &&
                Text(result.value("status")) == QLatin1String("applied") &&
                result.value("files").typeId() == QMetaType::QVariantList) {
                // Recorded in the first walk only, or the operation would be listed twice.
                if (!walkA) continue;
                const QVariantMap arguments = CallArguments(call);
                if (arguments.contains("proposal_id")) applied.insert(Text(arguments.value("proposal_id")));
                // Paths are collected for every applied change met, even after the list of
                // operations has reached its six entries.
                for (const QVariant& f : result.value("files").toList()) changedPaths.insert(Text(f));
                if (operations.size() < 6)
                    operations.append(QVariantMap{{"tool", name},
                                                  {"status", result.value("status")},
                                                  {"files", result.value("files")},
                                                  {"result_ref", resultRef}});
                continue;
            }
            if (walkA && (name == QLatin1String("build_project") || name == QLatin1String("classdump_export")) &&
                operations.size() < 6) {
                QVariantMap facts;
                for (const char* key : {"success", "status", "state", "jobID", "job_id", "build_id", "artifact_id", "exitCode"}) {
                    const QString k = QString::fromLatin1(key);
                    // Copies just small known fields, so a long log in the result stays out.
                    if (result.contains(k) && EncodedSize(result.value(k)) < 1024) facts.insert(k, result.value(k));
                }
                if (!facts.isEmpty())
                    operations.append(QVariantMap{{"tool", name}, {"reported_facts", facts}, {"result_ref", resultRef}});
            }
            // An apply call is newer than the proposal it names, so walking backwards has already
            // put the id into applied.
            if (walkA && name.startsWith(QLatin1String("propose_")) && !Text(result.value("proposal_id")).isEmpty() &&
                !applied.contains(Text(result.value("proposal_id"))) && proposals.size() < 4) {
                QStringList paths;
                for (const QVariant& edit : fw::Arr(CallArguments(call), "edits")) {
                    const QString p = Text(fw::Dict(edit).value("path"));
                    if (!p.isEmpty() && !paths.contains(p) && paths.size() < 12) paths.append(p);
                }
                proposals.append(QVariantMap{{"proposal_id", Text(result.value("proposal_id"))},
                                             {"status", QStringLiteral("proposed_not_verified_applied")},
                                             {"result_ref", resultRef},
                                             {"paths", QVariant(paths).toList()}});
            }
            const QString path = Text(result.value("path"));
            const bool sourceRead = !path.isEmpty() && fw::IsNumber(result.value("start_line")) &&
                                    (fw::IsString(result.value("content")) || fw::IsString(result.value("text")));
            // Splits the work between the walks: source reads go on in the first, everything else
            // in the second.
            if (walkA != sourceRead) continue;
            if (sourceRead) {
                const QString sha = Text(result.value("sha256"));
                // A read with another digest than the newest one is outdated. If the newest read
                // of a file has digest B, an earlier read with digest A is skipped.
                if (versions.contains(path) && versions.value(path) != sha) continue;
                // Reads that come through read_context were not in the version scan, so the first
                // one met sets the version here.
                if (!sha.isEmpty()) versions.insert(path, sha);
            }
            if (fw::Flag(result, "readOnly") && fw::IsBool(result.value("readOnly")) &&
                !Text(result.value("topic")).isEmpty() && fw::IsString(result.value("content")) && guides.size() < 8) {
                const QString key = QStringLiteral("guide:") + Text(result.value("topic"));
                const qint64 size = EncodedSize(result);
                // A guide that does not fit is not marked as seen, so an older and smaller result
                // on the same topic can still be taken.
                if (!seen.contains(key) && size <= 24576 && guideTotal + size <= 24576 && used + size <= shared) {
                    guides.append(result);
                    seen.insert(key);
                    used += size;
                    guideTotal += size;
                }
                continue;
            }
            if (!walkA && evidence.size() < 12 &&
                ((name == QLatin1String("sandbox_execute") && !Text(result.value("output")).isEmpty()) ||
                 (name == QLatin1String("sandbox_files") && !Text(result.value("content")).isEmpty() && !path.isEmpty()))) {
                const QString key = QStringLiteral("terminal:") + resultRef;
                if (seen.contains(key)) continue;
                const QString field = name == QLatin1String("sandbox_execute") ? QStringLiteral("output") : QStringLiteral("content");
                // Works on a copy, because an entry that does not fit must not mark its lines as
                // shown; an older output holding them would otherwise lose them.
                QSet<QString> copy = shown;
                const auto window = HVAIWorkingTerminalWindow(Text(result.value(field)), copy);
                if (!window) continue;
                QVariantMap entry{{"tool", name},
                                  {"result_ref", resultRef},
                                  {"arguments", Preview(CallArguments(call))},
                                  {"field", field},
                                  {"read_missing", QVariantMap{{"ref", resultRef}, {"field", field}}},
                                  {"text", window->value("text")},
                                  {"field_start_line", window->value("field_start_line")},
                                  {"excerpt_complete", window->value("excerpt_complete")}};
                const qint64 size = EncodedSize(entry);
                if (used + size <= shared) {
                    seen.insert(key);
                    evidence.append(entry);
                    used += size;
                    shown = copy;
                }
                continue;
            }
            const bool config = name == QLatin1String("read_project_config");
            const bool page = name == QLatin1String("read_context") && fw::Flag(result, "historical") &&
                              fw::IsString(result.value("text")) && pagesAdmitted < 3;
            if (!sourceRead && !config && !page) continue;
            // Going backwards, a path is in changedPaths only if its change is newer than this
            // read. For read, patch, read of one file, the last read stays and the first is
            // dropped.
            if ((sourceRead && changedPaths.contains(path)) || evidence.size() >= 12) continue;
            QString key;
            // Reads with the same path, digest and start line count as one even if their lengths
            // differ, and the newest is taken.
            if (sourceRead)
                key = JSONText(QVariantList{path, Text(result.value("sha256")), result.value("start_line")});
            else if (page)
                key = JSONText(QVariantList{Text(result.value("ref")),
                                            result.contains("offset") ? result.value("offset") : QVariant(qint64(0)),
                                            Text(result.value("sha256"))});
            else
                key = QStringLiteral("project-config");
            if (seen.contains(key)) continue;
            // Marked before the size check, so when this entry does not fit, an older one with the
            // same key is not tried either.
            seen.insert(key);
            QVariantMap entry{{"tool", name}, {"result_ref", resultRef}};
            if (sourceRead) {
                entry.insert("source", HVAIWorkingSourceExcerpt(result, identifiers));
            } else if (page) {
                QVariantMap historical;
                for (const char* k : {"ref", "offset", "next_offset", "sha256", "text"})
                    if (result.contains(QString::fromLatin1(k))) historical.insert(QString::fromLatin1(k), result.value(QString::fromLatin1(k)));
                entry.insert("historical_page", historical);
                // Points to the original result instead of the read_context call that fetched it
                // again.
                entry.insert("result_ref", Text(result.value("ref")));
            } else {
                entry.insert("configuration", Preview(result));
                entry.insert("configuration_is_preview", true);
            }
            qint64 room = used >= shared ? 0 : shared - used;
            if (sourceRead) room = std::min(room, std::max<qint64>(0, sourceCap - sourceTotal));
            qint64 size = EncodedSize(entry);
            // Halves the content until the entry fits or 64 units or fewer remain. With less than
            // 768 of room no shortening is tried and the entry is dropped below.
            if (sourceRead && size > room && room >= 768) {
                QVariantMap source = entry.value("source").toMap();
                QString content = Text(source.value("content"));
                while (size > room && content.size() > 64) {
                    content = Prefix(content, content.size() / 2);
                    const qsizetype lastBreak = content.lastIndexOf(QLatin1Char('\n'));
                    if (lastBreak >= 0) content = content.left(lastBreak + 1);
                    const QStringList pieces = content.split(QLatin1Char('\n'));
                    source.insert("content", content);
                    source.insert("excerpt_complete", false);
                    source.insert("omitted_reason", QStringLiteral("working_set_budget"));
                    source.insert("next_line", fw::Int(source, "start_line") + pieces.size() - 1);
                    source.insert("next_column", content.endsWith(QLatin1Char('\n')) ? qint64(0) : qint64(pieces.last().size()));
                    entry.insert("source", source);
                    size = EncodedSize(entry);
                }
            }
            if (size > 32768 || size > room) continue;
            evidence.append(entry);
            used += size;
            if (sourceRead) sourceTotal += size;
            if (page) ++pagesAdmitted;
        }
    }

    QVariantList merged;
    for (const QVariant& v : evidence) {
        const QVariantMap entry = v.toMap();
        bool absorbed = false;
        if (entry.contains("source")) {
            for (QVariant& earlierValue : merged) {
                QVariantMap earlier = earlierValue.toMap();
                // Entries without a source yield an empty path here and cannot match, since a
                // source entry always has a path. Sizes are not recomputed, so space gained by
                // merging is not reused.
                const auto joined = HVAIMergeWorkingSource(fw::Dict(earlier, "source"), fw::Dict(entry, "source"));
                if (!joined) continue;
                earlier.insert("source", *joined);
                earlier.insert("merged_from_refs",
                               QVariantList{Text(earlier.value("result_ref")), Text(entry.value("result_ref"))});
                earlierValue = earlier;
                absorbed = true;
                break;
            }
        }
        if (!absorbed) merged.append(entry);
    }

    QVariantMap record{{"historical", true},
                       {"loaded_guides", guides},
                       {"evidence", merged},
                       {"confirmed_file_operations", operations},
                       {"pending_proposals", proposals}};
    if (havePlan) record.insert("task_plan", plan);

    // used never exceeds shared, so total - used is at least the reserve, and the quotes get the
    // reserve whether or not shared space is left over.
    const qint64 checkpointBudget = std::min(reserve, total - used);
    qint64 continuityTotal = 0;
    QVariantList continuity;
    // Holds, for each message, how many non-system messages precede it: roles system, user,
    // assistant give 0, 0, 1.
    QList<qsizetype> nonSystemIndex;
    qsizetype counter = 0;
    for (const QVariant& v : messages) {
        nonSystemIndex.append(counter);
        if (Text(fw::Dict(v).value("role")) != QLatin1String("system")) ++counter;
    }
    // An entry carries more than its text, so 160 is held back before the text is sized. The whole
    // entry is still measured against checkpointBudget.
    const auto roomLeft = [&] {
        const qint64 r = checkpointBudget - continuityTotal - 160;
        return r > 0 ? r : 0;
    };
    qsizetype quoted = -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QVariantMap m = fw::Dict(messages[i]);
        const QString content = Text(m.value("content"));
        if (Text(m.value("role")) != QLatin1String("user") || content.isEmpty() || fw::Flag(m, "localRecovery") ||
            IsContinuation(content))
            continue;
        const qint64 room = roomLeft();
        if (room < 64) break;
        // With 8032 of room a third is 2677, so the limit of 1536 applies; with 900 of room the
        // limit is 300.
        const QString text = Prefix(content, std::min<qint64>(1536, room / 3));
        const QVariantMap entry{{"kind", QStringLiteral("user_request_quote")},
                                {"message_ref", MessageRef(m, nonSystemIndex[i])},
                                {"text", text},
                                {"excerpt_complete", text == content}};
        const qint64 size = EncodedSize(entry);
        // A request that does not fit is passed over, and an older one may be quoted instead.
        if (continuityTotal + size > checkpointBudget) continue;
        continuity.append(entry);
        continuityTotal += size;
        quoted = i;
        break;
    }
    QStringList findings;
    // Stops at the quoted request, so the findings come from replies after it. With no quote,
    // quoted is -1 and the search runs back to the first message.
    for (qsizetype i = messages.size() - 1; i >= std::max<qsizetype>(0, quoted) && findings.size() < 4; --i) {
        const QVariantMap m = fw::Dict(messages[i]);
        const QString content = Text(m.value("content"));
        if (Text(m.value("role")) != QLatin1String("assistant") || content.size() < 48 ||
            content.contains(QLatin1String("[LUMBRA_")))
            continue;
        const qint64 room = roomLeft();
        if (room < 64) break;
        const QString text = Prefix(content, std::min<qint64>(768, room / 3));
        const QString bare = WithoutWhiteSpace(text);
        // Compared after shortening, so two long replies with the same opening count as one.
        if (findings.contains(bare)) continue;
        const QVariantMap entry{{"kind", QStringLiteral("assistant_synthesis_unverified")},
                                {"message_ref", MessageRef(m, nonSystemIndex[i])},
                                {"text", text},
                                {"excerpt_complete", text == content}};
        const qint64 size = EncodedSize(entry);
        if (continuityTotal + size > checkpointBudget) continue;
        continuity.append(entry);
        continuityTotal += size;
        findings.append(bare);
    }
    if (!continuity.isEmpty()) record.insert("continuity_checkpoint", continuity);
    return record;
}

}  // namespace hvai
