/*
 * Unpacks an archive or a Debian package into a folder that must not exist yet, and removes that
 * folder again if a step of the unpacking fails. Each call builds one Extraction, whose loop reads
 * headers through libarchive, cleans the entry names, applies the count, size and link rules, and
 * writes regular files as they come. Links that are to be kept are only queued in the loop and
 * made after the last file is on disk. A Debian package is unpacked in stages: the outer ar into a
 * temporary folder, then its data layer, then its control layer, each by the same extraction.
 */
#include "App/Projects/FWKExtractArchive.h"

#include "App/Projects/PathUtil.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace fwk {

namespace {

constexpr size_t kBlock = 65536;

// Fixed text for both size limits. The numbers enforced come from ExtractLimits, so a change there
// needs a matching change here.
const QString kLimitMessage = QStringLiteral("解压限制：单文件 1 GB，工程总计 4 GB");
const QString kCancelMessage = QStringLiteral("已取消解压");

bool Fail(fw::Error* error, int code, const QString& message) {
    return fw::fail(error, ImportError(code, message));
}

std::optional<QString> DecodeUtf8(const char* bytes) { return fw::Text::decodeUTF8(QByteArrayView(bytes)); }

bool IsPassphraseFailure(const QString& text) {
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("passphrase")) || lower.contains(QLatin1String("password"));
}

// The library's own text is English: the user reads why in Chinese, with
// the library's words kept as the detail.
QString ArchiveFailure(struct archive* a) {
    const char* text = archive_error_string(a);
    if (!text) return QStringLiteral("压缩包已损坏或使用了尚未支持的压缩方式");
    const auto decoded = DecodeUtf8(text);
    if (!decoded) return QStringLiteral("压缩包读取失败");
    const QString lead = IsPassphraseFailure(*decoded) ? QStringLiteral("压缩包已加密，密码未填写或不正确")
                                                       : QStringLiteral("压缩包已损坏或使用了尚未支持的格式");
    return QStringLiteral("%1（%2）").arg(lead, *decoded);
}

// Picks the error code from the library's raw text, so a caller can tell a password problem from a
// damaged archive. It must run before archive_read_free(), because the text belongs to the archive
// object.
bool FailLibrary(fw::Error* error, struct archive* a) {
    const char* raw = archive_error_string(a);
    const bool passphrase = raw && IsPassphraseFailure(QString::fromUtf8(raw));
    return Fail(error, passphrase ? kImportPassphrase : kImportInvalid, ArchiveFailure(a));
}

// Tries the library's UTF-8 name, then the raw bytes as UTF-8, then GB18030, which older Chinese
// ZIP tools use without marking it. The strict UTF-8 test has to come before GB18030, since many
// UTF-8 byte sequences also decode there, but to the wrong characters.
std::optional<QString> EntryName(struct archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return QString::fromUtf8(utf8);
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return std::nullopt;
    if (const auto decoded = DecodeUtf8(raw)) return decoded;
    QStringDecoder gb("GB18030");
    // Qt can be built without this codec; the system locale is then the last resort.
    if (!gb.isValid()) return QString::fromLocal8Bit(raw);
    return gb.decode(QByteArray(raw));
}

// Keeps the errno value as the code, in the file system error domain instead of the archive one.
fw::Error PosixError(int code, const QString& message) {
    return fw::Error(fw::Files::kErrorDomain, code, message);
}

// State of one extraction. The counters and the name set are never reset, so an object serves a
// single run(). The report callback is held by reference and must outlive the object.
class Extraction {
public:
    Extraction(const QString& source, const QString& destination, fw::Progress* progress,
               const ExtractProgress& report, const ExtractLimits& limits)
        : source_(source), destination_(destination), progress_(progress), report_(report), limits_(limits) {}

    bool run(const QString& passphrase, fw::Error* error);

private:
    bool isCancelled() const { return progress_ && progress_->isCancelled(); }
    void report() const {
        if (report_) report_(entries_, total_);
    }
    bool extractFile(struct archive* a, struct archive_entry* entry, const QString& path, fw::Error* error);
    bool insideDestination(const QString& path) const;
    bool makeLinks(fw::Error* error);

    // A link held back until the files are written. The target is the archive's own text: a hard
    // link's is read from the archive root, a symbolic link's from the folder holding the link.
    struct PendingLink {
        QString path, target;
        bool hard;
    };

    QString source_, destination_;
    fw::Progress* progress_;
    const ExtractProgress& report_;
    ExtractLimits limits_;
    quint64 entries_ = 0;
    // Bytes written so far over all entries, counted after decompression. It never passes
    // maxTotalBytes, because extractFile() tests each block before adding it.
    quint64 total_ = 0;
    // Names already used by files and queued links, in composed Unicode form and lower case.
    // Folders are not entered, since an archive may list the same folder repeatedly.
    QSet<QString> seen_;
    std::vector<PendingLink> links_;
    std::vector<char> buffer_ = std::vector<char>(kBlock);
};

// Returns false with the error set at the first failure and leaves whatever was already written;
// the caller removes the destination.
bool Extraction::run(const QString& passphrase, fw::Error* error) {
    struct archive* a = archive_read_new();
    if (!a) return Fail(error, kImportInvalid, QStringLiteral("压缩包读取失败"));
    archive_read_support_filter_none(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_ar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_cab(a);
    // The raw format takes any byte stream the other formats do not recognise. It lets a lone
    // compressed file through, and is why the loop has to test for ARCHIVE_FORMAT_RAW.
    archive_read_support_format_raw(a);
    if (!passphrase.isEmpty()) archive_read_add_passphrase(a, passphrase.toUtf8().constData());

    // A source that cannot be opened is a file system failure, reported as
    // such; what the library says about the bytes comes after.
    const int fd = ::open(QFile::encodeName(source_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because freeing the archive may change errno.
        const int err = errno;
        archive_read_free(a);
        return fw::fail(error, PosixError(err, QStringLiteral("无法打开文件“%1”：%2")
                                                   .arg(LastComponent(source_), fw::ErrnoText(err))));
    }
    bool ok = true;
    if (archive_read_open_fd(a, fd, kBlock) != ARCHIVE_OK) ok = FailLibrary(error, a);
    while (ok) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        // Tested once per header here and once per block in extractFile(), so a single large file
        // can also be interrupted.
        if (isCancelled()) {
            ok = Fail(error, kImportCancelled, kCancelMessage);
            break;
        }
        // Warnings are tolerated: libarchive's codes grow more negative with severity, and only
        // those below ARCHIVE_WARN mean the entry or the archive cannot be used.
        if (status < ARCHIVE_WARN) {
            ok = FailLibrary(error, a);
            break;
        }
        // Counts every header, including folders and the metadata skipped below, so an archive
        // cannot exceed the limit with entries that leave no file.
        if (++entries_ > limits_.maxEntries) {
            ok = Fail(error, kImportLimit, QStringLiteral("压缩包条目超过 %1 个").arg(limits_.maxEntries));
            break;
        }
        const std::optional<QString> name = EntryName(entry);
        std::optional<QString> path = name ? CleanRelativePath(*name) : std::nullopt;
        if (!path) {
            ok = Fail(error, kImportInvalid, QStringLiteral("压缩包包含越界路径或无效文件名"));
            break;
        }
        if (IgnoreMetadata(*path)) {
            // The data is skipped explicitly so that an error in it is noticed. On failure ok
            // turns false and the continue ends the loop.
            if (archive_read_data_skip(a) < ARCHIVE_WARN) ok = Fail(error, kImportInvalid, ArchiveFailure(a));
            continue;
        }
        if (archive_format(a) == ARCHIVE_FORMAT_RAW) {
            // A single compressed stream: name the file after the archive.
            if (archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE) {
                // Raw with no compression filter means nothing was recognised at all, so this is
                // an ordinary file and not an archive.
                ok = Fail(error, kImportInvalid, QStringLiteral("所选文件不是支持的压缩包"));
                break;
            }
            QString base = LastComponent(source_);
            const int dot = base.lastIndexOf(QLatin1Char('.'));
            // "notes.txt.gz" becomes "notes.txt". A dot in first place is not treated as an
            // extension, so ".gz" keeps its name.
            if (dot > 0) base = base.left(dot);
            const std::optional<QString> rawName = CleanRelativePath(base);
            if (!rawName || rawName->isEmpty()) {
                ok = Fail(error, kImportInvalid, QStringLiteral("压缩文件没有有效的文件名"));
                break;
            }
            path = rawName;
        }
        const mode_t type = archive_entry_filetype(entry);
        const char* hard = archive_entry_hardlink(entry);
        const char* soft = archive_entry_symlink(entry);
        if (limits_.keepInternalLinks && (hard || soft) && !path->isEmpty()) {
            // Made once every file is in place, so nothing is written through them.
            const QString key = path->normalized(QString::NormalizationForm_C).toLower();
            // Links share the name set with files, so a link cannot take the place of a file, nor
            // a file that of a link, whichever comes first.
            if (seen_.contains(key)) {
                ok = Fail(error, kImportInvalid, QStringLiteral("压缩包有重名文件：%1").arg(*path));
                break;
            }
            seen_.insert(key);
            links_.push_back({*path, QString::fromUtf8(hard ? hard : soft), hard != nullptr});
            if (archive_read_data_skip(a) < ARCHIVE_WARN) ok = Fail(error, kImportInvalid, ArchiveFailure(a));
            continue;
        }
        // With a skippedLinks list and no link keeping, links are left out and their paths handed
        // to the caller. Without either option the next test refuses the whole archive.
        if ((hard || soft || type == AE_IFLNK) && limits_.skippedLinks && !limits_.keepInternalLinks) {
            *limits_.skippedLinks << *path;
            if (archive_read_data_skip(a) < ARCHIVE_WARN) ok = Fail(error, kImportInvalid, ArchiveFailure(a));
            continue;
        }
        // Hard links are tested apart from the type because such an entry can carry the type of a
        // regular file. Devices, pipes and sockets are refused here too.
        if (hard || soft || (type != AE_IFREG && type != AE_IFDIR)) {
            ok = Fail(error, kImportInvalid,
                      QStringLiteral("压缩包包含链接或特殊文件：%1。请使用普通源码文件重新压缩。").arg(*path));
            break;
        }
        // An empty path is the archive's own root: "./" cleans to an empty string. As a folder it
        // needs no work, because the destination already exists.
        if (path->isEmpty()) {
            if (type == AE_IFDIR) continue;
            ok = Fail(error, kImportInvalid, QStringLiteral("压缩包包含空文件路径"));
            break;
        }
        if (type == AE_IFDIR) {
            ok = fw::Files::createDirectories(destination_ + QLatin1Char('/') + *path, error, 0777);
            continue;
        }
        ok = extractFile(a, entry, *path, error);
    }
    // Freed before the descriptor is closed, because the library reads through it and does not
    // close it itself. The result is kept and judged only if nothing failed earlier.
    const int freed = archive_read_free(a);
    ::close(fd);
    if (ok && !links_.empty()) ok = makeLinks(error);
    if (ok && freed < ARCHIVE_WARN) ok = Fail(error, kImportInvalid, QStringLiteral("压缩包校验失败"));
    // Catches a cancel that came after the last header, for example while links were being made.
    if (ok && isCancelled()) ok = Fail(error, kImportCancelled, kCancelMessage);
    return ok;
}

// Every existing folder on the way to `path` (relative) lies, links
// resolved, inside the destination.
bool Extraction::insideDestination(const QString& path) const {
    // The destination may itself be reached through a link, so resolved paths are compared with
    // its resolved form. The slash added in the comparison keeps "/x/out2" from counting as inside
    // "/x/out".
    const QString root = QFileInfo(destination_).canonicalFilePath();
    QString walked = destination_;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        walked += QLatin1Char('/') + part;
        const QFileInfo info(walked);
        // Nothing exists beyond the first missing part, so the walk can stop there. A dangling
        // link does not count as missing: it resolves to an empty path and is refused below.
        if (!info.exists() && !info.isSymLink()) return true;
        const QString real = info.canonicalFilePath();
        if (real.isEmpty() || (real != root && !real.startsWith(root + QLatin1Char('/')))) return false;
    }
    return true;
}

// Works in two passes: the first checks and makes each link in archive order, the second resolves
// them all once every link exists. Any refusal fails the whole extraction.
bool Extraction::makeLinks(fw::Error* error) {
    auto refuse = [&](const QString& path) {
        return Fail(error, kImportInvalid,
                    QStringLiteral("压缩包包含指向包外的链接：%1").arg(path));
    };
    for (const PendingLink& link : links_) {
        const int slash = link.path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : link.path.left(slash);
        // Links made earlier in this loop may now be folders on the way to this one, so the parent
        // is checked again for each link.
        if (!insideDestination(parent)) return refuse(link.path);
        if (!parent.isEmpty() && !fw::Files::createDirectories(destination_ + QLatin1Char('/') + parent, error, 0777))
            return false;
        const QByteArray at = QFile::encodeName(destination_ + QLatin1Char('/') + link.path);
        if (link.hard) {
            const std::optional<QString> target = CleanRelativePath(link.target);
            struct stat st;
            const QByteArray from = QFile::encodeName(destination_ + QLatin1Char('/') + target.value_or(QString()));
            // The target must already exist as a regular file, and lstat() does not follow a link
            // in its last part. A hard link to another hard link therefore works only if that one
            // was queued earlier.
            if (!target || target->isEmpty() || !insideDestination(*target) ||
                ::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode) || ::link(from.constData(), at.constData()) != 0)
                return refuse(link.path);
            continue;
        }
        // A symbolic link's own text must stay inside, read from its folder.
        if (link.target.isEmpty() || link.target.startsWith(QLatin1Char('/'))) return refuse(link.path);
        // For a link "a/b/l", the target "../../x" cleans to "x" and is accepted, while
        // "../../../x" cleans to "../x" and is refused.
        const QString lexical = QDir::cleanPath(parent.isEmpty() ? link.target : parent + QLatin1Char('/') + link.target);
        if (lexical == QLatin1String("..") || lexical.startsWith(QLatin1String("../"))) return refuse(link.path);
        if (::symlink(QFile::encodeName(link.target).constData(), at.constData()) != 0) {
            const int err = errno;
            return Fail(error, kImportInvalid,
                        QStringLiteral("创建解压文件失败：%1（%2）").arg(link.path, fw::ErrnoText(err)));
        }
    }
    // Chains of links are judged where they finally lead.
    const QString root = QFileInfo(destination_).canonicalFilePath();
    for (const PendingLink& link : links_) {
        const QString real = QFileInfo(destination_ + QLatin1Char('/') + link.path).canonicalFilePath();
        // The text check cannot see a target that passes through another link. A link that leads
        // nowhere resolves to an empty path and is refused as well.
        if (real.isEmpty() || (real != root && !real.startsWith(root + QLatin1Char('/')))) return refuse(link.path);
    }
    return true;
}

// Writes one regular file in blocks, then sets its mode and times. On failure a partial file may
// remain; it goes when the caller removes the destination.
bool Extraction::extractFile(struct archive* a, struct archive_entry* entry, const QString& path, fw::Error* error) {
    // Folding case and Unicode form makes "Readme.md" and "README.md" clash, so the result does
    // not depend on whether the file system tells them apart.
    const QString key = path.normalized(QString::NormalizationForm_C).toLower();
    if (seen_.contains(key)) return Fail(error, kImportInvalid, QStringLiteral("压缩包有重名文件：%1").arg(path));
    seen_.insert(key);

    const bool sized = archive_entry_size_is_set(entry);
    const qint64 recorded = archive_entry_size(entry);
    // An early refusal from the recorded size, before any file is created. The subtraction cannot
    // wrap, because total_ never exceeds maxTotalBytes.
    if (sized && recorded > 0 &&
        (quint64(recorded) > limits_.maxFileBytes || quint64(recorded) > limits_.maxTotalBytes - total_))
        return Fail(error, kImportLimit, kLimitMessage);

    const QString target = destination_ + QLatin1Char('/') + path;
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    if (!fw::Files::createDirectories(target.left(slash), error, 0777)) return false;
    // O_EXCL makes an existing path an error instead of overwriting it. The file stays private to
    // its owner while it is being filled.
    const int fd = fw::Files::openNoFollow(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        const int err = errno;
        return Fail(error, kImportInvalid,
                    QStringLiteral("创建解压文件失败：%1（%2）").arg(path, fw::ErrnoText(err)));
    }
    quint64 written = 0;
    bool ok = true;
    while (ok) {
        const la_ssize_t n = archive_read_data(a, buffer_.data(), buffer_.size());
        if (n == 0) break;
        if (n < 0) {
            const QString text = ArchiveFailure(a);
            const QString lower = text.toLower();
            int code = kImportInvalid;
            // A wrong password often shows up only as damaged data, so a read error in an
            // encrypted entry counts as a password problem. An unsupported method does not, since
            // no password would cure it.
            if (!lower.contains(QLatin1String("unsupported")) && !lower.contains(QLatin1String("not supported")) &&
                !lower.contains(QLatin1String("unavailable")) &&
                (IsPassphraseFailure(text) || archive_entry_is_encrypted(entry)))
                code = kImportPassphrase;
            ok = Fail(error, code, text);
            break;
        }
        if (isCancelled()) {
            ok = Fail(error, kImportCancelled, kCancelMessage);
            break;
        }
        // Tested before the write, on the real decompressed bytes, because the recorded size may
        // be absent or wrong.
        if (written + quint64(n) > limits_.maxFileBytes || total_ + quint64(n) > limits_.maxTotalBytes) {
            ok = Fail(error, kImportLimit, kLimitMessage);
            break;
        }
        const char* p = buffer_.data();
        la_ssize_t left = n;
        // write() may take only part of a block, so the rest is offered again; an interrupted call
        // is simply repeated.
        while (left > 0) {
            const ssize_t w = ::write(fd, p, size_t(left));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = Fail(error, kImportInvalid, QStringLiteral("写入解压文件失败，请检查剩余存储空间"));
                break;
            }
            p += w;
            left -= w;
        }
        // The break above leaves only the inner loop; this one ends the file before the failed
        // block is counted.
        if (!ok) break;
        written += quint64(n);
        total_ += quint64(n);
        report();
    }
    if (ok && sized && written != quint64(recorded))
        ok = Fail(error, kImportInvalid, QStringLiteral("解压文件长度与记录不一致，压缩包可能已损坏"));
    if (::close(fd) != 0 && ok) ok = Fail(error, kImportInvalid, QStringLiteral("保存解压文件失败"));
    if (!ok) return false;
    // Only the question of whether anyone may execute the file survives from the recorded mode:
    // 0755 becomes 0700 and 0644 becomes 0600. Set-user-ID bits and access for others are dropped.
    const QByteArray native = QFile::encodeName(target);
    ::chmod(native.constData(), (archive_entry_mode(entry) & 0111) ? 0700 : 0600);
    // Set after the last write, which would otherwise move the modification time again. The
    // recorded time also serves as the access time.
    if (archive_entry_mtime_is_set(entry)) {
        struct timespec times[2];
        times[0].tv_sec = archive_entry_mtime(entry);
        times[0].tv_nsec = archive_entry_mtime_nsec(entry);
        times[1] = times[0];
        ::utimensat(AT_FDCWD, native.constData(), times, AT_SYMLINK_NOFOLLOW);
    }
    // An empty file never enters the block loop, so this is its only report.
    report();
    return true;
}

}  // namespace

fw::Error ImportError(int code, const QString& message) { return fw::Error(kArchiveErrorDomain, code, message); }

// Two results must be kept apart: nothing means the name is refused, an empty string means the
// root itself. "a\b/./c//d" gives "a/b/c/d", while "a/../b" is refused although it would stay
// inside. A colon anywhere is refused, which covers drive letters.
std::optional<QString> CleanRelativePath(const QString& path) {
    if (path.isEmpty() || HasControlCharacter(path)) return std::nullopt;
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (p.startsWith(QLatin1Char('/')) || p.contains(QLatin1Char(':'))) return std::nullopt;
    QStringList kept;
    for (const QString& c : p.split(QLatin1Char('/'))) {
        if (c == QLatin1String("..")) return std::nullopt;
        if (c.isEmpty() || c == QLatin1String(".")) continue;
        kept << c;
    }
    return kept.join(QLatin1Char('/'));
}

// Tests every part of the path, so "src/._main.c" and everything below "__MACOSX" are left out.
bool IgnoreMetadata(const QString& relativePath) {
    for (const QString& c : relativePath.split(QLatin1Char('/')))
        if (c == QLatin1String("__MACOSX") || c == QLatin1String(".DS_Store") || c.startsWith(QLatin1String("._")))
            return true;
    return false;
}

bool FWKExtractArchiveWithLimits(const QString& source, const QString& destination, const QString& passphrase,
                                 fw::Progress* progress, const ExtractProgress& report,
                                 const ExtractLimits& limits, fw::Error* error) {
    // Returns before any cleanup, so a folder that was already there is left untouched. From here
    // on the destination belongs to this call, which is what allows it to be removed whole on
    // failure.
    if (fw::Files::exists(destination)) return Fail(error, kImportInvalid, QStringLiteral("解压目标目录已存在"));
    if (!fw::Files::createDirectories(destination, error, 0777)) return false;
    Extraction extraction(source, destination, progress, report, limits);
    fw::Error failure;
    const bool ok = extraction.run(passphrase, &failure);
    if (!ok) {
        fw::Files::removeRecursively(destination);
        return fw::fail(error, failure);
    }
    return true;
}

bool FWKExtractArchive(const QString& source, const QString& destination, const QString& passphrase,
                       fw::Progress* progress, const ExtractProgress& report, fw::Error* error) {
    return FWKExtractArchiveWithLimits(source, destination, passphrase, progress, report, ExtractLimits(), error);
}

// Each layer is a separate extraction, so the default limits and the reported counts start again
// from zero for the outer package, the data and the control layer.
bool FWKExtractDebPackage(const QString& source, const QString& destination, fw::Progress* progress,
                          const ExtractProgress& report, fw::Error* error) {
    if (fw::Files::exists(destination))
        return Fail(error, kImportInvalid, QStringLiteral("解包目标已存在，未覆盖原有文件，请使用新目录"));
    {
        const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return fw::fail(error, PosixError(err, QStringLiteral("无法打开文件“%1”：%2")
                                                       .arg(LastComponent(source),
                                                            fw::ErrnoText(err))));
        }
        // The general extraction accepts many formats, so the ar signature is checked here first.
        // The loop allows for short reads; a file of fewer than 8 bytes is refused.
        char magic[8] = {};
        ssize_t got = 0;
        while (got < 8) {
            const ssize_t n = ::read(fd, magic + got, size_t(8 - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        ::close(fd);
        if (got != 8 || std::memcmp(magic, "!<arch>\n", 8) != 0)
            return Fail(error, kImportInvalid, QStringLiteral("不是有效的 Debian ar 包"));
    }
    const QString temporary = fw::AppPaths::tmp() + QStringLiteral("/HolvaneDeb-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // No cleanup is needed on this return, because the extraction removes its own destination when
    // it fails.
    if (!FWKExtractArchive(source, temporary, QString(), progress, report, error)) return false;

    QStringList data, control;
    for (const QString& name : QDir(temporary).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QString lower = name.toLower();
        // Matches the bare name or any compression suffix, such as "data.tar.xz". Two matches, say
        // "data.tar.gz" beside "data.tar.xz", are refused below because the choice would be
        // ambiguous.
        if (lower == QLatin1String("data.tar") || lower.startsWith(QLatin1String("data.tar."))) data << name;
        if (lower == QLatin1String("control.tar") || lower.startsWith(QLatin1String("control.tar."))) control << name;
    }
    const QByteArray version = fw::Files::readFile(temporary + QStringLiteral("/debian-binary"), nullptr, 16);
    if (data.size() != 1 || control.size() != 1 || version != QByteArray("2.0\n", 4)) {
        fw::Files::removeRecursively(temporary);
        return Fail(error, kImportInvalid, QStringLiteral("Debian 包缺少有效版本、唯一内容层或控制层"));
    }
    fw::Error failure;
    const QString parent = destination.left(destination.lastIndexOf(QLatin1Char('/')));
    bool ok = parent.isEmpty() || fw::Files::createDirectories(parent, &failure, 0700);
    // The data layer has to come first: extraction insists on a new folder, and "DEBIAN" is then
    // made inside it. A data layer that already holds a "DEBIAN" folder makes the control step
    // fail.
    if (ok)
        ok = FWKExtractArchive(temporary + QLatin1Char('/') + data.first(), destination, QString(), progress, report,
                               &failure);
    if (ok)
        ok = FWKExtractArchive(temporary + QLatin1Char('/') + control.first(), destination + QStringLiteral("/DEBIAN"),
                               QString(), progress, report, &failure);
    fw::Files::removeRecursively(temporary);
    // If only the control layer fails, its extraction removes just "DEBIAN", so the unpacked data
    // has to be removed here.
    if (!ok) {
        fw::Files::removeRecursively(destination);
        return fw::fail(error, failure);
    }
    return true;
}

}  // namespace fwk
