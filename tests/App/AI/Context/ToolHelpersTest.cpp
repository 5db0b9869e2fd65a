#include "App/AI/Context/HVAIToolHelpers.h"

#include "ContextTestSupport.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace hvai;

namespace {

void Touch(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

int ModeOf(const QString& path) {
    struct stat st {};
    ::stat(path.toUtf8().constData(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(ToolHelpers, AllowedRelativePathTable) {
    struct Case { QVariant path; bool allowed; };
    const Case cases[] = {
        {QStringLiteral("Sources/Tweak.x"), true},
        {QStringLiteral("builds/out.txt"), true},
        {QStringLiteral("keys.pem/readme.md"), true},
        {QStringLiteral("Resources/Info.plist"), true},
        {QString(), false},
        {QVariant(42), false},
        {QStringLiteral("/etc/passwd"), false},
        {QStringLiteral("~/notes"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("C:x"), false},
        {QStringLiteral("a\tb"), false},
        {QStringLiteral("a\u200Bb"), false},  // zero-width space: a format character
        {QStringLiteral("./a"), false},
        {QStringLiteral("a/../b"), false},
        {QStringLiteral("Config/SECRETS.JSON"), false},
        {QStringLiteral(".Env.Local"), false},
        {QStringLiteral("Build-8F0C2A9E-1111-2222-3333-444455556666/x"), false},
        {QStringLiteral("Snapshot-anything"), false},
        {QStringLiteral(".Git/config"), false},
        {QStringLiteral("x/.DS_Store"), false},
        {QStringLiteral(".tessary-editor.json"), false},
        {QStringLiteral("build/x.c"), false},
        {QStringLiteral("dev.P12"), false},
        {QStringLiteral("lib/tweak.dylib"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HVAIAllowedRelativePath(c.path), c.allowed) << c.path.toString().toStdString();
}

TEST(ToolHelpers, SafePathOnRealFiles) {
    QTemporaryDir dir;
    const QString real = QDir(dir.path()).filePath("project");
    Touch(real + "/Sources/Tweak.x");
    QDir().mkpath(real + "/Folder");
    QDir().mkpath(dir.path() + "/outside");
    Touch(dir.path() + "/outside/secret.txt");
    ASSERT_EQ(::symlink((dir.path() + "/outside").toUtf8().constData(), (real + "/escape").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("Sources", (real + "/inner").toUtf8().constData()), 0);
    ASSERT_EQ(::mkfifo((real + "/pipe").toUtf8().constData(), 0600), 0);
    const QString viaLink = dir.path() + "/link-to-project";
    ASSERT_EQ(::symlink(real.toUtf8().constData(), viaLink.toUtf8().constData()), 0);
    const QString resolved = fw::Files::resolvingSymlinksInPath(real);

    struct Case { const char* relative; bool allowDir; const char* error; };
    const Case cases[] = {
        {"Sources/Tweak.x", false, nullptr},
        {"New/Deeper/file.c", false, nullptr},
        {"Folder", true, nullptr},
        {"Folder", false, "此操作只接受普通文件"},
        {"Sources/Tweak.x/child", false, "AI 工具不跟随符号链接或特殊文件"},
        {"escape/secret.txt", false, "AI 工具不跟随符号链接或特殊文件"},
        {"inner/Tweak.x", false, "AI 工具不跟随符号链接或特殊文件"},
        {"pipe", false, "AI 工具不跟随符号链接或特殊文件"},
        {"Sources/../../outside/secret.txt", false, "路径越界、凭据或构建缓存不在 AI 工具允许范围内"},
        {".git/config", false, "路径越界、凭据或构建缓存不在 AI 工具允许范围内"},
    };
    for (const Case& c : cases) {
        fw::Error error;
        const auto path = HVAISafePath(viaLink, QString::fromUtf8(c.relative), c.allowDir, &error);
        if (!c.error) {
            ASSERT_TRUE(path) << c.relative << " " << error.describe().toStdString();
            EXPECT_EQ(*path, resolved + "/" + QString::fromUtf8(c.relative));
        } else {
            EXPECT_FALSE(path) << c.relative;
            EXPECT_EQ(error.domain, "Holvane.AI.Tools");
            EXPECT_EQ(error.code, 1);
            EXPECT_EQ(error.message, QString::fromUtf8(c.error)) << c.relative;
        }
    }
}

TEST(ToolHelpers, ContainsSecretTable) {
    struct Case { QString text; bool secret; };
    const Case cases[] = {
        {QString(), false},
        {"-----BEGIN PRIVATE KEY-----", true},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc", true},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"github_pat_abcdefABCDEF", true},
        {"github_pat_abcdefABCDE", false},
        {"token ghp_" + QString(20, 'a'), true},
        {"token ghp_" + QString(19, 'a'), false},
        {"GHS_" + QString(20, 'Z'), true},
        {"sk-" + QString(20, 'x'), true},
        {"sk-proj-" + QString(20, '-'), true},
        {"sk-" + QString(19, 'x'), false},
        {"Authorization: Bearer " + QString(12, 'a'), true},
        {"authorization='basic " + QString(11, 'a'), false},
        {"AUTHORIZATION=\"BASIC  abc+/_.-abcdef", true},
        {"a normal sentence about authorization", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIContainsSecret(c.text), c.secret) << c.text.toStdString();
}

TEST(ToolHelpers, DigestJSONAndPrivateFiles) {
    EXPECT_EQ(HVAIDigest(std::nullopt), "missing");
    EXPECT_EQ(HVAIDigest(QByteArray()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HVAIToolError().message, "AI 工具操作失败");
    EXPECT_EQ(HVAIToolError(QString()).message, "");

    fw::Error error;
    EXPECT_FALSE(HVAIJSON(QStringLiteral("bare"), &error));
    EXPECT_EQ(error.message, "工具数据应为有效 JSON 对象");
    EXPECT_FALSE(HVAIJSON(42));
    EXPECT_FALSE(HVAIJSON(QVariantMap{{"when", QDateTime::currentDateTime()}}));
    EXPECT_EQ(*HVAIJSON(QVariantList()), "[]");
    EXPECT_EQ(*HVAIJSON(QVariantMap{{"b", "a/b"}, {"a", 1}}), "{\"a\":1,\"b\":\"a\\/b\"}");

    const QString folder = HVAIPrivateDirectory(QStringLiteral("/p"), std::nullopt);
    EXPECT_TRUE(folder.startsWith(fw::AppPaths::applicationSupport() + "/HolvaneAI/Tools/" + fw::Sha256Hex(QByteArray("/p"))));
    EXPECT_TRUE(folder.endsWith("/missing"));

    const QString file = HVAIPrivateDirectory(QStringLiteral("/p"), QStringLiteral("s")) + "/state/plan.json";
    ASSERT_TRUE(HVAIWriteJSON(QVariantMap{{"k", "v"}}, file, &error)) << error.describe().toStdString();
    EXPECT_EQ(ModeOf(file), 0600);
    EXPECT_EQ(ModeOf(QFileInfo(file).absolutePath()), 0700);
    EXPECT_EQ(HVAIReadJSON(file)->toMap().value("k"), "v");
    EXPECT_FALSE(HVAIWriteJSON(QStringLiteral("x"), file));
    EXPECT_EQ(HVAIReadJSON(file)->toMap().value("k"), "v");  // a refused write leaves the file

    Touch(file, "\"just a string\"");
    EXPECT_FALSE(HVAIReadJSON(file));
    EXPECT_FALSE(HVAIReadJSON(file + ".none"));
}
