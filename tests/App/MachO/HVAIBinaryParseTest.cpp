#include "App/MachO/HVAIBinaryParse.h"
#include "tests/App/MachO/TestImages.h"

#include <QRegularExpression>

#include <random>
#include <regex>

using Bytes = machotest::Bytes;
using holvane::binary::Branch;

namespace {

QByteArray qb(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())); }

struct Outcome {
    std::optional<QVariantMap> result;
    QString error;
};

Outcome parse(const Bytes& b, const QVariantMap& args) {
    fw::Error e;
    Outcome o{HVAIBinaryParse(qb(b), args, &e), {}};
    if (!o.result) {
        EXPECT_EQ(e.domain, "Holvane.Binary");
        EXPECT_EQ(e.code, 1);
        o.error = e.message;
    }
    return o;
}

QString errorOf(const Bytes& b, const QVariantMap& args) { return parse(b, args).error; }

Bytes sample() { return machotest::buildDylib(machotest::kSampleSource); }

constexpr uint64_t kText = 0x100001000;
constexpr uint32_t kNop = 0xD503201F;
constexpr uint32_t kRet = 0xD65F03C0;

// An arm64 image whose __TEXT,__text holds `words` at 0x100001000 (file
// 0x1000), with optional function-starts bytes and extra commands.
Bytes codeImage(const std::vector<uint32_t>& words, const Bytes& functionStarts = {}, std::vector<Bytes> extra = {},
                uint32_t cputype = 0x0100000C) {
    const size_t textSize = words.size() * 4;
    const size_t fsAt = 0x1000 + ((textSize + 0xF) & ~size_t(0xF));
    const size_t size = fsAt + functionStarts.size() + 0x10;
    std::vector<Bytes> cmds = {machotest::segmentCmd("__TEXT", 0x100000000, size, 0, size,
                                                     {{"__text", "__TEXT", kText, textSize, 0x1000, 0x80000400}}, 5)};
    if (!functionStarts.empty())
        cmds.push_back(machotest::rawCmd(0x26, {uint32_t(fsAt), uint32_t(functionStarts.size())}));
    cmds.insert(cmds.end(), extra.begin(), extra.end());
    Bytes b = machotest::synthImage(cmds, size, cputype);
    for (size_t i = 0; i < words.size(); ++i) machotest::putLE32(b, 0x1000 + 4 * i, words[i]);
    std::copy(functionStarts.begin(), functionStarts.end(), b.begin() + long(fsAt));
    return b;
}

QStringList field(const QVariantList& items, const char* key) {
    QStringList out;
    for (const QVariant& v : items) out << v.toMap().value(key).toString();
    return out;
}

}  // namespace

TEST(BinaryParse, ArgumentChecks) {
    const Bytes b = sample();
    const QString good = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::vector<std::pair<QVariantMap, QString>> cases = {
        {{{"Offset", 1}}, "存在未知分析参数"},
        {{{"action", "nope"}}, "分析操作无效"},
        {{{"action", 3}}, "分析操作无效"},
        {{{"offset", true}}, "分页与切片参数必须为非负整数"},
        {{{"offset", 1.5}}, "分页与切片参数必须为非负整数"},
        {{{"offset", -1}}, "分页与切片参数必须为非负整数"},
        {{{"slice", 4294967296.0}}, "分页与切片参数必须为非负整数"},
        {{{"byte_count", "3"}}, "分页与切片参数必须为非负整数"},
        {{{"limit", 0}}, "每页数量应为 1–200"},
        {{{"limit", 201}}, "每页数量应为 1–200"},
        {{{"query", QString(201, 'a')}}, "查询或地址参数无效"},
        {{{"address", 12}}, "查询或地址参数无效"},
        {{{"binary_id", "x"}}, "二进制标识无效"},
        {{{"action", "headers"}}, "未知二进制分析操作"},
        {{{"binary_id", good}, {"limit", 200}, {"offset", 4294967295.0}, {"query", QString(200, 'a')}}, ""},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(errorOf(b, args), want) << args.keys().join(",").toStdString();
    fw::Error e;
    EXPECT_FALSE(HVAIBinaryParse(qb(b), QVariant(QVariantList{}), &e));
    EXPECT_EQ(e.message, "分析参数应为字典");
    EXPECT_FALSE(holvane::binary::Validate(QVariant("x"), nullptr));
}

TEST(BinaryParse, InputSizeAndSlices) {
    const Bytes thin = sample();
    EXPECT_EQ(errorOf({}, {}), "二进制分析支持 64 MB 内文件");
    Bytes big = codeImage({kRet});
    big.resize(67108864);
    EXPECT_EQ(errorOf(big, {}), "");
    big.push_back(0);
    EXPECT_EQ(errorOf(big, {}), "二进制分析支持 64 MB 内文件");

    Bytes x86 = codeImage({kRet}, {}, {}, 0x01000007);
    Bytes archive(64, 0);
    std::memcpy(archive.data(), "!<arch>\n", 8);
    Bytes fat = machotest::makeFat({{0x01000007, 3, x86}, {0x0100000C, 0, thin}});
    Bytes fatInTable = fat;
    machotest::putBE32(fatInTable, 8 + 8, 16);  // first slice's offset inside the table
    Bytes fatTiny = fat;
    machotest::putBE32(fatTiny, 8 + 12, 31);
    Bytes fat33 = fat;
    machotest::putBE32(fat33, 4, 33);
    Bytes magic32(64, 0);
    machotest::putLE32(magic32, 0, 0xFEEDFACE);
    const std::vector<std::tuple<const char*, Bytes, QVariantMap, QString>> cases = {
        {"thin slice 1", thin, {{"slice", 1}}, "切片编号超出范围"},
        {"three bytes", Bytes{1, 2, 3}, {}, "Mach-O 头过短"},
        {"32-bit", magic32, {}, "支持 little-endian Mach-O 64 与 big-endian FAT/FAT64 容器"},
        {"fat header cut", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0}, {}, "FAT 头损坏"},
        {"fat no entries", machotest::makeFat({}), {}, "FAT 切片表损坏或切片编号无效"},
        {"fat 33 entries", fat33, {}, "FAT 切片表损坏或切片编号无效"},
        {"slice = nfat_arch", fat, {{"slice", 2}}, "FAT 切片表损坏或切片编号无效"},
        {"static archive", machotest::makeFat({{0x0100000C, 0, archive}}), {}, "切片不是受支持的 Mach-O 64（静态归档不作为动态库解析）"},
        {"offset in table", fatInTable, {}, "FAT 切片范围无效"},
        {"size below 32", fatTiny, {}, "FAT 切片范围无效"},
        {"fat x86 slice", fat, {{"slice", 0}}, ""},
        {"fat arm64 slice", fat, {{"slice", 1}}, ""},
        {"fat64", machotest::makeFat({{0x0100000C, 0, thin}}, true), {}, ""},
    };
    for (const auto& [name, bytes, args, want] : cases) EXPECT_EQ(errorOf(bytes, args), want) << name;
    auto o = parse(fat, {{"slice", 1}});
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->value("slice").toLongLong(), 1);
    EXPECT_EQ(o.result->value("bytes").toULongLong(), thin.size());
    EXPECT_EQ(parse(fat, {{"slice", 0}}).result->value("cpu").toString(), "cpu-16777223");
}

TEST(BinaryParse, OverviewOfARealDylib) {
    const Bytes b = sample();
    auto o = parse(b, {});
    ASSERT_TRUE(o.result) << o.error.toStdString();
    const QVariantMap& r = *o.result;
    const std::string otool = machotest::run("llvm-otool-14 -l " + machotest::pathOf(b, "overview.dylib"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(otool, m, std::regex(R"(uuid ([0-9A-F-]{36}))")));
    EXPECT_EQ(r.value("uuid").toString().toStdString(), m[1].str());
    EXPECT_EQ(r.value("cpu").toString(), "arm64");
    EXPECT_EQ(r.value("fileType").toLongLong(), 6);
    EXPECT_EQ(r.value("installName").toString(), "@rpath/Test.dylib");
    EXPECT_EQ(r.value("dependencies").toStringList(), QStringList{"/usr/lib/libobjc.A.dylib"});
    EXPECT_EQ(r.value("encrypted").typeId(), QMetaType::LongLong);
    EXPECT_EQ(r.value("encrypted").toLongLong(), 0);
    const QVariantList sections = r.value("sections").toList();
    size_t count = 0;
    for (size_t at = 0; (at = otool.find("sectname ", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(size_t(sections.size()), count);
    const QVariantMap text = sections[0].toMap();
    EXPECT_EQ(text.value("name").toString(), "__text");
    EXPECT_EQ(text.value("executable").typeId(), QMetaType::LongLong);
    EXPECT_EQ(text.value("executable").toLongLong(), 1);
    EXPECT_EQ(text.value("zeroFill").typeId(), QMetaType::Bool);
    EXPECT_EQ(field(sections, "name").filter("__cstring").size(), 1);
}

TEST(BinaryParse, LoadCommandFaults) {
    Bytes mismatch = codeImage({kRet});
    machotest::putLE32(mismatch, 20, machotest::getLE32(mismatch, 20) + 8);
    Bytes overlap = machotest::synthImage(
        {machotest::segmentCmd("__DATA", 0x1000, 0x2000, 0, 0x2000,
                               {{"__a", "__DATA", 0x1000, 0x1800, 0, 0}, {"__b", "__DATA", 0x2800, 0x1800, 0x800, 0}})},
        0x2000);
    Bytes zeroFill = machotest::synthImage(
        {machotest::segmentCmd("__DATA", 0x1000, 0x2000, 0, 0x2000, {{"__bss", "__DATA", 0x1000, 0x7FFFFFFFFFFF, 0, 1}})},
        0x2000);
    Bytes outside = machotest::synthImage(
        {machotest::segmentCmd("__DATA", 0x1000, 0x2000, 0, 0x2000, {{"__a", "__DATA", 0x1000, 0x100, 0x1FF0, 0}})}, 0x2000);
    Bytes wrapAddr = machotest::synthImage(
        {machotest::segmentCmd("__DATA", 0, 0, 0, 0, {{"__a", "__DATA", 0xFFFFFFFFFFFFFFF0, 0x20, 0, 1}})}, 0x400);
    Bytes rpath = machotest::synthImage({machotest::rawCmd(0x8000001C, {16, 0})}, 0x100);
    Bytes dylib = machotest::synthImage({machotest::rawCmd(0x0C, {24, 0, 0, 0, 0x41414141, 0x41414141})}, 0x100);
    Bytes crypt1 = codeImage({kRet}, {}, {machotest::rawCmd(0x2C, {0x1000, 4, 1, 0})});
    Bytes crypt0 = codeImage({kRet}, {}, {machotest::rawCmd(0x2C, {0x1000, 4, 0, 0})});
    Bytes cryptOut = codeImage({kRet}, {}, {machotest::rawCmd(0x2C, {0x1000, 0x100000, 0, 0})});
    Bytes cryptShort = codeImage({kRet}, {}, {machotest::rawCmd(0x2C, {0x1000, 4})});
    Bytes oddSize = codeImage({kRet}, {}, {machotest::rawCmd(0x1B, {1, 2, 3})});
    const std::vector<std::pair<Bytes, QString>> cases = {
        {mismatch, "加载命令数量和大小不一致"},
        {overlap, "节数据重叠或总扫描范围超限"},
        {zeroFill, ""},
        {outside, "节数据越界"},
        {wrapAddr, "节虚拟地址溢出"},
        {rpath, "路径字符串越界"},
        {dylib, ""},
        {crypt1, ""},
        {crypt0, ""},
        {cryptOut, "加密范围越界"},
        {cryptShort, "加密命令截断"},
        {oddSize, "加载命令长度无效"},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errorOf(cases[i].first, {}), cases[i].second) << i;
    // a header that states more room than its commands use
    Bytes extraRoom = codeImage({kRet});
    machotest::putLE32(extraRoom, 20, machotest::getLE32(extraRoom, 20) + 16);
    machotest::putLE32(extraRoom, 16, 1);
    EXPECT_EQ(errorOf(extraRoom, {}), "加载命令数量和大小不一致");
    EXPECT_EQ(parse(dylib, {}).result->value("dependencies").toStringList(), QStringList{""});
    auto enc = parse(crypt1, {});
    EXPECT_EQ(enc.result->value("encrypted").toLongLong(), 1);
    EXPECT_EQ(enc.result->value("encryptionRanges").toList().size(), 1);
    EXPECT_EQ(parse(crypt0, {}).result->value("encrypted").toLongLong(), 0);
}

TEST(BinaryParse, SymbolPaging) {
    std::string source;
    for (int i = 0; i < 250; ++i) source += "void fw_paged_" + std::to_string(1000 + i) + "(void) {}\n";
    source += "extern void objc_msgSend(void); void fw_call(void) { objc_msgSend(); }\n";
    const Bytes b = machotest::buildDylib(source, "arm64", "-x c");
    auto page = [&](int offset) {
        return parse(b, {{"action", "symbols"}, {"query", "FW_PAGED"}, {"limit", 100}, {"offset", offset}}).result.value();
    };
    QVariantMap first = page(0);
    EXPECT_EQ(first.value("items").toList().size(), 100);
    EXPECT_EQ(first.value("hasMore"), QVariant(true));
    EXPECT_EQ(first.value("next_offset").toLongLong(), 100);
    QVariantMap last = page(200);
    EXPECT_EQ(last.value("items").toList().size(), 50);
    EXPECT_EQ(last.value("hasMore"), QVariant(false));
    EXPECT_TRUE(last.value("next_offset").isNull());
    auto objc = parse(b, {{"action", "symbols"}, {"query", "OBJC"}}).result.value();
    const QVariantList items = objc.value("items").toList();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].toMap().value("name").toString(), "_objc_msgSend");
    EXPECT_EQ(items[0].toMap().value("type").toString(), "undefined");
    EXPECT_EQ(items[0].toMap().value("external").toLongLong(), 1);

    auto none = parse(codeImage({kRet}), {{"action", "symbols"}}).result.value();
    EXPECT_TRUE(none.value("items").toList().isEmpty());
    EXPECT_TRUE(none.value("next_offset").isNull());
    EXPECT_EQ(none.value("hasMore"), QVariant(false));
}

TEST(BinaryParse, StringRuns) {
    Bytes data(0x300, 0);
    auto put = [&](size_t at, const std::string& s) { std::memcpy(data.data() + at, s.data(), s.size()); };
    put(0x00, "abc");
    put(0x10, "abcd");
    put(0x20, std::string(600, 'x'));
    const size_t size = 0x2000;
    Bytes b = machotest::synthImage(
        {machotest::segmentCmd("__TEXT", 0x1000, size, 0, size,
                               {{"__text", "__TEXT", 0x1400, 0x20, 0x400, 0x80000400}}, 5),
         machotest::segmentCmd("__DATA", 0x3000, size, 0, size, {{"__cstr", "__DATA", 0x3800, 0x300, 0x800, 0}})},
        size);
    std::copy(data.begin(), data.end(), b.begin() + 0x800);
    std::memcpy(b.data() + 0x400, "hidden in code", 14);
    auto r = parse(b, {{"action", "strings"}}).result.value();
    const QVariantList items = r.value("items").toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toMap().value("text").toString(), "abcd");
    EXPECT_EQ(items[0].toMap().value("fileOffset").toLongLong(), 0x810);
    EXPECT_EQ(items[0].toMap().value("address").toString(), "0x3810");
    EXPECT_EQ(items[0].toMap().value("section").toString(), "__cstr");
    EXPECT_EQ(items[0].toMap().value("truncated").toLongLong(), 0);
    EXPECT_EQ(items[1].toMap().value("text").toString().size(), 512);
    EXPECT_EQ(items[1].toMap().value("truncated").toLongLong(), 1);

    Bytes enc = b;
    auto withCrypt = machotest::synthImage(
        {machotest::segmentCmd("__TEXT", 0x1000, size, 0, size, {{"__text", "__TEXT", 0x1400, 0x20, 0x400, 0x80000400}}, 5),
         machotest::segmentCmd("__DATA", 0x3000, size, 0, size, {{"__cstr", "__DATA", 0x3800, 0x300, 0x800, 0}}),
         machotest::rawCmd(0x2C, {0x812, 1, 1, 0})},
        size);
    std::copy(b.begin() + 0x400, b.end(), withCrypt.begin() + 0x400);
    auto rc = parse(withCrypt, {{"action", "strings"}}).result.value();
    EXPECT_EQ(rc.value("items").toList().size(), 1);  // the run touching the encrypted byte is dropped
}

TEST(BinaryParse, FunctionEntries) {
    const Bytes b = sample();
    auto r = parse(b, {{"action", "functions"}, {"limit", 200}});
    ASSERT_TRUE(r.result) << r.error.toStdString();
    const std::string fs = machotest::run("llvm-objdump-14 --macho --function-starts " + machotest::pathOf(b, "fs.dylib"));
    QStringList want;
    std::regex hexLine(R"(^0*([0-9a-f]+)$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(fs.begin(), fs.end(), hexLine); it != std::sregex_iterator(); ++it)
        want << QString::fromStdString("0x" + (*it)[1].str());
    const QVariantList items = r.result->value("items").toList();
    EXPECT_EQ(field(items, "address"), want);
    EXPECT_EQ(r.result->value("totalEntries").toLongLong(), want.size());
    EXPECT_EQ(items[0].toMap().value("name").toString(), "+[Foo sharedFoo]");
    EXPECT_EQ(items[0].toMap().value("source").toString(), "symbol");
    EXPECT_TRUE(items.last().toMap().value("nextEntry").isNull());
    EXPECT_EQ(items[0].toMap().value("nextEntry").toString(), want[1]);

    // entries known only from LC_FUNCTION_STARTS; misaligned ones are skipped
    std::vector<uint32_t> code(16, kNop);
    auto only = parse(codeImage(code, {0x80, 0x20, 0x02, 0x06, 0x00}), {{"action", "functions"}}).result.value();
    EXPECT_EQ(field(only.value("items").toList(), "name"), (QStringList{"sub_100001000", "sub_100001008"}));
    EXPECT_EQ(field(only.value("items").toList(), "source"), (QStringList{"LC_FUNCTION_STARTS", "LC_FUNCTION_STARTS"}));
    auto none = parse(codeImage(code), {{"action", "functions"}}).result.value();
    EXPECT_EQ(none.value("totalEntries").toLongLong(), 0);

    const std::vector<std::pair<Bytes, QString>> faults = {
        {{0x80, 0x80}, "函数起点 ULEB 截断"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "函数起点 ULEB 溢出"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "函数地址溢出"},
    };
    for (const auto& [bytes, want2] : faults) EXPECT_EQ(errorOf(codeImage(code, bytes), {{"action", "functions"}}), want2);
    EXPECT_EQ(errorOf(codeImage(code, {}, {}, 0x01000007), {{"action", "functions"}}), "控制流分析仅支持 ARM64 / arm64e");
}

TEST(BinaryParse, BranchFacts) {
    struct Case {
        uint32_t word;
        uint64_t at;
        const char* kind;
        const char* target;
        bool fallthrough;
    };
    const std::vector<Case> cases = {
        {0x5400008C, 0x1000, "conditional", "0x1010", true},       // b.gt +4 instructions
        {0xB4000048, 0x2000, "compare_branch", "0x2008", true},    // cbz x8, +2
        {0x97FFFFFF, 0x1000, "call", "0xffc", true},               // bl -1
        {0x14000002, 0x1000, "jump", "0x1008", false},             // b +2
        {0x36000060, 0x1000, "test_branch", "0x100c", true},       // tbz w0, #0, +3
        {0xD65F03C0, 0, "return", nullptr, false},                 // ret
        {0xD65F0BFF, 0, "return", nullptr, false},                 // retaa
        {0xD61F0200, 0, "indirect_jump", nullptr, false},          // br x16
        {0xD63F0100, 0, "indirect_call", nullptr, true},           // blr x8
    };
    for (const Case& c : cases) {
        auto f = Branch(c.word, c.at);
        ASSERT_TRUE(f) << std::hex << c.word;
        EXPECT_EQ(f->value("branchKind").toString(), c.kind);
        EXPECT_EQ(f->value("fallthrough"), QVariant(c.fallthrough));
        EXPECT_EQ(f->value("branchTarget").toString(), c.target ? QString(c.target) : QString());
        EXPECT_EQ(f->contains("branchTarget"), c.target != nullptr);
    }
    EXPECT_FALSE(Branch(0xD71F081F, 0));  // braa x0, sp
    EXPECT_FALSE(Branch(kNop, 0));
}

TEST(BinaryParse, Disassembly) {
    std::vector<uint32_t> code(100, kNop);
    code[1] = kRet;
    code[3] = 0xFFFFFFFF;
    const Bytes b = codeImage(code);
    auto r = parse(b, {{"action", "disassemble"}});
    ASSERT_TRUE(r.result) << r.error.toStdString();
    const QVariantList items = r.result->value("items").toList();
    ASSERT_EQ(items.size(), 80);
    EXPECT_EQ(r.result->value("next_offset").toLongLong(), 80);
    EXPECT_EQ(r.result->value("engine").toString(), "LLVM MC");
    EXPECT_EQ(items[0].toMap().value("instruction").toString(), "nop");
    EXPECT_EQ(items[1].toMap().value("instruction").toString(), "ret");
    EXPECT_EQ(items[1].toMap().value("branchKind").toString(), "return");
    EXPECT_EQ(items[3].toMap().value("instruction").toString(), ".word 0xffffffff");
    EXPECT_EQ(items[1].toMap().value("address").toString(), "0x100001004");
    EXPECT_EQ(items[1].toMap().value("fileOffset").toLongLong(), 0x1004);

    const std::vector<std::pair<QVariantMap, QString>> errors = {
        {{{"action", "disassemble"}, {"address", "0x100001002"}}, "地址/分页超出指令边界"},
        {{{"action", "disassemble"}, {"address", "0x100001000"}, {"offset", 101}}, "地址/分页超出指令边界"},
        {{{"action", "disassemble"}, {"address", QString(19, '1')}}, "地址请使用十六进制字符串"},
        {{{"action", "disassemble"}, {"address", "0x80g0"}}, "地址格式无效"},
        {{{"action", "disassemble"}, {"address", "0x5000"}}, "没有可反汇编的指令节或地址不在指令节内"},
    };
    for (const auto& [args, want] : errors) EXPECT_EQ(errorOf(b, args), want);
    auto end = parse(b, {{"action", "disassemble"}, {"address", " 100001000 "}, {"offset", 100}}).result.value();
    EXPECT_TRUE(end.value("items").toList().isEmpty());
    EXPECT_EQ(end.value("hasMore"), QVariant(false));
    EXPECT_TRUE(end.value("next_offset").isNull());
    EXPECT_EQ(errorOf(codeImage(code, {}, {}, 0x01000007), {{"action", "disassemble"}}), "反汇编仅支持 ARM64 / arm64e");

    // the text matches llvm-objdump's for the real dylib's first instruction
    const Bytes real = sample();
    auto first = parse(real, {{"action", "disassemble"}, {"limit", 1}}).result.value();
    const QString ours = first.value("items").toList()[0].toMap().value("instruction").toString();
    const std::string objdump = machotest::run("llvm-objdump-14 -d --no-show-raw-insn " + machotest::pathOf(real, "dis.dylib"));
    EXPECT_NE(QString::fromStdString(objdump).simplified().indexOf(ours.simplified()), -1) << ours.toStdString();
}

TEST(BinaryParse, BranchScanWindows) {
    const Bytes quiet = codeImage(std::vector<uint32_t>(10000, kNop));
    auto r = parse(quiet, {{"action", "branches"}}).result.value();
    EXPECT_TRUE(r.value("items").toList().isEmpty());
    EXPECT_EQ(r.value("hasMore"), QVariant(true));
    EXPECT_EQ(r.value("next_offset").toLongLong(), 4096);

    // a page filled by branches ends after the instruction that filled it
    std::vector<uint32_t> code(20, kNop);
    code[2] = kRet;
    code[5] = kRet;
    auto two = parse(codeImage(code), {{"action", "branches"}, {"limit", 1}}).result.value();
    EXPECT_EQ(field(two.value("items").toList(), "address"), QStringList{"0x100001008"});
    EXPECT_EQ(two.value("next_offset").toLongLong(), 3);
}

TEST(BinaryParse, CandidateControlFlow) {
    // b.eq +3; nop; nop; ret; nop  (a function start at the first word)
    std::vector<uint32_t> code = {0x54000060, kNop, kNop, kRet, kNop};
    auto r = parse(codeImage(code), {{"action", "cfg"}, {"address", "0x100001000"}});
    ASSERT_TRUE(r.result) << r.error.toStdString();
    EXPECT_EQ(field(r.result->value("blocks").toList(), "start"),
              (QStringList{"0x100001000", "0x100001004", "0x10000100c", "0x100001010"}));
    const QVariantList edges = r.result->value("edges").toList();
    ASSERT_EQ(edges.size(), 2);
    EXPECT_EQ(edges[0].toMap().value("to").toString(), "0x10000100c");
    EXPECT_EQ(edges[0].toMap().value("internal"), QVariant(qint64(1)));
    EXPECT_EQ(edges[1].toMap().value("kind").toString(), "fallthrough");
    EXPECT_EQ(edges[1].toMap().value("internal"), QVariant(true));
    EXPECT_EQ(r.result->value("truncated").toLongLong(), 0);

    auto longFn = parse(codeImage(std::vector<uint32_t>(5000, kNop)), {{"action", "cfg"}, {"address", "0x100001000"}}).result.value();
    EXPECT_EQ(longFn.value("truncated").toLongLong(), 1);
    EXPECT_EQ(longFn.value("scanEnd").toString(), "0x100005000");

    EXPECT_EQ(errorOf(codeImage(code), {{"action", "cfg"}, {"address", "0x100001002"}}),
              "请指定对齐的十六进制 address，先从 functions 或 disassemble 获取");
    EXPECT_EQ(errorOf(codeImage(code), {{"action", "cfg"}}), "请指定对齐的十六进制 address，先从 functions 或 disassemble 获取");
    EXPECT_EQ(errorOf(codeImage(code), {{"action", "cfg"}, {"address", "0x4000"}}), "地址不在指令节内");
    EXPECT_EQ(errorOf(codeImage(code), {{"action", "cfg"}, {"address", "0x100001000"}, {"offset", 5}}), "指令分页已超出扫描范围");
}

TEST(BinaryParse, CrossReferences) {
    // two calls to 0x100001000 at words 4 and 6
    std::vector<uint32_t> code(8, kNop);
    code[0] = kRet;
    code[4] = 0x97FFFFFC;  // bl -4
    code[6] = 0x97FFFFFA;  // bl -6
    auto r = parse(codeImage(code), {{"action", "xrefs"}, {"address", "0x100001000"}, {"limit", 1}}).result.value();
    EXPECT_EQ(field(r.value("items").toList(), "address"), QStringList{"0x100001010"});
    EXPECT_EQ(r.value("hasMore"), QVariant(qint64(1)));
    EXPECT_EQ(r.value("next_offset").toLongLong(), 6);
    auto rest = parse(codeImage(code), {{"action", "xrefs"}, {"address", "0x100001000"}, {"offset", 6}}).result.value();
    EXPECT_EQ(field(rest.value("items").toList(), "address"), QStringList{"0x100001018"});
    EXPECT_EQ(rest.value("hasMore"), QVariant(qint64(0)));
    EXPECT_TRUE(rest.value("next_offset").isNull());

    // an encrypted instruction stops the scan with an error
    Bytes enc = codeImage(code, {}, {machotest::rawCmd(0x2C, {0x1008, 4, 1, 0})});
    EXPECT_EQ(errorOf(enc, {{"action", "xrefs"}, {"address", "0x100001000"}}), "指令范围加密，需提供可读取副本");
    EXPECT_EQ(errorOf(enc, {{"action", "disassemble"}}), "所选指令范围已加密，请提供已解密副本");
}

TEST(BinaryParse, DamagedImagesNeverCrash) {
    const Bytes base = sample();
    std::mt19937 rng(5);
    const QStringList actions = {"overview", "symbols", "strings", "functions", "branches", "cfg", "xrefs"};
    for (int round = 0; round < 150; ++round) {
        Bytes b = base;
        for (int k = 0; k < 6; ++k) b[rng() % std::min<size_t>(b.size(), round % 2 ? b.size() : 0x600)] = uint8_t(rng());
        for (const QString& a : actions) {
            QVariantMap args{{"action", a}};
            if (a == "cfg" || a == "xrefs") args.insert("address", "0x4000");
            fw::Error e;
            (void)HVAIBinaryParse(qb(b), args, &e);
        }
    }
}
