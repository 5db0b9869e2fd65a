/*
 * Walks the pointers between Objective-C runtime structures in the arm64 slice and turns them into
 * plain class and category records. Both parse functions take the pointer cells of one section,
 * build a Resolver from the image's binds and fixups, and follow each cell from structure to
 * structure. Addresses stay virtual along the way; translate turns one into a slice offset just
 * before bytes are read. The image and the slice passed along must belong together, since offsets
 * come from the one and data from the other.
 */
#include "App/MachO/objc/ObjcMetadata.h"

namespace tarvik::objc {

namespace {
// Keeps bits 3 to 46 of a class's data pointer, as the runtime stores flags in the low bits:
// 0x100008002 becomes 0x100008000.
constexpr uint64_t kDataMask = 0x00007FFFFFFFFFF8ull;
const std::string kClassPrefix = "_OBJC_CLASS_$_";

std::optional<uint32_t> read32(const MachOImage& img, Bytes slice, uint64_t address) {
    auto off = translate(img, slice, address, 4);
    if (!off) return std::nullopt;
    return macho::le32(slice, *off);
}

// Entries of a list that fit between `offset + header` and the slice end.
uint64_t capCount(uint64_t count, Bytes slice, uint64_t offset, uint64_t header, uint64_t entry) {
    // Limits a count read from the file, so a damaged one cannot cause a huge loop. With 100
    // bytes, offset 52, header 8 and entry 12, 40 bytes remain and at most 3 entries are read.
    if (entry == 0 || offset > slice.size || slice.size - offset < header) return 0;
    return std::min<uint64_t>(count, (slice.size - offset - header) / entry);
}

// The cell holds a pointer to a class. If it resolves inside this image, the name is read through
// that class's data; a cell bound to another image has no address to follow, so its symbol
// supplies the name. A root class has neither and gets nothing.
std::optional<std::string> nameClassAt(const Resolver& r, const MachOImage& img, Bytes slice, uint64_t cell) {
    if (auto k = r.follow(img, slice, cell)) {
        auto data = r.follow(img, slice, *k + 32);
        if (!data) return std::nullopt;
        auto namePtr = r.follow(img, slice, (*data & kDataMask) + 24);
        if (!namePtr) return std::nullopt;
        return cstr_vm(img, slice, *namePtr);
    }
    return r.bind_class_name(cell);
}

// Returns the section's address and its number of 8-byte cells, limited to what the file still
// holds: a size of 80 means 10 cells, but only 3 if 24 bytes are left.
std::optional<std::pair<uint64_t, uint64_t>> listSection(const MachOImage& img, Bytes slice, const char* name) {
    const macho::Section* sec = img.section_by_name(name);
    if (!sec) return std::nullopt;
    const uint64_t fileRoom = sec->offset > slice.size ? 0 : (slice.size - sec->offset) / 8;
    return std::make_pair(sec->addr, std::min<uint64_t>(sec->size / 8, fileRoom));
}
}  // namespace

std::optional<uint64_t> translate(const MachOImage& img, Bytes slice, uint64_t a, uint64_t width) {
    for (const macho::Segment& seg : img.segments) {
        if (seg.vmaddr + seg.vmsize < seg.vmaddr) return std::nullopt;  // overflowing segment ends the walk
        if (a < seg.vmaddr || a >= seg.vmaddr + seg.vmsize) continue;
        // With vmaddr 0x100004000 and fileoff 0x4000, address 0x100004010 has delta 0x10 and lands
        // at offset 0x4010.
        const uint64_t delta = a - seg.vmaddr;
        // Beyond filesize a segment is zero-filled at load time and has no bytes in the file.
        if (delta >= seg.filesize) return std::nullopt;
        const uint64_t off = seg.fileoff + delta;
        // The first test catches a sum that wrapped around; the second must come before the
        // subtraction, which would otherwise wrap too.
        if (off < seg.fileoff || off > slice.size || slice.size - off < width) return std::nullopt;
        return off;
    }
    return std::nullopt;
}

Resolver Resolver::make(const MachOImage& img) {
    Resolver r;
    for (const macho::Bind& b : img.binds) r.binds_[b.address] = b.symbol;
    // Runs after the plain binds, so a chained bind replaces one at the same address. Such a bind
    // goes into both maps: follow then refuses the cell, while bind_class_name can still name it.
    for (const macho::ChainedFixup& f : img.chained_fixups) {
        if (f.target.kind == macho::FixupTarget::Kind::Bind) r.binds_[f.address] = f.target.symbol;
        r.fixups_[f.address] = f.target;
    }
    return r;
}

std::optional<uint64_t> Resolver::follow(const MachOImage& img, Bytes slice, uint64_t a) const {
    // A cell in a fixup chain stores an encoded link rather than an address, so its raw value must
    // not be used. A rebase supplies the target, and a bind has none in this image.
    if (auto it = fixups_.find(a); it != fixups_.end()) {
        if (it->second.kind == macho::FixupTarget::Kind::Rebase) return it->second.target;
        return std::nullopt;
    }
    auto off = translate(img, slice, a, 8);
    if (!off) return std::nullopt;
    const uint64_t v = *macho::le64(slice, *off);
    // A stored null counts as no pointer, but a rebase target of 0 is returned as it is, which is
    // why callers still test for 0.
    if (v == 0) return std::nullopt;
    return v;
}

std::optional<std::string> Resolver::bind_class_name(uint64_t a) const {
    auto it = binds_.find(a);
    if (it == binds_.end()) return std::nullopt;
    const std::string& s = it->second;
    // "_OBJC_CLASS_$_NSObject" becomes "NSObject"; a symbol without the prefix is returned whole.
    if (s.size() >= kClassPrefix.size() && s.compare(0, kClassPrefix.size(), kClassPrefix) == 0)
        return s.substr(kClassPrefix.size());
    return s;
}

std::optional<std::string> cstr_vm(const MachOImage& img, Bytes slice, uint64_t a) {
    // The length is not known yet, so width 0 checks only the start, and decoding is bounded by
    // the end of the slice.
    auto off = translate(img, slice, a, 0);
    if (!off) return std::nullopt;
    return macho::decode_text(slice.data + *off, slice.size - *off);
}

std::vector<ObjcMethod> read_method_list(const Resolver& r, const MachOImage& img, Bytes slice, uint64_t L) {
    std::vector<ObjcMethod> out;
    if (L == 0) return out;
    auto off = translate(img, slice, L, 8);
    if (!off) return out;
    // Both dereferences rely on translate having shown that the 8 header bytes fit.
    const uint32_t flags = *macho::le32(slice, *off);
    const uint32_t count = *macho::le32(slice, *off + 4);
    const bool relative = flags & 0x80000000u;
    // The top flag bit selects the entry form: three signed 32-bit offsets (12 bytes) or three
    // 64-bit pointers (24 bytes).
    const uint64_t size = relative ? 12 : 24;
    const uint64_t n = capCount(count, slice, *off, 8, size);
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t F = L + 8 + j * size;
        ObjcMethod m;
        if (relative) {
            auto selOff = read32(img, slice, F);
            if (!selOff) continue;
            // Each offset counts from its own field and is signed: at F = 0x4000, 0xFFFFFFF0 means
            // -16 and gives 0x3FF0. The selector offset leads to a pointer cell that still has to
            // be followed, whereas the type offset leads straight to the string.
            auto selPtr = r.follow(img, slice, F + int64_t(int32_t(*selOff)));
            if (!selPtr) continue;
            auto sel = cstr_vm(img, slice, *selPtr);
            if (!sel) continue;
            m.name = std::move(*sel);
            if (auto t = read32(img, slice, F + 4))
                m.types = cstr_vm(img, slice, F + 4 + int64_t(int32_t(*t))).value_or("");
            if (auto i = read32(img, slice, F + 8)) m.imp = F + 8 + int64_t(int32_t(*i));
        } else {
            auto selPtr = r.follow(img, slice, F);
            // A method without a readable selector is dropped; missing types or code address only
            // leave an empty string or 0.
            if (!selPtr) continue;
            auto sel = cstr_vm(img, slice, *selPtr);
            if (!sel) continue;
            m.name = std::move(*sel);
            if (auto t = r.follow(img, slice, F + 8)) m.types = cstr_vm(img, slice, *t).value_or("");
            m.imp = r.follow(img, slice, F + 16).value_or(0);
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::string> read_protocol_list(const Resolver& r, const MachOImage& img, Bytes slice, uint64_t P) {
    std::vector<std::string> out;
    if (P == 0) return out;
    auto off = translate(img, slice, P, 8);
    if (!off) return out;
    // The count is a 64-bit value here, unlike in the method and ivar lists, and the cells start
    // right after it.
    const uint64_t n = capCount(*macho::le64(slice, *off), slice, *off, 8, 8);
    for (uint64_t i = 0; i < n; ++i) {
        auto R = r.follow(img, slice, P + 8 + 8 * i);
        if (!R) continue;
        // The second pointer of a protocol structure is its name.
        auto namePtr = r.follow(img, slice, *R + 8);
        if (!namePtr) continue;
        if (auto name = cstr_vm(img, slice, *namePtr)) out.push_back(std::move(*name));
    }
    return out;
}

namespace {
std::vector<ObjcIvar> readIvars(const Resolver& r, const MachOImage& img, Bytes slice, uint64_t V) {
    std::vector<ObjcIvar> out;
    auto off = translate(img, slice, V, 8);
    if (!off) return out;
    const uint32_t E = *macho::le32(slice, *off);
    // The entry size comes from the file; with 0 there would be no step from one entry to the
    // next.
    if (E == 0) return out;
    const uint64_t n = capCount(*macho::le32(slice, *off + 4), slice, *off, 8, E);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t entry = V + 8 + k * E;
        ObjcIvar iv;
        // The entry points to a separate 32-bit variable that holds the ivar offset, hence two
        // reads. Unlike a method, an ivar is kept even when nothing in it resolves.
        if (auto cell = r.follow(img, slice, entry)) iv.offset = read32(img, slice, *cell).value_or(0);
        if (auto p = r.follow(img, slice, entry + 8)) iv.name = cstr_vm(img, slice, *p).value_or("");
        if (auto p = r.follow(img, slice, entry + 16)) iv.type = cstr_vm(img, slice, *p).value_or("");
        out.push_back(std::move(iv));
    }
    return out;
}
}  // namespace

Result<std::vector<ObjcClass>> parse_objc_classes(const uint8_t* bytes, size_t length) {
    auto image = MachOImage::parse_inner(bytes, length, false);
    if (!image) return image.error();
    auto slice = macho::select_arm64_slice(bytes, length);
    if (!slice) return slice.error();
    const MachOImage& img = image.value();
    const Bytes s = slice->bytes;
    std::vector<ObjcClass> out;
    auto list = listSection(img, s, "__objc_classlist");
    // An image without this section is valid and gives an empty list, whereas a failed parse or
    // slice choice returns its error.
    if (!list) return out;
    const Resolver r = Resolver::make(img);
    for (uint64_t i = 0; i < list->second; ++i) {
        auto K = r.follow(img, s, list->first + 8 * i);
        if (!K) continue;
        // The data pointer sits at offset 32 of the class. From the masked address D, the name is
        // at 24, methods at 32, protocols at 40 and ivars at 48.
        auto D0 = r.follow(img, s, *K + 32);
        if (!D0) continue;
        const uint64_t D = *D0 & kDataMask;
        auto namePtr = r.follow(img, s, D + 24);
        if (!namePtr) continue;
        auto name = cstr_vm(img, s, *namePtr);
        if (!name) continue;
        ObjcClass c;
        c.name = std::move(*name);
        c.address = *K;
        c.superclass = nameClassAt(r, img, s, *K + 8);
        c.instance_methods = read_method_list(r, img, s, r.follow(img, s, D + 32).value_or(0));
        // The class's first pointer leads to its metaclass, whose instance methods are the class
        // methods. If any step fails, that list just stays empty.
        if (auto M = r.follow(img, s, *K)) {
            if (auto MD = r.follow(img, s, *M + 32))
                c.class_methods = read_method_list(r, img, s, r.follow(img, s, (*MD & kDataMask) + 32).value_or(0));
        }
        if (auto V = r.follow(img, s, D + 48); V && *V != 0) c.ivars = readIvars(r, img, s, *V);
        c.protocols = read_protocol_list(r, img, s, r.follow(img, s, D + 40).value_or(0));
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::vector<ObjcCategory>> parse_objc_categories(const uint8_t* bytes, size_t length) {
    auto image = MachOImage::parse_inner(bytes, length, false);
    if (!image) return image.error();
    auto slice = macho::select_arm64_slice(bytes, length);
    if (!slice) return slice.error();
    const MachOImage& img = image.value();
    const Bytes s = slice->bytes;
    std::vector<ObjcCategory> out;
    auto list = listSection(img, s, "__objc_catlist");
    if (!list) return out;
    const Resolver r = Resolver::make(img);
    // A category holds its fields directly, without a masked data pointer: name at 0, class at 8,
    // instance methods at 16, class methods at 24 and protocols at 32.
    for (uint64_t i = 0; i < list->second; ++i) {
        auto C = r.follow(img, s, list->first + 8 * i);
        if (!C) continue;
        auto namePtr = r.follow(img, s, *C);
        if (!namePtr) continue;
        auto name = cstr_vm(img, s, *namePtr);
        if (!name) continue;
        ObjcCategory cat;
        cat.name = std::move(*name);
        // Often the extended class lives in another image, and then the name comes from the bind
        // on this cell.
        cat.class_name = nameClassAt(r, img, s, *C + 8);
        cat.instance_methods = read_method_list(r, img, s, r.follow(img, s, *C + 16).value_or(0));
        cat.class_methods = read_method_list(r, img, s, r.follow(img, s, *C + 24).value_or(0));
        cat.protocols = read_protocol_list(r, img, s, r.follow(img, s, *C + 32).value_or(0));
        out.push_back(std::move(cat));
    }
    return out;
}

}  // namespace tarvik::objc
