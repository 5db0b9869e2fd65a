/*
 * Links a small sample dylib and feeds it, whole or with chosen bytes changed, to the signature
 * check and the roothide load-path check, then compares the error that comes back. The fixture
 * links the image, and tests patch copies of it, so the linked bytes stay available as the
 * reference. Two tests need no image: they compare rewritten linker argument lists and resolved
 * project paths with fixed expectations. The last test runs both checks over randomly damaged
 * copies and asserts nothing about the verdict.
 */
#include "App/Build/ImageChecks.h"

#include "BuildTestSupport.h"

#include <QtEndian>

#include <random>

using namespace fw::build;
using namespace buildtest;

namespace {

// Googletest makes a new fixture for each TEST_F, so every test links its own dylib in its own
// temporary folder.
class ImageChecks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The /var/jb run path matters later: RootHideCheckFollowsLoadPaths expects this same
        // image to be refused because of it.
        dylib = readFile(makeDylib(tmp.path(), "T", kSampleC,
                                   {"-install_name", "@rpath/T.dylib", "-rpath", "/var/jb/Library/Frameworks"}));
        // A fatal failure in SetUp keeps googletest from running the test body, so no test indexes
        // into an empty image.
        ASSERT_GT(dylib.size(), 4096);
    }
    // Expects a refusal; an image that passes is recorded as a failure here. The domain is checked
    // on every call, so the callers compare only the message.
    QString sigMessage(const QByteArray& image) {
        fw::Error e;
        EXPECT_FALSE(FWKValidateDylibSignature(image, &e));
        EXPECT_EQ(e.domain, "Lumbra.Signature");
        return e.message;
    }
    QTemporaryDir tmp;
    QByteArray dylib;
};

// Walks the load commands behind the 32-byte header. Byte 16 holds their count, each command opens
// with its type and its total size, and 0x1D is LC_CODE_SIGNATURE, whose file offset sits 8 bytes
// in. The walk trusts those sizes, so pass only an intact image. Gives -1 if the command is
// absent.
qsizetype signatureOffset(const QByteArray& image) {
    qsizetype off = 32;
    for (quint32 i = 0, n = qFromLittleEndian<quint32>(image.constData() + 16); i < n; ++i) {
        if (qFromLittleEndian<quint32>(image.constData() + off) == 0x1D)
            return qFromLittleEndian<quint32>(image.constData() + off + 8);
        off += qFromLittleEndian<quint32>(image.constData() + off + 4);
    }
    return -1;
}

}  // namespace

// The baseline for the damage cases: a refusal there says something about the edit only because
// the untouched image passes.
TEST_F(ImageChecks, LinkedImagePassesAndAgreesWithIndependentChecker) {
    EXPECT_TRUE(independentlySigned(dylib));
    fw::Error e;
    EXPECT_TRUE(FWKValidateDylibSignature(dylib, &e)) << e.message.toStdString();
}

// Each case spoils one copy in one way. The expected text also fixes the order of the checks: an
// edit to the header or load commands changes a hashed page as well, yet the structural message
// must win over the page hash one.
TEST_F(ImageChecks, DamagedImagesFailWithTheFirstApplicableMessage) {
    QByteArray textByte = dylib;
    // XOR with a non-zero value is sure to change the byte, whatever the linker put there.
    textByte[0x4000 + 8] = char(textByte[0x4000 + 8] ^ 0x5A);  // inside __TEXT, past the header page
    QByteArray lastPage = dylib;
    qsizetype sig = signatureOffset(dylib);
    // The signed range ends where the signature starts, so this byte belongs to the last page,
    // which may hold fewer bytes than a full one.
    lastPage[sig - 1] = char(lastPage[sig - 1] ^ 1);
    QByteArray noSig = dylib;
    // Turn LC_CODE_SIGNATURE into an unknown command of the same size.
    qsizetype off = 32;
    // No count bounds this loop; it ends because the linked image has the command. Only the type
    // word is then replaced, so the sizes still lead to the commands behind it.
    while (qFromLittleEndian<quint32>(noSig.constData() + off) != 0x1D)
        off += qFromLittleEndian<quint32>(noSig.constData() + off + 4);
    qToLittleEndian<quint32>(0x7F, noSig.data() + off);
    QByteArray shortLimit = dylib;
    // Shrink the primary CodeDirectory's code limit by one page.
    qsizetype cd = sig + qFromBigEndian<quint32>(dylib.constData() + sig + 16);
    // The number of page hashes stays as it was, so limit and hash table no longer agree.
    qToBigEndian<quint32>(qFromBigEndian<quint32>(dylib.constData() + cd + 32) - 4096, shortLimit.data() + cd + 32);
    QByteArray badMagic = dylib;
    badMagic[0] = 0;
    QByteArray wrongCount = dylib;
    // The total size of the commands, in the next header word, keeps its value, so walking one
    // command fewer ends short of it.
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(dylib.constData() + 16) - 1, wrongCount.data() + 16);

    // The blob index entry of the primary CodeDirectory re-typed as an
    // alternate slot, and the hash type of the CodeDirectory changed.
    QByteArray noPrimary = dylib;
    // Entry i has its type at sig + 12 + 8 * i, so entry 1 is read at sig + 20. Type 0 is the
    // primary slot.
    for (quint32 i = 0, n = qFromBigEndian<quint32>(dylib.constData() + sig + 8); i < n; ++i)
        if (qFromBigEndian<quint32>(dylib.constData() + sig + 12 + 8 * i) == 0)
            qToBigEndian<quint32>(0x1000, noPrimary.data() + sig + 12 + 8 * i);
    QByteArray sha1 = dylib;
    // Byte 37 is the hash type, and 1 means SHA-1. The hash size in byte 36 is left alone.
    sha1[cd + 37] = 1;
    QByteArray notAdhoc = dylib;
    // The flags word is at +12 and 0x2 is its ad-hoc bit. The mask keeps the other flags: 0x20002
    // would become 0x20000.
    qToBigEndian<quint32>(qFromBigEndian<quint32>(dylib.constData() + cd + 12) & ~0x2u, notAdhoc.data() + cd + 12);

    struct Case { const char* what; QByteArray image; const char* message; };
    // Two rows only cut the file: 31 bytes is one short of the header, and sig + 8 keeps the load
    // commands but ends inside the signature they point to.
    const Case cases[] = {
        {"text byte", textByte, "动态库签名页哈希不匹配，文件可能在签名后被修改"},
        {"short last page", lastPage, "动态库签名页哈希不匹配，文件可能在签名后被修改"},
        {"no signature", noSig, "动态库缺少 ad-hoc 签名，已停止导出和打包"},
        {"code limit", shortLimit, "动态库签名覆盖范围或哈希表无效"},
        {"magic", badMagic, "动态库 Mach-O 头无效"},
        {"command count", wrongCount, "动态库加载命令数量不一致"},
        {"tiny", dylib.left(31), "动态库 Mach-O 头不完整"},
        {"truncated file", dylib.left(sig + 8), "动态库签名范围无效"},
        {"no primary", noPrimary, "动态库缺少主 CodeDirectory"},
        {"hash type", sha1, "动态库签名哈希算法或页大小不受支持"},
        {"not ad-hoc", notAdhoc, "动态库不是受支持的 ad-hoc 签名"},
    };
    for (const Case& c : cases) EXPECT_EQ(sigMessage(c.image), QString::fromUtf8(c.message)) << c.what;
    EXPECT_FALSE(independentlySigned(textByte));
}

// The images differ in the load paths given to the linker. The error object is reused, so each
// message comparison depends on the call just before it having filled it in.
TEST_F(ImageChecks, RootHideCheckFollowsLoadPaths) {
    const QString folder = tmp.path();
    QByteArray adapted = readFile(makeDylib(folder, "H", kSampleC,
        {"-install_name", "@loader_path/.jbroot/Library/MobileSubstrate/DynamicLibraries/H.dylib",
         "-rpath", "@loader_path/.jbroot/Library/Frameworks"}));
    fw::Error e;
    EXPECT_TRUE(FWKNativeRootHideImage(adapted, &e)) << e.message.toStdString();

    QByteArray jbRpath = readFile(makeDylib(folder, "J", kSampleC,
        {"-install_name", "@loader_path/.jbroot/Library/MobileSubstrate/DynamicLibraries/J.dylib",
         "-rpath", "/var/jb/Library/Frameworks"}));
    EXPECT_FALSE(FWKNativeRootHideImage(jbRpath, &e));
    EXPECT_EQ(e.message, "隐根产物仍引用 /var/jb，请使用隐根版本的第三方库");
    EXPECT_EQ(e.domain, "Compiler");
    EXPECT_EQ(e.code, 8);

    EXPECT_FALSE(FWKNativeRootHideImage(dylib, &e));  // rootless image: /var/jb rpath first
    EXPECT_EQ(e.message, "隐根产物仍引用 /var/jb，请使用隐根版本的第三方库");

    // With no /var/jb run path to report, the unadapted install name is what remains.
    QByteArray plainName = readFile(makeDylib(folder, "P", kSampleC, {"-install_name", "@rpath/P.dylib"}));
    EXPECT_FALSE(FWKNativeRootHideImage(plainName, &e));
    EXPECT_EQ(e.message, "隐根 install_name 未适配");
    EXPECT_FALSE(FWKNativeRootHideImage(QByteArray(), &e));
    EXPECT_EQ(e.message, "隐根产物不是完整的 Mach-O");
}

// Lists are compared whole, so order counts. Values after -rpath and -install_name are replaced in
// place, and for roothide the -F and -L pair goes ahead of the vendor -F because the linker
// searches folders in the order given.
TEST(PackageLinkArguments, AdaptsRpathInstallNameSearchPathsAndSigning) {
    const QString vendor = "/b/VendorFrameworks", R = "/b/VendorFrameworks/roothide";
    const QStringList base = {"ld64.lld", "-dylib", "-F", vendor, "-rpath", "/x", "-install_name", "y",
                              "-no_adhoc_codesign", "a.o"};
    struct Case { const char* scheme; QStringList in; QStringList out; };
    const Case cases[] = {
        {"rootless", base,
         {"ld64.lld", "-dylib", "-F", vendor, "-rpath", "/var/jb/Library/Frameworks", "-install_name",
          "@rpath/T.dylib", "a.o", "-adhoc_codesign"}},
        {"rootful", base,
         {"ld64.lld", "-dylib", "-F", vendor, "-rpath", "/Library/Frameworks", "-install_name",
          "@rpath/T.dylib", "a.o", "-adhoc_codesign"}},
        {"roothide", base,
         {"ld64.lld", "-dylib", "-F", R, "-L", R, "-F", vendor, "-rpath",
          "@loader_path/.jbroot/Library/Frameworks", "-install_name",
          "@loader_path/.jbroot/Library/MobileSubstrate/DynamicLibraries/T.dylib", "a.o", "-adhoc_codesign"}},
        // An earlier roothide pair is dropped for other schemes.
        {"rootless", {"ld64.lld", "-F", R, "-L", R, "a.o", "-adhoc_codesign"},
         {"ld64.lld", "a.o", "-adhoc_codesign"}},
        // No -rpath / -install_name: untouched, signing still ensured; roothide
        // pair goes before -adhoc_codesign when there is no -F.
        {"roothide", {"ld64.lld", "a.o", "-adhoc_codesign"},
         {"ld64.lld", "a.o", "-F", R, "-L", R, "-adhoc_codesign"}},
        // A trailing -rpath keeps its place; signing is still ensured.
        {"rootful", {"ld64.lld", "a.o", "-rpath"}, {"ld64.lld", "a.o", "-rpath", "-adhoc_codesign"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FWKPackageLinkArguments(c.in, c.scheme, vendor, "T"), c.out) << c.scheme;
}

// The path is normalised before it is compared with the root. "../root2/x" becomes /p/root2/x,
// which begins with the text "/p/root" yet lies outside, so a bare prefix test would let it
// through. The root itself and the number 42, though it converts to text, give an empty result.
TEST(ProjectPath, ResolvesOnlyInsideTheRoot) {
    struct Case { QVariant rel; QString expected; };
    const Case cases[] = {
        {"include", "/p/root/include"},
        {"a/../include", "/p/root/include"},
        {"a//b/./c", "/p/root/a/b/c"},
        {"../root2/x", ""},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"/p/root/include", ""},
        {42, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(projectPath("/p/root", c.rel), c.expected) << c.rel.toString().toStdString();
}

// Damaged images of every kind must give an answer, never a read outside
// the bytes: header words, command sizes and offsets are rewritten at
// random (fixed seed) and the image is cut at random lengths.
TEST_F(ImageChecks, DamagedImagesNeverReadOutsideTheirBytes) {
    // The standard fixes this generator's sequence, and plain remainders are used instead of
    // library distributions, so a failing round can be repeated.
    std::mt19937 random(20261218);
    const qsizetype sig = signatureOffset(dylib);
    for (int round = 0; round < 1500; ++round) {
        QByteArray image = dylib;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // Aim at the header, the load commands or the signature.
            const qsizetype region = qsizetype(random() % 3);
            const qsizetype base = region == 0 ? 0 : region == 1 ? 32 : sig;
            const qsizetype span = region == 0 ? 32 : region == 1 ? 2048 : image.size() - sig;
            // Subtracting 4 keeps the whole word inside the region: for the header the offset runs
            // from 0 to 27.
            const qsizetype at = base + qsizetype(random() % quint32(std::max<qsizetype>(1, span - 4)));
            // Picks values that strain offset arithmetic: zero sizes, all ones, the exact file
            // size and 8 bytes past it.
            const quint32 values[] = {0, 1, 8, 0xFFFFFFFF, 0x7FFFFFFF, quint32(random()), quint32(image.size()),
                                      quint32(image.size() + 8)};
            const quint32 v = values[random() % 8];
            if (at + 4 <= image.size()) {
                // Both byte orders are written because load commands are little-endian and
                // signature fields big-endian.
                if (random() % 2) qToBigEndian(v, image.data() + at);
                else qToLittleEndian(v, image.data() + at);
            }
        }
        if (random() % 4 == 0) image.truncate(qsizetype(random() % quint32(image.size())));
        fw::Error e;
        // Either verdict is allowed, since an edit may write back the value already there. A stray
        // read shows up only as a crash or through a memory checker.
        FWKValidateDylibSignature(image, &e);
        FWKNativeRootHideImage(image, &e);
    }
    SUCCEED();
}
