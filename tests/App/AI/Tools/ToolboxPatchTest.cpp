// Exact-replacement patches and the failure report a model retries from.
#include "ToolboxTestSupport.h"

#include "App/AI/Context/HVAIToolHelpers.h"

using namespace hvai;

namespace {
QVariantMap Edit(const QString& path, const QString& before, const QString& after) {
    return {{"path", path}, {"before", before}, {"after", after}};
}
QVariantMap Recovery(const fw::Error& e) { return e.userInfo.value(kPatchRecoveryKey).toMap(); }
}  // namespace

class ToolboxPatchTest : public ToolboxFixture {};

TEST_F(ToolboxPatchTest, EditsChainWithinOneFileAndKeepFirstMentionOrder) {
    const auto edits = box_->patchEdits(QVariantList{
        Edit("Sources/Util.m", "return 1;", "return 2;"),
        Edit("Tweak.x", "NSLog(@\"hello\");", "NSLog(@\"hello\");\n    NSLog(@\"again\");"),
        Edit("Tweak.x", "NSLog(@\"again\");", "NSLog(@\"twice\");"),
    });
    ASSERT_TRUE(edits);
    ASSERT_EQ(edits->size(), 2);
    const QVariantMap util = edits->at(0).toMap(), tweak = edits->at(1).toMap();
    EXPECT_EQ(fw::Str(util, "path"), "Sources/Util.m");
    EXPECT_EQ(fw::Str(util, "after"), "int util(void) {\n    return 2;\n}\n");
    EXPECT_EQ(fw::Str(tweak, "hash"), HVAIDigest(ReadFile(At("Tweak.x"))));
    EXPECT_TRUE(fw::Str(tweak, "after").contains("NSLog(@\"hello\");\n    NSLog(@\"twice\");"));
    EXPECT_EQ(fw::Int(tweak, "line"), 5);  // the second edit's line in the text the first produced
    EXPECT_EQ(fw::Str(tweak, "kind"), "source");
    EXPECT_TRUE(fw::Flag(tweak, "exists"));
    EXPECT_EQ(ReadFile(At("Sources/Util.m")), "int util(void) {\n    return 1;\n}\n");  // nothing written
}

TEST_F(ToolboxPatchTest, MovedContextReportsWhereToReadAgain) {
    QByteArray text;
    for (int i = 1; i <= 60; ++i) text += i == 40 ? "    [self reloadIconsWithAnimation:YES];\n" : "// line\n";
    WriteFile(At("Sources/Icons.m"), text);
    fw::Error e;
    // The model's copy has a closing brace and a statement that moved to line 40.
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Sources/Icons.m", "}\n    [self reloadIconsWithAnimation:YES];", "x")}, &e));
    EXPECT_TRUE(e.is(kPatchErrorDomain, 1));
    EXPECT_EQ(e.message, "Sources/Icons.m：未找到提供的旧代码，请读取最新原文并保留空白与换行；本批未修改文件");
    QVariantMap r = Recovery(e);
    EXPECT_EQ(fw::Str(r, "code"), "patch_before_not_found");
    EXPECT_EQ(fw::Int(r, "edit_index"), 1);
    EXPECT_EQ(fw::Str(r, "candidate_lines_basis"), "disk");
    EXPECT_EQ(r["candidate_lines"], QVariant(QVariantList{qint64(40)}));
    EXPECT_EQ(fw::JSON::write(r["suggested_read"]), QByteArray(R"({"line_count":100,"path":"Sources\/Icons.m","start_line":35})"));
    EXPECT_FALSE(fw::Flag(r, "file_changed"));
    EXPECT_EQ(fw::Str(r, "next_tool"), "read_file");
    EXPECT_TRUE(fw::Str(r, "instruction").startsWith("从最新 read_file 返回的 content 原样复制 before"));
    EXPECT_EQ(fw::Str(r, "file_sha256"), HVAIDigest(text));

    // Text removed by an earlier edit of the same batch.
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Tweak.x", "%orig;", "%orig; // kept"), Edit("Tweak.x", "%orig;\n", "")}, &e));
    r = Recovery(e);
    EXPECT_EQ(fw::Str(r, "candidate_lines_basis"), "unapplied_proposal_buffer");
    EXPECT_EQ(fw::Int(r, "edit_index"), 2);

    // Line ends.
    WriteFile(At("Win.m"), "int a;\r\nint b;\r\n");
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Win.m", "int a;\nint b;", "int c;")}, &e));
    EXPECT_EQ(fw::Str(Recovery(e), "difference_hint"), "line_endings");
    // A distinctive line near the top reads from line 1.
    WriteFile(At("Top.m"), "a\nb\nstatic int counterValue = 0;\n");
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Top.m", "static int counterValue = 0; // x", "y")}, &e));
    EXPECT_EQ(fw::Int(fw::Dict(Recovery(e), "suggested_read"), "start_line"), 1);
}

TEST_F(ToolboxPatchTest, AmbiguityNoChangeAndShape) {
    QByteArray many;
    for (int i = 0; i < 25; ++i) many += "x = 1;\n";
    WriteFile(At("Many.m"), many);
    fw::Error e;
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Many.m", "x = 1;", "x = 2;")}, &e));
    EXPECT_EQ(e.message, "Many.m：旧代码匹配 超过 20 处，请加入所属类或唯一上下文；本批未修改文件");
    QVariantMap r = Recovery(e);
    EXPECT_EQ(fw::Str(r, "code"), "patch_ambiguous");
    EXPECT_EQ(fw::Int(r, "match_count"), 20);
    EXPECT_TRUE(fw::Flag(r, "matches_truncated"));
    EXPECT_EQ(r["candidate_lines"], QVariant(QVariantList{qint64(1), qint64(2), qint64(3), qint64(4), qint64(5), qint64(6), qint64(7), qint64(8)}));
    WriteFile(At("Overlap.m"), "aaa");
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Overlap.m", "aa", "b")}, &e));
    EXPECT_EQ(e.message, "Overlap.m：旧代码匹配 2 处，请加入所属类或唯一上下文；本批未修改文件");

    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Tweak.x", "%orig;", "%orig;")}, &e));
    EXPECT_EQ(e.message, "补丁没有实际变化；未生成提案、未修改文件，请勿重复提交");
    r = Recovery(e);
    EXPECT_EQ(fw::Str(r, "code"), "patch_no_change");
    EXPECT_EQ(fw::Int(r, "edit_index"), 0);
    EXPECT_TRUE(fw::Str(r, "instruction").startsWith("本批提案没有净变化"));

    QVariantList tooMany;
    for (int i = 0; i < 25; ++i) tooMany << Edit("Tweak.x", "%orig;", "x");
    EXPECT_FALSE(box_->patchEdits(tooMany, &e));
    EXPECT_EQ(e.message, "一次补丁需要 1～24 项修改");
    QVariantMap four = Edit("Tweak.x", "%orig;", "x");
    four.insert("mode", "all");
    EXPECT_FALSE(box_->patchEdits(QVariantList{four}, &e));
    EXPECT_EQ(e.message, "补丁必须提供 path、非空 before 和 after；新增文件使用 create_file");
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("Tweak.x", "", "x")}, &e));
    EXPECT_EQ(e.message, "补丁必须提供 path、非空 before 和 after；新增文件使用 create_file");
    EXPECT_FALSE(box_->patchEdits(QVariantList{Edit("../outside.m", "a", "b")}, &e));
    EXPECT_TRUE(e.is(kToolErrorDomain, 1));
}

TEST_F(ToolboxPatchTest, ReadTextLimits) {
    WriteFile(At("Big.m"), QByteArray(524288, 'a'));
    EXPECT_TRUE(ReadText(At("Big.m")));
    WriteFile(At("Big.m"), QByteArray(524289, 'a'));
    fw::Error e;
    EXPECT_FALSE(ReadText(At("Big.m"), &e));
    EXPECT_EQ(e.message, "文件超过 512 KB；请先选择较小文件或在编辑器拆分上下文");
    WriteFile(At("Bin.m"), QByteArray("\xff\xfe\x00" "abc", 6));
    EXPECT_FALSE(ReadText(At("Bin.m"), &e));
    EXPECT_EQ(e.message, "只读取 UTF-8 文本；二进制文件不作为代码发送");
    WriteFile(At("Key.m"), "-----BEGIN RSA PRIVATE KEY-----\nabc\n");
    EXPECT_FALSE(ReadText(At("Key.m"), &e));
    EXPECT_EQ(e.message, "文件含疑似密钥，已停止读取；请移除敏感内容后重新选择");
}
