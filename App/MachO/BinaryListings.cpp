#include "App/MachO/HVAIBinaryParse.h"

#include <functional>

namespace holvane::binary {

namespace {

uint32_t le32(View v, uint64_t at) {
    const uint8_t* p = v.data + at;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(View v, uint64_t at) {
    return uint64_t(le32(v, at)) | (uint64_t(le32(v, at + 4)) << 32);
}

// Matches in a fixed order, filtered by the query; the first match past a
// full page ends the scan.
class Pager {
public:
    explicit Pager(const Paging& p) : p_(p) {}
    // false when the scan must stop
    bool offer(const QString& text, const std::function<QVariantMap()>& make) {
        if (!p_.query.isEmpty() && !text.contains(p_.query, Qt::CaseInsensitive)) return true;
        const uint64_t index = next_++;
        if (index < p_.offset) return true;
        if (uint64_t(items_.size()) >= p_.limit) {
            hasMore_ = true;
            return false;
        }
        items_.append(make());
        return true;
    }
    void fill(QVariantMap& out) const {
        out.insert("items", items_);
        out.insert("hasMore", hasMore_);
        out.insert("next_offset", hasMore_ ? QVariant(qint64(p_.offset + items_.size())) : QVariant());
    }

private:
    const Paging& p_;
    uint64_t next_ = 0;
    QVariantList items_;
    bool hasMore_ = false;
};

const char* kListNote = "有界只读结果；已裁剪符号可能缺失；字符串扫描限可打印 ASCII。";

bool symbolTableReadable(const Summary& s, fw::Error* error) {
    if (s.nsyms > 2000000 || !Range(s.slice.size, s.symoff, uint64_t(s.nsyms) * 16) ||
        !Range(s.slice.size, s.stroff, s.strsize)) {
        Fail(error, QStringLiteral("符号表范围或数量无效"));
        return false;
    }
    if (Intersects(s.symoff, uint64_t(s.nsyms) * 16, s.encryption) || Intersects(s.stroff, s.strsize, s.encryption)) {
        Fail(error, QStringLiteral("符号表位于加密范围，需提供可读取副本"));
        return false;
    }
    return true;
}

}  // namespace

std::optional<QVariantMap> Symbols(const Summary& s, const Paging& p, fw::Error* error) {
    if (!symbolTableReadable(s, error)) return std::nullopt;
    Pager pager(p);
    for (uint64_t i = 0; i < s.nsyms; ++i) {
        const uint64_t at = s.symoff + 16 * i;
        const uint32_t strx = le32(s.slice, at);
        if (strx >= s.strsize) continue;
        const QString name = CStr(s.slice, uint64_t(s.stroff) + strx, uint64_t(s.stroff) + s.strsize);
        if (name.isEmpty()) continue;
        const uint8_t type = s.slice.data[at + 4];
        const uint64_t value = le64(s.slice, at + 8);
        if (!pager.offer(name, [&] {
                return QVariantMap{{"name", name},
                                   {"address", Hex(value)},
                                   {"type", (type & 0x0E) == 0 ? QStringLiteral("undefined") : QStringLiteral("defined")},
                                   {"external", qint64(type & 1)}};
            }))
            break;
    }
    QVariantMap out{{"note", QString::fromUtf8(kListNote)}};
    pager.fill(out);
    return out;
}

std::optional<QVariantMap> Strings(const Summary& s, const Paging& p, fw::Error*) {
    Pager pager(p);
    bool going = true;
    for (const SectionRecord& sec : s.sections) {
        if (!going) break;
        if (sec.zeroFill || sec.executable) continue;
        const uint64_t end = sec.offset + sec.size;
        uint64_t run = sec.offset;
        for (uint64_t i = sec.offset; i <= end && going; ++i) {
            const bool printable = i < end && s.slice.data[i] >= 0x20 && s.slice.data[i] <= 0x7E;
            if (printable) continue;
            const uint64_t length = i - run;
            if (length >= 4 && !Intersects(run, length, s.encryption)) {
                const QString text = QString::fromLatin1(reinterpret_cast<const char*>(s.slice.data + run),
                                                         qsizetype(std::min<uint64_t>(length, 512)));
                const uint64_t start = run;
                going = pager.offer(text, [&] {
                    return QVariantMap{{"text", text},
                                       {"fileOffset", qint64(start)},
                                       {"address", Hex(sec.address + start - sec.offset)},
                                       {"section", sec.name},
                                       {"truncated", qint64(length > 512 ? 1 : 0)}};
                });
            }
            run = i + 1;
        }
    }
    QVariantMap out{{"note", QString::fromUtf8(kListNote)}};
    pager.fill(out);
    return out;
}

std::optional<FunctionEntries> CollectFunctions(const Summary& s, fw::Error* error) {
    if (!s.arm64()) return Fail(error, QStringLiteral("控制流分析仅支持 ARM64 / arm64e"));
    FunctionEntries f;
    std::set<uint64_t> starts;
    if (symbolTableReadable(s, nullptr)) {
        for (uint64_t i = 0; i < s.nsyms; ++i) {
            const uint64_t at = s.symoff + 16 * i;
            const uint8_t type = s.slice.data[at + 4];
            const uint32_t strx = le32(s.slice, at);
            if ((type & 0xE0) != 0 || (type & 0x0E) != 0x0E || strx >= s.strsize) continue;
            const QString name = CStr(s.slice, uint64_t(s.stroff) + strx, uint64_t(s.stroff) + s.strsize);
            const uint64_t value = le64(s.slice, at + 8);
            if (name.isEmpty() || !s.inExecutable(value)) continue;
            f.names[value] = name;
            starts.insert(value);
        }
    }
    if (s.fsDatasize != 0) {
        if (!Range(s.slice.size, s.fsDataoff, s.fsDatasize) || Intersects(s.fsDataoff, s.fsDatasize, s.encryption))
            return Fail(error, QStringLiteral("函数起点数据越界或加密"));
        uint64_t pos = s.fsDataoff;
        const uint64_t end = pos + s.fsDatasize;
        uint64_t address = s.textBase;
        while (pos < end && starts.size() < 200000) {
            uint64_t value = 0;
            unsigned shift = 0;
            bool done = false;
            for (int n = 0; n < 10 && pos < end; ++n) {
                const uint8_t b = s.slice.data[pos++];
                if (shift == 63 && (b & 0x7E)) return Fail(error, QStringLiteral("函数起点 ULEB 溢出"));
                value |= uint64_t(b & 0x7F) << shift;
                shift += 7;
                if (!(b & 0x80)) { done = true; break; }
            }
            if (!done) return Fail(error, QStringLiteral("函数起点 ULEB 截断"));
            if (value == 0) break;
            if (value > UINT64_MAX - address) return Fail(error, QStringLiteral("函数地址溢出"));
            address += value;
            if (s.inExecutable(address) && address % 4 == 0) starts.insert(address);
        }
    }
    f.starts.assign(starts.begin(), starts.end());
    return f;
}

std::optional<QVariantMap> Functions(const Summary& s, const Paging& p, fw::Error* error) {
    const auto f = CollectFunctions(s, error);
    if (!f) return std::nullopt;
    Pager pager(p);
    for (size_t i = 0; i < f->starts.size(); ++i) {
        const uint64_t a = f->starts[i];
        const auto named = f->names.find(a);
        const QString name = named != f->names.end() ? named->second : QStringLiteral("sub_") + QString::number(a, 16);
        if (!pager.offer(name, [&] {
                return QVariantMap{{"address", Hex(a)},
                                   {"name", name},
                                   {"source", named != f->names.end() ? QStringLiteral("symbol") : QStringLiteral("LC_FUNCTION_STARTS")},
                                   {"nextEntry", i + 1 < f->starts.size() ? QVariant(Hex(f->starts[i + 1])) : QVariant()}};
            }))
            break;
    }
    QVariantMap out{{"totalEntries", qint64(f->starts.size())},
                    {"note", QStringLiteral("入口来自符号及 LC_FUNCTION_STARTS；不保证覆盖内联、尾合并或混淆函数。nextEntry 不是已证明的函数末尾。")}};
    pager.fill(out);
    return out;
}

}  // namespace holvane::binary
