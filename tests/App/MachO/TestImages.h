#pragma once
// Real arm64 Mach-O files for the Mach-O tests: Objective-C sources compiled
// with clang-14 for iOS and linked with ld64.lld-14 against tiny .tbd stubs,
// plus small helpers to assemble universal files and patch bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace machotest {

using Bytes = std::vector<uint8_t>;

inline std::filesystem::path scratch() {
    static std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/fw-macho-test-XXXXXX";
        char* d = mkdtemp(tmpl);
        return std::filesystem::path(d ? d : "/tmp");
    }();
    static struct Cleanup {
        ~Cleanup() { std::error_code ec; std::filesystem::remove_all(dir, ec); }
    } cleanup;
    return dir;
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    if (rc != 0) out = "FAILED(" + std::to_string(rc) + "): " + out;
    return out;
}

inline const char* kObjcStub = R"(--- !tapi-tbd
tbd-version: 4
targets: [ arm64-ios, arm64e-ios ]
install-name: /usr/lib/libobjc.A.dylib
exports:
  - targets: [ arm64-ios, arm64e-ios ]
    symbols: [ _objc_msgSend, _objc_retain, _objc_release, _objc_autorelease, _objc_retainAutoreleasedReturnValue,
               _objc_storeStrong, _objc_msgSendSuper2, __objc_empty_cache, dyld_stub_binder,
               __NSConcreteStackBlock, __NSConcreteGlobalBlock, __Block_object_assign, __Block_object_dispose,
               _objc_retainBlock, _objc_getProperty, _objc_setProperty_nonatomic_copy, _objc_setProperty_atomic ]
    objc-classes: [ NSObject, NSProxy ]
...
)";

// Compiles `source` (Objective-C) and links it as a dylib; cached by source.
inline Bytes buildDylib(const std::string& source, const std::string& arch = "arm64",
                        const std::string& extraFlags = "") {
    static std::mutex mutex;
    static std::map<std::string, Bytes> cache;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = arch + "|" + extraFlags + "|" + source;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const auto dir = scratch() / ("img" + std::to_string(cache.size()));
    std::filesystem::create_directories(dir);
    writeFile(dir / "a.m", source);
    writeFile(dir / "libobjc.tbd", kObjcStub);
    const std::string target = arch + "-apple-ios15.0";
    std::string out = run("clang-14 --target=" + target + " -fblocks -fobjc-arc -O0 -c " + (dir / "a.m").string() +
                          " -o " + (dir / "a.o").string() + " " + extraFlags);
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    out = run("ld64.lld-14 -arch " + arch + " -platform_version ios 15.0 15.0 -dylib -install_name @rpath/Test.dylib -o " +
              (dir / "a.dylib").string() + " " + (dir / "a.o").string() + " " + (dir / "libobjc.tbd").string());
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    Bytes b = readFile(dir / "a.dylib");
    cache[key] = b;
    return b;
}

inline std::string pathOf(const Bytes& bytes, const std::string& name) {
    const auto p = scratch() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p.string();
}

inline void putBE32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    b[at] = uint8_t(v >> 24); b[at + 1] = uint8_t(v >> 16); b[at + 2] = uint8_t(v >> 8); b[at + 3] = uint8_t(v);
}
inline void putLE32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void putLE64(Bytes& b, size_t at, uint64_t v) {
    if (b.size() < at + 8) b.resize(at + 8);
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t getLE32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

struct FatSlice {
    uint32_t cputype;
    uint32_t cpusubtype;
    Bytes bytes;
};

// A universal file with 16 KiB aligned slices; fat64 writes 64-bit entries.
inline Bytes makeFat(const std::vector<FatSlice>& slices, bool fat64 = false) {
    Bytes out;
    putBE32(out, 0, fat64 ? 0xCAFEBABF : 0xCAFEBABE);
    putBE32(out, 4, uint32_t(slices.size()));
    const size_t entry = fat64 ? 32 : 20;
    size_t offset = 0x4000;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < slices.size(); ++i) {
        const size_t at = 8 + i * entry;
        putBE32(out, at, slices[i].cputype);
        putBE32(out, at + 4, slices[i].cpusubtype);
        if (fat64) {
            putBE32(out, at + 8, uint32_t(uint64_t(offset) >> 32));
            putBE32(out, at + 12, uint32_t(offset));
            putBE32(out, at + 16, 0);
            putBE32(out, at + 20, uint32_t(slices[i].bytes.size()));
            putBE32(out, at + 24, 14);
            putBE32(out, at + 28, 0);
        } else {
            putBE32(out, at + 8, uint32_t(offset));
            putBE32(out, at + 12, uint32_t(slices[i].bytes.size()));
            putBE32(out, at + 16, 14);
        }
        offsets.push_back(offset);
        offset += (slices[i].bytes.size() + 0x3FFF) & ~size_t(0x3FFF);
    }
    out.resize(offset, 0);
    for (size_t i = 0; i < slices.size(); ++i)
        std::copy(slices[i].bytes.begin(), slices[i].bytes.end(), out.begin() + long(offsets[i]));
    return out;
}

// Walks the load commands of a thin 64-bit image: (offset, cmd, cmdsize).
struct Cmd { size_t offset; uint32_t cmd; uint32_t size; };
inline std::vector<Cmd> commands(const Bytes& b) {
    std::vector<Cmd> out;
    size_t at = 32;
    const uint32_t n = getLE32(b, 16);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back({at, getLE32(b, at), getLE32(b, at + 4)});
        at += getLE32(b, at + 4);
    }
    return out;
}

inline const char* kSampleSource = R"(
@interface NSObject { Class isa; } + (id)alloc; - (id)init; @end
@protocol NSCopying - (id)copyWithZone:(void *)zone; @end
@protocol FWGreeter - (void)greet; @end
struct FWPoint { double x; double y; };
@interface Foo : NSObject <NSCopying, FWGreeter> {
    int _count;
    id _name;
    double _matrix[4];
    struct FWPoint _origin;
    void (^_handler)(int);
}
@property (nonatomic, copy) id title;
+ (id)sharedFoo;
- (void)setName:(id)name forKey:(int)key;
@end
@implementation Foo
+ (id)sharedFoo { return 0; }
- (void)setName:(id)name forKey:(int)key { _name = name; _count = key; }
- (id)copyWithZone:(void *)zone { return self; }
- (void)greet { void (^b)(void) = ^{ self->_count++; }; b(); }
@end
@interface Bar : Foo
- (struct FWPoint)origin;
@end
@implementation Bar
- (struct FWPoint)origin { return _origin; }
@end
@interface Root
+ (void)load;
@end
@implementation Root
+ (void)load {}
@end
@interface Foo (Extras)
- (int)extra;
+ (const char *)label;
@end
@implementation Foo (Extras)
- (int)extra { return 3; }
+ (const char *)label { return "x"; }
@end
@interface NSObject (FWRemote) <FWGreeter>
@end
@implementation NSObject (FWRemote)
- (void)greet {}
@end
)";


// Hand-assembled images for structures the toolchain does not emit here
// (chained fixups, relative method lists, damaged tables).
struct SectSpec {
    std::string sect, seg;
    uint64_t addr = 0, size = 0;
    uint32_t offset = 0, flags = 0;
};

inline void putName(Bytes& b, size_t at, const std::string& name) {
    if (b.size() < at + 16) b.resize(at + 16);
    for (size_t i = 0; i < 16; ++i) b[at + i] = i < name.size() ? uint8_t(name[i]) : 0;
}

inline Bytes segmentCmd(const std::string& name, uint64_t vmaddr, uint64_t vmsize, uint64_t fileoff,
                        uint64_t filesize, const std::vector<SectSpec>& sects, uint32_t initprot = 3) {
    Bytes c;
    putLE32(c, 0, 0x19);
    putLE32(c, 4, uint32_t(72 + 80 * sects.size()));
    putName(c, 8, name);
    putLE64(c, 24, vmaddr);
    putLE64(c, 32, vmsize);
    putLE64(c, 40, fileoff);
    putLE64(c, 48, filesize);
    putLE32(c, 56, 7);
    putLE32(c, 60, initprot);
    putLE32(c, 64, uint32_t(sects.size()));
    putLE32(c, 68, 0);
    for (size_t i = 0; i < sects.size(); ++i) {
        const size_t at = 72 + 80 * i;
        putName(c, at, sects[i].sect);
        putName(c, at + 16, sects[i].seg);
        putLE64(c, at + 32, sects[i].addr);
        putLE64(c, at + 40, sects[i].size);
        putLE32(c, at + 48, sects[i].offset);
        for (int w = 0; w < 7; ++w) putLE32(c, at + 52 + 4 * w, w == 3 ? sects[i].flags : 0);
    }
    c.resize(72 + 80 * sects.size());
    return c;
}

inline Bytes rawCmd(uint32_t cmd, const std::vector<uint32_t>& words) {
    Bytes c;
    putLE32(c, 0, cmd);
    putLE32(c, 4, uint32_t(8 + 4 * words.size()));
    for (size_t i = 0; i < words.size(); ++i) putLE32(c, 8 + 4 * i, words[i]);
    return c;
}

// Header and load commands at the start of a zero-filled file of `size` bytes.
inline Bytes synthImage(const std::vector<Bytes>& cmds, size_t size, uint32_t cputype = 0x0100000C,
                        uint32_t filetype = 6) {
    Bytes b(size, 0);
    putLE32(b, 0, 0xFEEDFACF);
    putLE32(b, 4, cputype);
    putLE32(b, 8, 0);
    putLE32(b, 12, filetype);
    putLE32(b, 16, uint32_t(cmds.size()));
    size_t at = 32, total = 0;
    for (const Bytes& c : cmds) {
        std::copy(c.begin(), c.end(), b.begin() + long(at));
        at += c.size();
        total += c.size();
    }
    putLE32(b, 20, uint32_t(total));
    return b;
}

}  // namespace machotest
