// The repetition and stagnation guard: recognises tool results that add
// nothing the model has not seen (the same outcome, lines already read,
// output lines already returned) and keeps the run's stagnation count.

#include "App/AI/Context/HVAIWorkingSet.h"
#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>

namespace hvai {

using fw::Str;

namespace {

// Decides after each tool result whether it told the model anything new, and keeps a rising and
// falling count of those that did not. observeCall reduces the call and its result to digests,
// compares them with what is remembered, stores them, and then drops what an applied change has
// made stale. Comparison has to come before storing, or each result would match itself. The
// remembered maps and sets have order lists beside them that bound their size, and both must
// change together. The readCoverage_ entries built here also supply
// cachedCoveredReadResultForCall.
QString Digest(const QVariant& object) { return fw::Sha256Hex(RunProgressJSON(object).toUtf8()); }

// Copies a value without the keys that differ from run to run, at every depth of maps and lists,
// so that two results that differ only in such a key as duration or request_id get the same
// digest.
QVariant Stable(const QVariant& value) {
    static const QSet<QString>& volatileKeys = *new QSet<QString>{"duration", "timestamp", "export_id", "request_id", "elapsed", "queriedAt"};
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap m = value.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            if (!volatileKeys.contains(it.key())) out.insert(it.key(), Stable(it.value()));
        return out;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant& v : value.toList()) out.append(Stable(v));
        return out;
    }
    return value;
}

// Identifies a call by its tool name and arguments. tool_title is removed so that the same call
// under another title still counts as the same; the call id is not part of the key either.
QString CallKey(const QVariantMap& call) {
    QVariantMap args = fw::Dict(call, QStringLiteral("arguments"));
    args.remove(QStringLiteral("tool_title"));
    return Digest(QVariantMap{{"name", Str(call, QStringLiteral("name"))}, {"arguments", args}});
}

// Unwraps a read_context page back to the historical result it shows.
QVariant Unwrapped(QVariant value) {
    // A page may show another page, so layers are peeled until the value is no longer a historical
    // map with text. The limit of 32 bounds the loop.
    for (int i = 0; i < 32; ++i) {
        const QVariantMap m = value.toMap();
        if (value.typeId() != QMetaType::QVariantMap || !fw::Flag(m, QStringLiteral("historical")) || !fw::IsString(m.value(QStringLiteral("text"))))
            break;
        fw::Error error;
        // Fragments are allowed so that a bare JSON string or number is accepted too. Text that is
        // not JSON becomes the value itself, and the loop then ends because it is not a map.
        const QVariant parsed = fw::JSON::read(Str(m, QStringLiteral("text")).toUtf8(), &error, fw::JSON::FragmentsAllowed);
        value = error.isNull() ? parsed : m.value(QStringLiteral("text"));
    }
    return value;
}

// Digests what a result says, whichever way it was obtained: a read_context page that holds a
// complete earlier result gives the digest of that result.
QString Outcome(const QVariantMap& call, const QVariantMap& result) {
    const QString name = Str(call, QStringLiteral("name"));
    QVariant value = name == QLatin1String("read_context") ? Unwrapped(result) : QVariant(result);
    QVariant stable = Stable(value);
    if (name.startsWith(QLatin1String("propose_")) && stable.typeId() == QMetaType::QVariantMap) {
        QVariantMap m = stable.toMap();
        // Without this, the same proposal made twice would look new each time because of its id.
        m.remove(QStringLiteral("proposal_id"));
        stable = m;
    }
    return Digest(stable);
}

// Calls for which an unchanged answer is normal while waiting. observeCall returns early for them,
// so they neither raise nor lower the repeat count.
bool Polling(const QString& name) {
    return name.startsWith(QLatin1String("sandbox_process_")) || name.startsWith(QLatin1String("vuze_")) ||
           name == QLatin1String("subtask_task") || name == QLatin1String("read_app_state");
}

// Returns the text whose lines can be compared with earlier output, or nullopt if the call is not
// a plain observation. Failed, interrupted or project-changing calls are excluded first, as their
// output does not stand for a completed look at something.
std::optional<QString> ObservationText(const QVariantMap& call, const QVariantMap& result) {
    if (result.contains(QStringLiteral("error")) || fw::Flag(result, QStringLiteral("timed_out")) || fw::Flag(result, QStringLiteral("cancelled")) ||
        fw::Flag(result, QStringLiteral("project_modified")))
        return std::nullopt;
    const QString state = Str(result, QStringLiteral("state"));
    if (state == QLatin1String("outcomeUnknown") || state == QLatin1String("notExecuted")) return std::nullopt;
    // The exit code is accepted under either spelling. A missing or null one passes, since not
    // every result has one; any other value that is not 0 is refused.
    const QVariant exit = result.contains(QStringLiteral("exit_code")) ? result.value(QStringLiteral("exit_code")) : result.value(QStringLiteral("exitCode"));
    if (exit.isValid() && !exit.isNull() && exit.toDouble() != 0) return std::nullopt;
    const QString name = Str(call, QStringLiteral("name"));
    const QVariantMap args = fw::Dict(call, QStringLiteral("arguments"));
    auto text = [&](const char* key) -> std::optional<QString> {
        const QVariant v = result.value(QLatin1String(key));
        if (!fw::IsString(v)) return std::nullopt;
        return v.toString();
    };
    if (name == QLatin1String("sandbox_execute") && HVAIObservationalShell(args.value(QStringLiteral("command")))) return text("output");
    if (name == QLatin1String("sandbox_files") && Str(args, QStringLiteral("operation")) == QLatin1String("read")) return text("content");
    if (name == QLatin1String("read_context") && Str(result, QStringLiteral("view")) == QLatin1String("field")) return text("text");
    return std::nullopt;
}

QStringList EvidenceLines(const std::optional<QString>& text) { return text ? HVAIEvidenceLines(*text) : QStringList(); }

// Moves a key to the end of the list, or adds it there. The front is then the least recently used
// key, which the size limits remove first, and a key occurs once, so taking it from the front
// cannot leave a second copy behind.
void Touch(QStringList& order, const QString& key) {
    order.removeAll(key);
    order.append(key);
}

}  // namespace

// With count false the result is still remembered and still makes stale entries go, but the
// diagnostics, repeatWindow_ and guardCalls_ stay as they are.
void HVProjectAIRuntime::observeCall(const QVariantMap& call, const QVariantMap& result, bool count) {
    const QString name = Str(call, QStringLiteral("name"));
    const QString state = Str(result, QStringLiteral("state"));
    // These results leave all state untouched. A reused answer in particular would match what is
    // remembered and be counted as a repetition.
    if (fw::Flag(result, QStringLiteral("reused_evidence")) || Polling(name) || state == QLatin1String("outcomeUnknown") ||
        state == QLatin1String("notExecuted"))
        return;
    const QVariantMap args = fw::Dict(call, QStringLiteral("arguments"));
    const QString callKey = CallKey(call);
    const QString outcome = Outcome(call, result);
    // For these tools, equal results for the same target count as the same outcome even if other
    // arguments differ. Other tools need an identical call: their key is the call key followed by
    // the outcome.
    static const QSet<QString>& scoped = *new QSet<QString>{"read_context", "read_file",     "search_code",     "search_text", "list_files",       "read_project_config",
                                      "read_diagnostics", "list_symbols", "view_diff", "read_attachment", "classdump_headers"};
    QString outcomeKey;
    if (scoped.contains(name)) {
        QVariantMap scope;
        for (const char* key : {"path", "id", "job_id", "action", "operation", "query", "pattern"})
            if (args.contains(QLatin1String(key))) scope.insert(QLatin1String(key), args.value(QLatin1String(key)));
        outcomeKey = Digest(QVariantMap{{"name", name}, {"scope", scope}, {"digest", outcome}});
    } else {
        outcomeKey = callKey + outcome;
    }

    // Line coverage of reads.
    QVariantMap value = result;
    // A page of an earlier file read is unwrapped to that read, so its path, start_line and
    // content count towards line coverage. A field view is left alone here; its text is compared
    // line by line through ObservationText.
    if (name == QLatin1String("read_context") && Str(result, QStringLiteral("view")) != QLatin1String("field")) {
        for (int i = 0; i < 32; ++i) {
            if (!fw::Flag(value, QStringLiteral("historical")) || !fw::IsString(value.value(QStringLiteral("text")))) break;
            const QVariant parsed = fw::JSON::read(Str(value, QStringLiteral("text")).toUtf8());
            if (parsed.typeId() != QMetaType::QVariantMap) break;
            value = parsed.toMap();
        }
    }
    // The path in the result is preferred, because a read_context call names a reference and not a
    // file.
    QString path = fw::IsString(value.value(QStringLiteral("path"))) ? Str(value, QStringLiteral("path")) : Str(args, QStringLiteral("path"));
    const QVariant readText = fw::IsString(value.value(QStringLiteral("content"))) ? value.value(QStringLiteral("content")) : value.value(QStringLiteral("text"));
    const bool lineRead = (name == QLatin1String("read_file") ||
                           (name == QLatin1String("classdump_headers") && Str(args, QStringLiteral("action")) == QLatin1String("read")) ||
                           name == QLatin1String("read_context")) &&
                          fw::IsNumber(value.value(QStringLiteral("start_line"))) && !path.isEmpty() && fw::IsString(readText);
    bool readCovered = false;
    if (lineRead) {
        // If both digests are present, source_sha256 takes the place of sha256 and becomes the
        // version the lines are filed under.
        if (value.contains(QStringLiteral("source_sha256"))) value.insert(QStringLiteral("sha256"), value.value(QStringLiteral("source_sha256")));
        const QString kind = name == QLatin1String("classdump_headers") ? QStringLiteral("headers") : QStringLiteral("project");
        const QString version = Str(value, QStringLiteral("sha256"));
        // The version is part of the key, so lines of two versions of a file are kept in separate
        // entries. The kind must stay first: the cleanup below recognises project entries by the
        // start of this JSON text.
        const QString key = RunProgressJSON(QVariantList{kind, Str(args, QStringLiteral("job_id")), path, version});
        QVariantMap entry = fw::Dict(readCoverage_, key);
        if (entry.isEmpty() || (!version.isEmpty() && !Str(entry, QStringLiteral("version")).isEmpty() && Str(entry, QStringLiteral("version")) != version))
            entry = {{"lines", QVariantMap()}, {"content", QVariantMap()}, {"version", version}, {"path", path}};
        if (!version.isEmpty()) entry.insert(QStringLiteral("version"), version);
        const QString ref = name == QLatin1String("read_context") ? Str(args, QStringLiteral("ref")) : QStringLiteral("result:") + Str(call, QStringLiteral("id"));
        if (!ref.isEmpty() && ref != QLatin1String("result:")) entry.insert(QStringLiteral("ref"), ref);
        const qint64 start = qint64(fw::Num(value, QStringLiteral("start_line")));
        const QStringList lines = readText.toString().split(QLatin1Char('\n'));
        // Outside these limits the entry is kept without the new lines, and readCovered stays
        // false.
        if (start >= 1 && start <= 1000000 && lines.size() <= 2000) {
            QVariantMap digests = fw::Dict(entry, QStringLiteral("lines"));
            QVariantMap content = fw::Dict(entry, QStringLiteral("content"));
            // Counts the lines whose stored digest at the same number is equal, before the new
            // ones are stored. At least nine tenths must be known: 9 of 10 is enough, while 4 of 5
            // is not, since 40 is less than 45.
            int known = 0;
            for (qsizetype i = 0; i < lines.size(); ++i)
                known += Str(digests, QString::number(start + i)) == fw::Sha256Hex(lines[i].toUtf8());
            readCovered = !lines.isEmpty() && known * 10 >= 9 * lines.size();
            // A full entry starts again with just the lines of this read. Both maps are cleared
            // together because they must hold the same line numbers.
            if (digests.size() + lines.size() > 8000) {
                digests.clear();
                content.clear();
            }
            for (qsizetype i = 0; i < lines.size(); ++i) {
                digests.insert(QString::number(start + i), fw::Sha256Hex(lines[i].toUtf8()));
                content.insert(QString::number(start + i), lines[i]);
            }
            entry.insert(QStringLiteral("lines"), digests);
            entry.insert(QStringLiteral("content"), content);
        }
        readCoverage_.insert(key, entry);
        Touch(readCoverageOrder_, key);
        // Sums the stored lines of all entries. The loop below drops the least recently used
        // entries until at most 16000 lines remain, but keeps the last one, which is the entry
        // just touched.
        auto total = [this] {
            qint64 n = 0;
            for (const QVariant& e : readCoverage_) n += fw::Dict(e.toMap(), QStringLiteral("lines")).size();
            return n;
        };
        while (total() > 16000 && readCoverage_.size() > 1) readCoverage_.remove(readCoverageOrder_.takeFirst());
        // One removal is enough, as a call adds at most one entry.
        if (readCoverage_.size() > 48) readCoverage_.remove(readCoverageOrder_.takeFirst());
    }

    // Output lines already returned.
    const QStringList evidence = EvidenceLines(ObservationText(call, result));
    QStringList digests;
    // Seen lines are counted against earlier results only, since this result's digests are added
    // further down. A line that occurs twice within it is therefore not counted as seen on that
    // account.
    int seen = 0;
    for (const QString& line : evidence) {
        const QString d = fw::Sha256Hex(line.toUtf8());
        digests.append(d);
        seen += evidenceLineHashes_.contains(d);
    }
    const int fresh = int(evidence.size()) - seen;
    // All three limits must hold. With 100 lines of which 90 were seen, the 10 fresh ones still
    // leave it covered; with 200 lines and 180 seen, the share is the same but 20 fresh lines are
    // too many.
    const bool outputCovered = evidence.size() >= 6 && seen * 10 >= evidence.size() * 9 && fresh <= 16;
    if (count && evidence.size() >= 6) {
        agentDiagnostics_.insert(QStringLiteral("observationLines"), agentDiagnostics_.value(QStringLiteral("observationLines")).toLongLong() + evidence.size());
        agentDiagnostics_.insert(QStringLiteral("alreadySeenLines"), agentDiagnostics_.value(QStringLiteral("alreadySeenLines")).toLongLong() + seen);
        if (outputCovered)
            agentDiagnostics_.insert(QStringLiteral("coveredOutputCalls"), agentDiagnostics_.value(QStringLiteral("coveredOutputCalls")).toLongLong() + 1);
    }
    // Each digest enters the set and the order list once, so the limit of 32000 below can remove
    // the oldest from both in step.
    for (const QString& d : digests) {
        if (evidenceLineHashes_.contains(d)) continue;
        evidenceLineHashes_.insert(d);
        evidenceLineOrder_.append(d);
    }
    while (evidenceLineOrder_.size() > 32000) evidenceLineHashes_.remove(evidenceLineOrder_.takeFirst());

    // observations_ holds the last outcome of a call, outcomeObservations_ any outcome still
    // remembered. If a call gives A, then B, then A again, the first no longer matches but the
    // second does, so the third result is repetitive.
    bool repetitive = readCovered || outputCovered || Str(observations_, callKey) == outcome || outcomeObservations_.contains(outcomeKey);

    // Remember.
    if (!path.isEmpty()) {
        // The paths are kept so that a later change to a file can find the observations made of
        // it. Without a path, an observation stays until the size limit removes it.
        observationPaths_.insert(callKey, path);
        outcomePaths_.insert(outcomeKey, path);
    }
    observations_.insert(callKey, outcome);
    Touch(observationOrder_, callKey);
    // The path goes with the observation; otherwise observationPaths_ would keep growing with keys
    // nothing else holds.
    while (observationOrder_.size() > 192) {
        const QString old = observationOrder_.takeFirst();
        observations_.remove(old);
        observationPaths_.remove(old);
    }
    outcomeObservations_.insert(outcomeKey);
    Touch(outcomeOrder_, outcomeKey);
    while (outcomeOrder_.size() > 192) {
        const QString old = outcomeOrder_.takeFirst();
        outcomeObservations_.remove(old);
        outcomePaths_.remove(old);
    }

    // An applied change makes what was seen of its files stale.
    if (RunProgressApplied(call, result)) {
        if (count) repeatWindow_ = 0;
        // Line digests do not record which file they came from, so all of them are dropped, not
        // just those of the changed files.
        evidenceLineHashes_.clear();
        evidenceLineOrder_.clear();
        const QStringList files = fw::Strings(result.value(QStringLiteral("files")));
        for (const QString& file : files) {
            // keys() returns a separate list, so entries can be removed inside the loop. The file
            // name must equal the stored path exactly.
            for (const QString& key : observationPaths_.keys(file)) {
                observations_.remove(key);
                observationPaths_.remove(key);
                observationOrder_.removeAll(key);
            }
            for (const QString& key : outcomePaths_.keys(file)) {
                outcomeObservations_.remove(key);
                outcomePaths_.remove(key);
                outcomeOrder_.removeAll(key);
            }
            for (auto it = readCoverage_.begin(); it != readCoverage_.end();) {
                if (Str(it.value().toMap(), QStringLiteral("path")) == file) {
                    readCoverageOrder_.removeAll(it.key());
                    it = readCoverage_.erase(it);
                } else {
                    ++it;
                }
            }
            // A sed command may have named the file relative to the project or by its full path,
            // and lines are stored under the path as written, so both forms are removed.
            terminalReadCoverage_.remove(file);
            terminalReadCoverage_.remove(QDir(root_).filePath(file));
        }
        // An applied change is progress even if its result looks like an earlier one, so it must
        // not raise the count that was just reset.
        repetitive = false;
    }
    // Other changes make what was read of project files stale too: a
    // deletion, of the files it names; a pull, an unpacking, a download,
    // project preparation or binding and app actions (branches, merges), of
    // any file.
    static const QSet<QString>& anyFile = *new QSet<QString>{"download_file", "extract_archive", "git_download_updates", "prepare_project",
                                                             "create_project", "clone_project", "select_project", "app_action"};
    QStringList removed;
    const bool deleted = name == QLatin1String("request_delete") && !result.contains(QStringLiteral("error"));
    if (deleted) removed = fw::Strings(result.value(QStringLiteral("files")));
    if (deleted || anyFile.contains(name)) {
        for (auto it = readCoverage_.begin(); it != readCoverage_.end();) {
            const bool project = it.key().startsWith(QLatin1String("[\"project\""));
            // After a deletion just the named files go; after the other tools every project entry
            // goes. Header entries have another kind and stay in both cases.
            if (project && (!deleted || removed.contains(Str(it.value().toMap(), QStringLiteral("path"))))) {
                readCoverageOrder_.removeAll(it.key());
                it = readCoverage_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (count) {
        if (repetitive) {
            agentDiagnostics_.insert(QStringLiteral("duplicateObservationCount"),
                                     agentDiagnostics_.value(QStringLiteral("duplicateObservationCount")).toLongLong() + 1);
            // The count rises by one for a repetition and falls by one for something new: three
            // repeats, a new result and a repeat give 1, 2, 3, 2, 3. One new result thus does not
            // clear a long run of repeats, and the cap of 40 limits how many new ones are needed
            // to work it off.
            repeatWindow_ = std::min(40, repeatWindow_ + 1);
        } else if (repeatWindow_ > 0) {
            --repeatWindow_;
        }
        ++guardCalls_;
    }
    stagnantCalls_ = quint64(repeatWindow_);
    // Dropping below 2 allows another recovery attempt, and dropping below 6 another warning.
    // Until then the flags keep what they were set to, so a count that moves up and down above the
    // limit does not reset them.
    if (count && stagnantCalls_ < 2) recoveryAttempted_ = false;
    if (stagnantCalls_ < 6) loopWarningSent_ = false;
}

}  // namespace hvai
