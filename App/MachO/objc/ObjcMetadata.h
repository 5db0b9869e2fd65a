#pragma once
// tarvik_objc: the Objective-C classes and categories one arm64 image
// defines, read straight from its compiled runtime metadata. Bad metadata
// never fails a read: what cannot be resolved is skipped or left empty.

#include "App/MachO/reader/MachOImage.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik::objc {

using macho::Bytes;
using macho::MachOImage;
using macho::Result;

struct ObjcMethod {
    std::string name;
    std::string types;
    uint64_t imp = 0;
};

struct ObjcIvar {
    std::string name;
    std::string type;
    uint32_t offset = 0;
};

struct ObjcClass {
    std::string name;
    std::optional<std::string> superclass;
    std::vector<ObjcMethod> instance_methods;
    std::vector<ObjcMethod> class_methods;
    std::vector<ObjcIvar> ivars;
    std::vector<std::string> protocols;
    uint64_t address = 0;
};

struct ObjcCategory {
    std::string name;
    std::optional<std::string> class_name;
    std::vector<ObjcMethod> instance_methods;
    std::vector<ObjcMethod> class_methods;
    std::vector<std::string> protocols;
};

// Pointer resolution for one pass: chained fixups first, then the image's
// stored values; binds name what lives in other images.
class Resolver {
public:
    static Resolver make(const MachOImage& image);
    std::optional<uint64_t> follow(const MachOImage& image, Bytes slice, uint64_t address) const;
    std::optional<std::string> bind_class_name(uint64_t address) const;

private:
    std::unordered_map<uint64_t, macho::FixupTarget> fixups_;
    std::unordered_map<uint64_t, std::string> binds_;
};

// Virtual address to slice offset through the segments; nothing when the
// address is not backed by file bytes or `width` bytes do not fit.
std::optional<uint64_t> translate(const MachOImage& image, Bytes slice, uint64_t address, uint64_t width);
std::optional<std::string> cstr_vm(const MachOImage& image, Bytes slice, uint64_t address);
std::vector<ObjcMethod> read_method_list(const Resolver& r, const MachOImage& image, Bytes slice, uint64_t list);
std::vector<std::string> read_protocol_list(const Resolver& r, const MachOImage& image, Bytes slice, uint64_t list);

Result<std::vector<ObjcClass>> parse_objc_classes(const uint8_t* bytes, size_t length);
Result<std::vector<ObjcCategory>> parse_objc_categories(const uint8_t* bytes, size_t length);

}  // namespace tarvik::objc
