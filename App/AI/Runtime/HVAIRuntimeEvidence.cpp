// Evidence the run already holds: answers for repeated reads from the
// transcript, from line coverage and from recent sandbox line reads, and
// the historical evidence a local recovery hands back to the model.

#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace hvai {

using fw::Str;

namespace {

// Answers tool calls from what the run already holds and gathers old results for a recovery. Three
// lookups use three stores: messages_ for an identical earlier call, readCoverage_ for file lines
// collected by observeCall, and terminalReadCoverage_ for lines of recent sed reads, which
// cacheTerminalReadCall fills. Each lookup returns nullopt when it cannot give a full answer, and
// marks an answer it gives with reused_evidence; cacheTerminalReadCall and observeCall skip
// results with that mark, so a reused answer is not recorded as a fresh one. recoveryEvidence
// reads the transcript alone and changes no state.
void Count(QVariantMap& d, const char* key) { d.insert(QLatin1String(key), d.value(QLatin1String(key)).toLongLong() + 1); }

// Indexes the tool calls of the transcript by their id, so that a tool message can be matched to
// its call through tool_call_id. If an id occurs twice, the later call replaces the earlier one.
QMap<QString, QVariantMap> CallsByID(const QVariantList& messages) {
    QMap<QString, QVariantMap> calls;
    for (const QVariant& m : messages)
        for (const QVariant& c : fw::Arr(m.toMap(), QStringLiteral("tool_calls"))) {
            // Entries that are not maps, or have no id, are left out; a result pointing at them
            // then finds no call and is passed over by the lookups.
            if (c.typeId() != QMetaType::QVariantMap) continue;
            const QString id = Str(c.toMap(), QStringLiteral("id"));
            if (!id.isEmpty()) calls.insert(id, c.toMap());
        }
    return calls;
}

// Line-range arguments as unsigned whole numbers (0 when absent or not one).
qint64 Whole(const QVariantMap& args, const char* key) {
    const QVariant v = args.value(QLatin1String(key));
    if (!fw::IsNumber(v)) return 0;
    const double d = v.toDouble();
    // A fraction gives 0 because the round trip through qint64 changes it: 3.0 gives 3, 2.5 gives
    // 0. Callers treat 0 as a missing argument.
    return d >= 1 && d == double(qint64(d)) ? qint64(d) : 0;
}

// Whether a later tool call may have changed what an earlier read of the
// same arguments showed: that result is then no longer the evidence the
// read would give now. Edits name their files, so only a read of one of
// those files (or a listing or search, which may see them) is stale;
// downloads, unpacking, pulls, project preparation, project binding and app
// actions (branches, merges) may change any file; a build changes the
// diagnostics. Headers of a class dump and transcript references never go
// stale.
bool ChangesWhatWasRead(const QString& readName, const QVariantMap& readArgs, const QVariantMap& call, const QString& content) {
    // The sets in this file are allocated once and deliberately kept for the life of the process,
    // so no destructor runs for them at exit.
    static const QSet<QString>& edits = *new QSet<QString>{"apply_approved_patch", "create_file", "request_delete"};
    static const QSet<QString>& anyFile = *new QSet<QString>{"download_file", "extract_archive", "git_download_updates", "prepare_project",
                                                             "create_project", "clone_project", "select_project", "app_action"};
    static const QSet<QString>& builds = *new QSet<QString>{"build_project", "cancel_build", "clean_builds"};
    const QString name = Str(call, QStringLiteral("name"));
    // Diagnostics are decided here in full: an edit to a file does not make them stale, but a
    // build, a cancelled or cleaned build, or another selected project does.
    if (readName == QLatin1String("read_diagnostics")) return builds.contains(name) || name == QLatin1String("select_project");
    if (readName != QLatin1String("read_file") && readName != QLatin1String("list_symbols") && readName != QLatin1String("search_text") &&
        readName != QLatin1String("list_files"))
        return false;
    if (anyFile.contains(name)) return true;
    if (!edits.contains(name)) return false;
    // A failed transaction changed nothing: its files were put back.
    const QVariantMap result = fw::JSON::read(content.toUtf8()).toMap();
    // content is the result of the later call, not of the read. A result that is not a JSON object
    // gives an empty map, so it has no files and counts as no change.
    if (result.contains(QStringLiteral("error"))) return false;
    const QStringList files = fw::Strings(result.value(QStringLiteral("files")));
    // A listing or search has no single path to compare, so one changed file anywhere is enough.
    if (readName == QLatin1String("search_text") || readName == QLatin1String("list_files")) return !files.isEmpty();
    // Both sides are cleaned before they are compared, so an edit of "src/a.cpp" also makes a read
    // of "./src/a.cpp" stale.
    const QString path = QDir::cleanPath(Str(readArgs, QStringLiteral("path")));
    for (const QString& file : files)
        if (QDir::cleanPath(file) == path) return true;
    return false;
}

// The digest of the project file as read_file would see it now (empty when
// it cannot be read), to tell whether an earlier read still shows it.
QString CurrentFileDigest(const QString& root, const QString& path) {
    // With no root, no permitted target or a failed read, the result is an empty string, which
    // both callers take as "cannot confirm" and not as a digest to match.
    if (root.isEmpty()) return {};
    const auto target = HVAISafePath(root, path, false);
    if (!target) return {};
    fw::Error error;
    const QByteArray bytes = fw::Files::readFile(*target, &error, 524289);
    return error.isNull() ? HVAIDigest(bytes) : QString();
}

// The empty check comes first because a failed read also gives an empty digest: without it, a
// result that has no sha256 would match a file that cannot be read.
bool FileStillReads(const QString& root, const QString& path, const QString& digest) {
    return !digest.isEmpty() && CurrentFileDigest(root, path) == digest;
}

}  // namespace

// Recognises a sandbox_execute call that does nothing but print a line range of one file with sed,
// and returns its path, start and end. For example, sed -n '10,20p' src/a.cpp gives path
// src/a.cpp, start 10, end 20. Storing and looking up terminal reads both go through this
// function, so they agree on which commands qualify and how the path is spelled.
std::optional<QVariantMap> HVAITerminalReadRange(const QVariantMap& call) {
    if (Str(call, QStringLiteral("name")) != QLatin1String("sandbox_execute")) return std::nullopt;
    const QVariant command = fw::Dict(call, QStringLiteral("arguments")).value(QStringLiteral("command"));
    if (!fw::IsString(command) || command.toString().size() > 4096) return std::nullopt;
    // The pattern is anchored at both ends, so a command with a pipe, a second command or a second
    // file does not match and is not taken for a plain read.
    static const QRegularExpression& pattern = *new QRegularExpression(QStringLiteral("^\\s*sed\\s+-n\\s+['\"]?([0-9]+),([0-9]+)p['\"]?\\s+([^\\s|;&]+)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(command.toString());
    if (!match.hasMatch()) return std::nullopt;
    // toLongLong gives 0 for a number too large for it, so such a start fails the start == 0 test
    // below and such an end fails end < start.
    const qint64 start = match.captured(1).toLongLong(), end = match.captured(2).toLongLong();
    const QString path = match.captured(3);
    static const QRegularExpression& plain = *new QRegularExpression(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (start == 0 || end < start || end - start > 2000 || path.isEmpty() || !plain.match(path).hasMatch() || path.startsWith(QLatin1Char('-')))
        return std::nullopt;
    return QVariantMap{{"path", path}, {"start", start}, {"end", end}};
}

// Looks for an earlier result of the same tool with equal arguments, going from the newest message
// back. The order matters: a later change to what was read is met before the older read it makes
// stale, and ends the search.
std::optional<QVariantMap> HVProjectAIRuntime::cachedReadEvidenceResultForCall(const QVariantMap& call) {
    static const QSet<QString>& readers = *new QSet<QString>{"read_file", "read_context", "classdump_headers", "read_diagnostics", "list_symbols", "search_text",
                                       "list_files"};
    const QString name = Str(call, QStringLiteral("name"));
    if (!readers.contains(name) || call.value(QStringLiteral("arguments")).typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QMap<QString, QVariantMap> calls = CallsByID(messages_);
    // Diagnostics, listings, searches and symbols cannot be checked against
    // the project here: what a user's build or edit between turns changed
    // would go unseen, so they are reused within the turn only.
    static const QSet<QString>& turnOnly = *new QSet<QString>{"read_diagnostics", "list_files", "search_text", "list_symbols"};
    for (qsizetype i = messages_.size() - 1; i >= 0; --i) {
        const QVariantMap m = messages_[i].toMap();
        if (Str(m, QStringLiteral("role")) == QLatin1String("user") && turnOnly.contains(name)) return std::nullopt;
        if (Str(m, QStringLiteral("role")) != QLatin1String("tool")) continue;
        const QString id = Str(m, QStringLiteral("tool_call_id"));
        const auto earlier = calls.constFind(id);
        // A result whose call is not in the transcript cannot be compared, so it neither answers
        // nor ends the search.
        if (earlier == calls.cend()) continue;
        // Arguments are compared as whole maps, so a read of the same file with another line range
        // is a different call here; cachedCoveredReadResultForCall handles ranges.
        if (Str(*earlier, QStringLiteral("name")) != name ||
            earlier->value(QStringLiteral("arguments")) != call.value(QStringLiteral("arguments"))) {
            // Older results than a change to what they showed are not shown again.
            if (ChangesWhatWasRead(name, fw::Dict(call, QStringLiteral("arguments")), *earlier, Str(m, QStringLiteral("content"))))
                return std::nullopt;
            continue;
        }
        const QVariant parsed = fw::JSON::read(Str(m, QStringLiteral("content")).toUtf8());
        if (parsed.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap result = parsed.toMap();
        // A failed or unexecuted attempt holds no evidence, but an older success of the same call
        // may still answer.
        if (result.contains(QStringLiteral("error")) || Str(result, QStringLiteral("state")) == QLatin1String("notExecuted")) continue;
        // A file edited since (in the editor, by an undo) is read again.
        if (name == QLatin1String("read_file") && !FileStillReads(root_, Str(fw::Dict(call, QStringLiteral("arguments")), QStringLiteral("path")),
                                                                  Str(result, QStringLiteral("sha256"))))
            return std::nullopt;
        // The reply points to the earlier result instead of repeating all of it. The "result:"
        // prefix plus the call id is the same reference form recoveryEvidence builds.
        QVariantMap reuse{{"already_visible", true},
                          {"reused_evidence", true},
                          {"source", "conversation_evidence_cache"},
                          {"original_result_ref", QStringLiteral("result:") + id}};
        const QVariant output = result.value(QStringLiteral("output"));
        // Longer output is left out of the reply; original_result_ref still names the result that
        // holds it.
        if (fw::IsString(output) && output.toString().size() <= 16384) reuse.insert(QStringLiteral("output"), output);
        for (const char* key : {"path", "start_line", "end_line", "sha256", "source_sha256", "view", "next_offset"})
            if (result.contains(QLatin1String(key))) reuse.insert(QLatin1String(key), result.value(QLatin1String(key)));
        Count(agentDiagnostics_, "conversationEvidenceReuses");
        return reuse;
    }
    return std::nullopt;
}

std::optional<QVariantMap> HVProjectAIRuntime::cachedCoveredReadResultForCall(const QVariantMap& call) {
    const QString name = Str(call, QStringLiteral("name"));
    if ((name != QLatin1String("read_file") && name != QLatin1String("classdump_headers")) ||
        call.value(QStringLiteral("arguments")).typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap args = fw::Dict(call, QStringLiteral("arguments"));
    const qint64 start = Whole(args, "start_line"), count = Whole(args, "line_count");
    const QString path = Str(args, QStringLiteral("path"));
    // Both range arguments are required, as Whole gives 0 for an absent one; a read without an
    // explicit range, or of more than 120 lines, is not answered here.
    if (start <= 0 || count <= 0 || count > 120 || path.isEmpty()) return std::nullopt;
    std::optional<QString> current;  // read once, on the first entry of the path
    for (const QVariant& e : readCoverage_) {
        const QVariantMap entry = e.toMap();
        if (Str(entry, QStringLiteral("path")) != path || entry.value(QStringLiteral("content")).typeId() != QMetaType::QVariantMap) continue;
        // Lines of another version of the file (edited since, in the editor
        // or by an undo) are not its lines now.
        if (name == QLatin1String("read_file")) {
            if (!current) current = CurrentFileDigest(root_, path);
            // An entry recorded without a version also fails this test, since the current digest
            // is not empty at this point.
            if (current->isEmpty() || Str(entry, QStringLiteral("version")) != *current) continue;
        }
        const QVariantMap content = fw::Dict(entry, QStringLiteral("content"));
        QStringList lines;
        // Lines are keyed by their decimal number. The loop stops at the first gap, and the size
        // check below then rejects the entry: a request for 10 to 12 needs all of "10", "11" and
        // "12". Gaps are not filled from another entry, which may hold another version.
        for (qint64 n = start; n < start + count; ++n) {
            const QVariant line = content.value(QString::number(n));
            if (!line.isValid()) break;
            lines.append(line.toString());
        }
        if (lines.size() != count) continue;
        Count(agentDiagnostics_, "conversationEvidenceReuses");
        Count(agentDiagnostics_, "coveredOutputCalls");
        return QVariantMap{{"path", path},
                           {"start_line", start},
                           {"line_count", count},
                           {"output", lines.join(QLatin1Char('\n'))},
                           {"already_visible", true},
                           {"reused_evidence", true},
                           {"source", "conversation_line_coverage_cache"}};
    }
    return std::nullopt;
}

// Stores the lines of a finished sed read for cachedTerminalReadResultForCall. The result must be
// a complete success: a numeric exit code of 0, string output, and no truncation, timeout or
// cancellation. Reused answers are refused, as storing one would renew its time without the file
// having been read.
void HVProjectAIRuntime::cacheTerminalReadCall(const QVariantMap& call, const QVariantMap& result) {
    const auto range = HVAITerminalReadRange(call);
    if (!range || result.contains(QStringLiteral("error")) || fw::Flag(result, QStringLiteral("reused_evidence")) ||
        !fw::IsNumber(result.value(QStringLiteral("exit_code"))) || result.value(QStringLiteral("exit_code")).toDouble() != 0 ||
        fw::Flag(result, QStringLiteral("truncated")) || fw::Flag(result, QStringLiteral("timed_out")) ||
        fw::Flag(result, QStringLiteral("cancelled")) || !fw::IsString(result.value(QStringLiteral("output"))))
        return;
    QStringList pieces = Str(result, QStringLiteral("output")).split(QLatin1Char('\n'));
    // Output ending in a newline splits into one extra empty piece: "a\nb\n" gives "a", "b" and
    // "". Dropping it keeps the count equal to the number of lines.
    if (!pieces.isEmpty() && pieces.last().isEmpty()) pieces.removeLast();
    const qint64 start = fw::Int(*range, QStringLiteral("start")), end = fw::Int(*range, QStringLiteral("end"));
    // The lines carry no numbers, so they can be numbered only if the count fits the range
    // exactly. 10,12p must give three pieces; a range running past the end of the file gives fewer
    // and is not stored.
    if (pieces.size() != end - start + 1) return;
    const QString path = Str(*range, QStringLiteral("path"));
    QVariantMap entry = fw::Dict(terminalReadCoverage_, path);
    QVariantMap lines = fw::Dict(entry, QStringLiteral("lines"));
    for (qsizetype i = 0; i < pieces.size(); ++i) lines.insert(QString::number(start + i), pieces[i]);
    terminalReadCoverage_.insert(path, QVariantMap{{"lines", lines}, {"recordedAt", fw::SystemUptime()}});
}

// Answers a sed read from stored lines of the same path, spelled the same way. The range may
// differ from the earlier ones as long as every line in it is stored.
std::optional<QVariantMap> HVProjectAIRuntime::cachedTerminalReadResultForCall(const QVariantMap& call) {
    const auto range = HVAITerminalReadRange(call);
    if (!range) return std::nullopt;
    const QVariantMap entry = fw::Dict(terminalReadCoverage_, Str(*range, QStringLiteral("path")));
    if (entry.value(QStringLiteral("lines")).typeId() != QMetaType::QVariantMap) return std::nullopt;
    // Sandbox lines have no digest to check against the file, so age limits their reuse: an entry
    // recorded more than 30 ago on the fw::SystemUptime scale is ignored.
    if (fw::SystemUptime() - fw::Num(entry, QStringLiteral("recordedAt")) > 30) return std::nullopt;
    const QVariantMap lines = fw::Dict(entry, QStringLiteral("lines"));
    QStringList out;
    for (qint64 n = fw::Int(*range, QStringLiteral("start")); n <= fw::Int(*range, QStringLiteral("end")); ++n) {
        const QVariant line = lines.value(QString::number(n));
        // A single missing line refuses the whole request; a partial answer would look like a
        // complete one.
        if (!line.isValid()) return std::nullopt;
        out.append(line.toString());
    }
    Count(agentDiagnostics_, "preExecutionEvidenceReuses");
    Count(agentDiagnostics_, "terminalReadCacheHits");
    return QVariantMap{{"exit_code", 0}, {"output", out.join(QLatin1Char('\n'))}, {"already_visible", true}, {"reused_evidence", true},
                       {"source", "terminal_read_cache"}};
}

// Collects up to four older read results and up to three recent failures from the transcript,
// newest first.
QVariantMap HVProjectAIRuntime::recoveryEvidence() const {
    const QMap<QString, QVariantMap> calls = CallsByID(messages_);
    // A tenth of the context budget in bytes, held between 4096 and 24576: a budget of 128 KiB
    // allows 13107, 32 KiB is raised to 4096, and 256 KiB is cut to 24576.
    const qint64 allowance = std::min<qint64>(24576, std::max<qint64>(4096, qint64(HVAIContextProjection::budgetKiB()) * 1024 / 10));
    static const QSet<QString>& readers = *new QSet<QString>{"read_context", "read_file", "classdump_headers", "read_development_guide", "read_project_config",
                                       "sandbox_execute", "sandbox_files"};
    QVariantList evidence;
    QSet<QString> taken;
    qint64 used = 0;
    // Besides the four results, at most twelve different references are tried, which bounds the
    // work when many of them cannot be read or do not fit.
    for (qsizetype i = messages_.size() - 1; i >= 0 && evidence.size() < 4 && taken.size() < 12; --i) {
        const QVariantMap m = messages_[i].toMap();
        if (Str(m, QStringLiteral("role")) != QLatin1String("tool")) continue;
        const auto call = calls.constFind(Str(m, QStringLiteral("tool_call_id")));
        if (call == calls.cend() || !readers.contains(Str(*call, QStringLiteral("name")))) continue;
        // A read_context call is itself a view of another result, so its own arguments serve as
        // the reference. The original and later views of it then share one ref and are taken once.
        const QVariantMap reference = Str(*call, QStringLiteral("name")) == QLatin1String("read_context")
                                          ? fw::Dict(*call, QStringLiteral("arguments"))
                                          : QVariantMap{{"ref", QStringLiteral("result:") + Str(*call, QStringLiteral("id"))}};
        const QString ref = Str(reference, QStringLiteral("ref"));
        if (ref.isEmpty() || taken.contains(ref)) continue;
        taken.insert(ref);
        std::optional<QVariantMap> answer;
        // The first field that can be read wins, so the order is one of preference. The full
        // reference is tried only if none of the five fields gives an answer.
        for (const char* field : {"content", "text", "output", "error", "message"}) {
            fw::Error error;
            answer = HVAIContextProjection::read(QVariantMap{{"ref", ref}, {"field", QLatin1String(field)}, {"line_count", 100}}, messages_, &error);
            if (answer) break;
        }
        if (!answer) {
            fw::Error error;
            answer = HVAIContextProjection::read(reference, messages_, &error);
        }
        if (!answer) continue;
        const qint64 size = fw::JSON::write(*answer, fw::JSON::SortedKeys).size();
        // A result that is too large is skipped without ending the loop, so a smaller, older one
        // may still use the remaining space.
        if (used + size > allowance) continue;
        used += size;
        evidence.append(*answer);
    }
    QVariantList failures;
    static const QSet<QString>& failed = *new QSet<QString>{"rejected", "denied", "outcomeUnknown", "awaitingApproval"};
    for (qsizetype i = messages_.size() - 1; i >= 0 && failures.size() < 3; --i) {
        const QVariantMap m = messages_[i].toMap();
        if (Str(m, QStringLiteral("role")) != QLatin1String("tool")) continue;
        const QVariant parsed = fw::JSON::read(Str(m, QStringLiteral("content")).toUtf8());
        if (parsed.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap result = parsed.toMap();
        // A result counts as a failure if it has an error key, whatever its value, or one of the
        // listed states. Unlike the evidence above, results of any tool are considered.
        if (!result.contains(QStringLiteral("error")) && !failed.contains(Str(result, QStringLiteral("state")))) continue;
        const QString id = Str(m, QStringLiteral("tool_call_id"));
        const auto call = calls.constFind(id);
        // A failure whose call cannot be found is still reported, with the tool given as
        // "unknown".
        QVariantMap entry{{"result_ref", QStringLiteral("result:") + id},
                          {"tool", call == calls.cend() ? QStringLiteral("unknown") : Str(*call, QStringLiteral("name"))}};
        // Values that are not strings are left out, and long ones are cut to 512 characters to
        // keep the entry short.
        for (const char* key : {"state", "error", "status"})
            if (fw::IsString(result.value(QLatin1String(key)))) entry.insert(QLatin1String(key), Str(result, QLatin1String(key)).left(512));
        failures.append(entry);
    }
    return {{"historical", true},
            {"evidence", evidence},
            {"recent_failures", failures},
            {"reason", "repeated_observation"},
            {"attempt", 1},
            {"next_step_policy", "Follow latest user goal; use the adjacent working set task_plan/pending_proposals as unverified state, and "
                                 "resolve only the missing evidence or blocked action."}};
}

}  // namespace hvai
