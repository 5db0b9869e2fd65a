// The reading side of attachments and grants: the paged text reader behind
// "read_attachment", the directory tool inside a granted folder, the guest's
// read-only view of a grant and the staging of one file for the sandbox.
#include "App/AI/Attachments/HVAIAttachments.h"

#include "App/AI/Attachments/HVAIAttachmentSupport.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace hvai {

using namespace detail;
using fw::Str;

namespace {

// Bounds the UTF-8 size of one page, counting one byte per line for its newline, and also the
// window PieceEnd() looks at.
constexpr qint64 kPageBytes = 16384;
constexpr int kPageLines = 120;
constexpr qint64 kTextRead = 20 * kMiB;
constexpr qint64 kInspectLimit = 64 * kMiB;
constexpr qint64 kSearchFile = kMiB;
// Budget for file contents read by one search call, shared by the files it opens.
constexpr qint64 kSearchTotal = 4 * kMiB;
constexpr qint64 kGuestText = 262144;

// The default maximum is 2^53 - 1; up to there a double holds every whole number exactly, so the
// callers' casts to qint64 lose nothing. NaN, infinities and fractions such as 1.5 are refused.
bool Integral(const QVariant& v, double minimum, double maximum = 9007199254740991.0) {
    if (!fw::IsNumber(v)) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::floor(d) == d && d >= minimum && d <= maximum;
}

// Chooses by type, not by length: an id in the arguments wins if it is a string, even an empty
// one.
QString FirstNonEmpty(const QVariantMap& arguments, const QVariantMap& reference) {
    if (fw::IsString(arguments.value("id"))) return arguments.value("id").toString();
    if (fw::IsString(reference.value("id"))) return reference.value("id").toString();
    return {};
}

// Inside a grant, after the identity check: one of the five operations.
std::optional<QVariantMap> ReadCoordinatedDirectory(const QString& folder, const QVariantMap& reference, const QVariantMap& grant,
                                                    const QVariantMap& arguments, fw::Error* error) {
    // The path alone proves nothing, as another folder may have taken its place since the grant
    // was made. It is compared with the grant's record before anything inside is touched.
    if (!SameFolder(folder, grant))
        return fw::fail(error, DError(QStringLiteral("授权目录已移动、删除或被替换，请重新选择"))), std::nullopt;
    const QString root = Resolved(folder);
    const QString action = arguments.contains("action") ? Str(arguments, "action") : QStringLiteral("list");
    const QString relative = Str(arguments, "path");
    // Runs ahead of the choice of action, so no operation sees a path that was refused.
    const auto target = Inside(root, relative, error);
    if (!target) return std::nullopt;
    // Reaching this point is the whole answer: the grant opened, the folder is the recorded one
    // and the path was accepted. The registry uses it as a probe that reads no folder contents.
    if (action == QLatin1String("validate")) return QVariantMap{{"valid", true}};
    if (action == QLatin1String("inspect")) {
        struct stat st;
        // An empty path means the granted folder itself, which cannot be inspected.
        if (relative.isEmpty() || !LStat(*target, &st) || !S_ISREG(st.st_mode) || st.st_size > kInspectLimit)
            return fw::fail(error, DError(QStringLiteral("请选择授权目录内 64 MB 以内的普通 Mach-O 文件"))), std::nullopt;
        fw::Error e;
        const QByteArray data = fw::Files::readFile(*target, &e, kInspectLimit);
        if (!e.isNull()) return fw::fail(error, e), std::nullopt;
        const auto staged = HVAIBinaryStage(data, QFileInfo(relative).fileName(), error);
        if (!staged) return std::nullopt;
        const QString id = Str(*staged, "binaryInputID");
        return QVariantMap{{"id", Str(arguments, "id")}, {"path", relative}, {"binaryInputID", id}, {"binary_id", id},
                           {"access", "readOnly"},
                           {"note", QStringLiteral("已在本机准备授权目录中的Mach-O副本。下一步使用binary_inspect及返回的binary_id按需检查，未上传二进制。")}};
    }
    if (action == QLatin1String("read")) {
        struct stat st;
        // The entry itself is examined, not what a link points at, so a link ends up in the "not a
        // regular file" refusal below. Each refusal has its own message to let the caller pick a
        // better action.
        if (!LStat(*target, &st))
            return fw::fail(error, DError(QStringLiteral("路径 %1 读取失败：%2。请先 list/search 核对完整相对路径。")
                                              .arg(relative, fw::ErrnoText(errno)))),
                   std::nullopt;
        if (S_ISDIR(st.st_mode)) return fw::fail(error, DError(QStringLiteral("该路径是文件夹；请用 action=list/search 选择其中的文件"))), std::nullopt;
        if (!S_ISREG(st.st_mode)) return fw::fail(error, DError(QStringLiteral("该路径不是普通文件"))), std::nullopt;
        if (st.st_size > kTextRead)
            return fw::fail(error, DError(QStringLiteral("%1 (%2 字节) 超过文本读取的 20 MB；请选择拆分后的头文件。Mach-O 使用 action=inspect")
                                              .arg(relative)
                                              .arg(qint64(st.st_size)))),
                   std::nullopt;
        fw::Error e;
        const QByteArray data = fw::Files::readFile(*target, &e, kTextRead);
        if (!e.isNull()) return fw::fail(error, e), std::nullopt;
        const auto text = DirectoryText(data, relative, error);
        if (!text) return std::nullopt;
        // The text goes through the ordinary attachment pager under the one-off id "file", so both
        // share the same line and column rules. That reference has no "directoryGrant", so the
        // call does not come back here.
        QVariantMap pageArguments = arguments;
        pageArguments.insert("id", "file");
        auto page = HVAIReadAttachmentReferences({{"file", QVariantMap{{"path", relative}, {"content", *text}}}}, pageArguments, error);
        if (!page) return std::nullopt;
        // Replaces the pager's placeholder id and its claim of a snapshot; the file was read live
        // and may differ on the next page.
        page->insert("id", FirstNonEmpty(arguments, reference));
        page->insert("snapshot", false);
        page->insert("access", "readOnly");
        return page;
    }
    const bool search = action == QLatin1String("search");
    if (!search && action != QLatin1String("list"))
        return fw::fail(error, DError(QStringLiteral("目录工具支持 list / search / read / inspect"))), std::nullopt;
    struct stat st;
    if (!LStat(*target, &st) || !S_ISDIR(st.st_mode)) return fw::fail(error, DError(QStringLiteral("请指定授权范围内的子文件夹"))), std::nullopt;
    // A bad offset is refused instead of being read as 0, which would silently restart the
    // listing.
    if (arguments.contains("offset") && !Integral(arguments.value("offset"), 0))
        return fw::fail(error, DError(QStringLiteral("offset 应为非负整数；请使用上次返回的 next_offset"))), std::nullopt;
    QDir dir(*target);
    if (!dir.isReadable())
        return fw::fail(error, fw::Error(fw::Files::kErrorDomain, EACCES, QStringLiteral("无法读取文件夹“%1”").arg(relative))), std::nullopt;
    // Offsets are positions in the sorted list, so the sort has to be the same on each call. They
    // stay meaningful only while the folder's entries do not change. The count includes names that
    // are skipped further down, so it can exceed the number of items shown.
    QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    fw::Files::sortFinderOrder(names);
    const QVariant query = arguments.value("query");
    if (search && (!fw::IsString(query) || query.toString().isEmpty() || query.toString().size() > 200))
        return fw::fail(error, DError(QStringLiteral("请提供 1 到 200 字的搜索内容"))), std::nullopt;
    const QString needle = query.toString();
    const qint64 count = names.size();
    // An offset beyond the end is clamped, giving an empty page with a null next_offset.
    const qint64 start = std::min<qint64>(qint64(fw::Num(arguments, "offset")), count);
    qint64 index = start, taken = 0;
    QVariantList items;
    // The 100 limits names looked at, not items returned. With 250 names, offset 0 leads to 100,
    // then 200, and the third call ends at 250 with no next offset; a page may be empty and still
    // have a successor.
    for (; index < count && index - start < 100; ++index) {
        const QString name = names[index];
        const QString child = relative.isEmpty() ? name : relative + u'/' + name;
        const auto path = Inside(root, child);
        // A refused or vanished entry is passed over without an error, so one bad name does not
        // fail the listing.
        if (!path) continue;
        struct stat cs;
        if (!LStat(*path, &cs) || !(S_ISDIR(cs.st_mode) || S_ISREG(cs.st_mode))) continue;
        if (!search) {
            items.append(QVariantMap{{"path", child}, {"kind", S_ISDIR(cs.st_mode) ? "directory" : "file"}, {"bytes", qint64(cs.st_size)}});
            continue;
        }
        if (S_ISDIR(cs.st_mode)) {
            items.append(QVariantMap{{"path", child}, {"kind", "directory"}, {"hint", QStringLiteral("在此子目录继续 search")}});
            continue;
        }
        // A hit in the name settles the file without opening it, so it costs none of the read
        // budget and applies to files of any size.
        if (name.contains(needle, Qt::CaseInsensitive)) {
            items.append(QVariantMap{{"path", child}, {"kind", "file"}, {"match", "filename"}, {"bytes", qint64(cs.st_size)}});
            continue;
        }
        if (cs.st_size > kSearchFile) continue;
        // Stop on the budget, so the next call resumes at this very file.
        if (taken + cs.st_size > kSearchTotal) break;
        // Charged before reading, so files that turn out not to be text cost budget too. One file
        // is at most 1 MiB against a total of 4 MiB, so the first file read in a call cannot hit
        // the limit and a resumed search moves forward.
        taken += cs.st_size;
        const QByteArray data = fw::Files::readFile(*path, nullptr, kSearchFile);
        // Called without an error target: binaries, damaged plists and files with suspected keys
        // are just left out of the results.
        const auto text = DirectoryText(data, child);
        if (!text) continue;
        const QStringList lines = text->split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (!lines[i].contains(needle, Qt::CaseInsensitive)) continue;
            // One hit per file is reported. The line number counts from 1 and can be used as
            // start_line of a read; the excerpt is the beginning of the line, not a window round
            // the match.
            items.append(QVariantMap{{"path", child}, {"line", qint64(i + 1)}, {"excerpt", lines[i].left(160)}});
            break;
        }
    }
    return QVariantMap{{"id", FirstNonEmpty(arguments, reference)},
                       {"path", relative},
                       {"action", action},
                       {"items", items},
                       {"total_entries", count},
                       {"scanned_entries", index - start},
                       {"next_offset", index < count ? QVariant(index) : QVariant()},
                       {"access", "readOnly"},
                       {"live", true},
                       {"note", search ? QStringLiteral("每次搜索当前层文件名及文本内容，最多扫描100项；正文单文件最多1MB、总计4MB。无匹配不代表整目录无结果，请用 "
                                                        "next_offset 继续。子目录需继续搜索，大文件请按行读取。")
                                       : QStringLiteral("仅目录清单，不含正文。")}};
}

// The end of the composed character sequences of `line` from `from` whose
// UTF-8 length stays below the page limit, within 16384 code units.
qsizetype PieceEnd(const QString& line, qsizetype from) {
    // A UTF-16 code unit takes at least one UTF-8 byte, so a piece below the byte limit cannot
    // need a longer window. A character cluster cut by the window's end lies past that limit and
    // is not accepted.
    const QString window = line.mid(from, kPageBytes);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    qsizetype accepted = 0, bytes = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        const qsizetype cost = window.mid(accepted, next - accepted).toUtf8().size();
        // Staying strictly below the limit leaves room for the newline byte the pager counts. A
        // long ASCII line is cut after 16383 characters. The result is 0 if the very first cluster
        // is too big.
        if (bytes + cost >= kPageBytes) break;
        bytes += cost;
        accepted = next;
    }
    return accepted;
}

}  // namespace

std::optional<QString> DirectoryText(const std::optional<QByteArray>& data, const QString& relativePath, fw::Error* error) {
    // Absent data returns without setting an error.
    if (!data) return std::nullopt;
    // The signature decides as well as the suffix, so a binary plist under another name is still
    // shown as text.
    const bool binary = data->size() >= 8 && data->startsWith("bplist00");
    std::optional<QString> text;
    if (QFileInfo(relativePath).suffix().toLower() == QLatin1String("plist") || binary) {
        fw::PlistFormat format = fw::PlistFormat::XML;
        const QVariant value = fw::PlistRead(*data, nullptr, &format);
        if (!value.isValid() || (binary && format != fw::PlistFormat::Binary))
            return fw::fail(error, DError(QStringLiteral("plist 格式损坏或不受支持，未解析；此文件不是 Mach-O，请勿使用 inspect"))), std::nullopt;
        // A binary plist is rewritten as XML to make it readable by lines. XML can be far larger
        // than its binary source, hence a second size limit after the input's own.
        const QByteArray xml = fw::PlistWrite(value, fw::PlistFormat::XML);
        if (xml.isEmpty() || xml.size() > kTextRead)
            return fw::fail(error, DError(QStringLiteral("plist 展开内容超过 20 MB，请选择较小文件"))), std::nullopt;
        text = Utf8(xml);
    } else {
        text = Utf8(*data);
    }
    // A NUL is valid UTF-8, so decoding alone would let some binary data through as text.
    if (!text || text->contains(QChar(0)))
        return fw::fail(error, DError(QStringLiteral("文件不是受支持的文本或 plist；若为 Mach-O，请用同一目录 ID 和相对路径调用 action=inspect"))),
               std::nullopt;
    // Runs on the expanded text, so strings inside a binary plist are examined too.
    if (HVAIAttachmentSensitive(*text)) return fw::fail(error, DError(QStringLiteral("内容含疑似密钥，已停止读取"))), std::nullopt;
    return text;
}

std::optional<QVariantMap> HVAIReadDirectoryReference(const QVariantMap& reference, const QVariantMap& arguments, fw::Error* error) {
    QVariantMap grant;
    const auto folder = OpenGrant(reference, &grant, error);
    if (!folder) return std::nullopt;
    // Both the opened folder and the grant record are handed on, because the identity check
    // compares one with the other.
    return ReadCoordinatedDirectory(*folder, reference, grant, arguments, error);
}

std::optional<QString> HVAIDirectoryBrowserURL(const QVariantMap& reference, fw::Error* error) {
    // Adds the folder's identity check. Validation returns no path, so the grant is opened a
    // second time to get it. Despite the function's name, the result is a plain path string.
    if (!HVAIReadDirectoryReference(reference, {{"action", "validate"}}, error)) return std::nullopt;
    QVariantMap grant;
    return OpenGrant(reference, &grant, error);
}

std::optional<QVariantMap> HVAIReadAttachmentReferences(const QVariantMap& references, const QVariantMap& arguments, fw::Error* error) {
    const QVariant id = arguments.value("id");
    const QVariant value = fw::IsString(id) ? references.value(id.toString()) : QVariant();
    const QVariantMap item = value.toMap();
    // Folder grants leave here with the arguments untouched; the checks below concern single texts
    // only.
    if (value.typeId() == QMetaType::QVariantMap && fw::IsString(item.value("directoryGrant")))
        return HVAIReadDirectoryReference(item, arguments, error);
    const bool snapshot = item.value("localSnapshot").typeId() == QMetaType::QVariantMap;
    if (value.typeId() != QMetaType::QVariantMap || (!fw::IsString(item.value("content")) && !snapshot))
        return fw::fail(error, Err(QStringLiteral("附件 ID 未获选择或副本已丢失，请从清单选择附件。"))), std::nullopt;
    for (const char* key : {"start_line", "line_count"})
        if (arguments.contains(key) && !Integral(arguments.value(key), 1))
            return fw::fail(error, Err(QStringLiteral("行号与行数应为正整数。"))), std::nullopt;
    QString text = Str(item, "content");
    if (snapshot) {
        const QVariantMap record = item.value("localSnapshot").toMap();
        const auto path = HVAIAttachmentLocalPath(record, error);
        if (!path) return std::nullopt;
        fw::Error e;
        const QByteArray data = fw::Files::readFile(*path, &e);
        // The stored copy must still have the hash noted at import, otherwise the text sent would
        // not be the one that was chosen.
        if (!e.isNull() || fw::Sha256Hex(data) != Str(record, "sha256"))
            return fw::fail(error, Err(QStringLiteral("附件副本已变化，请重新导入确认"))), std::nullopt;
        const auto decoded = Utf8(data);
        if (!decoded) return fw::fail(error, Err(QStringLiteral("附件文本编码不符"))), std::nullopt;
        text = *decoded;
    }
    if (HVAIAttachmentSensitive(text)) return fw::fail(error, Err(QStringLiteral("附件含疑似密钥，已停止发送。"))), std::nullopt;
    const QStringList lines = text.split(u'\n');
    const qint64 total = lines.size();
    const qint64 startLine = arguments.contains("start_line") ? qint64(fw::Num(arguments, "start_line")) : 1;
    // A request may ask for fewer lines than the page limit, not for more.
    const qint64 lineCount = std::min<qint64>(arguments.contains("line_count") ? qint64(fw::Num(arguments, "line_count")) : kPageLines, kPageLines);
    // Must come before the list is indexed with startLine - 1.
    if (startLine > total) return fw::fail(error, Err(QStringLiteral("起始行超过附件范围。"))), std::nullopt;
    const QString& first = lines[startLine - 1];
    qint64 startColumn = 0;
    if (arguments.contains("start_column")) {
        // The line's length itself is allowed and yields an empty remainder.
        if (!Integral(arguments.value("start_column"), 0, double(first.size())))
            return fw::fail(error, Err(QStringLiteral("start_column 应为当前行内的非负 UTF-16 偏移"))), std::nullopt;
        startColumn = qint64(fw::Num(arguments, "start_column"));
        // Starting on a low surrogate would cut a character in two and lose it in the conversion
        // to UTF-8.
        if (startColumn > 0 && startColumn < first.size() && first[startColumn].isLowSurrogate())
            return fw::fail(error, Err(QStringLiteral("start_column 应位于完整字符边界"))), std::nullopt;
    }
    QStringList taken;
    qint64 bytes = 0, nextLine = startLine, nextColumn = 0;
    bool inside = false;
    // Inclusive: start 100 with 120 lines of a 150-line text ends at 150, not 219.
    const qint64 last = std::min(total, startLine + lineCount - 1);
    for (qint64 n = startLine; n <= last; ++n) {
        const QString line = n == startLine ? first.mid(startColumn) : lines[n - 1];
        // The extra byte stands for the newline joining the lines. A first line of 16383 bytes
        // therefore just fits, while 16384 bytes must be cut.
        const qint64 cost = line.toUtf8().size() + 1;
        if (bytes + cost <= kPageBytes) {
            taken.append(line);
            bytes += cost;
            nextLine = n + 1;
            continue;
        }
        // A line that does not fit behind others is left whole for the next page. Only a line that
        // opens the page is cut, so from here on n equals startLine.
        if (!taken.isEmpty()) break;
        const qsizetype end = PieceEnd(line, 0);
        if (end == 0) return fw::fail(error, Err(QStringLiteral("单个字符序列超过读取上限"))), std::nullopt;
        taken.append(line.left(end));
        nextLine = n;
        // PieceEnd() counted from the requested column, so that column is added back. An ASCII
        // line of 40000 characters yields next_column 16383, then 32766, and the third page takes
        // the remaining 7234 and returns to 0.
        nextColumn = startColumn + end;
        inside = true;
        break;
    }
    return QVariantMap{{"id", id.toString()},
                       {"path", item.contains("path") ? item.value("path") : QStringLiteral("附件")},
                       {"start_line", startLine},
                       {"end_line", inside ? nextLine : nextLine - 1},
                       {"total_lines", total},
                       {"next_line", nextLine > total ? QVariant() : QVariant(nextLine)},
                       {"start_column", startColumn},
                       {"next_column", nextColumn},
                       {"pagination", QStringLiteral("Continue with next_line as start_line and next_column as start_column (zero-based UTF-16 offsets).")},
                       {"content", taken.join(u'\n')},
                       {"snapshot", true}};
}

// ------------------------------------------------------------ guest view

std::optional<QVariantMap> HVAIDirectoryGuestSnapshot(const QVariantMap& reference, const QString& relativePath, bool content,
                                                      fw::Error* error) {
    // The path checks come first and give readable errors; the work itself then goes through
    // descriptors, so what was checked and what is read are the same object.
    const auto folder = HVAIDirectoryBrowserURL(reference, error);
    if (!folder) return std::nullopt;
    const QString root = Resolved(*folder);
    if (!Inside(root, relativePath, error)) return std::nullopt;
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Holds a pointer to fd, not its value, so it closes whichever descriptor is current on
    // return. After a failed openat the value is negative and nothing is closed.
    struct Closer {
        int* fd;
        ~Closer() {
            if (*fd >= 0) ::close(*fd);
        }
    } closer{&fd};
    QVariantMap grant;
    const auto grantPath = GrantPath(reference);
    const QVariant parsed = grantPath ? fw::PlistRead(fw::Files::readFile(*grantPath)) : QVariant();
    grant = parsed.toMap();
    struct stat st;
    // Compares the folder that is actually open with the grant, covering a swap between the path
    // check above and the open.
    if (fstat(fd, &st) != 0 || !MatchesGrant(st, fw::Files::birthTime(fd), grant)) return std::nullopt;
    const QStringList parts = relativePath.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // Each component is opened relative to its parent, and a link at any level fails. For
        // "a/b.txt", "a" must be a directory and "b.txt" may be either kind. O_NONBLOCK keeps the
        // open from hanging on a FIFO until the type check below can refuse it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (i + 1 < parts.size() ? O_DIRECTORY : 0);
        const int next = ::openat(fd, QFile::encodeName(parts[i]).constData(), flags);
        ::close(fd);
        fd = next;
        if (fd < 0) return std::nullopt;
    }
    if (fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return std::nullopt;
    QVariantMap snapshot{{"kind", S_ISDIR(st.st_mode) ? "directory" : "file"}, {"bytes", qint64(st.st_size)}, {"inode", qint64(st.st_ino)}};
    if (content && S_ISDIR(st.st_mode)) {
        // closedir() closes the descriptor it was given, but fd is still needed for fstatat and
        // the closer, so the stream gets a duplicate. If no stream could be made, the duplicate is
        // closed by hand.
        const int copy = ::dup(fd);
        DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
        if (!dir) {
            if (copy >= 0) ::close(copy);
            return std::nullopt;
        }
        QStringList names;
        int counted = 0;
        bool tooMany = false;
        while (dirent* e = readdir(dir)) {
            const QByteArray raw(e->d_name);
            if (raw == "." || raw == "..") continue;
            const auto name = Utf8(raw);
            if (!name) continue;
            // Counted before filtering: 1000 decodable names pass, and one more refuses the whole
            // listing instead of returning a partial one.
            if (++counted > 1000) {
                tooMany = true;
                break;
            }
            const QString child = relativePath.isEmpty() ? *name : relativePath + u'/' + *name;
            struct stat cs;
            // The raw bytes are used for the lookup, exactly as the directory gave them. Blocked
            // paths, links and special files are hidden from the guest.
            if (Blocked(child) || fstatat(fd, raw.constData(), &cs, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISDIR(cs.st_mode) || S_ISREG(cs.st_mode)))
                continue;
            names.append(*name);
        }
        // Closed before the overflow return so that path does not leak the stream.
        closedir(dir);
        if (tooMany) return fw::fail(error, DError(QStringLiteral("挂载目录单层超过1000项，请在目录页分页查看"))), std::nullopt;
        fw::Files::sortFinderOrder(names);
        QVariantList list;
        for (const QString& name : names) list.append(name);
        snapshot.insert("names", list);
    } else if (content) {
        if (st.st_size > kGuestText) return fw::fail(error, DError(QStringLiteral("只读挂载限256 KiB文本；大文件/二进制请明确复制"))), std::nullopt;
        QByteArray data;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // The limit is checked again while reading, since the file can grow after fstat.
            if (n < 0 || data.size() + n > kGuestText) return std::nullopt;
            if (n == 0) break;
            data.append(chunk, int(n));
        }
        const auto text = DirectoryText(data, relativePath, error);
        if (!text) return std::nullopt;
        const QByteArray utf8 = text->toUtf8();
        // Expanding a plist to XML can push a small file over the limit, so the converted size is
        // checked as well.
        if (utf8.size() > kGuestText) return std::nullopt;
        snapshot.insert("data", utf8);
        // Replaces the size on disk so that it agrees with the bytes delivered.
        snapshot.insert("bytes", qint64(utf8.size()));
    }
    // If the grant was revoked while the content was being read, its record is gone and the result
    // is withheld.
    if (!grantPath || !QFileInfo::exists(*grantPath)) return std::nullopt;
    return snapshot;
}

// ------------------------------------------------------------ sandbox staging

std::optional<QString> HVAIStageSandboxAttachmentSync(const QVariantMap& attachment, const QVariant& relativePath, fw::Error* error) {
    // Works in two stages: find and verify a source according to the kind of attachment, then copy
    // it into a fresh temporary folder. A branch that fails leaves source unset and may leave its
    // reason in e.
    fw::Error e;
    std::optional<QString> source;
    QString copyName;
    if (attachment.contains("directoryGrant")) {
        if (!fw::IsString(relativePath) || relativePath.toString().isEmpty()) {
            e = DError(QStringLiteral("目录附件需要指定已列出的单文件相对路径"));
        } else if (const auto folder = HVAIDirectoryBrowserURL(attachment, &e)) {
            source = Inside(Resolved(*folder), relativePath.toString(), &e);
        }
    } else if (attachment.contains("classDumpInputID")) {
        const QVariant id = attachment.value("classDumpInputID");
        // The id becomes part of a path, so it must be a UUID first; that rules out slashes and
        // dots.
        if (fw::IsString(id) && fw::UUID::isValid(id.toString())) {
            const QString folder = QDir(fw::AppPaths::documents()).filePath(QStringLiteral("AIClassDumpInputs/") + id.toString());
            const QString ipa = folder + QStringLiteral("/input.ipa");
            const QVariantMap metadata = fw::JSON::read(fw::Files::readFile(folder + QStringLiteral("/metadata.json"), nullptr, kMiB)).toMap();
            bool good = false;
            const int fd = ::open(QFile::encodeName(ipa).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            // The descriptor must refer to a regular file of at most 4 GiB, and the resolved path
            // must equal the plain one, so no folder on the way is a link.
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4294967296LL && Resolved(ipa) == QDir::cleanPath(ipa)) {
                fw::Error readError;
                // Hashes through the open descriptor, avoiding loading a file of this size into
                // memory.
                const QString digest = fw::Sha256HexOfFd(fd, &readError);
                good = readError.isNull() && !digest.isEmpty() && fw::IsString(metadata.value("sha256")) && digest == Str(metadata, "sha256");
            }
            if (fd >= 0) ::close(fd);
            if (good) {
                source = ipa;
                // The stored copy has the fixed name "input.ipa"; the sandbox gets the
                // attachment's own name, reduced to its last component.
                copyName = QFileInfo(Str(attachment, "path")).fileName();
            } else {
                e = DError(QStringLiteral("本机 IPA 副本丢失或校验失败，请重新选择该附件；无需更换会话"));
            }
        }
    } else if (attachment.contains("localSnapshot")) {
        const QVariantMap record = fw::Dict(attachment, "localSnapshot");
        if (const auto path = HVAIAttachmentLocalPath(record, &e)) {
            const QByteArray data = fw::Files::readFile(*path, &e);
            if (e.isNull() && fw::Sha256Hex(data) == Str(record, "sha256")) source = path;
            else if (e.isNull()) e = DError(QStringLiteral("附件副本已经变化，请重新导入"));
        }
    }
    std::optional<QString> staged;
    QString folder;
    if (source) {
        struct stat st;
        if (!LStat(*source, &st)) {
            e = fw::Error(fw::Files::kErrorDomain, errno, fw::ErrnoText(errno));
        } else if (!S_ISREG(st.st_mode) || st.st_size > 4294967296LL) {
            e = DError(QStringLiteral("只能复制普通文件，单文件不超过 4 GiB；目录和符号链接不会跟随"));
        } else {
            // A new folder for each import lets the copy keep its name without clashing with an
            // earlier one. On success the folder is left in place along with the copy.
            folder = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("lumbra-ziv-import-") + fw::UUID::string());
            if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
                e = fw::Error(fw::Files::kErrorDomain, errno, fw::ErrnoText(errno));
            } else {
                const QString name = copyName.isEmpty() ? QFileInfo(*source).fileName() : copyName;
                const QString target = QDir(folder).filePath(name);
                if (QFile::copy(*source, target)) staged = target;
                else e = fw::Error(fw::Files::kErrorDomain, EIO, QStringLiteral("文件复制失败"));
            }
        }
    }
    if (!staged) {
        if (!folder.isEmpty()) fw::Files::removeRecursively(folder);
        // Covers attachments of no known kind, and ids refused without a reason of their own.
        if (e.isNull()) e = DError(QStringLiteral("此附件的本机原文件不可用，请重新选择文件；当前会话可继续处理，无需切换会话"));
        fw::fail(error, e);
    }
    return staged;
}

// Hashing and copying can involve gigabytes, so they run on a background queue. The arguments are
// captured by value because the caller has returned by then. The completion runs on the main
// queue, with an error that is left untouched when staging succeeded.
void HVAIStageSandboxAttachment(const QVariantMap& attachment, const QVariant& relativePath,
                                std::function<void(const std::optional<QString>&, const fw::Error&)> completion) {
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([attachment, relativePath, completion] {
        fw::Error error;
        const auto staged = HVAIStageSandboxAttachmentSync(attachment, relativePath, &error);
        fw::DispatchQueue::main().async([staged, error, completion] { completion(staged, error); });
    });
}

}  // namespace hvai
