/*
 * Archives real repositories through the service and checks the results with git itself. A typical
 * test seeds a repository, changes the work tree, archives, and compares the returned status and
 * id with what HEAD, the index or a ref then holds. Ordinary archives commit to the current
 * branch, while protection archives leave HEAD and the index alone and live under their own refs.
 * Refusals are checked by their exact message, often together with proof that HEAD did not move.
 */
#include "GitTestSupport.h"

#include "App/Git/GitSupport.h"
#include "Platform/Foundation/Records.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace fwk;
using namespace gittest;

namespace {

class ArchiveTest : public ProjectTest {
protected:
    // Message and identity are fixed, so tests vary only the work tree and the kind of archive;
    // protection true asks for a checkpoint.
    std::optional<FWKGitArchiveResult> archive(bool protection, fw::Error* e) {
        return service.archive("存档", protection, "Bot", "bot@example.com", e);
    }
    QString tree(const QString& rev) { return GitOut(root, {"ls-tree", "-r", "--name-only", rev}); }
};

TEST(GitAutoPath, SkipsBuildOutputSecretsAndSideFiles) {
    // True means the path may be archived. The near misses set the limits: "buildtools/a.m" passes
    // although "build/a.m" does not, "notes.env.txt" passes although ".env.local" does not, and
    // "pkg.DEB" shows that the case of an extension does not matter. Under .lumbra the summaries
    // stay out while a skill goes in.
    const std::vector<std::pair<QString, bool>> cases = {
        {"Tweak.x", true},          {"src/main.m", true},        {"build/a.m", false},
        {"x/.theos/obj", false},    {"Build-1/a", false},        {"Snapshot-2/a", false},
        {".tessary-x.json", false}, {"node_modules/p/i.js", false}, {"lib.dylib", false},
        {"pkg.DEB", false},         {"key.pem", false},          {".env.local", false},
        {"conf/.netrc", false},     {"Credentials.json", false}, {".DS_Store", false},
        {"notes.env.txt", true},    {"buildtools/a.m", true},
        {".lumbra/summaries/S1.md", false}, {".lumbra/skills/a/SKILL.md", true},
    };
    for (const auto& [p, ok] : cases) EXPECT_EQ(git::AutoPath(p), ok) << p.toStdString();
}

TEST_F(ArchiveTest, IdentityIsRequired) {
    initWith({{"a.m", "a"}});
    fw::Error e;
    // Each row breaks one argument: an empty message, an empty name, and an address without an at
    // sign.
    for (const auto& c : std::vector<std::array<QString, 3>>{{"", "n", "a@b"}, {"m", "", "a@b"}, {"m", "n", "ab"}}) {
        EXPECT_FALSE(service.archive(c[0], false, c[1], c[2], &e));
        EXPECT_EQ(e.message, "请在 Git 设置填写提交者姓名、有效邮箱和提交说明。");
    }
}

TEST_F(ArchiveTest, OnlyUnarchivableChangesGiveUnchanged) {
    initWith({{"a.m", "a"}});
    const QString head = GitOut(root, {"rev-parse", "HEAD"});
    write("build/out.txt", "x");
    write(".env", "SECRET=1");
    write("lib.dylib", "bin");
    // The agent's compaction record holds conversation text.
    write(".lumbra/summaries/S1.md", "用户：我的密码是 hunter2");
    fw::Error e;
    const auto r = archive(false, &e);
    ASSERT_TRUE(r) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*r, "status"), "unchanged");
    // An unchanged result still carries an id, that of the commit which already holds the content.
    EXPECT_EQ(fw::Str(*r, "id"), head);
    EXPECT_EQ(fw::Str(*r, "message"), "没有实际文件变化，未创建空提交");
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD"}), head);
    // Nor can the record be staged by hand (the agent's git_stage included).
    EXPECT_FALSE(service.stage({".lumbra/summaries/S1.md"}, false, &e));
    // The refused stage must leave nothing behind in the index either.
    EXPECT_EQ(GitOut(root, {"diff", "--cached", "--name-only"}), "");
}

TEST_F(ArchiveTest, FirstArchiveCreatesTheBranchAndRenamesMove) {
    // The repository has no commit yet, so this archive has no parent and has to create
    // refs/heads/main itself.
    ASSERT_TRUE(service.initialize(nullptr));
    write("a.m", "source\n");
    write("credentials", "pw");
    fw::Error e;
    auto r = archive(false, &e);
    ASSERT_TRUE(r) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*r, "status"), "committed");
    EXPECT_FALSE(fw::Flag(*r, "protection"));
    EXPECT_EQ(GitOut(root, {"rev-parse", "refs/heads/main"}), fw::Str(*r, "id"));
    // credentials is kept out by its name; .gitignore is in the tree although this test does not
    // write it.
    EXPECT_EQ(tree("HEAD"), ".gitignore\na.m");
    EXPECT_EQ(GitOut(root, {"diff", "--cached", "--name-only"}), "");  // the index equals the commit

    // Renamed behind git's back, so the archive has to drop a.m from the tree as well as add b.m.
    ASSERT_TRUE(QFile::rename(path("a.m"), path("b.m")));
    r = archive(false, &e);
    ASSERT_TRUE(r) << e.describe().toStdString();
    EXPECT_EQ(tree("HEAD"), ".gitignore\nb.m");
    EXPECT_EQ(GitOut(root, {"log", "-1", "--format=%cn <%ce>|%s"}), "Bot <bot@example.com>|存档");
}

TEST_F(ArchiveTest, StagedChangesStopOrdinaryArchivesButNotCheckpoints) {
    initWith({{"a.m", "a"}, {"b.m", "b"}});
    write("a.m", "staged");
    ASSERT_TRUE(service.stage({"a.m"}, false, nullptr));
    write("b.m", "work");
    // Comparing the raw index bytes later catches any rewrite by the checkpoint, even one that
    // would leave the staged list the same.
    const QByteArray indexBefore = read(".git/index");
    fw::Error e;
    EXPECT_FALSE(archive(false, &e));
    EXPECT_EQ(e.message, "暂存区已有修改，自动提交已暂停；请先手动提交或取消暂存。你的暂存内容保持原样。");
    EXPECT_EQ(GitOut(root, {"diff", "--cached", "--name-only"}), "a.m");

    const QString head = GitOut(root, {"rev-parse", "HEAD"});
    const auto r = archive(true, &e);
    ASSERT_TRUE(r) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*r, "status"), "committed");
    EXPECT_TRUE(fw::Flag(*r, "protection"));
    // The checkpoint is a real commit, but no branch moves to it; just a ref under
    // refs/holvane/checkpoints/ keeps it reachable.
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read(".git/index"), indexBefore);
    const QString refs = GitOut(root, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/holvane/checkpoints/"});
    EXPECT_TRUE(refs.endsWith(fw::Str(*r, "id"))) << refs.toStdString();
    // b.m was never staged, so the checkpoint takes its content from the work tree.
    EXPECT_EQ(GitOut(root, {"show", fw::Str(*r, "id") + ":b.m"}), "work");

    // The same content again: the earlier checkpoint answers.
    const auto again = archive(true, &e);
    ASSERT_TRUE(again);
    EXPECT_EQ(fw::Str(*again, "status"), "unchanged");
    EXPECT_EQ(fw::Str(*again, "message"), "已有相同内容的保护存档");
    EXPECT_EQ(fw::Str(*again, "id"), fw::Str(*r, "id"));
}

TEST_F(ArchiveTest, CheckpointUsesPlaceholderIdentityAndLogsTheEvent) {
    initWith({{"a.m", "a"}});
    write("a.m", "changed");
    fw::Error e;
    // checkpoint() takes no name or address, so it must work before the user has filled in an
    // identity.
    const auto id = service.checkpoint("Before repair", &e);
    ASSERT_TRUE(id) << e.describe().toStdString();
    const QString who = GitOut(root, {"log", "-1", "--format=%cn <%ce>", *id});
    EXPECT_TRUE(who.startsWith("Lumbra <") && who.endsWith(".invalid>")) << who.toStdString();
    const QVariantList events = FWKGitPreferences::records(root);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(fw::Str(events[0].toMap(), "id"), *id);
    EXPECT_EQ(fw::Str(events[0].toMap(), "status"), "committed");
    // As Unix seconds, 1.6e9 falls in September 2020, so a zero date fails here.
    EXPECT_GT(fw::Num(events[0].toMap(), "date"), 1.6e9);
}

TEST_F(ArchiveTest, LinksSpecialFilesDetachedHeadAndMerges) {
    initWith({{"a.m", "a"}});
    // A link that stays inside is archived as a link.
    ASSERT_EQ(::symlink("a.m", path("alias").toUtf8().constData()), 0);
    fw::Error e;
    auto r = archive(false, &e);
    ASSERT_TRUE(r) << e.describe().toStdString();
    EXPECT_EQ(GitOut(root, {"cat-file", "-p", "HEAD:alias"}), "a.m");
    // 120000 is git's file mode for a symbolic link; its blob holds the target text, here "a.m",
    // and not the content of the target.
    EXPECT_TRUE(GitOut(root, {"ls-tree", "HEAD", "alias"}).startsWith("120000"));

    // One that leads outside is refused, not silently skipped.
    QTemporaryDir outside;
    ASSERT_EQ(::symlink(outside.path().toUtf8().constData(), path("out").toUtf8().constData()), 0);
    const QString head = GitOut(root, {"rev-parse", "HEAD"});
    EXPECT_FALSE(archive(false, &e));
    EXPECT_EQ(e.message, "自动存档遇到项目外部的符号链接，请手动处理。");
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD"}), head);
    // Each obstacle is taken away before the next one is set up, so every refusal has a single
    // cause.
    ASSERT_TRUE(QFile::remove(path("out")));

    // A nested repository is listed as its folder.
    write("nested/x.m", "x");
    ASSERT_EQ(RunGit(path("nested"), {"init", "-q"}).code, 0);
    EXPECT_FALSE(archive(false, &e));
    EXPECT_EQ(e.message, "子模块或特殊文件请手动提交，自动存档已暂停。");
    ASSERT_TRUE(QDir(path("nested")).removeRecursively());

    ASSERT_EQ(RunGit(root, {"checkout", "-q", "--detach"}).code, 0);
    write("a.m", "detached");
    EXPECT_FALSE(archive(false, &e));
    EXPECT_EQ(e.message, "当前是分离 HEAD，自动存档已暂停，请切回本地分支。");
    // -f discards the edit made to a.m while HEAD was detached, which would otherwise stay in the
    // work tree.
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "-f", "main"}).code, 0);

    // The presence of MERGE_HEAD is what marks a merge as under way, so writing it by hand is
    // enough and no second branch is needed.
    Write(root + "/.git/MERGE_HEAD", GitOut(root, {"rev-parse", "HEAD"}).toUtf8() + "\n");
    EXPECT_FALSE(archive(false, &e));
    EXPECT_EQ(e.message, "仓库正在合并、变基或其他特殊操作中，自动存档已暂停。");
}

}  // namespace
