// Task memory: the budget arithmetic, the memory view, and a run whose
// history outgrew the budget folding it through the scripted model.

#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVAITaskMemory.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Turns of a question, a call, its large result and an answer.
QVariantList History(int turns, int resultBytes) {
    QVariantList messages;
    for (int t = 0; t < turns; ++t) {
        // The id ties the call to its tool message, and h0, h1 and so on keep the turns apart.
        const QString id = QStringLiteral("h%1").arg(t);
        messages.append(QVariantMap{{"role", "user"}, {"content", QStringLiteral("question %1").arg(t)}});
        messages.append(QVariantMap{{"role", "assistant"},
                                    {"content", ""},
                                    {"tool_calls", QVariantList{QVariantMap{{"id", id}, {"name", "read_development_guide"},
                                                                            {"arguments", QVariantMap{{"topic", "logos"}}}}}}});
        // Each turn's result is filled with a letter of its own, 'a' for turn 0, 'b' for turn 1,
        // so a test can search a request for the result of one particular turn.
        messages.append(QVariantMap{{"role", "tool"},
                                    {"tool_call_id", id},
                                    {"content", HVAIMemoryJSON(QVariantMap{{"content", QString(resultBytes, QChar('a' + t))}})}});
        messages.append(QVariantMap{{"role", "assistant"}, {"content", QStringLiteral("answer %1").arg(t)}});
    }
    return messages;
}

}  // namespace

TEST(TaskMemory, LimitsFollowTheBudget) {
    // At 262144 bytes the page is three quarters of the budget and leastNew an eighth.
    const HVAIMemoryLimits standard = HVAIMemoryLimits::forBudget(256 * 1024);
    EXPECT_EQ(standard.summaryCap, 24576);
    EXPECT_EQ(standard.pageSize, 196608);
    EXPECT_EQ(standard.leastNew, 32768);
    // The limits do not shrink in proportion. A quarter of the budget still gets 21845, a third of
    // 65536 rounded down, where plain scaling of 24576 would give 6144. The page is 65536 - 21845
    // - 8192 = 35499, and leastNew is a quarter of the budget instead of an eighth.
    const HVAIMemoryLimits small = HVAIMemoryLimits::forBudget(64 * 1024);
    EXPECT_EQ(small.summaryCap, 21845);
    EXPECT_EQ(small.pageSize, 35499);
    EXPECT_EQ(small.leastNew, 16384);
}

TEST(TaskMemory, BoundaryAndViewKeepUsersAndTheRecentBatches) {
    // Two turns hold calls at 1 and 5 only. In front of the second newest there is just the first
    // question, so -1 reports that there is no boundary.
    EXPECT_EQ(HVAIMemoryBoundary(History(2, 10)), -1);
    // Sixteen messages: turn t starts at 4t, with the call at 4t+1, its result at 4t+2 and the
    // answer at 4t+3.
    QVariantList messages = History(4, 1000);
    // Calls at 1, 5, 9, 13: the boundary lies before the second newest.
    EXPECT_EQ(HVAIMemoryBoundary(messages), 8);
    // About 4000 characters of results are far below 64 KiB, so the budget does not move the
    // boundary.
    EXPECT_EQ(HVAIMemoryBoundaryForBudget(messages, 64 * 1024), 8);
    // A record on message 8 hides the covered assistant and tool messages
    // but keeps the covered questions before the memory note.
    QVariantMap m = messages[8].toMap();
    // The hash is taken while messages[8] is still without the record. The memory has to be valid
    // after the insertion as well, so adding localTaskMemory to the boundary message must not
    // change the prefix hash.
    m.insert("localTaskMemory", QVariantMap{{"schema", 1},
                                            {"summary", "Goal: hooks."},
                                            {"coveredThrough", 8},
                                            {"prefixHash", HVAIMemoryPrefixHash(messages, 8)},
                                            {"claimsVerified", false}});
    // toMap() returned a copy, so the changed message has to be written back into the list.
    messages[8] = m;
    ASSERT_TRUE(HVAIMemoryValid(messages));
    const QVariantList view = HVAITaskMemoryProjection(messages);
    QStringList shape;
    for (const QVariant& v : view) shape.append(v.toMap().value("localProjectionRef").toString());
    // Three covered questions, the note and the seven messages after the boundary make 11 entries
    // out of 16; 1 to 3 and 5 to 7 are gone.
    EXPECT_EQ(shape, (QStringList{"message:0", "message:4", "message:8", "task_memory", "message:9", "message:10", "message:11",
                                  "message:12", "message:13", "message:14", "message:15"}));
    // Editing a covered message invalidates the memory.
    QVariantMap edited = messages[3].toMap();
    // Message 3 is the answer of turn 0 and lies within the covered 0 to 8, so the stored prefix
    // hash no longer matches.
    edited.insert("content", "changed");
    messages[3] = edited;
    EXPECT_FALSE(HVAIMemoryValid(messages));
    // Without a valid memory nothing is hidden: the view has as many entries as the transcript,
    // although the record is still on message 8.
    EXPECT_EQ(HVAITaskMemoryProjection(messages).size(), messages.size());
}

TEST(TaskMemory, RepeatedOutputIsMarkedOnce) {
    QString output;
    // Four different lines of 70 digits and a line break make 4 * 71 = 284 UTF-16 units, the end
    // of the range in the marker below.
    for (int i = 0; i < 4; ++i) output += QString(70, QChar('0' + i)) + "\n";
    QVariantMap registry;
    // The first sight of an output returns it unchanged and enters it in the registry under
    // message 1; the second call finds it there and names that message as the source.
    EXPECT_EQ(HVAIMemoryCompactOutput(output, 1, registry), output);
    const QString again = HVAIMemoryCompactOutput(output, 2, registry);
    EXPECT_TRUE(again.startsWith("[LUMBRA_EXACT_REPEAT_DATA source=message:1 outputUTF16=0..284")) << again.toStdString();
    // Short repeats are kept as they are.
    QVariantMap fresh;
    // Also four lines, but 8 characters in all, so the size and not the number of lines separates
    // this case from the one above. The new registry keeps the earlier output out of it.
    const QString small = "a\nb\nc\nd\n";
    HVAIMemoryCompactOutput(small, 1, fresh);
    EXPECT_EQ(HVAIMemoryCompactOutput(small, 2, fresh), small);
}

TEST(TaskMemory, ALongRunFoldsItsHistoryBeforeTheRound) {
    QTemporaryDir home;
    // The home is set before the defaults are reset, so defaults created afterwards see the
    // temporary folder.
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    fw::Defaults::resetStandardForTesting();
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    // The four results alone take 60000 of the 65536 bytes, which leaves little for the rest of a
    // request.
    ASSERT_TRUE(HVAIContextProjection::setBudgetKiB(64));
    fwtest::ScriptedModelServer server;
    const QVariantMap record = server.connection(fwtest::ModelWire::Chat);
    ASSERT_TRUE(HVAIConnections::save(record, QStringLiteral("sk-test")));
    HVAIConnections::setConnection(record.value("id").toString());
    const QString summary = QStringLiteral("Goal and constraints: hook SpringBoard. Confirmed findings: message:2 holds the Logos guide. Next: write the hook.");
    // Replies are used up in the order they are played: the first answers the summary request, the
    // second the round. Without a fold the summary text would come back as the answer to the user.
    server.play(fwtest::ModelReply().say(summary));
    server.play(fwtest::ModelReply().say("Here is the hook."));

    auto runtime = HVAICreateRuntime(QString(), QStringLiteral("general"), nullptr);
    QVariantMap done;
    QStringList statuses;
    runtime->setEvent([&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("done")) done = e;
        if (e.value("type") == QLatin1String("status")) statuses.append(e.value("message").toString());
    });
    QVariantList transcript = History(4, 15000);
    // The new question is message 16 and brings no call, so the two newest calls stay at 9 and 13
    // and the boundary at 8.
    transcript.append(QVariantMap{{"role", "user"}, {"content", "now write it"}});
    runtime->send(transcript, QStringLiteral("S1"));
    ASSERT_TRUE(SpinUntil([&] { return !done.isEmpty(); }, 20000));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << HVAIMemoryJSON(done).toStdString();
    EXPECT_TRUE(statuses.contains(QStringLiteral("正在整理任务结论与证据，保留当前进度…")));
    const auto requests = server.requests();
    // One summary request is enough because the covered results, messages 2 and 6, come to 30000
    // characters and fit the 35499 of a page. The count is asserted since both entries are indexed
    // below.
    ASSERT_EQ(requests.size(), 2u);
    // The summary request: the memory prompt and one page, no tools.
    EXPECT_TRUE(requests[0].rawBody.contains("Maintain a compact, actionable task memory"));
    EXPECT_FALSE(requests[0].body.contains("tools"));
    // The round sent the memory instead of the covered results.
    EXPECT_TRUE(requests[1].rawBody.contains("[LUMBRA_TASK_MEMORY]"));
    // The run of 'a' is the result of turn 0, which the boundary at 8 covers.
    EXPECT_FALSE(requests[1].rawBody.contains(QByteArray(15000, 'a')));
    // The memory travels back with the transcript, on the boundary message.
    const QVariantList messages = done.value("messages").toList();
    ASSERT_TRUE(HVAIMemoryValid(messages));
    EXPECT_EQ(HVAIMemoryValid(messages)->value("summary").toString(), summary);
    EXPECT_EQ(HVAIMemoryValid(messages)->value("coveredThrough").toInt(), 8);
    // The runtime is released before the secret store it was working with is taken away.
    runtime.reset();
    fw::SecretStore::setStandard(nullptr);
}
