#include "App/MachO/reader/MachOImage.h"

namespace tarvik::macho {

Result<std::vector<Symbol>> parse_symtab(Bytes slice, Bytes payload) {
    Reader p(payload);
    uint32_t v[4];
    for (uint32_t& x : v) {
        auto r = p.read_u32();
        if (!r) return r.error();
        x = r.value();
    }
    const uint32_t symoff = v[0], nsyms = v[1], stroff = v[2], strsize = v[3];
    if (symoff > slice.size) return Error::unexpectedEnd(symoff);
    std::vector<Symbol> out;
    if (nsyms == 0) return out;
    if (stroff > slice.size || strsize > slice.size - stroff) return Error::malformed("string index out of range");
    const uint8_t* strtab = slice.data + stroff;
    for (uint64_t i = 0; i < nsyms; ++i) {
        const uint64_t at = uint64_t(symoff) + 16 * i;
        if (at > slice.size || slice.size - at < 16) return Error::unexpectedEnd(at);
        const uint32_t strx = *le32(slice, at);
        if (strx > strsize) return Error::malformed("string index out of range");
        Symbol s;
        s.name = decode_text(strtab + strx, strsize - strx);
        s.n_type = slice.data[at + 4];
        s.n_sect = slice.data[at + 5];
        s.value = *le64(slice, at + 8);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tarvik::macho
