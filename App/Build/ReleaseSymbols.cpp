#include "App/Build/ReleaseSymbols.h"

#include "App/Build/BuildFiles.h"
#include "App/Build/ToolRunner.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QStringDecoder>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cstring>

namespace fw::build {

namespace {

const QString kSymbolsDomain = QStringLiteral("Lumbra.Symbols");

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

QVariant u64(uint64_t v) {
    return v <= uint64_t(INT64_MAX) ? QVariant(qint64(v)) : QVariant(qulonglong(v));
}

// A name field of at most `width` bytes ending at the first zero, decoded as
// strict UTF-8.
std::optional<QString> fixedName(const unsigned char* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n]) ++n;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = utf8.decode(QByteArrayView(p, qsizetype(n)));
    if (utf8.hasError()) return std::nullopt;
    return s;
}

QVariant userDefault(const DefaultsLookup& defaults, const QString& key) {
    return defaults ? defaults(key) : StandardUserDefault(key);
}

QString readSetting(const QVariantMap& options, const QString& key, const DefaultsLookup& defaults,
                    const QString& defaultsKey, const QString& fallback) {
    QVariant v = options.value(key);
    if (IsString(v)) return v.toString();
    v = userDefault(defaults, defaultsKey);
    if (IsString(v)) return v.toString();
    return fallback;
}

}  // namespace

QString HVOptimizationProfile(const QVariantMap& options, const DefaultsLookup& defaults) {
    return readSetting(options, "optimization", defaults, "TessaryOptimization", "release-speed");
}

QString HVSymbolPolicy(const QVariantMap& options, const DefaultsLookup& defaults) {
    return readSetting(options, "symbolPolicy", defaults, "TessarySymbolPolicy", "auto");
}

QString HVResolvedOptimization(const QVariantMap& options, const DefaultsLookup& defaults) {
    const QString profile = HVOptimizationProfile(options, defaults);
    if (profile == "debug") return "-O0";
    if (profile == "release-size") return "-Os";
    if (profile == "release-speed") return "-O2";
    static const QStringList levels = {"-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"};
    return levels.contains(profile) ? profile : QStringLiteral("-O2");
}

bool HVShouldStripSymbols(const QVariantMap& options, const DefaultsLookup& defaults) {
    return HVSymbolPolicy(options, defaults) == "auto" &&
           HVResolvedOptimization(options, defaults) != "-O0";
}

bool Span(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

QString Hash(const std::optional<QByteArray>& bytes) {
    return bytes ? SHA256Hex(*bytes) : QStringLiteral("unavailable");
}

std::optional<QVariantMap> RuntimeSections(const QByteArray& image) {
    const auto* d = reinterpret_cast<const unsigned char*>(image.constData());
    const uint64_t size = uint64_t(image.size());
    if (size < 32 || le32(d) != 0xFEEDFACF || le32(d + 12) != 6) return std::nullopt;
    const uint32_t ncmds = le32(d + 16), sizeofcmds = le32(d + 20);
    if (!Span(size, 32, sizeofcmds)) return std::nullopt;
    QVariantMap map;
    map["cpu"] = QVariantList{qint32(le32(d + 4)), qint32(le32(d + 8)), qint64(le32(d + 24))};
    const uint64_t end = 32 + uint64_t(sizeofcmds);
    uint64_t off = 32;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (end - off < 8) return std::nullopt;
        const unsigned char* c = d + off;
        const uint32_t cmd = le32(c), cmdsize = le32(c + 4);
        if (cmdsize < 8 || cmdsize > end - off) return std::nullopt;
        if (cmd == 0x19) {
            if (cmdsize < 72) return std::nullopt;
            const uint32_t nsects = le32(c + 64);
            if ((uint64_t(cmdsize) - 72) / 80 < nsects) return std::nullopt;
            static const char linkedit[16] = "__LINKEDIT";
            if (std::memcmp(c + 8, linkedit, 16) != 0) {
                auto seg = fixedName(c + 8, 16);
                if (!seg) return std::nullopt;
                map["segment/" + *seg] = QVariantList{u64(le64(c + 24)), u64(le64(c + 32)),
                                                      qint32(le32(c + 60)), qint32(le32(c + 56))};
                for (uint32_t s = 0; s < nsects; ++s) {
                    const unsigned char* sc = c + 72 + 80 * s;
                    auto sect = fixedName(sc, 16);
                    if (!sect) return std::nullopt;
                    const uint64_t addr = le64(sc + 32), ssize = le64(sc + 40);
                    const uint32_t foff = le32(sc + 48), flags = le32(sc + 64);
                    const uint32_t type = flags & 0xFF;
                    QByteArray content;
                    if (type != 1 && type != 12 && type != 18) {
                        if (!Span(size, foff, ssize)) return std::nullopt;
                        content = QByteArray(reinterpret_cast<const char*>(d + foff), qsizetype(ssize));
                    }
                    const QString key = *seg + "/" + *sect;
                    if (map.contains(key)) return std::nullopt;
                    map[key] = QVariantList{u64(addr), u64(ssize), qint64(flags), content};
                }
            }
        }
        off += cmdsize;
    }
    if (map.size() <= 1) return std::nullopt;
    return map;
}

QVariantMap HVBinaryIndex(const QByteArray& image) {
    const auto* d = reinterpret_cast<const unsigned char*>(image.constData());
    const uint64_t size = uint64_t(image.size());
    if (size < 32 || le32(d) != 0xFEEDFACF) return {};
    const uint32_t ncmds = le32(d + 16), sizeofcmds = le32(d + 20);
    if (!Span(size, 32, sizeofcmds) || ncmds > 10000) return {};

    QString uuid;
    bool haveSymtab = false;
    uint32_t symoff = 0, nsyms = 0, stroff = 0, strsize = 0;
    bool haveBase = false;
    uint64_t base = 0;
    struct Section { bool text; bool endValid; uint64_t end; };
    std::vector<Section> sections;  // 1-based numbering: sections[n - 1]

    const uint64_t end = 32 + uint64_t(sizeofcmds);
    uint64_t off = 32;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (end - off < 8) return {};
        const unsigned char* c = d + off;
        const uint32_t cmd = le32(c), cmdsize = le32(c + 4);
        if (cmdsize < 8 || cmdsize > end - off) return {};
        if (cmd == 0x1B && cmdsize >= 24) {
            QByteArray raw(reinterpret_cast<const char*>(c + 8), 16);
            uuid = QUuid::fromRfc4122(raw).toString(QUuid::WithoutBraces).toUpper();
        } else if (cmd == 0x2 && cmdsize >= 24) {
            haveSymtab = true;
            symoff = le32(c + 8);
            nsyms = le32(c + 12);
            stroff = le32(c + 16);
            strsize = le32(c + 20);
        } else if (cmd == 0x19 && cmdsize >= 72) {
            const uint32_t nsects = le32(c + 64);
            if ((uint64_t(cmdsize) - 72) / 80 < nsects) return {};
            const uint64_t vmaddr = le64(c + 24), fileoff = le64(c + 40), filesize = le64(c + 48);
            if (filesize != 0 && fileoff == 0 && (!haveBase || vmaddr < base)) {
                base = vmaddr;
                haveBase = true;
            }
            for (uint32_t s = 0; s < nsects; ++s) {
                const unsigned char* sc = c + 72 + 80 * s;
                const uint64_t addr = le64(sc + 32), ssize = le64(sc + 40);
                const uint32_t flags = le32(sc + 64);
                Section sec{(flags & 0x80000400u) != 0, true, addr + ssize};
                if (addr + ssize < addr) sec.end = 0;
                sections.push_back(sec);
            }
        }
        off += cmdsize;
    }

    QVariantList symbols;
    if (haveSymtab && nsyms <= 1000000 && Span(size, symoff, uint64_t(nsyms) * 16) &&
        Span(size, stroff, strsize)) {
        struct Sym { uint64_t offset; uint64_t end; QString name; };
        std::vector<Sym> found;
        const char* strtab = reinterpret_cast<const char*>(d + stroff);
        for (uint32_t n = 0; n < nsyms; ++n) {
            const unsigned char* e = d + symoff + 16 * uint64_t(n);
            const uint32_t strx = le32(e);
            const uint8_t type = e[4], sect = e[5];
            const uint64_t value = le64(e + 8);
            if (type & 0xE0) continue;
            if ((type & 0x0E) != 0x0E) continue;
            if (sect == 0 || sect > sections.size() || !sections[sect - 1].text) continue;
            if (value < base || strx >= strsize) continue;
            const void* zero = std::memchr(strtab + strx, 0, strsize - strx);
            if (!zero) continue;
            QByteArrayView raw(strtab + strx, static_cast<const char*>(zero) - (strtab + strx));
            if (raw.isEmpty()) continue;
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString name = utf8.decode(raw);
            if (utf8.hasError()) continue;
            const uint64_t secEnd = sections[sect - 1].end;
            const uint64_t offset = value - base;
            found.push_back({offset, secEnd < base ? offset : secEnd - base, name});
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Sym& a, const Sym& b) { return a.offset < b.offset; });
        for (const Sym& s : found)
            symbols << QVariantMap{{"name", s.name}, {"offset", u64(s.offset)}, {"end", u64(s.end)}};
    }

    return QVariantMap{{"uuid", uuid},
                       {"sha256", SHA256Hex(image)},
                       {"bytes", qint64(size)},
                       {"symbols", symbols},
                       {"symbolication", "nearest text symbol; no source-line inference"}};
}

std::optional<QVariantMap> HVReleaseSymbolIndex(const QByteArray& full, const QByteArray& stripped,
                                                Error* error) {
    auto fullMap = RuntimeSections(full);
    auto strippedMap = RuntimeSections(stripped);
    QVariantMap fullIndex = HVBinaryIndex(full);
    QVariantMap strippedIndex = HVBinaryIndex(stripped);
    if (!fullMap || !strippedMap || *fullMap != *strippedMap ||
        Str(fullIndex, "uuid").isEmpty() || Str(strippedIndex, "uuid").isEmpty()) {
        fail(error, kSymbolsDomain, 1,
             QStringLiteral("发布裁剪后的代码、运行数据或异常展开段与完整副本不一致，已停止导出和打包。"));
        return std::nullopt;
    }
    QVariantMap index = strippedIndex;
    index["symbols"] = Arr(fullIndex, "symbols");
    index["debugUUID"] = fullIndex.value("uuid");
    index["debugSHA256"] = fullIndex.value("sha256");
    index["runtimeSectionsVerified"] = true;
    return index;
}

bool FWKProcessReleaseSymbols(const QStringList& linkArguments, const QString& outputName,
                              const QString& scheme, const QString& recordFolder, FILE* input,
                              FILE* log, QVariantMap& indexByFile, QVariantList& summaries,
                              Error* error) {
    const QDir record(recordFolder);
    const QString outputPath = record.filePath(outputName);
    bool ok = false;
    QByteArray full = ReadFileBytes(outputPath, &ok, error);
    if (!ok) return false;

    // A scheme's own relinked library ("rootful.dylib") is named once.
    const QFileInfo output(outputName);
    const QString debugRel = output.completeBaseName() == scheme
                                 ? QStringLiteral("DebugSymbols/%1").arg(output.fileName())
                                 : QStringLiteral("DebugSymbols/%1-%2").arg(scheme, output.fileName());
    const QString debugPath = record.filePath(debugRel);
    const QString debugFolder = QFileInfo(debugPath).absolutePath();
    if (!QDir().mkpath(debugFolder))
        return fail(error, "NSCocoaErrorDomain", 513, QStringLiteral("无法创建 DebugSymbols 目录"));
    QFile::setPermissions(debugFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!WriteFileAtomically(debugPath, full, error)) return false;

    QStringList args = linkArguments;
    qsizetype o = args.indexOf("-o");
    if (o < 0 || o + 1 >= args.size()) return false;
    // The relink goes to a folder of its own under the file name the image
    // was linked as: the linker signs with the output's file name as
    // identifier, and the stripped image must carry the same one (the
    // product's file name), not a scratch name.
    const QString tmpFolder = outputPath + ".release-tmp";
    const QString tmpPath = tmpFolder + "/" + QFileInfo(args[o + 1]).fileName();
    QDir(tmpFolder).removeRecursively();
    if (!QDir().mkpath(tmpFolder))
        return fail(error, "NSCocoaErrorDomain", 513, QStringLiteral("无法创建发布裁剪临时目录"));
    args[o + 1] = tmpPath;
    args << "-S";
    FWKLog(log, "发布符号裁剪：保留完整副本 %s\n$ %s\n", debugRel.toUtf8().constData(),
           args.join(' ').toUtf8().constData());
    const int status = runTool(args, input, log);

    std::optional<QVariantMap> index;
    QByteArray stripped;
    Error indexError;
    bool reported = false;
    if (status == 0) {
        bool readOK = false;
        stripped = ReadFileBytes(tmpPath, &readOK, &indexError);
        if (readOK) index = HVReleaseSymbolIndex(full, stripped, &indexError);
        reported = !indexError.isNull();
    }
    QDir(tmpFolder).removeRecursively();
    if (!index) {
        if (reported) return fail(error, indexError);
        return fail(error, kSymbolsDomain, status == 0 ? 1 : status,
                    QStringLiteral("发布符号裁剪失败，完整调试副本已保留；本次停止导出和打包。"));
    }
    if (stripped.size() > full.size())
        return fail(error, kSymbolsDomain, 1, QStringLiteral("裁剪副本异常增大，已停止打包并保留完整副本。"));
    if (!WriteFileAtomically(outputPath, stripped, error)) return false;

    (*index)["debugFile"] = debugRel;
    indexByFile[outputName] = *index;
    summaries << QVariantMap{{"file", outputName},
                             {"scheme", scheme},
                             {"debugFile", debugRel},
                             {"beforeBytes", qint64(full.size())},
                             {"afterBytes", qint64(stripped.size())},
                             {"savedBytes", qint64(full.size() - stripped.size())},
                             {"uuid", index->value("uuid")},
                             {"debugUUID", index->value("debugUUID")},
                             {"sha256", index->value("sha256")},
                             {"debugSHA256", index->value("debugSHA256")},
                             {"runtimeSectionsVerified", true}};
    FWKLog(log, "发布符号裁剪完成：%lu → %lu 字节；代码、数据、异常展开段验证一致\n",
           static_cast<unsigned long>(full.size()), static_cast<unsigned long>(stripped.size()));
    return true;
}

QVariantMap HVBuildProvenance(const QString& projectRoot, const QStringList& compiledSources,
                              const QVariantMap& effectiveOptions, const QString& recordFolder,
                              const DefaultsLookup& defaults) {
    static const QStringList extensions = {"m", "mm", "h", "hpp", "c", "cc", "cpp", "x", "xm", "plist", "json"};
    const QString resolvedRoot = QFileInfo(projectRoot).canonicalFilePath();
    const QDir root(projectRoot);
    QVariantList inputs;

    // Depth-first in listing order; hidden entries are neither taken nor entered.
    std::function<bool(const QString&)> walk = [&](const QString& folder) -> bool {
        QDir dir(folder);
        const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& info : entries) {
            const QString rel = root.relativeFilePath(info.absoluteFilePath());
            if (rel.startsWith('.') || rel.contains("/.")) continue;
            if (info.isDir() && !info.isSymLink()) {
                if (!walk(info.absoluteFilePath())) return false;
                continue;
            }
            const QString name = info.fileName();
            if (!extensions.contains(info.suffix()) && name != "Makefile" && name != "control") continue;
            const QString resolved = info.canonicalFilePath();
            if (resolved.isEmpty() || !resolved.startsWith(resolvedRoot + "/")) continue;
            QFileInfo target(resolved);
            if (!target.isFile() || target.size() > 16777216) continue;
            bool ok = false;
            QByteArray bytes = ReadFileBytes(info.absoluteFilePath(), &ok);
            inputs << QVariantMap{{"file", rel},
                                  {"sha256", Hash(ok ? std::optional<QByteArray>(bytes) : std::nullopt)},
                                  {"bytes", qint64(target.size())}};
            if (inputs.size() >= 5000) return false;
        }
        return true;
    };
    if (!resolvedRoot.isEmpty()) walk(projectRoot);

    QVariant sdk = effectiveOptions.value("sdkVersion");
    if (!IsString(sdk)) sdk = userDefault(defaults, "TessarySDKVersion");
    const QString sdkVersion = IsString(sdk) ? sdk.toString() : QStringLiteral("16.4");

    return QVariantMap{
        {"schema", 1},
        {"buildID", QFileInfo(recordFolder).fileName()},
        {"compiler", "embedded Clang / LLVM 14"},
        {"sdk", QStringLiteral("iPhoneOS %1 (embedded)").arg(sdkVersion)},
        {"optimization", HVResolvedOptimization(effectiveOptions, defaults)},
        {"profile", HVOptimizationProfile(effectiveOptions, defaults)},
        {"symbolPolicy", HVSymbolPolicy(effectiveOptions, defaults)},
        {"stripSymbols", HVShouldStripSymbols(effectiveOptions, defaults)},
        {"effectiveConfiguration", effectiveOptions},
        {"compiledSources", compiledSources},
        {"inputs", inputs},
        {"runtimeVerification", "未验证：构建通过仅代表编译、链接和打包完成"}};
}

}  // namespace fw::build
