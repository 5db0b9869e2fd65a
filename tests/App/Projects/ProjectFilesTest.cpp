/*
 * Checks saving, copying and pruning of project files against real files in temporary folders. The
 * tests build a small tree, call the function under test and then read the disk again, so a result
 * is compared with what is really there. Failures are judged by the returned value together with
 * the domain, code or message of the error. File times and the current time are fixed numbers, so
 * the age rules give the same answer on any day.
 */
#include "App/Projects/ProjectFiles.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "TestSupport.h"
#include "tests/support/FolderPermissions.h"

#include <QDirIterator>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// Lists files and folders as sorted paths relative to root, hidden ones included, so a forgotten
// temporary file shows up too. The +1 drops the slash: with root "/t/src", "/t/src/a.m" becomes
// "a.m". The root must therefore not end in a slash. Sorting is needed because the iterator
// promises no order.
QStringList Tree(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(root.size() + 1);
    std::sort(out.begin(), out.end());
    return out;
}

// Sets access and modification time alike, in whole seconds. For a folder, call it after the last
// file is created inside, since adding an entry moves the folder's time to the present.
void SetModified(const QString& path, qint64 seconds) {
    struct utimbuf t {static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
}

}  // namespace

TEST(FWKWriteDocument, ConflictTestedSave) {
    TempDir dir;
    const QString path = dir("run.sh");
    WriteFile(path, "#!/bin/sh\necho one\n");
    // An unusual mode, so that a kept mode cannot be mistaken for the default of a newly created
    // file.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0751), 0);
    fw::Error error;
    // One byte changed on disk since the edit began: 409 and the disk stays.
    EXPECT_FALSE(fwk::FWKWriteDocument(path, QByteArray("#!/bin/sh\necho One\n"), QString("new"), &error));
    EXPECT_EQ(error.domain, "Holvane.Files");
    EXPECT_EQ(error.code, 409);
    EXPECT_EQ(error.message, "磁盘文件已被其他操作修改，已保留双方内容。请选择处理方式。");
    EXPECT_EQ(ReadFile(path), "#!/bin/sh\necho one\n");
    // Having no expected content at all counts as a conflict with an existing file, even though
    // the caller names no differing text.
    EXPECT_FALSE(fwk::FWKWriteDocument(path, std::nullopt, QString("new"), &error));
    EXPECT_EQ(error.code, 409);

    ASSERT_TRUE(fwk::FWKWriteDocument(path, QByteArray("#!/bin/sh\necho one\n"), QString("#!/bin/sh\necho 二\n"), &error))
        << error.describe().toStdString();
    EXPECT_EQ(ReadFile(path), "#!/bin/sh\necho 二\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0751u);  // still executable after the atomic replacement
    EXPECT_EQ(Tree(dir.path()), QStringList{"run.sh"});  // no temporary left behind

    ASSERT_TRUE(fwk::FWKWriteDocument(path, ReadFile(path), QString(""), &error));  // empty text is fine
    EXPECT_EQ(ReadFile(path), "");
}

TEST(FWKWriteDocument, BadArgumentsAndMissingFiles) {
    TempDir dir;
    fw::Error error;
    EXPECT_FALSE(fwk::FWKWriteDocument("", QByteArray(), QString("x"), &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.message, "文件路径或内容无效");
    WriteFile(dir("a.m"), "a");
    // Missing text is an invalid argument, unlike the empty string, which the test above saves as
    // an empty file.
    EXPECT_FALSE(fwk::FWKWriteDocument(dir("a.m"), QByteArray("a"), std::nullopt, &error));
    EXPECT_EQ(error.code, 1);
    // A file deleted on disk: the platform's error, and nothing is created.
    EXPECT_FALSE(fwk::FWKWriteDocument(dir("gone.m"), QByteArray(), QString("x"), &error));
    // Only the foreign domain is checked: a missing file must not be reported as an edit conflict,
    // and its exact platform code is left open.
    EXPECT_NE(error.domain, "Holvane.Files");
    EXPECT_FALSE(QFileInfo::exists(dir("gone.m")));
}

TEST(FWKCopyProject, CopiesWhatABuildNeeds) {
    TempDir dir;
    const QString src = dir("src");
    // Each file holds its own relative path as content, so a copy that mixed up two files would be
    // noticed. The list mixes sources with build output, editor files, packages and secrets.
    for (const char* rel : {"Tweak.x", "Sources/a.m", "Resources/icon.png", "deep/build/skipped.m", "obj/a.O", ".Tweak.x.swp",
                            ".theos/obj/x", ".git/config", ".tessary-editor.json", "sub/.tessary-ai-identity.json",
                            "packages/old.deb", "x.deb", "t.tmp", "__MACOSX/._a", "DerivedData/x", ".env.local",
                            "config/Auth.json", "certs/dev.p12", "notes.pem", "keys/.envrc"})
        WriteFile(src + "/" + rel, QByteArray(rel));
    ASSERT_TRUE(QFile::link("/etc/passwd", src + "/.git/link"));  // inside .git: never examined
    ASSERT_EQ(::chmod(QFile::encodeName(src + "/Tweak.x").constData(), 0755), 0);
    SetModified(src + "/Sources/a.m", 1500000000);

    const QStringList always{"Resources", "Resources/icon.png", "Sources", "Sources/a.m", "Tweak.x", "deep"};
    // The folders certs, config and keys are listed because Tree reports folders too. They hold
    // nothing but secrets, so they vanish along with them when secrets are skipped.
    const QStringList secrets{".env.local", "certs", "certs/dev.p12", "config", "config/Auth.json",
                              "keys",       "keys/.envrc", "notes.pem"};
    for (bool skipSecrets : {false, true}) {
        SCOPED_TRACE(skipSecrets);
        // Each pass has its own destination beside src, so files from the first pass cannot hide a
        // gap in the second, and the copy never lands inside its own source.
        const QString dest = dir(skipSecrets ? "share" : "snapshot");
        std::vector<std::pair<qint64, qint64>> reports;
        fw::Error error;
        fw::Progress progress;
        ASSERT_TRUE(fwk::FWKCopyProject(src, dest, skipSecrets, &progress,
                                        [&](fw::Progress& p) {
                                            reports.push_back({p.completedUnitCount(), p.totalUnitCount()});
                                        },
                                        &error))
            << error.describe().toStdString();
        QStringList expected = always;
        expected.removeAll("deep");  // folders without copied files are not created
        if (!skipSecrets) expected += secrets;
        // The secrets were appended at the end, while Tree returns sorted paths, so the
        // expectation has to be sorted again.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Tree(dest), expected);
        EXPECT_EQ(ReadFile(dest + "/Sources/a.m"), "Sources/a.m");
        // A time far in the past: a copy stamped with the moment of copying could not match it.
        EXPECT_EQ(QFileInfo(dest + "/Sources/a.m").lastModified().toSecsSinceEpoch(), 1500000000);
        EXPECT_TRUE(QFileInfo(dest + "/Tweak.x").isExecutable());
        ASSERT_FALSE(reports.empty());
        // The first report comes before any work is counted, and the last one has to reach the
        // total, so a progress bar starts empty and ends full.
        EXPECT_EQ(reports.front().first, 0);
        EXPECT_EQ(reports.back().first, reports.back().second);
        EXPECT_EQ(progress.completedUnitCount(), progress.totalUnitCount());
    }

    TempDir empty;
    QDir().mkpath(empty("p"));
    std::vector<std::pair<qint64, qint64>> reports;
    // Passes null for both progress and error, and a destination whose parent does not exist yet.
    // The callback still receives a progress object.
    ASSERT_TRUE(fwk::FWKCopyProject(empty("p"), empty("out/copy"), false, nullptr,
                                    [&](fw::Progress& p) {
                                        reports.push_back({p.completedUnitCount(), p.totalUnitCount()});
                                    },
                                    nullptr));
    EXPECT_TRUE(QFileInfo(empty("out/copy")).isDir());
    ASSERT_FALSE(reports.empty());
    // The total is 1 even with no files to copy, so a fraction worked out from it does not divide
    // by zero.
    EXPECT_EQ(reports.front().second, 1);
}

TEST(FWKCopyProject, RefusalsAndCancel) {
    TempDir dir;
    WriteFile(dir("linked/Tweak.x"), "x");
    QDir().mkpath(dir("linked/Resources"));
    // The link points to a regular file of the same project and is refused all the same. The
    // message gives the path of the link, not of its target.
    ASSERT_TRUE(QFile::link(dir("linked/Tweak.x"), dir("linked/Resources/icon.png")));
    fw::Error error;
    EXPECT_FALSE(fwk::FWKCopyProject(dir("linked"), dir("out1"), false, nullptr, nullptr, &error));
    EXPECT_EQ(error.domain, "Holvane.Files");
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.message, "项目含链接，请先转换为普通文件：Resources/icon.png");

    WriteFile(dir("piped/a.m"), "x");
    // Opening a pipe for reading blocks until a writer appears, so it has to be recognised by its
    // type before any attempt to copy it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir("piped/pipe")).constData(), 0600), 0);
    EXPECT_FALSE(fwk::FWKCopyProject(dir("piped"), dir("out2"), false, nullptr, nullptr, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.message, "项目含特殊文件");

    // A folder that cannot be listed would leave its files out of a copy
    // reported as whole: the copy fails naming it, before copying anything.
    WriteFile(dir("hidden/Tweak.x"), "x");
    WriteFile(dir("hidden/Headers/Tweak.h"), "h");
    ASSERT_EQ(::chmod(QFile::encodeName(dir("hidden/Headers")).constData(), 0300), 0);  // reachable, not listable
    bool copied = true;
    {
        // The hold ends with this block, before the mode is restored, and the result is kept in
        // copied to be checked after that.
        testsupport::FolderPermissionsHold hold;
        ASSERT_TRUE(hold.held());
        copied = fwk::FWKCopyProject(dir("hidden"), dir("out4"), false, nullptr, nullptr, &error);
    }
    ::chmod(QFile::encodeName(dir("hidden/Headers")).constData(), 0755);
    EXPECT_FALSE(copied);
    EXPECT_EQ(error.domain, fw::Files::kErrorDomain);
    EXPECT_TRUE(error.message.startsWith("无法读取文件夹“Headers”：")) << error.message.toStdString();
    // Not even the destination folder may exist, which needs the whole tree to be listed before
    // anything is created.
    EXPECT_FALSE(QFileInfo::exists(dir("out4")));

    // Cancelled between two files: what was copied stays for the caller to remove.
    WriteFile(dir("two/a.m"), "a");
    WriteFile(dir("two/b.m"), "b");
    fw::Progress progress;
    EXPECT_FALSE(fwk::FWKCopyProject(
        dir("two"), dir("out3"), false, &progress,
        [&](fw::Progress& p) {
            // A report with nothing completed comes first, so the cancel waits for a count above
            // zero. Cancelling at zero could stop the copy before its first file.
            if (p.completedUnitCount() > 0) p.cancel();
        },
        &error));
    EXPECT_EQ(error.code, 3072);
    EXPECT_EQ(error.message, "已取消准备项目");
    // Only the number is checked, because which of the two files is copied first is not part of
    // the rule.
    EXPECT_EQ(Tree(dir("out3")).size(), 1);
}

// Eight records of one project are pruned down to the five newest plus the last successful one.
// Records that belong to another project, or that name no owner, must not be touched.
TEST(FWKPruneBuildCaches, KeepsNewestCurrentAndLastSuccess) {
    TempDir dir;
    const QString docs = dir("Documents");
    const QString project = "/projects/Demo";
    QStringList records;
    for (int i = 0; i < 8; ++i) {  // i = 0 is the newest
        const QString uuid = QString("0000000%1-0000-0000-0000-000000000000").arg(i);
        const QString record = docs + "/Build-" + uuid;
        const QString snapshot = docs + "/Snapshot-" + uuid;
        WriteFile(record + "/.tessary-cache-owner.json",
                  fw::JSON::write(QVariantMap{{"project", project}, {"snapshot", snapshot}}));
        WriteFile(snapshot + "/Tweak.x", "x");
        // Only the oldest record succeeded, and it says so with the number 1 rather than true, so
        // a numeric flag has to count as success.
        WriteFile(record + "/report.json", i == 7 ? "{\"success\": 1}" : "{\"success\": false}");
        // Follows the writes above, which would otherwise reset the folder's time. Each record is
        // 100 seconds older than the one before: record 5 gets 1699999500.
        SetModified(record, 1700000000 - i * 100);
        records << record;
    }
    // A record of another project, one without an owner file, and a snapshot outside Documents.
    WriteFile(docs + "/Build-other/.tessary-cache-owner.json", fw::JSON::write(QVariantMap{{"project", "/projects/Other"}}));
    // Older than every record of the project, so it would be the first to go if age were compared
    // across projects.
    SetModified(docs + "/Build-other", 1);
    QDir().mkpath(docs + "/Build-orphan");
    WriteFile(dir("elsewhere/Snapshot-keep/x"), "x");
    // Record 6 is old enough to be removed, but its snapshot now lies outside the documents
    // folder. The record goes and that snapshot has to stay.
    WriteFile(records[6] + "/.tessary-cache-owner.json",
              fw::JSON::write(QVariantMap{{"project", project}, {"snapshot", dir("elsewhere/Snapshot-keep")}}));
    // Sets the same time as in the loop, because replacing the owner file can change the folder's
    // time and move the record up among the newest.
    SetModified(records[6], 1700000000 - 600);

    fwk::FWKPruneBuildCaches(docs, project, records[0]);
    // Kept are 0 to 4 as the newest five and 7 as the last success, so 5 and 6 go. Snapshots
    // follow their records: that of 5 is gone, those of 4 and 7 remain.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(QFileInfo::exists(records[i]), i < 5 || i == 7) << i;
    EXPECT_FALSE(QFileInfo::exists(docs + "/Snapshot-00000005-0000-0000-0000-000000000000"));
    EXPECT_TRUE(QFileInfo::exists(docs + "/Snapshot-00000004-0000-0000-0000-000000000000"));
    EXPECT_TRUE(QFileInfo::exists(docs + "/Snapshot-00000007-0000-0000-0000-000000000000"));
    EXPECT_TRUE(QFileInfo::exists(dir("elsewhere/Snapshot-keep/x")));
    EXPECT_TRUE(QFileInfo::exists(docs + "/Build-other"));
    EXPECT_TRUE(QFileInfo::exists(docs + "/Build-orphan"));
}

// Items expire seven days after deletedAt, and the limit itself counts: 1700000000 - 1699395200 =
// 604800 seconds, exactly seven days, is removed. At 518400 seconds, six days, the item stays.
TEST(FWKPruneProjectTrash, SevenDayClock) {
    TempDir dir;
    const QString trash = dir(".TessaryTrash");
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000);
    struct Entry {
        const char* name;
        const char* record;  // nullptr: no record file
        bool removed;
        // True where the stored date cannot be used, being zero, in the future, not a number, or
        // absent. Such an item is not deleted; its record is given the current time, so its seven
        // days start now.
        bool restamped;
    } entries[] = {
        {"exactly-seven-days", "{\"originalName\": \"A\", \"deletedAt\": 1699395200}", true, false},
        {"six-days", "{\"deletedAt\": 1699481600}", false, false},
        {"zero", "{\"originalName\": \"Z\", \"parent\": \"/p\", \"deletedAt\": 0}", false, true},
        {"future", "{\"deletedAt\": 1800000000}", false, true},
        {"text-date", "{\"deletedAt\": \"yesterday\"}", false, true},
        {"no-record", nullptr, false, true},
        {"broken", "{", false, true},
    };
    for (const Entry& e : entries) {
        QDir().mkpath(trash + "/" + e.name);
        if (e.record) WriteFile(trash + "/" + e.name + "/.tessary-trash.json", e.record);
    }
    QDir().mkpath(trash + "/linked");
    WriteFile(dir("outside.json"), "{\"deletedAt\": 1}");
    // The record is a link to a file with a very old date. Following it would either remove this
    // folder as expired or write a new date into outside.json; the checks below rule out both.
    ASSERT_TRUE(QFile::link(dir("outside.json"), trash + "/linked/.tessary-trash.json"));

    // The return value counts the removed items, and only the first entry has expired.
    EXPECT_EQ(fwk::FWKPruneProjectTrash(trash, now), 1u);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(!QFileInfo::exists(trash + "/" + e.name), e.removed);
        if (!e.restamped) continue;
        const QVariantMap record = fw::Dict(fw::JSON::read(ReadFile(trash + "/" + e.name + "/.tessary-trash.json")));
        EXPECT_EQ(fw::Num(record, "deletedAt"), 1700000000.0);
        // Giving the record a new date must keep its other keys.
        if (QString(e.name) == "zero") {
            EXPECT_EQ(fw::Str(record, "originalName"), "Z");
            EXPECT_EQ(fw::Str(record, "parent"), "/p");
        }
    }
    EXPECT_TRUE(QFileInfo::exists(trash + "/linked"));
    EXPECT_EQ(ReadFile(dir("outside.json")), "{\"deletedAt\": 1}");
    // A trash folder that was never created is no error and gives a count of zero.
    EXPECT_EQ(fwk::FWKPruneProjectTrash(dir("no-trash"), now), 0u);
}
