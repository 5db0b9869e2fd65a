// Files and folders attached as chat context, over a real project folder:
// scope, exclusions, limits, encodings and credential refusal.

#include "App/AI/Sessions/HVAISessions.h"
#include "SessionTestSupport.h"
#include "tests/support/FolderPermissions.h"

#include "Platform/Foundation/Records.h"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace hvai;
using namespace sessiontest;

namespace {

class ChatContext : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path() + "/Project";
        QDir().mkpath(root_);
    }
    void Put(const QString& relative, const QByteArray& bytes) { WriteRaw(root_ + "/" + relative, bytes); }
    QStringList Paths(const QVariantList& entries) {
        QStringList out;
        for (const QVariant& e : entries) out << fw::Str(e.toMap(), QStringLiteral("path"));
        out.sort();
        return out;
    }
    QString Refusal(const QVariantList& paths) {
        fw::Error error;
        const QVariantList entries = HVAISessions::contextForPaths(paths, root_, &error);
        EXPECT_TRUE(!error || entries.isEmpty());
        return error.message;
    }
    QTemporaryDir dir_;
    QString root_;
};

}  // namespace

TEST_F(ChatContext, FolderWalkSkipsSensitiveHiddenAndLinkedEntries) {
    Put("Tweak.x", "%hook SpringBoard\n%end\n");
    Put("src/util.m", "int f(void) { return 1; }");
    Put("src/.hidden.m", "hidden");
    Put("src/Tokenizer.m", "walk past me");
    Put("node_modules/pkg/index.js", "x");
    Put(".git/config", "x");
    Put(".env.local", "KEY=1");
    Put("build/out.m", "x");
    Put("icon.png", "png");
    ASSERT_EQ(::symlink((root_ + "/Tweak.x").toUtf8().constData(), (root_ + "/src/alias.x").toUtf8().constData()), 0);

    fw::Error error;
    const QVariantList entries =
        HVAISessions::contextForPaths({QStringLiteral("src"), root_ + "/src/util.m", QStringLiteral(".")}, root_, &error);
    ASSERT_FALSE(error) << error.describe().toStdString();
    EXPECT_EQ(Paths(entries), (QStringList{"Tweak.x", "src/util.m"}));
    for (const QVariant& e : entries) {
        const QVariantMap m = e.toMap();
        EXPECT_EQ(fw::Str(m, QStringLiteral("kind")), QStringLiteral("text"));
        EXPECT_EQ(fw::Int(m, QStringLiteral("bytes")), fw::Str(m, QStringLiteral("content")).toUtf8().size());
    }
    // A hidden file named directly is read.
    const QVariantList hidden = HVAISessions::contextForPaths({QStringLiteral("src/.hidden.m")}, root_, &error);
    EXPECT_EQ(Paths(hidden), QStringList{"src/.hidden.m"});
}

// A folder below a picked one that cannot be listed would drop its files
// from the context without a word: the pick is refused, naming it.
TEST_F(ChatContext, FolderThatCannotBeListedRefusesThePick) {
    Put("src/a.m", "int a;");
    Put("src/inner/b.m", "int b;");
    const QByteArray inner = QFile::encodeName(root_ + "/src/inner");
    ASSERT_EQ(::chmod(inner.constData(), 0300), 0);  // reachable, not listable
    fw::Error error;
    QVariantList entries;
    {
        testsupport::FolderPermissionsHold hold;
        entries = HVAISessions::contextForPaths({QStringLiteral("src")}, root_, &error);
    }
    ::chmod(inner.constData(), 0755);
    EXPECT_TRUE(entries.isEmpty()) << Paths(entries).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(error.message.startsWith(QStringLiteral("无法读取文件夹“inner”"))) << error.message.toStdString();
    error = fw::Error();
    entries = HVAISessions::contextForPaths({QStringLiteral("src")}, root_, &error);
    ASSERT_FALSE(error) << error.describe().toStdString();
    EXPECT_EQ(Paths(entries), (QStringList{"src/a.m", "src/inner/b.m"}));
}

TEST_F(ChatContext, Refusals) {
    Put("a.m", "ok");
    Put("src/Tokenizer.m", "x");
    Put("node_modules/x.js", "x");
    Put("nul.txt", QByteArray("a\0b", 3));
    Put("latin1.txt", "caf\xe9");
    Put("key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
    Put("conf.json", "{\"Authorization\": \"Bearer abcdefghijklmnop\"}");
    Put("gh.txt", "token ghp_abcdefghijklmnopqrstuvwxyz");
    Put("big.txt", QByteArray(262145, 'a'));
    QDir().mkpath(dir_.path() + "/outside");
    WriteRaw(dir_.path() + "/outside/x.m", "x");
    ASSERT_EQ(::symlink((dir_.path() + "/outside/x.m").toUtf8().constData(), (root_ + "/escape.m").toUtf8().constData()), 0);
    struct Case { QVariantList paths; QString message; } cases[] = {
        {{5}, QStringLiteral("附件路径格式有误")},
        {{QStringLiteral("../outside/x.m")}, QStringLiteral("所选附件超出项目范围")},
        {{QStringLiteral("escape.m")}, QStringLiteral("所选附件超出项目范围")},
        {{QStringLiteral("src/Tokenizer.m")}, QStringLiteral("已排除敏感文件或构建产物：src/Tokenizer.m")},
        {{QStringLiteral("node_modules")}, QStringLiteral("已排除敏感文件或构建产物：node_modules")},
        {{QStringLiteral("gone.m")}, QStringLiteral("所选附件已不存在")},
        {{QStringLiteral("a.m"), QStringLiteral("nul.txt")}, QStringLiteral("nul.txt 不是 UTF-8 文本，请通过图片入口添加图片")},
        {{QStringLiteral("latin1.txt")}, QStringLiteral("latin1.txt 不是 UTF-8 文本，请通过图片入口添加图片")},
        {{QStringLiteral("key.txt")}, QStringLiteral("key.txt 含疑似密钥，已停止附加")},
        {{QStringLiteral("conf.json")}, QStringLiteral("conf.json 含疑似密钥，已停止附加")},
        {{QStringLiteral("gh.txt")}, QStringLiteral("gh.txt 含疑似密钥，已停止附加")},
        {{QStringLiteral("big.txt")}, QStringLiteral("big.txt 超过单文件 256 KB，请选取较小的上下文")},
    };
    for (const Case& c : cases) EXPECT_EQ(Refusal(c.paths), c.message);
    EXPECT_TRUE(Refusal({QStringLiteral("a.m")}).isEmpty());
}

TEST_F(ChatContext, CountAndSizeLimits) {
    // Exactly at the per-file and total limits.
    Put("sized/one.txt", QByteArray(262144, 'a'));
    Put("sized/two.txt", QByteArray(262144, 'b'));
    Put("sized/three.txt", QByteArray(262144, 'c'));
    EXPECT_TRUE(Refusal({QStringLiteral("sized")}).isEmpty());
    Put("sized/four.txt", "d");
    EXPECT_EQ(Refusal({QStringLiteral("sized")}), QStringLiteral("附件总量超过 768 KB，请减少附件；内容未截断"));

    QVariantList named;
    for (int i = 0; i < 80; ++i) {
        Put(QStringLiteral("many/f%1.m").arg(i), "x");
        named << QStringLiteral("many/f%1.m").arg(i);
    }
    fw::Error error;
    EXPECT_EQ(HVAISessions::contextForPaths({QStringLiteral("many")}, root_, &error).size(), 80);
    EXPECT_FALSE(error);
    Put("many/f80.m", "x");
    EXPECT_EQ(Refusal({QStringLiteral("many")}), QStringLiteral("附件超过 80 个文件，请缩小范围"));
    named << QStringLiteral("many/f80.m");
    EXPECT_EQ(Refusal(named), QStringLiteral("附件超过 80 个文件，请缩小范围"));
}

TEST(ChatContextRules, ExclusionAndSecretPatterns) {
    struct Case { const char* path; bool excluded; } paths[] = {
        {"Tweak.x", false},      {"a/.git/HEAD", true},      {"Frameworks/x.h", true}, {"my_Secret_notes.txt", true},
        {"id_rsa", true},        {"keys/id_ed25519", true},  {"x.PNG", true},          {".tessary-state.json", true},
        {".ai-notes.md", true},  {"lib.a", true},            {"README.md", false},     {"Caches/x", true},
        {"builder/x.m", false},
    };
    for (const Case& c : paths) EXPECT_EQ(AIExcluded(QString::fromUtf8(c.path)), c.excluded) << c.path;
    struct Text { const char* text; bool sensitive; } texts[] = {
        {"github_pat_ABCDEFGHIJKL", true},
        {"github_pat_short", false},
        {"sk-proj-abcdefghijklmnopqrstu", true},
        {"SK-ANT-abcdefghijklmnopqrstuvwx", true},
        {"sk-short", false},
        {"-----BEGIN RSA PRIVATE KEY-----", true},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"authorization: Bearer short", false},
        {"ghs_12345678901234567890", true},
        {"plain code", false},
    };
    for (const Text& t : texts) EXPECT_EQ(AISensitiveText(QString::fromUtf8(t.text)), t.sensitive) << t.text;
}
