// Saving merges each writer's copy with the stored record by key group;
// these cases play the chat, the remote workspace and metadata edits
// against one real record file, also from several threads at once.

#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "SessionTestSupport.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"

#include <thread>
#include <vector>

using namespace hvai;
using namespace sessiontest;

namespace {

// Project ID that nearly all cases store under. SaveRefusals spells the same name out in a folder
// path, so a new value here has to be carried over there too.
const QString P = QStringLiteral("projA");

// Gives each case an emptied store and a list of the remote-change notifications posted while it
// runs. A case usually writes a record file directly, saves a competing copy through HVAISessions,
// then reads the file back to see which side won each field.
class SessionWrites : public ::testing::Test {
protected:
    void SetUp() override {
        ClearStore();
        // Runs before the observer is registered, so that work still queued by an earlier case is
        // finished and its notifications cannot land in this case's list.
        fw::drainMainQueue();
        observer_ = fw::ScopedObserver(
            fw::NotificationCenter::defaultCenter(),
            fw::NotificationCenter::defaultCenter().addObserver(
                HVAISessionRemoteDidChange, [this](const fw::Notification& n) { posted_.append(n.userInfo); }));
    }
    void TearDown() override {
        // The callback captures this and appends to posted_. Members are destroyed in reverse
        // order, posted_ before observer_, so the registration is replaced here while the list
        // still exists.
        observer_ = fw::ScopedObserver();
        ClearStore();
    }
    // Drains the main queue before returning the list, because a notification still waiting there
    // would otherwise be missed. This matters most where a case expects no notification.
    QList<QVariantMap> Posted() {
        fw::drainMainQueue();
        return posted_;
    }
    fw::ScopedObserver observer_;
    // The userInfo of each notification, in order of arrival. It is not cleared within a case; a
    // new fixture object per test starts it empty.
    QList<QVariantMap> posted_;
};

// Builds a stored record with two kinds of fields: the run (messages, remoteRevision,
// processRecords, modelID) and this device's view (draft, folds, scrollY). Each call returns a
// fresh map, so cases use it both as the starting file and as the expected value.
QVariantMap StoredWithRemote5() {
    QVariantMap r = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("remote question")),
                                                 Message(QStringLiteral("assistant"), QStringLiteral("remote answer"))});
    r.insert(QStringLiteral("remoteRevision"), 5);
    r.insert(QStringLiteral("processRecords"), QVariantList{QVariantMap{{QStringLiteral("status"), QStringLiteral("done")}}});
    r.insert(QStringLiteral("modelID"), QStringLiteral("remote-model"));
    r.insert(QStringLiteral("draft"), QStringLiteral("stored draft"));
    r.insert(QStringLiteral("folds"), QVariantMap{{QStringLiteral("m1"), true}});
    r.insert(QStringLiteral("scrollY"), 42);
    return r;
}

}  // namespace

// The incoming copy carries revision 3 against 5 on disk. The run fields must come from the file,
// while the draft must come from the copy.
TEST_F(SessionWrites, OlderRemoteRevisionKeepsStoredRun) {
    WriteRecord(P, StoredWithRemote5());
    QVariantMap chat = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("stale"))});
    chat.insert(QStringLiteral("remoteRevision"), 3);
    chat.insert(QStringLiteral("modelID"), QStringLiteral("chat-model"));
    // The stale copy claims a run in progress. The check below expects idle, so state is decided
    // together with the run and not taken from whoever saves last.
    chat.insert(QStringLiteral("state"), QStringLiteral("running"));
    chat.insert(QStringLiteral("draft"), QStringLiteral("chat draft"));
    // An outdated copy is not an error: the save succeeds even though most of what it brings is
    // dropped in the merge.
    ASSERT_TRUE(HVAISessions::save(chat, P));
    const QVariantMap file = ReadRecordFile(P, QStringLiteral("S"));
    // The stored run wins; the stale writer's own message is kept after it.
    QVariantList expected = StoredWithRemote5().value(QStringLiteral("messages")).toList();
    // Two stored messages plus the stale one give three, in that order. The lists are compared as
    // whole maps, so a changed field inside a message would fail as well as a missing one.
    expected.append(Message(QStringLiteral("user"), QStringLiteral("stale")));
    EXPECT_EQ(file.value(QStringLiteral("messages")).toList(), expected);
    EXPECT_EQ(fw::Str(file, QStringLiteral("modelID")), QStringLiteral("remote-model"));
    EXPECT_EQ(fw::Str(file, QStringLiteral("state")), QStringLiteral("idle"));
    EXPECT_EQ(fw::Int(file, QStringLiteral("remoteRevision")), 5);
    EXPECT_EQ(fw::Arr(file, QStringLiteral("processRecords")).size(), 1);
    // The draft goes the other way: it belongs to the device view, so the chat's text replaces the
    // stored one although its revision is older.
    EXPECT_EQ(fw::Str(file, QStringLiteral("draft")), QStringLiteral("chat draft"));
    // The stored revision stays at 5, so observers have no remote change to hear about.
    EXPECT_TRUE(Posted().isEmpty());
}

// Revision 6 against the stored 5 hands the run to the incoming copy, but what the user sees on
// this device has to stay as it was.
TEST_F(SessionWrites, NewerRemoteRevisionWinsRunButNotDeviceView) {
    WriteRecord(P, StoredWithRemote5());
    QVariantMap remote = StoredWithRemote5();
    remote.insert(QStringLiteral("remoteRevision"), 6);
    QVariantList messages = remote.value(QStringLiteral("messages")).toList();
    messages.append(Message(QStringLiteral("user"), QStringLiteral("from browser")));
    remote.insert(QStringLiteral("messages"), messages);
    // The view fields are disturbed in three ways: draft is replaced, scrollY set to zero and
    // folds removed. The stored values are expected back in each case, so neither a zero nor a
    // missing key counts as a newer choice.
    remote.insert(QStringLiteral("draft"), QStringLiteral("browser draft"));
    remote.insert(QStringLiteral("scrollY"), 0);
    remote.remove(QStringLiteral("folds"));
    remote.insert(QStringLiteral("followBottom"), true);  // not stored: the incoming value stays
    ASSERT_TRUE(HVAISessions::save(remote, P));
    const QVariantMap file = ReadRecordFile(P, QStringLiteral("S"));
    // The two stored messages and the one appended above; the shared ones are not doubled by the
    // merge.
    EXPECT_EQ(fw::Arr(file, QStringLiteral("messages")).size(), 3);
    EXPECT_EQ(fw::Int(file, QStringLiteral("remoteRevision")), 6);
    EXPECT_EQ(fw::Str(file, QStringLiteral("draft")), QStringLiteral("stored draft"));
    EXPECT_EQ(fw::Int(file, QStringLiteral("scrollY")), 42);
    EXPECT_EQ(file.value(QStringLiteral("folds")), StoredWithRemote5().value(QStringLiteral("folds")));
    EXPECT_TRUE(fw::Flag(file, QStringLiteral("followBottom")));
    EXPECT_GT(fw::Num(file, QStringLiteral("updatedAt")), 100);
    const QList<QVariantMap> posted = Posted();
    // One save gives one notification. The check is an ASSERT because posted[0] is read right
    // after it.
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(fw::Str(posted[0], QStringLiteral("projectID")), P);
    EXPECT_EQ(fw::Str(posted[0], QStringLiteral("sessionID")), QStringLiteral("S"));
    EXPECT_EQ(fw::Int(posted[0], QStringLiteral("remoteRevision")), 6);
}

// Metadata has its own revision, separate from remoteRevision. An edit raises it, and a later save
// from a copy with a lower number must not bring the old title or project back.
TEST_F(SessionWrites, MetadataEditWinsOverStaleCopies) {
    QVariantMap stored = Record(QStringLiteral("S"));
    stored.insert(QStringLiteral("metadataRevision"), 4);
    stored.insert(QStringLiteral("projectName"), QStringLiteral("Tweak"));
    WriteRecord(P, stored);
    // A null value asks for the key to be removed, while the title is replaced. Both changes are
    // one edit, so the revision goes from 4 to 5 and not to 6.
    ASSERT_TRUE(HVAISessions::saveMetadata(
        QVariantMap{{QStringLiteral("title"), QStringLiteral("New title")}, {QStringLiteral("projectName"), QVariant::fromValue(nullptr)}},
        QStringLiteral("S"), P));
    QVariantMap file = ReadRecordFile(P, QStringLiteral("S"));
    EXPECT_EQ(fw::Int(file, QStringLiteral("metadataRevision")), 5);
    EXPECT_FALSE(file.contains(QStringLiteral("projectName")));

    // The chat still holds the copy from before the edit.
    QVariantMap chat = stored;
    chat.insert(QStringLiteral("draft"), QStringLiteral("typing"));
    // This copy still has revision 4, the old title and projectName. Since 4 is below 5, the
    // metadata on disk stays, and only the draft is taken over.
    ASSERT_TRUE(HVAISessions::save(chat, P));
    file = ReadRecordFile(P, QStringLiteral("S"));
    EXPECT_EQ(fw::Str(file, QStringLiteral("title")), QStringLiteral("New title"));
    EXPECT_EQ(fw::Int(file, QStringLiteral("metadataRevision")), 5);
    // The absence has to survive too: a merge that merely filled in missing keys would restore the
    // project from the stale copy.
    EXPECT_FALSE(file.contains(QStringLiteral("projectName")));
    EXPECT_EQ(fw::Str(file, QStringLiteral("draft")), QStringLiteral("typing"));
    // The session list reads summaries, so the title is checked there as well as in the record
    // file.
    EXPECT_EQ(fw::Str(HVAISessions::summaries(P).value(0).toMap(), QStringLiteral("title")), QStringLiteral("New title"));
}

// Three saves of one session show which changes move updatedAt: the first save, one that alters
// only view data, and one that adds a message.
TEST_F(SessionWrites, ChangeTimeFollowsConversationActivity) {
    QVariantMap first = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("hi"))});
    first.insert(QStringLiteral("updatedAt"), 123);
    ASSERT_TRUE(HVAISessions::save(first, P));
    // With nothing stored to compare against, the caller's own time is kept.
    EXPECT_EQ(fw::Num(ReadRecordFile(P, QStringLiteral("S")), QStringLiteral("updatedAt")), 123);

    QVariantMap restamped = first;
    QVariantMap m = Message(QStringLiteral("user"), QStringLiteral("hi"));
    // These keys change while role and content stay the same. Together with the offered time of
    // 999 this looks like new activity, but it is only a redrawn message.
    for (const char* key : {"messageID", "timestamp", "streaming", "expanded", "renderBlocks", "display"})
        m.insert(QString::fromLatin1(key), QStringLiteral("view"));
    restamped.insert(QStringLiteral("messages"), QVariantList{m});
    restamped.insert(QStringLiteral("updatedAt"), 999);
    ASSERT_TRUE(HVAISessions::save(restamped, P));
    // Still 123: neither the 999 from the copy nor the current time is written, so reopening a
    // session does not move its time.
    EXPECT_EQ(fw::Num(ReadRecordFile(P, QStringLiteral("S")), QStringLiteral("updatedAt")), 123);

    QVariantMap added = first;
    added.insert(QStringLiteral("messages"), QVariantList{Message(QStringLiteral("user"), QStringLiteral("hi")),
                                                          Message(QStringLiteral("assistant"), QStringLiteral("hello"))});
    ASSERT_TRUE(HVAISessions::save(added, P));
    // The copy was made from the first record and carries 123, so a value this large can only have
    // been set by the save itself.
    EXPECT_GT(fw::Num(ReadRecordFile(P, QStringLiteral("S")), QStringLiteral("updatedAt")), 1.7e9);
}

// Each refused save must report why and leave nothing on disk.
TEST_F(SessionWrites, SaveRefusals) {
    QVariantMap other = Record(QStringLiteral("S"));
    other.insert(QStringLiteral("storageProjectID"), QStringLiteral("projB"));
    QVariantMap badMessages = Record(QStringLiteral("S"));
    badMessages.insert(QStringLiteral("messages"), QVariantMap());
    // In order: a record that names another project than the one it is saved to, messages given as
    // a map instead of a list, a session ID with a dot, and a project ID that would climb out of
    // the store's folder.
    struct Case { QVariantMap record; QString project; QString message; } cases[] = {
        {other, P, QStringLiteral("会话存储位置与原记录不一致，请从会话列表重新打开；原记录已保留")},
        {badMessages, P, QStringLiteral("会话标识或消息格式有误")},
        {Record(QStringLiteral("a.b")), P, QStringLiteral("会话标识或消息格式有误")},
        {Record(QStringLiteral("S")), QStringLiteral("../x"), QStringLiteral("会话标识或消息格式有误")},
    };
    for (const Case& c : cases) {
        fw::Error error;
        EXPECT_FALSE(HVAISessions::save(c.record, c.project, &error));
        // The four refusals share one domain and code, so only the message tells them apart.
        EXPECT_TRUE(error.is(QStringLiteral("HVAISessions"), 1));
        EXPECT_EQ(error.message, c.message);
    }
    // The store was emptied in SetUp, so a folder here would mean that a refused save had created
    // it before checking its input.
    EXPECT_FALSE(QFileInfo::exists(SessionsRoot() + "/projA"));
}

TEST_F(SessionWrites, OversizedRecordLeavesPreviousFile) {
    ASSERT_TRUE(HVAISessions::save(Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("small"))}), P));
    // The content alone is as long as the write limit, so the keys and the other fields around it
    // push the record over.
    QVariantMap huge = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QString(kSessionWriteLimit, QLatin1Char('x')))});
    fw::Error error;
    EXPECT_FALSE(HVAISessions::save(huge, P, &error));
    EXPECT_EQ(error.message, QStringLiteral("会话已超过 32 MB，请新建会话"));
    // Loaded through the store and not read as a raw file, which shows that the earlier session
    // can still be opened after the refusal.
    const std::optional<QVariantMap> loaded = HVAISessions::loadSession(QStringLiteral("S"), P);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(fw::Str(fw::Arr(*loaded, QStringLiteral("messages")).value(0).toMap(), QStringLiteral("content")),
              QStringLiteral("small"));
}

// Runs a table of edits against the same starting record. The edits cover unknown fields, wrong
// value types, and fields that are locked while a run is live.
TEST_F(SessionWrites, MetadataEditRules) {
    const QVariant null = QVariant::fromValue(nullptr);
    // An empty message marks an edit that must succeed. During a live run the project link may be
    // neither set nor removed with null, while a title may still change.
    struct Case { QVariantMap changes; bool live; QString message; } cases[] = {
        {{{QStringLiteral("messages"), QVariantList()}}, false, QStringLiteral("此字段不属于会话显示设置")},
        {{{QStringLiteral("pinned"), QStringLiteral("yes")}}, false, QStringLiteral("会话状态字段格式有误")},
        {{{QStringLiteral("title"), 5}}, false, QStringLiteral("会话文字字段格式有误")},
        {{{QStringLiteral("projectRoot"), QStringLiteral("/x")}}, true, QStringLiteral("请先结束当前任务再关联项目")},
        {{{QStringLiteral("workspaceID"), null}}, true, QStringLiteral("请先结束当前任务再关联项目")},
        {{{QStringLiteral("title"), QStringLiteral("during run")}}, true, QString()},
        {{{QStringLiteral("pinned"), true}, {QStringLiteral("scrollOffset"), 3.5}}, false, QString()},
        {{{QStringLiteral("pinned"), null}, {QStringLiteral("folds"), QVariantMap{{QStringLiteral("a"), 1}}}}, false, QString()},
    };
    QVariantMap stored = Record(QStringLiteral("S"));
    // Stored as true so that the null edit in the last case has a key to remove.
    stored.insert(QStringLiteral("pinned"), true);
    for (const Case& c : cases) {
        // The record is written anew for each case, so neither the fields nor the revision of the
        // case before carry over.
        WriteRecord(P, stored);
        HVAISetSessionLiveRun(P, QStringLiteral("S"), c.live);
        fw::Error error;
        const bool ok = HVAISessions::saveMetadata(c.changes, QStringLiteral("S"), P, &error);
        // Cleared straight after the call, so the live mark holds for this one edit and not for
        // the next case.
        HVAISetSessionLiveRun(P, QStringLiteral("S"), false);
        const QVariantMap file = ReadRecordFile(P, QStringLiteral("S"));
        if (c.message.isEmpty()) {
            EXPECT_TRUE(ok) << error.describe().toStdString();
            // The starting record has no metadataRevision, so the first accepted edit brings it to
            // 1, even when it changes two fields.
            EXPECT_EQ(fw::Int(file, QStringLiteral("metadataRevision")), 1);
            for (auto it = c.changes.cbegin(); it != c.changes.cend(); ++it) {
                // A null in the changes must leave the key out of the file altogether; a stored
                // null would fail this check.
                if (it.value().isNull()) EXPECT_FALSE(file.contains(it.key())) << it.key().toStdString();
                else EXPECT_EQ(file.value(it.key()), it.value()) << it.key().toStdString();
            }
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.message, c.message);
            // No revision in the file shows that the refused edit was not counted.
            EXPECT_FALSE(file.contains(QStringLiteral("metadataRevision")));
        }
    }
    fw::Error error;
    // Even an empty edit fails for an unknown session; it neither passes quietly nor creates the
    // record.
    EXPECT_FALSE(HVAISessions::saveMetadata({}, QStringLiteral("Missing"), P, &error));
    EXPECT_EQ(error.message, QStringLiteral("会话已删除或不存在"));
}

// A chat saving its growing transcript and two pages editing metadata, all
// at once: no edit is lost (the revision counts every one), the chat's
// stale title never wins, and its last transcript is what is stored.
TEST_F(SessionWrites, ConcurrentWritersMergeByRevision) {
    QVariantMap base = Record(QStringLiteral("S"));
    base.insert(QStringLiteral("title"), QStringLiteral("old"));
    ASSERT_TRUE(HVAISessions::save(base, P));
    constexpr int kEdits = 25, kSaves = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // The thread number is captured by value because the loop changes it. The counter is captured
    // by reference, which holds because the threads are joined before it goes out of scope.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEdits; ++i) {
                // Thread and index make each title unique, and pinned switches between 0 and 1 so
                // that each edit really changes something.
                const QVariantMap changes{{QStringLiteral("title"), QStringLiteral("edit-%1-%2").arg(t).arg(i)},
                                          {QStringLiteral("pinned"), i % 2}};
                if (!HVAISessions::saveMetadata(changes, QStringLiteral("S"), P)) ++failures;
            }
        });
    // The chat works on its own copy of base and never reads the file again, so all of its 40
    // saves offer the title "old".
    threads.emplace_back([base, &failures] {
        QVariantMap chat = base;
        QVariantList messages;
        for (int i = 0; i < kSaves; ++i) {
            // Each save sends the whole transcript so far: one message first, then two, up to 40.
            messages.append(Message(QStringLiteral("user"), QStringLiteral("m%1").arg(i)));
            chat.insert(QStringLiteral("messages"), messages);
            if (!HVAISessions::save(chat, P)) ++failures;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const QVariantMap file = ReadRecordFile(P, QStringLiteral("S"));
    // Two threads with 25 edits each make 50. If two edits had read the same revision before
    // writing, the count would be lower.
    EXPECT_EQ(fw::Int(file, QStringLiteral("metadataRevision")), 2 * kEdits);
    // Which thread edits last is left to the scheduler, so only the common prefix can be checked.
    EXPECT_TRUE(fw::Str(file, QStringLiteral("title")).startsWith(QStringLiteral("edit-"))) << fw::Str(file, QStringLiteral("title")).toStdString();
    // 40 and not 1 + 2 + ... + 40: messages already stored are recognised when the longer
    // transcript arrives.
    EXPECT_EQ(fw::Arr(file, QStringLiteral("messages")).size(), kSaves);
    const QVariantMap summary = HVAISessions::summaries(P).value(0).toMap();
    EXPECT_EQ(fw::Str(summary, QStringLiteral("title")), fw::Str(file, QStringLiteral("title")));
    EXPECT_EQ(fw::Int(summary, QStringLiteral("messageCount")), kSaves);
}

TEST_F(SessionWrites, StaleChatWriterLosesNoMessage) {
    // Adds a messageID to each message, so the final order can be checked by ID.
    auto msg = [](const QString& id, const QString& role, const QString& text) {
        QVariantMap m = Message(role, text);
        m.insert(QStringLiteral("messageID"), id);
        return m;
    };
    QVariantMap base = Record(QStringLiteral("S"), {msg("m1", "user", "first"), msg("m2", "assistant", "reply")});
    base.insert(QStringLiteral("remoteRevision"), 1);
    ASSERT_TRUE(HVAISessions::save(base, P));

    // The remote workspace runs a turn and bumps the revision.
    QVariantMap remote = base;
    QVariantList remoteMessages = base.value(QStringLiteral("messages")).toList();
    remoteMessages << msg("r1", "user", "from browser") << msg("r2", "assistant", "browser answer");
    remote.insert(QStringLiteral("messages"), remoteMessages);
    remote.insert(QStringLiteral("processRecords"), QVariantList{QVariantMap{{"id", "rc"}, {"status", "completed"}}});
    // The file now holds m1, m2, r1, r2 at revision 2, while the chat's base copy still has m1, m2
    // at revision 1.
    remote.insert(QStringLiteral("remoteRevision"), 2);
    ASSERT_TRUE(HVAISessions::save(remote, P));

    // The chat, still at revision 1, saves the turn it ran meanwhile.
    QVariantMap chat = base;
    QVariantList chatMessages = base.value(QStringLiteral("messages")).toList();
    chatMessages << msg("c1", "user", "from chat") << msg("c2", "assistant", "chat answer");
    chat.insert(QStringLiteral("messages"), chatMessages);
    chat.insert(QStringLiteral("processRecords"), QVariantList{QVariantMap{{"id", "cc"}, {"status", "completed"}}});
    ASSERT_TRUE(HVAISessions::save(chat, P));

    const QVariantMap file = ReadRecordFile(P, QStringLiteral("S"));
    QStringList ids;
    for (const QVariant& m : fw::Arr(file, QStringLiteral("messages"))) ids << fw::Str(m.toMap(), QStringLiteral("messageID"));
    // The shared m1 and m2 appear once, the stored turn keeps its place, and the chat's own turn
    // follows. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ids, (QStringList{"m1", "m2", "r1", "r2", "c1", "c2"}));
    // The process records rc and cc are both kept; like the messages, they are joined and not
    // replaced.
    EXPECT_EQ(fw::Arr(file, QStringLiteral("processRecords")).size(), 2);
    // Taking in the stale turn does not raise the revision, which only the remote copy had moved
    // to 2.
    EXPECT_EQ(fw::Int(file, QStringLiteral("remoteRevision")), 2);
    // Saving the same stale copy again adds nothing twice.
    ASSERT_TRUE(HVAISessions::save(chat, P));
    // The stale copy's four messages are in the file by now, so the count stays at six.
    EXPECT_EQ(fw::Arr(ReadRecordFile(P, QStringLiteral("S")), QStringLiteral("messages")).size(), 6);
}
