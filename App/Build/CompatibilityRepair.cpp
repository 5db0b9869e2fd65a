/*
 * Writes a repair plan into the project, takes the latest one back, and keeps a record of the
 * diagnostics before and after each repair. The functions share no state in memory, only files
 * under the project root. FWKRecordRepairContext stores the diagnostics first;
 * FWKApplyCompatibilityPlan saves a backup, changes the files and adds a history record that waits
 * for a rebuild; FWKRecordRebuildDiagnostics completes that record from a newer build.
 * FWKUndoCompatibilityRepair runs the backup with both texts swapped through the same checked
 * write. A failed apply tries to put files and backup back.
 */
#include "App/Build/CompatibilityRepair.h"

#include "App/Build/CompatibilityRules.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QStringDecoder>

#include <optional>

namespace fw::build {

namespace {

// Holds the plan of the latest apply as JSON, with the old and new text of each file. Each apply
// overwrites it, so undo reaches back one repair only.
const QString kBackup = QStringLiteral(".tessary-repair-backup.json");
const QString kHistory = QStringLiteral(".tessary-repair-history");
const QString kContext = QStringLiteral(".tessary-repair-context.json");
// Present while a history record may still wait for a rebuild; FWKRecordRebuildDiagnostics returns
// at once without it.
const QString kPending = QStringLiteral(".tessary-repair-pending");
// Names the history record of the latest apply, so that undo can mark it.
const QString kLast = QStringLiteral(".tessary-repair-last");

bool repairError(Error* error, const QString& message) {
    return fail(error, kCompatibilityRepairDomain, 1, message);
}

std::optional<QString> readText(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    Error e;
    const QByteArray bytes = Files::readFile(path, &e, -1, true);
    if (!e.isNull()) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// A missing file, unreadable JSON and a value that is not an object all give an empty map, just
// like an empty object does.
QVariantMap readObject(const QString& path) {
    if (path.isEmpty()) return {};
    const QVariant v = JSON::read(Files::readFile(path, nullptr, -1, true));
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

bool writePretty(const QString& path, const QVariantMap& record) {
    Error e;
    const QByteArray bytes = JSON::write(record, JSON::Pretty, &e);
    return e.isNull() && !path.isEmpty() && Files::writeAtomically(path, bytes);
}

// Writes each entry's earlier text back to its file; returns the project
// paths of the files that could not be put back (they keep the new text).
QStringList putBack(const QString& root, const QVariantList& entries) {
    // A failed write does not end the loop: the remaining files are still put back, and each
    // failure is reported by name.
    QStringList left;
    for (const QVariant& v : entries) {
        const QVariantMap entry = Dict(v);
        const QString file = Str(entry, QStringLiteral("file"));
        if (!Files::writeAtomically(FWKRepairPath(root, file), Str(entry, QStringLiteral("before")).toUtf8()))
            left << file;
    }
    return left;
}

// The error of a failed write, telling also which files the put-back left
// changed: the project is then not as it was before.
Error withUnrestored(Error e, const QStringList& left) {
    if (!left.isEmpty())
        e.message += QStringLiteral("\n回滚未完成，以下文件未能恢复原状：%1。请检查这些文件后重新构建。")
                         .arg(left.join(QStringLiteral("、")));
    return e;
}

// Checks every entry first, then writes them in order; a failed write
// puts back the files already written.
bool writeTransaction(const QString& root, const QVariantList& entries, Error* error) {
    // All entries are checked before the first write. If the second of three files has changed,
    // the first is not touched either. A file that is missing or not valid UTF-8 counts as
    // changed.
    for (const QVariant& v : entries) {
        const QVariantMap entry = Dict(v);
        const QVariantMap pre = Dict(entry, QStringLiteral("preconditions"));
        for (auto it = pre.begin(); it != pre.end(); ++it) {
            const std::optional<QString> now = readText(FWKRepairPath(root, it.key()));
            if (!now || *now != Str(it.value()))
                return repairError(error, QStringLiteral("相关源码或依赖已改变，请重新构建后生成修复。"));
        }
        const std::optional<QString> now = readText(FWKRepairPath(root, Str(entry, QStringLiteral("file"))));
        if (!now || *now != Str(entry, QStringLiteral("before")))
            return repairError(error, QStringLiteral("文件已改变或路径无效，请重新构建后生成修复预览。"));
    }
    // Holds only the entries whose write succeeded, so a rollback does not touch the failed file
    // or those after it.
    QVariantList written;
    for (const QVariant& v : entries) {
        const QVariantMap entry = Dict(v);
        const QString path = FWKRepairPath(root, Str(entry, QStringLiteral("file")));
        Error e;
        if (!Files::writeAtomically(path, Str(entry, QStringLiteral("after")).toUtf8(), &e)) {
            if (error) *error = withUnrestored(e, putBack(root, written));
            return false;
        }
        written.append(entry);
    }
    return true;
}

// An empty optional means that there was no backup before, so the new one is deleted rather than
// replaced.
void restoreBackup(const QString& backupPath, const std::optional<QByteArray>& old) {
    if (old) Files::writeAtomically(backupPath, *old);
    else QFile::remove(backupPath);
}

}  // namespace

bool FWKRecordRepairContext(const QString& root, const QVariantList& diagnostics, const QString& log, Error* error) {
    const QString path = FWKRepairPath(root, kContext);
    if (path.isEmpty()) return repairError(error, QStringLiteral("备份路径无效。"));
    // Apply copies this object into its history record as "beforeDiagnostics", so it must be
    // stored before the plan is applied. Each call replaces the previous context.
    const QVariantMap context{{QStringLiteral("diagnostics"), diagnostics},
                              {QStringLiteral("log"), log},
                              {QStringLiteral("recorded"), TimeIntervalSince1970()}};
    Error e;
    const QByteArray bytes = JSON::write(context, JSON::None, &e);
    if (!e.isNull()) {
        if (error) *error = e;
        return false;
    }
    return Files::writeAtomically(path, bytes, error);
}

bool FWKApplyCompatibilityPlan(const QString& root, const QVariantList& plan, Error* error) {
    if (plan.isEmpty()) return repairError(error, QStringLiteral("没有可应用的修复。"));
    const QString backupPath = FWKRepairPath(root, kBackup);
    if (backupPath.isEmpty()) return repairError(error, QStringLiteral("备份路径无效。"));
    // Kept as raw bytes, so that a failed apply can bring back the backup of the repair before it,
    // which then can still be undone.
    std::optional<QByteArray> oldBackup;
    if (Files::isRegularFile(backupPath)) oldBackup = Files::readFile(backupPath);

    Error e;
    const QByteArray backup = JSON::write(plan, JSON::None, &e);
    // The backup is written before any project file changes, so the old texts are already on disk
    // when the first file is replaced.
    if (!e.isNull() || !Files::writeAtomically(backupPath, backup, &e)) {
        if (error) *error = e;
        return false;
    }
    // The transaction has already rolled back its own files at this point; only the backup file is
    // left to restore.
    if (!writeTransaction(root, plan, error)) {
        restoreBackup(backupPath, oldBackup);
        return false;
    }

    const QString historyFolder = FWKRepairPath(root, kHistory);
    const QString id = UUID::string();
    Error stepError;
    bool done = false;
    if (!historyFolder.isEmpty() && Files::createDirectories(historyFolder, &stepError)) {
        const QVariantMap record{{QStringLiteral("id"), id},
                                 {QStringLiteral("created"), TimeIntervalSince1970()},
                                 {QStringLiteral("changes"), plan},
                                 {QStringLiteral("beforeDiagnostics"), readObject(FWKRepairPath(root, kContext))},
                                 {QStringLiteral("state"), QStringLiteral("awaiting-rebuild")}};
        const QByteArray bytes = JSON::write(record, JSON::Pretty, &stepError);
        // The chain stops at the first failure. The record is written before the two files that
        // name its id, so neither points to a record that was not written.
        if (stepError.isNull() &&
            Files::writeAtomically(historyFolder + QLatin1Char('/') + id + QStringLiteral(".json"), bytes, &stepError) &&
            Files::writeAtomically(FWKRepairPath(root, kPending), id.toUtf8(), &stepError) &&
            Files::writeAtomically(FWKRepairPath(root, kLast), id.toUtf8(), &stepError))
            done = true;
    } else if (historyFolder.isEmpty()) {
        repairError(&stepError, QStringLiteral("备份路径无效。"));
    }
    if (done) return true;
    // All project files were written by now, so the whole plan is put back, not just a part. A
    // repair without its history record is not kept.
    const QStringList left = putBack(root, plan);
    restoreBackup(backupPath, oldBackup);
    if (error) *error = withUnrestored(stepError, left);
    return false;
}

bool FWKUndoCompatibilityRepair(const QString& root, Error* error) {
    const QString backupPath = FWKRepairPath(root, kBackup);
    const QVariant parsed = backupPath.isEmpty() ? QVariant() : JSON::read(Files::readFile(backupPath));
    if (parsed.typeId() != QMetaType::QVariantList || parsed.toList().isEmpty())
        return repairError(error, QStringLiteral("暂无上次修复备份。"));
    QVariantList reversed;
    for (const QVariant& v : parsed.toList()) {
        if (v.typeId() != QMetaType::QVariantMap) return repairError(error, QStringLiteral("备份格式有误。"));
        const QVariantMap element = v.toMap();
        if (!IsString(element.value(QStringLiteral("before"))) || !IsString(element.value(QStringLiteral("after"))))
            return repairError(error, QStringLiteral("备份格式有误。"));
        // Swapping the texts turns the undo into an ordinary transaction: it first checks that
        // each file still holds the repaired text. One later change in any of these files makes
        // the undo fail with nothing written.
        reversed.append(QVariantMap{{QStringLiteral("file"), Str(element, QStringLiteral("file"))},
                                    {QStringLiteral("before"), Str(element, QStringLiteral("after"))},
                                    {QStringLiteral("after"), Str(element, QStringLiteral("before"))}});
    }
    if (!writeTransaction(root, reversed, error)) return false;
    // Removed only after the undo succeeded, so a failed one can be tried again, while a second
    // undo finds no backup.
    QFile::remove(backupPath);
    // The files are restored by now. What follows only updates the history, and a failure there
    // does not change the result.
    const QString last = readText(FWKRepairPath(root, kLast)).value_or(QString());
    if (!last.isEmpty()) {
        const QString recordPath = FWKRepairPath(root, kHistory + QLatin1Char('/') + last + QStringLiteral(".json"));
        QVariantMap record = readObject(recordPath);
        // readObject gives an empty map both for an empty object and for no object, so the file is
        // parsed again to tell them apart; only a real object is updated.
        if (!record.isEmpty() || (!recordPath.isEmpty() && JSON::read(Files::readFile(recordPath)).typeId() == QMetaType::QVariantMap)) {
            record[QStringLiteral("state")] = QStringLiteral("undone");
            record[QStringLiteral("undoneAt")] = TimeIntervalSince1970();
            writePretty(recordPath, record);
        }
    }
    return true;
}

void FWKRecordRebuildDiagnostics(const QString& root, const QString& buildFolder, const QVariantList& diagnostics) {
    const QString pending = FWKRepairPath(root, kPending);
    if (pending.isEmpty() || !Files::exists(pending)) return;
    Files::WalkEntry report;
    // The time of the report shows whether this build ran after the repair. Without a report, no
    // record is completed.
    const bool haveTime = Files::attributesOfItem(buildFolder + QStringLiteral("/report.json"), &report);
    const QString historyFolder = FWKRepairPath(root, kHistory);
    bool keepMarker = false;
    const QStringList names = historyFolder.isEmpty() ? QStringList() : QDir(historyFolder).entryList(QDir::Files);
    for (const QString& name : names) {
        const QString path = historyFolder + QLatin1Char('/') + name;
        QVariantMap record = readObject(path);
        if (Str(record, QStringLiteral("state")) != QLatin1String("awaiting-rebuild")) continue;
        // A record created at 1000 is not completed by a report from 990, which describes the code
        // before the repair; one from 1010 is accepted. The marker then stays for a later build.
        if (!haveTime || report.modified < Num(record, QStringLiteral("created"))) {
            keepMarker = true;
            continue;
        }
        const QVariant reportValue = JSON::read(Files::readFile(buildFolder + QStringLiteral("/report.json")));
        record[QStringLiteral("afterDiagnostics")] = QVariantMap{
            {QStringLiteral("diagnostics"), diagnostics},
            {QStringLiteral("log"), readText(buildFolder + QStringLiteral("/build.log")).value_or(QString())},
            {QStringLiteral("report"), reportValue.typeId() == QMetaType::QVariantMap ? reportValue.toMap() : QVariantMap()},
            {QStringLiteral("build"), QFileInfo(buildFolder).fileName()},
            {QStringLiteral("recorded"), TimeIntervalSince1970()},
        };
        record[QStringLiteral("state")] = QStringLiteral("rebuilt");
        // If this write fails, the marker stays, so the next call tries the record again.
        if (!writePretty(path, record)) keepMarker = true;
    }
    // Reached without a waiting record, the marker goes, even if the history folder was empty.
    if (!keepMarker) QFile::remove(pending);
}

}  // namespace fw::build
