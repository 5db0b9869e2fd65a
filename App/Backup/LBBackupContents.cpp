/*
 * Opens a backup file, unpacks it into a private temporary folder and checks it in full before
 * handing it on. The picked file is copied first, decrypted if it starts with the encryption
 * magic, then unpacked under size, count and path limits. The manifest is checked next, and each
 * listed file is compared with its recorded size and digest. Finally the set of names the manifest
 * accounts for must equal the set of names unpacked. A failure on the way removes the folder, so
 * nothing half-checked is returned.
 */
#include "App/Backup/LBBackup.h"
#include "App/Backup/LBArchiveLocale.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// 16 GiB for one member; the total below is 64 GiB and the manifest limit 64 MiB.
constexpr qint64 kMaxMember = 17179869184LL;
constexpr qint64 kMaxTotal = 68719476736LL;
// LBBackupCreate lists at most 200000 files and adds manifest.json and possibly secrets.json,
// 200002 members at most, which fits. Raising its limit means raising this one too.
constexpr int kMaxMembers = 200003;
constexpr qint64 kMaxManifest = 67108864;
constexpr qint64 kChunk = 64 * 1024;

QString Join(const QString& a, const QString& b) { return a.endsWith('/') ? a + b : a + QLatin1Char('/') + b; }

// Later steps open the package more than once, so they work on this copy and not on a file that
// could change in between.
bool CopyPicked(const QString& from, const QString& to, fw::Error* error) {
    const int in = fw::Files::openNoFollow(from, O_RDONLY);
    struct stat st {};
    // The type is tested on the open descriptor, so the answer concerns the very file that is
    // read. A folder or device is reported as EINVAL.
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = in < 0 ? errno : EINVAL;
        if (in >= 0) close(in);
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法读取所选备份文件。"));
    }
    const int out = fw::Files::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        close(in);
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法复制所选备份文件。"));
    }
    const int e = fw::Files::copyDescriptor(in, out);
    close(in);
    close(out);
    return e == 0 || fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法复制所选备份文件。"));
}

// Unpacks every member into tree under the limits; the member names read.
bool Unpack(const QString& file, const QString& tree, const LBProgress& progress, QSet<QString>* names) {
    // libarchive converts member names through the current locale, so this object has to live as
    // long as the reader is in use.
    const lb::ScopedUtf8Locale utf8;
    archive* reader = archive_read_new();
    if (!reader) return false;
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    bool ok = archive_read_open_filename(reader, file.toUtf8().constData(), size_t(kChunk)) == ARCHIVE_OK;
    qint64 total = 0;
    QByteArray buffer(kChunk, '\0');
    while (ok) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from libarchive also count as failure. Cancelling is noticed here, between
        // members, and not within one.
        if (r != ARCHIVE_OK || (progress && progress->isCancelled())) {
            ok = false;
            break;
        }
        const char* raw = archive_entry_pathname_utf8(entry);
        const QString name = raw ? QString::fromUtf8(raw) : QString();
        const qint64 size = archive_entry_size(entry);
        // Only regular files with a declared size are accepted, so directories and links end the
        // unpacking. The name test runs before the path is joined to tree, and a repeated name is
        // refused. The sum can't overflow, as total and size are both bounded by the limits above.
        if (!raw || !lb::Safe(name) || archive_entry_filetype(entry) != AE_IFREG || archive_entry_symlink(entry) ||
            archive_entry_hardlink(entry) || !archive_entry_size_is_set(entry) || size < 0 || size > kMaxMember ||
            names->contains(name) || names->size() >= kMaxMembers || total + size > kMaxTotal) {
            ok = false;
            break;
        }
        names->insert(name);
        total += size;
        const QString path = Join(tree, name);
        if (!lb::Mkdir(QFileInfo(path).path(), nullptr)) {
            ok = false;
            break;
        }
        // O_EXCL makes creation fail if the file is already there, so two names that the file
        // system treats as one can't overwrite each other.
        const int out = fw::Files::openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (out < 0) {
            ok = false;
            break;
        }
        qint64 written = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(reader, buffer.data(), size_t(kChunk));
            if (n == 0) break;
            // Checked before writing, so a member never puts more bytes on disk than its header
            // declared and the limits allowed.
            if (n < 0 || written + n > size || !fw::Files::writeAll(out, buffer.constData(), n)) {
                ok = false;
                break;
            }
            written += n;
        }
        // Leaving the inner loop on an error still comes through here, which closes the descriptor
        // before the outer loop ends.
        close(out);
        // Catches a member that ends early, for example 900 bytes where the header said 1000.
        if (ok && written != size) ok = false;
        if (progress) progress->advance(1);
    }
    archive_read_free(reader);
    return ok;
}

}  // namespace

namespace lb {

// Returns nothing for a missing, oversized, unreadable or malformed file alike. The limit is
// passed to the read as well, in case the file grows after its size was looked up.
std::optional<QVariant> JSON(const QString& path) {
    fw::Files::WalkEntry attributes;
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile || attributes.size > kMaxManifest)
        return std::nullopt;
    fw::Error error;
    const QByteArray bytes = fw::Files::readFile(path, &error, kMaxManifest);
    if (error) return std::nullopt;
    const QVariant value = fw::JSON::read(bytes);
    if (!value.isValid()) return std::nullopt;
    return value;
}

}  // namespace lb

std::optional<QVariantMap> LBBackupInspect(const QString& backupPath, const QString& password, const LBProgress& progress,
                                           fw::Error* error) {
    const QString folder = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("lumbra-restore-") + fw::UUID::string());
    const QString tree = Join(folder, "tree");
    if (!lb::Mkdir(tree, error)) return std::nullopt;
    bool keep = false;
    // Holds a reference to keep, so it acts on the value at the time of leaving; keep must be
    // declared before it.
    struct Cleanup {
        QString path;
        const bool& keep;
        ~Cleanup() {
            if (!keep) fw::Files::removeRecursively(path);
        }
    } cleanup{folder, keep};
    const auto fail = [&](const QString& message) {
        lb::Fail(error, message);
        return std::optional<QVariantMap>();
    };

    const QString package = Join(folder, "package");
    if (!CopyPicked(backupPath, package, error)) return std::nullopt;
    bool encrypted = false;
    {
        const int fd = fw::Files::openNoFollow(package, O_RDONLY);
        char magic[8];
        if (fd >= 0) {
            // A file shorter than eight bytes or with another start is treated as a plain archive,
            // and the password then goes unused.
            encrypted = read(fd, magic, 8) == 8 && QByteArray(magic, 8) == lb::kMagic;
            close(fd);
        }
    }
    QString unpackFrom = package;
    if (encrypted) {
        unpackFrom = Join(folder, "payload.tar.gz");
        // The false selects decryption; LBBackupCreate passes true for the opposite direction.
        if (!lb::CryptFile(package, unpackFrom, password, false, progress, error)) return std::nullopt;
    }
    QSet<QString> members;
    if (!Unpack(unpackFrom, tree, progress, &members))
        return fail(QStringLiteral("备份损坏、路径不安全、超过大小限制或已取消；没有恢复数据。"));

    const std::optional<QVariant> read = lb::JSON(Join(tree, "manifest.json"));
    const QVariantMap manifest = read ? fw::Dict(*read) : QVariantMap();
    // The types are tested before use because the manifest comes from the archive and may hold any
    // JSON.
    if (!read || read->typeId() != QMetaType::QVariantMap || fw::Str(manifest, "format") != QLatin1String("lumbrabak/1") ||
        manifest.value("files").typeId() != QMetaType::QVariantList ||
        manifest.value("categories").typeId() != QMetaType::QVariantList)
        return fail(QStringLiteral("不支持此备份格式，请更新 Lumbra。"));
    const QVariant source = manifest.value("sourceHome");
    if (source.typeId() != QMetaType::QString || !source.toString().startsWith(QLatin1Char('/')))
        return fail(QStringLiteral("备份缺少有效来源目录。"));
    QStringList categories;
    for (const QVariant& c : manifest.value("categories").toList()) {
        if (!lb::Known(c)) return fail(QStringLiteral("备份包含未知分类。"));
        categories << c.toString();
    }
    // Starts with the manifest's own name, since the manifest doesn't list itself.
    QSet<QString> expected{QStringLiteral("manifest.json")};
    for (const QVariant& v : manifest.value("files").toList()) {
        if (v.typeId() != QMetaType::QVariantMap) return fail(QStringLiteral("备份文件清单不合法。"));
        const QVariantMap entry = v.toMap();
        const QVariant category = entry.value("category");
        const QVariant path = entry.value("path");
        // An entry must name a path allowed for its category, in a category the manifest declares,
        // and not listed before.
        if (category.typeId() != QMetaType::QString || path.typeId() != QMetaType::QString ||
            !lb::Allowed(category.toString(), path.toString()) || !categories.contains(category.toString()) ||
            expected.contains(path.toString()))
            return fail(QStringLiteral("备份文件清单不合法。"));
        expected.insert(path.toString());
        const QString file = Join(tree, path.toString());
        const auto digest = lb::Digest(file, progress);
        const QVariant bytes = entry.value("bytes");
        fw::Files::WalkEntry attributes;
        // Strings and booleans also convert to double, so they are ruled out by type: "12" is no
        // valid size. Comparing as double is exact here, as the member limit is far below 2^53.
        const bool sized = fw::Files::attributesOfItem(file, &attributes) && attributes.isRegularFile &&
                           bytes.canConvert<double>() && bytes.typeId() != QMetaType::QString &&
                           bytes.typeId() != QMetaType::Bool && double(attributes.size) == bytes.toDouble();
        if (!digest || *digest != fw::Str(entry, "sha256") || !sized) return fail(QStringLiteral("备份文件校验失败。"));
    }
    if (fw::Flag(manifest, "includesSecrets")) {
        // Mirrors the rule in LBBackupCreate, which refuses to include secrets without a password.
        if (!encrypted) return fail(QStringLiteral("密钥备份必须加密。"));
        expected.insert(QStringLiteral("secrets.json"));
        const auto digest = lb::Digest(Join(tree, "secrets.json"), progress);
        if (!digest || *digest != fw::Str(manifest, "secretsSHA256")) return fail(QStringLiteral("密钥数据校验失败。"));
    }
    // Finds members that the manifest doesn't mention, including a secrets.json when
    // includesSecrets isn't set.
    if (expected != members) return fail(QStringLiteral("备份存在清单以外的文件。"));
    // From here the folder outlives the call, since the caller receives the path of tree inside
    // it.
    keep = true;
    return QVariantMap{{"tree", tree}, {"manifest", manifest}, {"encrypted", encrypted}};
}
