#include "App/MachO/reader/MachOImage.h"

#include <algorithm>

namespace tarvik::macho {

std::vector<ChainedFixup> parse_chained_fixups(Bytes slice, Bytes payload, const std::vector<Segment>& segments,
                                               uint64_t base) {
    std::vector<ChainedFixup> out;
    if (payload.size < 8) return out;
    const uint32_t dataoff = *le32(payload, 0), datasize = *le32(payload, 4);
    if (dataoff > slice.size || datasize > slice.size - dataoff) return out;
    const Bytes d{slice.data + dataoff, datasize};
    const uint64_t D = datasize;
    auto u32 = [&](uint64_t at) { return le32(d, at).value_or(0); };
    const uint32_t startsOffset = u32(4), importsOffset = u32(8), symbolsOffset = u32(12), importsCount = u32(16);

    std::vector<std::string> imports;
    imports.reserve(std::min<uint64_t>(std::min<uint64_t>(importsCount, D / 4 + 1), 4096));
    const uint64_t maxImports = std::min<uint64_t>(importsCount, D / 4 + 1);
    for (uint64_t i = 0; i < maxImports; ++i) {
        auto entry = le32(d, uint64_t(importsOffset) + 4 * i);
        if (!entry) break;
        const uint64_t nameAt = uint64_t(symbolsOffset) + (*entry >> 9);
        imports.push_back(nameAt > D ? std::string() : decode_text(d.data + nameAt, D - nameAt));
    }

    if (uint64_t(startsOffset) + 4 > D) return out;
    const uint32_t segCount = u32(startsOffset);
    const uint64_t segLimit = std::min<uint64_t>(segCount, (D - startsOffset - 4) / 4);
    const uint64_t maxLinks = slice.size / 4 + 1;
    for (uint64_t i = 0; i < segLimit; ++i) {
        const uint32_t info = u32(uint64_t(startsOffset) + 4 + 4 * i);
        if (info == 0) continue;
        const uint64_t S = uint64_t(startsOffset) + info;
        auto pageSize = le16(d, S + 4);
        auto format = le16(d, S + 6);
        auto segOffset = le64(d, S + 8);
        auto pageCount = le16(d, S + 20);
        if (!pageSize || !format || !segOffset || !pageCount) continue;
        if (*pageSize == 0 || *pageCount == 0 || i >= segments.size()) continue;
        if (*format != 2 && *format != 6) continue;
        const Segment& seg = segments[i];
        for (uint64_t k = 0; k < *pageCount; ++k) {
            auto pageStart = le16(d, S + 22 + 2 * k);
            if (!pageStart) break;
            if (*pageStart == 0xFFFF) continue;
            uint64_t P = *segOffset + k * *pageSize + *pageStart;
            for (uint64_t link = 0; link < maxLinks; ++link) {
                if (P > slice.size || slice.size - P < 8) break;
                const uint64_t V = *le64(slice, P);
                ChainedFixup fx;
                fx.address = P + seg.vmaddr - seg.fileoff;
                bool record = true;
                if (V >> 63) {
                    const uint64_t ordinal = V & 0xFFFFFF;
                    if (ordinal < imports.size()) {
                        fx.target.kind = FixupTarget::Kind::Bind;
                        fx.target.symbol = imports[ordinal];
                    } else {
                        record = false;
                    }
                } else {
                    uint64_t target = (V & 0xFFFFFFFFFull) | (((V >> 36) & 0xFF) << 56);
                    if (*format == 6) target += base;
                    fx.target.kind = FixupTarget::Kind::Rebase;
                    fx.target.target = target;
                }
                if (record) out.push_back(std::move(fx));
                const uint64_t next = (V >> 51) & 0xFFF;
                if (next == 0) break;
                P += next * 4;
            }
        }
    }
    return out;
}

}  // namespace tarvik::macho
