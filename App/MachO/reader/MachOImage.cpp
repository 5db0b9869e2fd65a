#include "App/MachO/reader/MachOImage.h"

#include <algorithm>

namespace tarvik::macho {

namespace {
constexpr uint32_t LC_SYMTAB = 2;
constexpr uint32_t LC_SEGMENT_64 = 25;
constexpr uint32_t LC_UUID = 27;
constexpr uint32_t LC_ENCRYPTION_INFO_64 = 44;
constexpr uint32_t LC_DYLD_CHAINED_FIXUPS = 0x80000034;
constexpr uint32_t LC_FUNCTION_STARTS = 0x26;
constexpr uint32_t LC_DYLD_INFO = 0x22;
constexpr uint32_t LC_DYLD_INFO_ONLY = 0x80000022;
}  // namespace

Result<MachOImage> MachOImage::parse_inner(const uint8_t* bytes, size_t length, bool include_symbols) {
    auto slice = select_arm64_slice(bytes, length);
    if (!slice) return slice.error();
    auto cmds = load_commands(slice->bytes);
    if (!cmds) return cmds.error();
    const Bytes s = slice->bytes;

    MachOImage img;
    for (const LoadCommand& lc : cmds.value()) {
        switch (lc.cmd) {
        case LC_SYMTAB:
            if (include_symbols) {
                auto syms = parse_symtab(s, lc.payload);
                if (syms) img.symbols.insert(img.symbols.end(), syms->begin(), syms->end());
            }
            break;
        case LC_SEGMENT_64: {
            auto seg = parse_segment(lc.payload);
            if (seg) img.segments.push_back(std::move(seg.value()));
            break;
        }
        case LC_UUID:
            if (lc.payload.size >= 16) {
                std::array<uint8_t, 16> u;
                std::copy(lc.payload.data, lc.payload.data + 16, u.begin());
                img.uuid = u;
            } else {
                img.uuid.reset();
            }
            break;
        case LC_ENCRYPTION_INFO_64:
            if (lc.payload.size >= 12)
                img.encryption = EncryptionInfo{*le32(lc.payload, 0), *le32(lc.payload, 4), *le32(lc.payload, 8)};
            else
                img.encryption.reset();
            break;
        case LC_DYLD_CHAINED_FIXUPS:
            img.uses_chained_fixups = true;
            break;
        default:
            break;
        }
    }
    uint64_t base = 0;
    for (const Segment& seg : img.segments)
        if (seg.name == "__TEXT") { base = seg.vmaddr; break; }
    for (const LoadCommand& lc : cmds.value()) {
        if (lc.cmd == LC_FUNCTION_STARTS) {
            auto starts = parse_function_starts(s, lc.payload, base);
            if (starts) img.function_starts = std::move(starts.value());
        }
        if (lc.cmd == LC_DYLD_INFO || lc.cmd == LC_DYLD_INFO_ONLY)
            img.binds = parse_dyld_info_binds(s, lc.payload, img.segments);
        if (lc.cmd == LC_DYLD_CHAINED_FIXUPS)
            img.chained_fixups = parse_chained_fixups(s, lc.payload, img.segments, base);
    }
    img.cputype = slice->cputype;
    img.cpusubtype = slice->cpusubtype;
    img.filetype = le32(s, 12).value_or(0);
    return img;
}

const Section* MachOImage::section_by_name(const std::string& name) const {
    for (const Segment& seg : segments)
        for (const Section& sec : seg.sections)
            if (sec.sectname == name) return &sec;
    return nullptr;
}

}  // namespace tarvik::macho
