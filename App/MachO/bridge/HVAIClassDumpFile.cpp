/*
 * Turns one IPA or one plain Mach-O file into a folder of headers with an index.json. The public
 * entry point counts the job as active and hands over to ClassDumpInternal, which checks the
 * paths, creates the output folder and picks walkArchive or plainImage by file suffix. Both map an
 * image read-only and pass it to Run::dumpImage, which collects a record for it; Run also carries
 * the totals and the first failure. The records are then summed into the index, which is written
 * last. A failure once the folder has been created removes the whole folder.
 */
#include "App/MachO/bridge/HVAIClassDumpFile.h"

#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HeaderFiles.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace holvane::classdump {

namespace {

// A count and not a flag, because jobs may overlap: with two running, the end of the first leaves
// 1 and HVAIClassDumpIsActive still answers true.
std::atomic<int> gActiveDumps{0};

// 4 GiB, applied to the input file, to the size an archive entry declares and to the bytes really
// unpacked from it. kMaxImagesTotal (8 GiB) and kMaxImages then bound the archive as a whole.
constexpr quint64 kMaxInput = 4294967296ull;
constexpr quint64 kMaxImagesTotal = 8589934592ull;
constexpr int kMaxImages = 512;
constexpr quint64 kMaxEntries = 200000;
constexpr size_t kChunk = 65536;

// A read-only mapping that outlives the file it came from.
class Mapping {
public:
    Mapping() = default;
    Mapping(void* p, size_t n) : p_(p), n_(n) {}
    // The source is emptied so that its destructor does not unmap pages the new object now owns.
    Mapping(Mapping&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
    // Swapping leaves the old mapping with the source, whose destructor then unmaps it.
    Mapping& operator=(Mapping&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    ~Mapping() {
        if (p_ && n_) munmap(p_, n_);
    }
    // Never null: an empty mapping points at a static byte, so the pointer can be passed on
    // together with size 0.
    const uint8_t* data() const { return static_cast<const uint8_t*>(p_ ? p_ : &empty_); }
    size_t size() const { return n_; }

private:
    void* p_ = nullptr;
    size_t n_ = 0;
    static inline const uint8_t empty_ = 0;
};

std::optional<Mapping> mapDescriptor(int fd, size_t size) {
    // mmap rejects a length of 0, so an empty file becomes an empty Mapping and nullopt is left to
    // mean failure alone.
    if (size == 0) return Mapping();
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return std::nullopt;
    return Mapping(p, size);
}

bool cancelled(const fw::Progress* token) { return token && token->isCancelled(); }

// The whole entry, streamed through a temporary file in 64 KiB pieces and mapped.
std::optional<Mapping> ReadImage(archive* a, const QByteArray& first, quint64 limit, const fw::Progress* token) {
    const QString path = fw::AppPaths::tmp() + QStringLiteral("/classdump-image-") + fw::UUID::string();
    const QByteArray native = path.toUtf8();
    // O_EXCL makes the open fail if the name is taken, and 0600 limits the unpacked image to this
    // user. O_RDWR is needed because the same descriptor is written first and mapped for reading
    // afterwards.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    auto writeAll = [fd](const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            // write may be interrupted or accept fewer bytes than asked, so the loop retries on
            // EINTR and advances only by what was taken.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    };
    // The caller already took these bytes from the archive stream to test the magic, and the
    // stream does not go back. Without this write the image would lack its start.
    bool ok = writeAll(first.constData(), size_t(first.size()));
    quint64 written = quint64(first.size());
    bool readError = false;
    std::vector<char> buffer(kChunk);
    while (ok && !cancelled(token)) {
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0) { readError = true; break; }
        if (n == 0) break;
        // Tested before the write, so the temporary file cannot grow past limit, whatever size the
        // entry declared.
        if (written + quint64(n) > limit) { ok = false; break; }
        ok = writeAll(buffer.data(), size_t(n));
        written += quint64(n);
    }
    std::optional<Mapping> result;
    // Cancelling leaves the loop with a truncated file, so the token is asked again before
    // anything is mapped.
    if (ok && !readError && !cancelled(token)) result = mapDescriptor(fd, size_t(written));
    // The mapping stays valid after both the close and the unlink, and the disk space is given
    // back once it is unmapped.
    if (::close(fd) != 0) result.reset();
    ::unlink(native.constData());
    return result;
}

enum class Kind { None, Main, Framework, FrameworkDylib, Other };

// Sorts an entry by its path alone; whether it is an executable is decided later from its first
// bytes. Payload/Demo.app/Demo has three parts and is Main, as is any other file directly in the
// app folder. Payload/Demo.app/Frameworks/Foo.framework/Foo is Framework because the last part
// equals "Foo.framework" without its suffix. Payload/Demo.app/PlugIns/Ext.appex/Ext is Other.
Kind classify(const QStringList& c) {
    const int n = int(c.size());
    if (n < 3 || c[0] != QLatin1String("Payload") || !c[1].endsWith(QLatin1String(".app"))) return Kind::None;
    if (n == 3) return Kind::Main;
    if (n == 5 && c[2] == QLatin1String("Frameworks") && c[3].endsWith(QLatin1String(".framework")) &&
        c[4] == c[3].chopped(int(QStringLiteral(".framework").size())))
        return Kind::Framework;
    if (n == 4 && c[2] == QLatin1String("Frameworks") && c[3].endsWith(QLatin1String(".dylib"))) return Kind::FrameworkDylib;
    if (c.contains(QStringLiteral("Frameworks")) || c.contains(QStringLiteral("PlugIns")) ||
        QFileInfo(c.last()).suffix().compare(QLatin1String("dylib"), Qt::CaseInsensitive) == 0)
        return Kind::Other;
    return Kind::None;
}

// State of one job. The token and the progress callback are borrowed and must outlive it.
// ClassDumpInternal fills it by position, so the order of the fields matters.
struct Run {
    QString output;
    const fw::Progress* token;
    const HVAIClassDumpProgress& progress;
    QVariantList records;
    quint64 bytes = 0;
    quint64 imagesRead = 0;
    fw::Error failure;

    void report(double fraction, const QString& message) const {
        if (progress) progress(fraction, message);
    }
    // Keeps the first error and ignores later ones. The result is always false, so callers can end
    // with return run.fail(...).
    bool fail(const fw::Error& e) {
        if (!failure) failure = e;
        return false;
    }
    bool fail(const QString& message) { return fail(Error(message)); }

    bool dumpImage(const uint8_t* data, size_t size, const QString& folder) {
        fw::Error e;
        auto record = Dump(data, size, folder, output, bytes, token, &e);
        if (!record) return fail(e);
        records.append(*record);
        return true;
    }
};

// Reads the archive front to back in a single pass, so each entry must be consumed or skipped
// before the next header. Unreadable entries, bad paths and exceeded totals end the job, while
// entries that are no Mach-O image are passed over.
bool walkArchive(Run& run, const QString& input, quint64 inputSize) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a || archive_read_support_format_zip(a.get()) != ARCHIVE_OK ||
        archive_read_open_filename(a.get(), input.toUtf8().constData(), kChunk) != ARCHIVE_OK)
        return run.fail(QStringLiteral("IPA 压缩包损坏或读取失败"));
    quint64 entries = 0;
    int last = ARCHIVE_OK;
    archive_entry* entry = nullptr;
    while ((last = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        if (cancelled(run.token)) return run.fail(QStringLiteral("已取消头文件导出"));
        if (++entries > kMaxEntries) return run.fail(QStringLiteral("IPA 项目数量超过 200000 上限"));
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        const auto clean = raw ? Clean(QString::fromUtf8(raw)) : std::nullopt;
        if (!clean) return run.fail(QStringLiteral("IPA 含无效路径，已停止解析"));
        // A name that cleans to nothing ("./", "/") names no file: skipped.
        if (clean->isEmpty()) {
            archive_read_data_skip(a.get());
            continue;
        }
        const QStringList parts = clean->split(QLatin1Char('/'));
        const Kind kind = classify(parts);
        // Only regular files go on, so a link or folder with a matching name is never unpacked.
        if (kind == Kind::None || archive_entry_filetype(entry) != AE_IFREG) {
            archive_read_data_skip(a.get());
            continue;
        }
        QByteArray first;
        char head[4];
        // One read may return fewer than four bytes, so the loop asks for the remainder until the
        // magic is complete or the entry ends.
        while (first.size() < 4) {
            const la_ssize_t n = archive_read_data(a.get(), head, size_t(4 - first.size()));
            if (n <= 0) break;
            first.append(head, qsizetype(n));
        }
        if (first.size() < 4 || !Mach(first)) {
            archive_read_data_skip(a.get());
            continue;
        }
        const la_int64_t declared = archive_entry_size(entry);
        if (declared < 0 || quint64(declared) > kMaxInput) {
            archive_read_data_skip(a.get());
            // An oversized main binary or framework leaves a "skipped" record, which
            // ClassDumpInternal later counts as incomplete. For Kind::Other no record is made.
            if (kind != Kind::Other)
                run.records.append(QVariantMap{{QStringLiteral("binary"), *clean},
                                               {QStringLiteral("status"), QStringLiteral("skipped")},
                                               {QStringLiteral("message"), QStringLiteral("单个二进制超过 4 GB")},
                                               {QStringLiteral("headers"), qint64(0)}});
            continue;
        }
        auto image = ReadImage(a.get(), first, kMaxInput, run.token);
        if (!image) return run.fail(QStringLiteral("IPA 条目读取失败、超出限制或已取消"));
        // Skipped records count towards the 512 as well. The size used is that of the unpacked
        // image, not the declared one.
        if (run.records.size() >= kMaxImages || run.imagesRead + image->size() > kMaxImagesTotal)
            return run.fail(QStringLiteral("待解析镜像超过 512 个或合计 8 GB"));
        run.imagesRead += image->size();

        QString folder;
        if (kind == Kind::Main) {
            folder = QStringLiteral("Main/") + SafeName(parts.last());
        } else if (kind == Kind::Framework || kind == Kind::FrameworkDylib) {
            folder = QStringLiteral("Frameworks/") + SafeName(parts[3]);
        } else {
            // The path below the app folder is kept, so equal file names in different plug-ins
            // stay apart: PlugIns/Ext.appex/Ext gives Images/PlugIns/Ext.appex/Ext if SafeName
            // leaves the parts as they are.
            folder = QStringLiteral("Images");
            for (int i = 2; i < parts.size(); ++i) folder += QLatin1Char('/') + SafeName(parts[i]);
        }
        // Filter -1 counts the raw bytes taken from the file, so the fraction compares compressed
        // with compressed: 50 MB into a 200 MB archive reports 0.25. The cap leaves room for
        // writing the index.
        const double consumed = double(archive_filter_bytes(a.get(), -1));
        run.report(std::min(0.95, consumed / double(std::max<quint64>(inputSize, 1))),
                   QStringLiteral("正在解析 %1").arg(parts.last()));
        if (!run.dumpImage(image->data(), image->size(), folder)) return false;
    }
    // The loop ends on any result but ARCHIVE_OK, warnings included; only a proper end of archive
    // counts as complete.
    if (last != ARCHIVE_EOF) return run.fail(QStringLiteral("IPA 归档损坏，解析未完成"));
    return true;
}

bool plainImage(Run& run, const QString& input, quint64 size) {
    const int fd = fw::Files::openNoFollow(input, O_RDONLY);
    std::optional<Mapping> map;
    if (fd >= 0) {
        // size comes from the attributes the caller has read, and the mapping does not need the
        // descriptor after this.
        map = mapDescriptor(fd, size_t(size));
        ::close(fd);
    }
    if (!map || map->size() < 4 ||
        !Mach(QByteArray::fromRawData(reinterpret_cast<const char*>(map->data()), 4)))
        return run.fail(QStringLiteral("未识别为 ARM64 Mach-O 或 IPA"));
    run.report(0.3, QStringLiteral("正在解析 Mach-O 元数据"));
    return run.dumpImage(map->data(), map->size(), QStringLiteral("Main/") + SafeName(QFileInfo(input).fileName()));
}

std::optional<QVariantMap> ClassDumpInternal(const QString& input, const QString& output, const fw::Progress* token,
                                             const HVAIClassDumpProgress& progress, fw::Error* error) {
    fw::Files::WalkEntry attrs;
    if (!fw::Files::attributesOfItem(input, &attrs) || !attrs.isRegularFile || quint64(attrs.size) > kMaxInput) {
        fw::fail(error, Error(QStringLiteral("请选择 4 GB 内的普通 IPA / Mach-O 文件")));
        return std::nullopt;
    }
    // An existing folder is refused because a failure below removes output recursively; this way
    // only what the job itself made is deleted.
    if (fw::Files::exists(output)) {
        fw::fail(error, Error(QStringLiteral("输出目录已存在，请创建新的导出目录")));
        return std::nullopt;
    }
    if (!fw::Files::createDirectories(output, error)) return std::nullopt;

    Run run{output, token, progress, {}, 0, 0, {}};
    const bool ipa = QFileInfo(input).suffix().toLower() == QLatin1String("ipa");
    bool ok = ipa ? walkArchive(run, input, quint64(attrs.size)) : plainImage(run, input, quint64(attrs.size));

    qint64 headers = 0, skippedHeaders = 0, incomplete = 0;
    bool anyEncrypted = false;
    for (const QVariant& v : run.records) {
        const QVariantMap r = v.toMap();
        headers += r.value(QStringLiteral("headers")).toLongLong();
        skippedHeaders += r.value(QStringLiteral("skipped_headers")).toList().size();
        const QString status = r.value(QStringLiteral("status")).toString();
        if (status == QLatin1String("failed") || status == QLatin1String("skipped") ||
            status == QLatin1String("encrypted") || status == QLatin1String("partial"))
            ++incomplete;
        if (status == QLatin1String("encrypted")) anyEncrypted = true;
    }
    // A run that produced no header at all is a failure, and the message depends on whether an
    // encrypted image was among the records.
    if (ok && headers == 0)
        ok = run.fail(anyEncrypted ? QStringLiteral("所选镜像含 cryptid 加密标记，请提供已解密的 IPA；本工具不解密应用。")
                                   : QStringLiteral("没有恢复出 Objective-C 声明；镜像可能仅含 Swift、已裁剪元数据，或架构不受支持。"));
    QVariantMap index;
    if (ok) {
        index = QVariantMap{
            {QStringLiteral("incompleteImages"), incomplete},
            {QStringLiteral("partial"), qint64(incomplete > 0 || skippedHeaders > 0 ? 1 : 0)},
            {QStringLiteral("backend"), QStringLiteral("Tarvik 0.1.0 · native in-process")},
            {QStringLiteral("parserRevision"), qint64(kParserRevision)},
            {QStringLiteral("input"), QFileInfo(input).fileName()},
            {QStringLiteral("headers"), headers},
            {QStringLiteral("skippedHeaders"), skippedHeaders},
            {QStringLiteral("bytes"), qint64(run.bytes)},
            {QStringLiteral("binaries"), run.records},
            {QStringLiteral("limitations"),
             QStringLiteral("从 Objective-C 元数据恢复声明，不包含方法实现。独立 protocol 声明和纯 Swift 类型暂未导出；加密镜像会跳过。")},
            {QStringLiteral("created"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
        };
        // Written after the headers, so an index.json in the folder marks a finished dump.
        // HVAIClassDumpExecute relies on this to tell a complete job from one cut short.
        fw::Error e;
        const QByteArray json = fw::JSON::write(index, fw::JSON::Pretty, &e);
        if (e || !fw::Files::writeAtomically(output + QStringLiteral("/index.json"), json, &e)) ok = run.fail(e);
    }
    if (!ok) {
        fw::Files::removeRecursively(output);
        fw::fail(error, run.failure);
        return std::nullopt;
    }
    run.report(1.0, QStringLiteral("头文件导出完成"));
    return index;
}

}  // namespace

bool Mach(const QByteArray& first) {
    if (first.size() < 4) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(first.constData());
    // Assembled byte by byte, so the result does not depend on the host's byte order. A file
    // starting CF FA ED FE gives 0xFEEDFACF; one starting CA FE BA BE gives 0xBEBAFECA.
    const uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    return v == 0xFEEDFACF || v == 0xBEBAFECA || v == 0xBFBAFECA;
}

}  // namespace holvane::classdump

std::optional<QVariantMap> HVAIClassDumpFile(const QString& inputPath, const QString& outputPath,
                                             const fw::Progress* token, const HVAIClassDumpProgress& progress,
                                             fw::Error* error) {
    holvane::classdump::gActiveDumps.fetch_add(1);
    // The destructor lowers the count on every way out of the function, an exception included.
    struct Leave {
        ~Leave() { holvane::classdump::gActiveDumps.fetch_sub(1); }
    } leave;
    return holvane::classdump::ClassDumpInternal(inputPath, outputPath, token, progress, error);
}

bool HVAIClassDumpIsActive() {
    return holvane::classdump::gActiveDumps.load() > 0;
}
