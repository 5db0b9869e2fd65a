#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HeaderFiles.h"
#include "Platform/Foundation/Files.h"
#include "tests/App/MachO/TestImages.h"

#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

using namespace holvane::classdump;
using Bytes = machotest::Bytes;

namespace {

class HeaderFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        job = home.path() + "/job";
        QDir().mkpath(job);
    }
    QTemporaryDir home;
    QString job;
};

QStringList filesIn(const QString& folder) {
    QStringList out = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    return out;
}

std::optional<QVariantMap> dumpSource(const std::string& source, const QString& rel, const QString& job, quint64& total,
                                      fw::Error* error, const fw::Progress* token = nullptr) {
    const Bytes b = machotest::buildDylib(source);
    return Dump(b.data(), b.size(), rel, job, total, token, error);
}

}  // namespace

TEST(HeaderSplit, Declarations) {
    struct Case {
        QString text;
        QStringList files;   // filename|original|category
    };
    const std::vector<Case> cases = {
        {"@interface Foo : NSObject\n- (void)x;\n@end\n\n", {"Foo.h|Foo.h|0"}},
        {"@interface Foo (Extras)\n@end\n\n", {"Foo+Extras.h|Foo+Extras.h|1"}},
        {"@interface Foo ()\n@end\n", {"Foo.h|Foo.h|0"}},
        {"@interface Foo$Bar\n  @end\t\n", {"Foo_Bar.h|Foo$Bar.h|0"}},
        {"@interface A\n@end\n@interface B (C)\n@end\n", {"A.h|A.h|0", "B+C.h|B+C.h|1"}},
        {"@interface Open\n- (void)x;\n", {}},
        {"no declaration\n", {}},
        {" @interface Indented\n@end\n", {}},
    };
    for (const Case& c : cases) {
        QStringList got;
        for (const auto& e : Split(c.text))
            got << e.filename + "|" + e.originalFilename + "|" + (e.category ? "1" : "0");
        EXPECT_EQ(got, c.files) << c.text.toStdString();
    }
    const auto one = Split("junk\n@interface Foo\n- (id)x;\n@end\ntrailing\n");
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].content, "@interface Foo\n- (id)x;\n@end\n");
}

TEST(HeaderSplit, SafeNames) {
    const QString longName(200, QChar('a'));
    const QString safeLong = SafeName(longName);
    const std::vector<std::pair<QString, QString>> cases = {
        {"Foo", "Foo"},
        {"Foo+Bar", "Foo+Bar"},
        {"a/b:c <d>", "a_b_c__d_"},
        {"", "Unknown"},
        {".", "Unknown"},
        {"..", "Unknown"},
        {"...", "..."},
        {QString::fromUtf8("名前é"), QString::fromUtf8("名前é")},
        {QString::fromUtf8("x\xF0\x9F\x98\x80y"), "x__y"},
        {"_TtC5MyApp4View", "_TtC5MyApp4View"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in.toStdString();
    EXPECT_EQ(safeLong.toUtf8().size(), 180);
    EXPECT_TRUE(safeLong.startsWith(QString(163, QChar('a')) + "-"));
    EXPECT_EQ(safeLong.mid(164).size(), 16);
    EXPECT_NE(SafeName(QString(200, QChar('b'))).mid(164), safeLong.mid(164));
    // whole characters only: a long run of "é" (2 bytes each) stops before 163 bytes
    const QString accents = SafeName(QString(100, QChar(0xE9)));
    EXPECT_EQ(accents.toUtf8().size(), 162 + 17);
}

TEST_F(HeaderFilesTest, WritesOneHeaderPerDeclaration) {
    quint64 total = 0;
    fw::Error error;
    auto rec = dumpSource(machotest::kSampleSource, "Main/App", job, total, &error);
    ASSERT_TRUE(rec) << error.describe().toStdString();
    EXPECT_EQ(rec->value("status").toString(), "success");
    EXPECT_EQ(rec->value("headers").toLongLong(), 5);
    EXPECT_EQ(rec->value("classes").toLongLong(), 3);
    EXPECT_EQ(rec->value("categories").toLongLong(), 2);
    EXPECT_EQ(rec->value("protocols").toLongLong(), 0);
    EXPECT_EQ(rec->size(), 8);
    EXPECT_EQ(filesIn(job + "/Main/App"),
              (QStringList{"Bar.h", "Foo+Extras.h", "Foo.h", "NSObject+FWRemote.h", "Root.h"}));
    const QByteArray foo = fw::Files::readFile(job + "/Main/App/Foo.h");
    EXPECT_TRUE(foo.startsWith("@interface Foo : NSObject <NSCopying, FWGreeter>\n"));
    EXPECT_TRUE(foo.endsWith("@end\n\n"));
    quint64 sum = 0;
    for (const QString& f : filesIn(job + "/Main/App")) sum += QFileInfo(job + "/Main/App/" + f).size();
    EXPECT_EQ(total, sum);

    // the same image folder again stops the job and touches nothing
    auto again = dumpSource(machotest::kSampleSource, "Main/App", job, total, &error);
    EXPECT_FALSE(again);
    EXPECT_EQ(error.message, "IPA 中有重复导出路径，已停止以避免覆盖");
    EXPECT_EQ(error.domain, "Holvane.ClassDump");
    EXPECT_EQ(filesIn(job + "/Main/App").size(), 5);
}

TEST_F(HeaderFilesTest, ClashingNamesAreNumbered) {
    const std::string source = R"(
@interface Foo - (void)a; @end
@implementation Foo - (void)a {} @end
@interface FOO - (void)b; @end
@implementation FOO - (void)b {} @end
@interface Foo (X) - (void)c; @end
@implementation Foo (X) - (void)c {} @end
@interface Foo$Odd - (void)d; @end
@implementation Foo$Odd - (void)d {} @end
)";
    quint64 total = 0;
    fw::Error error;
    auto rec = dumpSource(source, "Frameworks/Foo.framework", job, total, &error);
    ASSERT_TRUE(rec) << error.describe().toStdString();
    EXPECT_EQ(filesIn(job + "/Frameworks/Foo.framework"), (QStringList{"FOO-2.h", "Foo+X.h", "Foo.h", "Foo_Odd.h"}));
    QStringList renamed;
    for (const QVariant& v : rec->value("renamed_headers").toList())
        renamed << v.toMap().value("original").toString() + ">" + v.toMap().value("exported").toString();
    EXPECT_EQ(renamed, (QStringList{"FOO.h>FOO-2.h", "Foo$Odd.h>Foo_Odd.h"}));
    EXPECT_EQ(rec->value("classes").toLongLong(), 3);
    EXPECT_EQ(rec->value("categories").toLongLong(), 1);
}

TEST_F(HeaderFilesTest, EngineFailuresGiveFailureRecords) {
    struct Case {
        Bytes bytes;
        QString status;
        QString prefix;
    };
    Bytes junk(64, 0x22);
    const std::vector<Case> cases = {
        {machotest::buildDylib("int fw_plain(void) { return 1; }\n"), "no_objc_metadata", "NO_OBJC_METADATA"},
        {junk, "failed", "Invalid Mach-O: bad magic"},
    };
    for (const Case& c : cases) {
        quint64 total = 7;
        fw::Error error;
        auto rec = Dump(c.bytes.data(), c.bytes.size(), "Images/X", job, total, nullptr, &error);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->size(), 4);
        EXPECT_EQ(rec->value("status").toString(), c.status);
        EXPECT_TRUE(rec->value("message").toString().startsWith(c.prefix));
        EXPECT_EQ(rec->value("headers").toLongLong(), 0);
        EXPECT_EQ(total, 7u);
        EXPECT_FALSE(fw::Files::exists(job + "/Images/X"));
    }
}

TEST_F(HeaderFilesTest, JobCapAndCancellationStopTheJob) {
    const Bytes b = machotest::buildDylib(machotest::kSampleSource);
    // exactly at the cap is allowed; one byte over stops the job
    quint64 probe = 0;
    fw::Error error;
    ASSERT_TRUE(Dump(b.data(), b.size(), "Probe", job, probe, nullptr, &error));
    const quint64 size = probe;

    quint64 total = kMaxHeaderOutput - size;
    auto rec = Dump(b.data(), b.size(), "Exact", job, total, nullptr, &error);
    ASSERT_TRUE(rec) << error.describe().toStdString();
    EXPECT_EQ(total, kMaxHeaderOutput);

    total = kMaxHeaderOutput - size + 1;
    rec = Dump(b.data(), b.size(), "Over", job, total, nullptr, &error);
    EXPECT_FALSE(rec);
    EXPECT_EQ(error.message, "头文件总输出超过 512 MB");
    EXPECT_EQ(total, kMaxHeaderOutput - size + 1);  // restored
    EXPECT_FALSE(fw::Files::exists(job + "/Over"));  // headers already written are gone

    fw::Progress token;
    token.cancel();
    total = 0;
    rec = Dump(b.data(), b.size(), "Cancelled", job, total, &token, &error);
    EXPECT_FALSE(rec);
    EXPECT_EQ(error.message, "已取消头文件导出");
    EXPECT_FALSE(fw::Files::exists(job + "/Cancelled"));
}

TEST(HeaderSplit, InvalidFileNameErrors) {
    fw::Error tooLong(fw::Files::kErrorDomain, ENAMETOOLONG, "x");
    EXPECT_TRUE(InvalidFileName(tooLong));
    EXPECT_TRUE(InvalidFileName(fw::Error("NSCocoaErrorDomain", 514, "x")));
    EXPECT_FALSE(InvalidFileName(fw::Error(fw::Files::kErrorDomain, EACCES, "x")));
    fw::Error wrapped("Other", 1, "x", {{"NSUnderlyingError", QVariantMap{{"domain", fw::Files::kErrorDomain},
                                                                           {"code", qint64(ENAMETOOLONG)}}}});
    EXPECT_TRUE(InvalidFileName(wrapped));
}

TEST_F(HeaderFilesTest, JobPaths) {
    const QString lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    ASSERT_TRUE(JobRoot(lower));
    EXPECT_TRUE(JobRoot(lower)->endsWith("/Documents/ClassDump-" + lower));
    EXPECT_FALSE(JobRoot(QString("not-a-uuid")));
    EXPECT_FALSE(JobRoot(QVariant(42)));
    EXPECT_FALSE(HVAIClassDumpExportURL(lower));

    const std::vector<std::pair<QString, std::optional<QString>>> cleans = {
        {"a/./b", QString("a/b")},
        {"a//b", QString("a/b")},
        {"a/b/", QString("a/b//")},
        {"/abs", std::nullopt},
        {"~/x", std::nullopt},
        {"a\\b", std::nullopt},
        {"a/../b", std::nullopt},
        {QString("a\x01" "b"), std::nullopt},
        {QString::fromUtf8("a\xE2\x80\x8B" "b"), std::nullopt},  // zero-width space is a format character
        {"Payload/App.app/App", QString("Payload/App.app/App")},
    };
    for (const auto& [in, want] : cleans) EXPECT_EQ(Clean(in), want) << in.toStdString();

    const QString root = home.path() + "/root";
    QDir().mkpath(root + "/Main/App");
    fw::Files::writeAtomically(root + "/Main/App/Foo.h", "x");
    QDir().mkpath(home.path() + "/elsewhere/App");
    fw::Files::writeAtomically(home.path() + "/elsewhere/App/Foo.h", "x");
    ASSERT_EQ(symlink((home.path() + "/elsewhere").toUtf8().constData(), (root + "/Linked").toUtf8().constData()), 0);
    struct Inside { QString rel; bool dir; bool want; };
    const std::vector<Inside> inside = {
        {"Main/App/Foo.h", false, true},
        {"Main/App", true, true},
        {"Main/App", false, false},
        {"Main/./App/Foo.h", false, false},
        {"Main//App/Foo.h", false, false},
        {"../x", false, false},
        {"Linked/App/Foo.h", false, false},
        {"Main/App/Missing.h", false, false},
        {"", true, false},
    };
    for (const auto& c : inside) EXPECT_EQ(RegularInside(root, c.rel, c.dir), c.want) << c.rel.toStdString();

    // the export URL needs a real folder and a regular ZIP
    const QString docs = Docs();
    QDir().mkpath(home.path() + "/real");
    fw::Files::writeAtomically(home.path() + "/real/" + lower + ".zip", "zip");
    ASSERT_EQ(symlink((home.path() + "/real").toUtf8().constData(), (docs + "/ClassDumpExports").toUtf8().constData()), 0);
    EXPECT_FALSE(HVAIClassDumpExportURL(lower));
    ::unlink((docs + "/ClassDumpExports").toUtf8().constData());
    QDir().mkpath(docs + "/ClassDumpExports");
    fw::Files::writeAtomically(docs + "/ClassDumpExports/" + lower + ".zip", "zip");
    EXPECT_EQ(HVAIClassDumpExportURL(lower), docs + "/ClassDumpExports/" + lower + ".zip");
}

TEST_F(HeaderFilesTest, ZipOfAHeaderFolder) {
    const QString folder = home.path() + "/pack";
    QDir().mkpath(folder + "/Main/App");
    QDir().mkpath(folder + "/Empty/Sub");
    fw::Files::writeAtomically(folder + "/index.json", "{}");
    fw::Files::writeAtomically(folder + "/Main/App/Foo.h", "@interface Foo\n@end\n\n");
    fw::Files::writeAtomically(folder + "/.holvane-display-name.json", "{\"name\":\"A\"}");
    ASSERT_EQ(symlink((folder + "/index.json").toUtf8().constData(), (folder + "/link.json").toUtf8().constData()), 0);
    const QString zip = home.path() + "/out.zip";
    fw::Error error;
    ASSERT_TRUE(HVAIClassDumpZip(folder, zip, &error)) << error.describe().toStdString();
    QStringList listed = QString::fromStdString(machotest::run("bsdtar -tf " + zip.toStdString())).split('\n', Qt::SkipEmptyParts);
    listed.sort();
    EXPECT_EQ(listed, (QStringList{".holvane-display-name.json", "Main/App/Foo.h", "index.json"}));
    const std::string verbose = machotest::run("unzip -Z " + zip.toStdString());
    EXPECT_NE(verbose.find("-rw-r--r--"), std::string::npos);
    EXPECT_EQ(machotest::run("unzip -p " + zip.toStdString() + " Main/App/Foo.h"), "@interface Foo\n@end\n\n");

    const QByteArray before = fw::Files::readFile(zip);
    EXPECT_FALSE(HVAIClassDumpZip(folder, zip, &error));
    EXPECT_EQ(error.message, "分享压缩包目标已存在");
    EXPECT_EQ(fw::Files::readFile(zip), before);

    const QString empty = home.path() + "/emptydir";
    QDir().mkpath(empty);
    ASSERT_TRUE(HVAIClassDumpZip(empty, home.path() + "/empty.zip", &error));
    EXPECT_EQ(machotest::run("bsdtar -tf " + (home.path() + "/empty.zip").toStdString()), "");

    EXPECT_FALSE(HVAIClassDumpZip(home.path() + "/no-such-folder", home.path() + "/none.zip", &error));
    EXPECT_EQ(error.message, "头文件 ZIP 创建失败");
    EXPECT_FALSE(fw::Files::exists(home.path() + "/none.zip"));

    EXPECT_FALSE(HVAIClassDumpZip(folder, home.path() + "/missing/dir/x.zip", &error));
    EXPECT_EQ(error.message, "头文件 ZIP 创建失败");
    EXPECT_FALSE(fw::Files::exists(home.path() + "/missing/dir/x.zip"));
}
