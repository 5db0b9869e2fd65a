// Request checks and the file listing of the project toolbox.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "ToolsTestSupport.h"

#include <QDir>
#include <QFile>

using namespace hvai;

namespace {
// The id is a QVariant rather than a QString so that a case can pass a wrong type, such as the
// number 5.
QVariant Request(const QString& name, const QVariantMap& args, const QVariant& id = "call-1") {
    return QVariantMap{{"id", id}, {"name", name}, {"arguments", args}};
}
// Creates the parent folders first, so callers can write nested paths in any order. A failed open
// ends only this helper, not the calling test. The file closes on return, so its bytes are on disk
// before the toolbox lists it.
void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}
}  // namespace

class ToolboxRequestTest : public FreshHome {};

TEST_F(ToolboxRequestTest, RequestValidationTable) {
    // No file named "a" is created here, so the accepted rows also show that validation does not
    // need the path to exist.
    HVAIToolbox box(homePath(), "P", "S");
    struct Case {
        QVariant request;
        QString message;  // empty: accepted
    };
    const QString bad = "工具调用需要有效 id、name 和 arguments 对象";
    // Rows sit on both sides of each limit: an id of 256 characters passes and 257 fails. Type and
    // range are told apart by message: the string "2" is a type error, while 0, -3 and 2.5 are
    // numbers that fail as positive integers. The double 2.0 passes because its value is whole.
    const QList<Case> cases = {
        {Request("read_file", {{"path", "a"}}, QString(256, 'i')), ""},
        {Request("read_file", {{"path", "a"}}, QString(257, 'i')), bad},
        {Request("read_file", {{"path", "a"}}, ""), bad},
        {Request("read_file", {{"path", "a"}}, 5), bad},
        {QVariantMap{{"id", "x"}, {"name", "read_file"}, {"arguments", "{}"}}, bad},
        {Request("run_shell", {}), "工具未注册；仅支持应用内工具，没有任意命令执行入口"},
        {Request("read_file", {{"path", "a"}, {"start_line", 0}}), "行号和数量须为正整数"},
        {Request("read_file", {{"path", "a"}, {"start_line", -3}}), "行号和数量须为正整数"},
        {Request("read_file", {{"path", "a"}, {"start_line", 2.5}}), "行号和数量须为正整数"},
        {Request("read_file", {{"path", "a"}, {"start_line", "2"}}), "工具参数类型有误：start_line"},
        {Request("read_file", {{"path", "a"}, {"start_line", 2.0}, {"line_count", 3}}), ""},
        {Request("git_stage", {{"paths", QVariantList{"a"}}, {"force", true}}), "工具包含未注册参数；权限由本地应用判断"},
        {Request("git_diff", {{"staged", true}}), "缺少工具参数：path"},
        {Request("git_diff", {{"path", "a"}, {"staged", "yes"}}), "工具参数类型有误：staged"},
        {Request("git_diff", {{"path", "a"}, {"staged", true}}), ""},
        {Request("propose_config_change", {{"config", QVariantList{}}}), "工具参数类型有误：config"},
        {Request("clean_builds", {{"build_ids", "B1"}}), "工具参数类型有误：build_ids"},
    };
    for (const Case& c : cases) {
        // Cut to 200 characters so the long ids do not flood the failure output.
        SCOPED_TRACE(fw::JSON::writeString(c.request).left(200).toStdString());
        fw::Error e;
        const bool ok = box.validRequest(c.request, &e);
        EXPECT_EQ(ok, c.message.isEmpty()) << e.describe().toStdString();
        if (!c.message.isEmpty()) {
            EXPECT_TRUE(e.is(kToolErrorDomain, 1));
            EXPECT_EQ(e.message, c.message);
        }
    }
    // The 2 MiB bound is on the key-sorted JSON of the whole request.
    const QVariantMap base = Request("create_file", {{"path", "a.x"}, {"content", ""}}).toMap();
    // Size of the request with empty content. Each 'c' needs no escaping and adds one byte, so
    // content of 2097152 - overhead letters brings the whole request to exactly the limit: with an
    // overhead of 100, that is 2097052 letters.
    const int overhead = fw::JSON::write(base, fw::JSON::SortedKeys).size();
    QVariantMap exact = base;
    exact["arguments"] = QVariantMap{{"path", "a.x"}, {"content", QString(2097152 - overhead, 'c')}};
    EXPECT_TRUE(box.validRequest(exact));
    // One letter more makes 2097153 bytes, the smallest size that must be refused.
    exact["arguments"] = QVariantMap{{"path", "a.x"}, {"content", QString(2097152 - overhead + 1, 'c')}};
    fw::Error e;
    EXPECT_FALSE(box.validRequest(exact, &e));
    EXPECT_EQ(e.message, "单次工具调用超过 2 MB");
}

TEST_F(ToolboxRequestTest, FileListing) {
    const QString root = homePath() + "/Proj";
    Write(root + "/Tweak.x", "%hook X\n%end\n");
    Write(root + "/.gitignore", "build\n");
    // b10 is written before b9, and plain string order would also put it first; the expected list
    // has b9 first, so numbers in names must compare by value.
    Write(root + "/Sources/b10.m", "");
    Write(root + "/Sources/b9.m", "");
    Write(root + "/node_modules/pkg/index.js", "");
    Write(root + "/.git/HEAD", "ref: refs/heads/main\n");
    Write(homePath() + "/Outside/secret.m", "");
    // A link inside the project to a folder outside it. Neither the link nor secret.m may show up
    // in the listing.
    ASSERT_TRUE(QFile::link(homePath() + "/Outside", root + "/Linked"));
    HVAIToolbox box(root, "P", "S");

    auto all = box.files(".");
    ASSERT_TRUE(all);
    // .gitignore is listed while .git and node_modules are left out, so a leading dot alone does
    // not hide a file.
    EXPECT_EQ(*all, (QStringList{".gitignore", "Sources/b9.m", "Sources/b10.m", "Tweak.x"}));
    // An empty path means the whole project, the same as ".".
    EXPECT_EQ(box.files(""), all);
    EXPECT_EQ(*box.files("Sources"), (QStringList{"Sources/b9.m", "Sources/b10.m"}));
    // A path naming a file gives a list of just that file.
    EXPECT_EQ(*box.files("Tweak.x"), QStringList{"Tweak.x"});
    fw::Error e;
    EXPECT_FALSE(box.files("Missing", &e));
    EXPECT_EQ(e.message, "搜索路径不存在");
    EXPECT_FALSE(box.files("../Outside", &e));
    EXPECT_TRUE(e.is(kToolErrorDomain, 1));

    // 1100 files are more than one listing returns; it stops at 1001.
    for (int i = 0; i < 1100; ++i) Write(root + QStringLiteral("/Many/f%1.c").arg(i), "");
    auto many = box.files("Many");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 1001);
    QStringList sorted = *many;
    // Sorting a copy and comparing shows that the capped list is itself in Finder order; it does
    // not check which files were kept.
    fw::Files::sortFinderOrder(sorted);
    EXPECT_EQ(sorted, *many);
}

TEST_F(ToolboxRequestTest, PrivateFolderIsPerProjectAndSession) {
    // Only the session differs, so unequal folders must come from the session id. The path holds
    // the hash of the project id, then the hash of the session id as its last part.
    HVAIToolbox a(homePath(), "P", "S1"), b(homePath(), "P", "S2");
    EXPECT_NE(a.privateRoot(), b.privateRoot());
    EXPECT_TRUE(a.privateRoot().endsWith(fw::Sha256Hex(QStringLiteral("S1"))));
    EXPECT_TRUE(a.privateRoot().contains("/HolvaneAI/Tools/" + fw::Sha256Hex(QStringLiteral("P")) + "/"));
}
