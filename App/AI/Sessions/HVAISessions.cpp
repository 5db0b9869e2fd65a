/*
 * Stores AI sessions as JSON records, one file per session inside a folder per project, with a
 * summary under "index" for lists and a marker under "deleted" that outlives a removed record.
 * Loading passes a record through Normalize, which repairs a run that was cut off but leaves the
 * file as it is. Writing goes through save, which merges the incoming record with the stored one
 * by two revision counters, writes the record, then its summary, and announces a risen remote
 * revision on the main queue. Loading, listing, removing and saving each hold the one recursive
 * lock throughout, so a load, change and save sequence is not interleaved with another in this
 * process.
 */
#include "App/AI/Sessions/HVAISessions.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace hvai {
namespace {

// The store's one lock. Recursive because listing loads and metadata edits
// save from inside the lock. The live-run registry is only ever asked while
// this is held, never the other way round.
std::recursive_mutex& StoreLock() {
    // Allocated once and never destroyed, so code still running while the process exits can lock
    // it. The static key lists below are held the same way.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Top-level keys dropped both when Normalize reads a record and just before save serializes one.
const QStringList& NeverStored() {
    static const QStringList& keys = *new QStringList{QStringLiteral("grants"), QStringLiteral("approval"), QStringLiteral("apiKey"),
                                     QStringLiteral("secret"), QStringLiteral("Authorization")};
    return keys;
}
// Fields that move together when the stored metadataRevision is higher. The counter is part of the
// group, so the merged record carries the revision its values belong to.
const QStringList& MetadataGroup() {
    static const QStringList& keys = *new QStringList{QStringLiteral("title"),       QStringLiteral("pinned"),
                                     QStringLiteral("projectName"), QStringLiteral("projectRoot"),
                                     QStringLiteral("associatedProjectID"), QStringLiteral("workspaceID"),
                                     QStringLiteral("metadataRevision")};
    return keys;
}
// Fields kept from the stored record when a save brings a newer remote run, so new run data does
// not reset the draft, folds or scroll position held here.
const QStringList& DeviceViewGroup() {
    static const QStringList& keys = *new QStringList{QStringLiteral("draft"), QStringLiteral("pendingAttachments"),
                                     QStringLiteral("folds"), QStringLiteral("permissionPreferences"),
                                     QStringLiteral("scrollY"), QStringLiteral("followBottom")};
    return keys;
}
// Fields that describe one run and must come from the same side of a merge. A checkpoint from one
// copy with messages from another would not fit together.
const QStringList& RunGroup() {
    static const QStringList& keys = *new QStringList{QStringLiteral("messages"), QStringLiteral("processRecords"),
                                     QStringLiteral("runtimeCheckpoint"), QStringLiteral("state"),
                                     QStringLiteral("connectionID"), QStringLiteral("modelID"),
                                     QStringLiteral("reasoningEffort"), QStringLiteral("remoteRevision"),
                                     QStringLiteral("remoteAssistantMessageID")};
    return keys;
}

// The stored entries followed by those of the writer's list that the
// stored list lacks: matched by their id when they have one, else by
// equal content.
QVariantList KeepUnseen(const QVariant& storedList, const QVariant& ownList, const QString& idKey) {
    // Stored [A, B] and own [B, C] give [A, B, C]. For a shared id the stored entry stays, even if
    // the writer's version differs.
    QVariantList out = storedList.toList();
    QSet<QString> ids;
    for (const QVariant& v : out) {
        const QString id = fw::Str(v.toMap(), idKey);
        if (!id.isEmpty()) ids.insert(id);
    }
    for (const QVariant& v : ownList.toList()) {
        const QString id = fw::Str(v.toMap(), idKey);
        // Entries without an id are compared with the growing result, so two equal ones in the
        // writer's own list are also added just once.
        const bool known = id.isEmpty() ? out.contains(v) : ids.contains(id);
        if (known) continue;
        if (!id.isEmpty()) ids.insert(id);
        out.append(v);
    }
    return out;
}

// States that hold only while a live run exists. Without one, Normalize and summaries report
// "interrupted" instead.
bool ActiveState(const QString& state) {
    return state == QLatin1String("streaming") || state == QLatin1String("waitingApproval") ||
           state == QLatin1String("running");
}

// Statuses of a process record that has no known outcome yet. "approved" belongs here because it
// says the step may run, not that it finished.
bool UnfinishedStatus(const QString& status) {
    return status == QLatin1String("requested") || status == QLatin1String("running") ||
           status == QLatin1String("waitingApproval") || status == QLatin1String("approved");
}

// Revision counters are unsigned 64-bit; anything that is not a number, or
// a negative one, counts as 0.
quint64 Revision(const QVariant& v) {
    if (!fw::IsNumber(v)) return 0;
    // Unsigned types are read as unsigned. Through the signed branch a counter above INT64_MAX
    // would turn negative and count as 0, losing to every older revision.
    switch (v.typeId()) {
    case QMetaType::ULongLong: case QMetaType::ULong: case QMetaType::UInt: case QMetaType::UShort:
    case QMetaType::UChar:
        return v.toULongLong();
    case QMetaType::Double: case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d <= 0) return 0;
        // The literal rounds to 2^64, the first value that no longer fits. Converting such a
        // double to an integer is undefined in C++, hence the clamp; smaller values lose their
        // fraction, so 7.9 becomes 7.
        if (d >= 18446744073709551615.0) return UINT64_MAX;
        return static_cast<quint64>(d);
    }
    default: {
        const qint64 i = v.toLongLong();
        return i < 0 ? 0 : static_cast<quint64>(i);
    }
    }
}

// Uses the signed type as long as the value fits and the unsigned one above INT64_MAX. Revision
// reads both forms back to the same number.
QVariant RevisionValue(quint64 value) {
    if (value <= static_cast<quint64>(INT64_MAX)) return QVariant::fromValue<qint64>(static_cast<qint64>(value));
    return QVariant::fromValue<quint64>(value);
}

void RemoveNeverStored(QVariantMap& record) {
    for (const QString& key : NeverStored()) record.remove(key);
}

// Messages as compared for "did the conversation change": display-only keys
// are left out, so re-rendering or re-stamping messages is not activity.
QVariantList ActivityMessages(const QVariant& messages) {
    static const QStringList& displayKeys = *new QStringList{QStringLiteral("messageID"), QStringLiteral("timestamp"),
                                            QStringLiteral("streaming"), QStringLiteral("expanded"),
                                            QStringLiteral("renderBlocks"), QStringLiteral("display")};
    QVariantList out;
    // A value that is not a list compares like an empty conversation, and entries that are not
    // maps are left out of the comparison.
    if (messages.typeId() != QMetaType::QVariantList) return out;
    for (const QVariant& m : messages.toList()) {
        if (m.typeId() != QMetaType::QVariantMap) continue;
        QVariantMap copy = m.toMap();
        for (const QString& key : displayKeys) copy.remove(key);
        out.append(copy);
    }
    return out;
}

bool IsList(const QVariant& v) { return v.typeId() == QMetaType::QVariantList; }
bool IsMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }

// Moves the backup mark from the end to the front: "A · 编辑前" becomes "[编辑前备份] A". The result no
// longer ends in the suffix, so a second pass leaves it alone; summaries relies on this because
// MakeSummary has already converted the titles it builds.
QString DisplayTitle(const QString& title) {
    static const QString suffix = QStringLiteral(" · 编辑前");
    if (title.endsWith(suffix)) return QStringLiteral("[编辑前备份] ") + title.left(title.size() - suffix.size());
    return title;
}

// Returns -1 when the file's attributes cannot be read, which summaries takes as "no cached
// summary".
double ModificationTime(const QString& path) {
    fw::Files::WalkEntry entry;
    if (!fw::Files::attributesOfItem(path, &entry)) return -1;
    return entry.modified;
}

QString SessionsRoot() {
    return fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Sessions");
}

// Creates the parent folder on demand, so the project, index and deleted folders appear with their
// first write. Modes 0700 and 0600 keep folders and files to the owning account. The error pointer
// may be null, as in remove.
bool WriteBytes(const QByteArray& bytes, const QString& path, fw::Error* error) {
    fw::Error e;
    const QString parent = QFileInfo(path).absolutePath();
    if (!fw::Files::createDirectories(parent, &e, 0700)) return fw::fail(error, e);
    if (!fw::Files::writeAtomically(path, bytes, &e, 0600)) return fw::fail(error, e);
    return true;
}

}  // namespace

// Errors made here share one domain and the code 1, so only the message tells them apart.
fw::Error AIStoreError(const QString& message) { return fw::Error(kSessionsErrorDomain, 1, message); }

// Accepts 1 to 128 ASCII letters, digits, "-" and "_". Ids become folder and file names, so dots
// and slashes must stay out: "a-1" passes, "../a" does not.
bool AIIdentifier(const QVariant& value) {
    if (!fw::IsString(value)) return false;
    const QString s = value.toString();
    if (s.isEmpty() || s.size() > 128) return false;
    for (QChar c : s) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_';
        if (!ok) return false;
    }
    return true;
}

// Returns an empty string for an invalid project id. Test for that before appending to it, or the
// result is a path at the root of the file system.
QString AIStoreRoot(const QString& projectID) {
    if (!AIIdentifier(projectID)) return {};
    return SessionsRoot() + QLatin1Char('/') + projectID;
}

// An empty result means that one of the two ids is invalid. loadSession, save and remove use it as
// their check of both ids before they build the other paths.
QString SessionPath(const QString& projectID, const QString& sessionID) {
    const QString root = AIStoreRoot(projectID);
    if (root.isEmpty() || !AIIdentifier(sessionID)) return {};
    return root + QLatin1Char('/') + sessionID + QStringLiteral(".json");
}

// Does not check its ids: call it only after SessionPath or AIIdentifier has accepted them. The
// subfolder keeps summaries apart from the records, which share the same file name.
QString SummaryPath(const QString& projectID, const QString& sessionID) {
    return AIStoreRoot(projectID) + QStringLiteral("/index/") + sessionID + QStringLiteral(".json");
}

// The existence of this file is what marks a session as deleted; its content is not read. The ids
// must have been checked beforehand, as for SummaryPath.
QString Tombstone(const QString& projectID, const QString& sessionID) {
    return AIStoreRoot(projectID) + QStringLiteral("/deleted/") + sessionID;
}

// Gives nullopt alike for a missing, oversized, unreadable or non-object file, so callers cannot
// tell these cases apart.
std::optional<QVariantMap> ReadJSON(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    fw::Files::WalkEntry attributes;
    // The size is tested before reading, so a file over the limit is not loaded into memory.
    // Folders and other non-regular files are refused as well.
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile ||
        attributes.size > kSessionReadLimit)
        return std::nullopt;
    fw::Error error;
    const QByteArray bytes = fw::Files::readFile(path, &error, kSessionReadLimit);
    if (error) return std::nullopt;
    const QVariant value = fw::JSON::read(bytes);
    if (!IsMap(value)) return std::nullopt;
    return value.toMap();
}

// An empty path or a value that JSON cannot represent fails before the disk is touched.
bool WriteJSON(const QVariant& object, const QString& path, fw::Error* error) {
    if (path.isEmpty() || !fw::JSON::isValidObject(object)) return fw::fail(error, AIStoreError(QStringLiteral("会话数据格式有误")));
    fw::Error e;
    const QByteArray bytes = fw::JSON::write(object, fw::JSON::None, &e);
    if (e) return fw::fail(error, e);
    return WriteBytes(bytes, path, error);
}

// Turns a raw stored value into a record the rest of the store can rely on: valid id, messages as
// a list, schema 2, text title, numeric updatedAt. It changes a copy only, so a repair reaches the
// disk when some caller saves the result.
std::optional<QVariantMap> Normalize(const QVariant& value, const QString& projectID) {
    if (!IsMap(value)) return std::nullopt;
    QVariant renamed = value;
    HVAIRenameInspectorNames(renamed);
    QVariantMap record = renamed.toMap();
    // A schemaVersion above 2 is refused rather than read, because the record would be stamped 2
    // below and a later save would then write it back in that form.
    if (!AIIdentifier(record.value(QStringLiteral("id"))) || !IsList(record.value(QStringLiteral("messages"))) ||
        fw::Int(record, QStringLiteral("schemaVersion")) > 2)
        return std::nullopt;
    record.insert(QStringLiteral("schemaVersion"), 2);
    record.insert(QStringLiteral("storageProjectID"), projectID);
    if (!fw::IsString(record.value(QStringLiteral("title")))) record.insert(QStringLiteral("title"), QStringLiteral("会话"));
    // Time 0 sorts a record without a usable date behind dated ones instead of making it look
    // newly changed.
    if (!fw::IsNumber(record.value(QStringLiteral("updatedAt")))) record.insert(QStringLiteral("updatedAt"), 0);
    RemoveNeverStored(record);

    const QString sessionID = record.value(QStringLiteral("id")).toString();
    // An active state without a live run means the run ended without recording its end. While the
    // run is live the record is left alone, since its unfinished steps may still complete.
    if (!HVAISessionHasLiveRun(projectID, sessionID) && ActiveState(fw::Str(record, QStringLiteral("state")))) {
        const QVariantMap checkpoint = fw::Dict(record, QStringLiteral("runtimeCheckpoint"));
        // The checkpoint's messages replace the stored ones only if it really has a list;
        // otherwise the record keeps what it has.
        if (IsList(checkpoint.value(QStringLiteral("messages"))))
            record.insert(QStringLiteral("messages"),
                          HVAIRecoveryTranscript(checkpoint.value(QStringLiteral("messages")).toList()));
        const double savedAt = fw::Num(checkpoint, QStringLiteral("savedAt"));
        QVariantList repaired;
        for (const QVariant& entry : fw::Arr(record, QStringLiteral("processRecords"))) {
            // Entries of an unexpected type are passed through in place, so the repair neither
            // drops nor reorders records.
            if (!IsMap(entry)) {
                repaired.append(entry);
                continue;
            }
            QVariantMap process = entry.toMap();
            if (UnfinishedStatus(fw::Str(process, QStringLiteral("status")))) {
                process.insert(QStringLiteral("status"), QStringLiteral("interrupted"));
                process.insert(QStringLiteral("summary"), QStringLiteral("中断时未收到完成记录 · 结果待核对"));
                // The last checkpoint time stands in for the unknown end. Started at 100 with a
                // checkpoint at 105 gives 5; a checkpoint at 98 would give -2 and is raised to 0.
                // A duration already recorded is kept.
                if (!process.contains(QStringLiteral("duration")) && process.contains(QStringLiteral("startedAt")))
                    process.insert(QStringLiteral("duration"),
                                   std::max(0.0, savedAt - fw::Num(process, QStringLiteral("startedAt"))));
            }
            repaired.append(process);
        }
        // The key is written back only if it was there, so a record without process records does
        // not gain an empty list.
        if (record.contains(QStringLiteral("processRecords"))) record.insert(QStringLiteral("processRecords"), repaired);
        record.insert(QStringLiteral("recoveryAvailable"), true);
        // "interrupted" is not an active state, so once this result has been saved, later loads
        // skip the repair and do not rebuild the messages again.
        record.insert(QStringLiteral("state"), QStringLiteral("interrupted"));
        record.insert(QStringLiteral("notice"),
                      QStringLiteral("上次处理已中断，已恢复保存的记录。菜单中可继续分析；未完成工具的结果需先核对，不自动重复执行。"));
    }
    return record;
}

// Builds the small map that lists show without opening the whole record. Copied keys the record
// lacks stay absent; messageCount and the preview text are derived here.
QVariantMap MakeSummary(const QVariantMap& record, const QString& projectID) {
    static const QStringList& copied = *new QStringList{
        QStringLiteral("id"),          QStringLiteral("title"),       QStringLiteral("updatedAt"),
        QStringLiteral("createdAt"),   QStringLiteral("pinned"),      QStringLiteral("projectName"),
        QStringLiteral("projectRoot"), QStringLiteral("associatedProjectID"), QStringLiteral("workspaceID"),
        QStringLiteral("state"),       QStringLiteral("mode")};
    QVariantMap summary;
    for (const QString& key : copied)
        if (record.contains(key)) summary.insert(key, record.value(key));
    if (fw::IsString(summary.value(QStringLiteral("title"))))
        summary.insert(QStringLiteral("title"), DisplayTitle(summary.value(QStringLiteral("title")).toString()));
    summary.insert(QStringLiteral("storageProjectID"), projectID);
    summary.insert(QStringLiteral("schemaVersion"), 2);
    const QVariantList messages = fw::Arr(record, QStringLiteral("messages"));
    summary.insert(QStringLiteral("messageCount"), messages.size());

    QString preview = QStringLiteral("尚未发送消息");
    // Walks backwards to the latest user or assistant message that has text, passing over other
    // roles and empty messages. If there is none, the placeholder above remains.
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (!IsMap(*it)) continue;
        const QVariantMap m = it->toMap();
        const QString role = fw::Str(m, QStringLiteral("role"));
        const QString content = fw::Str(m, QStringLiteral("content"));
        if ((role != QLatin1String("user") && role != QLatin1String("assistant")) || content.isEmpty()) continue;
        QString text = content;
        // Cuts the text from the project context marker on, so the preview shows what was written
        // before it: "Hi<project_context>..." gives "Hi".
        const qsizetype cut = text.indexOf(QStringLiteral("<project_context>"));
        if (cut >= 0) text.truncate(cut);
        // Line breaks and other white space become plain spaces one for one, which keeps the
        // preview on a single line. Runs are not collapsed: two line breaks give two spaces.
        for (QChar& c : text)
            if (c.isSpace() || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x85)) c = QLatin1Char(' ');
        preview = text.left(180);
        break;
    }
    summary.insert(QStringLiteral("summary"), preview);
    return summary;
}

// A pinned session with updatedAt 10 comes before an unpinned one with 50; among equals the larger
// time wins. The id settles ties, so sessions with the same time do not change places between
// listings.
QVariantList Sorted(QVariantList summaries) {
    std::stable_sort(summaries.begin(), summaries.end(), [](const QVariant& a, const QVariant& b) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        const bool px = fw::Flag(x, QStringLiteral("pinned")), py = fw::Flag(y, QStringLiteral("pinned"));
        if (px != py) return px;
        const double ux = fw::Num(x, QStringLiteral("updatedAt")), uy = fw::Num(y, QStringLiteral("updatedAt"));
        if (ux != uy) return ux > uy;
        return fw::Str(x, QStringLiteral("id")) < fw::Str(y, QStringLiteral("id"));
    });
    return summaries;
}

// ------------------------------------------------------------ reading

std::optional<QVariantMap> HVAISessions::loadSession(const QString& sessionID, const QString& projectID) {
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    const QString path = SessionPath(projectID, sessionID);
    if (path.isEmpty()) return std::nullopt;
    // The marker is tested before the record, so a record file that is still on disk after its
    // deletion stays hidden.
    if (fw::Files::exists(Tombstone(projectID, sessionID))) return std::nullopt;
    const std::optional<QVariantMap> stored = ReadJSON(path);
    if (!stored) return std::nullopt;
    return Normalize(*stored, projectID);
}

// Lists one project, or every project folder when no id is given. An invalid id gives an empty
// list. Cached summaries are used where they are current; otherwise the record is read and its
// summary rebuilt.
QVariantList HVAISessions::summaries(const std::optional<QString>& projectID) {
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    QStringList projects;
    if (projectID) {
        if (AIIdentifier(*projectID)) projects.append(*projectID);
    } else {
        const QStringList names = QDir(SessionsRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString& name : names)
            if (AIIdentifier(name)) projects.append(name);
    }
    QVariantList out;
    for (const QString& project : projects) {
        const QString folder = AIStoreRoot(project);
        // Takes only files directly in the project folder, so summaries and deletion markers in
        // its subfolders are not mistaken for records.
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& file : files) {
            if (!file.endsWith(QStringLiteral(".json"))) continue;
            const QString sessionID = file.left(file.size() - 5);
            if (!AIIdentifier(sessionID) || fw::Files::exists(Tombstone(project, sessionID))) continue;
            const QString recordPath = folder + QLatin1Char('/') + file;
            const QString summaryPath = SummaryPath(project, sessionID);

            std::optional<QVariantMap> entry;
            const double summaryTime = ModificationTime(summaryPath);
            // Equal times count as current, because save writes the record and its summary right
            // after each other. Record 200 with summary 200 uses the cache; record 201 with
            // summary 200 rebuilds it. The first test excludes the -1 of a missing summary.
            if (summaryTime >= 0 && summaryTime >= ModificationTime(recordPath)) {
                const std::optional<QVariantMap> cached = ReadJSON(summaryPath);
                // A cached summary must also have the right schema, the id of its file name, a
                // numeric time and a text title. Failing that, it is rebuilt from the record.
                if (cached && fw::Int(*cached, QStringLiteral("schemaVersion")) == 2 &&
                    fw::IsNumber(cached->value(QStringLiteral("schemaVersion"))) &&
                    fw::Str(*cached, QStringLiteral("id")) == sessionID &&
                    fw::IsNumber(cached->value(QStringLiteral("updatedAt"))) &&
                    fw::IsString(cached->value(QStringLiteral("title"))))
                    entry = cached;
            }
            if (!entry) {
                const std::optional<QVariantMap> record = ReadJSON(recordPath);
                const std::optional<QVariantMap> normalized = record ? Normalize(*record, project) : std::nullopt;
                // A record that cannot be read or normalized is left out of the list; its file
                // stays untouched.
                if (!normalized) continue;
                entry = MakeSummary(*normalized, project);
                // The result is ignored on purpose: without the cache file the entry is still
                // listed, and the next listing builds it again.
                WriteJSON(*entry, summaryPath);
            }
            QVariantMap listed = *entry;
            if (fw::IsString(listed.value(QStringLiteral("title"))))
                listed.insert(QStringLiteral("title"), DisplayTitle(listed.value(QStringLiteral("title")).toString()));
            // The cache may still say "running" after the run has gone, so liveness is asked on
            // each listing. Only the listed copy is changed, not the cached file.
            if (!HVAISessionHasLiveRun(project, sessionID) && ActiveState(fw::Str(listed, QStringLiteral("state"))))
                listed.insert(QStringLiteral("state"), QStringLiteral("interrupted"));
            out.append(listed);
        }
    }
    return Sorted(out);
}

// Loads the full records in the order of summaries. The lock is held across both steps, so a
// session cannot be removed by this process between being listed and being loaded.
QVariantList HVAISessions::sessions(const QString& projectID) {
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    QVariantList out;
    if (!AIIdentifier(projectID)) return out;
    for (const QVariant& summary : summaries(projectID)) {
        const std::optional<QVariantMap> record = loadSession(fw::Str(summary.toMap(), QStringLiteral("id")), projectID);
        if (record) out.append(*record);
    }
    return out;
}

void HVAISessions::remove(const QString& sessionID, const QString& projectID) {
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    const QString path = SessionPath(projectID, sessionID);
    if (path.isEmpty()) return;
    // The marker is written before the files go. If the process stops in between, loadSession and
    // summaries already treat the session as deleted, and a late save is refused.
    WriteBytes(QByteArrayLiteral("deleted"), Tombstone(projectID, sessionID), nullptr);
    QFile::remove(path);
    QFile::remove(SummaryPath(projectID, sessionID));
}

// ------------------------------------------------------------ writing

QVariantMap HVAISessions::create(const QString& projectID, const QString& title) {
    // One clock reading serves both createdAt and updatedAt, so a new session starts with the two
    // equal.
    const double now = fw::TimeIntervalSince1970();
    QVariantMap record;
    record.insert(QStringLiteral("schemaVersion"), 2);
    record.insert(QStringLiteral("id"), fw::UUID::string().toUpper());
    record.insert(QStringLiteral("storageProjectID"), projectID);
    record.insert(QStringLiteral("title"), title.isEmpty() ? QStringLiteral("新会话") : title);
    record.insert(QStringLiteral("messages"), QVariantList());
    record.insert(QStringLiteral("state"), QStringLiteral("idle"));
    record.insert(QStringLiteral("createdAt"), now);
    record.insert(QStringLiteral("updatedAt"), now);
    save(record, projectID);
    return record;
}

// Several holders may save copies of different age, so the incoming record is merged with the
// stored one by field group rather than written as it is. The checks up to the deletion marker
// fail without changing anything on disk.
bool HVAISessions::save(const QVariantMap& record, const QString& projectID, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    const QVariant storage = record.value(QStringLiteral("storageProjectID"));
    // A record that names another project is refused, so it cannot end up stored twice. A missing
    // or empty storageProjectID passes and is filled in after the merge.
    if (fw::IsString(storage) && !storage.toString().isEmpty() && storage.toString() != projectID)
        return fw::fail(error, AIStoreError(QStringLiteral("会话存储位置与原记录不一致，请从会话列表重新打开；原记录已保留")));
    const QString sessionID = fw::Str(record, QStringLiteral("id"));
    const QString path = SessionPath(projectID, sessionID);
    if (path.isEmpty() || !IsList(record.value(QStringLiteral("messages"))))
        return fw::fail(error, AIStoreError(QStringLiteral("会话标识或消息格式有误")));
    // A callback that finishes after the deletion would otherwise create the session again.
    if (fw::Files::exists(Tombstone(projectID, sessionID)))
        return fw::fail(error, AIStoreError(QStringLiteral("会话已删除，请创建新会话；旧回调不会恢复删除记录")));

    QVariantMap merged = record;
    const std::optional<QVariantMap> stored = ReadJSON(path);
    const QVariantMap storedCopy = stored.value_or(QVariantMap());

    // Copies a field group from the stored record into the merged one. With removeMissing the
    // group ends up exactly as stored, absences included; without it, incoming values remain where
    // the store has none.
    auto takeStored = [&](const QStringList& keys, bool removeMissing) {
        for (const QString& key : keys) {
            if (storedCopy.contains(key)) merged.insert(key, storedCopy.value(key));
            else if (removeMissing) merged.remove(key);
        }
    };
    // Example: a chat holds revision 3 while a rename has stored 4. The chat's save keeps its
    // messages but takes the stored title. With equal revisions the incoming fields win.
    if (stored && Revision(storedCopy.value(QStringLiteral("metadataRevision"))) >
                      Revision(record.value(QStringLiteral("metadataRevision"))))
        takeStored(MetadataGroup(), true);
    const quint64 storedRemote = Revision(storedCopy.value(QStringLiteral("remoteRevision")));
    const quint64 incomingRemote = Revision(record.value(QStringLiteral("remoteRevision")));
    // The incoming run is newer, so its run fields stay and only the view fields come from the
    // store. For a session not yet stored there is nothing to take.
    if (incomingRemote > storedRemote) {
        takeStored(DeviceViewGroup(), false);
    } else if (stored && storedRemote > incomingRemote) {
        // A writer that has not seen the newer remote run: the stored run
        // wins, but the entries only this writer holds (a turn the chat
        // added meanwhile) are kept after the stored ones instead of being
        // dropped while the save reports success.
        const QVariant ownMessages = record.value(QStringLiteral("messages"));
        // Both lists are taken from the incoming record first, because the next step overwrites
        // them in the merged one. Stored messages m1, m2 and own m1, m3 then give m1, m2, m3.
        const QVariant ownRecords = record.value(QStringLiteral("processRecords"));
        takeStored(RunGroup(), true);
        merged.insert(QStringLiteral("messages"),
                      KeepUnseen(storedCopy.value(QStringLiteral("messages")), ownMessages, QStringLiteral("messageID")));
        const QVariantList records = KeepUnseen(storedCopy.value(QStringLiteral("processRecords")), ownRecords, QStringLiteral("id"));
        // Avoids adding an empty processRecords list when neither side has entries and the stored
        // record lacks the key.
        if (!records.isEmpty() || storedCopy.contains(QStringLiteral("processRecords")))
            merged.insert(QStringLiteral("processRecords"), records);
    }

    merged.insert(QStringLiteral("schemaVersion"), 2);
    merged.insert(QStringLiteral("storageProjectID"), projectID);

    const double now = fw::TimeIntervalSince1970();
    bool changed = false;
    if (stored) {
        // The stored side is normalized before comparing, since the writer probably got its copy
        // from loadSession. Against the raw file, messages restored from a checkpoint would look
        // like new activity.
        const std::optional<QVariantMap> repaired = Normalize(storedCopy, projectID);
        const QVariant storedMessages =
            repaired ? repaired->value(QStringLiteral("messages")) : storedCopy.value(QStringLiteral("messages"));
        changed = ActivityMessages(storedMessages) != ActivityMessages(merged.value(QStringLiteral("messages")));
    }
    if (changed) {
        merged.insert(QStringLiteral("updatedAt"), now);
    } else {
        // Without new conversation content the time stays as it was: the stored one first, then
        // the record's updatedAt, then createdAt, and the current time as a last resort. Pinning
        // yesterday's session therefore does not make it the newest.
        QVariant when;
        for (const QVariant& candidate : {storedCopy.value(QStringLiteral("updatedAt")), record.value(QStringLiteral("updatedAt")),
                                          record.value(QStringLiteral("createdAt"))})
            if (fw::IsNumber(candidate)) {
                when = candidate;
                break;
            }
        merged.insert(QStringLiteral("updatedAt"), when.isValid() ? when : QVariant(now));
    }
    RemoveNeverStored(merged);

    fw::Error e;
    const QByteArray bytes = fw::JSON::write(merged, fw::JSON::None, &e);
    if (e) return fw::fail(error, e);
    // The limit applies to the serialized bytes and is tested before writing, so the stored record
    // survives an oversized save.
    if (bytes.size() > kSessionWriteLimit) return fw::fail(error, AIStoreError(QStringLiteral("会话已超过 32 MB，请新建会话")));
    if (!WriteBytes(bytes, path, error)) return false;
    // Written after the record so that its file time is not older, which summaries needs to accept
    // it. A failure here does not fail the save, because the summary can be rebuilt.
    WriteJSON(MakeSummary(merged, projectID), SummaryPath(projectID, sessionID));

    const quint64 resultRemote = Revision(merged.value(QStringLiteral("remoteRevision")));
    // Compares with the revision read before the merge. Stored 4 and incoming 5 posts a
    // notification; incoming 4 or 3 leaves the result at 4 and posts nothing.
    if (resultRemote > storedRemote) {
        QVariantMap info;
        info.insert(QStringLiteral("projectID"), projectID);
        info.insert(QStringLiteral("sessionID"), sessionID);
        info.insert(QStringLiteral("remoteRevision"), RevisionValue(resultRemote));
        // Posted later from the main queue, so observers are not called from inside this save
        // while it holds the store lock. The info map is captured by value and outlives the call.
        fw::DispatchQueue::main().async(
            [info] { fw::NotificationCenter::defaultCenter().post(HVAISessionRemoteDidChange, QVariant(), info); });
    }
    return true;
}

// Applies display settings to the stored record. The changes go into a copy, so one field of a
// wrong name or type rejects the whole set and nothing is saved.
bool HVAISessions::saveMetadata(const QVariantMap& changes, const QString& sessionID, const QString& projectID,
                                fw::Error* error) {
    static const QSet<QString>& stringKeys = *new QSet<QString>{
        QStringLiteral("title"),       QStringLiteral("projectName"), QStringLiteral("projectRoot"),
        QStringLiteral("associatedProjectID"), QStringLiteral("workspaceID"), QStringLiteral("draft"),
        QStringLiteral("draftText"),   QStringLiteral("mode"),        QStringLiteral("selectedModel")};
    static const QSet<QString>& numberKeys = *new QSet<QString>{QStringLiteral("pinned"), QStringLiteral("scrollOffset"),
                                             QStringLiteral("followBottom")};
    static const QSet<QString>& anyKeys = *new QSet<QString>{QStringLiteral("attachments"), QStringLiteral("pendingAttachments"),
                                          QStringLiteral("folds"), QStringLiteral("collapsed"),
                                          QStringLiteral("selectedConnection")};
    std::lock_guard<std::recursive_mutex> guard(StoreLock());
    // Since loadSession repairs an interrupted run, the save at the end also stores that repair
    // together with the changes.
    std::optional<QVariantMap> loaded = loadSession(sessionID, projectID);
    if (!loaded) return fw::fail(error, AIStoreError(QStringLiteral("会话已删除或不存在")));
    const bool association = changes.contains(QStringLiteral("associatedProjectID")) ||
                             changes.contains(QStringLiteral("workspaceID")) ||
                             changes.contains(QStringLiteral("projectRoot"));
    // The association fields must not change under a running task. Other settings, such as title
    // or pin, remain editable meanwhile.
    if (association && HVAISessionHasLiveRun(projectID, sessionID))
        return fw::fail(error, AIStoreError(QStringLiteral("请先结束当前任务再关联项目")));

    QVariantMap record = *loaded;
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        const QString& key = it.key();
        const QVariant& value = it.value();
        // A null value passes the type checks and removes the field, which is how a caller clears
        // a setting.
        const bool isNull = !value.isValid() || value.isNull();
        if (stringKeys.contains(key)) {
            if (!isNull && !fw::IsString(value)) return fw::fail(error, AIStoreError(QStringLiteral("会话文字字段格式有误")));
        } else if (numberKeys.contains(key)) {
            // Booleans are accepted beside numbers, so a flag such as pinned can arrive in either
            // form.
            if (!isNull && !fw::IsNumber(value) && !fw::IsBool(value))
                return fw::fail(error, AIStoreError(QStringLiteral("会话状态字段格式有误")));
        } else if (!anyKeys.contains(key)) {
            return fw::fail(error, AIStoreError(QStringLiteral("此字段不属于会话显示设置")));
        }
        if (isNull) record.remove(key);
        else record.insert(key, value);
    }
    // One above the loaded revision, for example 4 to 5, so save sees no newer stored metadata and
    // keeps these changes. A writer still holding 4 will later take the stored metadata instead of
    // undoing them.
    record.insert(QStringLiteral("metadataRevision"),
                  RevisionValue(Revision(loaded->value(QStringLiteral("metadataRevision"))) + 1));
    return save(record, projectID, error);
}

}  // namespace hvai
