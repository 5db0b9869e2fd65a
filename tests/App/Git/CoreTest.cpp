/*
 * Runs the Git service and its helpers on real repositories in temporary folders, and checks many
 * results with the git command line. Service calls report failure through their return value and
 * fill an fw::Error, whose message the tests compare with the exact text shown to the user.
 * Helpers for error codes, credential keys and path checks are tested directly with tables of
 * inputs and expected results. The building flag, the standard secret store and the assertion
 * handler are shared by the whole process, so tests that change them reset them before they end.
 */
#include "GitTestSupport.h"

#include "App/Git/GitSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Dispatch.h"

#include <QThread>

#include <unistd.h>

#include <mutex>
#include <vector>

using namespace fwk;
using namespace gittest;

namespace {

// Expected both when .git is a file and when it is a symbolic link.
const QString kNoRepo = QStringLiteral("此项目尚未初始化 Git，或 .git 不是项目内的目录。");

class CoreTest : public ProjectTest {};

// Every repository operation refuses a project whose .git is no folder of
// its own, and one whose metadata lies elsewhere.
TEST_F(CoreTest, RefusesGitLinksFilesAndRedirectedMetadata) {
    // The make function builds the unusual layout in root. The second folder lies outside it and
    // is used only by the symlink case.
    struct Case {
        const char* name;
        std::function<void(const QString& root, const QString& other)> make;
        QString message;
    };
    const std::vector<Case> cases = {
        {"file", [](const QString& r, const QString&) { Write(r + "/.git", "gitdir: ../elsewhere\n"); }, kNoRepo},
        {"symlink",
         [](const QString& r, const QString& o) {
             // The link points to a real repository, so the refusal comes from .git being a link
             // and not from a broken target.
             ASSERT_EQ(RunGit(o, {"init", "-q"}).code, 0);
             ASSERT_EQ(::symlink((o + "/.git").toUtf8().constData(), (r + "/.git").toUtf8().constData()), 0);
         },
         kNoRepo},
        {"redirected",
         [](const QString& r, const QString&) {
             // The folder itself is a bare repository beside an unrelated .git folder.
             ASSERT_EQ(RunGit(r, {"init", "-q", "--bare", "."}).code, 0);
             // An empty .git folder is enough to pass the check for a folder of its own. The
             // repository that opens is then the project folder itself, whose metadata lies beside
             // .git, hence the different message.
             QDir().mkpath(r + "/.git");
         },
         QStringLiteral("仓库元数据应位于当前项目 .git 目录内。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString r = dir.path() + "/P", other = dir.path() + "/O";
        QDir().mkpath(r);
        QDir().mkpath(other);
        c.make(r, other);
        FWKGitService s(r);
        // The wrappers reduce optional and bool results to one bool so that a single loop can
        // check them. They capture this round's service by reference and are therefore rebuilt for
        // each case.
        const std::vector<std::function<bool(fw::Error*)>> ops = {
            [&](fw::Error* e) { return s.status(e).has_value(); },
            [&](fw::Error* e) { return s.history(e).has_value(); },
            [&](fw::Error* e) { return s.branches(e).has_value(); },
            [&](fw::Error* e) { return s.stage({"a"}, false, e); },
            [&](fw::Error* e) { return s.diff({}, {}, false, e).has_value(); },
        };
        for (const auto& op : ops) {
            // A new error for each operation keeps a message left by the previous one from
            // satisfying the checks.
            fw::Error e;
            EXPECT_FALSE(op(&e));
            EXPECT_EQ(e.domain, kGitErrorDomain);
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST_F(CoreTest, InitializeAppendsTheIgnoreBlockAndStartsOnMain) {
    // The leading newline matters when the existing file does not end in one: after
    // "*.log\n.theos/" the block still starts on a line of its own. Rules already present are not
    // merged, so .theos/ then appears twice.
    const QByteArray block =
        "\n# Lumbra generated build / local state\n.theos/\n.build/\nbuild/\nBuild-*/\nDerivedData/\npackages/\n"
        "*.o\n*.deb\n*.dylib\n.DS_Store\n.tessary-*\n.package-link-cache/\n";
    fw::Error e;
    ASSERT_TRUE(service.initialize(&e)) << e.describe().toStdString();
    EXPECT_EQ(read(".gitignore"), block);
    // There is no commit yet, so the branch has no ref to resolve; symbolic-ref still reads the
    // name that HEAD points to.
    EXPECT_EQ(GitOut(root, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_FALSE(service.initialize(&e));
    EXPECT_EQ(e.message, "项目已存在 .git，请直接查看源代码管理。");

    QTemporaryDir other;
    Write(other.path() + "/.gitignore", "*.log\n.theos/");
    FWKGitService second(other.path());
    ASSERT_TRUE(second.initialize(&e));
    EXPECT_EQ(Read(other.path() + "/.gitignore"), "*.log\n.theos/" + block);

    // A file in another encoding keeps its rules byte for byte, and git still
    // applies them.
    QTemporaryDir latin;
    // The byte 0xE9 is "é" in Latin-1 but is not valid UTF-8 here. Decoding the file as UTF-8 text
    // and writing it back would change the rules, so the block has to be appended to the raw
    // bytes.
    const QByteArray rules = "# caf\xe9 notes\n*.log\nsecret-\xe9.txt\n";
    Write(latin.path() + "/.gitignore", rules);
    Write(latin.path() + "/run.log", "x");
    Write(latin.path() + "/Tweak.x", "x");
    FWKGitService third(latin.path());
    ASSERT_TRUE(third.initialize(&e)) << e.describe().toStdString();
    EXPECT_EQ(Read(latin.path() + "/.gitignore"), rules + block);
    // check-ignore prints a path only if a rule matches it, so the old *.log rule is still in
    // force.
    EXPECT_EQ(GitOut(latin.path(), {"check-ignore", "run.log"}), "run.log");
    EXPECT_EQ(GitOut(latin.path(), {"status", "--porcelain", "--untracked-files=all"}), "?? .gitignore\n?? Tweak.x");
}

TEST_F(CoreTest, BuildingProjectIsRefusedAtOnce) {
    initWith({});
    // The flag is static and keyed by the project folder, so it affects a service that already
    // exists and must be cleared again.
    FWKGitLease::setBuilding(true, root);
    fw::Error e;
    EXPECT_FALSE(service.status(&e));
    EXPECT_EQ(e.message, "构建写入期间暂停 Git 操作，构建完成后继续。");
    FWKGitLease::setBuilding(false, root);
    EXPECT_TRUE(service.status(&e));
}

TEST_F(CoreTest, LocksLeftByAnEndedProcessGoButHeldOnesStay) {
    initWith({{"a.txt", "one"}});
    // Left behind by a process killed in the middle of a commit, a while ago.
    write(".git/index.lock", "");
    write(".git/refs/heads/main.lock", "");
    // Ten minutes back makes the locks old enough to count as abandoned; the end of this test
    // shows that a recent one is kept.
    const QDateTime past = QDateTime::currentDateTime().addSecs(-600);
    for (const char* lock : {".git/index.lock", ".git/refs/heads/main.lock"}) {
        // The file object lives for one round only, so each lock is closed again before the
        // service looks for processes holding it.
        QFile file(path(lock));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.setFileTime(past, QFileDevice::FileModificationTime));
    }
    write("a.txt", "two");
    fw::Error e;
    // Both locks matter: staging has to write the index, and the commit has to move main.
    ASSERT_TRUE(service.stage({"a.txt"}, false, &e)) << e.describe().toStdString();
    ASSERT_FALSE(service.commit("two", "t", "t@example.com", &e).isEmpty()) << e.describe().toStdString();
    EXPECT_FALSE(QFileInfo::exists(path(".git/refs/heads/main.lock")));
    EXPECT_EQ(GitOut(root, {"log", "-1", "--format=%s"}).trimmed(), "two");

    // A lock some process holds open (a git the user runs) is kept.
    QFile held(path(".git/index.lock"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    write("a.txt", "three");
    EXPECT_FALSE(service.stage({"a.txt"}, false, &e));
    EXPECT_TRUE(QFileInfo::exists(path(".git/index.lock")));
    // Closing leaves the file on disk but no longer held, so from here only its recent
    // modification time protects it.
    held.close();

    // A fresh lock may belong to a git just starting: it stays too.
    EXPECT_FALSE(service.stage({"a.txt"}, false, &e));
    EXPECT_TRUE(QFileInfo::exists(path(".git/index.lock")));
    QFile::remove(path(".git/index.lock"));
}

TEST(GitCheck, LibraryCodesBecomeSentences) {
    const FWKGitService library{QString()};  // the first service initialises the library
    struct Case {
        int code;
        const char* libraryText;
        QString message;
    };
    const std::vector<Case> cases = {
        {GIT_ENONFASTFORWARD, nullptr,
         "远端有本机尚未合入的提交。请先点击“检查并同步”；如两边独立创建了历史，可选择“发布到新分支”，保留两边内容。"},
        {GIT_EUNBORNBRANCH, nullptr, "此项目还没有本机版本。请先点击“保存本机版本”，再连接和同步远端。"},
        {GIT_EAUTH, "whatever",
         "认证未通过。请检查当前仓库使用的账号、PAT 是否过期，以及令牌是否包含此仓库的 Contents 读写权限。"},
        {-1, nullptr, "Git (-1)：操作未完成"},
        {-3, "object not found", "Git (-3)：object not found"},
    };
    for (const Case& c : cases) {
        // The library keeps its last error between calls. Without clearing it, "whatever" from the
        // GIT_EAUTH case would show up in the -1 case, which expects the fallback text.
        git_error_clear();
        if (c.libraryText) git_error_set_str(GIT_ERROR_INVALID, c.libraryText);
        fw::Error e;
        EXPECT_FALSE(git::Check(c.code, &e));
        EXPECT_EQ(e.message, c.message) << c.code;
    }
    // Success has nothing to report, so a null error pointer is accepted.
    EXPECT_TRUE(git::Check(0, nullptr));
}

TEST(GitCredentialKey, NormalisesRepositoryAddresses) {
    // The host is lowercased but the path keeps its case. User info, query and fragment go, while
    // the port stays. The trailing slash must go before the suffix, so that "Repo.git/" becomes
    // "Repo", and only one ".git" is removed: "r.git.git" becomes "r.git".
    const std::vector<std::pair<QString, QString>> cases = {
        {"https://GitHub.com/User/Repo.git/", "https://github.com/User/Repo"},
        {"https://user:pw@Example.COM:8443/a/b.git?x=1#frag", "https://example.com:8443/a/b"},
        {"https://gitee.com/u/r.git.git", "https://gitee.com/u/r.git"},
        {"https://github.com/.holvane-account/ABC", "https://github.com/.holvane-account/ABC"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(git::CredentialKey(in), out) << in.toStdString();
}

TEST_F(CoreTest, SafePathsStayInsideTheProject) {
    QTemporaryDir outside;
    write("src/a.m", "x");
    ASSERT_EQ(::symlink(outside.path().toUtf8().constData(), path("out").toUtf8().constData()), 0);
    // A relative link target is resolved from the link's own folder, so this one leads to src
    // within the project, unlike the link above.
    ASSERT_EQ(::symlink("src", path("inside").toUtf8().constData()), 0);
    // A path need not exist to be accepted, as new/file.txt shows. "src/../../x" climbs one level
    // above the project, and .git is refused at any depth. The restore file is refused by its full
    // name, since another .tessary- file passes.
    const std::vector<std::pair<QString, bool>> cases = {
        {"src/a.m", true},   {"inside/a.m", true},   {"new/file.txt", true},  {"", false},
        {"/etc/passwd", false}, {"../x", false},     {"src/../../x", false},  {".git/config", false},
        {"a/.git/x", false}, {".tessary-git-restore.json", false}, {".tessary-state.json", true},
        {"out/secret", false},
    };
    for (const auto& [rel, ok] : cases) EXPECT_EQ(!git::Safe(root, rel).isEmpty(), ok) << rel.toStdString();
}

TEST_F(CoreTest, CredentialsNeedHttpsAndEmptyTokenDeletes) {
    fw::Error e;
    EXPECT_FALSE(FWKGitService::saveCredentialForURL("http://example.com/a.git", "u", "t", &e));
    EXPECT_TRUE(e.message.startsWith("请填写 HTTPS 仓库地址，例如 "));
    EXPECT_FALSE(FWKGitService::saveCredentialForURL("https://u:p@example.com/a.git", "u", "t", &e));
    EXPECT_EQ(e.message, "请把用户名和令牌填写在认证设置中，仓库地址不携带凭据。");
    EXPECT_FALSE(FWKGitService::saveCredentialForURL("https://example.com/a.git", "", "t", &e));
    EXPECT_EQ(e.message, "请填写 Git 用户名。");

    ASSERT_TRUE(FWKGitService::saveCredentialForURL("https://Example.com/a.git", "me", "tok1", &e));
    ASSERT_TRUE(FWKGitService::saveCredentialForURL("https://example.com/a/", "me", "tok2", &e));
    const QVariantMap stored = FWKGitService::credentialForURL("https://example.com/a");
    EXPECT_EQ(stored.value("username").toString(), "me");
    EXPECT_EQ(stored.value("token").toString(), "tok2");
    QByteArray raw;
    // Reading the store directly shows that the entry is filed under the normalised address.
    EXPECT_EQ(fw::SecretStore::standard().copy(kGitKeychainService, "https://example.com/a", &raw), 0);
    EXPECT_TRUE(FWKGitService::saveCredentialForURL("https://example.com/a.git", "me", "", &e));
    EXPECT_TRUE(FWKGitService::credentialForURL("https://example.com/a").isEmpty());

    auto memory = std::make_shared<fw::MemorySecretStore>();
    fw::SecretStore::setStandard(memory);
    // The store is new and empty, yet a failing update makes the save fail: saving tries an update
    // even for an address without an entry.
    memory->failNext(fw::MemorySecretStore::Op::Update, fw::errSecInteractionNotAllowed);
    EXPECT_FALSE(FWKGitService::saveCredentialForURL("https://example.com/b", "me", "t", &e));
    EXPECT_EQ(e.message, "钥匙串保存失败 (-25308)，请检查签名的钥匙串权限。");
    fw::SecretStore::setStandard(nullptr);
}

TEST_F(CoreTest, QueueRunsOperationsInOrderAndMainNeverWaits) {
    initWith({{"a.txt", "a"}});
    std::mutex mu;
    std::vector<int> order;
    fw::DispatchSemaphore done;
    // The tasks capture the test's locals by reference, so the test has to wait for them; only the
    // index is copied, as it changes while they are queued. The third task's signal covers the
    // earlier two because the queue runs them in order.
    for (int i = 0; i < 3; ++i)
        FWKGitService::queue().async([&, i] {
            fw::Error e;
            EXPECT_TRUE(service.status(&e).has_value());
            std::lock_guard<std::mutex> l(mu);
            order.push_back(i);
            if (i == 2) done.signal();
        });
    ASSERT_TRUE(done.wait(std::chrono::seconds(60)));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(FWKGitService::queue().label(), kGitKeychainService);

    QString rule;
    // The handler records the broken rule, so the test can go on after the blocking call from the
    // main thread below.
    fw::setAssertionHandlerForTesting([&](const QString& r) { rule = r; });
    FWKGitService::queue().sync([] {});
    fw::setAssertionHandlerForTesting(nullptr);
    EXPECT_FALSE(rule.isEmpty());
}

}  // namespace
