#include "App/MachO/reader/MachOImage.h"

#include <algorithm>

namespace tarvik::macho {

namespace {
constexpr size_t kMaxBinds = 4000000;
}

std::vector<Bind> parse_dyld_info_binds(Bytes slice, Bytes payload, const std::vector<Segment>& segments) {
    std::vector<Bind> out;
    if (payload.size < 40) return out;
    const std::pair<uint64_t, uint64_t> fields[] = {{8, 12}, {16, 20}, {24, 28}};
    for (auto [offAt, sizeAt] : fields) {
        const uint32_t off = *le32(payload, offAt), size = *le32(payload, sizeAt);
        if (size == 0 || off > slice.size || size > slice.size - off) continue;
        Reader r(slice.data + off, size);
        std::string symbol;
        uint64_t segIndex = 0, segOffset = 0;
        auto bind = [&] {
            if (!symbol.empty() && segIndex < segments.size())
                out.push_back(Bind{symbol, segments[segIndex].vmaddr + segOffset});
        };
        bool endStream = false;
        while (!endStream && r.pos() < r.end()) {
            if (out.size() >= kMaxBinds) return out;
            const uint8_t byte = r.read_u8().value();
            const uint8_t opcode = byte & 0xF0, imm = byte & 0x0F;
            switch (opcode) {
            case 0x00: case 0x10: case 0x30: case 0x50:
                break;
            case 0x20:
                (void)r.read_uleb128();
                break;
            case 0x60:
                (void)r.read_sleb128();
                break;
            case 0x40: {
                const size_t start = r.pos();
                size_t p = start;
                while (p < size && slice.data[off + p] != 0) ++p;
                symbol = decode_text(slice.data + off + start, p - start);
                r.seek(p < size ? p + 1 : size);
                break;
            }
            case 0x70: {
                segIndex = imm;
                auto v = r.read_uleb128();
                segOffset = v ? v.value() : 0;
                break;
            }
            case 0x80: {
                auto v = r.read_uleb128();
                if (v) segOffset += v.value();
                break;
            }
            case 0x90:
                bind();
                segOffset += 8;
                break;
            case 0xA0: {
                bind();
                auto v = r.read_uleb128();
                segOffset += (v ? v.value() : 0) + 8;
                break;
            }
            case 0xB0:
                bind();
                segOffset += uint64_t(imm) * 8 + 8;
                break;
            case 0xC0: {
                auto count = r.read_uleb128();
                auto skip = r.read_uleb128();
                if (count && count.value() != 0) {
                    const uint64_t times = std::min<uint64_t>(count.value(), uint64_t(size) + 1);
                    for (uint64_t t = 0; t < times; ++t) {
                        if (out.size() >= kMaxBinds) return out;
                        bind();
                        segOffset += (skip ? skip.value() : 0) + 8;
                    }
                }
                break;
            }
            default:  // 0xD0 threaded binds and the undefined opcodes
                endStream = true;
                break;
            }
        }
    }
    return out;
}

}  // namespace tarvik::macho
