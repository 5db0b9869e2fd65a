#include "App/MachO/reader/MachOImage.h"

namespace tarvik::macho {

namespace {
std::optional<uint32_t> be32(const uint8_t* b, size_t len, uint64_t at) {
    if (at > len || len - at < 4) return std::nullopt;
    const uint8_t* p = b + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

Result<Slice> select_arm64_slice(const uint8_t* bytes, size_t length) {
    if (!bytes || length < 4) return Error::unexpectedEnd(0);
    const uint32_t first = *be32(bytes, length, 0);
    if (first == 0xCAFEBABE || first == 0xCAFEBABF) {
        const bool fat64 = first == 0xCAFEBABF;
        auto n = be32(bytes, length, 4);
        if (!n) return Error::unexpectedEnd(4);
        if (*n == 0) return Error::noArm64Slice();
        const uint64_t entrySize = fat64 ? 32 : 20;
        for (uint64_t i = 0; i < *n; ++i) {
            const uint64_t at = 8 + i * entrySize;
            // every word of the entry must be present
            for (uint64_t w = 0; w < entrySize; w += 4)
                if (!be32(bytes, length, at + w)) return Error::unexpectedEnd(at + w);
            const uint32_t cputype = *be32(bytes, length, at);
            if (cputype != kCpuTypeArm64) continue;
            const uint32_t subtype = *be32(bytes, length, at + 4);
            uint64_t off, size;
            if (fat64) {
                off = (uint64_t(*be32(bytes, length, at + 8)) << 32) | *be32(bytes, length, at + 12);
                size = (uint64_t(*be32(bytes, length, at + 16)) << 32) | *be32(bytes, length, at + 20);
            } else {
                off = *be32(bytes, length, at + 8);
                size = *be32(bytes, length, at + 12);
            }
            if (off > length || size > length - off) return Error::unexpectedEnd(off);
            return Slice{Bytes{bytes + off, size_t(size)}, cputype, subtype};
        }
        return Error::noArm64Slice();
    }
    const Bytes all{bytes, length};
    const uint32_t magic = *le32(all, 0);
    if (magic == kMagic64) {
        if (length < 8) return Error::unexpectedEnd(4);
        if (length < 12) return Error::unexpectedEnd(8);
        if (*le32(all, 4) != kCpuTypeArm64) return Error::noArm64Slice();
        return Slice{all, kCpuTypeArm64, *le32(all, 8)};
    }
    return Error::badMagic(magic);
}

}  // namespace tarvik::macho
