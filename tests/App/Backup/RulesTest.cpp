/*
 * Checks the rules that decide what a backup may contain and how large it will be. The first two
 * tests run tables through the path and preference-key rules; the last builds a small home folder
 * and compares the estimate with sizes counted by hand. File contents are chosen for their length,
 * so the expected totals can be added up from the set-up.
 */
#include "BackupFixture.h"

#include "Platform/Foundation/Records.h"

TEST(BackupRules, PathsBelongOnlyToTheirCategories) {
    struct Case {
        const char* category;
        QString path;
        bool allowed;
    } cases[] = {
        {"files", "Documents/ClassDump-1234/Header.h", true},
        {"files", "Documents/ClassDump-1234", true},
        {"files", "Documents/ClassDumpX/Header.h", false},
        {"files", QStringLiteral("Documents/接收文件/a · 1/receipt.json"), true},
        {"projects", "Documents/Projects/Demo/Makefile", true},
        {"projects", "Documents/ProjectsX/Demo", false},
        {"projects", "Documents/Projects/../Secret", false},
        {"projects", "/Documents/Projects/a", false},
        {"projects", "Documents\\Projects\\a", false},
        {"projects", "Documents/Projects/" + QString(4080, 'a'), false},
        {"projects", "Documents/Projects//a", false},
        {"settings", "preferences/settings.json", true},
        {"settings", "preferences/providers.json", false},
        {"mcp", "Library/Application Support/LumbraAgent/mcp.json", true},
        {"nope", "Documents/Projects/a", false},
    };
    // A shared prefix is not enough: ClassDump-1234 passes while ClassDumpX and ProjectsX do not.
    // The long path has 19 + 4080 = 4099 characters and is refused for its length, so the message
    // prints just the first 60.
    for (const Case& c : cases) EXPECT_EQ(lb::Allowed(c.category, c.path), c.allowed) << c.category << " " << c.path.left(60).toStdString();
}

TEST(BackupRules, PreferenceKeysAndCategories) {
    struct Case {
        const char* key;
        // No value means the key stays out of a backup. A known prefix does not decide alone:
        // TessaryFont goes to settings, TessaryGitToken nowhere, and tessaryFont shows that case
        // counts.
        std::optional<QString> category;
    } cases[] = {
        {"TessaryFont", QString("settings")},
        {"TessaryGitToken", std::nullopt},
        {"TessaryAccountName", std::nullopt},
        {"TessaryPermissionMode", std::nullopt},
        {"LumbraZIVProcessOutputLimit", QString("settings")},
        {"LumbraZIVRemoteGrant", std::nullopt},
        {"HVAI.Connections.v1", QString("providers")},
        {"HVAI.ContextBudgetKiB", QString("settings")},
        {"HVAI.Tools.x", QString("settings")},
        {"tessaryFont", std::nullopt},
        {"GitAccounts", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lb::PreferenceCategory(c.key), c.category) << c.key;
    EXPECT_EQ(LBBackupCategories().size(), 7);
    EXPECT_EQ(fw::Str(LBBackupCategories()[0].toMap(), "name"), "项目");
    EXPECT_TRUE(lb::Known("mcp"));
    EXPECT_FALSE(lb::Known(QVariant(1)));
}

class BackupEstimateTest : public BackupFixture {};

TEST_F(BackupEstimateTest, CountsWhatABackupWouldTake) {
    file("Documents/Projects/Demo/Makefile", "12345");
    // This file and the next two, 1000 bytes each, lie under names the estimate skips, so only the
    // Makefile's 5 bytes count for projects.
    file("Documents/Projects/Demo/.theos/obj/x.o", QByteArray(1000, 'o'));
    file("Documents/Projects/Demo/sub/Caches/c", QByteArray(1000, 'c'));
    file("Documents/Projects/Demo/build", QByteArray(1000, 'b'));
    file("Documents/ClassDump-ABC/H.h", "123");
    file(QStringLiteral("Documents/接收文件/r/a.ipa"), "1234567");
    const QByteArray grant = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>documentsRelative</key><string>%1</string></dict></plist>";
    file("Library/Application Support/HolvaneAI/DirectoryGrants/in.plist", QByteArray(grant).replace("%1", QStringLiteral("接收文件/r").toUtf8()));
    // Points into Projects, outside the files category, so it is not counted; the grant with an
    // empty path is dropped too.
    file("Library/Application Support/HolvaneAI/DirectoryGrants/proj.plist", QByteArray(grant).replace("%1", "Projects/Demo"));
    file("Library/Application Support/HolvaneAI/DirectoryGrants/empty.plist", QByteArray(grant).replace("%1", ""));

    fw::Error error;
    auto r = LBBackupEstimate(home, {"projects", "files", "settings"}, &error);
    ASSERT_TRUE(r) << error.describe().toStdString();
    const QVariantMap bytes = r->value("bytesByCategory").toMap();
    const QVariantMap files = r->value("filesByCategory").toMap();
    EXPECT_EQ(bytes["projects"].toULongLong(), 5u);
    EXPECT_EQ(files["projects"].toULongLong(), 1u);
    const quint64 grantSize = quint64(QFileInfo(home + "/Library/Application Support/HolvaneAI/DirectoryGrants/in.plist").size());
    EXPECT_EQ(bytes["files"].toULongLong(), 3u + 7u + grantSize);
    EXPECT_EQ(files["files"].toULongLong(), 3u);
    EXPECT_EQ(files["settings"].toULongLong(), 0u);
    // More is scanned than counted: the Makefile, the header and the ipa, and all three grants, of
    // which two were rejected.
    EXPECT_EQ(r->value("scannedFiles").toULongLong(), 1u + 2u + 3u);
    EXPECT_EQ(r->value("scanningCategory").toString(), "");

    fw::Defaults::standard().set("TessaryFont", 16);
    r = LBBackupEstimate(home, {"settings"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("files").toULongLong(), 1u);
    // The preferences count as one file with the size of its compact JSON, 18 bytes here.
    EXPECT_EQ(r->value("bytes").toULongLong(), quint64(QByteArray(R"({"TessaryFont":16})").size()));

    EXPECT_FALSE(LBBackupEstimate(home, {"bogus"}, &error));
    EXPECT_EQ(error.message, "未知备份分类。");
    auto progress = fw::Progress::make();
    // Cancelled before the scan starts, so the call must fail with the cancel message and return
    // no partial totals.
    progress->cancel();
    EXPECT_FALSE(LBBackupEstimateProgress(home, {"projects"}, progress, {}, &error));
    EXPECT_EQ(error.message, "已取消备份。");
}
