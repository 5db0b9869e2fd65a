#include "App/MachO/bridge/ClassDump.h"
#include "tests/App/MachO/TestImages.h"

#include <cstring>
#include <functional>
#include <random>

using Bytes = machotest::Bytes;

namespace {

struct Outcome {
    bool ok = false;
    std::string text;   // output, or the error text
};

Outcome dump(const Bytes& b) {
    char* err = reinterpret_cast<char*>(1);  // must be reset by the engine
    char* out = hv_classdump_bytes(b.data(), b.size(), &err);
    Outcome o;
    o.ok = out != nullptr;
    EXPECT_TRUE(o.ok ? err == nullptr : err != nullptr);
    o.text = o.ok ? out : (err ? err : "");
    hv_classdump_free(out);
    hv_classdump_free(o.ok ? nullptr : err);
    return o;
}

Bytes sample() { return machotest::buildDylib(machotest::kSampleSource); }

// The file offset of the load command of type `cmd`.
size_t commandAt(const Bytes& b, uint32_t cmd) {
    for (const auto& c : machotest::commands(b))
        if (c.cmd == cmd) return c.offset;
    return 0;
}

const char* kSampleHeaders =
    "@interface Foo : NSObject <NSCopying, FWGreeter>\n"
    "{\n"
    "    int _count; // +0x8\n"
    "    id _name; // +0x10\n"
    "    double[4] _matrix; // +0x18\n"
    "    FWPoint _origin; // +0x38\n"
    "    id /* block */ _handler; // +0x48\n"
    "    id _title; // +0x50\n"
    "}\n"
    "+ (id)sharedFoo;\n"
    "- (void)setName:(id)arg1 forKey:(int)arg2;\n"
    "- (id)copyWithZone:(void *)arg1;\n"
    "- (void)greet;\n"
    "- (id)title;\n"
    "- (void)setTitle:(id)arg1;\n"
    "- (void).cxx_destruct;\n"
    "@end\n"
    "\n"
    "@interface Bar : Foo\n"
    "- (FWPoint)origin;\n"
    "@end\n"
    "\n"
    "@interface Root\n"
    "+ (void)load;\n"
    "@end\n"
    "\n"
    "@interface Foo (Extras)\n"
    "+ (const char *)label;\n"
    "- (int)extra;\n"
    "@end\n"
    "\n"
    "@interface NSObject (FWRemote) <FWGreeter>\n"
    "- (void)greet;\n"
    "@end\n"
    "\n";

// A root class named by `nameLength` letters, listed `entries` times, plus
// optionally one tiny class "T" after them.
Bytes bigClassImage(size_t nameLength, size_t entries, bool tinyAfter) {
    const uint64_t base = 0x100000000;
    const size_t nameAt = 0x8000;
    const size_t size = nameAt + nameLength + 0x100;
    const size_t listCount = entries + (tinyAfter ? 1 : 0);
    Bytes b = machotest::synthImage(
        {machotest::segmentCmd("__DATA", base, size, 0, size,
                               {{"__objc_classlist", "__DATA", base + 0x1000, 8 * listCount, 0x1000, 0}})},
        size);
    for (size_t i = 0; i < entries; ++i) machotest::putLE64(b, 0x1000 + 8 * i, base + 0x4000);
    if (tinyAfter) machotest::putLE64(b, 0x1000 + 8 * entries, base + 0x5000);
    machotest::putLE64(b, 0x4020, base + 0x4100);   // data
    machotest::putLE64(b, 0x4118, base + nameAt);   // name
    std::fill(b.begin() + nameAt, b.begin() + long(nameAt + nameLength), 'N');
    machotest::putLE64(b, 0x5020, base + 0x5100);
    machotest::putLE64(b, 0x5118, base + nameAt + nameLength + 0x10);
    b[nameAt + nameLength + 0x10] = 'T';
    return b;
}

}  // namespace

TEST(ClassDump, HeaderTextOfARealImage) {
    const Bytes b = sample();
    const Outcome o = dump(b);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.text, kSampleHeaders);

    // the same image inside a universal file, behind an x86_64 slice
    Bytes x86(64, 0);
    machotest::putLE32(x86, 0, 0xFEEDFACF);
    machotest::putLE32(x86, 4, 0x01000007);
    EXPECT_EQ(dump(machotest::makeFat({{0x01000007, 3, x86}, {0x0100000C, 0, b}})).text, kSampleHeaders);
    EXPECT_EQ(dump(machotest::makeFat({{0x0100000C, 0, b}}, true)).text, kSampleHeaders);
}

TEST(ClassDump, VisitDeliversOneDeclarationPerCall) {
    const Bytes b = sample();
    std::vector<std::string> seen;
    auto cb = [](const uint8_t* p, size_t n, void* ctx) -> int {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<const char*>(p), n);
        return 1;
    };
    char* err = nullptr;
    ASSERT_EQ(hv_classdump_visit_bytes(b.data(), b.size(), &seen, cb, &err), 1);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(seen.size(), 5u);
    std::string joined;
    for (const auto& d : seen) {
        EXPECT_EQ(d.rfind("@interface ", 0), 0u);
        EXPECT_EQ(d.substr(d.size() - 7), "\n@end\n\n");
        joined += d;
    }
    EXPECT_EQ(joined, kSampleHeaders);

    int calls = 0;
    auto stop = [](const uint8_t*, size_t, void* ctx) -> int {
        ++*static_cast<int*>(ctx);
        return 0;
    };
    ASSERT_EQ(hv_classdump_visit_bytes(b.data(), b.size(), &calls, stop, &err), 0);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(err);
    EXPECT_STREQ(err, "Output callback stopped");
    hv_classdump_free(err);
    EXPECT_EQ(hv_classdump_visit_bytes(b.data(), b.size(), &calls, stop, nullptr), 0);  // no error slot is fine
    hv_classdump_free(nullptr);
}

TEST(ClassDump, RefusedInputs) {
    Bytes header32(32, 0);
    machotest::putLE32(header32, 0, 0xFEEDFACF);
    machotest::putLE32(header32, 4, 0x0100000C);
    Bytes magic32 = header32;
    machotest::putLE32(magic32, 0, 0xFEEDFACE);
    Bytes x86 = header32;
    machotest::putLE32(x86, 4, 0x01000007);
    Bytes shortCrypt = machotest::synthImage({machotest::rawCmd(0x2C, {0, 0})}, 64);
    Bytes encrypted = sample();
    machotest::putLE32(encrypted, commandAt(encrypted, 0x2C) + 16, 1);
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes(31, 0), "Mach-O input must be 32 bytes to 4 GB"},
        {header32, "NO_OBJC_METADATA: no Objective-C classes or categories were recovered; Swift-only/stripped images may contain none."},
        {magic32, "Invalid Mach-O: bad magic: 0xfeedface"},
        {machotest::makeFat({{0x01000007, 3, x86}}), "Invalid Mach-O: no arm64/arm64e slice found"},
        {shortCrypt, "unexpected end of data at offset 8"},
        {encrypted, "ENCRYPTED: cryptid != 0; provide a decrypted binary. No headers were produced."},
        {machotest::buildDylib("int fw_plain(void) { return 1; }\n"),
         "NO_OBJC_METADATA: no Objective-C classes or categories were recovered; Swift-only/stripped images may contain none."},
    };
    for (const auto& [bytes, text] : cases) {
        const Outcome o = dump(bytes);
        EXPECT_FALSE(o.ok) << text;
        EXPECT_EQ(o.text, text);
    }
    char* err = nullptr;
    EXPECT_EQ(hv_classdump_bytes(nullptr, 64, &err), nullptr);
    EXPECT_STREQ(err, "Mach-O input must be 32 bytes to 4 GB");
    hv_classdump_free(err);
    const uint8_t tiny[1] = {0};
    EXPECT_EQ(hv_classdump_bytes(tiny, size_t(4294967297ull), &err), nullptr);  // refused before any read
    EXPECT_STREQ(err, "Mach-O input must be 32 bytes to 4 GB");
    hv_classdump_free(err);
}

TEST(ClassDump, OnlyCategoriesOrOnlyClasses) {
    const Bytes cats = machotest::buildDylib(R"(
@interface NSObject + (id)alloc; @end
@interface NSObject (Only) - (int)only; @end
@implementation NSObject (Only) - (int)only { return 1; } @end
)");
    EXPECT_EQ(dump(cats).text, "@interface NSObject (Only)\n- (int)only;\n@end\n\n");
    const Bytes classes = machotest::buildDylib(R"(
@interface Lone - (void)x; @end
@implementation Lone - (void)x {} @end
)");
    EXPECT_EQ(dump(classes).text, "@interface Lone\n- (void)x;\n@end\n\n");
}

TEST(ClassDump, UnreadableMetadataDegrades) {
    const Bytes base = sample();
    auto parsed = tarvik::macho::MachOImage::parse_inner(base.data(), base.size(), false);
    ASSERT_TRUE(parsed);
    // In this dylib, addresses equal file offsets, so patches go to the address.
    auto fileOffset = [&](uint64_t address) { return size_t(address); };
    auto classes = tarvik::objc::parse_objc_classes(base.data(), base.size());
    ASSERT_TRUE(classes);
    const auto& foo = classes.value()[0];
    tarvik::macho::Bytes view{base.data(), base.size()};
    const uint64_t ro = *tarvik::macho::le64(view, fileOffset(foo.address + 32)) & ~7ull;
    const uint64_t ivars = *tarvik::macho::le64(view, fileOffset(ro + 48));
    const uint64_t methods = *tarvik::macho::le64(view, fileOffset(ro + 32));
    const uint64_t catEntry = *tarvik::macho::le64(view, parsed->section_by_name("__objc_catlist")->offset);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> patch;
        std::string expectLine;
    };
    const std::vector<Case> cases = {
        {"ivar offset cell unreadable", [&](Bytes& b) { machotest::putLE64(b, fileOffset(ivars + 8), 0); },
         "    int _count; // +0x0\n"},
        {"method types unreadable", [&](Bytes& b) { machotest::putLE64(b, fileOffset(methods + 8 + 8), 0); },
         "- setName:forKey:;\n"},
        {"category class unresolvable", [&](Bytes& b) { machotest::putLE64(b, fileOffset(catEntry + 8), 0); },
         "@interface UnknownClass (Extras)\n"},
        {"ivar type unreadable", [&](Bytes& b) { machotest::putLE64(b, fileOffset(ivars + 8 + 16), 0); },
         "     _count; // +0x8\n"},
    };
    for (const Case& c : cases) {
        Bytes b = base;
        c.patch(b);
        const Outcome o = dump(b);
        ASSERT_TRUE(o.ok) << c.name << ": " << o.text;
        EXPECT_NE(o.text.find(c.expectLine), std::string::npos) << c.name << "\n" << o.text;
    }
}

TEST(ClassDump, DeclarationAndOutputLimits) {
    // "@interface " + name + "\n" + "@end\n" + "\n" is the name plus 18 bytes
    const size_t exact = 4194304 - 18;
    Outcome o = dump(bigClassImage(exact, 1, false));
    ASSERT_TRUE(o.ok) << o.text.substr(0, 80);
    EXPECT_EQ(o.text.size(), 4194304u);
    EXPECT_EQ(dump(bigClassImage(exact + 1, 1, false)).text, "Single declaration exceeds 4 MB");

    // the earlier declarations reach the callback before the oversized one fails
    std::vector<size_t> sizes;
    auto cb = [](const uint8_t*, size_t n, void* ctx) -> int {
        static_cast<std::vector<size_t>*>(ctx)->push_back(n);
        return 1;
    };
    Bytes mixed = bigClassImage(exact + 1, 1, true);
    // put the tiny class first
    std::swap_ranges(mixed.begin() + 0x1000, mixed.begin() + 0x1008, mixed.begin() + 0x1008);
    char* err = nullptr;
    EXPECT_EQ(hv_classdump_visit_bytes(mixed.data(), mixed.size(), &sizes, cb, &err), 0);
    EXPECT_STREQ(err, "Single declaration exceeds 4 MB");
    hv_classdump_free(err);
    EXPECT_EQ(sizes, std::vector<size_t>{19});  // "@interface T\n@end\n\n"

    // 64 declarations of 4 MiB fill the one-text output exactly
    o = dump(bigClassImage(exact, 64, false));
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.text.size(), 268435456u);
    EXPECT_EQ(dump(bigClassImage(exact, 64, true)).text, "Header output exceeds 256 MB");
}

TEST(ClassDump, CorruptedImagesFailCleanly) {
    const Bytes base = sample();
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        Bytes b = base;
        for (int k = 0; k < 10; ++k) b[rng() % b.size()] = uint8_t(rng());
        char* err = nullptr;
        char* out = hv_classdump_bytes(b.data(), b.size(), &err);
        EXPECT_TRUE((out == nullptr) != (err == nullptr));
        if (out) EXPECT_EQ(std::strlen(out) > 0, true);
        hv_classdump_free(out);
        hv_classdump_free(err);
    }
}
