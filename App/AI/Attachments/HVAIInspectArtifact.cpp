/*
 * Turns an in-memory .deb or .dylib into one report map, choosing the route by file extension. A
 * dylib goes straight to the Mach-O parser; a package is opened as an outer ar archive whose
 * control and data tars are walked in memory, and dylibs found in the data tar go through the same
 * parser. The report is passed down by reference and filled along the way, so after a failure it
 * may be half filled, and the entry point then returns nothing. Parsing helpers signal failure
 * with an empty optional, which their callers turn into an fw::Error.
 */
#include "App/AI/Attachments/HVAIInspectArtifact.h"

#include "App/Projects/ProjectManifest.h"

#include "Platform/Foundation/Text.h"

#include <QFileInfo>
#include <QVariantList>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>

namespace hvai {

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// One cap serves three places: the whole input, each tar taken out of a package, and the declared
// size of each regular file in a tar. It is inclusive, so exactly 67108864 bytes still passes.
constexpr qint64 kInputLimit = 64 * kMiB;
constexpr int kMembers = 20;
constexpr int kEntries = 3000;
constexpr qint64 kFilesTotal = 128 * kMiB;
constexpr qint64 kControlLimit = 262144;
constexpr quint32 kArchitectures = 32;
constexpr quint32 kCommands = 10000;

fw::Error Failure(const QString& message) { return fw::Error(kArtifactInspectionDomain, 1, message); }

// Does no bounds check, so the caller must already know that at + 4 fits in d. Each byte is
// widened to quint32 before its shift; a promoted int shifted left by 24 could reach the sign bit.
quint32 LE32(const QByteArray& d, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.constData()) + at;
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint32 BE32(const QByteArray& d, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.constData()) + at;
    return quint32(p[3]) | quint32(p[2]) << 8 | quint32(p[1]) << 16 | quint32(p[0]) << 24;
}

std::optional<QString> Utf8(const QByteArray& bytes) { return fw::Text::decodeUTF8(bytes); }

// A NUL-terminated name in [start, end); "" when out of range, unterminated
// or not UTF-8.
QString CString(const QByteArray& d, qint64 start, qint64 end) {
    if (start < 0 || end > d.size() || start >= end) return {};
    const char* base = d.constData() + start;
    // The search stops at end, so a string without a terminator cannot run on into the next load
    // command.
    const void* nul = std::memchr(base, 0, size_t(end - start));
    if (!nul) return {};
    return Utf8(QByteArray(base, int(static_cast<const char*>(nul) - base))).value_or(QString());
}

// Parses one thin little-endian image: a 32-byte header, then ncmds load commands packed into
// sizeofcmds bytes. Any inconsistent length rejects the whole image, while a name that CString
// cannot read is kept as an empty string.
std::optional<QVariantMap> Mach(const QByteArray& d) {
    if (d.size() < 32 || LE32(d, 0) != 0xFEEDFACFu) return std::nullopt;
    const quint32 cpuType = LE32(d, 4), cpuSubtype = LE32(d, 8), ncmds = LE32(d, 16), sizeofcmds = LE32(d, 20);
    // Together these bound the loop below: the command area must fit after the header, and the
    // count is capped however small the commands claim to be.
    if (ncmds > kCommands || qint64(sizeofcmds) > d.size() - 32) return std::nullopt;
    const qint64 end = 32 + qint64(sizeofcmds);
    QString installName;
    QVariantList rpaths, dependencies;
    qint64 at = 32;
    for (quint32 i = 0; i < ncmds; ++i) {
        if (end - at < 8) return std::nullopt;
        const quint32 cmd = LE32(d, at), size = LE32(d, at + 4);
        // The minimum of 8 makes every pass move forward, and the upper bound keeps at from
        // passing end, so the next subtraction cannot go negative.
        if (size < 8 || qint64(size) > end - at) return std::nullopt;
        // These commands have a 24-byte fixed part, so a shorter one is skipped rather than
        // rejected. Command 13 supplies the image's own name, the other three add a dependency.
        if ((cmd == 13 || cmd == 12 || cmd == 0x80000018u || cmd == 0x8000001Fu) && size > 23) {
            const quint32 offset = LE32(d, at + 8);
            // The offset counts from the start of the command and must land after its fixed part.
            // With size 56 and offset 24, the name has 32 bytes including its NUL.
            if (offset < 24 || offset >= size) return std::nullopt;
            const QString name = CString(d, at + offset, at + size);
            if (cmd == 13) installName = name;
            else dependencies.append(name);
        } else if (cmd == 0x8000001Cu && size > 11) {
            const quint32 offset = LE32(d, at + 8);
            if (offset < 12 || offset >= size) return std::nullopt;
            rpaths.append(CString(d, at + offset, at + size));
        }
        at += size;
    }
    QString cpu = QStringLiteral("cpu-%1").arg(cpuType);
    // The mask drops the top byte of the subtype before comparing, so both 2 and 0x80000002 give
    // arm64e. Other CPU types keep the numeric form, such as cpu-7.
    if (cpuType == 16777228u) cpu = (cpuSubtype & 0x00FFFFFFu) == 2 ? QStringLiteral("arm64e") : QStringLiteral("arm64");
    return QVariantMap{{"cpu", cpu},
                       {"cpuType", qint32(cpuType)},
                       {"cpuSubtype", qint32(cpuSubtype)},
                       {"installName", installName},
                       {"rpaths", rpaths},
                       {"dependencies", dependencies},
                       {"bytes", qint64(d.size())}};
}

// Tries a thin image first, then a multi-architecture file, whose table is big-endian unlike the
// images it points to. The result is never an empty list, and one slice that does not parse
// rejects them all.
std::optional<QVariantList> Images(const QByteArray& d) {
    if (const auto one = Mach(d)) return QVariantList{*one};
    if (d.size() < 8 || BE32(d, 0) != 0xCAFEBABEu) return std::nullopt;
    const quint32 count = BE32(d, 4);
    // Each table entry takes 20 bytes after the 8-byte header, so two slices need at least 48
    // bytes. The product is computed in 64 bits.
    if (count == 0 || count > kArchitectures || qint64(count) * 20 > d.size() - 8) return std::nullopt;
    QVariantList slices;
    for (quint32 i = 0; i < count; ++i) {
        const qint64 entry = 8 + qint64(i) * 20;
        const qint64 offset = BE32(d, entry + 8), size = BE32(d, entry + 12);
        // Comparing size with what remains after offset keeps mid() from quietly returning a
        // shortened slice.
        if (offset > d.size() || size > d.size() - offset) return std::nullopt;
        const auto slice = Mach(d.mid(offset, size));
        if (!slice) return std::nullopt;
        slices.append(*slice);
    }
    return slices;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The current member whole, in 16 KiB reads; nothing on a read error or
// past the limit.
std::optional<QByteArray> Read(archive* a, qint64 limit) {
    QByteArray out;
    char chunk[16384];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        // Checked before appending, so the buffer never grows beyond limit. An empty member comes
        // back as an empty array, which is distinct from the failure value.
        if (out.size() + n > limit) return std::nullopt;
        out.append(chunk, int(n));
    }
}

// Walks one inner tar in a single pass. The control flag decides whether the file named control is
// kept as text or the dylibs are parsed; entry paths are listed either way.
bool Tar(const QByteArray& data, bool control, QVariantMap& report, fw::Error* error) {
    auto fail = [&] { return fw::fail(error, Failure(QStringLiteral("包内归档损坏或超出检查限制"))); };
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_lzma(a.get());
    // libarchive reads from this buffer without copying it, so data must stay alive until the
    // reader is freed at return.
    if (archive_read_open_memory(a.get(), data.constData(), size_t(data.size())) != ARCHIVE_OK) return fail();
    QVariantList paths, dylibs;
    qint64 total = 0;
    int count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail();
        if (++count > kEntries) return fail();
        const char* raw = archive_entry_pathname(entry);
        // A name that is not UTF-8 is listed with replacement characters.
        const QString path = raw ? QString::fromUtf8(raw) : QString();
        paths.append(path);
        // Directories, links and other special entries are listed by path but have no content to
        // read.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || size > kInputLimit) return fail();
        // Adds declared sizes, including files whose content is never read here. Two 60 MiB files
        // pass at 120 MiB; a third brings the sum to 180 MiB and stops the walk.
        total += size;
        if (total > kFilesTotal) return fail();
        // Comparing the last path component accepts both control and ./control.
        if (control && QFileInfo(path).fileName() == QLatin1String("control")) {
            const auto bytes = Read(a.get(), kControlLimit);
            const auto text = bytes ? Utf8(*bytes) : std::nullopt;
            if (!text) return fail();
            report.insert("control", *text);
        } else if (!control && QFileInfo(path).suffix().toLower() == QLatin1String("dylib")) {
            const auto bytes = Read(a.get(), kInputLimit);
            const auto slices = bytes ? Images(*bytes) : std::nullopt;
            if (!slices) return fail();
            dylibs.append(QVariantMap{{"path", path}, {"slices", *slices}});
        }
    }
    if (control) {
        report.insert("controlEntries", paths);
    } else {
        report.insert("installedPaths", paths);
        report.insert("dylibs", dylibs);
    }
    return true;
}

// Requires the version member, one control tar and one data tar, in whatever order they come.
// Members with other names are ignored but still count towards kMembers.
bool Package(const QByteArray& data, QVariantMap& report, fw::Error* error) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_ar(a.get());
    archive_read_support_filter_none(a.get());
    bool ok = archive_read_open_memory(a.get(), data.constData(), size_t(data.size())) == ARCHIVE_OK;
    bool version = false, controlRead = false, dataRead = false, reported = false;
    int members = 0;
    archive_entry* entry = nullptr;
    while (ok) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || ++members > kMembers) {
            ok = false;
            break;
        }
        const QString name = QString::fromUtf8(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
        if (name == QLatin1String("debian-binary")) {
            const auto bytes = Read(a.get(), 16);
            version = bytes && *bytes == "2.0\n";
        } else if (name.startsWith(QLatin1String("control.tar")) || name.startsWith(QLatin1String("data.tar"))) {
            const bool control = name.startsWith(QLatin1String("control.tar"));
            // Bound to the flag for this kind of tar, so a second control.tar or data.tar is
            // refused instead of overwriting the first one's results.
            bool& seen = control ? controlRead : dataRead;
            if (seen) {
                ok = false;
                break;
            }
            const auto bytes = Read(a.get(), kInputLimit);
            if (!bytes) {
                ok = false;
                break;
            }
            if (!Tar(*bytes, control, report, error)) {
                ok = false;
                // Tar has already set its own error; this stops the general message below from
                // replacing it.
                reported = true;
                break;
            }
            seen = true;
        }
    }
    // The last test covers a control tar that was read without trouble but held no control file.
    if (!ok || !version || !controlRead || !dataRead || !report.contains("control")) {
        if (!reported) fw::fail(error, Failure(QStringLiteral("Debian 包结构不完整或超出检查限制")));
        return false;
    }
    report.insert("controlFields", fwk::ControlFields(report.value("control").toString()));
    return true;
}

}  // namespace

std::optional<QVariantMap> HVAIInspectArtifact(const QByteArray& data, const QString& name, fw::Error* error) {
    if (data.isEmpty() || data.size() > kInputLimit)
        return fw::fail(error, Failure(QStringLiteral("产物检查支持 64 MB 内文件"))), std::nullopt;
    QVariantMap report{{"file", QFileInfo(name).fileName()},
                       {"bytes", qint64(data.size())},
                       {"inspection", QStringLiteral("本机只读解析；未执行文件或安装脚本；包架构标识与 CPU 架构分别报告")}};
    // Takes the text after the last dot in lower case, so Tool.DEB and libA.1.dylib are both
    // recognised.
    const QString ext = QFileInfo(name).suffix().toLower();
    if (ext == QLatin1String("dylib")) {
        const auto slices = Images(data);
        if (!slices) return fw::fail(error, Failure(QStringLiteral("未识别为受支持的 Mach-O 动态库"))), std::nullopt;
        report.insert("slices", *slices);
        return report;
    }
    if (ext == QLatin1String("deb")) {
        if (!Package(data, report, error)) return std::nullopt;
        return report;
    }
    return fw::fail(error, Failure(QStringLiteral("请选择 deb 或 dylib"))), std::nullopt;
}

}  // namespace hvai
