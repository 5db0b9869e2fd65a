#include "App/MachO/reader/MachOImage.h"

namespace tarvik::macho {

Result<Segment> parse_segment(Bytes payload) {
    Reader r(payload);
    Segment seg;
    auto name = r.read_fixed_str(16);
    if (!name) return name.error();
    seg.name = std::move(name.value());
    uint64_t* fields[] = {&seg.vmaddr, &seg.vmsize, &seg.fileoff, &seg.filesize};
    for (uint64_t* f : fields) {
        auto v = r.read_u64();
        if (!v) return v.error();
        *f = v.value();
    }
    uint32_t nsects = 0;
    for (int i = 0; i < 4; ++i) {  // maxprot, initprot, nsects, flags
        auto v = r.read_u32();
        if (!v) return v.error();
        if (i == 2) nsects = v.value();
    }
    for (uint32_t s = 0; s < nsects; ++s) {
        Section sec;
        auto sn = r.read_fixed_str(16);
        if (!sn) return sn.error();
        auto gn = r.read_fixed_str(16);
        if (!gn) return gn.error();
        sec.sectname = std::move(sn.value());
        sec.segname = std::move(gn.value());
        auto addr = r.read_u64();
        if (!addr) return addr.error();
        auto size = r.read_u64();
        if (!size) return size.error();
        sec.addr = addr.value();
        sec.size = size.value();
        for (int i = 0; i < 8; ++i) {  // offset, align, reloff, nreloc, flags, reserved1-3
            auto v = r.read_u32();
            if (!v) return v.error();
            if (i == 0) sec.offset = v.value();
            if (i == 4) sec.flags = v.value();
        }
        seg.sections.push_back(std::move(sec));
    }
    return seg;
}

}  // namespace tarvik::macho
