#include "GitTestSupport.h"

#include "Platform/Foundation/Files.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Records.h"

#include <sys/stat.h>

using namespace fwk;
using namespace gittest;

namespace {

class RestoreTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        initWith({{"a.m", "old a\n"}, {"b.m", "old b\n"}, {"c.m", "old c\n"}});
        write("tool.sh", "#!/bin/sh\n", 0755);
        ASSERT_EQ(RunGit(root, {"add", "tool.sh"}).code, 0);
        first = commitAll("with tool");
        // Protection off unless a test turns it on.
        FWKGitPreferences::saveGlobal({{"protect", false}});
    }
    QString first;
};

TEST_F(RestoreTest, FileRestoreDeletesCreatesAndUndoes) {
    write("a.m", "new a\n");
    write("extra.m", "added later\n", 0640);
    fw::Error e;
    // The revision has no extra.m: restoring deletes it; undo brings it back.
    auto preview = service.restorePreview("extra.m", first, &e);
    ASSERT_TRUE(preview) << e.describe().toStdString();
    EXPECT_FALSE(fw::Flag(*preview, "exists"));
    EXPECT_EQ(fw::Int(*preview, "mode"), 33188);
    EXPECT_EQ(fw::Str(*preview, "after"), "");
    EXPECT_EQ(fw::Str(*preview, "before").size(), 64);
    ASSERT_TRUE(service.applyRestore(*preview, &e)) << e.describe().toStdString();
    EXPECT_FALSE(QFile::exists(path("extra.m")));
    ASSERT_TRUE(service.undoRestore(&e)) << e.describe().toStdString();
    EXPECT_EQ(read("extra.m"), "added later\n");
    EXPECT_EQ(Mode(path("extra.m")), 0640);
    EXPECT_FALSE(QFile::exists(path(".tessary-git-restore.json")));
    EXPECT_FALSE(service.undoRestore(&e));
    EXPECT_EQ(e.message, "暂无可撤回的 Git 文件恢复。");

    // A file missing now is created with its folders and mode.
    ASSERT_TRUE(QFile::remove(path("tool.sh")));
    preview = service.restorePreview("tool.sh", first, &e);
    ASSERT_TRUE(preview);
    EXPECT_EQ(fw::Str(*preview, "before"), "missing");
    EXPECT_EQ(fw::Int(*preview, "mode"), 33261);
    EXPECT_TRUE(fw::Str(*preview, "diff").contains("+#!/bin/sh"));
    ASSERT_TRUE(service.applyRestore(*preview, &e));
    EXPECT_EQ(read("tool.sh"), "#!/bin/sh\n");
    EXPECT_EQ(Mode(path("tool.sh")), 0755);

    // Changed between preview and apply: nothing is written.
    preview = service.restorePreview("a.m", first, &e);
    ASSERT_TRUE(preview);
    write("a.m", "edited again\n");
    EXPECT_FALSE(service.applyRestore(*preview, &e));
    EXPECT_EQ(e.message, "源码在预览后已变化，请重新预览。");
    EXPECT_EQ(read("a.m"), "edited again\n");

    // Undo after an edit of the restored file is refused.
    preview = service.restorePreview("a.m", first, &e);
    ASSERT_TRUE(service.applyRestore(*preview, &e));
    EXPECT_EQ(read("a.m"), "old a\n");
    write("a.m", "touched\n");
    EXPECT_FALSE(service.undoRestore(&e));
    EXPECT_EQ(e.message, "文件在恢复后有新修改，请先保存提交或备份后再处理。");

    EXPECT_FALSE(service.restorePreview("../a.m", first, &e));
    EXPECT_EQ(e.message, "无效源码路径。");
    FWKGitPreferences::saveGlobal({});
}

// A file that has become a link to another file: restoring puts the
// revision's file in place of the link without touching the target, the undo
// record holds none of the target's bytes, and undo brings the link back
// instead of a copy of the target.
TEST_F(RestoreTest, ALinkIsReplacedNotFollowedAndUndoRestoresTheLink) {
    const QString target = path("notes/private.txt");
    write("notes/private.txt", "outside secret\n");
    ASSERT_TRUE(QFile::remove(path("a.m")));
    ASSERT_TRUE(QFile::link(target, path("a.m")));
    fw::Error e;
    auto preview = service.restorePreview("a.m", first, &e);
    ASSERT_TRUE(preview) << e.describe().toStdString();
    ASSERT_TRUE(service.applyRestore(*preview, &e)) << e.describe().toStdString();
    EXPECT_FALSE(QFileInfo(path("a.m")).isSymLink());
    EXPECT_EQ(read("a.m"), "old a\n");
    EXPECT_EQ(Read(target), "outside secret\n");
    const QByteArray record = read(".tessary-git-restore.json");
    EXPECT_FALSE(record.contains(QByteArray("outside secret\n").toBase64())) << record.toStdString();
    ASSERT_TRUE(service.undoRestore(&e)) << e.describe().toStdString();
    EXPECT_EQ(QFileInfo(path("a.m")).symLinkTarget(), target);
    EXPECT_EQ(Read(target), "outside secret\n");

    // The same through a revision restore of several files.
    ASSERT_TRUE(QFile::remove(path("b.m")));
    ASSERT_TRUE(QFile::link(target, path("b.m")));
    auto revision = service.revisionRestorePreview(first, &e);
    ASSERT_TRUE(revision) << e.describe().toStdString();
    ASSERT_TRUE(service.applyRestore(*revision, &e)) << e.describe().toStdString();
    EXPECT_EQ(read("b.m"), "old b\n");
    ASSERT_TRUE(service.undoRestore(&e)) << e.describe().toStdString();
    EXPECT_EQ(QFileInfo(path("b.m")).symLinkTarget(), target);
    EXPECT_EQ(Read(target), "outside secret\n");
    FWKGitPreferences::saveGlobal({});
}

// The restore record's ignore rule joins the repository's own exclude
// rules; an exclude file that cannot be read is left as it is rather than
// replaced by the one rule.
TEST_F(RestoreTest, AnExcludeFileThatCannotBeReadKeepsItsRules) {
    const QString exclude = path(".git/info/exclude");
    Write(exclude, "# mine\n*.secret\n");
    ASSERT_EQ(::chmod(exclude.toUtf8().constData(), 0), 0);
    write("a.m", "new a\n");
    fw::Error e;
    bool applied = false;
    {
        FolderPermissionsHold hold;
        const auto preview = service.restorePreview("a.m", first, &e);
        if (preview) applied = service.applyRestore(*preview, &e);
    }
    ::chmod(exclude.toUtf8().constData(), 0644);
    EXPECT_TRUE(applied) << e.describe().toStdString();
    EXPECT_EQ(Read(exclude), "# mine\n*.secret\n");
    EXPECT_EQ(read("a.m"), "old a\n");
    // Readable, it gains the rule after its own.
    ASSERT_TRUE(service.undoRestore(&e)) << e.describe().toStdString();
    const auto preview = service.restorePreview("a.m", first, &e);
    ASSERT_TRUE(preview && service.applyRestore(*preview, &e)) << e.describe().toStdString();
    EXPECT_EQ(Read(exclude), "# mine\n*.secret\n# Lumbra local state\n.tessary-*\n");
}

TEST_F(RestoreTest, RevisionRestoreWithCheckpointAndUndo) {
    FWKGitPreferences::saveGlobal({{"protect", true}});
    write("a.m", "new a\n");
    write("untracked.m", "not in the revision\n");
    write(".tessary-state.json", "{}");
    write("build/out.txt", "ignored");
    ASSERT_EQ(RunGit(root, {"rm", "-q", "c.m"}).code, 0);
    fw::Error e;
    const auto preview = service.revisionRestorePreview(first, &e);
    ASSERT_TRUE(preview) << e.describe().toStdString();
    QStringList paths;
    for (const QVariant& v : fw::Arr(*preview, "files")) paths << fw::Str(v.toMap(), "path");
    paths.sort();
    EXPECT_EQ(paths, (QStringList{"a.m", "c.m", "untracked.m"}));
    ASSERT_TRUE(service.applyRestore(*preview, &e)) << e.describe().toStdString();
    EXPECT_EQ(read("a.m"), "old a\n");
    EXPECT_EQ(read("c.m"), "old c\n");
    EXPECT_FALSE(QFile::exists(path("untracked.m")));
    EXPECT_TRUE(QFile::exists(path(".tessary-state.json")));
    EXPECT_TRUE(QFile::exists(path("build/out.txt")));
    const QVariantMap record = fw::Dict(git::ReadJSON(path(".tessary-git-restore.json")));
    const QString checkpoint = fw::Str(record, "checkpoint");
    ASSERT_EQ(checkpoint.size(), 40);
    // The checkpoint holds the state before the restore.
    EXPECT_EQ(GitOut(root, {"show", checkpoint + ":untracked.m"}), "not in the revision");

    write("a.m", "edited after restore\n");
    EXPECT_FALSE(service.undoRestore(&e));
    EXPECT_EQ(e.message, "恢复后项目有新修改，请先保存提交。");
    EXPECT_FALSE(QFile::exists(path("untracked.m")));
    write("a.m", "old a\n");
    ASSERT_TRUE(service.undoRestore(&e)) << e.describe().toStdString();
    EXPECT_EQ(read("a.m"), "new a\n");
    EXPECT_EQ(read("untracked.m"), "not in the revision\n");
    EXPECT_FALSE(QFile::exists(path("c.m")));
}

TEST_F(RestoreTest, FailedWriteRollsEveryFileBack) {
    write("a.m", "new a\n");
    write("b.m", "new b\n");
    write("c.m", "new c\n");
    fw::Error e;
    const auto preview = service.revisionRestorePreview(first, &e);
    ASSERT_TRUE(preview);
    ASSERT_EQ(fw::Arr(*preview, "files").size(), 3);
    const QString victim = fw::Str(fw::Arr(*preview, "files")[1].toMap(), "path");
    // The second file's place is taken by a folder, so its write fails
    // after the first file was written.
    ASSERT_TRUE(QFile::remove(path(victim)));
    QDir().mkpath(path(victim + "/blocker"));
    QVariantMap changed = *preview;
    QVariantList files = fw::Arr(changed, "files");
    QVariantMap second = files[1].toMap();
    second.insert("before", "missing");
    files[1] = second;
    changed.insert("files", files);
    EXPECT_FALSE(service.applyRestore(changed, &e));
    for (const QString& name : {QString("a.m"), QString("b.m"), QString("c.m")})
        if (name != victim) EXPECT_EQ(read(name), "new " + name.left(1).toUtf8() + "\n") << name.toStdString();
    EXPECT_TRUE(QFile::exists(path(".tessary-git-restore.json")));
}

TEST_F(RestoreTest, BuildingProjectIsRefused) {
    write("a.m", "x");
    fw::Error e;
    auto preview = service.restorePreview("a.m", first, &e);
    ASSERT_TRUE(preview);
    FWKGitLease::setBuilding(true, root);
    EXPECT_FALSE(service.applyRestore(*preview, &e));
    EXPECT_EQ(e.message, "构建进行中，请稍后恢复文件。");
    EXPECT_FALSE(service.undoRestore(&e));
    EXPECT_EQ(e.message, "构建进行中，请稍后恢复文件。");
    FWKGitLease::setBuilding(false, root);
}

}  // namespace
