/*
 * Carries a restore from an inspected backup to live data in two steps that share the folder
 * LumbraRestore. Scheduling copies the backup's tree into a stage named by a UUID and then writes
 * pending.json, which names that stage. Applying follows the marker, checks the manifest, files
 * and secrets, and only then changes files, preferences and keychain items, in that order. Before
 * the first change it saves the old state and a journal in the stage, and a failure during the
 * changes puts that state back. Deleting pending.json ends the restore; cancelling deletes the
 * stage and the marker instead.
 */
#include "App/Backup/LBBackupRestore.h"

#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

const QString kGrantPrefix = QStringLiteral("Library/Application Support/HolvaneAI/DirectoryGrants/");

QString Join(const QString& a, const QString& b) { return a.endsWith('/') ? a + b : a + QLatin1Char('/') + b; }

// Copies a regular file to a new file with the source's permission bits
// (the staged copies are 0600; a live file and its rollback copy keep
// theirs), following no link.
bool CopyFile(const QString& from, const QString& to, fw::Error* error) {
    const int in = fw::Files::openNoFollow(from, O_RDONLY);
    // The type is read from the open descriptor, so the check concerns the very file that is
    // copied. The error code is taken before close(), which may change errno.
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = in < 0 ? errno : EINVAL;
        if (in >= 0) close(in);
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法读取“%1”。").arg(QFileInfo(from).fileName()));
    }
    // O_EXCL makes an existing destination an error, so callers remove an old copy first. fchmod
    // sets the bits exactly, since the mode given to open is cut by the umask; 0777 drops set-id
    // and sticky bits.
    const int out = fw::Files::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0 || fchmod(out, st.st_mode & 0777) != 0) {
        const int e = errno;
        close(in);
        // Unlink only when the open succeeded: otherwise the file at that path is not ours to
        // delete.
        if (out >= 0) {
            close(out);
            unlink(to.toUtf8().constData());
        }
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法写入“%1”。").arg(QFileInfo(to).fileName()));
    }
    int e = fw::Files::copyDescriptor(in, out);
    bool ok = e == 0;
    close(in);
    // A late write error can show up only at close, so it fails the copy too, unless an earlier
    // error is already being reported.
    if (close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) unlink(to.toUtf8().constData());
    return ok || fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法复制“%1”。").arg(QFileInfo(from).fileName()));
}

// Copies a folder tree (folders 0700, files 0600); links are not copied.
bool CopyTree(const QString& from, const QString& to, fw::Error* error) {
    if (!lb::Mkdir(to, error)) return false;
    bool ok = true;
    fw::Error walkError;
    // The root entry has an empty relative path and was created above. CopyFile makes no parent
    // folders, so the walk has to deliver a folder before its contents. A failed step has filled
    // in the error and stops the walk.
    const bool walked = fw::Files::walk(from, [&](const fw::Files::WalkEntry& e) {
        if (e.relativePath.isEmpty()) return fw::Files::WalkAction::Continue;
        const QString target = Join(to, e.relativePath);
        if (e.isDirectory) ok = lb::Mkdir(target, error);
        else if (e.isRegularFile) ok = CopyFile(e.path, target, error);
        return ok ? fw::Files::WalkAction::Continue : fw::Files::WalkAction::Stop;
    }, &walkError);
    // A tree that is gone, or a folder of it that cannot be listed, would
    // leave a stage without those files, and the restore would only fail
    // at the next launch.
    if (ok && !walked) return fw::fail(error, walkError);
    return ok;
}

// One file to restore. The relative path is the same under the stage, the home folder and the
// rollback folder. record() leaves out the mode, which a retry takes from the manifest again.
struct Entry {
    QString relative, target, source, category;
    bool existed = false;
    int mode = 0600;  // the file's permission bits in the backup (older backups: 0600)
    QVariantMap record() const {
        return {{"relative", relative}, {"target", target}, {"source", source}, {"existed", existed ? 1 : 0}, {"category", category}};
    }
};

// A keychain item as it was before the restore wrote it. No data means that the item did not
// exist, so undoing deletes it; an empty value is still a value.
struct KeychainBefore {
    QString service, account;
    std::optional<QByteArray> data;
};

}  // namespace

namespace lb {

QString Support(const QString& home) { return Join(home, QStringLiteral("Library/Application Support")); }

// Moves absolute paths from the source device's home to this one, through nested lists and map
// values; map keys stay. With source home /a/old and home /b/new, "/a/old/Documents/x" becomes
// "/b/new/Documents/x". "/a/older/x" stays, because the slash after the home must match, and so
// does a path in the middle of a text. An empty source home changes nothing; otherwise it would
// match every string that begins with a slash.
QVariant Rebase(const QVariant& value, const QString& sourceHome, const QString& home) {
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString s = value.toString();
        if (!sourceHome.isEmpty() && s.startsWith(sourceHome + QLatin1Char('/'))) return home + s.mid(sourceHome.size());
        return value;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant& v : value.toList()) out << Rebase(v, sourceHome, home);
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) out.insert(it.key(), Rebase(it.value(), sourceHome, home));
        return out;
    }
    default:
        return value;
    }
}

}  // namespace lb

bool LBBackupSchedule(const QString& home, const QVariantMap& inspection, const QStringList& categories,
                      fw::Error* error) {
    if (categories.isEmpty()) return lb::Fail(error, QStringLiteral("请选择恢复分类。"));
    const QVariantList inBackup = fw::Dict(inspection.value("manifest")).value("categories").toList();
    QStringList chosen;
    for (const QString& c : categories) {
        // A category must be known and listed in the backup's manifest. Repeated ones are dropped,
        // so pending.json names each once.
        if (!lb::Known(c) || !inBackup.contains(c)) return lb::Fail(error, QStringLiteral("该分类不在备份中。"));
        if (!chosen.contains(c)) chosen << c;
    }
    const QString area = Join(lb::Support(home), "LumbraRestore");
    if (fw::Files::exists(Join(area, "pending.json")))
        return lb::Fail(error, QStringLiteral("已有待恢复任务，请重启完成后再操作。"));
    if (!lb::Mkdir(area, error)) return false;
    const QString stageName = fw::UUID::string();
    const QString stage = Join(area, stageName);
    // The whole tree is staged, whatever was chosen; the choice takes effect when the restore is
    // applied. The marker is written after the copy, so a stop during the copy leaves nothing
    // scheduled.
    if (!CopyTree(fw::Str(inspection, "tree"), stage, error)) return false;
    if (!lb::WriteJSON(QVariantMap{{"stage", stageName}, {"categories", QVariant(chosen).toList()}}, Join(area, "pending.json"), error)) {
        fw::Files::removeRecursively(stage);
        return false;
    }
    return true;
}

bool LBBackupCancelPending(const QString& givenHome, fw::Error* error) {
    const QString home = fw::Files::resolvingSymlinksInPath(givenHome);
    const QString area = Join(lb::Support(home), "LumbraRestore");
    const QString pendingPath = Join(area, "pending.json");
    // A missing or damaged pending.json gives no stage name here. Then only the marker is removed,
    // so a damaged schedule can still be cancelled.
    const QVariant stage = fw::Dict(lb::JSON(pendingPath).value_or(QVariant())).value("stage");
    // The stage holds the backup's decrypted files (and its secrets): it
    // goes first, then the marker, so a stop half-way still cancels.
    if (stage.typeId() == QMetaType::QString && fw::UUID::isValid(stage.toString()) &&
        !fw::Files::removeRecursively(Join(area, stage.toString()), error))
        return false;
    // A marker that is already gone counts as success, so cancelling twice, or with nothing
    // scheduled, returns true.
    if (unlink(pendingPath.toUtf8().constData()) != 0 && errno != ENOENT) {
        const int e = errno;
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法删除恢复安排。"));
    }
    return true;
}

namespace backup {

// Can run again on the same stage after a stop or a failure: planning is repeated from the
// manifest, while the old state comes from the first attempt's journal.
bool LBBackupApplyPending(const QString& givenHome, fw::Error* error) {
    // The journal stores full target and source paths, and a retry compares them as strings, so
    // the home must be spelled the same way at each launch.
    const QString home = fw::Files::resolvingSymlinksInPath(givenHome);
    const QString area = Join(lb::Support(home), "LumbraRestore");
    const QString pendingPath = Join(area, "pending.json");

    // Finding the restore.
    const std::optional<QVariant> pendingRead = lb::JSON(pendingPath);
    // No marker is the normal launch and succeeds. A marker that exists but cannot be read as a
    // map is an error, reported before anything is touched.
    if (!pendingRead || pendingRead->typeId() != QMetaType::QVariantMap) {
        if (fw::Files::exists(pendingPath)) return lb::Fail(error, QStringLiteral("恢复安排已损坏，未修改数据。"));
        return true;
    }
    const QVariantMap pending = pendingRead->toMap();
    const QVariant stageValue = pending.value("stage");
    // Only a UUID is accepted as the stage name, so the value cannot carry separators or dots that
    // lead out of the restore folder.
    if (stageValue.typeId() != QMetaType::QString || !fw::UUID::isValid(stageValue.toString()))
        return lb::Fail(error, QStringLiteral("恢复路径不合法。"));
    const QString stageName = stageValue.toString();
    const QString stage = Join(area, stageName);
    const std::optional<QVariant> manifestRead = lb::JSON(Join(stage, "manifest.json"));
    const QVariantMap manifest = manifestRead ? fw::Dict(*manifestRead) : QVariantMap();
    if (!manifestRead || fw::Str(manifest, "format") != QLatin1String("lumbrabak/1") ||
        manifest.value("files").typeId() != QMetaType::QVariantList ||
        pending.value("categories").typeId() != QMetaType::QVariantList)
        return lb::Fail(error, QStringLiteral("恢复清单损坏。"));
    QStringList chosen;
    const QVariantList inManifest = manifest.value("categories").toList();
    for (const QVariant& c : pending.value("categories").toList()) {
        if (!lb::Known(c) || !inManifest.contains(c)) return lb::Fail(error, QStringLiteral("恢复分类不合法。"));
        if (!chosen.contains(c.toString())) chosen << c.toString();
    }
    const QString sourceHome = fw::Str(manifest, "sourceHome");

    // Planning.
    const QString rollback = Join(stage, "rollback");
    if (!lb::Mkdir(rollback, error)) return false;
    fw::Defaults& defaults = fw::Defaults::standard();
    const QVariantMap before = defaults.dictionaryRepresentation();
    QList<Entry> journal;
    QVariantMap preferences;
    for (const QVariant& v : manifest.value("files").toList()) {
        const QVariantMap f = fw::Dict(v);
        const QString category = fw::Str(f, "category");
        const QString path = fw::Str(f, "path");
        // Files of categories that were not chosen are skipped before the checks, so a damaged one
        // among them does not stop the restore.
        if (!chosen.contains(category)) continue;
        if (!lb::Allowed(category, path)) return lb::Fail(error, QStringLiteral("恢复文件越界。"));
        const QString source = Join(stage, path);
        // The digest is compared with the manifest again at launch, since the stage has been lying
        // on disk since it was scheduled. A mismatch ends the restore while live data is still
        // unchanged.
        if (!lb::Plain(source) || lb::Digest(source) != fw::Str(f, "sha256"))
            return lb::Fail(error, QStringLiteral("恢复暂存文件校验失败。"));
        // Preference files are not copied to the home folder. Their keys are gathered into one
        // map, set after the files, and each key must belong to the category its file is listed
        // under.
        if (path.startsWith(QLatin1String("preferences/"))) {
            const std::optional<QVariant> read = lb::JSON(source);
            if (!read || read->typeId() != QMetaType::QVariantMap) return lb::Fail(error, QStringLiteral("偏好设置格式错误。"));
            const QVariantMap values = read->toMap();
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (lb::PreferenceCategory(it.key()) != category) return lb::Fail(error, QStringLiteral("偏好设置不在允许范围。"));
                preferences.insert(it.key(), lb::Rebase(it.value(), sourceHome, home));
            }
            continue;
        }
        const QString target = Join(home, path);
        if (!lb::Plain(target)) return lb::Fail(error, QStringLiteral("目标包含链接，未恢复数据。"));
        fw::Files::WalkEntry attributes;
        const bool exists = fw::Files::attributesOfItem(target, &attributes);
        // A folder in the file's place is refused while planning: a file cannot be renamed over
        // it, and rollBack would delete it with all its contents.
        if (exists && !attributes.isRegularFile) return lb::Fail(error, QStringLiteral("恢复目标不是普通文件。"));
        const QVariant mode = f.value("mode");
        // A missing mode or one stored as text gives 0600. Otherwise only the permission bits
        // count: 33188 is octal 100644 and becomes 0644.
        journal << Entry{path, target, source, category, exists,
                         mode.canConvert<int>() && mode.typeId() != QMetaType::QString ? (mode.toInt() & 0777) : 0600};
    }

    // Journal and rollback copies.
    const QString journalPath = Join(stage, "journal.json");
    const QString defaultsBeforePath = Join(stage, "defaults-before.json");
    const std::optional<QVariant> earlier = lb::JSON(journalPath);
    // What rollBack works from: this launch's plan on the first attempt, the journal's entries on
    // a retry.
    QList<Entry> inUse = journal;
    if (!earlier) {
        for (const Entry& e : journal) {
            if (!e.existed) continue;
            const QString copy = Join(rollback, e.relative);
            // An attempt that stopped before its journal was written may have left a copy here,
            // and CopyFile refuses an existing destination.
            fw::Files::removeRecursively(copy);
            if (!lb::Mkdir(QFileInfo(copy).path(), error) || !CopyFile(e.target, copy, error)) return false;
        }
        QVariantMap previous;
        // Only the keys about to be set are saved. A key without a value is saved as null, which
        // tells rollBack to remove it.
        for (auto it = preferences.begin(); it != preferences.end(); ++it)
            previous.insert(it.key(), before.contains(it.key()) ? before.value(it.key()) : QVariant::fromValue(nullptr));
        QVariantList records;
        for (const Entry& e : journal) records << e.record();
        // The journal is written last: once it exists, the rollback copies and the old preferences
        // are complete, and a retry will not make them again from half-restored data.
        if (!lb::WriteJSON(previous, defaultsBeforePath, error) || !lb::WriteJSON(records, journalPath, error)) return false;
    } else {
        const QVariantList old = earlier->toList();
        if (earlier->typeId() != QMetaType::QVariantList || old.size() != journal.size())
            return lb::Fail(error, QStringLiteral("恢复日志损坏。"));
        inUse.clear();
        QSet<QString> named;
        for (const QVariant& v : old) {
            if (v.typeId() != QMetaType::QVariantMap) return lb::Fail(error, QStringLiteral("恢复日志损坏。"));
            const QVariantMap m = v.toMap();
            const QVariant relative = m.value("relative");
            const Entry* match = nullptr;
            for (const Entry& e : journal)
                if (relative.typeId() == QMetaType::QString && e.relative == relative.toString()) match = &e;
            const QVariant existed = m.value("existed");
            const bool numeric = existed.typeId() != QMetaType::Bool && existed.typeId() != QMetaType::QString &&
                                 existed.canConvert<double>();
            // Each record must agree with a planned entry, and no entry may be named twice.
            // Together with the equal sizes this means that every planned entry is covered: for a
            // plan of A and B, a journal of A and A fails at the second A.
            if (!match || named.contains(match->relative) || fw::Str(m, "target") != match->target ||
                fw::Str(m, "source") != match->source || fw::Str(m, "category") != match->category || !numeric)
                return lb::Fail(error, QStringLiteral("恢复日志路径不合法。"));
            named.insert(match->relative);
            Entry e = *match;
            // The journal decides whether the file existed, not the disk. If a file was absent,
            // the first attempt put it in place and the app then stopped, the disk now shows it,
            // but rolling back must still delete it.
            e.existed = existed.toDouble() != 0;
            if (e.existed) {
                const QString copy = Join(rollback, e.relative);
                if (!lb::Plain(copy) || !fw::Files::isRegularFile(copy)) return lb::Fail(error, QStringLiteral("恢复原始副本缺失。"));
            }
            inUse << e;
        }
        const std::optional<QVariant> previous = lb::JSON(defaultsBeforePath);
        if (!previous || previous->typeId() != QMetaType::QVariantMap) return lb::Fail(error, QStringLiteral("恢复偏好副本缺失。"));
        for (const QString& key : previous->toMap().keys())
            if (!preferences.contains(key)) return lb::Fail(error, QStringLiteral("恢复偏好副本无效。"));
    }

    // Secrets.
    QVariantList secretItems;
    if (fw::Flag(manifest, "includesSecrets")) {
        const QString secretsPath = Join(stage, "secrets.json");
        if (lb::Digest(secretsPath) != fw::Str(manifest, "secretsSHA256"))
            return lb::Fail(error, QStringLiteral("恢复密钥暂存校验失败。"));
        const std::optional<QVariant> read = lb::JSON(secretsPath);
        if (!read || read->typeId() != QMetaType::QVariantList) return lb::Fail(error, QStringLiteral("密钥备份格式错误。"));
        secretItems = read->toList();
    }
    // Every item is checked, even those of categories not chosen, before live data changes. The
    // service must be a listed one and carry the category it belongs to. Strict Base64 decoding
    // here lets the later write decode without checking.
    for (const QVariant& v : secretItems) {
        const QVariantMap item = fw::Dict(v);
        const QVariant account = item.value("account");
        const QVariant data = item.value("data");
        const auto decoded = data.typeId() == QMetaType::QString
                                 ? QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors)
                                 : QByteArray::FromBase64Result{};
        if (v.typeId() != QMetaType::QVariantMap || !lb::SecretServices().contains(fw::Str(item, "service")) ||
            lb::SecretServices().value(fw::Str(item, "service")) != fw::Str(item, "category") ||
            account.typeId() != QMetaType::QString || data.typeId() != QMetaType::QString || !decoded)
            return lb::Fail(error, QStringLiteral("密钥条目无效。"));
    }

    // From here a failure rolls every change back.
    QList<KeychainBefore> keychain;
    fw::SecretStore& store = fw::SecretStore::standard();
    // Puts files, preferences and keychain items back, then passes on the failure and returns
    // false, so callers can return its result. It handles all entries, not just those replaced so
    // far, since an earlier attempt that stopped may have replaced any of them. pending.json
    // stays, so the next launch tries again.
    const auto rollBack = [&](const fw::Error& failure) {
        for (const Entry& e : inUse) {
            if (!lb::Safe(e.relative)) continue;
            const QString target = Join(home, e.relative);
            // The target has to go first because CopyFile needs a free path; for a file that did
            // not exist before, the removal is the whole undo.
            fw::Files::removeRecursively(target);
            if (e.existed) CopyFile(Join(rollback, e.relative), target, nullptr);
        }
        const QVariantMap previous = fw::Dict(lb::JSON(defaultsBeforePath).value_or(QVariant()));
        for (auto it = preferences.begin(); it != preferences.end(); ++it) {
            const QVariant old = previous.value(it.key());
            if (old.isValid() && !old.isNull()) defaults.set(it.key(), old);
            else defaults.remove(it.key());
        }
        for (const KeychainBefore& k : keychain) {
            if (!k.data) store.remove(k.service, k.account);
            else store.update(k.service, k.account, *k.data);
        }
        if (error) *error = failure;
        return false;
    };

    // Directory grants come last: they record the identity of a folder under Documents, which the
    // files restored before them may have just created.
    QList<Entry> ordered;
    for (const Entry& e : journal)
        if (!e.relative.startsWith(kGrantPrefix)) ordered << e;
    for (const Entry& e : journal)
        if (e.relative.startsWith(kGrantPrefix)) ordered << e;
    for (const Entry& e : ordered) {
        // The new content is prepared beside the target, so the final rename stays within one
        // folder and replaces the file in one step. A leftover from a stopped attempt is removed
        // first.
        const QString temp = e.target + QStringLiteral(".restore-") + stageName;
        fw::Files::removeRecursively(temp);
        fw::Error step;
        if (!lb::Mkdir(QFileInfo(e.target).path(), &step) || !CopyFile(e.source, temp, &step)) return rollBack(step);
        // Chat files can hold absolute paths of the source device, so they are rewritten for this
        // home. One that does not parse as JSON is restored unchanged.
        if (e.category == QLatin1String("chats") && QFileInfo(e.target).suffix() == QLatin1String("json")) {
            if (const std::optional<QVariant> chat = lb::JSON(temp)) {
                const QByteArray json = fw::JSON::write(lb::Rebase(*chat, sourceHome, home), fw::JSON::FragmentsAllowed, &step);
                if (json.isEmpty() || !fw::Files::writeAtomically(temp, json, &step, 0600)) return rollBack(step);
            }
        }
        if (e.relative.startsWith(kGrantPrefix)) {
            QVariantMap grant = fw::Dict(fw::PlistReadFile(temp));
            const QVariant relative = grant.value("documentsRelative");
            // The granted path goes through the same rule as a restored file: "notes" is checked
            // as "Documents/notes" in the category "files".
            if (relative.typeId() != QMetaType::QString ||
                !lb::Allowed("files", QStringLiteral("Documents/") + relative.toString()))
                return rollBack(lb::Failure(QStringLiteral("内部附件授权无效。")));
            const QString granted = Join(Join(home, "Documents"), relative.toString());
            fw::Files::WalkEntry folder;
            // A grant whose folder is not here is left out, and the restore goes on; whatever is
            // at the target stays as it was.
            if (!lb::Plain(granted) || !fw::Files::attributesOfItem(granted, &folder) || !folder.isDirectory) {
                fw::Files::removeRecursively(temp);
                continue;
            }
            // Inode and device numbers hold only for one file system, so the ones from the source
            // device are replaced with those of the folder found here.
            grant.insert("fileNumber", qlonglong(folder.inode));
            grant.insert("deviceNumber", qlonglong(folder.device));
            // The creation time of the folder on the source device names another folder.
            grant.remove("birthTime");
            if (const auto born = fw::Files::birthTime(granted)) grant.insert("birthTime", *born);
            const QByteArray plist = fw::PlistWrite(grant, fw::PlistFormat::Binary, &step);
            if (plist.isEmpty() || !fw::Files::writeAtomically(temp, plist, &step, 0600)) return rollBack(step);
        }
        // The mode is set before the rename, so the file never appears at its target with the
        // temporary bits.
        if (chmod(temp.toUtf8().constData(), mode_t(e.mode)) != 0 ||
            std::rename(temp.toUtf8().constData(), e.target.toUtf8().constData()) != 0)
            return rollBack(lb::Failure(QStringLiteral("恢复文件替换失败。")));
    }

    // A value the defaults file could not take would be gone at the next
    // launch, while the finished restore would never be tried again.
    for (auto it = preferences.begin(); it != preferences.end(); ++it) {
        fw::Error step;
        if (!defaults.set(it.key(), it.value(), &step)) return rollBack(step);
    }

    for (const QVariant& v : secretItems) {
        const QVariantMap item = v.toMap();
        if (!chosen.contains(fw::Str(item, "category"))) continue;
        const QString service = fw::Str(item, "service"), account = fw::Str(item, "account");
        QByteArray existing;
        const int found = store.copy(service, account, &existing);
        // With any other status the old value is unknown and could not be put back, so the restore
        // stops before writing this item.
        if (found != fw::errSecSuccess && found != fw::errSecItemNotFound)
            return rollBack(lb::Failure(QStringLiteral("钥匙串不可用，恢复已回滚。")));
        // Recorded before the write, so that rollBack also covers an item whose own write fails.
        keychain << KeychainBefore{service, account, found == fw::errSecSuccess ? std::optional<QByteArray>(existing) : std::nullopt};
        const QByteArray data = QByteArray::fromBase64(fw::Str(item, "data").toLatin1());
        int status = store.update(service, account, data);
        if (status == fw::errSecItemNotFound) status = store.add(service, account, data, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        if (status != fw::errSecSuccess) return rollBack(lb::Failure(QStringLiteral("密钥恢复失败，原数据已保留。")));
    }

    // Commit. Every set above was written through to the defaults file.
    if (unlink(pendingPath.toUtf8().constData()) != 0) {
        const int e = errno;
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法删除恢复安排。"));
    }
    // The restore is already committed, so a failure to write this record is ignored. It names the
    // rollback folder, which stays in the stage.
    lb::WriteJSON(QVariantMap{{"restoredAt", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
                              {"categories", QVariant(chosen).toList()},
                              {"rollback", rollback}},
                  Join(area, "last-restore.json"), nullptr);
    // Clears the staged copies of all categories, including those not chosen, and then the staged
    // secrets.
    for (const QVariant& v : manifest.value("files").toList()) {
        const QString path = fw::Str(fw::Dict(v), "path");
        if (lb::Safe(path)) unlink(Join(stage, path).toUtf8().constData());
    }
    unlink(Join(stage, "secrets.json").toUtf8().constData());
    return true;
}

}  // namespace backup
