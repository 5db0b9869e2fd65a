#include "App/MachO/reader/MachOImage.h"

namespace tarvik::macho {

Result<std::vector<LoadCommand>> load_commands(Bytes slice) {
    if (slice.size >= 4 && *le32(slice, 0) != kMagic64) return Error::badMagic(*le32(slice, 0));
    for (uint64_t w = 0; w < 32; w += 4)
        if (!le32(slice, w)) return Error::unexpectedEnd(w);
    const uint32_t ncmds = *le32(slice, 16);
    std::vector<LoadCommand> out;
    uint64_t cursor = 32;
    for (uint32_t i = 0; i < ncmds; ++i) {
        auto cmd = le32(slice, cursor);
        if (!cmd) return Error::unexpectedEnd(cursor);
        auto size = le32(slice, cursor + 4);
        if (!size) return Error::unexpectedEnd(cursor + 4);
        if (*size < 8) return Error::malformed("cmdsize < 8");
        if (*size > slice.size - cursor) return Error::unexpectedEnd(cursor + 8);
        out.push_back(LoadCommand{*cmd, Bytes{slice.data + cursor + 8, size_t(*size - 8)}});
        cursor += *size;
    }
    return out;
}

}  // namespace tarvik::macho
