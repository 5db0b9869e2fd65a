#include "App/MachO/reader/MachOImage.h"
#include "tests/App/MachO/TestImages.h"

#include <random>
#include <regex>
#include <set>

using tarvik::macho::Error;
using tarvik::macho::FixupTarget;
using tarvik::macho::kCpuTypeArm64;
using tarvik::macho::MachOImage;
using tarvik::macho::Reader;
using tarvik::macho::Result;
using tarvik::macho::Slice;
using tarvik::macho::select_arm64_slice;
using tarvik::macho::load_commands;
using tarvik::macho::parse_segment;
using tarvik::macho::parse_symtab;
using tarvik::macho::parse_encryption;
using View = tarvik::macho::Bytes;
using Bytes = machotest::Bytes;

namespace {

Bytes sample() { return machotest::buildDylib(machotest::kSampleSource); }

std::string errorText(const Result<Slice>& r) { return r ? "ok" : r.error().display(); }

Bytes thin(uint32_t magic, uint32_t cputype) {
    Bytes b(32, 0);
    machotest::putLE32(b, 0, magic);
    machotest::putLE32(b, 4, cputype);
    return b;
}

}  // namespace

TEST(SliceSelection, ContainersAndThinImages) {
    const Bytes arm = sample();
    const Bytes x86 = thin(0xFEEDFACF, 0x01000007);
    struct Case {
        const char* name;
        Bytes input;
        std::string expect;      // "ok" or the error text
        uint32_t subtype = 0;    // of the chosen slice
        size_t size = 0;
    };
    Bytes badEntry = machotest::makeFat({{0x0100000C, 0, arm}});
    machotest::putBE32(badEntry, 8 + 12, uint32_t(badEntry.size()));  // size runs past the file
    Bytes truncatedTable = machotest::makeFat({{0x01000007, 3, x86}, {0x0100000C, 0, arm}});
    truncatedTable.resize(36);
    const std::vector<Case> cases = {
        {"x86 then arm64e", machotest::makeFat({{0x01000007, 3, x86}, {0x0100000C, 2, arm}}), "ok", 2, arm.size()},
        {"arm64 before arm64e", machotest::makeFat({{0x0100000C, 0, arm}, {0x0100000C, 2, x86}}), "ok", 0, arm.size()},
        {"fat64", machotest::makeFat({{0x01000007, 3, x86}, {0x0100000C, 2, arm}}, true), "ok", 2, arm.size()},
        {"no entries", machotest::makeFat({}), "no arm64/arm64e slice found"},
        {"only x86_64", machotest::makeFat({{0x01000007, 3, x86}}), "no arm64/arm64e slice found"},
        {"thin x86_64", x86, "no arm64/arm64e slice found"},
        {"entry past end", badEntry, "unexpected end of data at offset 16384"},
        {"table cut inside second entry", truncatedTable, "unexpected end of data at offset 36"},
        {"32-bit thin", thin(0xFEEDFACE, 12), "bad magic: 0xfeedface"},
        {"big-endian thin", Bytes{0xFE, 0xED, 0xFA, 0xCF, 0, 0, 0, 0}, "bad magic: 0xcffaedfe"},
        {"three bytes", Bytes{0xCF, 0xFA, 0xED}, "unexpected end of data at offset 0"},
        {"fat header only", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0}, "unexpected end of data at offset 4"},
        {"thin magic only", Bytes{0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0, 0}, "unexpected end of data at offset 4"},
        {"thin without subtype", Bytes{0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0, 0, 1, 0}, "unexpected end of data at offset 8"},
        {"small magic", Bytes{0x01, 0x00, 0x00, 0x00}, "bad magic: 0x00000001"},
    };
    for (const Case& c : cases) {
        auto r = select_arm64_slice(c.input.data(), c.input.size());
        EXPECT_EQ(errorText(r), c.expect) << c.name;
        if (r && c.expect == "ok") {
            EXPECT_EQ(r->cpusubtype, c.subtype) << c.name;
            EXPECT_EQ(r->bytes.size, c.size) << c.name;
            EXPECT_EQ(r->cputype, kCpuTypeArm64) << c.name;
        }
    }
}

TEST(SliceSelection, FatArm64EntryWithoutMachOFailsTheCommandWalk) {
    Bytes junk(64, 0x41);
    const Bytes fat = machotest::makeFat({{0x0100000C, 0, junk}});
    auto slice = select_arm64_slice(fat.data(), fat.size());
    ASSERT_TRUE(slice);
    auto cmds = load_commands(slice->bytes);
    ASSERT_FALSE(cmds);
    EXPECT_EQ(cmds.error().display(), "bad magic: 0x41414141");
    auto img = MachOImage::parse_inner(fat.data(), fat.size(), false);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, Error::Kind::BadMagic);
}

TEST(LoadCommands, MalformedWalks) {
    struct Case {
        const char* name;
        Bytes image;
        std::string expect;
    };
    Bytes small = machotest::synthImage({machotest::rawCmd(0x1B, {0, 0, 0, 0})}, 64);
    Bytes cmdsize4 = small;
    machotest::putLE32(cmdsize4, 36, 4);
    Bytes pastEnd = small;
    machotest::putLE32(pastEnd, 36, 200);
    Bytes tooMany = machotest::synthImage({machotest::rawCmd(0x1B, {0, 0, 0, 0})}, 60);
    machotest::putLE32(tooMany, 16, 2);  // the second command's size word would be at 60
    Bytes tooManyAtEnd = machotest::synthImage({machotest::rawCmd(0x1B, {0, 0, 0, 0})}, 56);
    machotest::putLE32(tooManyAtEnd, 16, 2);
    const std::vector<Case> cases = {
        {"cmdsize below 8", cmdsize4, "malformed structure: cmdsize < 8"},
        {"cmdsize past slice", pastEnd, "unexpected end of data at offset 40"},
        {"more commands than fit", tooMany, "unexpected end of data at offset 60"},
        {"next command at the very end", tooManyAtEnd, "unexpected end of data at offset 56"},
        {"header cut at 20", Bytes(small.begin(), small.begin() + 20), "unexpected end of data at offset 20"},
        {"header cut at 3", Bytes(small.begin(), small.begin() + 3), "unexpected end of data at offset 0"},
    };
    for (const Case& c : cases) {
        auto r = load_commands(View{c.image.data(), c.image.size()});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.expect) << c.name;
    }
}

TEST(MachOImage, MatchesLlvmToolsOnARealDylib) {
    const Bytes b = sample();
    auto img = MachOImage::parse_inner(b.data(), b.size(), true);
    ASSERT_TRUE(img) << img.error().display();
    const std::string path = machotest::pathOf(b, "sample.dylib");
    EXPECT_EQ(img->cputype, kCpuTypeArm64);
    EXPECT_EQ(img->filetype, 6u);  // MH_DYLIB
    EXPECT_FALSE(img->uses_chained_fixups);
    ASSERT_TRUE(img->encryption);  // lld writes a cryptid 0 command for iOS
    EXPECT_EQ(img->encryption->cryptid, 0u);

    // sections as llvm-otool lists them
    const std::string otool = machotest::run("llvm-otool-14 -l " + path);
    std::regex sectRe(R"(sectname (\S+)\n\s+segname (\S+)\n\s+addr 0x([0-9a-f]+)\n\s+size 0x([0-9a-f]+)\n\s+offset (\d+))");
    std::vector<std::string> expected, got;
    for (auto it = std::sregex_iterator(otool.begin(), otool.end(), sectRe); it != std::sregex_iterator(); ++it)
        expected.push_back((*it)[1].str() + "," + (*it)[2].str() + "," + std::to_string(std::stoull((*it)[3], nullptr, 16)) +
                           "," + std::to_string(std::stoull((*it)[4], nullptr, 16)) + "," + (*it)[5].str());
    for (const auto& seg : img->segments)
        for (const auto& s : seg.sections)
            got.push_back(s.sectname + "," + s.segname + "," + std::to_string(s.addr) + "," + std::to_string(s.size) + "," +
                          std::to_string(s.offset));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    ASSERT_NE(img->section_by_name("__objc_classlist"), nullptr);
    EXPECT_EQ(img->section_by_name("__nope"), nullptr);

    // uuid
    std::smatch m;
    ASSERT_TRUE(std::regex_search(otool, m, std::regex(R"(uuid ([0-9A-F-]{36}))")));
    ASSERT_TRUE(img->uuid);
    char uuid[40];
    const auto& u = *img->uuid;
    std::snprintf(uuid, sizeof uuid, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    EXPECT_EQ(uuid, m[1].str());

    // function starts
    const std::string fs = machotest::run("llvm-objdump-14 --macho --function-starts " + path);
    std::vector<uint64_t> starts;
    std::regex hexLine(R"(^([0-9a-f]{16})$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(fs.begin(), fs.end(), hexLine); it != std::sregex_iterator(); ++it)
        starts.push_back(std::stoull((*it)[1], nullptr, 16));
    EXPECT_FALSE(starts.empty());
    EXPECT_EQ(img->function_starts, starts);

    // binds of the three streams
    std::multiset<std::string> want, have;
    for (const char* kind : {"--bind", "--lazy-bind", "--weak-bind"}) {
        const std::string out = machotest::run(std::string("llvm-objdump-14 --macho ") + kind + " " + path);
        std::regex bindRe(R"(0x([0-9A-F]+)\s+(?:pointer\s+-?\d+\s+)?\S+\s+(\S+)\s*$)", std::regex::multiline);
        for (auto it = std::sregex_iterator(out.begin(), out.end(), bindRe); it != std::sregex_iterator(); ++it)
            want.insert(std::to_string(std::stoull((*it)[1], nullptr, 16)) + " " + (*it)[2].str());
    }
    for (const auto& bd : img->binds) have.insert(std::to_string(bd.address) + " " + bd.symbol);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(have, want);

    // symbols
    const std::string nm = machotest::run("llvm-nm-14 -a " + path);
    std::set<std::string> names;
    for (const auto& s : img->symbols) names.insert(s.name);
    EXPECT_TRUE(names.count("_OBJC_CLASS_$_Foo"));
    EXPECT_NE(nm.find("_OBJC_CLASS_$_Foo"), std::string::npos);
    auto noSyms = MachOImage::parse_objc_metadata(b.data(), b.size());
    ASSERT_TRUE(noSyms);
    EXPECT_TRUE(noSyms->symbols.empty());
}

TEST(MachOImage, DropsSegmentThatClaimsMoreSectionsThanItHolds) {
    Bytes seg = machotest::segmentCmd("__TEXT", 0x1000, 0x1000, 0, 0x1000, {{"__text", "__TEXT", 0x1000, 4, 0x800, 0}});
    machotest::putLE32(seg, 64, 3);  // nsects 3 but only one section present
    const Bytes good = machotest::segmentCmd("__DATA", 0x2000, 0x1000, 0x1000, 0x1000, {});
    const Bytes b = machotest::synthImage({seg, good}, 0x2000);
    auto img = MachOImage::parse_inner(b.data(), b.size(), false);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->segments.size(), 1u);
    EXPECT_EQ(img->segments[0].name, "__DATA");
    auto bad = parse_segment(View{seg.data() + 8, seg.size() - 8});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "unexpected end of data at offset 144");
}

TEST(Reader, Uleb128AndFixedStrings) {
    struct Case {
        Bytes bytes;
        std::string expect;
        size_t posAfter;
    };
    const std::vector<Case> cases = {
        {{0x00}, "0", 1},
        {{0xE5, 0x8E, 0x26}, "624485", 3},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "18446744073709551615", 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}, "malformed structure: uleb128 too long", 10},
        {{0x80, 0x80}, "unexpected end of data at offset 2", 2},
        {{}, "unexpected end of data at offset 0", 0},
    };
    for (const Case& c : cases) {
        Reader r(c.bytes.data(), c.bytes.size());
        auto v = r.read_uleb128();
        EXPECT_EQ(v ? std::to_string(v.value()) : v.error().display(), c.expect);
        EXPECT_EQ(r.pos(), c.posAfter);
    }
    const uint8_t name[] = {'_', '_', 'T', 0xFF, 'X', 0, 'j', 'u', 'n', 'k'};
    Reader r(name, sizeof name);
    auto s = r.read_fixed_str(10);
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value(), "__T\xEF\xBF\xBDX");
    auto more = r.read_u32();
    EXPECT_FALSE(more);
    EXPECT_EQ(r.pos(), 10u);  // a failed read does not move
}

namespace {
// An image with __TEXT at 0x100000000 (file 0..0x4000) and __DATA at
// 0x100004000 (file 0x4000..0x8000), plus the given extra commands.
Bytes twoSegments(std::vector<Bytes> extra) {
    std::vector<Bytes> cmds = {
        machotest::segmentCmd("__TEXT", 0x100000000, 0x4000, 0, 0x4000, {}, 5),
        machotest::segmentCmd("__DATA", 0x100004000, 0x4000, 0x4000, 0x4000, {}, 3),
    };
    cmds.insert(cmds.end(), extra.begin(), extra.end());
    return machotest::synthImage(cmds, 0xC000);
}

// Chained-fixup data at 0x8000: one import "_OBJC_CLASS_$_NSObject", starts
// for two segments with the __DATA one in `format` and one page.
void writeFixups(Bytes& b, uint16_t format, uint32_t importsCount = 1) {
    const size_t D = 0x8000;
    machotest::putLE32(b, D + 0, 0);       // version
    machotest::putLE32(b, D + 4, 0x20);    // starts
    machotest::putLE32(b, D + 8, 0x60);    // imports
    machotest::putLE32(b, D + 12, 0x70);   // symbols
    machotest::putLE32(b, D + 16, importsCount);
    machotest::putLE32(b, D + 0x20, 2);    // seg_count
    machotest::putLE32(b, D + 0x24, 0);    // __TEXT: none
    machotest::putLE32(b, D + 0x28, 0x10); // __DATA at starts + 0x10
    const size_t S = D + 0x30;
    machotest::putLE32(b, S + 0, 24);
    b[S + 4] = 0x00; b[S + 5] = 0x40;                 // page_size 0x4000
    b[S + 6] = uint8_t(format); b[S + 7] = 0;
    machotest::putLE64(b, S + 8, 0x4000);             // segment_offset
    machotest::putLE32(b, S + 16, 0);
    b[S + 20] = 1; b[S + 21] = 0;                      // page_count
    b[S + 22] = 0x10; b[S + 23] = 0;                   // page_start 0x10
    machotest::putLE32(b, D + 0x60, 1 | (1u << 9));    // import: ordinal 1, name at symbols + 1
    const char* name = "\0_OBJC_CLASS_$_NSObject";
    std::memcpy(b.data() + D + 0x70, name, 24);
}
}  // namespace

TEST(ChainedFixups, RebasesBindsAndUnsupportedFormats) {
    const Bytes fixupCmd = machotest::rawCmd(0x80000034, {0x8000, 0x100});
    struct Case {
        const char* name;
        uint16_t format;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"64_OFFSET adds the base", 6, {"0x100004010 rebase 0x100004000", "0x100004018 bind _OBJC_CLASS_$_NSObject", "0x100004020 rebase 0x1200000100000400"}},
        {"64 keeps the target", 2, {"0x100004010 rebase 0x4000", "0x100004018 bind _OBJC_CLASS_$_NSObject", "0x100004020 rebase 0x1200000000000400"}},
        {"arm64e format 1", 1, {}},
        {"arm64e format 9", 9, {}},
        {"arm64e format 12", 12, {}},
    };
    for (const Case& c : cases) {
        Bytes b = twoSegments({fixupCmd});
        writeFixups(b, c.format);
        // chain at 0x4010: rebase 0x4000 (next 2) -> bind ordinal 0 (next 2)
        // -> out-of-range bind (next 2) -> rebase with high8 0x12 (end)
        machotest::putLE64(b, 0x4010, 0x4000 | (uint64_t(2) << 51));
        machotest::putLE64(b, 0x4018, (uint64_t(1) << 63) | (uint64_t(2) << 51) | 0);
        machotest::putLE64(b, 0x4020, (uint64_t(1) << 63) | (uint64_t(2) << 51) | 5);   // ordinal 5 not below count
        machotest::putLE64(b, 0x4028, 0x400 | (uint64_t(0x12) << 36));
        auto img = MachOImage::parse_inner(b.data(), b.size(), false);
        ASSERT_TRUE(img) << c.name;
        EXPECT_TRUE(img->uses_chained_fixups);
        std::vector<std::string> got;
        for (const auto& f : img->chained_fixups) {
            char buf[128];
            if (f.target.kind == FixupTarget::Kind::Rebase)
                std::snprintf(buf, sizeof buf, "0x%llx rebase 0x%llx", (unsigned long long)f.address,
                              (unsigned long long)f.target.target);
            else
                std::snprintf(buf, sizeof buf, "0x%llx bind %s", (unsigned long long)f.address, f.target.symbol.c_str());
            got.push_back(buf);
        }
        // the out-of-range bind at 0x4020 records nothing; the chain goes on to 0x4028
        std::vector<std::string> expect;
        for (const auto& e : c.expect) {
            if (e.rfind("0x100004020", 0) == 0) expect.push_back("0x100004028" + e.substr(11));
            else expect.push_back(e);
        }
        EXPECT_EQ(got, expect) << c.name;
    }
}

TEST(ChainedFixups, DamagedHeadersYieldNothing) {
    const std::vector<std::pair<const char*, std::vector<uint32_t>>> cmds = {
        {"data past the slice", {0xBFF0, 0x100}},
        {"payload too short", {0x8000}},
    };
    for (const auto& [name, words] : cmds) {
        Bytes b = twoSegments({machotest::rawCmd(0x80000034, words)});
        writeFixups(b, 6);
        machotest::putLE64(b, 0x4010, 0x4000);
        auto img = MachOImage::parse_inner(b.data(), b.size(), false);
        ASSERT_TRUE(img) << name;
        EXPECT_TRUE(img->chained_fixups.empty()) << name;
    }
    // a page_count that runs past the data stops at the last page start present
    Bytes b = twoSegments({machotest::rawCmd(0x80000034, {0x8000, 0x48})});
    writeFixups(b, 6);
    b[0x8030 + 20] = 0xFF; b[0x8030 + 21] = 0xFF;
    machotest::putLE64(b, 0x4010, 0x4000);
    auto img = MachOImage::parse_inner(b.data(), b.size(), false);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->chained_fixups.size(), 1u);
}

TEST(DyldInfo, OpcodeStreams) {
    // bind stream at 0x8000: set segment 1 offset 0x10, symbol _a, do bind,
    // a stray done opcode, symbol _b, bind with immediate skip 1, a repeat
    // bind of 2 with skip 8, then a threaded opcode that ends the stream.
    const Bytes stream = {0x71, 0x10, 0x40, '_', 'a', 0, 0x90, 0x00, 0x40, '_', 'b', 0, 0xB1, 0xC0, 0x02, 0x08,
                          0xD0, 0x90};
    Bytes cmd = machotest::rawCmd(0x80000022, {0, 0, 0x8000, uint32_t(stream.size()), 0, 0, 0, 0, 0, 0});
    Bytes b = twoSegments({cmd});
    std::copy(stream.begin(), stream.end(), b.begin() + 0x8000);
    auto img = MachOImage::parse_inner(b.data(), b.size(), false);
    ASSERT_TRUE(img);
    std::vector<std::string> got;
    for (const auto& bd : img->binds) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s@0x%llx", bd.symbol.c_str(), (unsigned long long)bd.address);
        got.push_back(buf);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"_a@0x100004010", "_b@0x100004018", "_b@0x100004028", "_b@0x100004038"}));

    // short payload and out-of-slice streams yield nothing
    Bytes shortCmd = twoSegments({machotest::rawCmd(0x22, {0, 0, 0x8000, 4})});
    auto none = MachOImage::parse_inner(shortCmd.data(), shortCmd.size(), false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->binds.empty());
    Bytes outside = twoSegments({machotest::rawCmd(0x22, {0, 0, 0xBFFF, 0x10, 0, 0, 0, 0, 0, 0})});
    auto none2 = MachOImage::parse_inner(outside.data(), outside.size(), false);
    ASSERT_TRUE(none2);
    EXPECT_TRUE(none2->binds.empty());
}

TEST(MachOImage, LinkeditFailuresDegrade) {
    // function starts past the slice are ignored; a symtab whose string table
    // lies outside is ignored; a short uuid clears an earlier one; the last
    // encryption command decides.
    Bytes b = twoSegments({
        machotest::rawCmd(0x26, {0xBFFE, 0x100}),
        machotest::rawCmd(0x02, {0x8000, 1, 0xBFF0, 0x100}),
        machotest::rawCmd(0x1B, {1, 2, 3, 4}),
        machotest::rawCmd(0x1B, {1, 2}),
        machotest::rawCmd(0x2C, {0x4000, 0x10, 1, 0}),
        machotest::rawCmd(0x2C, {0x4000, 0x10, 0, 0}),
    });
    auto img = MachOImage::parse_inner(b.data(), b.size(), true);
    ASSERT_TRUE(img);
    EXPECT_TRUE(img->function_starts.empty());
    EXPECT_TRUE(img->symbols.empty());
    EXPECT_FALSE(img->uuid);
    ASSERT_TRUE(img->encryption);
    EXPECT_EQ(img->encryption->cryptid, 0u);

    const tarvik::macho::Bytes slice{b.data(), b.size()};
    auto st = parse_symtab(slice, View{b.data() + 0, 12});
    EXPECT_FALSE(st);
    auto enc = parse_encryption(View{b.data(), 9});
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().display(), "unexpected end of data at offset 8");
}

TEST(MachOImage, TruncatedAndCorruptedImagesNeverReadOutside) {
    const Bytes b = sample();
    // every prefix through the load commands, then coarser steps
    const size_t cmdEnd = 32 + machotest::getLE32(b, 20);
    for (size_t n = 0; n <= b.size(); n += (n < cmdEnd + 64 ? 1 : 61)) {
        Bytes cut(b.begin(), b.begin() + long(n));
        cut.shrink_to_fit();
        auto img = MachOImage::parse_inner(cut.data(), cut.size(), true);
        if (n < cmdEnd) EXPECT_FALSE(img) << n;
    }
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        Bytes c = b;
        for (int k = 0; k < 8; ++k) {
            const size_t at = rng() % std::min<size_t>(c.size(), round % 2 ? c.size() : cmdEnd);
            c[at] = uint8_t(rng());
        }
        auto img = MachOImage::parse_inner(c.data(), c.size(), true);
        (void)img;
    }
}
