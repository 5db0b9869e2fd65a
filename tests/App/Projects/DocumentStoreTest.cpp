/*
 * Runs the document store against throwaway Documents folders and checks what a user would find
 * there: published builds, received files, exported headers, hidden internals and readable names.
 * MakeRecord lays down a build record, a test calls the store on it, and directory listings and
 * name patterns check the result. Steps within a test build on each other: publishing is repeated
 * after an edit or a deletion to show what a second run leaves alone. The tests share only the
 * constants and helpers at the top, no state.
 */
#include "App/Projects/DocumentStore.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "TestSupport.h"

#include <QDirIterator>
#include <QRegularExpression>

#include <gtest/gtest.h>

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// The first eight characters, ABCDEF12, come back at the end of published names, and the patterns
// below spell them out. A change here has to be repeated there.
const QString kUuid = "ABCDEF12-3456-7890-ABCD-EF1234567890";
const QString kUuid2 = "11111111-2222-3333-4444-555555555555";

// Lists what lies below root as sorted relative paths. Hidden and system entries are included, so
// an unexpected dot file would also break a comparison. The +1 drops the slash after root, so root
// must not end in one. Sorting goes by code unit: Demo.dylib comes before com.demo, and Chinese
// names follow the ASCII ones.
QStringList Tree(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(root.size() + 1);
    std::sort(out.begin(), out.end());
    return out;
}

// Only the shape of the stamp is matched, because its value depends on when the test runs.
QString StampPattern() { return "\\d{4}-\\d{2}-\\d{2} \\d{6}"; }

// A finished build record of the project at projectRoot.
QString MakeRecord(const QString& docs, const QString& uuid, const QString& projectRoot, bool products = true) {
    const QString record = docs + "/Build-" + uuid;
    // The owner file ties the record to its project, and the published name is looked up through
    // it.
    WriteFile(record + "/.tessary-cache-owner.json", fw::JSON::write(QVariantMap{{"project", projectRoot}}));
    WriteFile(record + "/report.json", "{\"success\":true}");
    WriteFile(record + "/build.log", "[00:00:00.000] ok\n");
    if (products) {
        WriteFile(record + "/Demo.dylib", "dylib");
        WriteFile(record + "/com.demo_1.0_iphoneos-arm64.deb", "deb");
        WriteFile(record + "/notes.txt", "not a product");
    }
    return record;
}

}  // namespace

TEST(DocumentStore, PublishBuild) {
    TempDir dir;
    const QString docs = dir("Documents");
    // The slash and the colon are dropped from the published name, which turns Demo/Name:X into
    // DemoNameX.
    WriteFile(dir("proj/Quillfold.json"), "{\"name\": \"Demo/Name:X\"}");
    const QString record = MakeRecord(docs, kUuid, dir("proj"));

    // Not finished yet: hidden, nothing copied.
    QFile::rename(record + "/report.json", record + "/report.tmp");
    // report.json marks a record as finished. Without it publishing is refused, yet the record is
    // hidden all the same.
    EXPECT_FALSE(fwk::FWKDocumentPublishBuild(docs, record));
    EXPECT_TRUE(fwk::FWKDocumentIsHidden(record));
    EXPECT_FALSE(QFileInfo::exists(docs + "/构建产物"));
    QFile::rename(record + "/report.tmp", record + "/report.json");

    ASSERT_TRUE(fwk::FWKDocumentPublishBuild(docs, record));
    const QStringList published = QDir(docs + "/构建产物").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(published.size(), 1);
    EXPECT_TRUE(QRegularExpression("^DemoNameX · " + StampPattern() + " · ABCDEF12$").match(published[0]).hasMatch())
        << published[0].toStdString();
    const QString folder = docs + "/构建产物/" + published[0];
    // notes.txt is left out, the dylib and the deb keep their names, and report.json and build.log
    // arrive under Chinese names.
    EXPECT_EQ(Tree(folder), (QStringList{"Demo.dylib", "com.demo_1.0_iphoneos-arm64.deb", "构建报告.json", "构建日志.txt"}));
    // The folder name is stored inside the record, so it stays known after the folder itself is
    // gone.
    EXPECT_EQ(fw::Str(fwk::FWKDocumentJSON(record + "/.lumbra-published-name.json"), "name"), published[0]);

    // Idempotent: nothing is overwritten, missing files are completed.
    WriteFile(folder + "/Demo.dylib", "user edit");
    QFile::remove(folder + "/构建日志.txt");
    ASSERT_TRUE(fwk::FWKDocumentPublishBuild(docs, record));
    EXPECT_EQ(ReadFile(folder + "/Demo.dylib"), "user edit");
    EXPECT_TRUE(QFileInfo::exists(folder + "/构建日志.txt"));
    // Removed by the user: not made again.
    fw::Files::removeRecursively(folder);
    // True here means that nothing is left to do, not that a folder exists.
    ASSERT_TRUE(fwk::FWKDocumentPublishBuild(docs, record));
    EXPECT_TRUE(QDir(docs + "/构建产物").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

    // No products: true, and no folder. Wrong places and names: false.
    const QString bare = MakeRecord(docs, kUuid2, dir("proj"), false);
    EXPECT_TRUE(fwk::FWKDocumentPublishBuild(docs, bare));
    EXPECT_TRUE(QDir(docs + "/构建产物").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    const QString invalid = MakeRecord(docs, "not-a-uuid", dir("proj"));
    EXPECT_FALSE(fwk::FWKDocumentPublishBuild(docs, invalid));
    // The record is a good one, but docs is spelled with a trailing slash, and that alone gets the
    // call refused.
    EXPECT_FALSE(fwk::FWKDocumentPublishBuild(docs + "/", record));
}

TEST(DocumentStore, PrepareHidesInternalEntriesAndWritesTheExplanation) {
    TempDir dir;
    const QString docs = dir("Documents");
    const QStringList internal{"Snapshot-" + kUuid, "Imported-" + kUuid, "ClassDump-" + kUuid,
                               "ClassDump-" + kUuid + ".previous-" + kUuid2, "AIClassDumpInputs", "Incoming"};
    // Near misses of the internal names: one character after the UUID, or .previous- with no UUID
    // behind it, keeps a folder visible. A check that looked only at the prefix would hide them.
    const QStringList visible{"Projects", "Build-" + kUuid + "x", "ClassDump-" + kUuid + ".previous-", "LumbraBackups"};
    for (const QString& n : internal + visible) QDir().mkpath(docs + "/" + n);
    MakeRecord(docs, kUuid, dir("missing-project"));
    // A received file waiting in Incoming and a header ZIP waiting in ClassDumpExports.
    const QString incoming = docs + "/Incoming/" + kUuid2;
    WriteFile(incoming + "/photo.png", "png");
    WriteFile(incoming + "/receipt.json",
              fw::JSON::write(QVariantMap{{"id", kUuid2}, {"name", "photo.png"}, {"path", incoming + "/photo.png"},
                                          {"kind", "image"}}));
    WriteFile(docs + "/ClassDumpExports/" + kUuid + ".zip", "PK");
    // Shares its UUID with the ZIP above, which is how the export gets its name: Weather.ipa loses
    // its extension and becomes Weather.
    WriteFile(docs + "/AIClassDumpInputs/" + kUuid + "/metadata.json", "{\"name\": \"Weather.ipa\"}");

    fwk::FWKPrepareDocumentPresentation(docs);
    for (const QString& n : internal + QStringList{"Build-" + kUuid, "ClassDumpExports"})
        EXPECT_TRUE(fwk::FWKDocumentIsHidden(docs + "/" + n)) << n.toStdString();
    for (const QString& n : visible) EXPECT_FALSE(fwk::FWKDocumentIsHidden(docs + "/" + n)) << n.toStdString();

    const QByteArray explanation = ReadFile(docs + "/文件分类说明.txt");
    EXPECT_TRUE(explanation.startsWith("Lumbra 文件分类\n\nProjects：项目源码。\n"));
    EXPECT_TRUE(explanation.endsWith("不会因自动构建缓存清理而丢失。\n"));
    // Start and end are compared as text; the count of line breaks guards the lines between them
    // against additions and losses.
    EXPECT_EQ(explanation.count('\n'), 8);
    // The build of a project that no longer exists is named after its first product.
    const QStringList builds = QDir(docs + "/构建产物").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(builds.size(), 1);
    // The record holds two products and either may count as the first. The extension is cut off,
    // so the deb would give com.demo_1.0_iphoneos-arm64.
    EXPECT_TRUE(builds[0].startsWith("Demo · ") || builds[0].startsWith("com.demo_1.0_iphoneos-arm64 · "));
    EXPECT_FALSE(QFileInfo::exists(incoming));
    EXPECT_EQ(QDir(docs + "/接收文件").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    const QStringList headers = QDir(docs + "/头文件导出").entryList(QDir::Files);
    ASSERT_EQ(headers.size(), 1);
    EXPECT_TRUE(QRegularExpression("^Weather · 头文件 · " + StampPattern() + " · ABCDEF12\\.zip$").match(headers[0]).hasMatch())
        << headers[0].toStdString();

    // An existing explanation with other text is never rewritten; a second run publishes nothing new.
    WriteFile(docs + "/文件分类说明.txt", "mine");
    // Deleting the export before the second run shows that a header ZIP, like a build, does not
    // come back once it has been removed.
    fw::Files::removeRecursively(docs + "/头文件导出/" + headers[0]);
    fwk::FWKPrepareDocumentPresentation(docs);
    EXPECT_EQ(ReadFile(docs + "/文件分类说明.txt"), "mine");
    EXPECT_TRUE(QDir(docs + "/头文件导出").entryList(QDir::Files).isEmpty());
}

TEST(DocumentStore, PresentIncoming) {
    TempDir dir;
    const QString docs = dir("Documents");
    const QString folder = docs + "/Incoming/" + kUuid;
    WriteFile(folder + "/a:b.txt", "text");
    // receivedAt stands for extra data in a receipt: it has to survive into the returned map.
    const QVariantMap receipt{{"id", kUuid}, {"name", "a:b.txt"}, {"path", folder + "/a:b.txt"}, {"receivedAt", 5}};

    // Name and path are changed together so that they still agree; the receipt is refused all the
    // same.
    QVariantMap slashed = receipt;
    slashed["name"] = "x/a:b.txt";
    slashed["path"] = folder + "/x/a:b.txt";
    EXPECT_FALSE(fwk::FWKDocumentPresentIncoming(docs, slashed));
    // Here the name is fine, but the path leads out of the receipt's own Incoming folder.
    QVariantMap elsewhere = receipt;
    elsewhere["path"] = dir("a:b.txt");
    EXPECT_FALSE(fwk::FWKDocumentPresentIncoming(docs, elsewhere));

    const auto presented = fwk::FWKDocumentPresentIncoming(docs, receipt);
    ASSERT_TRUE(presented);
    const QString path = fw::Str(*presented, "path");
    // Only the folder name is cleaned, from a:b.txt to ab.txt; the file inside keeps its colon.
    EXPECT_TRUE(QRegularExpression("/接收文件/ab\\.txt · " + StampPattern() + " · ABCDEF12/a:b\\.txt$").match(path).hasMatch())
        << path.toStdString();
    EXPECT_EQ(ReadFile(path), "text");
    EXPECT_EQ(presented->value("receivedAt"), QVariant(5));
    // The file was moved, not copied. Its receipt now lies hidden beside it and equals the
    // returned map, new path included.
    EXPECT_FALSE(QFileInfo::exists(folder));
    const QString receiptPath = QFileInfo(path).absolutePath() + "/receipt.json";
    EXPECT_TRUE(fwk::FWKDocumentIsHidden(receiptPath));
    EXPECT_EQ(fwk::FWKDocumentJSON(receiptPath), *presented);

    // Presented already: the receipt is found where it went.
    const auto again = fwk::FWKDocumentPresentIncoming(docs, receipt);
    // A caller may still hold the old receipt: its path points into a folder that is gone, yet the
    // call answers with the new one.
    ASSERT_TRUE(again);
    EXPECT_EQ(fw::Str(*again, "path"), path);
}

TEST(DocumentStore, NamesAndSmallHelpers) {
    // Names are cut at 100 UTF-8 bytes, not characters. The Chinese character takes 3 bytes, so 33
    // of them fit and a 34th would make 102. The emoji is one cluster of two 4-byte code points:
    // after 98 letters neither fits, and the whole cluster goes. Separators, colons and control
    // characters are dropped, outer dots and spaces trimmed, and a value that is empty after that,
    // or no string at all, gets the placeholder name.
    const std::pair<QVariant, QString> safe[] = {
        {QString(200, 'a'), QString(100, 'a')},
        {QString(" . .. "), "未命名文件"},
        {QVariant(42), "未命名文件"},
        {QString("  a/b\\c:d\te.  "), "abcde"},
        {QString(33, QChar(0x6587)), QString(33, QChar(0x6587))},  // 99 bytes fit
        {QString(34, QChar(0x6587)), QString(33, QChar(0x6587))},
        {QString(98, 'a') + QString::fromUtf8("👍🏽"), QString(98, 'a')},  // a cluster is never split
    };
    for (const auto& [value, expected] : safe) EXPECT_EQ(fwk::FWKDocumentSafeName(value), expected);

    EXPECT_TRUE(fwk::FWKDocumentWorkspace("Build-" + kUuid));
    EXPECT_TRUE(fwk::FWKDocumentWorkspace("ClassDump-" + kUuid + ".previous-" + kUuid2));
    EXPECT_FALSE(fwk::FWKDocumentWorkspace("Build-" + kUuid + ".old"));
    EXPECT_FALSE(fwk::FWKDocumentWorkspace("Projects"));
    EXPECT_TRUE(fwk::FWKDocumentUUID(QString(kUuid).toLower()));
    EXPECT_FALSE(fwk::FWKDocumentUUID(QVariant(1)));

    TempDir dir;
    const QString docs = dir("Documents");
    // Project names: an oversized manifest is ignored; control, then folder names.
    WriteFile(docs + "/big/Quillfold.json", "{\"name\": \"" + QByteArray(1048577, 'x') + "\"}");
    // The Name field wins over Package, and the tab and spaces around its value are trimmed.
    WriteFile(docs + "/big/control", "Package: p\nName:\t Big Tweak \n");
    EXPECT_EQ(fwk::FWKDocumentProjectName(docs + "/big"), "Big Tweak");
    QDir().mkpath(docs + "/Imported-" + kUuid);
    EXPECT_EQ(fwk::FWKDocumentProjectName(docs + "/Imported-" + kUuid), "历史导入项目");
    // A path to a file instead of a project folder yields no name.
    EXPECT_FALSE(fwk::FWKDocumentProjectName(docs + "/big/control"));

    WriteFile(docs + "/Build-" + kUuid + "/.tessary-cache-owner.json",
              fw::JSON::write(QVariantMap{{"project", docs + "/big"}}));
    WriteFile(docs + "/ClassDumpExports/" + kUuid + ".zip", "PK");
    WriteFile(docs + "/AIClassDumpInputs/" + kUuid + "/metadata.json", "{\"name\": \"Maps\"}");
    WriteFile(docs + "/Incoming/" + kUuid2 + "/receipt.json", "{\"name\": \"scan.pdf\"}");
    QDir().mkpath(docs + "/Snapshot-" + kUuid);
    // The names come from different places: the build's from its owner file and then the project's
    // control file, the header entries' from the metadata under the same UUID, the received file's
    // from its receipt. For a .previous- folder the first UUID counts, not the second. The empty
    // snapshot falls back to its folder name, and Projects is shown unchanged.
    const std::pair<QString, QString> names[] = {
        {"Build-" + kUuid, "^Big Tweak · 构建 · " + StampPattern() + "$"},
        {"Imported-" + kUuid, "^历史导入项目 · " + StampPattern() + "$"},
        {"Snapshot-" + kUuid, "^Snapshot-" + kUuid + " · 源码快照 · " + StampPattern() + "$"},
        {"ClassDumpExports/" + kUuid + ".zip", "^Maps · 头文件\\.zip$"},
        {"ClassDump-" + kUuid + ".previous-" + kUuid2, "^Maps · 头文件 · " + StampPattern() + "$"},
        {"Incoming/" + kUuid2, "^scan\\.pdf$"},
        {"Projects", "^Projects$"},
    };
    for (const auto& [entry, pattern] : names) {
        const QString shown = fwk::FWKDocumentDisplayName(docs + "/" + entry);
        EXPECT_TRUE(QRegularExpression(pattern).match(shown).hasMatch()) << shown.toStdString();
    }

    // User folders: never through a link, never over a file.
    TempDir outside;
    // The link leads to a real directory, so it is refused for being a link and not for a missing
    // target.
    ASSERT_TRUE(QFile::link(outside.path(), docs + "/linked"));
    EXPECT_FALSE(fwk::FWKDocumentUserDirectory(docs + "/linked"));
    EXPECT_FALSE(fwk::FWKDocumentUserDirectory(docs + "/big/control"));
    // The test has made neither of these two levels, so the path need not exist beforehand.
    EXPECT_TRUE(fwk::FWKDocumentUserDirectory(docs + "/构建产物/x"));

    // Copies happen once and never overwrite.
    WriteFile(dir("src.bin"), "one");
    EXPECT_TRUE(fwk::FWKDocumentCopyOnce(dir("src.bin"), dir("dst.bin")));
    WriteFile(dir("src.bin"), "two");
    // An existing destination file counts as success, though the source has changed since. A
    // directory in its place or a missing source is a failure.
    EXPECT_TRUE(fwk::FWKDocumentCopyOnce(dir("src.bin"), dir("dst.bin")));
    EXPECT_EQ(ReadFile(dir("dst.bin")), "one");
    EXPECT_FALSE(fwk::FWKDocumentCopyOnce(dir("src.bin"), docs));
    EXPECT_FALSE(fwk::FWKDocumentCopyOnce(dir("missing"), dir("dst2.bin")));
}
