#include "App/MachO/HVAIBinaryParse.h"

#include "Platform/Foundation/AppPaths.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace holvane::binary {

namespace {

uint32_t word(View v, uint64_t at) {
    const uint8_t* p = v.data + at;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int64_t signExtend(uint64_t value, unsigned bits) {
    const uint64_t m = uint64_t(1) << (bits - 1);
    value &= (uint64_t(1) << bits) - 1;
    return int64_t((value ^ m) - m);
}

QVariantMap facts(const char* kind, bool conditional, bool fallthrough) {
    return QVariantMap{{"branchKind", QString::fromLatin1(kind)}, {"conditional", conditional}, {"fallthrough", fallthrough}};
}

// Whole text as one hexadecimal number: blanks around it, an optional 0x.
std::optional<uint64_t> parseHex(const QString& text) {
    const QString t = text.trimmed();
    QStringView digits(t);
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X"))) digits = digits.mid(2);
    if (digits.isEmpty() || digits.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (QChar c : digits) {
        int d;
        if (c >= u'0' && c <= u'9') d = c.unicode() - '0';
        else if (c >= u'a' && c <= u'f') d = c.unicode() - 'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c.unicode() - 'A' + 10;
        else return std::nullopt;
        v = (v << 4) | uint64_t(d);
    }
    return v;
}

using CreateFn = void* (*)(const char*, void*, int, void*, void*);
using DisasmFn = size_t (*)(void*, uint8_t*, uint64_t, uint64_t, char*, size_t);
using DisposeFn = void (*)(void*);

std::optional<uint64_t> alignedAddress(const QVariantMap& args, fw::Error* error) {
    const QVariant a = args.value("address");
    const auto v = a.typeId() == QMetaType::QString ? parseHex(a.toString()) : std::nullopt;
    if (!v || *v % 4 != 0)
        return Fail(error, QStringLiteral("请指定对齐的十六进制 address，先从 functions 或 disassemble 获取"));
    return v;
}

const SectionRecord* executableSectionAt(const Summary& s, uint64_t address) {
    for (const auto& r : s.sections)
        if (r.executable && r.contains(address)) return &r;
    return nullptr;
}

}  // namespace

std::optional<QVariantMap> Branch(uint32_t w, uint64_t address) {
    auto target = [&](QVariantMap m, int64_t delta) {
        m.insert("branchTarget", Hex(address + uint64_t(delta) * 4));
        return m;
    };
    if ((w & 0x7C000000) == 0x14000000) {
        const int64_t imm = signExtend(w, 26);
        return (w & 0x80000000u) ? target(facts("call", false, true), imm) : target(facts("jump", false, false), imm);
    }
    if ((w & 0xFF000010) == 0x54000000) return target(facts("conditional", true, true), signExtend(w >> 5, 19));
    if ((w & 0x7E000000) == 0x34000000) return target(facts("compare_branch", true, true), signExtend(w >> 5, 19));
    if ((w & 0x7E000000) == 0x36000000) return target(facts("test_branch", true, true), signExtend(w >> 5, 14));
    if ((w & 0xFFFFFC1F) == 0xD65F0000 || w == 0xD65F0BFF || w == 0xD65F0FFF) return facts("return", false, false);
    if ((w & 0xFFFFFC1F) == 0xD61F0000) return facts("indirect_jump", false, false);
    if ((w & 0xFFFFFC1F) == 0xD63F0000) return facts("indirect_call", false, true);
    return std::nullopt;
}

void* CreateDisasm() {
    static void* handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // The bundle's private copy first; Debian's shared LLVM stands in
        // when the bundle was not built with it.
        const QStringList candidates = {fw::AppPaths::privateFrameworks() + QStringLiteral("/libLLVM.framework/libLLVM"),
                                        QStringLiteral("libLLVM-14.so.1")};
        for (const QString& path : candidates) {
            handle = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
            if (handle) break;
        }
        if (!handle) return;
        for (const char* name : {"LLVMInitializeAArch64TargetInfo", "LLVMInitializeAArch64Target",
                                 "LLVMInitializeAArch64TargetMC", "LLVMInitializeAArch64Disassembler"}) {
            if (auto fn = reinterpret_cast<void (*)()>(dlsym(handle, name))) fn();
        }
    });
    return handle;
}

std::optional<QVariantMap> Disassemble(const Summary& s, const Paging& p, const QVariantMap& args, bool branchesOnly,
                                       fw::Error* error) {
    if (!s.arm64()) return Fail(error, QStringLiteral("反汇编仅支持 ARM64 / arm64e"));
    std::optional<uint64_t> address;
    if (args.contains("address")) {
        const QString text = args.value("address").toString();
        if (text.isEmpty() || text.size() > 18) return Fail(error, QStringLiteral("地址请使用十六进制字符串"));
        address = parseHex(text);
        if (!address) return Fail(error, QStringLiteral("地址格式无效"));
    }
    const SectionRecord* sec = nullptr;
    for (const auto& r : s.sections) {
        if (r.executable && (!address || r.contains(*address))) { sec = &r; break; }
    }
    if (!sec) return Fail(error, QStringLiteral("没有可反汇编的指令节或地址不在指令节内"));
    const uint64_t start = address.value_or(sec->address);
    const uint64_t delta = start - sec->address;
    if (delta % 4 != 0 || (sec->size - delta) / 4 < p.offset) return Fail(error, QStringLiteral("地址/分页超出指令边界"));
    uint64_t cursor = sec->offset + delta + 4 * p.offset;
    const uint64_t end = sec->offset + sec->size;
    uint64_t pc = start + 4 * p.offset;
    const uint64_t budget = branchesOnly ? std::min<uint64_t>(4096, (end - cursor) / 4) : p.limit;

    void* lib = CreateDisasm();
    auto create = lib ? reinterpret_cast<CreateFn>(dlsym(lib, "LLVMCreateDisasm")) : nullptr;
    auto disasm = lib ? reinterpret_cast<DisasmFn>(dlsym(lib, "LLVMDisasmInstruction")) : nullptr;
    auto dispose = lib ? reinterpret_cast<DisposeFn>(dlsym(lib, "LLVMDisasmDispose")) : nullptr;
    void* ctx = create ? create("arm64-apple-ios", nullptr, 0, nullptr, nullptr) : nullptr;
    if (!lib || !create || !disasm || !dispose || !ctx) {
        if (ctx && dispose) dispose(ctx);
        return Fail(error, QStringLiteral("内嵌 LLVM 反汇编引擎未加载"));
    }
    QVariantList items;
    uint64_t scanned = 0;
    while (cursor + 4 <= end && scanned < budget) {
        if (Intersects(cursor, 4, s.encryption)) {
            dispose(ctx);
            return Fail(error, QStringLiteral("所选指令范围已加密，请提供已解密副本"));
        }
        const uint32_t w = word(s.slice, cursor);
        uint8_t bytes[4];
        std::memcpy(bytes, s.slice.data + cursor, 4);
        char text[512] = {0};
        const size_t n = disasm(ctx, bytes, 4, pc, text, sizeof text);
        QVariantMap item{{"address", Hex(pc)},
                         {"fileOffset", qint64(cursor)},
                         {"instruction", n ? QString::fromUtf8(text).trimmed()
                                           : QStringLiteral(".word 0x%1").arg(w, 8, 16, QLatin1Char('0'))}};
        const auto b = Branch(w, pc);
        if (b) item.insert(*b);
        if (!branchesOnly || b) {
            items.append(item);
            if (uint64_t(items.size()) >= p.limit) {
                ++scanned;
                cursor += 4;
                break;
            }
        }
        cursor += 4;
        pc += 4;
        ++scanned;
    }
    dispose(ctx);
    const bool hasMore = cursor + 4 <= end;
    return QVariantMap{
        {"items", items},
        {"hasMore", hasMore},
        {"next_offset", hasMore ? QVariant(qint64(p.offset + scanned)) : QVariant()},
        {"engine", QStringLiteral("LLVM MC")},
        {"note", QStringLiteral("branches 报告 ARM64 直接/条件分支、返回与间接跳转类别；不解析间接目标。functions/cfg/xrefs 提供入口与候选控制流证据。")},
    };
}

std::optional<QVariantMap> Cfg(const Summary& s, const Paging& p, const QVariantMap& args, fw::Error* error) {
    const auto f = CollectFunctions(s, error);
    if (!f) return std::nullopt;
    const auto address = alignedAddress(args, error);
    if (!address) return std::nullopt;
    const SectionRecord* sec = executableSectionAt(s, *address);
    if (!sec) return Fail(error, QStringLiteral("地址不在指令节内"));
    const uint64_t sectionEnd = sec->address + sec->size;
    uint64_t end = sectionEnd;
    const auto above = std::upper_bound(f->starts.begin(), f->starts.end(), *address);
    if (above != f->starts.end()) end = std::min(end, *above);
    if (4 * p.offset >= end - *address) return Fail(error, QStringLiteral("指令分页已超出扫描范围"));
    const uint64_t base = *address + 4 * p.offset;
    const uint64_t scanEnd = std::min(end, base + 16384);

    std::set<uint64_t> leaders{base};
    QVariantList edges, unresolved;
    uint64_t edgeCount = 0, unresolvedCount = 0;
    for (uint64_t pc = base; pc + 4 <= scanEnd; pc += 4) {
        const uint64_t off = sec->offset + pc - sec->address;
        if (Intersects(off, 4, s.encryption)) return Fail(error, QStringLiteral("指令范围加密，需提供可读取副本"));
        const auto b = Branch(word(s.slice, off), pc);
        if (!b) continue;
        const QString kind = b->value("branchKind").toString();
        const bool call = kind.contains(QLatin1String("call"));
        if (b->contains("branchTarget")) {
            const uint64_t target = b->value("branchTarget").toString().mid(2).toULongLong(nullptr, 16);
            const bool internal = base <= target && target < scanEnd;
            if (uint64_t(edges.size()) < 2 * p.limit)
                edges.append(QVariantMap{{"from", Hex(pc)}, {"to", Hex(target)}, {"kind", kind}, {"internal", qint64(internal ? 1 : 0)}});
            ++edgeCount;
            if (!call && internal) leaders.insert(target);
        } else if (kind.startsWith(QLatin1String("indirect"))) {
            if (uint64_t(unresolved.size()) < p.limit) unresolved.append(QVariantMap{{"address", Hex(pc)}, {"kind", kind}});
            ++unresolvedCount;
        }
        if (!call && pc + 4 < scanEnd) {
            leaders.insert(pc + 4);
            if (b->value("fallthrough").toBool()) {
                if (uint64_t(edges.size()) < 2 * p.limit)
                    edges.append(QVariantMap{{"from", Hex(pc)}, {"to", Hex(pc + 4)}, {"kind", QStringLiteral("fallthrough")}, {"internal", true}});
                ++edgeCount;
            }
        }
    }
    QVariantList blocks;
    const std::vector<uint64_t> sorted(leaders.begin(), leaders.end());
    for (size_t i = 0; i < sorted.size() && uint64_t(blocks.size()) < p.limit; ++i) {
        const uint64_t stop = i + 1 < sorted.size() ? sorted[i + 1] : scanEnd;
        blocks.append(QVariantMap{{"start", Hex(sorted[i])}, {"endExclusive", Hex(stop)}, {"instructionCount", qint64((stop - sorted[i]) / 4)}});
    }
    const bool truncated = scanEnd < end || sorted.size() > p.limit || edgeCount > 2 * p.limit || unresolvedCount > p.limit;
    return QVariantMap{
        {"blocks", blocks},
        {"edges", edges},
        {"unresolved", unresolved},
        {"address", Hex(*address)},
        {"scanEnd", Hex(scanEnd)},
        {"truncated", qint64(truncated ? 1 : 0)},
        {"note", QStringLiteral("有界候选控制流图；未证明函数边界、可达性、异常边或间接跳转目标。")},
    };
}

std::optional<QVariantMap> Xrefs(const Summary& s, const Paging& p, const QVariantMap& args, fw::Error* error) {
    const auto f = CollectFunctions(s, error);
    if (!f) return std::nullopt;
    const auto address = alignedAddress(args, error);
    if (!address) return std::nullopt;
    const SectionRecord* sec = executableSectionAt(s, *address);
    if (!sec) return Fail(error, QStringLiteral("地址不在指令节内"));
    const uint64_t sectionEnd = sec->address + sec->size;
    if (4 * p.offset >= sectionEnd - sec->address) return Fail(error, QStringLiteral("指令分页已超出扫描范围"));
    const uint64_t base = sec->address + 4 * p.offset;
    uint64_t scanEnd = std::min(sectionEnd, base + 16384);
    const QString wanted = Hex(*address);
    QVariantList items;
    for (uint64_t pc = base; pc + 4 <= scanEnd; pc += 4) {
        const uint64_t off = sec->offset + pc - sec->address;
        if (Intersects(off, 4, s.encryption)) return Fail(error, QStringLiteral("指令范围加密，需提供可读取副本"));
        auto b = Branch(word(s.slice, off), pc);
        if (!b || b->value("branchTarget").toString() != wanted) continue;
        if (uint64_t(items.size()) >= p.limit) {
            scanEnd = pc;
            break;
        }
        b->insert("address", Hex(pc));
        b->insert("fileOffset", qint64(off));
        items.append(*b);
    }
    const bool more = scanEnd < sectionEnd;
    return QVariantMap{
        {"items", items},
        {"hasMore", qint64(more ? 1 : 0)},
        {"next_offset", more ? QVariant(qint64((scanEnd - sec->address) / 4)) : QVariant()},
        {"scanStart", Hex(base)},
        {"scanEnd", Hex(scanEnd)},
        {"note", QStringLiteral("仅当前指令节的直接 B/BL/B.cond/CBZ/TBZ 引用；间接调用和数据引用未包括。")},
    };
}

}  // namespace holvane::binary
