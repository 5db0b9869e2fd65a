// The obfuscation scan and the decode action over synthetic arm64 images.
#include "App/MachO/HVAIBinaryParse.h"

#include "TestImages.h"

#include <QRandomGenerator>

using machotest::Bytes;

namespace {

// Complete arm64 instruction words; image() stores them little-endian in __text.
constexpr uint32_t kNop = 0xD503201F, kRet = 0xD65F03C0, kBeq = 0x54000040, kBr = 0xD61F0200, kBlr = 0xD63F0100;

QByteArray qb(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())); }

// __TEXT,__text holding words at file 0x1000, and a __DATA,__const section
// holding data at file 0x1000 + code size (zero fill when zeroFill).
Bytes image(const std::vector<uint32_t>& words, const Bytes& data = {}, bool zeroFill = false, bool encrypted = false,
            uint64_t dataSize = 0) {
    // Rounds the code size up to 16 bytes: 65 words take 0x104 bytes, so the data starts at
    // 0x1110. One word and four words both put it at 0x1010.
    const size_t code = words.size() * 4, dataAt = 0x1000 + ((code + 0xF) & ~size_t(0xF));
    if (!dataSize) dataSize = data.size();
    const size_t size = dataAt + (zeroFill ? 0 : dataSize) + 0x10;
    std::vector<Bytes> cmds = {
        machotest::segmentCmd("__TEXT", 0x100000000, size, 0, size,
                              {{"__text", "__TEXT", 0x100001000, code, 0x1000, 0x80000400}}, 5),
        machotest::segmentCmd("__DATA", 0x100100000, dataSize, zeroFill ? 0 : dataAt, zeroFill ? 0 : dataSize,
                              {{"__const", "__DATA", 0x100100000, dataSize, zeroFill ? 0u : uint32_t(dataAt), zeroFill ? 1u : 0u}})};
    // Marks exactly the code bytes as encrypted; the data section stays outside the range.
    if (encrypted) cmds.push_back(machotest::rawCmd(0x2C, {0x1000, uint32_t(code), 1, 0}));
    Bytes b = machotest::synthImage(cmds, size);
    for (size_t i = 0; i < words.size(); ++i) machotest::putLE32(b, 0x1000 + 4 * i, words[i]);
    if (!zeroFill) std::copy(data.begin(), data.end(), b.begin() + long(dataAt));
    return b;
}

// Conditional branches come first, then the extra words, then NOPs up to the total: code(200, 8,
// {kBr, kBr}) ends in 190 NOPs. Nothing is cut if the first two already exceed the total.
std::vector<uint32_t> code(int instructions, int conditional, std::vector<uint32_t> extra = {}) {
    std::vector<uint32_t> w(size_t(conditional), kBeq);
    w.insert(w.end(), extra.begin(), extra.end());
    while (int(w.size()) < instructions) w.push_back(kNop);
    return w;
}

Bytes random(size_t n) {
    Bytes b(n);
    // The fixed seed gives the same bytes on each run, so the measured entropy does not vary.
    QRandomGenerator gen(7);
    for (auto& x : b) x = uint8_t(gen.generate());
    return b;
}

// Without an error pointer a refusal fails the test. With one, the refusal's message is stored,
// and a success leaves it empty, so the caller has to check the text.
QVariantMap run(const Bytes& b, QVariantMap args, QString* error = nullptr) {
    fw::Error e;
    const auto r = HVAIBinaryParse(qb(b), args, &e);
    if (error) *error = r ? QString() : e.message;
    EXPECT_TRUE(r || error) << e.message.toStdString();
    return r.value_or(QVariantMap());
}

QStringList kinds(const QVariantMap& report) {
    QStringList out;
    for (const QVariant& f : report.value("findings").toList()) out << f.toMap().value("kind").toString();
    return out;
}

}  // namespace

TEST(ObfuscationScan, FindingsFollowTheirThresholds) {
    const QVariantMap scan{{"action", "obfuscation_scan"}};
    struct Case {
        const char* name;
        Bytes image;
        QStringList kinds;
        QString confidence;
    };
    // 1024 bytes hold each value four times, which gives the full 8 bits per byte although the
    // bytes simply count upward: frequency matters, not order.
    Bytes evenly(256 * 4);
    for (size_t i = 0; i < evenly.size(); ++i) evenly[i] = uint8_t(i);
    // Rows sit on both sides of each limit. 20 branches in 64 instructions are ignored as too
    // little code, 13 in 65 are exactly 20% and reported, and 18 in 100 are not. The dispatcher
    // rows have only 4% conditional branches, so branch density stays silent there. The encrypted
    // row would trigger both findings if its words were counted.
    const std::vector<Case> cases = {
        {"plain", image({kNop, kNop, kRet}, Bytes(300, 'a')), {}, "none"},
        {"64 with 20 conditional", image(code(64, 20)), {}, "none"},
        {"65 with 13 conditional", image(code(65, 13)), {"branch_density"}, "heuristic"},
        {"100 with 18 conditional", image(code(100, 18)), {}, "none"},
        {"two BR, eight B.cond", image(code(200, 8, {kBr, kBr})), {"dispatcher_like_control_flow"}, "heuristic"},
        {"BR and BLR count as two", image(code(200, 8, {kBr, kBlr})), {"dispatcher_like_control_flow"}, "heuristic"},
        {"encrypted code is not counted", image(code(65, 30, {kBr, kBr}), {}, false, true), {"image_encryption"}, "confirmed"},
        {"random data", image({kRet}, random(4096)), {"high_entropy_data"}, "heuristic"},
        {"255 random bytes are not measured", image({kRet}, random(255)), {}, "none"},
        {"every byte value equally often", image({kRet}, evenly), {"high_entropy_data"}, "heuristic"},
        {"zero fill is never measured", image({kRet}, {}, true, false, 1 << 20), {}, "none"},
    };
    for (const Case& c : cases) {
        const QVariantMap r = run(c.image, scan);
        EXPECT_EQ(kinds(r), c.kinds) << c.name;
        EXPECT_EQ(r.value("confidence").toString(), c.confidence) << c.name;
        // QVariantMap keeps its keys sorted, so the expected list is alphabetical; a missing or
        // additional metric fails.
        EXPECT_EQ(r.value("metrics").toMap().keys(), QStringList({"conditionalBranches", "indirectTransfers", "instructions", "returns"}));
        EXPECT_TRUE(r.value("note").toString().startsWith("只读启发式证据扫描")) << c.name;
    }
    // Rows are picked by position, 6 for the encrypted image and 0 for the plain one, so a row
    // inserted above them shifts these checks.
    const QVariantMap encrypted = run(cases[6].image, scan);
    EXPECT_EQ(encrypted.value("metrics").toMap().value("instructions").toLongLong(), 0);
    EXPECT_EQ(encrypted.value("findings").toList()[0].toMap().value("evidence").toList().size(), 1);
    const QVariantMap plain = run(cases[0].image, scan).value("metrics").toMap();
    EXPECT_EQ(plain.value("instructions").toLongLong(), 3);
    EXPECT_EQ(plain.value("returns").toLongLong(), 1);

    // A 2 MiB random section is measured on its first MiB.
    const QVariantMap big = run(image({kRet}, random(2 << 20)), scan);
    ASSERT_EQ(kinds(big), QStringList{"high_entropy_data"});
    // Evidence is a single map for this finding, whereas image_encryption carries a list.
    const QVariantMap evidence = big.value("findings").toList()[0].toMap().value("evidence").toMap();
    EXPECT_EQ(evidence.value("bytes").toLongLong(), 1048576);
    EXPECT_EQ(evidence.value("section").toString(), "__const");
    EXPECT_GT(evidence.value("entropy").toDouble(), 7.9);
}

TEST(ObfuscationScan, EntropyBounds) {
    using holvane::binary::Entropy;
    Bytes same(512, 'z'), evenly(512);
    for (size_t i = 0; i < evenly.size(); ++i) evenly[i] = uint8_t(i);
    EXPECT_EQ(Entropy({same.data(), same.size()}, 0, 512), 0);
    // Each value occurs twice in 512 bytes, a probability of 1/256, and log2(256) is 8.
    EXPECT_DOUBLE_EQ(Entropy({evenly.data(), evenly.size()}, 0, 512), 8);
    // Offset 1 plus 512 bytes ends at 513, one past the buffer. The result is 0; the range is not
    // shortened to fit.
    EXPECT_EQ(Entropy({evenly.data(), evenly.size()}, 1, 512), 0);  // not inside
    EXPECT_EQ(Entropy({evenly.data(), evenly.size()}, 0, 0), 0);
}

TEST(DecodeAction, TransformsAndRefusals) {
    const QString b64 = "SGVsbG8s\nIHdvcmxkIQ==";
    Bytes data;
    // Returns the file offset the text will have in the image. The base 0x1010 holds only while
    // the images below have one to four code words.
    auto at = [&](const QByteArray& text) {
        const uint64_t offset = 0x1010 + data.size();
        data.insert(data.end(), text.begin(), text.end());
        return offset;
    };
    const uint64_t b64At = at(b64.toLatin1()), nulAt = b64At;  // the NUL follows the text
    // Given as a counted array, because a string literal would end at the NUL and add nothing.
    at(QByteArray(1, '\0'));
    const uint64_t hexAt = at("0x41 0x42"), oddAt = at("414"), badAt = at("4g"), binAt = at("\xff\xfe\x80\x01");
    // 6144 bytes encode to 8192 characters, exactly the largest byte_count accepted. The result
    // then reports its full size but shows 8192 hex digits, which is 4096 bytes, and sets
    // truncated.
    const QByteArray big = QByteArray(6144, 'x').toBase64();
    const uint64_t bigAt = at(big);
    const Bytes b = image({kRet, kRet, kRet, kRet}, data);
    const Bytes enc = image({kRet, kRet, kRet, kRet}, data, false, true);
    auto args = [](const char* encoding, uint64_t offset, qint64 count, QVariantMap more = {}) {
        QVariantMap a{{"action", "decode"}, {"encoding", encoding}, {"file_offset", qint64(offset)}, {"byte_count", count}};
        for (auto it = more.begin(); it != more.end(); ++it) a[it.key()] = it.value();
        return a;
    };

    QVariantMap r = run(b, args("base64", b64At, b64.size()));
    EXPECT_EQ(r.value("text").toString(), "Hello, world!");
    EXPECT_EQ(r.value("decodedBytes").toLongLong(), 13);
    EXPECT_EQ(r.value("truncated").toLongLong(), 0);
    r = run(b, args("base64", bigAt, big.size()));
    EXPECT_EQ(r.value("decodedBytes").toLongLong(), 6144);
    EXPECT_EQ(r.value("hex").toString().size(), 8192);
    EXPECT_EQ(r.value("truncated").toLongLong(), 1);
    // The nine characters are "0x41 0x42"; prefixes and the space are dropped before pairing,
    // leaving 41 42.
    r = run(b, args("hex", hexAt, 9));
    EXPECT_EQ(r.value("hex").toString(), "4142");
    EXPECT_EQ(r.value("text").toString(), "AB");
    r = run(b, args("xor", hexAt, 4, {{"key_hex", "ff"}}));
    EXPECT_EQ(r.value("hex").toString(), "cf87cbce");  // "0x41" complemented
    EXPECT_EQ(r.value("text").toString(), "");     // not UTF-8
    // The key bytes 01 02 repeat over 30 78 34 31, giving 31 7a 35 33.
    r = run(b, args("xor", hexAt, 4, {{"key_hex", "0x01 02"}}));
    EXPECT_EQ(r.value("hex").toString(), "317a3533");

    const QString keyHint = "请核对已知 XOR 密钥；使用成对十六进制字节，如 00 或 0x00，勿填写普通文本或猜测密钥。";
    const QString range = "解码需指定切片内 file_offset 和 1–8192 字节 byte_count";
    struct Refusal {
        const char* name;
        const Bytes* image;
        QVariantMap args;
        QString message;  // prefix
    };
    QVariantMap noCount = args("base64", b64At, 1);
    noCount.remove("byte_count");
    // Each row breaks one rule, except the encrypted one, whose unknown encoding shows that the
    // encryption check comes first. The image is 12,360 bytes long, so 8193 bytes from offset 0
    // fit and only the count is wrong. Key errors name key_hex and end with the hint; errors in
    // the data name the selected range.
    const std::vector<Refusal> refusals = {
        {"no byte_count", &b, noCount, range},
        {"8193 bytes", &b, args("base64", 0, 8193), range},
        {"past the end", &b, args("hex", b.size() - 2, 4), range},
        {"encrypted range, any encoding", &enc, args("nonsense", 0x1000, 8), "所选范围属于映像加密区域，不适用此编码解码工具"},
        {"unknown encoding", &b, args("rot13", b64At, 4), "encoding 请选择 base64、hex 或 xor；XOR 需给出已知 key_hex"},
        {"base64 with its NUL", &b, args("base64", nulAt, b64.size() + 1), "file_offset/byte_count 所选内容不符合 Base64"},
        {"unpaired hex", &b, args("hex", oddAt, 3), "file_offset/byte_count 所选内容 的十六进制字节未成对。"},
        {"non-hex at 2", &b, args("hex", badAt, 2), "file_offset/byte_count 所选内容 在规范化后第 2 个字符出现非十六进制内容。"},
        {"not ASCII", &b, args("hex", binAt, 4), "file_offset/byte_count 所选内容 不是 ASCII 十六进制文本。"},
        {"xor without key", &b, args("xor", b64At, 4), "key_hex 不是 ASCII 十六进制文本。" + keyHint},
        {"65-byte key", &b, args("xor", b64At, 4, {{"key_hex", QString(130, 'a')}}), "key_hex 应为 1–64 字节。" + keyHint},
        {"lone 0x key", &b, args("xor", b64At, 4, {{"key_hex", "0x"}}), "key_hex 的十六进制字节未成对。" + keyHint},
    };
    for (const Refusal& c : refusals) {
        QString error;
        run(*c.image, c.args, &error);
        // A decode that wrongly succeeds leaves error empty, which cannot start with the expected
        // message, so it fails here.
        EXPECT_TRUE(error.startsWith(c.message)) << c.name << ": " << error.toStdString();
    }
}
