/*
 * Feeds hand-built chat transcripts and file excerpts to the working-context functions and checks
 * what they keep. The main scenario builds one transcript in message order, because later messages
 * change what earlier ones are worth: a newer read, an applied patch or an adjoining excerpt
 * alters the evidence list. The remaining tests call the identifier, excerpt, merge and terminal
 * helpers directly with small inputs.
 */
#include "App/AI/Context/HVAIWorkingSet.h"

#include "ContextTestSupport.h"

using namespace hvai;
using namespace ctxtest;

namespace {

// Produces the call and its answer as two messages sharing one id. That id later appears in the
// evidence as "result:" plus the id, so each read in a transcript needs its own.
QVariantList Read(const QString& id, const QString& path, const QString& sha, int startLine, const QString& content) {
    return {Assistant({Call(id, "read_file", Json(QVariantMap{{"path", path}}))}),
            Tool(id, Json(QVariantMap{{"path", path}, {"sha256", sha}, {"start_line", startLine}, {"content", content}}))};
}

// Keeps the order of the evidence list, so an index found in these refs can also be used on the
// evidence itself.
QStringList Refs(const QVariantMap& record) {
    QStringList refs;
    for (const QVariant& e : record["evidence"].toList()) refs << e.toMap()["result_ref"].toString();
    return refs;
}

}  // namespace

TEST(WorkingSet, EmptyTranscriptHasOnlyEmptyLists) {
    // The comparison covers the whole map, so an extra key such as task_plan or
    // continuity_checkpoint would fail it. Both are left out when there is nothing to put in them.
    const QVariantMap record = HVAIWorkingContextWithBudget({Msg("assistant", "hi")}, 100);
    EXPECT_EQ(record, (QVariantMap{{"historical", true}, {"loaded_guides", QVariantList{}}, {"evidence", QVariantList{}},
                                   {"confirmed_file_operations", QVariantList{}}, {"pending_proposals", QVariantList{}}}));
}

TEST(WorkingSet, EvidenceFollowsFileVersionsAndOperations) {
    QVariantList t{Msg("user", "please review the ViewController code")};
    t += Read("old", "A.x", "v1", 1, "old text\n");
    t += Read("new", "A.x", "v2", 1, "new text\n");
    t += Read("b1", "B.x", "w", 1, "l1\nl2\n");
    t += Read("b2", "B.x", "w", 3, "l3\nl4\n");  // touches b1: joined
    t += Read("c1", "C.x", "w", 1, "c\n");
    // P1 is never applied and therefore stays pending. P2 is named by the apply call further down,
    // which removes it from the pending list and marks C.x as changed.
    t.append(Assistant({Call("p1", "propose_patch", Json(QVariantMap{{"edits", QVariantList{QVariantMap{{"path", "D.x"}}}}}))}));
    t.append(Tool("p1", Json(QVariantMap{{"proposal_id", "P1"}})));
    t.append(Assistant({Call("p2", "propose_patch", "{}")}));
    t.append(Tool("p2", Json(QVariantMap{{"proposal_id", "P2"}})));
    t.append(Assistant({Call("a1", "apply_approved_patch", Json(QVariantMap{{"proposal_id", "P2"}}))}));
    t.append(Tool("a1", Json(QVariantMap{{"status", "applied"}, {"files", QVariantList{"C.x"}}})));
    t.append(Assistant({Call("u1", "update_plan", "{}")}));
    t.append(Tool("u1", Json(QVariantMap{{"steps", QVariantList{"one"}}, {"model_reported", true}})));
    t.append(Msg("assistant", "The view controller keeps a strong reference to its delegate, which leaks."));
    const QVariantMap record = HVAIWorkingContextWithBudget(t, 60000);

    const QStringList refs = Refs(record);
    EXPECT_TRUE(refs.contains("result:new"));
    EXPECT_FALSE(refs.contains("result:old"));  // an older version of the file
    EXPECT_FALSE(refs.contains("result:c1"));   // changed by a confirmed operation
    const QVariantMap joined = record["evidence"].toList()[refs.indexOf("result:b2")].toMap();
    EXPECT_EQ(joined["source"].toMap()["content"], "l1\nl2\nl3\nl4\n");
    EXPECT_EQ(joined["merged_from_refs"].toList().size(), 2);
    EXPECT_FALSE(refs.contains("result:b1"));

    const QVariantList proposals = record["pending_proposals"].toList();
    ASSERT_EQ(proposals.size(), 1);
    EXPECT_EQ(proposals[0].toMap()["proposal_id"], "P1");
    EXPECT_EQ(proposals[0].toMap()["paths"], QVariantList{"D.x"});
    EXPECT_EQ(record["confirmed_file_operations"].toList()[0].toMap()["files"], QVariantList{"C.x"});
    EXPECT_EQ(record["task_plan"].toMap()["steps"], QVariantList{"one"});
    // The user's request comes first, tied to its position in the transcript, and the closing
    // assistant text follows with a kind that marks it as unverified.
    const QVariantList continuity = record["continuity_checkpoint"].toList();
    ASSERT_EQ(continuity.size(), 2);
    EXPECT_EQ(continuity[0].toMap()["kind"], "user_request_quote");
    EXPECT_EQ(continuity[0].toMap()["message_ref"], "message:0");
    EXPECT_EQ(continuity[1].toMap()["kind"], "assistant_synthesis_unverified");
}

TEST(WorkingSet, Identifiers) {
    QVariantMap recovery = Msg("user", "resume everything");
    recovery.insert("localRecovery", true);
    const QVariantList t{Msg("user", "fix handle_tap and MainView in button code, MainView again, abc_d"),
                         Msg("assistant", "ok"), Msg("user", "继续"), recovery};
    // Newest mention first, each name once: reading the first message backwards gives abc_d,
    // MainView, then handle_tap. Plain words such as "button" are not picked up, and the later
    // messages add nothing.
    EXPECT_EQ(HVAIWorkingIdentifiers(t), (QStringList{"abc_d", "MainView", "handle_tap"}));
}

TEST(WorkingSet, SourceExcerptPlacedAtIdentifier) {
    QString text;
    for (int i = 1; i <= 400; ++i) text += QStringLiteral("line %1 of filler text\n").arg(i);
    text.replace("line 300 of", "line 300 calls MyTarget_fn of");
    const QVariantMap result{{"path", "A.x"}, {"start_line", 10}, {"content", text}};
    // The first identifier occurs nowhere in the text, so the search has to go on to the second.
    QVariantMap excerpt = HVAIWorkingSourceExcerpt(result, {"Missing_id", "MyTarget_fn"});
    EXPECT_EQ(excerpt["start_line"], 10 + 297);  // two lines above line 300 of the read
    EXPECT_TRUE(excerpt["content"].toString().startsWith("line 298 of"));
    EXPECT_EQ(excerpt["selection_reason"], "latest_user_identifier_match");
    EXPECT_FALSE(excerpt["excerpt_complete"].toBool());
    // Text that fits whole is returned from its own start and marked complete. No selection took
    // place, so no reason is given.
    excerpt = HVAIWorkingSourceExcerpt({{"path", "A.x"}, {"start_line", 1}, {"content", "MyTarget_fn\n"}}, {"MyTarget_fn"});
    EXPECT_EQ(excerpt["start_line"], 1);
    EXPECT_TRUE(excerpt["excerpt_complete"].toBool());
    EXPECT_FALSE(excerpt.contains("selection_reason"));
}

TEST(WorkingSet, MergeTable) {
    const auto rec = [](int start, const QString& content, const QString& sha = "s") {
        return QVariantMap{{"path", "A.x"}, {"sha256", sha}, {"start_line", start}, {"content", content}, {"excerpt_complete", true}};
    };
    EXPECT_TRUE(HVAIMergeWorkingSource(rec(1, "a\nb\n"), rec(3, "c\n")));
    EXPECT_EQ(HVAIMergeWorkingSource(rec(1, "a\nb\n"), rec(2, "b\nc"))->value("content"), "a\nb\nc");
    EXPECT_FALSE(HVAIMergeWorkingSource(rec(1, "a\n"), rec(3, "c\n")));       // a gap of one line
    EXPECT_FALSE(HVAIMergeWorkingSource(rec(1, "a\n"), rec(2, "b\n", "t")));  // another version
    EXPECT_FALSE(HVAIMergeWorkingSource(rec(1, "a\nb\n"), rec(2, "x\n")));    // overlapping lines differ
    EXPECT_FALSE(HVAIMergeWorkingSource(rec(1, "a\n"), rec(2001, "z\n")));    // joined range too long
}

TEST(WorkingSet, TerminalWindowSkipsWhatWasShown) {
    QString output;
    for (int i = 0; i < 8; ++i) output += QStringLiteral("compiler output line number %1 with detail\n").arg(i);
    QSet<QString> shown;
    const auto first = HVAIWorkingTerminalWindow(output, shown);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value("field_start_line"), 1);
    // The call itself adds the lines it returned to the set. The number in each line keeps all
    // eight distinct.
    EXPECT_EQ(shown.size(), 8);
    EXPECT_FALSE(HVAIWorkingTerminalWindow(output, shown));  // nothing new, 6 or more evidence lines
    const auto small = HVAIWorkingTerminalWindow("short\nlines only\n", shown);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->value("text"), "short\nlines only\n");
    EXPECT_TRUE(small->value("excerpt_complete").toBool());
}
