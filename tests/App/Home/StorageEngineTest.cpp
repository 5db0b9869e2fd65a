/*
 * Runs the storage scan, listing and cleaning functions against real files in a temporary tree
 * with its own Documents, Library and tmp. A test writes files, scans them into a summary, picks
 * items out of that summary and passes both back to a cleaning or listing call. Those calls
 * compare the items with the disk again, so several tests alter the tree between scan and clean,
 * or from inside the progress callback, and expect one particular message. The cases depend on
 * symbolic links, hard links, inodes and file times behaving as on a POSIX file system.
 */
#include "App/Home/FWKStorage.h"

#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Well-formed in the 8-4-4-4-12 pattern, 36 characters long. Appended to a prefix it makes a
// generated name: "Imported-" plus this is a project, while "Imported-x" is an ordinary user file.
const char* kUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Each test gets a fresh tree, and the QTemporaryDir member removes it when the fixture is
// destroyed.
class StorageEngine : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on paths built from
    // an invalid directory.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        docs = dir.filePath("Documents");
        lib = dir.filePath("Library");
        tmp = dir.filePath("tmp");
        for (const QString& p : {docs, lib, tmp}) QDir().mkpath(p);
    }
    // The ASSERT leaves only this helper, so a failed open is reported but the calling test goes
    // on. An existing file is truncated, which lets tests use this to change a file too.
    void write(const QString& path, const QByteArray& data = "x") {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    QVariantMap scan() { return FWKStorageScan(docs, lib, tmp, QString()); }
    // The path must match the entry letter for letter, without a trailing slash. "(none)" is no
    // category id, so a test can tell a path that was not listed from one that was classified.
    QString categoryOf(const QVariantMap& summary, const QString& path) {
        for (const QVariant& e : summary.value("entries").toList())
            if (e.toMap().value("path").toString() == path) return e.toMap().value("category").toString();
        return "(none)";
    }
    // For an unlisted path the empty map makes a numeric field read as 0, so a lower bound on the
    // size fails instead of passing unnoticed.
    QVariantMap entryOf(const QVariantMap& summary, const QString& path) {
        for (const QVariant& e : summary.value("entries").toList())
            if (e.toMap().value("path").toString() == path) return e.toMap();
        return {};
    }
    // EXPECT is used because gtest's ASSERT macros work only in functions that return void. After
    // a failure the test continues with an empty item.
    QVariantMap item(const QVariantMap& summary, const QString& category, const QString& path) {
        const auto i = StorageItem(summary, category, path);
        EXPECT_TRUE(i) << path.toStdString();
        return i ? *i : QVariantMap();
    }
    // "ok" means only that the call returned a result. Items that failed one by one still end up
    // there, so this suits requests that are refused as a whole.
    QString cleanError(const QVariantMap& summary, const QVariantList& items) {
        fw::Error error;
        const auto result = FWKStorageCleanItems(summary, items, &error);
        return result ? QString("ok") : error.message;
    }
    QTemporaryDir dir;
    QString docs, lib, tmp;
};

}  // namespace

TEST(StorageCategories, NamesOfDocumentsAndLibrary) {
    // The flag says where the name lives: true for a name directly in Documents, false for a path
    // relative to Library.
    struct Case { QString name; bool documents; const char* category; };
    const QString u = kUUID;
    // The two long ClassDump names have equal length: ".previous-" is 10 characters and the UUID
    // 36, so 46 'x' characters fill the same space. Only the first is a headers folder, which
    // shows that the suffix text matters and not just its length.
    const Case cases[] = {
        {"Projects", true, "projects"}, {"Imported-" + u, true, "projects"}, {"Imported-x", true, "userfiles"},
        {"接收文件", true, "received"}, {"LumbraBackups", true, "localbackups"}, {".TessaryTrash", true, "trash"},
        {"AIClassDumpInputs", true, "ipa"}, {"头文件导出", true, "exports"}, {"构建产物", true, "published"},
        {"ClassDump-" + u, true, "headers"}, {"ClassDump-" + u + ".previous-" + u, true, "headers"},
        {"ClassDump-" + u + QString(46, 'x'), true, "userfiles"}, {"Build-" + u, true, "builds"},
        {"Build-nope", true, "userfiles"}, {"Snapshot-" + u, true, "builds"}, {"notes.txt", true, "userfiles"},
        {"Caches", false, "cache"}, {"Application Support/HolvaneAI/Sessions/", false, "sessions"},
        {"Application Support/HolvaneAI/Binaries/", false, "attachments"},
        {"Application Support/HolvaneAI/Tools/", false, "backups"}, {"Preferences", false, "other"},
    };
    for (const Case& c : cases) EXPECT_EQ(Category(c.name, c.documents), QString(c.category)) << c.name.toStdString();
    EXPECT_EQ(Definitions().size(), 24);
    EXPECT_TRUE(Clearable("trash"));
    EXPECT_FALSE(Clearable("projects"));
    // An id that is not defined counts as not clearable, so a mistyped category cannot open the
    // way to deletion.
    EXPECT_FALSE(Clearable("nonsense"));
    EXPECT_EQ(Bytes(0), QString("0 KB"));
}

TEST_F(StorageEngine, ScanClassifiesRootsAndMeasuresWithoutFollowingLinks) {
    // A Makefile directly inside a folder is enough to make it a project; Plain has none and stays
    // a user file.
    write(docs + "/Tweak/Makefile");
    write(docs + "/Plain/readme.txt");
    QDir().mkpath(docs + "/Linked");
    // Here the Makefile is a symbolic link, and that does not count as a project marker: Linked is
    // expected among the user files.
    ASSERT_EQ(::symlink("/etc/hostname", QFile::encodeName(docs + "/Linked/Makefile").constData()), 0);
    // A link directly in Documents gets no entry at all, so its target is neither measured nor
    // offered for cleaning.
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(docs + "/etc-link").constData()), 0);
    write(lib + "/Application Support/Lumbra/zIV-v1/snapshots/s1", QByteArray(10000, 'a'));
    write(lib + "/Application Support/Lumbra/zIV-v1/rootfs/bin");
    write(lib + "/Application Support/Lumbra/TerminalOutput/log");
    write(lib + "/Application Support/LumbraRestore/rollback/x");
    write(lib + "/Application Support/LumbraRestore/staging/x");
    write(lib + "/Application Support/HolvaneAI/Sessions/s.json");
    write(lib + "/Caches/HolvaneSDK/a");
    write(tmp + "/Holvane-old");
    write(tmp + "/Holvane-new");
    write(tmp + "/unrelated");
    // What remote access leaves when a crash came before its links expired.
    write(tmp + "/RemoteExport-1/project.zip");
    write(tmp + "/RemoteClassDump-2/headers.zip");
    const time_t now = time(nullptr);
    // 86402 seconds is 24 hours and 2 seconds. Holvane-old and Holvane-new differ only in this
    // age, and unrelated is just as old but stays "other", so both the name and the age decide
    // what is temporary.
    utimbuf old{now - 86402, now - 86402};
    utime(QFile::encodeName(tmp + "/Holvane-old").constData(), &old);
    // The folder's own time is set, not that of the archive in it. This has to come after the
    // writes, because creating a file refreshes the time of its directory.
    utime(QFile::encodeName(tmp + "/RemoteExport-1").constData(), &old);
    utime(QFile::encodeName(tmp + "/RemoteClassDump-2").constData(), &old);
    utime(QFile::encodeName(tmp + "/unrelated").constData(), &old);
    // A hard-linked pair inside one root counts once.
    write(docs + "/Plain/big", QByteArray(64 * 1024, 'b'));
    ASSERT_EQ(::link(QFile::encodeName(docs + "/Plain/big").constData(), QFile::encodeName(docs + "/Plain/big2").constData()), 0);

    int partials = 0;
    QVariantMap last;
    // The callback receives intermediate summaries while the scan runs; the last one is kept to
    // check that no group is still pending.
    const QVariantMap summary = StorageScan(docs, lib, tmp, QString(), [&](const QVariantMap& p) {
        ++partials;
        last = p;
    });
    EXPECT_EQ(categoryOf(summary, docs + "/Tweak"), QString("projects"));
    EXPECT_EQ(categoryOf(summary, docs + "/Plain"), QString("userfiles"));
    EXPECT_EQ(categoryOf(summary, docs + "/Linked"), QString("userfiles"));
    EXPECT_EQ(categoryOf(summary, docs + "/etc-link"), QString("(none)"));
    EXPECT_EQ(categoryOf(summary, lib + "/Application Support/Lumbra/zIV-v1/snapshots"), QString("linuxSnapshots"));
    EXPECT_EQ(categoryOf(summary, lib + "/Application Support/Lumbra/zIV-v1/rootfs"), QString("linux"));
    EXPECT_EQ(categoryOf(summary, lib + "/Application Support/Lumbra/TerminalOutput"), QString("terminal"));
    EXPECT_EQ(categoryOf(summary, lib + "/Application Support/LumbraRestore/rollback"), QString("restorehistory"));
    EXPECT_EQ(categoryOf(summary, lib + "/Application Support/LumbraRestore/staging"), QString("restoredata"));
    EXPECT_EQ(categoryOf(summary, lib + "/Application Support/HolvaneAI/Sessions"), QString("sessions"));
    EXPECT_EQ(categoryOf(summary, lib + "/Caches/HolvaneSDK"), QString("cache"));
    EXPECT_EQ(categoryOf(summary, tmp + "/Holvane-old"), QString("temporary"));
    EXPECT_EQ(categoryOf(summary, tmp + "/Holvane-new"), QString("other"));
    EXPECT_EQ(categoryOf(summary, tmp + "/unrelated"), QString("other"));
    EXPECT_EQ(categoryOf(summary, tmp + "/RemoteExport-1"), QString("temporary"));
    EXPECT_EQ(categoryOf(summary, tmp + "/RemoteClassDump-2"), QString("temporary"));
    EXPECT_EQ(summary.value("bundle").toString(), QString());
    EXPECT_FALSE(summary.contains("pending"));
    const quint64 plain = entryOf(summary, docs + "/Plain").value("bytes").toULongLong();
    // Counted once, the 65536-byte file and the small readme stay below 131072. Counting both hard
    // links would reach at least 131072 and fail the upper bound.
    EXPECT_GE(plain, 64u * 1024);
    EXPECT_LT(plain, 2u * 64 * 1024);

    // One partial summary per category with roots; the last has nothing pending.
    QSet<QString> categories;
    // Several roots can share a category, for example three folders in tmp are "temporary", so the
    // set reduces the entries to distinct categories before comparing with the number of
    // callbacks.
    for (const QVariant& e : summary.value("entries").toList()) categories << e.toMap().value("category").toString();
    EXPECT_EQ(partials, categories.size());
    for (const QVariant& g : last.value("groups").toList()) EXPECT_FALSE(g.toMap().value("pending").toBool());
    quint64 total = 0;
    for (const QVariant& g : summary.value("groups").toList()) total += g.toMap().value("bytes").toULongLong();
    EXPECT_EQ(summary.value("total").toULongLong(), total);

    // Pending work changes the classification.
    write(lib + "/Application Support/Lumbra/zIV-v1/pending-maintenance.plist");
    write(lib + "/Application Support/LumbraRestore/pending.json");
    const QVariantMap again = scan();
    // With the marker files in place the same folders move to other categories. An item picked
    // from the earlier summary then no longer agrees with the disk, which is what makes cleaning
    // refuse it.
    EXPECT_EQ(categoryOf(again, lib + "/Application Support/Lumbra/zIV-v1/snapshots"), QString("linux"));
    EXPECT_EQ(categoryOf(again, lib + "/Application Support/LumbraRestore/rollback"), QString("restoredata"));
}

// Signature and identity answer different questions: whether anything within a folder changed, and
// whether it is still the same folder on disk. Cleaning needs both answers before it deletes.
TEST_F(StorageEngine, SignatureFollowsChangesAndIdentityFollowsReplacement) {
    write(docs + "/Box/deep/a.txt", "hello");
    const QVariantMap first = Measure(docs + "/Box");
    EXPECT_EQ(first.value("signature").toString().size(), 64);
    // Measuring an untouched folder twice must give the same value, otherwise each item would look
    // changed when it is checked again before cleaning.
    EXPECT_EQ(Measure(docs + "/Box").value("signature"), first.value("signature"));
    const time_t now = time(nullptr);
    // Only the times of a nested file change, not its content or size, so the new signature shows
    // that times deep in the tree are covered.
    utimbuf touched{now - 100, now - 100};
    utime(QFile::encodeName(docs + "/Box/deep/a.txt").constData(), &touched);
    const QVariantMap second = Measure(docs + "/Box");
    EXPECT_NE(second.value("signature"), first.value("signature"));
    EXPECT_EQ(second.value("bytes"), first.value("bytes"));
    EXPECT_EQ(second.value("identity"), first.value("identity"));
    ASSERT_TRUE(QDir().rename(docs + "/Box", dir.filePath("Box-old")));  // the old inode stays taken
    // Same path and same content as before, but a new directory, so only the identity can reveal
    // the swap.
    write(docs + "/Box/deep/a.txt", "hello");
    EXPECT_NE(Measure(docs + "/Box").value("identity"), first.value("identity"));
    // A path that does not exist yields this fixed word, which cannot equal a 64-character
    // signature.
    EXPECT_EQ(Measure(docs + "/missing").value("signature").toString(), QString("missing-or-link"));
}

TEST_F(StorageEngine, CleaningRefusesWhatItDidNotShow) {
    write(docs + "/Stuff/a.txt");
    write(docs + "/Tweak/Makefile");
    write(docs + "/.TessaryTrash/Old/main.m");
    const QVariantMap summary = scan();
    const QVariantMap stuff = item(summary, "userfiles", docs + "/Stuff");
    // Protected categories, unknown roots and non-standard paths.
    EXPECT_EQ(cleanError(summary, {QVariantMap{{"path", docs + "/Tweak"}, {"category", "projects"}}, stuff}),
              QString("无效或受保护的清理目标"));
    // The trailing slash names the same folder, but only the exact spelling of the path is
    // accepted.
    EXPECT_EQ(cleanError(summary, {QVariantMap{{"path", docs + "/Stuff/"}, {"category", "userfiles"}}}),
              QString("无效或受保护的清理目标"));
    // This text begins with the Stuff root yet resolves to Tweak, a project. Comparing prefixes
    // alone would let it pass as part of Stuff.
    EXPECT_EQ(cleanError(summary, {QVariantMap{{"path", docs + "/Stuff/../Tweak"}, {"category", "userfiles"}}}),
              QString("无效或受保护的清理目标"));
    // The path is a real root, but the scan listed it under projects; the category given by the
    // caller is not taken at its word.
    EXPECT_EQ(cleanError(summary, {QVariantMap{{"path", docs + "/Tweak"}, {"category", "userfiles"}}}),
              QString("无效或受保护的清理目标"));
    EXPECT_EQ(cleanError(summary, {}), QString("请选择文件或目录"));
    // A folder that became a project after the scan.
    write(docs + "/Stuff/Makefile");
    // The Makefile changes both the category and the content. The message about the category shows
    // that this check comes first.
    EXPECT_EQ(cleanError(summary, {stuff}), QString("目标路径或分类已变化，请刷新后重试"));
    QFile::remove(docs + "/Stuff/Makefile");
    // The category is back to user files and the names are the same as at the scan, but adding and
    // removing a file has changed the folder's time, so the selection counts as changed.
    EXPECT_EQ(cleanError(summary, {stuff}), QString("所选内容已变化，请刷新后重新确认"));
    EXPECT_TRUE(QFile::exists(docs + "/Stuff/a.txt"));
    EXPECT_TRUE(QFile::exists(docs + "/Tweak/Makefile"));
    // Through a link at the root's position nothing is reached.
    const QVariantMap trash = item(summary, "trash", docs + "/.TessaryTrash/Old");
    // The item was picked while the trash was a real folder. Now the same path leads through a
    // link to a folder outside Documents that also holds Old/main.m.
    QDir(docs + "/.TessaryTrash").removeRecursively();
    QDir().mkpath(dir.filePath("elsewhere/Old"));
    write(dir.filePath("elsewhere/Old/main.m"));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("elsewhere")).constData(),
                        QFile::encodeName(docs + "/.TessaryTrash").constData()), 0);
    EXPECT_EQ(cleanError(summary, {trash}), QString("无效或受保护的清理目标"));
    EXPECT_TRUE(QFile::exists(dir.filePath("elsewhere/Old/main.m")));
}

TEST_F(StorageEngine, CleaningDeletesOnceAndReportsPerItem) {
    write(docs + "/Stuff/a.txt");
    write(docs + "/Stuff/b.txt");
    write(docs + "/Other/c.txt");
    write(dir.filePath("outside/keep.txt"));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("outside")).constData(),
                        QFile::encodeName(docs + "/Stuff/link").constData()), 0);
    // Two cache folders carry a .complete marker, one with a 64-character name and one called
    // short. Deleting a file from each shows that the name decides what happens to the marker.
    const QString sdk = lib + "/Caches/HolvaneSDK/" + QString(64, 'a');
    write(sdk + "/.complete", "d");
    write(sdk + "/usr/include/stdio.h");
    write(lib + "/Caches/HolvaneSDK/short/.complete");
    write(lib + "/Caches/HolvaneSDK/short/x");
    const QVariantMap summary = scan();
    const QVariantMap stuff = item(summary, "userfiles", docs + "/Stuff");
    const QVariantMap inner = item(summary, "userfiles", docs + "/Stuff/a.txt");
    const QVariantMap other = item(summary, "userfiles", docs + "/Other");
    const QVariantMap header = item(summary, "cache", sdk + "/usr/include/stdio.h");
    const QVariantMap shortItem = item(summary, "cache", lib + "/Caches/HolvaneSDK/short/x");

    // Other is replaced by a different folder just before its deletion.
    auto progress = fw::Progress::make();
    QStringList stages;
    fw::Error error;
    // Six items are passed but four remain: a.txt lies within Stuff, and Stuff is given twice.
    // That leaves Stuff, Other, the header and x.
    const auto result = FWKStorageCleanItemsProgress(
        summary, {inner, stuff, stuff, other, header, shortItem}, progress,
        [&](const QVariantMap& u) {
            stages << u.value("stage").toString();
            // The swap happens in the callback that announces the deletion, after the item has
            // been verified, so only a further check right before deleting can notice it.
            if (u.value("stage") == "正在删除" && u.value("name").toString() == "Other") {
                // Moved aside, so the new folder cannot reuse its inode.
                QDir().rename(docs + "/Other", dir.filePath("Other-old"));
                write(docs + "/Other/c.txt");
            }
        },
        &error);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("items").toInt(), 3);
    // The size of a.txt is not added separately, since it is already part of Stuff, and Other
    // contributes nothing because it was skipped.
    EXPECT_EQ(result->value("removed").toULongLong(),
              stuff.value("bytes").toULongLong() + header.value("bytes").toULongLong() + shortItem.value("bytes").toULongLong());
    EXPECT_EQ(result->value("failed").toStringList(), QStringList{"Other：路径已变化，跳过"});
    // A failed item does not fail the call: the result is returned, and the error carries the
    // item's message as well.
    EXPECT_EQ(error.message, QString("Other：路径已变化，跳过"));
    EXPECT_FALSE(result->value("cancelled").toBool());
    EXPECT_EQ(stages.count("正在校验所选内容"), 4);
    // Each of the four remaining items counts two units, one for verifying and one for deleting,
    // and the skipped one is counted too, so progress reaches its end.
    EXPECT_EQ(progress->completedUnitCount(), 8);
    EXPECT_EQ(progress->totalUnitCount(), 8);
    EXPECT_FALSE(QFileInfo::exists(docs + "/Stuff"));
    EXPECT_TRUE(QFile::exists(dir.filePath("outside/keep.txt")));  // the link went, not its target
    EXPECT_TRUE(QFile::exists(docs + "/Other/c.txt"));
    // Once a header is gone the folder with the long name loses its marker as well, while short
    // keeps its own although x was deleted.
    EXPECT_FALSE(QFile::exists(sdk + "/.complete"));
    EXPECT_TRUE(QFile::exists(lib + "/Caches/HolvaneSDK/short/.complete"));
}

TEST_F(StorageEngine, PendingWorkAndCancellation) {
    write(lib + "/Application Support/Lumbra/zIV-v1/snapshots/s1");
    write(docs + "/Stuff/a.txt");
    const QVariantMap summary = scan();
    const QString snapshots = lib + "/Application Support/Lumbra/zIV-v1/snapshots";
    const QVariantMap snap = item(summary, "linuxSnapshots", snapshots);
    // A plan made between admission and deletion skips the snapshot.
    fw::Error error;
    auto result = FWKStorageCleanItemsProgress(
        summary, {snap}, nullptr,
        [&](const QVariantMap& u) {
            if (u.value("stage") == "正在删除") write(lib + "/Application Support/Lumbra/zIV-v1/pending-maintenance.plist");
        },
        &error);
    ASSERT_TRUE(result);
    // A failure reads as name, full-width colon, reason. Taking the text from section 1 drops the
    // name: "Other：路径已变化，跳过" would give "路径已变化，跳过".
    EXPECT_EQ(result->value("failed").toStringList().value(0).section("：", 1), QString("已有待执行恢复任务，跳过此副本"));
    EXPECT_TRUE(QFile::exists(snapshots + "/s1"));
    // Listed again it is Linux: refused at admission.
    EXPECT_EQ(cleanError(summary, {snap}), QString("目标路径或分类已变化，请刷新后重试"));

    auto progress = fw::Progress::make();
    // Cancelled before the start, the call still returns a result, with no items and the cancelled
    // flag set. The empty callback and the null error pointer are accepted too.
    progress->cancel();
    result = FWKStorageCleanItemsProgress(summary, {item(summary, "userfiles", docs + "/Stuff")}, progress, {}, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("items").toInt(), 0);
    EXPECT_TRUE(result->value("cancelled").toBool());
    EXPECT_TRUE(QFile::exists(docs + "/Stuff/a.txt"));
}

TEST_F(StorageEngine, AFolderThatCannotBeEmptiedIsLeftWhole) {
    write(docs + "/Stuff/a.txt");
    write(docs + "/Stuff/locked/b.txt");
    const QString locked = docs + "/Stuff/locked";
    // Setting the immutable attribute needs privileges and a file system that supports it; a
    // chattr that cannot be started also gives a nonzero value, so the test is skipped in both
    // cases.
    if (QProcess::execute("chattr", {"+i", locked}) != 0) GTEST_SKIP() << "no immutable attribute here";
    const QVariantMap summary = scan();
    fw::Error error;
    const auto result = FWKStorageCleanItems(summary, {item(summary, "userfiles", docs + "/Stuff")}, &error);
    // This must come before the first ASSERT. Returning early with the attribute still set would
    // keep the temporary tree from being removed.
    QProcess::execute("chattr", {"-i", locked});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("items").toInt(), 0);
    EXPECT_TRUE(result->value("failed").toStringList().value(0).contains("没有删除权限，未作更改"));
    // a.txt could have been deleted by itself. That it remains shows the permissions of the whole
    // tree are checked before the first file goes.
    EXPECT_TRUE(QFile::exists(docs + "/Stuff/a.txt"));
    EXPECT_TRUE(QFile::exists(docs + "/Stuff/locked/b.txt"));
}

TEST_F(StorageEngine, ListingOpensExpandableRootsAndChecksDirectories) {
    write(docs + "/.TessaryTrash/Alpha/a.m");
    write(docs + "/.TessaryTrash/beta10/b.m");
    write(docs + "/.TessaryTrash/beta9/b.m");
    write(lib + "/Caches/one/x");
    write(lib + "/Caches/two");
    const QVariantMap summary = scan();
    fw::Error error;
    // Without a directory the listing starts at the category's roots, and the trash root is
    // opened, so its three folders appear instead of the trash itself.
    auto trash = FWKStorageChildren(summary, "trash", std::nullopt, &error);
    ASSERT_TRUE(trash);
    QStringList names;
    for (const QVariant& i : *trash) names << QFileInfo(i.toMap().value("path").toString()).fileName();
    // Digits are compared as numbers: 9 comes before 10, where plain text order would put beta10
    // first.
    EXPECT_EQ(names, (QStringList{"Alpha", "beta9", "beta10"}));
    EXPECT_TRUE(trash->value(0).toMap().value("directory").toBool());
    auto cache = FWKStorageChildren(summary, "cache", std::nullopt, &error);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->size(), 2);
    auto inside = FWKStorageChildren(summary, "trash", docs + "/.TessaryTrash/Alpha", &error);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->size(), 1);
    QDir(docs + "/.TessaryTrash/Alpha").removeRecursively();
    // The path still exists but is now a link, so the listing is refused instead of showing what
    // /tmp contains.
    ASSERT_EQ(::symlink("/tmp", QFile::encodeName(docs + "/.TessaryTrash/Alpha").constData()), 0);
    EXPECT_FALSE(FWKStorageChildren(summary, "trash", docs + "/.TessaryTrash/Alpha", &error));
    EXPECT_EQ(error.message, QString("目录已变化，请刷新统计"));
}

TEST_F(StorageEngine, WholeCategoriesAreCleanedOnlyWhenCleanable) {
    write(docs + "/.TessaryTrash/Old/main.m");
    write(docs + "/Projects/Keep/main.m");
    const QVariantMap summary = scan();
    fw::Error error;
    // An empty set is refused, and so is a set in which only one category is protected: trash
    // could be cleaned, but together with projects nothing is deleted.
    for (const std::set<QString>& refused : {std::set<QString>{}, std::set<QString>{"trash", "projects"}}) {
        EXPECT_FALSE(FWKStorageClean(summary, refused, &error));
        EXPECT_EQ(error.message, QString("请选择可清理的类别"));
    }
    EXPECT_TRUE(QFile::exists(docs + "/.TessaryTrash/Old/main.m"));
    const auto result = FWKStorageClean(summary, {"trash"}, &error);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("items").toInt(), 1);
    // Cleaning a category removes the root folder itself, not just what it holds.
    EXPECT_FALSE(QFileInfo::exists(docs + "/.TessaryTrash"));
    EXPECT_TRUE(QFile::exists(docs + "/Projects/Keep/main.m"));
}
