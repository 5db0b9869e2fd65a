#include "App/MachO/reader/MachOImage.h"

namespace tarvik::macho {

Result<std::vector<uint64_t>> parse_function_starts(Bytes slice, Bytes payload, uint64_t base) {
    Reader p(payload);
    auto dataoff = p.read_u32();
    if (!dataoff) return dataoff.error();
    auto datasize = p.read_u32();
    if (!datasize) return datasize.error();
    const uint64_t off = dataoff.value(), size = datasize.value();
    if (off > slice.size || size > slice.size - off) return Error::unexpectedEnd(off);
    // A number may run past the blob into the rest of the slice.
    Reader r(slice, size_t(off));
    std::vector<uint64_t> out;
    uint64_t address = base;
    while (r.pos() < off + size) {
        auto delta = r.read_uleb128();
        if (!delta) return delta.error();
        if (delta.value() == 0) break;
        address += delta.value();
        out.push_back(address);
    }
    return out;
}

Result<EncryptionInfo> parse_encryption(Bytes payload) {
    Reader r(payload);
    EncryptionInfo info;
    uint32_t* fields[] = {&info.cryptoff, &info.cryptsize, &info.cryptid};
    for (uint32_t* f : fields) {
        auto v = r.read_u32();
        if (!v) return v.error();
        *f = v.value();
    }
    return info;
}

}  // namespace tarvik::macho
