// The run loop's pure helpers: answer guards, the developer prompt, the
// task plan, tool discovery and read-only shell commands.

#include "App/AI/Runtime/HVAIRunSupport.h"
#include "Platform/Foundation/Defaults.h"

#include <gtest/gtest.h>

using namespace hvai;

// Feeds fixed inputs to the helpers and compares what comes back, covering accepted cases next to
// near misses that must be refused. The text checks return a length or a yes/no, while the task
// plan and tool discovery calls return an optional map and report refusals through an fw::Error.
// Most cases stand alone. The exceptions are the prompt test, which first resets the shared
// defaults, and the discovery calls, which pass one loaded set and one error object from call to
// call, so their order matters.
TEST(RunSupport, RepeatingProseIsCutBackToOneCopy) {
    const QString unit = QStringLiteral("这是一个重复的句子，用于测试循环检测功能。");  // ends in 。
    ASSERT_GE(unit.size(), 20);
    // Padding goes in front so the text still ends in 。; the 21-character unit gets three x's and
    // reaches 24.
    QString sentence = unit;
    while (sentence.size() < 24) sentence.prepend(QLatin1Char('x'));
    const QString six = QString(sentence).repeated(6), five = QString(sentence).repeated(5);
    const QString lead = QString(200, QLatin1Char('a')) + QStringLiteral("。");
    // The result is the length to keep, not the length to drop: 201 lead characters plus 6 × 24
    // make 345, and removing five copies leaves 225, the lead and one copy.
    EXPECT_EQ(HVAIRepeatingProse(lead + six), std::optional<qsizetype>((lead + six).size() - 5 * sentence.size()));
    // One copy fewer, 321 characters in all, is left alone.
    EXPECT_FALSE(HVAIRepeatingProse(lead + five));
    // Without the lead, six copies come to only 144 characters, which the cut at 191 leaves whole,
    // and the same repetition is not reported.
    EXPECT_FALSE(HVAIRepeatingProse(QString(sentence).repeated(6).left(191)));
    EXPECT_FALSE(HVAIRepeatingProse(QStringLiteral("- item\n") + lead + six));  // a list is not prose
    EXPECT_FALSE(HVAIRepeatingProse(QStringLiteral("```\n") + lead + six));
    // Without a sentence end the unit is not a loop of prose.
    EXPECT_FALSE(HVAIRepeatingProse(lead + QString(30, QLatin1Char('z')).repeated(6)));
}

TEST(RunSupport, MarkersAreHeldBackAndRecognised) {
    // Counts the trailing characters that may be the start of a marker, here the 8 of "[LUMBRA_",
    // so streamed text can be held until the rest arrives. A completed marker leaves nothing
    // pending.
    EXPECT_EQ(PendingContextPrefix(QStringLiteral("answer [LUMBRA_")), 8);
    EXPECT_EQ(PendingContextPrefix(QStringLiteral("answer [LUMBRA_RECOVERY]")), 0);
    EXPECT_EQ(PendingContextPrefix(QStringLiteral("plain answer")), 0);
    EXPECT_TRUE(IsContextArtifact(QStringLiteral("x [LUMBRA_WORKING_SET] y")));
    // A partial marker is not an artifact yet; that state belongs to PendingContextPrefix.
    EXPECT_FALSE(IsContextArtifact(QStringLiteral("[LUMBRA_WORK")));
    // The word for repeat is not enough by itself: 不要重复 asks for the opposite and must give false.
    struct Case {
        const char* text;
        bool repeat;
    } cases[] = {{"把这句话重复十次", true}, {"please repeat it 3 times", true}, {"quote it verbatim", true}, {"不要重复", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(HVAIExplicitRepetitionRequest(QString::fromUtf8(c.text)), c.repeat) << c.text;
    EXPECT_FALSE(HVAIExplicitRepetitionRequest(std::nullopt));
}

TEST(RunSupport, DeveloperPromptSectionsFollowToolsAndScope) {
    // Stored settings could change the prompt's wording, so the reply style expected below relies
    // on starting from defaults.
    fw::Defaults::resetStandardForTesting();
    // read_app_state is listed twice on purpose; availableTools must name it once.
    const QVariantList tools{QVariantMap{{"name", "read_app_state"}}, QVariantMap{{"name", "search_tools"}}, QVariantMap{{"name", "read_app_state"}}};
    const QString develop = HVAIDeveloperPrompt(QVariantMap{{"hasProject", 1}, {"mode", "develop"}}, tools);
    EXPECT_TRUE(develop.contains(QStringLiteral("【软件互通】")));
    EXPECT_TRUE(develop.contains(QStringLiteral("【工具发现】")));
    EXPECT_FALSE(develop.contains(QStringLiteral("【按需指南】")));
    EXPECT_FALSE(develop.contains(QStringLiteral("【当前范围】")));
    EXPECT_TRUE(develop.contains(QStringLiteral("\"availableTools\":[\"read_app_state\",\"search_tools\"]")));
    EXPECT_TRUE(develop.contains(QStringLiteral("【回答风格】回答长度与任务复杂度匹配")));
    const QString ask = HVAIDeveloperPrompt(QVariantMap{{"hasProject", 1}, {"mode", "ask"}}, {});
    EXPECT_TRUE(ask.contains(QStringLiteral("【当前范围】问答只读")));
    EXPECT_TRUE(ask.contains(QStringLiteral("\"availableTools\":[]")));
    const QString review = HVAIDeveloperPrompt(QVariantMap{{"hasProject", 0}, {"recoveryReadOnly", true}}, {});
    EXPECT_TRUE(review.contains(QStringLiteral("【当前范围】本轮为中断后的只读核对")));
    // Recovery takes precedence: hasProject is 0 here, yet only the read-only check scope appears.
    EXPECT_FALSE(review.contains(QStringLiteral("未关联项目")));
    EXPECT_TRUE(HVAIDeveloperPrompt(std::nullopt, {}).contains(QStringLiteral("【当前范围】未关联项目")));
}

TEST(RunSupport, TaskPlanAndToolDiscoveryCheckTheirArguments) {
    auto steps = [](int n, const QString& content = QStringLiteral("step"), const QString& status = QStringLiteral("pending")) {
        QVariantList list;
        for (int i = 0; i < n; ++i) list.append(QVariantMap{{"content", content}, {"status", status}});
        return list;
    };
    // Pairs sit on both sides of the limits: 20 steps pass and 21 fail, an explanation of 600
    // characters passes and 601 fails. An empty step list is valid, but empty content, an unknown
    // status or an unexpected key is refused.
    struct Plan {
        QVariantMap arguments;
        bool accepted;
    } plans[] = {
        {{{"steps", QVariantList()}}, true},
        {{{"steps", steps(20)}, {"explanation", QString(600, 'e')}}, true},
        {{{"steps", steps(21)}}, false},
        {{{"steps", steps(1, QString(241, 'c'))}}, false},
        {{{"steps", steps(1, QString())}}, false},
        {{{"steps", steps(1, "x", "done")}}, false},
        {{{"steps", steps(1)}, {"explanation", QString(601, 'e')}}, false},
        {{{"steps", steps(1)}, {"extra", 1}}, false},
    };
    for (const Plan& p : plans) {
        fw::Error error;
        const auto result = HVAITaskPlanResult(p.arguments, &error);
        EXPECT_EQ(result.has_value(), p.accepted);
        // Accepting a plan only records it, so the result must say that nothing has been verified
        // as executed.
        if (result) EXPECT_EQ(result->value("execution_verified"), QVariant(false));
        else EXPECT_EQ(error.domain, QStringLiteral("Lumbra.TaskPlan"));
    }
    const QVariantList available{QVariantMap{{"name", "git_status"}, {"description", "Show status"}},
                                 QVariantMap{{"name", "read_file"}, {"description", "Reads a GIT tracked file"}},
                                 QVariantMap{{"name", "build_project"}, {"description", QString(300, 'd')}}};
    QSet<QString> loaded;
    fw::Error error;
    // With no arguments the call only lists the catalog, shortening the 300-character description
    // to 180, and loads nothing.
    auto listing = HVAILoadTools(QVariantMap(), available, loaded, &error);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->value("catalog").toList().size(), 3);
    EXPECT_EQ(listing->value("catalog").toList()[2].toMap().value("description").toString().size(), 180);
    EXPECT_TRUE(loaded.isEmpty());
    // Matching ignores case and looks at descriptions too: "GIT" finds git_status by name and
    // read_file by its description. The unknown name is reported as unavailable without failing
    // the call.
    auto query = HVAILoadTools(QVariantMap{{"query", "GIT"}, {"names", QVariantList{"nope"}}}, available, loaded, &error);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->value("loaded").toStringList(), (QStringList{"git_status", "read_file"}));
    EXPECT_EQ(query->value("unavailable").toStringList(), QStringList{"nope"});
    EXPECT_EQ(loaded, (QSet<QString>{"git_status", "read_file"}));
    // All 13 entries are the same name, so the limit of 12 applies to the raw count, before
    // duplicates are merged.
    QVariantList thirteen;
    for (int i = 0; i < 13; ++i) thirteen.append("x");
    EXPECT_FALSE(HVAILoadTools(QVariantMap{{"names", thirteen}}, available, loaded, &error));
    EXPECT_EQ(error.message, QStringLiteral("使用 query 或最多 12 个 names 查询工具。"));
    EXPECT_FALSE(HVAILoadTools(QVariant(1), available, loaded, &error));
    EXPECT_EQ(error.message, QStringLiteral("工具查询参数必须为对象。"));
}

// A command's name does not settle the answer: find and sed are refused here for -delete and -i,
// and xxd for naming an output file. Redirection, command substitution and an unclosed quote are
// refused as well, while a pipe between two readers, a full path to ls and a semicolon inside
// quotes are accepted.
TEST(RunSupport, ObservationalShellCommandsOnlyRead) {
    struct Case {
        const char* command;
        bool reads;
    } cases[] = {
        {"cat a.c | grep hook", true}, {"/usr/bin/ls -la", true},      {"sed -i s/a/b/ f", false}, {"echo x > f", false},
        {"find . -delete", false},     {"xxd -r dump bin", false},     {"ls $(pwd)", false},       {"grep 'a;b' f", true},
        {"rm -rf /", false},           {"cat 'unterminated", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIObservationalShell(QString::fromLatin1(c.command)), c.reads) << c.command;
}
