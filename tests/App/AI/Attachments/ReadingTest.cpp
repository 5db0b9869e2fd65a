// The folder walk, artifact reports, the paged reading tool, the directory
// tool inside a grant, the guest view and sandbox staging, over real files,
// dpkg-deb packages and dylibs linked by ld64.lld.
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Attachments/HVAIInspectArtifact.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include "tests/App/MachO/TestImages.h"
#include "tests/support/FolderPermissions.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace hvai;
using fw::Arr;
using fw::Str;

namespace {

class Reading : public ::testing::Test {
protected:
    void SetUp() override { qputenv("FERNWICK_HOME", home.path().toUtf8()); }
    QString put(const QString& relative, const QByteArray& data) {
        const QString path = QDir(tree.path()).filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(fw::Files::writeAtomically(path, data));
        return path;
    }
    QVariantMap grant() {
        fw::Error e;
        const auto g = HVAIAuthorizeDirectory(tree.path(), "test", &e);
        EXPECT_TRUE(g) << e.message.toStdString();
        return g.value_or(QVariantMap());
    }
    static QByteArray dylib(const std::string& arch = "arm64") {
        const auto b = machotest::buildDylib(machotest::kSampleSource, arch);
        return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
    }
    // A package built by dpkg-deb from DEBIAN/control and the given files.
    QByteArray deb(const QMap<QString, QByteArray>& files, const QByteArray& control = "Package: com.example.tweak\nVersion: 1.0\n"
                                                                                         "Architecture: iphoneos-arm\nDescription:   trimmed \t\n"
                                                                                         " Indented: kept\n") {
        QTemporaryDir root;
        QDir().mkpath(root.filePath("DEBIAN"));
        fw::Files::writeAtomically(root.filePath("DEBIAN/control"), control);
        for (auto it = files.begin(); it != files.end(); ++it) {
            QDir().mkpath(QFileInfo(root.filePath(it.key())).absolutePath());
            fw::Files::writeAtomically(root.filePath(it.key()), it.value());
        }
        const QString out = QDir(tree.path()).filePath("out.deb");
        EXPECT_EQ(QProcess::execute("dpkg-deb", {"-Zxz", "--root-owner-group", "--build", root.path(), out}), 0);
        QByteArray bytes = fw::Files::readFile(out);
        QFile::remove(out);
        return bytes;
    }
    QTemporaryDir home, tree;
};

}  // namespace

TEST_F(Reading, TheFolderWalkListsAttachableFilesAndStopsPastTenThousandEntries) {
    for (const char* name : {"Makefile", "README", "control", "src/b10.m", "src/b9.m", "logo.png", "notes.bak", ".env", "Secrets.txt",
                             "api_token.json", "id_rsa", "app.ipa", "Build-1/inside.txt", "Tokenizer.swift", "node_modules/x.js"})
        put(name, "x\n");
    QFile::link(QDir(tree.path()).filePath("README"), QDir(tree.path()).filePath("linked.txt"));
    fw::Error e;
    auto list = HVAIAttachmentCandidates(tree.path(), &e);
    ASSERT_TRUE(list) << e.message.toStdString();
    QStringList paths;
    for (const QVariant& c : *list) paths << Str(c.toMap(), "relativePath");
    EXPECT_EQ(paths, (QStringList{"control", "logo.png", "Makefile", "README", "src/b9.m", "src/b10.m"}));
    EXPECT_EQ(Str((*list)[1].toMap(), "media"), QString("image"));
    EXPECT_EQ(fw::Int((*list)[0].toMap(), "bytes"), 2);

    // A skipped node_modules does not count; 10001 visited entries do.
    for (int i = 0; i < 10000; ++i) QFile(QDir(tree.path()).filePath(QString("node_modules/f%1").arg(i))).open(QIODevice::WriteOnly);
    EXPECT_TRUE(HVAIAttachmentCandidates(tree.path(), &e));
    QTemporaryDir big;
    for (int i = 0; i < 10001; ++i) QFile(big.filePath(QString("f%1.txt").arg(i))).open(QIODevice::WriteOnly);
    EXPECT_FALSE(HVAIAttachmentCandidates(big.path(), &e));
    EXPECT_EQ(e.message, QString("目录超过 10000 项，请选择较小的内部文件夹"));
    QFile::remove(big.filePath("f0.txt"));
    EXPECT_EQ(HVAIAttachmentCandidates(big.path(), &e)->size(), 10000);
    EXPECT_EQ(HVAIAttachmentCandidates(tree.path() + "/missing", &e)->size(), 0);
}

// A folder the walk cannot list would leave its files out of a picker tree
// that looks whole: the walk fails naming it. A folder the walk skips
// anyway (excluded names) is never opened, so it stops nothing.
TEST_F(Reading, TheFolderWalkFailsNamingAFolderItCannotList) {
    put("src/Tweak.x", "%hook A\n%end\n");
    put("Locked/Private.x", "%hook B\n%end\n");
    put("node_modules/x.js", "x\n");
    const QString locked = QDir(tree.path()).filePath("Locked"), skipped = QDir(tree.path()).filePath("node_modules");
    ASSERT_EQ(::chmod(QFile::encodeName(skipped).constData(), 0), 0);
    fw::Error e;
    std::optional<QVariantList> list;
    {
        testsupport::FolderPermissionsHold hold;
        list = HVAIAttachmentCandidates(tree.path(), &e);
    }
    ASSERT_TRUE(list) << e.message.toStdString();
    EXPECT_EQ(list->size(), 2);

    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0300), 0);  // reachable, not listable
    {
        testsupport::FolderPermissionsHold hold;
        list = HVAIAttachmentCandidates(tree.path(), &e);
    }
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    ::chmod(QFile::encodeName(skipped).constData(), 0755);
    EXPECT_FALSE(list);
    EXPECT_TRUE(e.message.startsWith("无法读取文件夹“Locked”")) << e.message.toStdString();
}

TEST_F(Reading, ArtifactsAreReportedFromTheirBytes) {
    const QByteArray thin = dylib();
    fw::Error e;
    auto report = HVAIInspectArtifact(thin, "Lib/Test.DYLIB", &e);
    ASSERT_TRUE(report) << e.message.toStdString();
    EXPECT_EQ(Str(*report, "file"), QString("Test.DYLIB"));
    ASSERT_EQ(Arr(*report, "slices").size(), 1);
    const QVariantMap slice = Arr(*report, "slices")[0].toMap();
    EXPECT_EQ(Str(slice, "cpu"), QString("arm64"));
    EXPECT_EQ(Str(slice, "installName"), QString("@rpath/Test.dylib"));
    EXPECT_TRUE(fw::Strings(slice.value("dependencies")).contains("/usr/lib/libobjc.A.dylib"));

    // Universal: two slices in header order; an arm64e subtype with its
    // capability bit; a slice of another CPU; an entry past the end.
    const auto a = machotest::buildDylib(machotest::kSampleSource, "arm64");
    auto e64 = machotest::buildDylib(machotest::kSampleSource, "arm64e");
    machotest::putLE32(e64, 8, 0x80000002u);
    const auto fat = machotest::makeFat({{16777228, 0, a}, {16777228, 0x80000002u, e64}});
    report = HVAIInspectArtifact(QByteArray(reinterpret_cast<const char*>(fat.data()), qsizetype(fat.size())), "u.dylib", &e);
    ASSERT_TRUE(report) << e.message.toStdString();
    ASSERT_EQ(Arr(*report, "slices").size(), 2);
    EXPECT_EQ(Str(Arr(*report, "slices")[1].toMap(), "cpu"), QString("arm64e"));
    auto other = a;
    machotest::putLE32(other, 4, 7);
    report = HVAIInspectArtifact(QByteArray(reinterpret_cast<const char*>(other.data()), qsizetype(other.size())), "x.dylib", &e);
    ASSERT_TRUE(report);
    EXPECT_EQ(Str(Arr(*report, "slices")[0].toMap(), "cpu"), QString("cpu-7"));
    auto past = fat;
    machotest::putBE32(past, 8 + 20 + 8, uint32_t(fat.size()) + 1);

    const QByteArray control = "Package: a\n";
    struct Case {
        QByteArray data;
        const char* name;
        const char* message;
    };
    QByteArray thirtyTwo = thin;
    thirtyTwo[0] = char(0xCE);
    const Case cases[] = {
        {QByteArray(), "a.dylib", "产物检查支持 64 MB 内文件"},
        {QByteArray(64 * 1024 * 1024 + 1, 'x'), "a.dylib", "产物检查支持 64 MB 内文件"},
        {thin, "a.ipa", "请选择 deb 或 dylib"},
        {thirtyTwo, "a.dylib", "未识别为受支持的 Mach-O 动态库"},
        {QByteArray(reinterpret_cast<const char*>(past.data()), qsizetype(past.size())), "a.dylib", "未识别为受支持的 Mach-O 动态库"},
        {deb({{"Library/x.dylib", "not a mach-o"}}), "a.deb", "包内归档损坏或超出检查限制"},
        {QByteArray("!<arch>\n"), "a.deb", "Debian 包结构不完整或超出检查限制"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(HVAIInspectArtifact(c.data, c.name, &e)) << c.name << " " << c.message;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message));
        EXPECT_EQ(e.domain, QString("AI.ArtifactInspection"));
    }

    report = HVAIInspectArtifact(deb({{"Library/MobileSubstrate/DynamicLibraries/Tweak.dylib", thin}, {"Library/x.plist", "<plist/>"}}),
                                 "pkg/tweak.deb", &e);
    ASSERT_TRUE(report) << e.message.toStdString();
    const QVariantMap fields = fw::Dict(*report, "controlFields");
    EXPECT_EQ(Str(fields, "Package"), QString("com.example.tweak"));
    EXPECT_EQ(Str(fields, "Description"), QString("trimmed"));
    EXPECT_EQ(Str(fields, " Indented"), QString("kept"));
    EXPECT_TRUE(fw::Strings(report->value("controlEntries")).contains("./control"));
    EXPECT_TRUE(fw::Strings(report->value("installedPaths")).contains("./Library/x.plist"));
    ASSERT_EQ(Arr(*report, "dylibs").size(), 1);
    EXPECT_EQ(Str(Arr(*report, "dylibs")[0].toMap(), "path"), QString("./Library/MobileSubstrate/DynamicLibraries/Tweak.dylib"));
}

TEST_F(Reading, ArtifactsAreStagedAsTheirReports) {
    put("Tweak.dylib", dylib());
    fw::Error e;
    const auto records = HVAIStageAttachmentFiles(tree.path(), {"Tweak.dylib"}, "项目", &e);
    ASSERT_TRUE(records) << e.message.toStdString();
    const QVariantMap record = (*records)[0].toMap();
    EXPECT_TRUE(fw::Flag(record, "artifactInspection"));
    EXPECT_EQ(Str(record, "media"), QString("text"));
    EXPECT_FALSE(Str(record, "binaryInputID").isEmpty());
    EXPECT_EQ(fw::Int(record, "originalBytes"), dylib().size());
    const auto path = HVAIAttachmentLocalPath(record, &e);
    ASSERT_TRUE(path);
    const QVariantMap stored = fw::JSON::read(fw::Files::readFile(*path)).toMap();
    EXPECT_EQ(Str(stored, "file"), QString("Tweak.dylib"));
    EXPECT_TRUE(QFileInfo(*path).fileName().endsWith(".dylib"));
}

// A failed batch leaves nothing of itself: neither the reports of the
// items staged before the failure nor the private copies of their binaries.
TEST_F(Reading, AFailedBatchLeavesNoCopyOfItsBinaries) {
    put("Tweak.dylib", dylib());
    put("Other.dylib", dylib());
    put("bad.txt", "caf\xE9\n");  // not UTF-8
    const QString store = fw::AppPaths::applicationSupport() + "/HolvaneAI";
    auto leftovers = [&] {
        QStringList found;
        for (const char* folder : {"Attachments", "Binaries"})
            for (const QString& name : QDir(store + "/" + folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                found << QString(folder) + "/" + name;
        return found;
    };
    fw::Error e;
    EXPECT_FALSE(HVAIStageAttachmentFiles(tree.path(), {"Tweak.dylib", "Other.dylib", "bad.txt"}, "项目", &e));
    EXPECT_EQ(e.message, QString("bad.txt：文本编码不符或含疑似密钥，未导入"));
    EXPECT_EQ(leftovers(), QStringList());

    // The report of the binary cannot be stored: its binary copy goes too.
    QDir().rmdir(store + "/Attachments");
    ASSERT_TRUE(QDir().mkpath(store));
    ASSERT_TRUE(fw::Files::writeAtomically(store + "/Attachments", "in the way"));
    EXPECT_FALSE(HVAIStageAttachmentFiles(tree.path(), {"Tweak.dylib"}, "项目", &e));
    QFile::remove(store + "/Attachments");
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(Reading, TheReadingToolPagesTextByLinesBytesAndColumns) {
    QString longLine(100000, u'a');
    const QVariantMap refs{{"three", QVariantMap{{"content", "one\ntwo\nthree"}, {"path", "t.txt"}}},
                           {"trailing", QVariantMap{{"content", "a\n"}}},
                           {"long", QVariantMap{{"content", longLine}}},
                           {"many", QVariantMap{{"content", QStringList(500, "line").join('\n')}}},
                           {"emoji", QVariantMap{{"content", QString::fromUtf8("x😀y")}}},
                           {"secret", QVariantMap{{"content", "-----BEGIN RSA PRIVATE KEY-----"}}}};
    fw::Error e;
    auto page = [&](const QVariantMap& args) { return HVAIReadAttachmentReferences(refs, args, &e); };
    auto p = page({{"id", "many"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 11);
    EXPECT_EQ(fw::Int(*p, "end_line"), 120);
    EXPECT_EQ(fw::Int(*p, "next_line"), 121);
    EXPECT_EQ(Str(*p, "path"), QString("附件"));
    p = page({{"id", "many"}, {"start_line", 450}, {"line_count", 500}});
    EXPECT_EQ(fw::Int(*p, "end_line"), 500);
    EXPECT_TRUE(p->value("next_line").isNull());
    p = page({{"id", "three"}, {"start_line", 3}});
    EXPECT_EQ(fw::Int(*p, "end_line"), 3);
    EXPECT_EQ(fw::Int(*p, "total_lines"), 3);
    EXPECT_TRUE(p->value("next_line").isNull());
    EXPECT_EQ(fw::Int(*page({{"id", "trailing"}}), "total_lines"), 2);
    p = page({{"id", "three"}, {"start_line", 2}, {"start_column", 3}});
    EXPECT_EQ(Str(*p, "content"), QString("\nthree"));

    // One long line in pieces of 16383 characters.
    p = page({{"id", "long"}});
    EXPECT_EQ(Str(*p, "content").size(), 16383);
    EXPECT_EQ(fw::Int(*p, "next_line"), 1);
    EXPECT_EQ(fw::Int(*p, "next_column"), 16383);
    EXPECT_EQ(fw::Int(*p, "end_line"), 1);
    p = page({{"id", "long"}, {"start_line", 1}, {"start_column", 16383}});
    EXPECT_EQ(fw::Int(*p, "next_column"), 32766);

    struct Case {
        QVariantMap args;
        const char* message;
    };
    const Case cases[] = {
        {{{"id", "nope"}}, "附件 ID 未获选择或副本已丢失，请从清单选择附件。"},
        {{{"id", "three"}, {"line_count", 0}}, "行号与行数应为正整数。"},
        {{{"id", "three"}, {"line_count", 2.5}}, "行号与行数应为正整数。"},
        {{{"id", "three"}, {"start_line", "2"}}, "行号与行数应为正整数。"},
        {{{"id", "three"}, {"start_line", 4}}, "起始行超过附件范围。"},
        {{{"id", "three"}, {"start_column", 4}}, "start_column 应为当前行内的非负 UTF-16 偏移"},
        {{{"id", "emoji"}, {"start_column", 2}}, "start_column 应位于完整字符边界"},
        {{{"id", "secret"}}, "附件含疑似密钥，已停止发送。"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(page(c.args)) << c.message;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message));
    }

    // A local copy edited after import stops the read.
    put("notes.txt", "first\nsecond\n");
    const auto record = HVAIStageAttachmentFiles(tree.path(), {"notes.txt"}, "项目", &e)->first().toMap();
    const QVariantMap snap{{"snap", QVariantMap{{"localSnapshot", record}, {"content", "stale"}, {"path", "notes.txt"}}}};
    EXPECT_EQ(Str(*HVAIReadAttachmentReferences(snap, {{"id", "snap"}}, &e), "content"), QString("first\nsecond\n"));
    fw::Files::writeAtomically(*HVAIAttachmentLocalPath(record), "changed");
    EXPECT_FALSE(HVAIReadAttachmentReferences(snap, {{"id", "snap"}}, &e));
    EXPECT_EQ(e.message, QString("附件副本已变化，请重新导入确认"));
}

TEST_F(Reading, TheDirectoryToolListsSearchesReadsAndInspectsInsideTheGrant) {
    QDir().mkpath(QDir(tree.path()).filePath("many"));
    for (int i = 0; i < 250; ++i) QFile(QDir(tree.path()).filePath(QString("many/f%1.txt").arg(i))).open(QIODevice::WriteOnly);
    put("many/.hidden", "x");
    put("src/a.txt", "alpha\nthe Needle here\n");
    put("src/NEEDLE.md", "no match inside");
    put("src/sub/deep.txt", "needle");
    for (int i = 0; i < 5; ++i) put(QString("big/p%1.txt").arg(i), QByteArray(1000000, 'x'));
    QByteArray plist = fw::PlistWrite(QVariantMap{{"CFBundleIdentifier", "com.example"}}, fw::PlistFormat::Binary);
    put("Info.plist", plist);
    put("nul.bin", QByteArray("ab\0cd", 5));
    put("key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    put("Tweak.dylib", dylib());
    const QVariantMap g = grant();
    fw::Error e;

    // 251 names in three pages (the hidden one counted, not listed).
    qint64 offset = 0, listed = 0;
    QVariantList offsets;
    for (int call = 0; call < 3; ++call) {
        auto r = HVAIReadDirectoryReference(g, {{"path", "many"}, {"offset", offset}}, &e);
        ASSERT_TRUE(r) << e.message.toStdString();
        EXPECT_EQ(fw::Int(*r, "total_entries"), 251);
        listed += Arr(*r, "items").size();
        offsets << r->value("next_offset");
        offset = fw::Int(*r, "next_offset");
    }
    EXPECT_EQ(offsets, (QVariantList{100, 200, QVariant()}));
    EXPECT_EQ(listed, 250);
    auto r = HVAIReadDirectoryReference(g, {{"path", "many"}, {"offset", 900}}, &e);
    EXPECT_TRUE(Arr(*r, "items").isEmpty());
    EXPECT_EQ(fw::Int(*r, "scanned_entries"), 0);
    EXPECT_TRUE(r->value("next_offset").isNull());

    // Search: subfolders always, names without reading, first content line.
    r = HVAIReadDirectoryReference(g, {{"action", "search"}, {"path", "src"}, {"query", "needle"}}, &e);
    ASSERT_TRUE(r) << e.message.toStdString();
    QMap<QString, QVariantMap> found;
    for (const QVariant& v : Arr(*r, "items")) found.insert(Str(v.toMap(), "path"), v.toMap());
    EXPECT_EQ(found.keys(), (QStringList{"src/NEEDLE.md", "src/a.txt", "src/sub"}));
    EXPECT_EQ(fw::Int(found["src/a.txt"], "line"), 2);
    EXPECT_EQ(Str(found["src/NEEDLE.md"], "match"), QString("filename"));
    EXPECT_EQ(Str(found["src/sub"], "kind"), QString("directory"));
    // The fifth megabyte file would pass 4 MiB: the next call starts there.
    r = HVAIReadDirectoryReference(g, {{"action", "search"}, {"path", "big"}, {"query", "zzz"}}, &e);
    EXPECT_EQ(fw::Int(*r, "next_offset"), 4);

    r = HVAIReadDirectoryReference(g, {{"action", "read"}, {"path", "Info.plist"}, {"id", "D"}}, &e);
    ASSERT_TRUE(r) << e.message.toStdString();
    EXPECT_TRUE(Str(*r, "content").contains("<string>com.example</string>"));
    EXPECT_EQ(Str(*r, "id"), QString("D"));
    EXPECT_FALSE(fw::Flag(*r, "snapshot"));
    r = HVAIReadDirectoryReference(g, {{"action", "inspect"}, {"path", "Tweak.dylib"}}, &e);
    ASSERT_TRUE(r) << e.message.toStdString();
    EXPECT_EQ(Str(*r, "binary_id"), Str(*r, "binaryInputID"));
    EXPECT_FALSE(Str(*r, "binary_id").isEmpty());

    struct Case {
        QVariantMap args;
        const char* message;
    };
    const Case cases[] = {
        {{{"offset", 3.5}}, "offset 应为非负整数；请使用上次返回的 next_offset"},
        {{{"offset", -1}}, "offset 应为非负整数；请使用上次返回的 next_offset"},
        {{{"offset", "1"}}, "offset 应为非负整数；请使用上次返回的 next_offset"},
        {{{"offset", 9007199254740992.0}}, "offset 应为非负整数；请使用上次返回的 next_offset"},
        {{{"action", "search"}, {"query", ""}}, "请提供 1 到 200 字的搜索内容"},
        {{{"action", "read"}, {"path", "nul.bin"}}, "文件不是受支持的文本或 plist；若为 Mach-O，请用同一目录 ID 和相对路径调用 action=inspect"},
        {{{"action", "read"}, {"path", "key.txt"}}, "内容含疑似密钥，已停止读取"},
        {{{"action", "read"}, {"path", "src"}}, "该路径是文件夹；请用 action=list/search 选择其中的文件"},
        {{{"action", "inspect"}}, "请选择授权目录内 64 MB 以内的普通 Mach-O 文件"},
        {{{"action", "inspect"}, {"path", "src"}}, "请选择授权目录内 64 MB 以内的普通 Mach-O 文件"},
        {{{"action", "write"}}, "目录工具支持 list / search / read / inspect"},
        {{{"action", "validate"}, {"path", "../x"}}, "路径超出授权范围或属于敏感/缓存文件"},
        {{{"path", "src/a.txt"}}, "请指定授权范围内的子文件夹"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(HVAIReadDirectoryReference(g, c.args, &e)) << c.message;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message));
    }

    // read_attachment hands a directory grant to the directory tool.
    const QVariantMap refs{{Str(g, "id"), g}};
    r = HVAIReadAttachmentReferences(refs, {{"id", Str(g, "id")}, {"action", "read"}, {"path", "src/a.txt"}, {"start_line", 2}}, &e);
    ASSERT_TRUE(r) << e.message.toStdString();
    EXPECT_EQ(Str(*r, "content"), QString("the Needle here\n"));
    EXPECT_EQ(Str(*r, "access"), QString("readOnly"));
}

TEST_F(Reading, TheGuestSeesGrantsReadOnlyAndStagingCopiesOneCheckedFile) {
    put("a.txt", "hello");
    put(".secret/x", "x");
    put("big.txt", QByteArray(262145, 'x'));
    put("ok.txt", QByteArray(262144, 'y'));
    put("sub/inner.txt", "inner");
    QFile::link(QDir(tree.path()).filePath("a.txt"), QDir(tree.path()).filePath("link.txt"));
    const QVariantMap g = grant();
    fw::Error e;
    auto s = HVAIDirectoryGuestSnapshot(g, "", true, &e);
    ASSERT_TRUE(s) << e.message.toStdString();
    EXPECT_EQ(fw::Strings(s->value("names")), (QStringList{"a.txt", "big.txt", "ok.txt", "sub"}));
    s = HVAIDirectoryGuestSnapshot(g, "sub/inner.txt", true, &e);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value("data").toByteArray(), QByteArray("inner"));
    EXPECT_TRUE(HVAIDirectoryGuestSnapshot(g, "ok.txt", true, &e));
    EXPECT_FALSE(HVAIDirectoryGuestSnapshot(g, "big.txt", true, &e));
    EXPECT_EQ(e.message, QString("只读挂载限256 KiB文本；大文件/二进制请明确复制"));
    EXPECT_FALSE(HVAIDirectoryGuestSnapshot(g, "link.txt", false));
    QTemporaryDir wide;
    for (int i = 0; i < 1001; ++i) QFile(wide.filePath(QString(".h%1").arg(i))).open(QIODevice::WriteOnly);
    const auto wideGrant = HVAIAuthorizeDirectory(wide.path(), "t");
    EXPECT_FALSE(HVAIDirectoryGuestSnapshot(*wideGrant, "", true, &e));
    EXPECT_EQ(e.message, QString("挂载目录单层超过1000项，请在目录页分页查看"));
    HVAIRevokeDirectory(g);
    EXPECT_FALSE(HVAIDirectoryGuestSnapshot(g, "a.txt", true));

    // Staging: one file of a grant, a changed local copy, nothing usable.
    const QVariantMap fresh = grant();
    std::optional<QString> staged;
    fw::Error stagedError;
    int calls = 0;
    HVAIStageSandboxAttachment(fresh, QString("sub/inner.txt"), [&](const std::optional<QString>& url, const fw::Error& err) {
        staged = url;
        stagedError = err;
        ++calls;
    });
    ASSERT_TRUE(SpinUntil([&] { return calls == 1; }));
    ASSERT_TRUE(staged) << stagedError.message.toStdString();
    EXPECT_EQ(fw::Files::readFile(*staged), QByteArray("inner"));
    EXPECT_TRUE(QFileInfo(*staged).absolutePath().contains("lumbra-ziv-import-"));
    EXPECT_EQ(QFileInfo(QFileInfo(*staged).absolutePath()).permissions() & 0x0077, 0);
    struct Case {
        QVariantMap attachment;
        QVariant relative;
        const char* message;
    };
    const auto record = HVAIStageAttachmentFiles(tree.path(), {"a.txt"}, "项目", &e)->first().toMap();
    fw::Files::writeAtomically(*HVAIAttachmentLocalPath(record), "changed");
    const Case cases[] = {
        {fresh, QString(), "目录附件需要指定已列出的单文件相对路径"},
        {fresh, 3, "目录附件需要指定已列出的单文件相对路径"},
        {fresh, QString("sub"), "只能复制普通文件，单文件不超过 4 GiB；目录和符号链接不会跟随"},
        {QVariantMap{{"localSnapshot", record}}, QVariant(), "附件副本已经变化，请重新导入"},
        {QVariantMap{{"kind", "text"}}, QVariant(), "此附件的本机原文件不可用，请重新选择文件；当前会话可继续处理，无需切换会话"},
    };
    const int before = QDir(fw::AppPaths::tmp()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    for (const Case& c : cases) {
        EXPECT_FALSE(HVAIStageSandboxAttachmentSync(c.attachment, c.relative, &e)) << c.message;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message));
    }
    EXPECT_EQ(QDir(fw::AppPaths::tmp()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), before);
}
