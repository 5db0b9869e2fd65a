// The session store's read side against real files: layout and modes,
// repair of interrupted runs, summaries and their order, tombstones, and
// the live-run registry the repair depends on.

#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "SessionTestSupport.h"

#include "Platform/Foundation/Records.h"

#include <sys/stat.h>

using namespace hvai;
using namespace sessiontest;

namespace {

class SessionStore : public ::testing::Test {
protected:
    void SetUp() override { ClearStore(); }
    void TearDown() override { ClearStore(); }
};

int Mode(const QString& path) {
    struct stat st {};
    if (::lstat(path.toUtf8().constData(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

QStringList ListedIDs(const std::optional<QString>& project) {
    QStringList ids;
    for (const QVariant& s : HVAISessions::summaries(project)) ids << fw::Str(s.toMap(), QStringLiteral("id"));
    return ids;
}

}  // namespace

TEST(LiveRuns, MarksAreCountedAndKeyedByProjectAndSession) {
    EXPECT_FALSE(HVAIHasLiveRuns());
    HVAISetSessionLiveRun(QString(), QStringLiteral("S1"), true);
    EXPECT_TRUE(HVAISessionHasLiveRun(QStringLiteral("general"), QStringLiteral("S1")));
    EXPECT_FALSE(HVAISessionHasLiveRun(QStringLiteral("projA"), QStringLiteral("S1")));
    // Two clients of one session: the first to finish leaves the other live.
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), true);
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), true);
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), false);
    EXPECT_TRUE(HVAISessionHasLiveRun(QStringLiteral("projA"), QStringLiteral("S1")));
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), false);
    EXPECT_FALSE(HVAISessionHasLiveRun(QStringLiteral("projA"), QStringLiteral("S1")));
    // A clear of a session with no mark changes nothing.
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), false);
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), true);
    EXPECT_TRUE(HVAISessionHasLiveRun(QStringLiteral("projA"), QStringLiteral("S1")));
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("S1"), false);
    EXPECT_TRUE(HVAIHasLiveRuns());
    HVAISetSessionLiveRun(QStringLiteral("general"), QStringLiteral("S1"), false);
    EXPECT_FALSE(HVAIHasLiveRuns());
}

TEST(SessionIdentifiers, RuleAndPaths) {
    struct Case { QVariant value; bool ok; } cases[] = {
        {QStringLiteral("abc-DEF_09"), true},
        {QString(128, QLatin1Char('a')), true},
        {QString(129, QLatin1Char('a')), false},
        {QString(), false},
        {QStringLiteral("a b"), false},
        {QStringLiteral("a.b"), false},
        {QStringLiteral("../x"), false},
        {QStringLiteral("é"), false},
        {QVariant(12), false},
    };
    for (const Case& c : cases) EXPECT_EQ(AIIdentifier(c.value), c.ok) << c.value.toString().toStdString();
    EXPECT_TRUE(SessionPath(QStringLiteral("a/b"), QStringLiteral("S")).isEmpty());
    EXPECT_TRUE(SessionPath(QStringLiteral("general"), QStringLiteral("S.x")).isEmpty());
    EXPECT_EQ(SessionPath(QStringLiteral("general"), QStringLiteral("S")), SessionsRoot() + "/general/S.json");
}

TEST_F(SessionStore, CreateWritesPrivateFilesWithoutCredentials) {
    QVariantMap created = HVAISessions::create(QStringLiteral("general"), QString());
    const QString id = created.value(QStringLiteral("id")).toString();
    EXPECT_EQ(id, id.toUpper());
    EXPECT_EQ(created.value(QStringLiteral("title")).toString(), QStringLiteral("新会话"));
    EXPECT_EQ(created.value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
    EXPECT_EQ(Mode(SessionPath(QStringLiteral("general"), id)), 0600);
    EXPECT_EQ(Mode(SummaryPath(QStringLiteral("general"), id)), 0600);
    EXPECT_EQ(Mode(AIStoreRoot(QStringLiteral("general"))), 0700);
    EXPECT_EQ(Mode(AIStoreRoot(QStringLiteral("general")) + "/index"), 0700);

    created.insert(QStringLiteral("apiKey"), QStringLiteral("sk-secret"));
    created.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer x"));
    created.insert(QStringLiteral("grants"), QVariantList{1});
    created.insert(QStringLiteral("approval"), true);
    created.insert(QStringLiteral("secret"), QStringLiteral("s"));
    created.insert(QStringLiteral("customKey"), QStringLiteral("kept"));
    ASSERT_TRUE(HVAISessions::save(created, QStringLiteral("general")));
    QFile f(SessionPath(QStringLiteral("general"), id));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    for (const char* key : {"apiKey", "Authorization", "grants", "approval", "\"secret\"", "sk-secret"})
        EXPECT_FALSE(bytes.contains(key)) << key;
    const std::optional<QVariantMap> loaded = HVAISessions::loadSession(id, QStringLiteral("general"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value(QStringLiteral("customKey")).toString(), QStringLiteral("kept"));
    EXPECT_EQ(loaded->value(QStringLiteral("storageProjectID")).toString(), QStringLiteral("general"));
}

TEST_F(SessionStore, LoadRefusesBadRecordsAndFixesFields) {
    QVariantMap newer = Record(QStringLiteral("V3"));
    newer.insert(QStringLiteral("schemaVersion"), 3);
    WriteRecord(QStringLiteral("general"), newer);
    QVariantMap noMessages = Record(QStringLiteral("NoMsg"));
    noMessages.insert(QStringLiteral("messages"), QStringLiteral("x"));
    WriteRecord(QStringLiteral("general"), noMessages);
    WriteRaw(SessionPath(QStringLiteral("general"), QStringLiteral("Broken")), "{not json");
    QVariantMap odd = Record(QStringLiteral("Odd"));
    odd.insert(QStringLiteral("title"), 7);
    odd.insert(QStringLiteral("updatedAt"), QStringLiteral("yesterday"));
    odd.insert(QStringLiteral("schemaVersion"), 1);
    WriteRecord(QStringLiteral("general"), odd);
    // Names that fail the identifier rule are never listed.
    WriteRaw(SessionsRoot() + "/general/has blank.json", fw::JSON::write(Record(QStringLiteral("Blank"))));
    WriteRaw(SessionsRoot() + "/general/has.dot.json", fw::JSON::write(Record(QStringLiteral("Dot"))));

    for (const char* id : {"V3", "NoMsg", "Broken", "Missing"})
        EXPECT_FALSE(HVAISessions::loadSession(QString::fromLatin1(id), QStringLiteral("general"))) << id;
    const std::optional<QVariantMap> fixed = HVAISessions::loadSession(QStringLiteral("Odd"), QStringLiteral("general"));
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->value(QStringLiteral("title")).toString(), QStringLiteral("会话"));
    EXPECT_EQ(fixed->value(QStringLiteral("updatedAt")).toInt(), 0);
    EXPECT_EQ(fixed->value(QStringLiteral("schemaVersion")).toInt(), 2);
    EXPECT_EQ(ListedIDs(QStringLiteral("general")), QStringList{QStringLiteral("Odd")});
    // Loading never writes.
    EXPECT_EQ(ReadRecordFile(QStringLiteral("general"), QStringLiteral("Odd")).value(QStringLiteral("title")).toInt(), 7);
}

TEST_F(SessionStore, InterruptedRunIsRepairedUnlessLive) {
    const QVariantList checkpointMessages = {
        Message(QStringLiteral("system"), QStringLiteral("sys")),
        Message(QStringLiteral("user"), QStringLiteral("go")),
        QVariantMap{{QStringLiteral("role"), QStringLiteral("assistant")},
                    {QStringLiteral("content"), QString()},
                    {QStringLiteral("tool_calls"), QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("c1")}},
                                                                QVariantMap{{QStringLiteral("id"), QStringLiteral("c2")}}}}},
        QVariantMap{{QStringLiteral("role"), QStringLiteral("tool")}, {QStringLiteral("tool_call_id"), QStringLiteral("zz")},
                    {QStringLiteral("content"), QStringLiteral("stray")}},
        QVariantMap{{QStringLiteral("role"), QStringLiteral("tool")}, {QStringLiteral("tool_call_id"), QStringLiteral("c2")},
                    {QStringLiteral("content"), QStringLiteral("done2")}},
    };
    auto process = [](const QString& status, QVariant duration) {
        QVariantMap p{{QStringLiteral("status"), status}, {QStringLiteral("startedAt"), 100}};
        if (duration.isValid()) p.insert(QStringLiteral("duration"), duration);
        return QVariant(p);
    };
    QVariantMap record = Record(QStringLiteral("Run1"), {Message(QStringLiteral("user"), QStringLiteral("old"))});
    record.insert(QStringLiteral("state"), QStringLiteral("running"));
    record.insert(QStringLiteral("runtimeCheckpoint"),
                  QVariantMap{{QStringLiteral("messages"), checkpointMessages}, {QStringLiteral("savedAt"), 130}});
    record.insert(QStringLiteral("processRecords"),
                  QVariantList{process(QStringLiteral("approved"), {}), process(QStringLiteral("running"), 5),
                               process(QStringLiteral("done"), {})});
    WriteRecord(QStringLiteral("projA"), record);

    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("Run1"), true);
    std::optional<QVariantMap> live = HVAISessions::loadSession(QStringLiteral("Run1"), QStringLiteral("projA"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->value(QStringLiteral("state")).toString(), QStringLiteral("running"));
    EXPECT_EQ(fw::Str(HVAISessions::summaries(QStringLiteral("projA")).value(0).toMap(), QStringLiteral("state")),
              QStringLiteral("running"));
    HVAISetSessionLiveRun(QStringLiteral("projA"), QStringLiteral("Run1"), false);

    const std::optional<QVariantMap> repaired = HVAISessions::loadSession(QStringLiteral("Run1"), QStringLiteral("projA"));
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->value(QStringLiteral("state")).toString(), QStringLiteral("interrupted"));
    EXPECT_TRUE(repaired->value(QStringLiteral("recoveryAvailable")).toBool());
    EXPECT_EQ(repaired->value(QStringLiteral("notice")).toString(),
              QStringLiteral("上次处理已中断，已恢复保存的记录。菜单中可继续分析；未完成工具的结果需先核对，不自动重复执行。"));
    const QVariantList processes = repaired->value(QStringLiteral("processRecords")).toList();
    ASSERT_EQ(processes.size(), 3);
    EXPECT_EQ(fw::Str(processes[0].toMap(), QStringLiteral("status")), QStringLiteral("interrupted"));
    EXPECT_EQ(fw::Str(processes[0].toMap(), QStringLiteral("summary")), QStringLiteral("中断时未收到完成记录 · 结果待核对"));
    EXPECT_EQ(fw::Num(processes[0].toMap(), QStringLiteral("duration")), 30);
    EXPECT_EQ(fw::Num(processes[1].toMap(), QStringLiteral("duration")), 5);
    EXPECT_EQ(fw::Str(processes[2].toMap(), QStringLiteral("status")), QStringLiteral("done"));

    // The transcript comes from the checkpoint: system dropped, each call
    // answered once right after its assistant message, the stray result a note.
    const QVariantList messages = repaired->value(QStringLiteral("messages")).toList();
    QStringList shape;
    for (const QVariant& m : messages)
        shape << fw::Str(m.toMap(), QStringLiteral("role")) + ":" +
                     (fw::Str(m.toMap(), QStringLiteral("tool_call_id")).isEmpty()
                          ? fw::Str(m.toMap(), QStringLiteral("content")).left(12)
                          : fw::Str(m.toMap(), QStringLiteral("tool_call_id")));
    EXPECT_EQ(shape, (QStringList{"user:go", "assistant:", "tool:c1", "tool:c2", "assistant:本机历史工具记录（仅供核"}));
    EXPECT_TRUE(fw::Str(messages[2].toMap(), QStringLiteral("content")).contains("outcomeUnknown"));
    EXPECT_EQ(fw::Str(messages[3].toMap(), QStringLiteral("content")), QStringLiteral("done2"));
    EXPECT_TRUE(messages[4].toMap().value(QStringLiteral("orphanToolResult")).toBool());

    // An earlier checkpoint never gives a negative duration; the listing
    // shows the run as interrupted too.
    record.insert(QStringLiteral("runtimeCheckpoint"), QVariantMap{{QStringLiteral("savedAt"), 90}});
    WriteRecord(QStringLiteral("projA"), record);
    const std::optional<QVariantMap> early = HVAISessions::loadSession(QStringLiteral("Run1"), QStringLiteral("projA"));
    ASSERT_TRUE(early);
    EXPECT_EQ(fw::Num(early->value(QStringLiteral("processRecords")).toList()[0].toMap(), QStringLiteral("duration")), 0);
    EXPECT_EQ(early->value(QStringLiteral("messages")).toList().size(), 1);
    EXPECT_EQ(fw::Str(HVAISessions::summaries(QStringLiteral("projA")).value(0).toMap(), QStringLiteral("state")),
              QStringLiteral("interrupted"));
}

TEST_F(SessionStore, SummaryTitleAndPreview) {
    struct Case { QString title; QVariantList messages; QString listedTitle; QString preview; } cases[] = {
        {QStringLiteral("Hooks · 编辑前"), {}, QStringLiteral("[编辑前备份] Hooks"), QStringLiteral("尚未发送消息")},
        {QStringLiteral("A"),
         {Message(QStringLiteral("user"), QStringLiteral("word\n<project_context>root=/x</project_context>"))},
         QStringLiteral("A"), QStringLiteral("word ")},
        {QStringLiteral("B"),
         {Message(QStringLiteral("assistant"), QStringLiteral("earlier")), Message(QStringLiteral("user"), QString()),
          Message(QStringLiteral("tool"), QStringLiteral("tool text")), QVariant(5)},
         QStringLiteral("B"), QStringLiteral("earlier")},
        {QStringLiteral("C"), {Message(QStringLiteral("user"), QString(500, QLatin1Char('x')))}, QStringLiteral("C"),
         QString(180, QLatin1Char('x'))},
        {QStringLiteral("D"), {Message(QStringLiteral("system"), QStringLiteral("s"))}, QStringLiteral("D"),
         QStringLiteral("尚未发送消息")},
        {QStringLiteral("E"), {Message(QStringLiteral("user"), QStringLiteral("a\tb\r\nc"))}, QStringLiteral("E"),
         QStringLiteral("a b  c")},
    };
    for (const Case& c : cases) {
        ClearStore();
        QVariantMap record = Record(QStringLiteral("Sum"), c.messages);
        record.insert(QStringLiteral("title"), c.title);
        WriteRecord(QStringLiteral("general"), record);
        const QVariantList listed = HVAISessions::summaries(QStringLiteral("general"));
        ASSERT_EQ(listed.size(), 1);
        const QVariantMap s = listed[0].toMap();
        EXPECT_EQ(fw::Str(s, QStringLiteral("title")), c.listedTitle);
        EXPECT_EQ(fw::Str(s, QStringLiteral("summary")), c.preview) << c.title.toStdString();
        EXPECT_EQ(fw::Int(s, QStringLiteral("messageCount")), c.messages.size());
        EXPECT_EQ(fw::Str(s, QStringLiteral("storageProjectID")), QStringLiteral("general"));
        // The rebuilt summary was written back for the next listing.
        EXPECT_TRUE(QFileInfo::exists(SummaryPath(QStringLiteral("general"), QStringLiteral("Sum"))));
    }
}

TEST_F(SessionStore, ListOrderAcrossProjects) {
    auto put = [](const QString& project, const QString& id, double updated, bool pinned) {
        QVariantMap r = Record(id);
        r.insert(QStringLiteral("updatedAt"), updated);
        if (pinned) r.insert(QStringLiteral("pinned"), true);
        WriteRecord(project, r);
    };
    put(QStringLiteral("general"), QStringLiteral("b"), 50, true);
    put(QStringLiteral("projA"), QStringLiteral("a"), 50, true);
    put(QStringLiteral("projA"), QStringLiteral("new"), 900, false);
    put(QStringLiteral("projB"), QStringLiteral("old"), 10, false);
    put(QStringLiteral("projB"), QStringLiteral("mid"), 400, false);
    WriteRaw(SessionsRoot() + "/bad.name/x.json", fw::JSON::write(Record(QStringLiteral("x"))));
    EXPECT_EQ(ListedIDs(std::nullopt), (QStringList{"a", "b", "new", "mid", "old"}));
    EXPECT_EQ(ListedIDs(QStringLiteral("projB")), (QStringList{"mid", "old"}));
    EXPECT_TRUE(HVAISessions::sessions(QStringLiteral("bad.name")).isEmpty());
    const QVariantList full = HVAISessions::sessions(QStringLiteral("projA"));
    ASSERT_EQ(full.size(), 2);
    EXPECT_EQ(fw::Str(full[0].toMap(), QStringLiteral("id")), QStringLiteral("a"));
    EXPECT_TRUE(full[0].toMap().contains(QStringLiteral("messages")));
}

TEST_F(SessionStore, StaleOrMalformedSummaryIsRebuilt) {
    WriteRecord(QStringLiteral("general"), Record(QStringLiteral("S")));
    ASSERT_EQ(fw::Str(HVAISessions::summaries(QStringLiteral("general")).value(0).toMap(), QStringLiteral("title")),
              QStringLiteral("T"));
    // A changed record with an older-looking summary: the summary is stale.
    QVariantMap changed = Record(QStringLiteral("S"));
    changed.insert(QStringLiteral("title"), QStringLiteral("Renamed"));
    WriteRecord(QStringLiteral("general"), changed);
    const QString summary = SummaryPath(QStringLiteral("general"), QStringLiteral("S"));
    QFile s(summary);
    ASSERT_TRUE(s.open(QIODevice::ReadWrite));
    ASSERT_TRUE(s.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    s.close();
    EXPECT_EQ(fw::Str(HVAISessions::summaries(QStringLiteral("general")).value(0).toMap(), QStringLiteral("title")),
              QStringLiteral("Renamed"));
    // A fresh but malformed summary is not trusted either.
    WriteRaw(summary, "{\"schemaVersion\":2,\"id\":\"S\",\"title\":5,\"updatedAt\":1}");
    EXPECT_EQ(fw::Str(HVAISessions::summaries(QStringLiteral("general")).value(0).toMap(), QStringLiteral("title")),
              QStringLiteral("Renamed"));
}

TEST_F(SessionStore, RemovalLeavesPermanentTombstone) {
    const QVariantMap created = HVAISessions::create(QStringLiteral("projA"), QStringLiteral("Gone"));
    const QString id = created.value(QStringLiteral("id")).toString();
    HVAISessions::remove(id, QStringLiteral("projA"));
    EXPECT_FALSE(HVAISessions::loadSession(id, QStringLiteral("projA")));
    EXPECT_TRUE(ListedIDs(QStringLiteral("projA")).isEmpty());
    QFile t(Tombstone(QStringLiteral("projA"), id));
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), QByteArray("deleted"));
    EXPECT_FALSE(QFileInfo::exists(SessionPath(QStringLiteral("projA"), id)));
    EXPECT_FALSE(QFileInfo::exists(SummaryPath(QStringLiteral("projA"), id)));

    fw::Error error;
    EXPECT_FALSE(HVAISessions::save(created, QStringLiteral("projA"), &error));
    EXPECT_EQ(error.message, QStringLiteral("会话已删除，请创建新会话；旧回调不会恢复删除记录"));
    EXPECT_EQ(error.domain, QStringLiteral("HVAISessions"));
    EXPECT_FALSE(QFileInfo::exists(SessionPath(QStringLiteral("projA"), id)));
    // A record file that reappears by other means stays hidden.
    WriteRecord(QStringLiteral("projA"), created);
    EXPECT_FALSE(HVAISessions::loadSession(id, QStringLiteral("projA")));
    EXPECT_TRUE(ListedIDs(QStringLiteral("projA")).isEmpty());
}

TEST(SessionFiles, WriteJSONRefusesNonJSON) {
    fw::Error error;
    EXPECT_FALSE(WriteJSON(QVariantMap{{QStringLiteral("x"), std::nan("")}}, SessionsRoot() + "/x.json", &error));
    EXPECT_EQ(error.message, QStringLiteral("会话数据格式有误"));
    EXPECT_FALSE(WriteJSON(QVariantMap(), QString(), &error));
    EXPECT_FALSE(QFileInfo::exists(SessionsRoot() + "/x.json"));
}

// Sessions written before the inspector's tools were renamed keep their tool
// calls and keys, read under today's names. The earlier word is spelled from
// its bytes, as the reader spells it.
TEST_F(SessionStore, EarlierInspectorNamesAreReadUnderTodaysNames) {
    const QString old = QString::fromLatin1(QByteArray::fromHex("666c6578"));
    const QString Old = old.left(1).toUpper() + old.mid(1);
    const QVariantMap call{{"id", "c1"}, {"name", old + "_control"}, {"arguments", "{}"}};
    const QVariantMap tool{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", old + "_control"}, {"content", "ok"}};
    QVariantMap record = Record(QStringLiteral("S1"), {QVariantMap{{"role", "assistant"}, {"content", QStringLiteral("我会用 ") + old + "_control"},
                                                                   {"tool_calls", QVariantList{call}}},
                                                       tool});
    record.insert("pending" + Old + "CaptureID", "cap-1");
    record.insert("toolContext", QVariantMap{{old + "ContextAvailable", true}, {"flexibleLayout", 1}});
    WriteRecord(QStringLiteral("general"), record);

    const auto loaded = HVAISessions::loadSession(QStringLiteral("S1"), QStringLiteral("general"));
    ASSERT_TRUE(loaded);
    const QVariantList messages = fw::Arr(*loaded, "messages");
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(fw::Str(fw::Arr(messages[0].toMap(), "tool_calls").value(0).toMap(), "name"), "vuze_control");
    EXPECT_EQ(fw::Str(messages[1].toMap(), "name"), "vuze_control");
    // What the user and the model said stays as it was written.
    EXPECT_EQ(fw::Str(messages[0].toMap(), "content"), QStringLiteral("我会用 ") + old + "_control");
    EXPECT_EQ(fw::Str(*loaded, "pendingVuzeCaptureID"), "cap-1");
    EXPECT_FALSE(loaded->contains("pending" + Old + "CaptureID"));
    const QVariantMap context = fw::Dict(*loaded, "toolContext");
    EXPECT_TRUE(fw::Flag(context, "vuzeContextAvailable"));
    EXPECT_EQ(context.value("flexibleLayout").toInt(), 1);
}
