#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "tests/App/MachO/TestImages.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

using Bytes = machotest::Bytes;

namespace {

class ClassDumpJob : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
    }

    void put(const QString& rel, const Bytes& bytes) {
        const QString path = stage + "/" + rel;
        QDir().mkpath(QFileInfo(path).path());
        fw::Files::writeAtomically(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    }
    // Zips the staged Payload folder (and optional second stage) as an IPA.
    QString ipa(const QString& name, const QString& second = {}) {
        const QString out = home.path() + "/" + name;
        std::string cmd = "bsdtar --format zip -cf " + out.toStdString() + " -C " + stage.toStdString() + " Payload";
        if (!second.isEmpty()) cmd += " -C " + second.toStdString() + " Payload";
        EXPECT_EQ(machotest::run(cmd), "");
        return out;
    }
    QStringList tree(const QString& root) {
        QStringList out;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
        out.sort();
        return out;
    }

    QTemporaryDir home;
    QString stage = home.path() + "/stage";
};

const char* kFramework = R"(
@interface FooKit - (void)run; @end
@implementation FooKit - (void)run {} @end
)";

}  // namespace

TEST_F(ClassDumpJob, WalksAnIpa) {
    const Bytes app = machotest::buildDylib(machotest::kSampleSource);
    const Bytes fw = machotest::buildDylib(kFramework);
    put("Payload/App.app/App", app);
    put("Payload/App.app/Info.plist", Bytes{'<', '?', 'x', 'm', 'l'});
    put("Payload/App.app/Frameworks/Foo.framework/Foo", fw);
    put("Payload/App.app/Frameworks/Foo.framework/Versions/A/Foo", fw);
    put("Payload/App.app/Frameworks/libBar.dylib", machotest::buildDylib("int fw_plain(void) { return 1; }\n"));
    put("Payload/App.app/PlugIns/Share.appex/Share", machotest::makeFat({{0x0100000C, 0, fw}}));
    put("Payload/App.app/Resources/notes.txt", Bytes{'h', 'i'});
    const QString input = ipa("App.ipa");
    const QString out = home.path() + "/job";

    std::vector<std::pair<double, QString>> reports;
    bool activeInside = false;
    fw::Error error;
    auto index = HVAIClassDumpFile(input, out, nullptr, [&](double f, const QString& m) {
        reports.emplace_back(f, m);
        activeInside = activeInside || HVAIClassDumpIsActive();
    }, &error);
    ASSERT_TRUE(index) << error.describe().toStdString();
    EXPECT_TRUE(activeInside);
    EXPECT_FALSE(HVAIClassDumpIsActive());
    EXPECT_EQ(tree(out), (QStringList{"Frameworks/Foo.framework/FooKit.h",
                                      "Images/Frameworks/Foo.framework/Versions/A/Foo/FooKit.h",
                                      "Images/PlugIns/Share.appex/Share/FooKit.h",
                                      "Main/App/Bar.h", "Main/App/Foo+Extras.h", "Main/App/Foo.h",
                                      "Main/App/NSObject+FWRemote.h", "Main/App/Root.h", "index.json"}));
    EXPECT_EQ(index->value("input").toString(), "App.ipa");
    EXPECT_EQ(index->value("headers").toLongLong(), 8);
    EXPECT_EQ(index->value("incompleteImages").toLongLong(), 0);
    EXPECT_EQ(index->value("partial").typeId(), QMetaType::LongLong);
    EXPECT_EQ(index->value("partial").toLongLong(), 0);
    EXPECT_EQ(index->value("parserRevision").toLongLong(), 97);
    EXPECT_EQ(index->value("binaries").toList().size(), 5);
    QStringList statuses;
    for (const QVariant& v : index->value("binaries").toList())
        statuses << v.toMap().value("binary").toString() + "=" + v.toMap().value("status").toString();
    EXPECT_TRUE(statuses.contains("Frameworks/libBar.dylib=no_objc_metadata")) << statuses.join(" ").toStdString();

    const QVariant onDisk = fw::JSON::read(fw::Files::readFile(out + "/index.json"));
    EXPECT_EQ(onDisk.toMap().value("headers").toLongLong(), 8);
    EXPECT_EQ(onDisk.toMap().value("bytes").toLongLong(), index->value("bytes").toLongLong());
    EXPECT_TRUE(fw::Files::readFile(out + "/index.json").contains("\n  "));  // pretty-printed
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(1.0, QString("头文件导出完成")));
    for (const auto& r : reports) EXPECT_LE(r.first, 1.0);

    // the output folder must be new
    EXPECT_FALSE(HVAIClassDumpFile(input, out, nullptr, {}, &error));
    EXPECT_EQ(error.message, "输出目录已存在，请创建新的导出目录");
}

// An entry whose name cleans to nothing ("./") names no file: skipped, and
// the rest of the IPA is dumped.
TEST_F(ClassDumpJob, AnEntryNamedOnlyDotSlashIsSkipped) {
    put("Payload/App.app/App", machotest::buildDylib(machotest::kSampleSource));
    const QString out = home.path() + "/dot.ipa";
    EXPECT_EQ(machotest::run("cd " + stage.toStdString() + " && bsdtar --format zip -n -cf " + out.toStdString() +
                             " ./ Payload/App.app/App"), "");
    EXPECT_NE(machotest::run("bsdtar -tf " + out.toStdString()).find("./"), std::string::npos);
    fw::Error error;
    const auto index = HVAIClassDumpFile(out, home.path() + "/dot-out", nullptr, {}, &error);
    ASSERT_TRUE(index) << error.message.toStdString();
    EXPECT_GT(index->value("headers").toInt(), 0);
}

TEST_F(ClassDumpJob, PlainMachOInput) {
    const Bytes app = machotest::buildDylib(machotest::kSampleSource);
    const QString input = home.path() + "/App";
    fw::Files::writeAtomically(input, QByteArray(reinterpret_cast<const char*>(app.data()), qsizetype(app.size())));
    fw::Error error;
    auto index = HVAIClassDumpFile(input, home.path() + "/out", nullptr, {}, &error);
    ASSERT_TRUE(index) << error.describe().toStdString();
    EXPECT_EQ(index->value("input").toString(), "App");
    ASSERT_EQ(index->value("binaries").toList().size(), 1);
    EXPECT_EQ(index->value("binaries").toList()[0].toMap().value("binary").toString(), "Main/App");
    EXPECT_TRUE(fw::Files::isRegularFile(home.path() + "/out/Main/App/Foo.h"));
}

TEST_F(ClassDumpJob, FailuresLeaveNoFolder) {
    const Bytes app = machotest::buildDylib(machotest::kSampleSource);
    Bytes encrypted = app;
    for (const auto& c : machotest::commands(encrypted))
        if (c.cmd == 0x2C) machotest::putLE32(encrypted, c.offset + 16, 1);
    const QString out = home.path() + "/out";
    struct Case {
        const char* name;
        std::function<QString()> input;
        QString message;
        bool cancel = false;
    };
    const std::vector<Case> cases = {
        {"missing input", [&] { return home.path() + "/nope.ipa"; }, "请选择 4 GB 内的普通 IPA / Mach-O 文件"},
        {"folder input", [&] { QDir().mkpath(home.path() + "/dir.ipa"); return home.path() + "/dir.ipa"; },
         "请选择 4 GB 内的普通 IPA / Mach-O 文件"},
        {"encrypted main binary",
         [&] { QDir(stage).removeRecursively(); put("Payload/App.app/App", encrypted); return ipa("Enc.ipa"); },
         "所选镜像含 cryptid 加密标记，请提供已解密的 IPA；本工具不解密应用。"},
        {"no Mach-O at all",
         [&] { QDir(stage).removeRecursively(); put("Payload/App.app/Info.plist", Bytes(10, 'x')); return ipa("None.ipa"); },
         "没有恢复出 Objective-C 声明；镜像可能仅含 Swift、已裁剪元数据，或架构不受支持。"},
        {"not an archive", [&] {
             fw::Files::writeAtomically(home.path() + "/junk.ipa", "not a zip at all");
             return home.path() + "/junk.ipa";
         }, "IPA 压缩包损坏或读取失败"},
        {"plain file without magic", [&] {
             fw::Files::writeAtomically(home.path() + "/notes", "hello world");
             return home.path() + "/notes";
         }, "未识别为 ARM64 Mach-O 或 IPA"},
        {"cancelled", [&] { QDir(stage).removeRecursively(); put("Payload/App.app/App", app); return ipa("C.ipa"); },
         "已取消头文件导出", true},
        {"duplicate image folder", [&] {
             QDir(stage).removeRecursively();
             put("Payload/App.app/App", app);
             const QString second = home.path() + "/stage2";
             QDir().mkpath(second + "/Payload/App.app");
             fw::Files::writeAtomically(second + "/Payload/App.app/App",
                                        QByteArray(reinterpret_cast<const char*>(app.data()), qsizetype(app.size())));
             return ipa("Dup.ipa", second);
         }, "IPA 中有重复导出路径，已停止以避免覆盖"},
    };
    for (const Case& c : cases) {
        const QString input = c.input();
        fw::Progress token;
        if (c.cancel) token.cancel();
        fw::Error error;
        EXPECT_FALSE(HVAIClassDumpFile(input, out, &token, {}, &error)) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(error.domain, "Holvane.ClassDump") << c.name;
        EXPECT_FALSE(fw::Files::exists(out)) << c.name;
    }
    EXPECT_FALSE(HVAIClassDumpIsActive());
}

TEST(ClassDumpMagic, Recognised) {
    const std::vector<std::pair<QByteArray, bool>> cases = {
        {QByteArray("\xCF\xFA\xED\xFE", 4), true},
        {QByteArray("\xCA\xFE\xBA\xBE", 4), true},
        {QByteArray("\xCA\xFE\xBA\xBF", 4), true},
        {QByteArray("\xCE\xFA\xED\xFE", 4), false},
        {QByteArray("\xCF\xFA\xED", 3), false},
        {QByteArray("PK\x03\x04", 4), false},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(holvane::classdump::Mach(bytes), want) << bytes.toHex().toStdString();
}

TEST_F(ClassDumpJob, InputSizeLimit) {
    // sparse files: nothing is read beyond the first bytes
    const QString exact = home.path() + "/exact";
    const QString over = home.path() + "/over";
    for (const auto& [path, size] : {std::make_pair(exact, 4294967296LL), std::make_pair(over, 4294967297LL)}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    fw::Error error;
    EXPECT_FALSE(HVAIClassDumpFile(over, home.path() + "/o1", nullptr, {}, &error));
    EXPECT_EQ(error.message, "请选择 4 GB 内的普通 IPA / Mach-O 文件");
    EXPECT_FALSE(fw::Files::exists(home.path() + "/o1"));
    EXPECT_FALSE(HVAIClassDumpFile(exact, home.path() + "/o2", nullptr, {}, &error));
    EXPECT_EQ(error.message, "未识别为 ARM64 Mach-O 或 IPA");  // accepted, then refused for its content
    EXPECT_FALSE(fw::Files::exists(home.path() + "/o2"));
}

TEST_F(ClassDumpJob, HeaderNamesTheFileSystemRefusesAreSkipped) {
    // A job folder so deep that the folder fits the path limit but a header
    // file inside it does not: such headers are listed as skipped.
    QString deep = home.path();
    while (deep.toUtf8().size() < 4096 - 40) deep += "/" + QString(std::min<qsizetype>(200, 4096 - 40 - deep.toUtf8().size() - 1), 'd');
    ASSERT_TRUE(fw::Files::createDirectories(deep));
    const Bytes app = machotest::buildDylib(R"(
@interface A - (void)a; @end
@implementation A - (void)a {} @end
@interface LongerClassNameThatDoesNotFit - (void)b; @end
@implementation LongerClassNameThatDoesNotFit - (void)b {} @end
)");
    const QString input = home.path() + "/Ap";
    fw::Files::writeAtomically(input, QByteArray(reinterpret_cast<const char*>(app.data()), qsizetype(app.size())));
    const QString out = deep + "/j";
    fw::Error error;
    auto index = HVAIClassDumpFile(input, out, nullptr, {}, &error);
    ASSERT_TRUE(index) << error.describe().toStdString();
    EXPECT_EQ(index->value("partial").toLongLong(), 1);
    EXPECT_EQ(index->value("skippedHeaders").toLongLong(), 1);
    EXPECT_EQ(index->value("incompleteImages").toLongLong(), 1);
    const QVariantMap record = index->value("binaries").toList()[0].toMap();
    EXPECT_EQ(record.value("status").toString(), "partial");
    const QVariantList skipped = record.value("skipped_headers").toList();
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_EQ(skipped[0].toMap().value("filename").toString(), "LongerClassNameThatDoesNotFit.h");
    EXPECT_EQ(skipped[0].toMap().value("reason").toString(), "文件名无效或路径过长");
}
