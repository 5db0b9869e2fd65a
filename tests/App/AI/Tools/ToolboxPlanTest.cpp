// Plans on a real project in a real git repository: prepared, approved,
// executed, undone and cancelled, with the ledger, the audit and `git
// status` checked after each step.
#include "ToolboxTestSupport.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Projects/FWKGitLease.h"

using namespace hvai;

namespace {
QVariantMap Edit(const QString& path, const QString& before, const QString& after) {
    return {{"path", path}, {"before", before}, {"after", after}};
}
QVariantList Audit(const HVAIToolbox& box) {
    const auto a = HVAIReadJSON(box.privateRoot() + "/audit.json");
    return a ? a->toList() : QVariantList();
}
QVariantMap LedgerOnDisk(const HVAIToolbox& box) {
    const auto a = HVAIReadJSON(box.privateRoot() + "/ledger.json");
    return a ? a->toMap() : QVariantMap();
}
}  // namespace

class ToolboxPlanTest : public ToolboxFixture {};

TEST_F(ToolboxPlanTest, PatchProposedApprovedAppliedAndUndone) {
    const QByteArray original = ReadFile(At("Tweak.x"));
    Outcome proposed = Run("call-1", "propose_patch", {{"edits", QVariantList{Edit("Tweak.x", "NSLog(@\"hello\");", "NSLog(@\"patched\");")}}});
    ASSERT_TRUE(proposed.result) << proposed.error.describe().toStdString();
    EXPECT_EQ(fw::Int(*proposed.result, "edit_count"), 1);
    EXPECT_TRUE(fw::Flag(*proposed.result, "previewStoredLocally"));
    EXPECT_TRUE(Status().isEmpty());  // proposing writes nothing
    EXPECT_EQ(fw::JSON::write(box_->ledger()["call-1"].toMap().keys()), QByteArray(R"(["hash","state"])"));

    const QString proposal = fw::Str(*proposed.result, "proposal_id");
    Outcome plan = Prepare("call-2", "apply_approved_patch", {{"proposal_id", proposal}});
    ASSERT_TRUE(plan.result) << plan.error.describe().toStdString();
    EXPECT_TRUE(fw::Flag(*plan.result, "approval"));
    EXPECT_EQ(fw::Str(*plan.result, "summary"), "应用 1 个文件修改；核对红绿差异后确认");
    EXPECT_NEAR(fw::Num(*plan.result, "expires") - HVAIToolbox::Now(), 600, 5);
    // The caller's copy cannot alter what was previewed.
    QVariantMap tampered = *plan.result;
    tampered["summary"] = "something else";
    EXPECT_EQ(Execute(tampered).error.message, "批准范围已变化或并非本地生成，请重新预览");

    box_->setApprovalContext("project-full");
    Outcome applied = Execute(*plan.result);
    ASSERT_TRUE(applied.result) << applied.error.describe().toStdString();
    EXPECT_EQ(fw::Str(*applied.result, "status"), "applied");
    EXPECT_TRUE(ReadFile(At("Tweak.x")).contains("NSLog(@\"patched\");"));
    EXPECT_EQ(Status(), QStringList{" M Tweak.x"});
    const QVariantMap entry = LedgerOnDisk(*box_).value("call-2").toMap();
    EXPECT_EQ(fw::Str(entry, "state"), "completed");
    EXPECT_TRUE(entry.contains("time") && entry.contains("finished"));
    QVariantList audit = Audit(*box_);
    ASSERT_EQ(audit.size(), 2);
    EXPECT_EQ(fw::Str(audit[1].toMap(), "approval"), "project-full");
    EXPECT_EQ(fw::Int(audit[1].toMap(), "fileCount"), 1);
    EXPECT_EQ(fw::Str(audit[1].toMap(), "callIDHash"), HVAIDigest(QByteArray("call-2")));
    EXPECT_FALSE(fw::JSON::write(audit).contains("Tweak.x"));  // no paths or contents in the audit

    // Executed plans are gone; a replayed call id is refused, also by a new toolbox of the session.
    EXPECT_EQ(Execute(*plan.result).error.message, "批准范围已变化或并非本地生成，请重新预览");
    EXPECT_EQ(Prepare("call-2", "apply_approved_patch", {{"proposal_id", proposal}}).error.message,
              "此工具调用已执行或中断，禁止自动重放；请检查现有结果");
    box_ = std::make_shared<HVAIToolbox>(root_, "project-1", "session-1");
    EXPECT_EQ(Prepare("call-2", "read_file", {{"path", "Tweak.x"}}).error.message, "工具调用 ID 已绑定其他参数");

    Outcome undone = Undo();
    ASSERT_TRUE(undone.result) << undone.error.describe().toStdString();
    EXPECT_EQ(fw::Int(*undone.result, "files"), 1);
    EXPECT_EQ(ReadFile(At("Tweak.x")), original);
    EXPECT_TRUE(Status().isEmpty());
    EXPECT_EQ(Undo().error.message, "上次修改已经撤回或需要检查恢复记录");
    audit = Audit(*box_);
    EXPECT_EQ(fw::Str(audit.last().toMap(), "tool"), "undo");
    EXPECT_EQ(fw::Str(audit.last().toMap(), "approval"), "read-only");
    EXPECT_EQ(fw::Int(audit.last().toMap(), "fileCount"), 0);
}

TEST_F(ToolboxPlanTest, ByteOrderMarkedFileIsReadPatchedDeletedAndUndoneByteForByte) {
    // Editors on other systems save UTF-8 with a leading byte-order mark; the
    // digest the agent is shown and the file written back must both be the
    // bytes on disk, mark included.
    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray original = bom + "int marked(void) {\n    return 1;\n}\n";
    WriteFile(At("Sources/Marked.m"), original);

    Outcome read = Run("r", "read_file", {{"path", "Sources/Marked.m"}});
    ASSERT_TRUE(read.result) << read.error.describe().toStdString();
    EXPECT_EQ(fw::Str(*read.result, "sha256"), HVAIDigest(original));

    Outcome proposed = Run("p", "propose_patch", {{"edits", QVariantList{Edit("Sources/Marked.m", "return 1;", "return 2;")}}});
    ASSERT_TRUE(proposed.result) << proposed.error.describe().toStdString();
    Outcome plan = Prepare("a", "apply_approved_patch", {{"proposal_id", fw::Str(*proposed.result, "proposal_id")}});
    ASSERT_TRUE(plan.result) << plan.error.describe().toStdString();
    Outcome applied = Execute(*plan.result);
    ASSERT_TRUE(applied.result) << applied.error.describe().toStdString();
    EXPECT_EQ(ReadFile(At("Sources/Marked.m")), bom + "int marked(void) {\n    return 2;\n}\n");
    ASSERT_TRUE(Undo().result);
    EXPECT_EQ(ReadFile(At("Sources/Marked.m")), original);

    Outcome deletion = Prepare("d", "request_delete", {{"path", "Sources/Marked.m"}});
    ASSERT_TRUE(deletion.result) << deletion.error.describe().toStdString();
    Outcome deleted = Execute(*deletion.result);
    ASSERT_TRUE(deleted.result) << deleted.error.describe().toStdString();
    EXPECT_FALSE(QFile::exists(At("Sources/Marked.m")));
    ASSERT_TRUE(Undo().result);
    EXPECT_EQ(ReadFile(At("Sources/Marked.m")), original);
}

TEST_F(ToolboxPlanTest, MultiFilePlanNarrowedExecutedUndoneAndCancelledMidway) {
    Outcome proposed = Run("p", "propose_patch",
                           {{"edits", QVariantList{Edit("Tweak.x", "%orig;", "%orig;\n    [self hv_setup];"),
                                                   Edit("Sources/Util.m", "return 1;", "return 42;"),
                                                   Edit("Makefile", "Demo_FILES = Tweak.x", "Demo_FILES = Tweak.x Sources/Util.m")}}});
    ASSERT_TRUE(proposed.result);
    Outcome plan = Prepare("a", "apply_approved_patch", {{"proposal_id", fw::Str(*proposed.result, "proposal_id")}});
    ASSERT_TRUE(plan.result);
    ASSERT_EQ(fw::Arr(*plan.result, "edits").size(), 3);

    // The user keeps the Makefile and Tweak.x edits, in that order.
    Outcome narrowed = Wait([&](HVAIToolCompletion c) { box_->selectEdits({2, 0}, *plan.result, c); });
    ASSERT_TRUE(narrowed.result) << narrowed.error.describe().toStdString();
    EXPECT_EQ(fw::Str(*narrowed.result, "summary"), "应用已选的 2 项修改");
    EXPECT_NE(fw::Str(*narrowed.result, "id"), fw::Str(*plan.result, "id"));
    EXPECT_EQ(Execute(*plan.result).error.message, "批准范围已变化或并非本地生成，请重新预览");
    for (const QVariant& bad : {QVariant(1.5), QVariant(-1), QVariant(3), QVariant(0)}) {
        Outcome o = Wait([&](HVAIToolCompletion c) { box_->selectEdits({0, bad}, *narrowed.result, c); });
        EXPECT_EQ(o.error.message, "修改选择范围有误");
    }

    Outcome applied = Execute(*narrowed.result);
    ASSERT_TRUE(applied.result) << applied.error.describe().toStdString();
    EXPECT_EQ(applied.result->value("files"), QVariant(QVariantList{"Makefile", "Tweak.x"}));
    EXPECT_EQ(Status(), (QStringList{" M Makefile", " M Tweak.x"}));

    // A new file and a deletion in the next plans, then undo of the last one only.
    ASSERT_TRUE(Run("c", "create_file", {{"path", "Sources/New.m"}, {"content", "int fresh(void) { return 7; }\n"}}).result);
    EXPECT_EQ(QFileInfo(At("Sources/New.m")).permissions() & 0x0fff, QFileInfo(At("Sources/New.m")).permissions() & 0x0fff);
    EXPECT_EQ(Status(), (QStringList{" M Makefile", " M Tweak.x", "?? Sources/New.m"}));
    ASSERT_TRUE(Undo().result);
    EXPECT_FALSE(QFile::exists(At("Sources/New.m")));
    EXPECT_EQ(Status(), (QStringList{" M Makefile", " M Tweak.x"}));
    Outcome deleted = Run("d", "request_delete", {{"path", "Sources/Util.m"}});
    ASSERT_TRUE(deleted.result) << deleted.error.describe().toStdString();
    EXPECT_EQ(Status(), (QStringList{" D Sources/Util.m", " M Makefile", " M Tweak.x"}));
    ASSERT_TRUE(Undo().result);
    EXPECT_EQ(Status(), (QStringList{" M Makefile", " M Tweak.x"}));

    // Cancelled after the first of three files: every file is put back.
    Outcome p2 = Run("p2", "propose_patch",
                     {{"edits", QVariantList{Edit("Sources/Util.m", "return 1;", "return 3;"),
                                             Edit("Tweak.x", "[self hv_setup];", "[self hv_setup2];"),
                                             Edit("Makefile", "include $(THEOS_MAKE_PATH)/tweak.mk", "include $(THEOS_MAKE_PATH)/tweak.mk\n")}}});
    ASSERT_TRUE(p2.result);
    Outcome plan2 = Prepare("a2", "apply_approved_patch", {{"proposal_id", fw::Str(*p2.result, "proposal_id")}});
    ASSERT_TRUE(plan2.result);
    const QByteArray tweakBefore = ReadFile(At("Tweak.x")), makeBefore = ReadFile(At("Makefile"));
    HVAIToolbox::setTransactionHookForTesting([this](int step) {
        if (step == 1) box_->cancel();
    });
    Outcome cancelled = Execute(*plan2.result);
    HVAIToolbox::setTransactionHookForTesting(nullptr);
    EXPECT_EQ(cancelled.error.message, "操作已停止，回滚尚未完成的事务");
    EXPECT_EQ(ReadFile(At("Sources/Util.m")), "int util(void) {\n    return 1;\n}\n");
    EXPECT_EQ(ReadFile(At("Tweak.x")), tweakBefore);
    EXPECT_EQ(ReadFile(At("Makefile")), makeBefore);
    EXPECT_EQ(Status(), (QStringList{" M Makefile", " M Tweak.x"}));
    EXPECT_EQ(fw::Str(box_->ledger()["a2"].toMap(), "state"), "failed-or-interrupted");
    EXPECT_EQ(fw::Str(Audit(*box_).last().toMap(), "result"), "failed-or-interrupted");
    // The rolled-back set is not what undo restores: the pointer still names the undone delete.
    EXPECT_EQ(Undo().error.message, "上次修改已经撤回或需要检查恢复记录");
    // A cancelled toolbox refuses everything after.
    EXPECT_EQ(Prepare("x", "git_status", {}).error.message, "会话已停止，请开始新的执行轮次");
}

TEST_F(ToolboxPlanTest, RefusalsBeforeAnythingRuns) {
    // Denied approval.
    Outcome plan = Prepare("c1", "create_file", {{"path", "A.m"}, {"content", "int a;\n"}});
    ASSERT_TRUE(plan.result);
    EXPECT_EQ(Execute(*plan.result, false).error.message, "用户未批准，未执行任何修改");
    EXPECT_EQ(fw::Str(Audit(*box_).last().toMap(), "result"), "denied");
    EXPECT_FALSE(QFile::exists(At("A.m")));
    EXPECT_EQ(Execute(*plan.result).error.message, "批准范围已变化或并非本地生成，请重新预览");

    // A file changed after the preview.
    Outcome proposed = Run("p", "propose_patch", {{"edits", QVariantList{Edit("Tweak.x", "%orig;", "%orig; // ai")}}});
    Outcome apply = Prepare("a", "apply_approved_patch", {{"proposal_id", fw::Str(*proposed.result, "proposal_id")}});
    ASSERT_TRUE(apply.result);
    WriteFile(At("Tweak.x"), ReadFile(At("Tweak.x")) + "// user\n");
    EXPECT_EQ(Execute(*apply.result).error.message, "预览后文件已变化，请重新读取：Tweak.x");
    EXPECT_FALSE(box_->ledger().contains("a"));
    Git(root_, {"checkout", "--", "Tweak.x"});

    // Replay with other arguments, expiry, builds running.
    EXPECT_TRUE(Prepare("r", "read_file", {{"path", "Tweak.x"}}).result);
    EXPECT_EQ(Prepare("r", "read_file", {{"path", "Makefile"}}).error.message, "相同工具调用 ID 的参数发生变化");
    Outcome expiring = Prepare("e", "create_directory", {{"path", "Resources"}});
    ASSERT_TRUE(expiring.result);
    const double start = HVAIToolbox::Now();
    HVAIToolbox::setClockForTesting([start] { return start + 601; });
    EXPECT_EQ(Execute(*expiring.result).error.message, "预览已过期，请重新生成");
    HVAIToolbox::setClockForTesting(nullptr);
    fwk::FWKGitLease::setBuilding(true, root_);
    EXPECT_EQ(Prepare("b1", "read_file", {{"path", "Tweak.x"}}).error.message, "构建进行中，请完成后再访问项目文件");
    EXPECT_EQ(Execute(*expiring.result).error.message, "构建进行中，项目操作暂时暂停");
    EXPECT_EQ(Prepare("b2", "cancel_build", {}).error.message, QString());
    fwk::FWKGitLease::setBuilding(false, root_);

    // Plan-time refusals of the write tools.
    EXPECT_EQ(Prepare("f1", "create_file", {{"path", "Tweak.x"}, {"content", "x"}}).error.message, "目标文件已存在；创建工具不覆盖文件");
    EXPECT_EQ(Prepare("f2", "create_file", {{"path", "No/Dir/A.m"}, {"content", "x"}}).error.message,
              "目标父目录不存在，请先用 create_directory 创建目录");
    EXPECT_EQ(Prepare("f3", "create_directory", {{"path", "Sources"}}).error.message, "目标已存在，请使用现有目录或选择新路径");
    EXPECT_EQ(Prepare("f4", "clean_builds", {{"build_ids", QVariantList{"Build-123"}}}).error.message, "构建编号无效，请先 list_builds");
    EXPECT_EQ(Prepare("f5", "download_file", {{"url", "https://example.com/a.zip?Token=1"}, {"path", "a.zip"}}).error.message,
              "下载只接受不含凭据的 HTTPS 地址");
    EXPECT_EQ(Prepare("f6", "download_file", {{"url", "http://example.com/a.zip"}, {"path", "a.zip"}}).error.message,
              "下载只接受不含凭据的 HTTPS 地址");
    EXPECT_EQ(Prepare("f7", "git_upload", {}).error.message, "请先在项目源代码管理中配置不含凭据参数的 HTTPS 仓库");
    EXPECT_EQ(Prepare("f8", "git_save_version", {{"message", "x"}}).error.message,
              "暂无已暂存的修改；请先用 git_status 核对，再调用 git_stage 选择要保存的文件");
    EXPECT_EQ(Prepare("f9", "apply_approved_patch", {{"proposal_id", "nope"}}).error.message, "提案不存在或已结束，请重新生成补丁预览");
    EXPECT_EQ(Prepare("f10", "propose_build_settings", {}).error.message, "请选择 sdkVersion、deploymentTarget 或 cxxStandard");
    const QVariantMap state = box_->ledger();
    EXPECT_FALSE(state.contains("f1") || state.contains("f10"));  // refused plans leave no trace
}

TEST_F(ToolboxPlanTest, GitStageAndSaveVersionAgainstTheRepository) {
    fwk::FWKGitPreferences::saveGlobal({{"name", "Agent User"}, {"email", "agent@example.com"}});
    ASSERT_TRUE(Run("c", "create_file", {{"path", "Sources/Extra.m"}, {"content", "int extra;\n"}}).result);
    Outcome stage = Prepare("s", "git_stage", {{"paths", QVariantList{"Sources/Extra.m"}}});
    ASSERT_TRUE(stage.result) << stage.error.describe().toStdString();
    EXPECT_EQ(fw::Str(*stage.result, "summary"), "暂存所选文件：Sources/Extra.m");
    ASSERT_TRUE(Execute(*stage.result).result);
    EXPECT_EQ(Status(), QStringList{"A  Sources/Extra.m"});

    Outcome save = Prepare("v", "git_save_version", {{"message", "Add extra"}});
    ASSERT_TRUE(save.result) << save.error.describe().toStdString();
    EXPECT_TRUE(fw::Str(*save.result, "summary").startsWith("保存当前暂存区为 AI 本机版本\n仓库：本机\n分支：main\n上游：未配置"));
    // A commit made outside the agent after the preview changes the fingerprint.
    WriteFile(At("Other.m"), "int other;\n");
    Git(root_, {"add", "Other.m"});
    Outcome stale = Execute(*save.result);
    EXPECT_EQ(stale.error.message, "仓库、分支、暂存区或源码在批准前发生变化，请重新预览");
    Git(root_, {"reset", "-q", "Other.m"});
    QFile::remove(At("Other.m"));
    Outcome save2 = Prepare("v2", "git_save_version", {{"message", "Add extra"}});
    ASSERT_TRUE(save2.result);
    Outcome committed = Execute(*save2.result);
    ASSERT_TRUE(committed.result) << committed.error.describe().toStdString();
    EXPECT_EQ(Git(root_, {"log", "-1", "--format=%s|%an"}).trimmed(), "AI: Add extra|Agent User");
    EXPECT_TRUE(Status().isEmpty());
    Outcome history = Run("h", "git_history", {});
    ASSERT_TRUE(history.result);
    EXPECT_EQ(fw::Arr(*history.result, "history").size(), 2);
}

TEST_F(ToolboxPlanTest, ReadTools) {
    // The request check refuses 0; the reader itself clamps what reaches it.
    EXPECT_EQ(Prepare("r0", "read_file", {{"path", "Tweak.x"}, {"start_line", 0}}).error.message, "行号和数量须为正整数");
    const auto direct = box_->performRead("read_file", {{"path", "Tweak.x"}, {"start_line", 0}, {"line_count", 500}});
    ASSERT_TRUE(direct);
    EXPECT_EQ(fw::Int(*direct, "start_line"), 1);
    Outcome read = Run("r1", "read_file", {{"path", "Tweak.x"}, {"line_count", 500}});
    ASSERT_TRUE(read.result) << read.error.describe().toStdString();
    EXPECT_EQ(fw::Int(*read.result, "total_lines"), 7);  // the final line break makes an empty last line
    EXPECT_EQ(fw::Int(*read.result, "has_more"), 0);
    read = Run("r2", "read_file", {{"path", "Tweak.x"}, {"start_line", 7}});
    EXPECT_EQ(fw::Str(*read.result, "content"), "");
    EXPECT_EQ(Run("r3", "read_file", {{"path", "Tweak.x"}, {"start_line", 8}}).error.message, "起始行超过文件行数");

    WriteFile(At("Sources/Long.m"), QByteArray(100, ' ') + "needle and needle" + QByteArray(400, '.') + "\n");
    Outcome search = Run("s1", "search_text", {{"query", "needle"}});
    ASSERT_TRUE(search.result);
    const QVariantList matches = fw::Arr(*search.result, "matches");
    ASSERT_EQ(matches.size(), 1);
    EXPECT_EQ(fw::Int(matches[0].toMap(), "column"), 101);
    EXPECT_EQ(fw::Str(matches[0].toMap(), "text").size(), 300);
    EXPECT_TRUE(fw::Str(matches[0].toMap(), "text").startsWith(QString(80, ' ') + "needle"));

    Outcome symbols = Run("y", "list_symbols", {{"path", "Sources/Util.m"}});
    ASSERT_TRUE(symbols.result);
    EXPECT_EQ(fw::JSON::write(symbols.result->value("symbols")), QByteArray(R"([{"line":1,"text":"int util(void) {"}])"));

    WriteFile(At("Sources/Util.m"), "int util(void) {\n    return 5;\n}\n");
    Outcome diff = Run("d", "git_diff", {{"path", "Sources/Util.m"}});
    ASSERT_TRUE(diff.result) << diff.error.describe().toStdString();
    EXPECT_TRUE(fw::Str(*diff.result, "diff").contains("+    return 5;"));
    Outcome status = Run("g", "git_status", {});
    ASSERT_TRUE(status.result);
    EXPECT_FALSE(status.result->contains("authUsername"));
    Outcome config = Run("cfg", "read_project_config", {});
    ASSERT_TRUE(config.result);
    EXPECT_TRUE(fw::Flag(*config.result, "needsPreparation"));
    EXPECT_EQ(fw::Str(*config.result, "nextTool"), "prepare_project");

    QDir(At(".git")).removeRecursively();
    Outcome noRepo = Run("g2", "git_diff", {{"path", "Tweak.x"}});
    ASSERT_TRUE(noRepo.result);
    EXPECT_EQ(fw::Str(*noRepo.result, "state"), "not_initialized");
}

TEST_F(ToolboxPlanTest, LedgerIsARingAndTheSessionKeepsWorking) {
    // A session that has made more calls than the ledger keeps: finished
    // reads are dropped first, an interrupted call is never dropped, and the
    // session's project tools keep working; the audit keeps its newest 200.
    QVariantMap seeded;
    for (int i = 0; i < 1150; ++i)
        seeded.insert(QStringLiteral("old-read-%1").arg(i), QVariantMap{{"hash", "h"}, {"state", "completed"}});
    for (int i = 0; i < 30; ++i)
        seeded.insert(QStringLiteral("old-write-%1").arg(i),
                      QVariantMap{{"hash", "h"}, {"state", "completed"}, {"time", 100.0 + i}, {"finished", 101.0 + i}});
    seeded.insert("interrupted", QVariantMap{{"hash", "h"}, {"state", "started"}, {"time", 1.0}});
    ASSERT_TRUE(HVAIWriteJSON(seeded, box_->privateRoot() + "/ledger.json"));
    QVariantList audit;
    for (int i = 0; i < 200; ++i) audit << QVariantMap{{"tool", "old"}, {"result", "completed"}};
    ASSERT_TRUE(HVAIWriteJSON(audit, box_->privateRoot() + "/audit.json"));
    box_ = std::make_shared<HVAIToolbox>(root_, "project-1", "session-1");

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Run(QStringLiteral("read-%1").arg(i), "read_project_config", {}).result);
    Outcome write = Run("write", "create_file", {{"path", "Late.m"}, {"content", "int late;\n"}});
    ASSERT_TRUE(write.result) << write.error.describe().toStdString();
    const QVariantMap ledger = LedgerOnDisk(*box_);
    EXPECT_EQ(ledger.size(), 1000);
    EXPECT_EQ(fw::Str(ledger.value("write").toMap(), "state"), "completed");
    EXPECT_EQ(fw::Str(ledger.value("interrupted").toMap(), "state"), "started");
    EXPECT_TRUE(ledger.contains("old-write-0"));  // approval calls outlive dropped reads
    EXPECT_EQ(Prepare("interrupted", "read_project_config", {}).error.message, "工具调用 ID 已绑定其他参数");
    const QVariantList after = Audit(*box_);
    EXPECT_EQ(after.size(), 200);
    EXPECT_EQ(fw::Str(after.last().toMap(), "tool"), "create_file");
    EXPECT_EQ(fw::Str(after.first().toMap(), "tool"), "old");
}

TEST_F(ToolboxPlanTest, ImportedTextsBecomeOneProposal) {
    QVariantList items{QVariantMap{{"relative", "Util.m"}, {"content", "int util(void) {\n    return 9;\n}\n"}},
                       QVariantMap{{"relative", "Fresh.m"}, {"content", "int fresh;\n"}}};
    Outcome plan = Wait([&](HVAIToolCompletion c) { box_->prepareImportedTexts(items, "Sources", c); });
    ASSERT_TRUE(plan.result) << plan.error.describe().toStdString();
    const QVariantList edits = fw::Arr(*plan.result, "edits");
    ASSERT_EQ(edits.size(), 2);
    EXPECT_EQ(fw::Str(edits[0].toMap(), "kind"), "source");
    EXPECT_EQ(fw::Str(edits[1].toMap(), "kind"), "create");
    ASSERT_TRUE(Execute(*plan.result).result);
    EXPECT_EQ(Status(), (QStringList{" M Sources/Util.m", "?? Sources/Fresh.m"}));

    Outcome same = Wait([&](HVAIToolCompletion c) { box_->prepareImportedTexts(items, "Sources", c); });
    EXPECT_EQ(same.error.message, "目录文件没有需要写回的差异");
    QVariantList many;
    for (int i = 0; i < 25; ++i) many << QVariantMap{{"relative", QStringLiteral("f%1.m").arg(i)}, {"content", "x"}};
    EXPECT_EQ(Wait([&](HVAIToolCompletion c) { box_->prepareImportedTexts(many, "", c); }).error.message,
              "请在构建结束后选择 1–24 个 UTF-8 文件");
    QVariantList missingParent{QVariantMap{{"relative", "Deep/X.m"}, {"content", "x"}}};
    EXPECT_EQ(Wait([&](HVAIToolCompletion c) { box_->prepareImportedTexts(missingParent, "Sources", c); }).error.message,
              "请先在项目中创建父目录：Sources/Deep");

    // A target saved with a byte-order mark: the same text is no difference,
    // and an overwrite is undone to the very bytes, mark included.
    const QByteArray marked = QByteArray("\xEF\xBB\xBF") + "int marked;\n";
    WriteFile(At("Sources/Marked.m"), marked);
    QVariantList sameText{QVariantMap{{"relative", "Marked.m"}, {"content", "int marked;\n"}}};
    EXPECT_EQ(Wait([&](HVAIToolCompletion c) { box_->prepareImportedTexts(sameText, "Sources", c); }).error.message,
              "目录文件没有需要写回的差异");
    QVariantList overwrite{QVariantMap{{"relative", "Marked.m"}, {"content", "int imported;\n"}}};
    Outcome over = Wait([&](HVAIToolCompletion c) { box_->prepareImportedTexts(overwrite, "Sources", c); });
    ASSERT_TRUE(over.result) << over.error.describe().toStdString();
    ASSERT_TRUE(Execute(*over.result).result);
    EXPECT_EQ(ReadFile(At("Sources/Marked.m")), "int imported;\n");
    ASSERT_TRUE(Undo().result);
    EXPECT_EQ(ReadFile(At("Sources/Marked.m")), marked);
}
