// The class-dump reader on Mach-O files made elsewhere and on broken ones:
// the Mach-O test files Debian ships (Go's reader test data and the Darwin
// race runtime objects, taken out of the Go source package by the
// bootstrap), then a fixed corpus of truncations and bit flips of every
// fixture, run through the image reader, the Objective-C metadata reader and
// the header engine. Each input gives headers or an error text, never a
// crash; the sanitizer build of this program turns a stray read into a failure.
#include "App/MachO/bridge/ClassDump.h"
#include "App/MachO/objc/ObjcMetadata.h"
#include "App/MachO/reader/MachOImage.h"
#include "tests/App/MachO/TestImages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

using Bytes = machotest::Bytes;

namespace {

const std::filesystem::path kShipped = std::filesystem::path(FERNWICK_SOURCE_DIR) / ".cache/debian-macho/files";

struct Dumped {
    bool ok = false;
    std::string text;  // headers, or the error
};

Dumped dump(const uint8_t* data, size_t size) {
    char* err = nullptr;
    char* out = hv_classdump_bytes(data, size, &err);
    Dumped d;
    d.ok = out != nullptr;
    EXPECT_NE(out == nullptr, err == nullptr) << "exactly one of headers and error";
    d.text = out ? out : (err ? err : "");
    hv_classdump_free(out);
    hv_classdump_free(err);
    return d;
}

// Every reader over one input; the answers themselves do not matter here.
void readAll(const Bytes& b) {
    const uint8_t* data = b.empty() ? nullptr : b.data();
    auto image = tarvik::macho::MachOImage::parse_inner(data, b.size(), true);
    if (image) {
        for (const auto& s : image->segments) (void)s;
        (void)image->section_by_name("__objc_classlist");
    }
    (void)tarvik::objc::parse_objc_classes(data, b.size());
    (void)tarvik::objc::parse_objc_categories(data, b.size());
    const Dumped d = dump(data, b.size());
    EXPECT_FALSE(d.text.empty() && !d.ok) << "an error names what is wrong";
}

std::map<std::string, Bytes> shipped() {
    std::map<std::string, Bytes> files;
    if (!std::filesystem::is_directory(kShipped)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(kShipped))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = machotest::readFile(entry.path());
    return files;
}

}  // namespace

TEST(ShippedImages, DebiansMachOTestFilesAreReadOrRefusedByName) {
    const auto files = shipped();
    if (files.empty()) GTEST_SKIP() << "no Debian Mach-O files at " << kShipped << " (scripts/bootstrap takes them out)";
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        auto image = tarvik::macho::MachOImage::parse_inner(bytes.data(), bytes.size(), true);
        const Dumped d = dump(bytes.data(), bytes.size());
        ASSERT_FALSE(d.ok);
        if (name == "race_darwin_arm64.syso") continue;
        // Intel and 32-bit images (thin or universal) are refused by what they are.
        EXPECT_FALSE(image);
        const bool thin32 = name.find("386") != std::string::npos && name.find("fat") == std::string::npos;
        EXPECT_EQ(d.text, thin32 ? "Invalid Mach-O: bad magic: 0xfeedface" : "Invalid Mach-O: no arm64/arm64e slice found");
    }

    // The arm64 object: read as llvm's own tools read it, and without
    // Objective-C metadata the dump says so.
    ASSERT_TRUE(files.count("race_darwin_arm64.syso"));
    const Bytes& race = files.at("race_darwin_arm64.syso");
    auto image = tarvik::macho::MachOImage::parse_inner(race.data(), race.size(), true);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->cputype, 0x0100000Cu);
    EXPECT_EQ(image->filetype, 1u);  // MH_OBJECT
    const std::string path = (kShipped / "race_darwin_arm64.syso").string();
    const std::string symbols = machotest::run("llvm-nm-14 " + path + " | wc -l");
    EXPECT_EQ(std::to_string(image->symbols.size()), symbols.substr(0, symbols.find_first_of("\n ")));
    bool init = false;
    for (const auto& symbol : image->symbols) init = init || (symbol.name == "___tsan_init" && symbol.value == 0x10a0);
    EXPECT_TRUE(init);
    const auto* text = image->section_by_name("__text");
    ASSERT_TRUE(text);
    const std::string sizes = machotest::run("llvm-size-14 -m " + path);
    char expected[32];
    std::snprintf(expected, sizeof expected, "Section (__TEXT, __text): %llu\n", static_cast<unsigned long long>(text->size));
    EXPECT_NE(sizes.find(expected), std::string::npos) << sizes;
    EXPECT_EQ(dump(race.data(), race.size()).text.rfind("NO_OBJC_METADATA:", 0), 0u);
}

namespace {

// The fixed corpus of one fixture: every short prefix, cuts at and beside
// each load command's start and end and at 64 even steps; one flipped bit
// at (up to 1024 spread) positions of the header and load commands, and at
// 256 positions spread over the rest of the file.
std::vector<Bytes> corpus(const Bytes& base) {
    std::vector<Bytes> out;
    auto cut = [&](size_t length) {
        if (length <= base.size()) out.emplace_back(base.begin(), base.begin() + long(length));
    };
    for (size_t n = 0; n < 48; ++n) cut(n);
    size_t commandsEnd = std::min<size_t>(base.size(), 32);
    if (base.size() >= 32 && machotest::getLE32(base, 0) == 0xFEEDFACF) {
        commandsEnd = std::min<size_t>(base.size(), 32 + machotest::getLE32(base, 20));
        for (const auto& c : machotest::commands(base))
            for (size_t at : {c.offset, c.offset + c.size})
                for (size_t n : {at - 1, at, at + 1}) cut(n);
    } else if (base.size() >= 8) {  // a universal file: its slice table
        commandsEnd = std::min<size_t>(base.size(), 8 + 32 * size_t(base[7]));
    }
    for (size_t k = 1; k < 64; ++k) cut(base.size() * k / 64);
    cut(base.size() - 1);
    auto flip = [&](size_t at) {
        Bytes b = base;
        b[at] ^= uint8_t(1u << ((at * 5) % 8));
        out.push_back(std::move(b));
    };
    const size_t headStep = std::max<size_t>(1, commandsEnd / 1024);
    for (size_t at = 0; at < commandsEnd; at += headStep) flip(at);
    if (base.size() > commandsEnd)
        for (size_t k = 0; k < 256; ++k) flip(commandsEnd + (base.size() - commandsEnd) * k / 256);
    return out;
}

std::map<std::string, Bytes> fixtures() {
    std::map<std::string, Bytes> all;
    all["sample arm64 dylib"] = machotest::buildDylib(machotest::kSampleSource);
    all["sample arm64e dylib"] = machotest::buildDylib(machotest::kSampleSource, "arm64e");
    all["universal arm64 + arm64e"] = machotest::makeFat({{0x0100000C, 0, all["sample arm64 dylib"]},
                                                          {0x0100000C, 2, all["sample arm64e dylib"]}});
    all["universal, 64-bit table"] = machotest::makeFat({{0x0100000C, 0, all["sample arm64 dylib"]}}, true);
    for (auto& [name, bytes] : shipped()) all[name] = std::move(bytes);
    return all;
}

}  // namespace

TEST(HostileImages, TruncationsAndBitFlipsOfEveryFixtureFailCleanly) {
    size_t inputs = 0;
    for (const auto& [name, base] : fixtures()) {
        SCOPED_TRACE(name);
        ASSERT_GT(base.size(), 64u);
        for (const Bytes& b : corpus(base)) {
            readAll(b);
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 4000u);
    ::testing::Test::RecordProperty("inputs", std::to_string(inputs));
}
