/*
 * Turns picked files and folders into attachment records, and turns those records into the payload
 * of a chat turn. Loose files pass through Stage, which checks them and writes a private copy
 * under AttachmentStore(). Folders and unpacked deb packages stay where they are and get a grant
 * plist instead, named by the UUID that the returned reference carries. HVAIResolveAttachments
 * later checks copies and grants again and applies the size budgets. The grant plists are shared
 * state on disk: revoking and pruning read them to decide which unpacked archive folders are still
 * needed.
 */
#include "App/AI/Attachments/HVAIAttachments.h"

#include "App/AI/Attachments/HVAIAttachmentSupport.h"
#include "App/AI/Attachments/HVAIInspectArtifact.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/Projects/FWKExtractArchive.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QBuffer>
#include <QCollator>
#include <QDateTime>
#include <QSet>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QStringDecoder>

#include <sys/stat.h>

#include <algorithm>

namespace hvai {

using fw::Str;

namespace detail {

fw::Error Err(const QString& message) { return fw::Error(kAttachmentsDomain, 1, message); }
fw::Error DError(const QString& message) { return fw::Error(kDirectoryDomain, 1, message); }

// lstat reports a link as a link rather than as its target, which the symlink refusals in Safe,
// Inside and SameFolder depend on. It covers the last component alone, so those that must reject
// links further up test the path piece by piece.
bool LStat(const QString& path, struct stat* st) { return ::lstat(QFile::encodeName(path).constData(), st) == 0; }

// cleanPath works on the text before any link is resolved, so "/a/link/../b" becomes "/a/b"
// wherever the link points.
QString Resolved(const QString& path) { return QFileInfo(QDir::cleanPath(path)).canonicalFilePath(); }

std::optional<QString> Utf8(const QByteArray& data) {
    // Stateless makes a multi-byte sequence cut off at the end of the data count as an error
    // instead of being held back for a next call.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(data);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString GrantsFolder() { return QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("HolvaneAI/DirectoryGrants")); }

std::optional<QString> GrantPath(const QVariantMap& reference) {
    const QVariant id = reference.value("directoryGrant");
    // The id becomes a file name and comes from a map the caller hands in, so it has to pass as a
    // UUID before it may form a path.
    if (!fw::IsString(id) || !fw::UUID::isValid(id.toString())) return std::nullopt;
    return QDir(GrantsFolder()).filePath(id.toString() + QStringLiteral(".plist"));
}

// A bookmark here is the folder's absolute path when granted; the identity
// check (inode and device) decides whether it is still the same folder.
std::optional<QString> OpenGrant(const QVariantMap& reference, QVariantMap* grant, fw::Error* error) {
    // Fills *grant before the folder is worked out, so it may be set even when the result is
    // nullopt. Callers still have to compare the folder with the grant's identity numbers.
    const auto path = GrantPath(reference);
    const QVariant parsed = path ? fw::PlistRead(fw::Files::readFile(*path)) : QVariant();
    // The comma operator runs fw::fail for its effect on error and then yields nullopt as the
    // return value; the same form is used throughout. A missing plist and one that does not parse
    // to a map end here alike.
    if (!path || parsed.typeId() != QMetaType::QVariantMap)
        return fw::fail(error, DError(QStringLiteral("目录授权已撤销或丢失，请重新选择文件夹"))), std::nullopt;
    *grant = parsed.toMap();
    // Tests the type and not the content: HVAIAuthorizeDirectory stores an empty string for
    // Documents itself, and Inside returns the root for that. Keeping the path relative lets the
    // grant follow Documents when its absolute location changes.
    if (fw::IsString(grant->value("documentsRelative")))
        return Inside(Resolved(fw::AppPaths::documents()), Str(*grant, "documentsRelative"), error);
    if (grant->value("bookmark").typeId() == QMetaType::QByteArray) {
        const QString folder = QString::fromUtf8(grant->value("bookmark").toByteArray());
        // A relative path would be resolved against the process's working directory, so it is
        // refused as unrecoverable.
        if (folder.isEmpty() || !folder.startsWith(u'/'))
            return fw::fail(error, DError(QStringLiteral("文件夹授权无法恢复，请从本机重新选择"))), std::nullopt;
        return folder;
    }
    return fw::fail(error, DError(QStringLiteral("文件夹授权记录损坏，请重新选择文件夹"))), std::nullopt;
}

QVariantMap FolderIdentity(const struct stat& st, std::optional<qint64> birthTime) {
    // Both numbers are cast to qint64 here and again in MatchesGrant, so values that do not fit a
    // signed integer still compare equal.
    QVariantMap identity{{"fileNumber", qint64(st.st_ino)}, {"deviceNumber", qint64(st.st_dev)}};
    if (birthTime) identity.insert("birthTime", *birthTime);
    return identity;
}

bool MatchesGrant(const struct stat& st, std::optional<qint64> birthTime, const QVariantMap& grant) {
    // The contains tests matter because a missing value converts to 0, which could pass for a real
    // number.
    if (!grant.contains("fileNumber") || !grant.contains("deviceNumber") || qint64(st.st_ino) != grant.value("fileNumber").toLongLong() ||
        qint64(st.st_dev) != grant.value("deviceNumber").toLongLong())
        return false;
    // A grant that stores a creation time fails when the item's own cannot be read: unknown does
    // not count as equal.
    return !grant.contains("birthTime") || (birthTime && *birthTime == grant.value("birthTime").toLongLong());
}

bool SameFolder(const QString& path, const QVariantMap& grant) {
    struct stat st;
    // The order fills st before it is read. A symlink put in the folder's place fails S_ISDIR,
    // even if it leads to the original folder.
    return LStat(path, &st) && S_ISDIR(st.st_mode) && MatchesGrant(st, fw::Files::birthTime(path), grant);
}

}  // namespace detail

namespace {

using namespace detail;

// Cap on the stored copy. For an artifact this applies to the generated report, while the binary
// itself is measured against kArtifactLimit.
constexpr qint64 kCopyLimit = 20 * kMiB;
constexpr qint64 kArtifactLimit = 64 * kMiB;
// Cap on the raw bytes read in one import, and also on the size of a single deb.
constexpr qint64 kBatchLimit = 128 * kMiB;
// Counted in UTF-8 bytes, not characters: 256 KB is 87381 three-byte Chinese characters, and one
// more is too many.
constexpr qint64 kInlineText = 262144;

}  // namespace

// ------------------------------------------------------------ records

std::optional<QVariantList> HVAIAttachmentCandidates(const QString& root, fw::Error* error) {
    QVariantList candidates;
    // A root that is neither a folder nor a link gives an empty list without an error, so the
    // caller can't tell it from a folder with nothing to offer.
    if (!fw::Files::isDirectory(root) && !fw::Files::isSymlink(root)) return candidates;
    qint64 visited = 0;
    bool tooMany = false;
    fw::Error walkError;
    // The walk starts at the resolved root, so a root that is itself a link lists its target. Safe
    // resolves the same root, which keeps the relative paths valid for both.
    const bool walked = fw::Files::walk(Resolved(root), [&](const fw::Files::WalkEntry& e) {
        // Counted before the filter, so excluded entries use up the limit too. The 10000th entry
        // is still handled and the 10001st stops the walk.
        if (++visited > 10000) {
            tooMany = true;
            return fw::Files::WalkAction::Stop;
        }
        // Refusing a folder here prunes what lies under it, so the contents of "node_modules"
        // don't count toward the limit. Safe also turns links away, which keeps the walk from
        // offering something that staging would refuse.
        if (Excluded(e.relativePath) || !Safe(root, e.relativePath)) return fw::Files::WalkAction::SkipChildren;
        if (e.isDirectory) return fw::Files::WalkAction::Continue;
        const QString media = Media(e.relativePath);
        if (e.isRegularFile && !media.isEmpty())
            candidates.append(QVariantMap{{"relativePath", e.relativePath}, {"bytes", std::max<qint64>(0, e.size)}, {"media", media}});
        return fw::Files::WalkAction::Continue;
    }, &walkError);
    // Checked before walked, so stopping at the limit gives its own message whatever the walk
    // returned.
    if (tooMany) return fw::fail(error, Err(QStringLiteral("目录超过 10000 项，请选择较小的内部文件夹"))), std::nullopt;
    // A folder that could not be listed would leave its files out of a
    // tree that looks whole: the walk names it instead.
    if (!walked) return fw::fail(error, walkError), std::nullopt;
    std::sort(candidates.begin(), candidates.end(), [](const QVariant& a, const QVariant& b) {
        return fw::Files::finderCompare(Str(a.toMap(), "relativePath"), Str(b.toMap(), "relativePath")) < 0;
    });
    return candidates;
}

bool Excluded(const QString& path) {
    // The lists are allocated once and not destroyed, so they stay usable while other statics are
    // being torn down at exit.
    static const QStringList& names = *new QStringList{"build", "deriveddata", "frameworks", "node_modules", "caches", "tmp", "auth.json", "id_rsa", "id_ed25519"};
    static const QStringList& extensions = *new QStringList{"ipa", "o", "a", "p12", "pfx", "pem", "key", "cer", "mobileprovision", "zip", "7z", "rar"};
    // One bad component anywhere condemns the whole path. Names in the list must match in full, so
    // "builds" passes, but the credential words match inside a name: "src/MyTokenizer.m" is
    // excluded because "mytokenizer.m" contains "token".
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        const QString c = part.toLower();
        if (c.startsWith(u'.') || c.startsWith(QLatin1String("build-")) || c.startsWith(QLatin1String("snapshot-")) ||
            c.contains(QLatin1String("credential")) || c.contains(QLatin1String("secret")) || c.contains(QLatin1String("token")) ||
            names.contains(c))
            return true;
    }
    // Looks at the last component's extension alone, so a folder called "old.zip" does not exclude
    // the files in it.
    return extensions.contains(QFileInfo(path).suffix().toLower());
}

QString Media(const QString& path) {
    // Judges by name, not content; an empty result means the type is not supported. A binary plist
    // therefore counts as text here and is left to Stage's encoding and NUL checks.
    const QString ext = QFileInfo(path).suffix().toLower();
    const QString name = QFileInfo(path).fileName().toLower();
    static const QStringList& artifact = *new QStringList{"deb", "dylib"};
    static const QStringList& image = *new QStringList{"png", "jpg", "jpeg", "heic", "gif", "webp"};
    static const QStringList& text = *new QStringList{"txt", "log", "ips", "json", "plist", "m", "mm", "xm", "x", "h", "hpp", "c", "cpp", "cc",
                                  "md", "yaml", "yml", "swift", "html", "css", "js", "ts"};
    static const QStringList& names = *new QStringList{"makefile", "control", "readme", "license"};
    if (artifact.contains(ext)) return QStringLiteral("artifact");
    if (image.contains(ext)) return QStringLiteral("image");
    // The name list serves files without an extension: "Makefile" has no suffix to match but is
    // found as "makefile".
    if (text.contains(ext) || names.contains(name)) return QStringLiteral("text");
    return {};
}

QString AttachmentStore() { return QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("HolvaneAI/Attachments")); }

bool HVAIAttachmentSensitive(const QString& text) { return HVAIContainsSecret(text); }

std::optional<QString> Safe(const QString& root, const QString& relative, fw::Error* error) {
    // Textual checks come first, before the disk is touched. Since Excluded is among them, a
    // nullopt can mean a sensitive name as well as a path that leaves the root.
    if (relative.isEmpty() || relative.startsWith(u'/') || relative.contains(u'\\') || Excluded(relative) ||
        relative.split(u'/').contains(QStringLiteral("..")))
        return fw::fail(error, Err(QStringLiteral("附件路径包含敏感文件或越界内容"))), std::nullopt;
    const QString base = Resolved(root);
    if (base.isEmpty()) return fw::fail(error, Err(QStringLiteral("附件超出所选目录"))), std::nullopt;
    QString path = base;
    // Tests each level in turn, because lstat follows links in the parents. For "a/b.txt" under
    // "/d" it looks at "/d/a" and then "/d/a/b.txt". A level that does not exist passes, so
    // callers must still check that the file is there.
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + part;
        struct stat st;
        if (LStat(path, &st) && S_ISLNK(st.st_mode)) return fw::fail(error, Err(QStringLiteral("附件不跟随符号链接"))), std::nullopt;
    }
    // Resolved gives an empty string for a missing item, so such a path is compared as written.
    const QString resolved = QFileInfo(path).exists() ? Resolved(path) : path;
    // The slash belongs to the comparison: without it "/d/ab" would count as inside "/d/a".
    if (!resolved.startsWith(base + u'/')) return fw::fail(error, Err(QStringLiteral("附件超出所选目录"))), std::nullopt;
    return path;
}

// The private copy a dylib's record points at, which goes with the record.
void RemoveStagedBinary(const QString& binaryID) {
    // The UUID test guards a recursive removal: an empty id would otherwise name the root folder
    // of the staged binaries itself.
    if (fw::UUID::isValid(binaryID)) fw::Files::removeRecursively(holvane::binary::Root() + u'/' + binaryID);
}

std::optional<QVariantMap> Stage(const QByteArray& given, const QString& relativePath, const QString& sourceName, fw::Error* error) {
    // Checks and, for artifacts, converts the data, then writes the copy and returns its record.
    // Nothing reaches the attachment store until the checks have passed, but a dylib's binary is
    // staged earlier and needs the guard below.
    QString media = Media(relativePath);
    QByteArray data = given;
    bool inspected = false;
    QString binaryID;
    // Every failure after the binary was staged takes its copy away again.
    struct Release {
        // Points at binaryID rather than holding a copy, so the destructor sees an id assigned
        // later. Setting the pointer to null disarms it.
        QString* id;
        ~Release() {
            if (id) RemoveStagedBinary(*id);
        }
    } release{&binaryID};
    if (media == QLatin1String("artifact")) {
        // The copy of an artifact is its read-only report, never the binary.
        const auto report = HVAIInspectArtifact(given, relativePath, error);
        if (!report) return std::nullopt;
        // A dylib also gets a private copy of the binary, tied to the record by binaryInputID. A
        // deb gets the report alone, and its binaryInputID stays empty.
        if (QFileInfo(relativePath).suffix().toLower() == QLatin1String("dylib")) {
            const auto staged = HVAIBinaryStage(given, QFileInfo(relativePath).fileName(), error);
            if (!staged) return std::nullopt;
            binaryID = Str(*staged, "binaryInputID");
        }
        // From here on the report takes the place of the binary, so the size limit, the text
        // checks and the hash below apply to the report.
        data = fw::JSON::write(*report, fw::JSON::Pretty);
        media = QStringLiteral("text");
        inspected = true;
    }
    if (media.isEmpty() || Excluded(relativePath))
        return fw::fail(error, Err(QStringLiteral("支持图片、文本、源码及 deb / dylib 本机检查；凭据已排除"))), std::nullopt;
    if (data.size() > kCopyLimit) return fw::fail(error, Err(QStringLiteral("图片和本机文本副本单文件上限 20 MB"))), std::nullopt;
    // An empty source file ends here as well, with the same message as a failed read.
    if (data.isEmpty()) return fw::fail(error, Err(QStringLiteral("附件读取失败"))), std::nullopt;
    if (media == QLatin1String("text")) {
        const auto text = Utf8(data);
        // NUL is valid UTF-8, so decoding alone would let it through and it needs its own test. An
        // artifact's report is scanned for secrets like any other text.
        if (!text || text->contains(QChar(0)) || HVAIAttachmentSensitive(*text))
            return fw::fail(error, Err(QStringLiteral("文本编码不符或含疑似密钥，未导入"))), std::nullopt;
    }
    const QString id = fw::UUID::string();
    QString source = sourceName;
    // Loose files share one source name, so part of the id tells two of the same name apart: an id
    // starting "3f9a1c" gives "外部参考·3f9a1c / notes.txt".
    if (source == QStringLiteral("外部参考")) source += QStringLiteral("·") + id.left(6);
    const QString ext = QFileInfo(relativePath).suffix();
    // The id in front keeps equal file names from colliding in the store. The extension is that of
    // the source, so a dylib's JSON report is stored with the suffix "dylib".
    const QString storageName = ext.isEmpty() ? id : id + u'.' + ext;
    fw::Error e;
    // Modes 0700 and 0600 limit the folder and the copy to the current user.
    if (!fw::Files::createDirectories(AttachmentStore(), &e, 0700) ||
        !fw::Files::writeAtomically(QDir(AttachmentStore()).filePath(storageName), data, &e, 0600))
        return fw::fail(error, e), std::nullopt;
    // The record now owns the staged binary. Disarming before the write succeeded would leave the
    // binary behind on failure.
    release.id = nullptr;
    // bytes and sha256 describe the stored copy, and HVAIResolveAttachments compares the hash
    // before use. originalBytes is the size of the source, which differs for an artifact.
    return QVariantMap{{"kind", "reference"},          {"id", id},
                       {"storageName", storageName},   {"sourceName", source},
                       {"relativePath", relativePath}, {"path", QStringLiteral("%1 / %2").arg(source, relativePath)},
                       {"bytes", qint64(data.size())}, {"media", media},
                       {"sha256", fw::Sha256Hex(data)}, {"state", "importedLocal"},
                       {"referenceOnly", true},        {"artifactInspection", inspected},
                       {"binaryInputID", binaryID},    {"originalBytes", qint64(given.size())}};
}

std::optional<QVariantList> HVAIStageAttachmentFiles(const QString& root, const QStringList& paths, const QString& sourceName,
                                                     fw::Error* error) {
    // The whole call succeeds or fails as one, unlike HVAIImportAttachmentPaths, which keeps the
    // files that worked.
    if (paths.size() > 80) return fw::fail(error, Err(QStringLiteral("每次最多选择 80 个文件"))), std::nullopt;
    QVariantList records;
    qint64 total = 0;
    // Removes the copies and staged binaries of the records made so far. The file that failed is
    // not among them, as Stage cleans up after itself.
    auto undo = [&](const fw::Error& e) -> std::optional<QVariantList> {
        for (const QVariant& r : records) {
            QFile::remove(QDir(AttachmentStore()).filePath(Str(r.toMap(), "storageName")));
            RemoveStagedBinary(Str(r.toMap(), "binaryInputID"));
        }
        fw::fail(error, e);
        return std::nullopt;
    };
    for (const QString& relative : paths) {
        fw::Error e;
        const auto path = Safe(root, relative, &e);
        if (!path) return undo(e);
        struct stat st;
        // Safe lets a missing path through, so this is where it is caught, along with folders and
        // special files.
        if (!LStat(*path, &st) || !S_ISREG(st.st_mode)) return undo(Err(QStringLiteral("仅可导入普通文件")));
        const qint64 limit = Media(relative) == QLatin1String("artifact") ? kArtifactLimit : kCopyLimit;
        // Sizes are compared before reading, so an oversized file is not loaded into memory.
        if (st.st_size > limit)
            return undo(Err(QStringLiteral("%1 为 %2 MB，超过该类型单文件上限 %3 MB。请取消此文件或选择其他文件。")
                                .arg(relative)
                                .arg(double(st.st_size) / kMiB, 0, 'f', 1)
                                .arg(double(limit) / kMiB, 0, 'f', 0)));
        const QByteArray data = fw::Files::readFile(*path, &e);
        if (!e.isNull()) return undo(e);
        // Adds up source bytes, not stored ones: two 64 MB artifacts reach exactly 128 MB and
        // pass, however small their reports are.
        total += data.size();
        if (total > kBatchLimit) return undo(Err(QStringLiteral("本次导入超过 128 MB，请减少选择")));
        const auto record = Stage(data, relative, sourceName, &e);
        if (!record) return undo(Err(QStringLiteral("%1：%2").arg(relative, e.message)));
        records.append(*record);
    }
    return records;
}

std::optional<QString> HVAIAttachmentLocalPath(const QVariantMap& record, fw::Error* error) {
    const QVariant name = record.value("storageName");
    const QString base = QFileInfo(name.toString()).completeBaseName();
    // The part before the first dot must be a UUID, as in the names Stage makes, and a slash is
    // refused, so a record can't lead out of the store.
    if (!fw::IsString(name) || name.toString().contains(u'/') || !fw::UUID::isValid(name.toString().section(u'.', 0, 0)) ||
        base.isEmpty())
        return fw::fail(error, Err(QStringLiteral("附件引用无效"))), std::nullopt;
    const QString path = QDir(AttachmentStore()).filePath(name.toString());
    struct stat st;
    // A link or folder under the stored name is refused, and the size cap is the one Stage wrote
    // under.
    if (!LStat(path, &st) || !S_ISREG(st.st_mode) || st.st_size > kCopyLimit)
        return fw::fail(error, Err(QStringLiteral("本机附件已丢失或类型改变，请重新导入"))), std::nullopt;
    return path;
}

std::optional<QString> HVAIInlineAttachmentText(const QVariantMap& item) {
    // Text above the inline limit gives nullopt rather than a shortened string, so the caller
    // decides what to do without it.
    if (Str(item, "kind") != QLatin1String("text") || item.contains("directoryGrant")) return std::nullopt;
    const QVariant content = item.value("content");
    if (!fw::IsString(content) || content.toString().isEmpty() || content.toString().toUtf8().size() > kInlineText) return std::nullopt;
    return content.toString();
}

// ------------------------------------------------------------ directory grants

bool Blocked(const QString& relative) {
    // Looser than the lists in Excluded: "frameworks", object files, IPAs and archives may be
    // reached through a grant, while credentials, caches and hidden names stay closed.
    static const QStringList& names = *new QStringList{"build", "deriveddata", "node_modules", "caches", "tmp", "auth.json", "id_rsa", "id_ed25519"};
    static const QStringList& extensions = *new QStringList{"p12", "pfx", "pem", "key", "cer", "mobileprovision"};
    for (const QString& part : relative.split(u'/')) {
        const QString c = part.toLower();
        if (c.startsWith(u'.') || c.startsWith(QLatin1String("build-")) || c.startsWith(QLatin1String("snapshot-")) ||
            c.contains(QLatin1String("credential")) || c.contains(QLatin1String("secret")) || c.contains(QLatin1String("token")) ||
            names.contains(c))
            return true;
    }
    return extensions.contains(QFileInfo(relative).suffix().toLower());
}

std::optional<QString> Inside(const QString& root, const QString& relative, fw::Error* error) {
    // root must already be resolved and have no trailing slash. It is compared as a prefix of a
    // resolved path below, so a root that leads through a link would not match its own contents.
    if (relative.isEmpty()) return root;
    if (relative.size() > 4096 || relative.startsWith(u'/') || relative.contains(u'\\') || relative.split(u'/').contains(QStringLiteral("..")) ||
        Blocked(relative))
        return fw::fail(error, DError(QStringLiteral("路径超出授权范围或属于敏感/缓存文件"))), std::nullopt;
    QString path = root;
    // Checks the levels below root one by one, since a link in the middle of the path would not
    // show in an lstat of the end.
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + part;
        struct stat st;
        if (LStat(path, &st) && S_ISLNK(st.st_mode)) return fw::fail(error, DError(QStringLiteral("目录授权不跟随符号链接"))), std::nullopt;
    }
    // Unlike Safe, this returns the resolved form. A path that does not exist is cleaned as text,
    // so the caller has to test for existence.
    const QString resolved = QFileInfo(path).exists() ? Resolved(path) : QDir::cleanPath(path);
    if (resolved != root && !resolved.startsWith(root + u'/'))
        return fw::fail(error, DError(QStringLiteral("路径超出所选目录"))), std::nullopt;
    return resolved;
}

std::optional<QVariantMap> HVAIAuthorizeDirectory(const QString& folder, const QString& purpose, fw::Error* error) {
    struct stat st;
    // A link given as the folder is refused, while links among its parents are accepted and
    // resolved in the next step.
    if (!LStat(folder, &st) || !S_ISDIR(st.st_mode))
        return fw::fail(error, DError(QStringLiteral("请选择实际文件夹，符号链接不作为授权目录"))), std::nullopt;
    const QString path = Resolved(folder);
    const QString documents = Resolved(fw::AppPaths::documents());
    QVariantMap grant = FolderIdentity(st, fw::Files::birthTime(folder));
    // With Documents at "/h/Documents", the folder "/h/Documents/P/src" is stored as "P/src". A
    // folder elsewhere is kept by its absolute path.
    if (!documents.isEmpty() && (path == documents || path.startsWith(documents + u'/')))
        grant.insert("documentsRelative", path == documents ? QString() : path.mid(documents.size() + 1));
    else
        grant.insert("bookmark", path.toUtf8());
    const QString id = fw::UUID::string();
    const QString name = QFileInfo(path).fileName();
    // The reference carries the folder's last name for display and the grant id, but not its
    // location, which stays in the plist.
    const QVariantMap reference{{"kind", "directory"}, {"directoryGrant", id},     {"id", id},
                                {"path", name.isEmpty() ? QStringLiteral("文件夹") : name},
                                {"sourceName", purpose.isEmpty() ? QStringLiteral("目录授权") : purpose},
                                {"bytes", 0},          {"referenceOnly", true},    {"access", "readOnly"},
                                {"delivery", "onDemand"}};
    fw::Error e;
    const QByteArray bytes = fw::PlistWrite(grant, fw::PlistFormat::Binary, &e);
    // Dereferencing GrantPath relies on the fresh UUID put into the reference above. The plist is
    // the last thing written, so a failure leaves no usable grant.
    if (bytes.isEmpty() || !fw::Files::createDirectories(GrantsFolder(), &e, 0700) || !fw::Files::writeAtomically(*GrantPath(reference), bytes, &e, 0600))
        return fw::fail(error, e), std::nullopt;
    return reference;
}

namespace {

const QString kArchivesFolder = QStringLiteral("AttachmentArchives");

// The work folder name ("AttachmentArchives/<name>/…" → name) of a grant's
// Documents-relative folder; empty for any other grant.
QString ArchiveFolderOf(const QVariantMap& grant) {
    // "AttachmentArchives/U/Contents" gives "U". A grant for the archives folder itself has one
    // part and gives an empty name, so revoking it deletes no archive.
    const QStringList parts = Str(grant, "documentsRelative").split(u'/', Qt::SkipEmptyParts);
    // The name ends up in a recursive removal, where ".." would stand for Documents and "." for
    // the whole archives folder.
    if (parts.size() < 2 || parts[0] != kArchivesFolder || parts[1] == QLatin1String("..") || parts[1] == QLatin1String("."))
        return {};
    return parts[1];
}

// The archive work folders the registered grants still refer to.
QSet<QString> ReferencedArchiveFolders(const QString& grants = GrantsFolder()) {
    // Several grants can lead into one archive folder, so its name has to be gone from this set
    // before the folder may be deleted.
    QSet<QString> referenced;
    for (const QFileInfo& info : QDir(grants).entryInfoList({QStringLiteral("*.plist")}, QDir::Files))
        if (const QString folder = ArchiveFolderOf(fw::Dict(fw::PlistRead(fw::Files::readFile(info.filePath())))); !folder.isEmpty())
            referenced.insert(folder);
    return referenced;
}

void RemoveArchiveFolder(const QString& name, const QString& root = QDir(fw::AppPaths::documents()).filePath(kArchivesFolder)) {
    const QString folder = root + u'/' + name;
    struct stat st;
    // Only a real folder directly inside the archives folder goes.
    if (!LStat(folder, &st) || !S_ISDIR(st.st_mode) || QFileInfo(folder).dir().absolutePath() != QDir(root).absolutePath()) return;
    fw::Files::removeRecursively(folder);
}

}  // namespace

bool HVAIRevokeDirectory(const QVariantMap& reference, fw::Error* error) {
    const auto path = GrantPath(reference);
    if (!path) return fw::fail(error, DError(QStringLiteral("目录授权编号无效")));
    // Revoking twice succeeds: a grant whose plist is already gone counts as revoked.
    if (!QFileInfo::exists(*path)) return true;
    // Read before the plist is deleted, as nothing else links the grant to its archive folder.
    const QString archive = ArchiveFolderOf(fw::Dict(fw::PlistRead(fw::Files::readFile(*path))));
    if (!QFile::remove(*path)) return fw::fail(error, DError(QStringLiteral("目录授权删除失败")));
    // The scan must follow the removal; otherwise the grant being revoked would count as a
    // reference and the folder would stay.
    if (!archive.isEmpty() && !ReferencedArchiveFolders().contains(archive)) RemoveArchiveFolder(archive);
    return true;
}

bool HVAIIsArchiveGrant(const QVariantMap& reference) {
    const auto path = GrantPath(reference);
    // Reads the plist on each call, so a revoked grant stops counting as an archive at once.
    return path && !ArchiveFolderOf(fw::Dict(fw::PlistRead(fw::Files::readFile(*path)))).isEmpty();
}

void HVAIPruneAttachmentArchives(double minimumAge) {
    // Both folders are taken once, from the same home.
    const QString root = QDir(fw::AppPaths::documents()).filePath(kArchivesFolder);
    const QSet<QString> referenced = ReferencedArchiveFolders(GrantsFolder());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& info : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks)) {
        if (referenced.contains(info.fileName())) continue;
        // minimumAge is in seconds, so 3600 becomes 3600000 ms. The wait protects imports in
        // progress: a deb's folder exists before its grant is written and looks unreferenced until
        // then.
        if (info.lastModified().toUTC().msecsTo(now) < qint64(minimumAge * 1000)) continue;
        RemoveArchiveFolder(info.fileName(), root);
    }
}

// ------------------------------------------------------------ import

QVariantList HVAIImportAttachmentPaths(const QStringList& paths, fw::Error* error) {
    // Failures are gathered per item and successes kept, so error can be set while the returned
    // list is not empty. Callers have to look at both.
    QVariantList items;
    if (paths.size() > 80) {
        fw::fail(error, Err(QStringLiteral("每次最多导入 80 个文件，请减少选择后重试")));
        return items;
    }
    QStringList failures;
    qint64 total = 0;
    for (const QString& path : paths) {
        // Fresh for each path. The branches report by setting it, and the end of the loop turns a
        // set error into a line of the summary.
        fw::Error e;
        struct stat st;
        const QString name = QFileInfo(path).fileName();
        if (!LStat(path, &st)) {
            e = Err(QStringLiteral("所选项目不是普通文件或文件夹，请检查文件提供商是否已下载此项目"));
        } else if (S_ISDIR(st.st_mode)) {
            // A folder is granted in place and not copied, so its size does not count toward the
            // batch.
            if (const auto grant = HVAIAuthorizeDirectory(path, QStringLiteral("外部文件夹"), &e)) items.append(*grant);
        } else if (S_ISREG(st.st_mode) && QFileInfo(path).suffix().toLower() == QLatin1String("deb")) {
            // A deb is compared with the limit by itself, but its size is added to total
            // afterwards: a 100 MB deb leaves 28 MB for the ordinary files after it.
            if (st.st_size > kBatchLimit) {
                e = Err(QStringLiteral("Debian 附件超过 128 MB，请通过项目目录授权后按需读取"));
            } else {
                const QString folder = QDir(fw::AppPaths::documents()).filePath(QStringLiteral("AttachmentArchives/") + fw::UUID::string());
                fw::Progress progress(1);
                if (fw::Files::createDirectories(folder, &e, 0700) &&
                    fwk::FWKExtractDebPackage(path, folder + QStringLiteral("/Contents"), &progress, {}, &e)) {
                    // Granting "Contents" gives the stored path the
                    // "AttachmentArchives/<uuid>/Contents" shape that ArchiveFolderOf recognises,
                    // so revoking the grant also removes the unpacked files.
                    if (auto grant = HVAIAuthorizeDirectory(folder + QStringLiteral("/Contents"), name, &e)) {
                        // Shows the package's file name instead of "Contents". This changes the
                        // returned reference, not the plist on disk.
                        grant->insert("path", name);
                        grant->insert("packageKind", "deb");
                        items.append(*grant);
                        total += st.st_size;
                    }
                }
                // Covers a failure in creating, extracting or granting, so a half-unpacked package
                // does not stay in Documents.
                if (!e.isNull()) fw::Files::removeRecursively(folder);
            }
        } else if (S_ISREG(st.st_mode)) {
            const QString media = Media(name);
            // Debs were handled above, so an artifact here is a dylib.
            const qint64 limit = media == QLatin1String("artifact") ? kArtifactLimit : kCopyLimit;
            if (media.isEmpty() || Excluded(name)) {
                e = Err(QStringLiteral("此类型请通过对应工具处理；压缩包请在会话文件中解压，IPA 请使用头文件导出。支持图片、文本、源码、deb 和 dylib"));
            } else if (st.st_size > limit) {
                e = Err(QStringLiteral("文件大小 %1 MB，超过此类型本机导入上限 %2 MB；可选择并授权所在文件夹，让 AI 按需读取")
                            .arg(double(st.st_size) / kMiB, 0, 'f', 1)
                            .arg(double(limit) / kMiB, 0, 'f', 0));
            } else if (total + st.st_size > kBatchLimit) {
                e = Err(QStringLiteral("本批本机导入量超过 128 MB，请分批选择；已成功导入的文件保留"));
            } else {
                // The limit goes to the read as well, because the size tested above comes from an
                // earlier lstat and the file may have grown since.
                const QByteArray data = fw::Files::readFile(path, &e, limit);
                if (e.isNull()) {
                    if (const auto record = Stage(data, name, QStringLiteral("外部参考"), &e)) {
                        items.append(*record);
                        total += data.size();
                    }
                }
            }
        } else {
            e = Err(QStringLiteral("所选项目不是普通文件或文件夹，请检查文件提供商是否已下载此项目"));
        }
        if (!e.isNull()) failures.append(QStringLiteral("%1：%2").arg(name.isEmpty() ? QStringLiteral("附件") : name, e.message));
    }
    // The summary names each failed item with its reason and also says how many were imported.
    if (!failures.isEmpty())
        fw::fail(error, Err(QStringLiteral("已导入 %1 项，%2 项未导入。\n%3").arg(items.size()).arg(failures.size()).arg(failures.join(u'\n'))));
    return items;
}

void HVAIImportAttachmentURLs(const QStringList& paths, std::function<void(const QVariantList&, const fw::Error&)> completion) {
    // Reading, hashing and unpacking run on a background queue and completion on the main one. The
    // captures are copies, so the caller's list need not outlive this call.
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([paths, completion] {
        fw::Error error;
        const QVariantList items = HVAIImportAttachmentPaths(paths, &error);
        fw::DispatchQueue::main().async([items, error, completion] { completion(items, error); });
    });
}

// ------------------------------------------------------------ resolution

std::optional<QVariantList> HVAIResolveAttachments(const QVariant& manifest, fw::Error* error) {
    // Resolves the manifest in order and stops at the first bad item, so the caller gets a
    // complete list or none.
    if (manifest.typeId() != QMetaType::QVariantList) return fw::fail(error, Err(QStringLiteral("附件列表格式不符"))), std::nullopt;
    const QVariantList items = manifest.toList();
    if (items.size() > 80) return fw::fail(error, Err(QStringLiteral("附件超过 80 项"))), std::nullopt;
    constexpr qint64 kText = 786432, kAll = kHVAIMaxTurnBytes, kImage = 2 * kMiB;
    qint64 text = 0, all = 0;
    QVariantList out;
    for (const QVariant& value : items) {
        const QVariantMap item = value.toMap();
        // toMap gives an empty map for a value of another type, so the type is tested on the value
        // itself.
        if (value.typeId() != QMetaType::QVariantMap || !fw::IsString(item.value("kind")) || !fw::IsString(item.value("path")))
            return fw::fail(error, Err(QStringLiteral("附件记录格式不符，请移除后重新导入"))), std::nullopt;
        const QString kind = Str(item, "kind");
        if (kind == QLatin1String("directory")) {
            // Directories are checked but not read, and add nothing to the budgets.
            if (!HVAIReadDirectoryReference(item, {{"action", "validate"}}, error)) return std::nullopt;
            out.append(item);
            continue;
        }
        QVariantMap resolved = item;
        if (kind == QLatin1String("reference")) {
            const auto path = HVAIAttachmentLocalPath(item, error);
            if (!path) return std::nullopt;
            fw::Error e;
            const QByteArray data = fw::Files::readFile(*path, &e);
            // The record's hash is from the import, so a copy altered since then is refused
            // instead of being sent under the old record.
            if (!e.isNull() || fw::Sha256Hex(data) != Str(item, "sha256"))
                return fw::fail(error, Err(QStringLiteral("附件副本已变化，请重新导入确认"))), std::nullopt;
            if (Str(item, "media") == QLatin1String("text")) {
                const auto decoded = Utf8(data);
                // The secret scan runs again on the bytes about to be sent, even though Stage
                // already made it at import.
                if (!decoded || HVAIAttachmentSensitive(*decoded))
                    return fw::fail(error, Err(QStringLiteral("附件包含敏感内容，已停止发送"))), std::nullopt;
                // localSnapshot keeps the original record, so the attachment can still be
                // identified when its text is not inlined. Its presence also selects the lenient
                // budget branch below.
                resolved = {{"path", item.value("path")},
                            {"kind", "text"},
                            {"bytes", qint64(data.size())},
                            {"sourceName", item.contains("sourceName") ? item.value("sourceName") : QStringLiteral("参考附件")},
                            {"referenceOnly", true},
                            {"binaryInputID", Str(item, "binaryInputID")},
                            {"localSnapshot", item}};
                // Longer text goes without content, but the item itself stays in the list.
                if (data.size() <= kInlineText) resolved.insert("content", *decoded);
            } else {
                QBuffer buffer;
                buffer.setData(data);
                QImageReader reader(&buffer);
                // Applies the orientation stored in the image's metadata, which would be lost when
                // the pixels are encoded again.
                reader.setAutoTransform(true);
                QImage image = reader.read();
                if (image.isNull()) return fw::fail(error, Err(QStringLiteral("图片解码失败"))), std::nullopt;
                // Bounds the longer side and keeps the proportions: 4000 x 3000 becomes 1600 x
                // 1200, and smaller images are not enlarged.
                if (std::max(image.width(), image.height()) > 1600)
                    image = image.scaled(1600, 1600, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                QByteArray jpeg;
                // The second quality is tried when the first result is over 2 MB. The buffer is
                // cleared in between so the two encodings don't mix.
                for (int quality : {78, 50}) {
                    jpeg.clear();
                    QBuffer sink(&jpeg);
                    sink.open(QIODevice::WriteOnly);
                    // JPEG has no alpha channel, so the image is converted to an opaque format
                    // first.
                    image.convertToFormat(QImage::Format_RGB32).save(&sink, "JPEG", quality);
                    if (jpeg.size() <= kImage) break;
                }
                if (jpeg.isEmpty() || jpeg.size() > kImage)
                    return fw::fail(error, Err(QStringLiteral("图片压缩后超过 2 MB，请换用较小图片"))), std::nullopt;
                resolved = {{"path", item.value("path")}, {"kind", "image"}, {"data", QString::fromLatin1(jpeg.toBase64())},
                            {"mime", "image/jpeg"},       {"bytes", qint64(jpeg.size())}, {"referenceOnly", true}};
            }
        }
        const QString resolvedKind = Str(resolved, "kind");
        if (resolvedKind == QLatin1String("text") && resolved.contains("localSnapshot")) {
            const auto inline_ = HVAIInlineAttachmentText(resolved);
            const qint64 n = inline_ ? inline_->toUtf8().size() : 0;
            // Text with a stored copy is inlined while it fits and otherwise loses its content
            // without failing the turn. With four files of 250 KB, three make 750 KB and the
            // fourth is left out, yet a later one of 10 KB still fits in the 768 KB.
            if (n > 0 && text + n <= kText && all + n <= kAll) {
                text += n;
                all += n;
            } else if (resolved.contains("content")) {
                resolved.remove("content");
            }
        } else if (resolvedKind == QLatin1String("text")) {
            // Text without a stored copy has no such fallback: it counts in full and can push the
            // totals over the limit below.
            const QVariant content = resolved.value("content");
            if (!fw::IsString(content) || HVAIAttachmentSensitive(content.toString()))
                return fw::fail(error, Err(QStringLiteral("文本附件格式或内容不符"))), std::nullopt;
            text += content.toString().toUtf8().size();
            all += content.toString().toUtf8().size();
        } else if (resolvedKind == QLatin1String("image")) {
            const QVariant data = resolved.value("data");
            // Size is measured on the decoded bytes, since base64 is about a third longer. This
            // also checks images that came straight from the manifest.
            const QByteArray bytes = QByteArray::fromBase64(data.toString().toLatin1());
            if (!fw::IsString(data) || bytes.isEmpty() || bytes.size() > kImage)
                return fw::fail(error, Err(QStringLiteral("图片附件数据无效或超过 2 MB"))), std::nullopt;
            all += bytes.size();
        } else {
            return fw::fail(error, Err(QStringLiteral("附件格式不符"))), std::nullopt;
        }
        // The snapshot branch tests before it adds, so reaching this takes direct text or an
        // image. The call then fails as a whole rather than cutting anything short.
        if (text > kText || all > kAll)
            return fw::fail(error, Err(QStringLiteral("将发送内容超过文本 768 KB 或总计 4 MB，请移除部分附件；内容未截断"))), std::nullopt;
        out.append(resolved);
    }
    return out;
}

}  // namespace hvai
