#include "App/MachO/HVAIBinaryParse.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"


#include <cmath>
#include <cstring>

namespace holvane::binary {

namespace {

uint32_t le32(View v, uint64_t at) {
    const uint8_t* p = v.data + at;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(View v, uint64_t at) {
    return uint64_t(le32(v, at)) | (uint64_t(le32(v, at + 4)) << 32);
}
uint32_t be32(View v, uint64_t at) {
    const uint8_t* p = v.data + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const QStringList kKeys = {"binary_id", "action", "slice", "offset", "limit", "query",
                           "address", "file_offset", "byte_count", "encoding", "key_hex"};
const QStringList kActionNames = {"overview", "obfuscation_scan", "symbols", "strings", "disassemble", "branches",
                                  "headers", "decode", "functions", "cfg", "xrefs"};
const QStringList kParseActions = {"overview", "symbols", "strings", "functions", "disassemble",
                                   "branches", "cfg", "xrefs", "obfuscation_scan", "decode"};

// A number that is not a boolean, finite, whole, 0..4294967295.
std::optional<uint64_t> integer(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::Short: case QMetaType::Long: {
        const qint64 n = v.toLongLong();
        if (n < 0 || n > 4294967295LL) return std::nullopt;
        return uint64_t(n);
    }
    case QMetaType::UInt: case QMetaType::ULongLong: case QMetaType::UShort: case QMetaType::ULong: {
        const quint64 n = v.toULongLong();
        if (n > 4294967295ULL) return std::nullopt;
        return n;
    }
    case QMetaType::Double: case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d < 0 || d > 4294967295.0 || std::floor(d) != d) return std::nullopt;
        return uint64_t(d);
    }
    default:
        return std::nullopt;
    }
}

QString fixedName(View v, uint64_t at) {
    size_t n = 0;
    while (n < 16 && v.data[at + n] != 0) ++n;
    return fw::Text::decodeUTF8(QByteArrayView(reinterpret_cast<const char*>(v.data + at), qsizetype(n))).value_or(QStringLiteral("?"));
}

std::optional<Summary> Walk(View slice, fw::Error* error) {
    Summary s;
    s.slice = slice;
    if (slice.size < 32) return Fail(error, QStringLiteral("Mach-O 头损坏"));
    s.cputype = le32(slice, 4);
    s.cpusubtype = le32(slice, 8);
    s.filetype = le32(slice, 12);
    const uint32_t ncmds = le32(slice, 16), sizeofcmds = le32(slice, 20);
    if (ncmds > 10000 || !Range(slice.size, 32, sizeofcmds)) return Fail(error, QStringLiteral("加载命令范围无效"));
    if (s.cputype == 0x0100000C)
        s.cpu = (s.cpusubtype & 0xFFFFFF) == 2 ? QStringLiteral("arm64e") : QStringLiteral("arm64");
    else
        s.cpu = QStringLiteral("cpu-%1").arg(int32_t(s.cputype));

    const uint64_t areaEnd = 32 + uint64_t(sizeofcmds);
    uint64_t cursor = 32;
    uint64_t sectionTotal = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (cursor + 8 > areaEnd) return Fail(error, QStringLiteral("加载命令截断"));
        const uint32_t cmd = le32(slice, cursor), cmdsize = le32(slice, cursor + 4);
        if (cmdsize < 8 || cmdsize % 8 != 0 || cmdsize > areaEnd - cursor)
            return Fail(error, QStringLiteral("加载命令长度无效"));
        auto path = [&](uint64_t fixed, QString* out) -> bool {
            if (cmdsize < fixed) { Fail(error, QStringLiteral("路径命令截断")); return false; }
            const uint32_t nameOffset = le32(slice, cursor + 8);
            if (nameOffset < fixed || nameOffset >= cmdsize) { Fail(error, QStringLiteral("路径字符串越界")); return false; }
            *out = CStr(slice, cursor + nameOffset, cursor + cmdsize);
            return true;
        };
        switch (cmd) {
        case 0x19: {
            if (cmdsize < 72) return Fail(error, QStringLiteral("段头截断"));
            const QString segname = fixedName(slice, cursor + 8);
            const uint64_t vmaddr = le64(slice, cursor + 24);
            const uint32_t initprot = le32(slice, cursor + 60);
            const uint32_t nsects = le32(slice, cursor + 64);
            if (segname == QLatin1String("__TEXT")) s.textBase = vmaddr;
            if (nsects > 10000 || cmdsize < 72 + 80 * uint64_t(nsects)) return Fail(error, QStringLiteral("节表越界"));
            for (uint32_t k = 0; k < nsects; ++k) {
                const uint64_t at = cursor + 72 + 80 * uint64_t(k);
                SectionRecord r;
                r.name = fixedName(slice, at);
                r.segment = fixedName(slice, at + 16);
                r.address = le64(slice, at + 32);
                r.size = le64(slice, at + 40);
                r.offset = le32(slice, at + 48);
                r.flags = le32(slice, at + 64);
                const uint32_t type = r.flags & 0xFF;
                r.zeroFill = type == 1 || type == 12 || type == 18;
                if (r.size > UINT64_MAX - r.address) return Fail(error, QStringLiteral("节虚拟地址溢出"));
                if (!r.zeroFill) {
                    // compared before adding so that a huge size cannot wrap the total
                    if (r.size > slice.size - sectionTotal) return Fail(error, QStringLiteral("节数据重叠或总扫描范围超限"));
                    sectionTotal += r.size;
                    if (!Range(slice.size, r.offset, r.size)) return Fail(error, QStringLiteral("节数据越界"));
                }
                r.executable = !r.zeroFill && (initprot & 4) && (r.flags & 0x80000400u);
                s.sections.append(r);
            }
            break;
        }
        case 0x26:
            if (cmdsize < 16) return Fail(error, QStringLiteral("函数起点命令截断"));
            s.fsDataoff = le32(slice, cursor + 8);
            s.fsDatasize = le32(slice, cursor + 12);
            break;
        case 0x02:
            if (cmdsize < 24) return Fail(error, QStringLiteral("符号表命令截断"));
            s.symoff = le32(slice, cursor + 8);
            s.nsyms = le32(slice, cursor + 12);
            s.stroff = le32(slice, cursor + 16);
            s.strsize = le32(slice, cursor + 20);
            break;
        case 0x21:
        case 0x2C: {
            if (cmdsize < (cmd == 0x21 ? 20u : 24u)) return Fail(error, QStringLiteral("加密命令截断"));
            const uint32_t off = le32(slice, cursor + 8), size = le32(slice, cursor + 12), id = le32(slice, cursor + 16);
            if (!Range(slice.size, off, size)) return Fail(error, QStringLiteral("加密范围越界"));
            if (id != 0) {
                s.encryption.push_back(Span{off, size});
                s.encryptionRanges.append(QVariantMap{{"cryptid", qint64(id)}, {"offset", qint64(off)}, {"size", qint64(size)}});
            }
            break;
        }
        case 0x1B:
            if (cmdsize >= 24) {
                const uint8_t* u = slice.data + cursor + 8;
                char buf[40];
                std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                              u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                              u[14], u[15]);
                s.uuid = QString::fromLatin1(buf);
            }
            break;
        case 0x0C: case 0x80000018: case 0x8000001F: {
            QString p;
            if (!path(24, &p)) return std::nullopt;
            s.dependencies << p;
            break;
        }
        case 0x0D: {
            QString p;
            if (!path(24, &p)) return std::nullopt;
            s.installName = p;
            break;
        }
        case 0x8000001C: {
            QString p;
            if (!path(12, &p)) return std::nullopt;
            s.rpaths << p;
            break;
        }
        default:
            break;
        }
        cursor += cmdsize;
    }
    if (cursor != areaEnd) return Fail(error, QStringLiteral("加载命令数量和大小不一致"));
    return s;
}

QVariantMap Overview(const Summary& s, uint64_t sliceIndex) {
    QVariantList sections;
    for (const auto& r : s.sections) sections.append(r.record());
    return QVariantMap{
        {"cpu", s.cpu},
        {"fileType", qint64(s.filetype)},
        {"uuid", s.uuid},
        {"encrypted", qint64(s.encryption.empty() ? 0 : 1)},
        {"encryptionRanges", s.encryptionRanges},
        {"sections", sections},
        {"dependencies", QVariant(s.dependencies)},
        {"installName", s.installName},
        {"rpaths", QVariant(s.rpaths)},
        {"slice", qint64(sliceIndex)},
        {"bytes", qint64(s.slice.size)},
        {"note", QStringLiteral("只读静态分析，未运行或解密。未发现映像加密不代表没有字符串加密或混淆。")},
    };
}

}  // namespace

fw::Error Err(const QString& message) {
    return fw::Error(kErrorDomain, 1, message);
}

std::nullopt_t Fail(fw::Error* error, const QString& message) {
    if (error) *error = Err(message);
    return std::nullopt;
}

bool Range(uint64_t length, uint64_t start, uint64_t count) {
    return start <= length && length - start >= count;
}

bool Intersects(uint64_t start, uint64_t count, const std::vector<Span>& ranges) {
    if (count == 0) return false;
    for (const Span& r : ranges) {
        if (r.size == 0) continue;
        // [start, start+count) and [offset, offset+size) overlap, without sums that wrap
        const bool before = start < r.offset && r.offset - start >= count;
        const bool after = start >= r.offset && start - r.offset >= r.size;
        if (!before && !after) return true;
    }
    return false;
}

QString CStr(View slice, uint64_t start, uint64_t end) {
    if (start >= end || slice.size < end) return QString();
    const uint64_t limit = std::min<uint64_t>(end - start, 4096);
    const void* zero = std::memchr(slice.data + start, 0, size_t(limit));
    if (!zero) return QString();
    const qsizetype n = static_cast<const uint8_t*>(zero) - (slice.data + start);
    return fw::Text::decodeUTF8(QByteArrayView(reinterpret_cast<const char*>(slice.data + start), n)).value_or(QString());
}

QString Hex(uint64_t value) {
    return QStringLiteral("0x") + QString::number(value, 16);
}

bool UUID(const QVariant& value) {
    return value.typeId() == QMetaType::QString && fw::UUID::isValid(value.toString());
}

QVariantMap SectionRecord::record() const {
    return QVariantMap{
        {"name", name},
        {"segment", segment},
        {"address", qulonglong(address)},
        {"offset", qint64(offset)},
        {"size", qulonglong(size)},
        {"flags", qint64(flags)},
        {"zeroFill", zeroFill},
        {"executable", qint64(executable ? 1 : 0)},
    };
}

bool Summary::inExecutable(uint64_t a) const {
    for (const auto& r : sections)
        if (r.executable && r.contains(a)) return true;
    return false;
}

bool Validate(const QVariant& arguments, fw::Error* error) {
    if (arguments.typeId() != QMetaType::QVariantMap) return (Fail(error, QStringLiteral("分析参数应为字典")), false);
    const QVariantMap args = arguments.toMap();
    for (auto it = args.begin(); it != args.end(); ++it)
        if (!kKeys.contains(it.key())) return (Fail(error, QStringLiteral("存在未知分析参数")), false);
    if (args.contains("action")) {
        const QVariant a = args.value("action");
        if (a.typeId() != QMetaType::QString || !kActionNames.contains(a.toString()))
            return (Fail(error, QStringLiteral("分析操作无效")), false);
    }
    for (const char* key : {"slice", "offset", "limit", "file_offset", "byte_count"})
        if (args.contains(key) && !integer(args.value(key)))
            return (Fail(error, QStringLiteral("分页与切片参数必须为非负整数")), false);
    if (args.contains("limit")) {
        const uint64_t l = *integer(args.value("limit"));
        if (l < 1 || l > 200) return (Fail(error, QStringLiteral("每页数量应为 1–200")), false);
    }
    for (const char* key : {"query", "address", "encoding", "key_hex"}) {
        if (!args.contains(key)) continue;
        const QVariant v = args.value(key);
        if (v.typeId() != QMetaType::QString || v.toString().size() > 200)
            return (Fail(error, QStringLiteral("查询或地址参数无效")), false);
    }
    if (args.contains("binary_id") && !UUID(args.value("binary_id")))
        return (Fail(error, QStringLiteral("二进制标识无效")), false);
    return true;
}

std::optional<View> Slice(View data, uint64_t index, fw::Error* error) {
    if (data.size < 4) return Fail(error, QStringLiteral("Mach-O 头过短"));
    if (le32(data, 0) == 0xFEEDFACF) {
        if (index != 0) return Fail(error, QStringLiteral("切片编号超出范围"));
        return data;
    }
    const uint32_t magic = be32(data, 0);
    if (magic != 0xCAFEBABE && magic != 0xCAFEBABF)
        return Fail(error, QStringLiteral("支持 little-endian Mach-O 64 与 big-endian FAT/FAT64 容器"));
    if (data.size < 8) return Fail(error, QStringLiteral("FAT 头损坏"));
    const bool fat64 = magic == 0xCAFEBABF;
    const uint64_t n = be32(data, 4), entrySize = fat64 ? 32 : 20;
    if (n < 1 || n > 32 || index >= n || !Range(data.size, 8, n * entrySize))
        return Fail(error, QStringLiteral("FAT 切片表损坏或切片编号无效"));
    const uint64_t at = 8 + index * entrySize;
    uint64_t offset, size;
    if (fat64) {
        offset = (uint64_t(be32(data, at + 8)) << 32) | be32(data, at + 12);
        size = (uint64_t(be32(data, at + 16)) << 32) | be32(data, at + 20);
    } else {
        offset = be32(data, at + 8);
        size = be32(data, at + 12);
    }
    if (offset < 8 + n * entrySize || !Range(data.size, offset, size) || size < 32)
        return Fail(error, QStringLiteral("FAT 切片范围无效"));
    const View slice{data.data + offset, size};
    if (le32(slice, 0) != 0xFEEDFACF)
        return Fail(error, QStringLiteral("切片不是受支持的 Mach-O 64（静态归档不作为动态库解析）"));
    return slice;
}

}  // namespace holvane::binary

std::optional<QVariantMap> HVAIBinaryParse(const QByteArray& data, const QVariant& arguments, fw::Error* error) {
    using namespace holvane::binary;
    if (!Validate(arguments, error)) return std::nullopt;
    const QVariantMap args = arguments.toMap();
    if (data.isEmpty() || data.size() > 67108864) return Fail(error, QStringLiteral("二进制分析支持 64 MB 内文件"));
    const QString action = args.contains("action") ? args.value("action").toString() : QStringLiteral("overview");
    if (!kParseActions.contains(action)) return Fail(error, QStringLiteral("未知二进制分析操作"));
    const uint64_t sliceIndex = args.contains("slice") ? *integer(args.value("slice")) : 0;
    const auto slice = Slice(View{reinterpret_cast<const uint8_t*>(data.constData()), uint64_t(data.size())}, sliceIndex, error);
    if (!slice) return std::nullopt;
    const auto summary = Walk(*slice, error);
    if (!summary) return std::nullopt;
    if (action == QLatin1String("overview")) return Overview(*summary, sliceIndex);
    if (action == QLatin1String("obfuscation_scan")) return ObfuscationScan(*summary);
    if (action == QLatin1String("decode")) return Decode(*summary, args, error);
    Paging p;
    if (args.contains("offset")) p.offset = *integer(args.value("offset"));
    if (args.contains("limit")) p.limit = *integer(args.value("limit"));
    p.query = args.value("query").toString();
    if (action == QLatin1String("symbols")) return Symbols(*summary, p, error);
    if (action == QLatin1String("strings")) return Strings(*summary, p, error);
    if (action == QLatin1String("functions")) return Functions(*summary, p, error);
    if (action == QLatin1String("disassemble")) return Disassemble(*summary, p, args, false, error);
    if (action == QLatin1String("branches")) return Disassemble(*summary, p, args, true, error);
    if (action == QLatin1String("cfg")) return Cfg(*summary, p, args, error);
    return Xrefs(*summary, p, args, error);
}
