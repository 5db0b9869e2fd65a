#include "App/MachO/objc/ObjcMetadata.h"
#include "tests/App/MachO/TestImages.h"

#include <functional>
#include <random>
#include <regex>

using tarvik::objc::ObjcCategory;
using tarvik::objc::ObjcClass;
using tarvik::objc::parse_objc_categories;
using tarvik::objc::parse_objc_classes;
using Bytes = machotest::Bytes;

namespace {

Bytes sample() { return machotest::buildDylib(machotest::kSampleSource); }

const ObjcClass* find(const std::vector<ObjcClass>& list, const std::string& name) {
    for (const auto& c : list)
        if (c.name == name) return &c;
    return nullptr;
}

std::vector<std::string> names(const std::vector<tarvik::objc::ObjcMethod>& methods) {
    std::vector<std::string> out;
    for (const auto& m : methods) out.push_back(m.name + " " + m.types);
    return out;
}

struct SectionInfo { uint64_t addr, size; uint32_t offset; };
SectionInfo section(const Bytes& b, const std::string& name) {
    auto img = tarvik::macho::MachOImage::parse_inner(b.data(), b.size(), false);
    const auto* s = img.value().section_by_name(name);
    return {s->addr, s->size, s->offset};
}

}  // namespace

TEST(ObjcMetadata, ClassesOfARealImage) {
    const Bytes b = sample();
    auto classes = parse_objc_classes(b.data(), b.size());
    ASSERT_TRUE(classes) << classes.error().display();
    std::vector<std::string> order;
    for (const auto& c : classes.value()) order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Foo", "Bar", "Root"}));

    const ObjcClass* foo = find(classes.value(), "Foo");
    ASSERT_TRUE(foo);
    EXPECT_EQ(foo->superclass, std::optional<std::string>("NSObject"));  // bound to another image
    EXPECT_EQ(foo->protocols, (std::vector<std::string>{"NSCopying", "FWGreeter"}));
    EXPECT_EQ(names(foo->class_methods), (std::vector<std::string>{"sharedFoo @16@0:8"}));
    ASSERT_GE(foo->instance_methods.size(), 4u);
    EXPECT_EQ(foo->instance_methods[0].name, "setName:forKey:");
    EXPECT_EQ(foo->instance_methods[0].types, "v28@0:8@16i24");
    EXPECT_NE(foo->instance_methods[0].imp, 0u);
    std::vector<std::string> ivars;
    for (const auto& iv : foo->ivars) ivars.push_back(iv.name + " " + iv.type + " " + std::to_string(iv.offset));
    EXPECT_EQ(ivars, (std::vector<std::string>{"_count i 8", "_name @ 16", "_matrix [4d] 24", "_origin {FWPoint=\"x\"d\"y\"d} 56",
                                               "_handler @? 72", "_title @ 80"}));

    const ObjcClass* bar = find(classes.value(), "Bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->superclass, std::optional<std::string>("Foo"));  // defined in this image
    EXPECT_TRUE(bar->ivars.empty());
    const ObjcClass* root = find(classes.value(), "Root");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->superclass);
    EXPECT_EQ(names(root->class_methods), (std::vector<std::string>{"load v16@0:8"}));

    // compare the class addresses with llvm-objdump's reading of the class list
    const std::string dump = machotest::run("llvm-objdump-14 --macho --objc-meta-data " + machotest::pathOf(b, "objc.dylib"));
    std::regex entry(R"(^[0-9a-f]{16} 0x([0-9a-f]+) _OBJC_CLASS_\$_(\w+))", std::regex::multiline);
    std::vector<std::string> want, got;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), entry); it != std::sregex_iterator(); ++it)
        want.push_back((*it)[2].str() + "@" + std::to_string(std::stoull((*it)[1], nullptr, 16)));
    for (const auto& c : classes.value()) got.push_back(c.name + "@" + std::to_string(c.address));
    EXPECT_EQ(got, want);
}

TEST(ObjcMetadata, CategoriesOfARealImage) {
    const Bytes b = sample();
    auto cats = parse_objc_categories(b.data(), b.size());
    ASSERT_TRUE(cats);
    ASSERT_EQ(cats->size(), 2u);
    const ObjcCategory& extras = cats.value()[0];
    EXPECT_EQ(extras.name, "Extras");
    EXPECT_EQ(extras.class_name, std::optional<std::string>("Foo"));
    EXPECT_EQ(names(extras.instance_methods), (std::vector<std::string>{"extra i16@0:8"}));
    EXPECT_EQ(names(extras.class_methods), (std::vector<std::string>{"label r*16@0:8"}));
    const ObjcCategory& remote = cats.value()[1];
    EXPECT_EQ(remote.name, "FWRemote");
    EXPECT_EQ(remote.class_name, std::optional<std::string>("NSObject"));
    EXPECT_EQ(remote.protocols, (std::vector<std::string>{"FWGreeter"}));
}

TEST(ObjcMetadata, PatchedClassLists) {
    const Bytes base = sample();
    const SectionInfo list = section(base, "__objc_classlist");
    ASSERT_EQ(list.size, 24u);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> patch;
        std::vector<std::string> classes;
    };
    const std::vector<Case> cases = {
        {"duplicate entry", [&](Bytes& b) { std::copy_n(b.begin() + list.offset, 8, b.begin() + list.offset + 8); },
         {"Foo", "Foo", "Root"}},
        {"null entry", [&](Bytes& b) { machotest::putLE64(b, list.offset + 8, 0); }, {"Foo", "Root"}},
        {"entry outside the image", [&](Bytes& b) { machotest::putLE64(b, list.offset, 0x7FFFFFFF0000); }, {"Bar", "Root"}},
        {"Swift flag bits on the data pointer",
         [&](Bytes& b) {
             auto cls = tarvik::macho::le64(tarvik::macho::Bytes{b.data(), b.size()}, list.offset);
             // class object at its address; data bits at +32 (addresses equal file offsets in this dylib)
             const size_t at = size_t(*cls) + 32;
             machotest::putLE64(b, at, tarvik::macho::le64(tarvik::macho::Bytes{b.data(), b.size()}, at).value() | 3);
         },
         {"Foo", "Bar", "Root"}},
        {"class list larger than the file",
         [&](Bytes& b) {
             // claim a huge section: the count is capped by the file
             for (const auto& c : machotest::commands(b)) {
                 if (c.cmd != 0x19) continue;
                 const uint32_t n = machotest::getLE32(b, c.offset + 64);
                 for (uint32_t s = 0; s < n; ++s) {
                     const size_t at = c.offset + 72 + 80 * s;
                     if (std::string(reinterpret_cast<const char*>(&b[at])).rfind("__objc_classlist", 0) == 0)
                         machotest::putLE64(b, at + 40, 0xFFFFFFFFFFFF);
                 }
             }
         },
         {"Foo", "Bar", "Root"}},
    };
    for (const Case& c : cases) {
        Bytes b = base;
        c.patch(b);
        auto classes = parse_objc_classes(b.data(), b.size());
        ASSERT_TRUE(classes) << c.name;
        std::vector<std::string> got;
        for (const auto& k : classes.value()) got.push_back(k.name);
        // a list that runs on to the end of the file reads whatever lies there
        // as further entries; the real ones come first
        if (std::string(c.name) == "class list larger than the file") got.resize(std::min(got.size(), c.classes.size()));
        EXPECT_EQ(got, c.classes) << c.name;
    }
}

TEST(ObjcMetadata, ImagesWithoutListsAndUnreadableImages) {
    const Bytes plain = machotest::buildDylib("int fw_plain(void) { return 1; }\n");
    auto classes = parse_objc_classes(plain.data(), plain.size());
    ASSERT_TRUE(classes);
    EXPECT_TRUE(classes->empty());
    auto cats = parse_objc_categories(plain.data(), plain.size());
    ASSERT_TRUE(cats);
    EXPECT_TRUE(cats->empty());
    const Bytes junk(64, 0x11);
    auto bad = parse_objc_classes(junk.data(), junk.size());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "bad magic: 0x11111111");
}

namespace {
// One segment at 0x100000000 backed by the whole file; pointers are plain
// addresses. Holds one class whose methods use the relative list form.
constexpr uint64_t kBase = 0x100000000;
uint64_t A(uint64_t off) { return kBase + off; }

Bytes relativeImage(uint32_t ivarCount) {
    const size_t size = 0x4000;
    Bytes b = machotest::synthImage(
        {machotest::segmentCmd("__DATA", kBase, size, 0, size, {{"__objc_classlist", "__DATA", A(0x1000), 8, 0x1000, 0}})},
        size);
    auto put = [&](size_t at, uint64_t v) { machotest::putLE64(b, at, v); };
    auto put32 = [&](size_t at, uint32_t v) { machotest::putLE32(b, at, v); };
    auto str = [&](size_t at, const char* s) { std::memcpy(b.data() + at, s, std::strlen(s) + 1); };
    put(0x1000, A(0x2000));
    put(0x2000, A(0x2100));           // isa: metaclass
    put(0x2008, 0);                   // root class
    put(0x2020, A(0x2200) | 1);       // data with a Swift flag bit
    put(0x2120, A(0x2300));
    put(0x2218, A(0x3000));
    put(0x2220, A(0x2400));
    put(0x2230, A(0x2500));
    str(0x3000, "Rel");
    put32(0x2400, 0x8000000C);        // relative entries, entsize 12
    put32(0x2404, 3);
    auto rel = [&](size_t field, uint64_t target) { put32(field, uint32_t(int32_t(int64_t(target) - int64_t(field)))); };
    rel(0x2408, 0x2600); rel(0x240C, 0x3020); rel(0x2410, 0x2410 + 0x100);
    put32(0x2414, 0x80000000u);       // selector reference far outside the image
    rel(0x2418, 0x3020);
    rel(0x2420, 0x2608); rel(0x2424, 0x3FFFF0 /* types unreadable */); rel(0x2428, 0x1234);
    put(0x2600, A(0x3010));
    put(0x2608, A(0x3030));
    str(0x3010, "doIt:");
    str(0x3020, "v20@0:8i16");
    str(0x3030, "count");
    put32(0x2500, 32);
    put32(0x2504, ivarCount);
    put(0x2508, A(0x2700));
    put(0x2510, A(0x3040));
    put(0x2518, A(0x3050));
    put32(0x2700, 8);
    str(0x3040, "_x");
    str(0x3050, "i");
    return b;
}
}  // namespace

TEST(ObjcMetadata, RelativeMethodListsAndCappedIvars) {
    const Bytes b = relativeImage(1000000);
    auto classes = parse_objc_classes(b.data(), b.size());
    ASSERT_TRUE(classes);
    ASSERT_EQ(classes->size(), 1u);
    const ObjcClass& c = classes.value()[0];
    EXPECT_EQ(c.name, "Rel");
    EXPECT_FALSE(c.superclass);
    ASSERT_EQ(c.instance_methods.size(), 2u);
    EXPECT_EQ(c.instance_methods[0].name, "doIt:");
    EXPECT_EQ(c.instance_methods[0].types, "v20@0:8i16");
    EXPECT_EQ(c.instance_methods[0].imp, A(0x2510));
    EXPECT_EQ(c.instance_methods[1].name, "count");
    EXPECT_EQ(c.instance_methods[1].types, "");
    EXPECT_TRUE(c.class_methods.empty());
    // only the entries that fit between the list and the end of the file
    EXPECT_EQ(c.ivars.size(), (0x4000u - 0x2500u - 8u) / 32u);
    EXPECT_EQ(c.ivars[0].name, "_x");
    EXPECT_EQ(c.ivars[0].type, "i");
    EXPECT_EQ(c.ivars[0].offset, 8u);
    EXPECT_EQ(c.ivars[1].name, "");

    Bytes zeroSize = relativeImage(1);
    machotest::putLE32(zeroSize, 0x2500, 0);
    auto z = parse_objc_classes(zeroSize.data(), zeroSize.size());
    ASSERT_TRUE(z);
    EXPECT_TRUE(z.value()[0].ivars.empty());
}

TEST(ObjcMetadata, CorruptedImagesNeverCrash) {
    const Bytes base = sample();
    std::mt19937 rng(99);
    const SectionInfo data = section(base, "__objc_data");
    const SectionInfo cnst = section(base, "__objc_const");
    for (int round = 0; round < 400; ++round) {
        Bytes b = base;
        for (int k = 0; k < 6; ++k) {
            const SectionInfo& s = (k % 2) ? data : cnst;
            b[s.offset + rng() % s.size] = uint8_t(rng());
        }
        auto classes = parse_objc_classes(b.data(), b.size());
        auto cats = parse_objc_categories(b.data(), b.size());
        EXPECT_TRUE(classes);
        EXPECT_TRUE(cats);
    }
    for (size_t n = 32; n < base.size(); n += 509) {
        Bytes cut(base.begin(), base.begin() + long(n));
        cut.shrink_to_fit();
        (void)parse_objc_classes(cut.data(), cut.size());
        (void)parse_objc_categories(cut.data(), cut.size());
    }
}

namespace {
// A class whose every pointer is a chained fixup: the class list entry, isa
// and data pointers are rebases, the superclass a bind to NSObject.
Bytes chainedImage(uint16_t format) {
    const size_t size = 0x4000;
    Bytes b = machotest::synthImage(
        {machotest::segmentCmd("__DATA", kBase, size, 0, size, {{"__objc_classlist", "__DATA", A(0x1000), 8, 0x1000, 0}}),
         machotest::rawCmd(0x80000034, {0x3000, 0x100})},
        size);
    auto rebase = [&](size_t at, uint64_t target, uint64_t next) { machotest::putLE64(b, at, target | (next / 4) << 51); };
    rebase(0x1000, A(0x2000), 0x1000);
    rebase(0x2000, A(0x2100), 0x8);
    machotest::putLE64(b, 0x2008, (uint64_t(1) << 63) | (uint64_t(0x18 / 4) << 51) | 0);  // bind, import 0
    rebase(0x2020, A(0x2200), 0x100);
    rebase(0x2120, A(0x2300), 0xF8);
    rebase(0x2218, A(0x3800), 0);
    std::memcpy(b.data() + 0x3800, "Chained", 8);
    const size_t D = 0x3000;
    machotest::putLE32(b, D + 4, 0x20);
    machotest::putLE32(b, D + 8, 0x60);
    machotest::putLE32(b, D + 12, 0x70);
    machotest::putLE32(b, D + 16, 1);
    machotest::putLE32(b, D + 0x20, 1);
    machotest::putLE32(b, D + 0x24, 8);
    const size_t S = D + 0x28;
    machotest::putLE32(b, S, 24);
    b[S + 4] = 0x00; b[S + 5] = 0x40;
    b[S + 6] = uint8_t(format);
    machotest::putLE64(b, S + 8, 0);
    b[S + 20] = 1;
    b[S + 22] = 0x00; b[S + 23] = 0x10;  // page_start 0x1000
    machotest::putLE32(b, D + 0x60, 1 | (1u << 9));
    std::memcpy(b.data() + D + 0x71, "_OBJC_CLASS_$_NSObject", 23);
    return b;
}
}  // namespace

TEST(ObjcMetadata, PointersThroughChainedFixups) {
    const Bytes b = chainedImage(2);
    auto classes = parse_objc_classes(b.data(), b.size());
    ASSERT_TRUE(classes);
    ASSERT_EQ(classes->size(), 1u);
    EXPECT_EQ(classes.value()[0].name, "Chained");
    EXPECT_EQ(classes.value()[0].superclass, std::optional<std::string>("NSObject"));
    EXPECT_EQ(classes.value()[0].address, A(0x2000));

    // an arm64e pointer format is not decoded: the raw chain words do not
    // translate and the class is skipped rather than misread
    const Bytes e = chainedImage(9);
    auto none = parse_objc_classes(e.data(), e.size());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}
