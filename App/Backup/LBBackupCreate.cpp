/*
 * Builds a backup: it estimates the selection, copies the files into a private staging folder,
 * hashes the copies, writes a manifest and packs everything into a gzip-compressed tar. The result
 * is encrypted when a password is given and otherwise moved as it is into the backup folder. Paths
 * relative to home serve as staging location, manifest entry and archive member name alike, which
 * is what lets LBBackupInspect match them up. Progress moves through fixed shares for copying,
 * packing and encrypting, and the staging folder is removed on success and failure. The helpers
 * for hashing, JSON files, folders and progress are also used by the inspecting side or by the
 * encryption step's callers.
 */
#include "App/Backup/LBBackup.h"
#include "App/Backup/LBArchiveLocale.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr qint64 kChunk = 64 * 1024;
// Counts preference files along with copied ones. LBBackupInspect's member limit leaves room for
// these plus the manifest and the secrets.
constexpr int kMaxFiles = 200000;
const QStringList kOrder = {"settings", "providers", "mcp", "skills", "chats", "projects", "files"};
// The trailing slash limits the match to records inside the folder.
const QString kGrants = QStringLiteral("Library/Application Support/HolvaneAI/DirectoryGrants/");

QString Join(const QString& a, const QString& b) { return a.endsWith('/') ? a + b : a + QLatin1Char('/') + b; }

// copied runs on across files, so progress covers the whole backup. A partial copy is left for the
// staging cleanup to remove.
bool CopyBackup(const QString& from, const QString& to, const LBProgress& progress, quint64& copied, quint64 total,
                fw::Error* error) {
    const int in = fw::Files::openNoFollow(from, O_RDONLY);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) close(in);
        return lb::Fail(error, QStringLiteral("备份源已变化。"));
    }
    const int out = fw::Files::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        close(in);
        return lb::Fail(error, QStringLiteral("无法创建备份副本。"));
    }
    QByteArray buffer(kChunk, '\0');
    bool reachedEnd = false;
    for (;;) {
        if (progress && progress->isCancelled()) break;
        const ssize_t n = read(in, buffer.data(), size_t(kChunk));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            reachedEnd = true;
            break;
        }
        if (n < 0 || !fw::Files::writeAll(out, buffer.constData(), n)) break;
        copied += quint64(n);
        // Copying fills the first 45 percent: half of the expected bytes gives 0.45 * 0.5 = 0.225.
        // The total is only an estimate, so the cap stops grown files from passing 0.4455, and the
        // maximum of 1 avoids dividing by zero.
        lb::Report(progress, QStringLiteral("正在复制与校验"),
                   0.45 * std::min(0.99, double(copied) / double(std::max<quint64>(1, total))));
    }
    close(in);
    close(out);
    const bool cancelled = progress && progress->isCancelled();
    // A cancel that arrives after the last read still counts, so the file isn't reported as
    // copied.
    if (reachedEnd && !cancelled) return true;
    return lb::Fail(error, cancelled ? QStringLiteral("已取消备份。") : QStringLiteral("备份复制失败。"));
}

bool AddArchive(archive* writer, const QString& source, const QString& member, const LBProgress& progress,
                quint64& packed, quint64 total, double scale, fw::Error* error) {
    struct stat st {};
    // The size is needed before any data, because a tar header precedes the content and states its
    // length.
    if (lstat(source.toUtf8().constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return lb::Fail(error, QStringLiteral("备份源已变化，请重试。"));
    archive_entry* entry = archive_entry_new();
    const QByteArray name = member.toUtf8();
    archive_entry_set_pathname_utf8(entry, name.constData());
    archive_entry_set_filetype(entry, AE_IFREG);
    // The member itself is private to the owner; the source's real permission bits travel in the
    // manifest's mode field.
    archive_entry_set_perm(entry, 0600);
    archive_entry_set_size(entry, st.st_size);
    const int header = archive_write_header(writer, entry);
    archive_entry_free(entry);
    if (header != ARCHIVE_OK) return lb::Fail(error, QStringLiteral("备份压缩写入失败。"));
    const int in = fw::Files::openNoFollow(source, O_RDONLY);
    if (in < 0) return lb::Fail(error, QStringLiteral("备份源不可读。"));
    QByteArray buffer(kChunk, '\0');
    bool ok = true;
    for (;;) {
        if (progress && progress->isCancelled()) {
            ok = false;
            break;
        }
        const ssize_t n = read(in, buffer.data(), size_t(kChunk));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // libarchive accepts no more bytes than the header announced, so a file that grew since
        // lstat gives a short count and fails here.
        if (n < 0 || archive_write_data(writer, buffer.constData(), size_t(n)) != n) {
            ok = false;
            break;
        }
        packed += quint64(n);
        // Packing starts at 0.45 and may fill up to scale more. The 0.999 cap keeps it just below
        // the next stage.
        lb::Report(progress, QStringLiteral("正在压缩备份"),
                   0.45 + scale * std::min(0.999, double(packed) / double(std::max<quint64>(1, total))));
    }
    close(in);
    return ok || lb::Fail(error, QStringLiteral("备份文件写入失败。"));
}

// Collects the stored secrets of the selected categories only. An empty list is a valid result; an
// empty optional means that reading failed.
std::optional<QVariantList> ReadSecrets(const QStringList& categories, fw::Error* error) {
    QVariantList items;
    const QMap<QString, QString>& services = lb::SecretServices();
    for (auto it = services.begin(); it != services.end(); ++it) {
        if (!categories.contains(it.value())) continue;
        QList<fw::SecretItem> found;
        const int status = fw::SecretStore::standard().items(it.key(), &found);
        // A service with nothing stored is skipped, but any other error ends the backup, so that
        // it can't lack secrets without notice.
        if (status == fw::errSecItemNotFound) continue;
        if (status != fw::errSecSuccess) {
            lb::Fail(error, QStringLiteral("钥匙串读取失败，请解锁设备后重试；未创建不完整密钥备份。"));
            return std::nullopt;
        }
        for (const fw::SecretItem& item : found) {
            // isNull and not isEmpty: a stored value of zero length is kept, while an item without
            // data is passed over.
            if (item.account.isEmpty() || item.data.isNull()) continue;
            items << QVariantMap{{"category", it.value()},
                                 {"service", it.key()},
                                 {"account", item.account},
                                 {"data", QString::fromLatin1(item.data.toBase64())}};
        }
    }
    return items;
}

}  // namespace

namespace lb {

// Accepts a null progress. The count never goes back, so a later stage may report a lower fraction
// without effect on it, though its stage text is still shown.
void Report(const LBProgress& progress, const QString& stage, double fraction) {
    if (!progress) return;
    progress->setTotalUnitCount(1000);
    progress->setUserInfoObject(stage, kLBBackupStage);
    // A fraction of 0.5 becomes 500 units. Even 1.0 gives 999, because the last unit is reserved
    // for LBBackupCreate to set once the backup is in place.
    const qint64 units = std::min<qint64>(999, qint64(fraction * 1000));
    if (units > progress->completedUnitCount()) progress->setCompletedUnitCount(units);
}

// Mode 0700 keeps the folders it creates closed to other users.
bool Mkdir(const QString& path, fw::Error* error) { return fw::Files::createDirectories(path, error, 0700); }

// Hashes in chunks, so large files don't have to fit in memory. An empty result stands for an
// unreadable file as well as a cancel; callers can't tell the two apart.
std::optional<QString> Digest(const QString& path, const LBProgress& progress) {
    const int fd = fw::Files::openNoFollow(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    fw::Sha256Hasher hasher;
    QByteArray buffer(kChunk, '\0');
    for (;;) {
        if (progress && progress->isCancelled()) {
            close(fd);
            return std::nullopt;
        }
        const ssize_t n = read(fd, buffer.data(), size_t(kChunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(buffer.constData(), n);
    }
    close(fd);
    return hasher.finishHex();
}

// Creates the parent folder first, since preferences/ doesn't exist in a new staging tree. Writing
// atomically means that no half-written file appears under the final name.
bool WriteJSON(const QVariant& object, const QString& path, fw::Error* error) {
    fw::Error jsonError;
    const QByteArray json = fw::JSON::write(object, fw::JSON::None, &jsonError);
    // Valid JSON is never empty, so no output means the object couldn't be serialised.
    if (json.isEmpty()) return Fail(error, QStringLiteral("备份记录包含无法序列化的数据。"));
    if (!Mkdir(QFileInfo(path).path(), error)) return false;
    return fw::Files::writeAtomically(path, json, error, 0600);
}

// Maps each secret service to the category that brings it into a backup. Several services share
// providers, so the service is the key.
const QMap<QString, QString>& SecretServices() {
    static const QMap<QString, QString> services = {
        {"com.brantlow.holvane.ai.connection.v1", "providers"},
        {"com.brantlow.holvane.ai.headers.v1", "providers"},
        {"com.brantlow.lumbra.ai.oauth.v1", "providers"},
        {"com.brantlow.lumbra.mcp.headers.v1", "mcp"},
    };
    return services;
}

}  // namespace lb

std::optional<QVariantMap> LBBackupCreate(const QString& givenHome, const QStringList& selection, const QString& password,
                                          bool includeSecrets, const LBProgress& progress, fw::Error* error) {
    const QString home = fw::Files::resolvingSymlinksInPath(givenHome);
    QStringList categories;
    // Drops repeats but keeps the caller's order. A category handled twice would copy to staging
    // paths that already exist, which the exclusive open refuses.
    for (const QString& c : selection)
        if (!categories.contains(c)) categories << c;
    if (categories.isEmpty()) return lb::Fail(error, QStringLiteral("请选择至少一项备份内容。")), std::nullopt;
    for (const QString& c : categories)
        if (!lb::Known(c)) return lb::Fail(error, QStringLiteral("未知备份分类。")), std::nullopt;
    // Checked before scanning, so the refusal comes at once and no secret is read. LBBackupInspect
    // rejects the same combination.
    if (includeSecrets && password.isEmpty())
        return lb::Fail(error, QStringLiteral("包含密钥时必须启用密码加密。")), std::nullopt;

    lb::Report(progress, QStringLiteral("正在扫描备份内容"), 0);
    const auto estimate = LBBackupEstimateProgress(
        home, categories, progress,
        [progress](const QVariantMap& interim) {
            if (progress) progress->setUserInfoObject(interim.value("scannedFiles"), kLBBackupScannedFiles);
        },
        error);
    if (!estimate) return std::nullopt;
    // Used only to scale the progress of copying. Files may change after the scan, and the
    // manifest records the sizes actually copied.
    const quint64 expected = estimate->value("bytes").toULongLong();

    const QString staging = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("lumbra-backup-") + fw::UUID::string());
    const QString tree = Join(staging, "tree");
    if (!lb::Mkdir(tree, error)) return std::nullopt;
    // Runs on each return below, success included. By then the payload has been moved away or
    // encrypted to its destination, so only working copies are deleted.
    struct Cleanup {
        QString path;
        ~Cleanup() { fw::Files::removeRecursively(path); }
    } cleanup{staging};

    QVariantList files;
    QStringList skipped;
    QVariantMap bytesByCategory;
    quint64 copied = 0;
    const QVariantMap defaults = fw::Defaults::standard().dictionaryRepresentation();
    for (const QString& category : categories) {
        quint64 categoryBytes = 0;
        QStringList roots = lb::Roots().value(category);
        if (category == QLatin1String("files")) {
            // Repeats the lookup of ClassDumpRoots so that the copied folders are the ones the
            // estimate counted.
            const QStringList names = QDir(Join(home, "Documents")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
            for (const QString& name : names)
                if (name.startsWith(QLatin1String("ClassDump-"))) roots << QStringLiteral("Documents/") + name;
        }
        for (const QString& root : roots) {
            const QString absolute = Join(home, root);
            fw::Files::WalkEntry top;
            if (!fw::Files::attributesOfItem(absolute, &top)) continue;
            QStringList candidates;
            if (top.isDirectory) {
                fw::Error walkError;
                const bool walked = fw::Files::walk(absolute, [&](const fw::Files::WalkEntry& e) {
                    if (e.relativePath.isEmpty()) return fw::Files::WalkAction::Continue;
                    const QString relative = root + QLatin1Char('/') + e.relativePath;
                    // Links aren't followed or stored. Each omitted entry goes into the skipped
                    // list, which ends up in the manifest; for a folder that is one line, not one
                    // for each file below it.
                    if (e.isSymlink || (category == QLatin1String("projects") && lb::SkipProject(e.relativePath))) {
                        skipped << relative;
                        return fw::Files::WalkAction::SkipChildren;
                    }
                    // The walk only collects names; copying starts after it has finished, so a
                    // folder that can't be read stops the backup before any file of this root is
                    // copied.
                    if (e.isRegularFile) candidates << relative;
                    return fw::Files::WalkAction::Continue;
                }, &walkError);
                if (!walked) return lb::FailUnreadable(error, home, walkError), std::nullopt;
            } else {
                candidates << root;
            }
            for (const QString& path : candidates) {
                if (path.startsWith(kGrants)) {
                    const QVariant plist = fw::PlistReadFile(Join(home, path));
                    // toMap gives an empty map for any other type, so the lookup can come before
                    // the type test below.
                    const QVariant relative = plist.toMap().value("documentsRelative");
                    if (plist.typeId() != QMetaType::QVariantMap || relative.typeId() != QMetaType::QString ||
                        !lb::Allowed("files", Join("Documents", relative.toString()))) {
                        // A grant whose folder lies outside the backed-up file folders is listed
                        // as skipped and doesn't fail the backup.
                        skipped << path;
                        continue;
                    }
                }
                if (progress && progress->isCancelled()) return lb::Fail(error, QStringLiteral("已取消备份。")), std::nullopt;
                // The 200000th file is still accepted and the next one refused.
                if (files.size() >= kMaxFiles)
                    return lb::Fail(error, QStringLiteral("文件数量超过 200000，请分分类备份。")), std::nullopt;
                const QString source = Join(home, path);
                // Tested again right before copying, since a folder on the way may have been
                // replaced by a link after the walk.
                if (!lb::Plain(source)) return lb::Fail(error, QStringLiteral("备份路径已变化，请重试。")), std::nullopt;
                const QString copy = Join(tree, path);
                if (!lb::Mkdir(QFileInfo(copy).path(), error)) return std::nullopt;
                if (!CopyBackup(source, copy, progress, copied, expected, error)) return std::nullopt;
                // Taken from the copy, because the copy is what gets packed. A source that changes
                // afterwards can't make the digest wrong.
                const auto digest = lb::Digest(copy, progress);
                if (!digest) return lb::Fail(error, QStringLiteral("备份校验失败。")), std::nullopt;
                const qint64 size = std::max<qint64>(0, QFileInfo(copy).size());
                // The permission bits come back with the file at a restore
                // (a build script stays executable); the copies in between
                // stay private.
                struct stat st {};
                const int mode = lstat(source.toUtf8().constData(), &st) == 0 ? int(st.st_mode & 0777) : 0600;
                files << QVariantMap{{"path", path}, {"category", category}, {"sha256", *digest}, {"bytes", size}, {"mode", mode}};
                categoryBytes += quint64(size);
            }
        }
        // Preferences become one JSON file for the category, at the path that lb::Allowed accepts
        // for it. Unlike copied files, the entry has no mode.
        QVariantMap preferences;
        for (auto it = defaults.begin(); it != defaults.end(); ++it)
            if (lb::PreferenceCategory(it.key()) == category) preferences.insert(it.key(), it.value());
        if (!preferences.isEmpty()) {
            if (files.size() >= kMaxFiles)
                return lb::Fail(error, QStringLiteral("文件数量超过 200000，请分分类备份。")), std::nullopt;
            const QString path = QStringLiteral("preferences/") + category + QStringLiteral(".json");
            const QString copy = Join(tree, path);
            if (!lb::WriteJSON(preferences, copy, error)) return std::nullopt;
            const qint64 size = std::max<qint64>(0, QFileInfo(copy).size());
            files << QVariantMap{{"path", path}, {"category", category}, {"sha256", lb::Digest(copy).value_or(QString())}, {"bytes", size}};
            categoryBytes += quint64(size);
        }
        bytesByCategory.insert(category, categoryBytes);
    }

    // Stays empty when no secrets are included; LBBackupInspect reads the digest only if
    // includesSecrets is set.
    QString secretsDigest;
    if (includeSecrets) {
        const auto secrets = ReadSecrets(categories, error);
        if (!secrets) return std::nullopt;
        if (!lb::WriteJSON(*secrets, Join(tree, "secrets.json"), error)) return std::nullopt;
        secretsDigest = lb::Digest(Join(tree, "secrets.json")).value_or(QString());
    }
    // Has to come after copying and the secrets, as it holds their digests. createdAt is in
    // seconds with a fraction, so 1500 ms is stored as 1.5.
    const QVariantMap manifest = {
        {"format", "lumbrabak/1"},
        {"createdAt", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
        {"sourceHome", home},
        {"categories", QVariant(categories).toList()},
        {"files", files},
        {"bytesByCategory", bytesByCategory},
        {"includesSecrets", includeSecrets},
        {"skipped", QVariant(skipped).toList()},
        {"secretsSHA256", secretsDigest},
    };
    if (!lb::WriteJSON(manifest, Join(tree, "manifest.json"), error)) return std::nullopt;

    // Recomputed from the staged files, manifest and secrets included, so packing progress rests
    // on real sizes and not on the estimate.
    quint64 total = quint64(QFileInfo(Join(tree, "manifest.json")).size());
    for (const QVariant& f : files) total += f.toMap().value("bytes").toULongLong();
    if (includeSecrets) total += quint64(QFileInfo(Join(tree, "secrets.json")).size());
    lb::Report(progress, QStringLiteral("正在压缩备份"), 0.45);
    // Without a password packing may reach 0.45 + 0.54 * 0.999, about 0.989. With one it stops
    // near 0.8996, leaving the part from 0.9 to encryption.
    const double scale = password.isEmpty() ? 0.54 : 0.45;
    const QString payload = Join(staging, "payload.tar.gz");
    bool packed = false;
    // Member names are set as UTF-8, and libarchive's conversion depends on the locale, so this is
    // in force before the writer is created.
    const lb::ScopedUtf8Locale utf8;
    if (archive* writer = archive_write_new()) {
        quint64 count = 0;
        fw::Error memberError;
        // Each step runs only if the one before succeeded. The restricted pax format adds extended
        // headers just where a plain tar header can't hold an entry.
        bool ok = archive_write_add_filter_gzip(writer) == ARCHIVE_OK &&
                  archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK &&
                  archive_write_open_filename(writer, payload.toUtf8().constData()) == ARCHIVE_OK;
        // The manifest goes in first, although it was written last.
        if (ok) ok = AddArchive(writer, Join(tree, "manifest.json"), "manifest.json", progress, count, total, scale, &memberError);
        for (const QVariant& f : files) {
            if (!ok) break;
            const QString path = f.toMap().value("path").toString();
            ok = AddArchive(writer, Join(tree, path), path, progress, count, total, scale, &memberError);
        }
        if (ok && includeSecrets)
            ok = AddArchive(writer, Join(tree, "secrets.json"), "secrets.json", progress, count, total, scale, &memberError);
        // Closing writes the remaining compressed data and the end of the archive, so it can fail
        // even when each member succeeded. It is called after errors too, but the payload counts
        // as packed only if both went well.
        const bool closed = archive_write_close(writer) == ARCHIVE_OK;
        archive_write_free(writer);
        packed = ok && closed;
    }
    if (!packed) return lb::Fail(error, QStringLiteral("备份压缩未完成。")), std::nullopt;

    // This folder isn't among the roots of any category, so earlier backups don't end up inside
    // new ones.
    const QString folder = Join(home, "Documents/LumbraBackups");
    if (!lb::Mkdir(folder, error)) return std::nullopt;
    const QString destination = Join(folder, QStringLiteral("Lumbra-%1.lumbrabak").arg(fw::UUID::string()));
    if (!password.isEmpty()) {
        lb::Report(progress, QStringLiteral("正在加密备份"), 0.9);
        // Reads the payload from staging and writes the encrypted form straight to the
        // destination; the unencrypted payload goes away with the staging folder.
        if (!lb::CryptFile(payload, destination, password, true, progress, error)) return std::nullopt;
    } else if (!fw::Files::renameNoReplace(payload, destination, error)) {
        return std::nullopt;
    }
    // Set directly because Report stops at 999 units.
    if (progress) {
        progress->setTotalUnitCount(1000);
        progress->setCompletedUnitCount(1000);
        progress->setUserInfoObject(QStringLiteral("备份已完成"), kLBBackupStage);
    }
    return QVariantMap{{"url", QUrl::fromLocalFile(destination)}, {"manifest", manifest}, {"encrypted", password.isEmpty() ? 0 : 1}};
}
