/*
 * Checks how AI token usage is counted and how it is kept on disk. Provider usage is first
 * normalised into counts according to its wire, then figures such as input and total are derived,
 * and lists of records are summed. The store tests run begin, update and finish against a
 * temporary folder, where changes reach a journal and then one JSON file per record. The store
 * does its work on a queue, so a test has to wait for that queue before it looks at the disk or at
 * a read result.
 */
#include "App/AI/Settings/HVAIUsage.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

using namespace hvai;

namespace {

QVariantMap J(const char* json) { return fw::JSON::read(QByteArray(json)).toMap(); }
// The wire goes in twice: as the argument that selects the keys to read, and as a field of the
// record handed on for deriving. Only the counts come back, so a flag set beside them, such as
// invalidCache, has to be checked on the derived record itself.
QVariantMap Derived(const char* usage, const QString& wire) {
    return HVAIUsageDerived({{"wire", wire}, {"counts", HVAINormalizeUsage(J(usage), wire)}}).value("counts").toMap();
}

}  // namespace

TEST(UsageNormalisation, EachWireMapsItsKeysAndDerivesTheTotals) {
    // The derived map is the complete expected result, so a key left out of it is asserted to be
    // absent. The deepseek rows have no output or total because no completion count was sent, and
    // {} means that nothing usable was found.
    struct Case {
        const char* usage;
        const char* wire;
        QVariantMap derived;
    };
    // What makes up the input differs by wire. Chat and responses already include cached tokens in
    // the prompt, so 300 + 40 gives 340 and the 100 cached are not added. Anthropic counts them
    // apart: 10 + 500 + 20 = 530 input, plus 60 output = 590. Gemini adds tool input (400 + 5 =
    // 405) and thoughts (80 + 20 = 100) for 505. Deepseek sums hits and misses, 70 + 30 = 100,
    // when prompt_tokens is missing; a given 90 wins over that sum.
    const Case cases[] = {
        {R"({"prompt_tokens":1000,"completion_tokens":200,"prompt_tokens_details":{"cached_tokens":800},
             "completion_tokens_details":{"reasoning_tokens":50},"total_tokens":1200})",
         "chat",
         {{"input", 1000}, {"output", 200}, {"cachedInput", 800}, {"reasoning", 50}, {"providerTotal", 1200}, {"total", 1200}}},
        {R"({"input_tokens":300,"output_tokens":40,"input_tokens_details":{"cached_tokens":100},
             "output_tokens_details":{"reasoning_tokens":10}})",
         "responses",
         {{"input", 300}, {"output", 40}, {"cachedInput", 100}, {"reasoning", 10}, {"total", 340}}},
        {R"({"prompt_cache_hit_tokens":70,"prompt_cache_miss_tokens":30})", "deepseek",
         {{"input", 100}, {"cachedInput", 70}}},
        {R"({"prompt_tokens":90,"prompt_cache_hit_tokens":70,"prompt_cache_miss_tokens":30})", "deepseek",
         {{"input", 90}, {"cachedInput", 70}}},
        {R"({"input_tokens":10,"cache_read_input_tokens":500,"cache_creation_input_tokens":20,"output_tokens":60})",
         "anthropic",
         {{"uncachedInput", 10}, {"cachedInput", 500}, {"cacheWrite", 20}, {"output", 60}, {"input", 530}, {"total", 590}}},
        {R"({"promptTokenCount":400,"toolUsePromptTokenCount":5,"cachedContentTokenCount":300,"candidatesTokenCount":80,
             "thoughtsTokenCount":20})",
         "gemini",
         {{"promptInput", 400}, {"toolInput", 5}, {"cachedInput", 300}, {"visibleOutput", 80}, {"reasoning", 20},
          {"input", 405}, {"output", 100}, {"total", 505}}},
        // A present but unusable value stops the chain; a missing one falls back.
        {R"({"prompt_tokens":true,"input_tokens":12})", "chat", {}},
        {R"({"prompt_tokens":2.5,"input_tokens":12})", "chat", {}},
        {R"({"prompt_tokens":-1,"input_tokens":12})", "chat", {}},
        {R"({"prompt_tokens":"12","input_tokens":12})", "chat", {}},
        {R"({"input_tokens":12.0})", "chat", {{"input", 12}}},
        {R"({"input_tokens":1000000000000000})", "chat", {{"input", Q_UINT64_C(1000000000000000)}}},
        {R"({"input_tokens":1000000000000001})", "chat", {}},
        // A cache read larger than its prompt cannot be true.
        {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":900}})", "chat", {{"input", 100}}},
    };
    for (const Case& c : cases) {
        const QVariantMap got = Derived(c.usage, c.wire);
        EXPECT_EQ(got.keys(), c.derived.keys()) << c.usage;
        // Comparing as unsigned 64-bit numbers makes the numeric type inside each QVariant
        // irrelevant and leaves room for the largest accepted count, 1000000000000000.
        for (auto it = c.derived.begin(); it != c.derived.end(); ++it)
            EXPECT_EQ(got.value(it.key()).toULongLong(), it.value().toULongLong()) << c.usage << " " << it.key().toStdString();
    }
    // Usage that is not a JSON object, here a string and a list, gives empty counts instead of an
    // error.
    EXPECT_TRUE(HVAINormalizeUsage(QStringLiteral("text"), "chat").isEmpty());
    EXPECT_TRUE(HVAINormalizeUsage(QVariantList{1}, "gemini").isEmpty());
    // Deriving checks the cache itself, even for counts that did not come from the normaliser: 2
    // cached tokens out of 1 input token set the flag.
    EXPECT_TRUE(HVAIUsageDerived({{"counts", QVariantMap{{"input", 1}, {"cachedInput", 2}}}}).value("invalidCache").toBool());
}

TEST(UsageNormalisation, TotalsCountSessionsAndTheCacheHitRate) {
    const QVariantList none;
    const QVariantMap empty = HVAIUsageTotals(none);
    for (const char* key : {"requests", "reported", "complete", "sessions", "cacheKnown", "cacheDenominator"})
        EXPECT_EQ(empty.value(key).toULongLong(), 0u) << key;
    // With no records the rate and the token sums are left out, so a caller can tell "not known"
    // from a real zero.
    EXPECT_FALSE(empty.contains("cacheHitRate"));
    EXPECT_FALSE(empty.contains("input"));

    // A null session leaves the key out of the record altogether, which is not the same as storing
    // an empty string.
    auto rec = [](const char* session, const QString& wire, const QVariantMap& counts) {
        QVariantMap r{{"project", "P"}, {"wire", wire}, {"counts", counts}};
        if (session) r.insert("session", session);
        return QVariant(r);
    };
    const QVariantList records{
        rec("S1", "chat", {{"input", 1000}, {"output", 10}, {"cachedInput", 250}}),
        rec("S1", "chat", {{"input", 100}, {"cachedInput", 900}}),                  // invalid cache: dropped
        rec(nullptr, "anthropic", {{"output", 7}}),                                 // reported, not complete
        rec("S2", "gemini", {{"cachedInput", 30}, {"visibleOutput", 4}}),           // cache without prompt
        rec("S2", "chat", {}),
    };
    // All five records are requests, and the last has no counts, so four are reported. Only the
    // first has both input and output, which makes it the one complete record. S1, S2 and the
    // record without a session give three sessions.
    const QVariantMap t = HVAIUsageTotals(records);
    EXPECT_EQ(t.value("requests").toULongLong(), 5u);
    EXPECT_EQ(t.value("reported").toULongLong(), 4u);
    EXPECT_EQ(t.value("complete").toULongLong(), 1u);
    EXPECT_EQ(t.value("sessions").toULongLong(), 3u);
    // The rate uses only records that have both a prompt and a valid cache count. That is the
    // first one alone, so 250 / 1000 = 0.25. The 30 cached tokens without a prompt must not enter
    // the numerator, nor the 100 input tokens with a bad cache the denominator.
    EXPECT_EQ(t.value("cacheKnown").toULongLong(), 1u);
    EXPECT_EQ(t.value("cacheDenominator").toULongLong(), 1000u);
    EXPECT_DOUBLE_EQ(t.value("cacheHitRate").toDouble(), 0.25);
    // Plain sums take whatever each record has: 250 + 30 = 280 cached with the impossible 900
    // dropped, 1000 + 100 = 1100 input, and 10 + 7 + 4 = 21 output, where visible output alone
    // stands for the output. The total adds up complete records only, 1000 + 10, so it is not
    // input plus output.
    EXPECT_EQ(t.value("cachedInput").toULongLong(), 280u);
    EXPECT_EQ(t.value("input").toULongLong(), 1100u);
    EXPECT_EQ(t.value("output").toULongLong(), 21u);
    EXPECT_EQ(t.value("total").toULongLong(), 1010u);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty temporary
// directory. The folder path is only composed here, not created; creating it is left to the store.
class UsageStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder() const { return QDir(dir.path()).filePath("Lumbra/AIUsage-v1"); }
    // The callback writes to locals captured by reference, so the wait has to come before the
    // return. Waiting also completes changes queued earlier, which is why tests can call this
    // straight after an update.
    QVariantList readAll(HVAIUsageStore& store, std::optional<QString>* message = nullptr) {
        QVariantList out;
        store.read([&](const QVariantList& records, const std::optional<QString>& m) {
            out = records;
            if (message) *message = m;
        });
        store.waitForIdle();
        return out;
    }
};

TEST_F(UsageStoreTest, ARoundIsBegunUpdatedToItsMaximaAndFinishedOnce) {
    HVAIUsageStore store(folder());
    const QString id = fw::UUID::string();
    // An id that is not a UUID is refused: the listing below finds only the file of the second
    // begin.
    store.begin("abc", "P", "S", {}, "chat");
    // Each argument exercises a default or a limit. The empty project becomes "general", the empty
    // wire becomes "chat", the 600-character name is cut to 512, and the model is left out because
    // it is not a string.
    store.begin(id, "", "", {{"name", QString(600, 'n')}, {"model", 5}, {"id", "C1"}}, "");
    store.update(id, QVariantMap{{"prompt_tokens", 100}});
    // Each count keeps its maximum on its own: the later 80 does not lower the prompt count of
    // 100, while the 20 is taken as new.
    store.update(id, QVariantMap{{"prompt_tokens", 80}, {"completion_tokens", 20}});
    EXPECT_EQ(readAll(store).value(0).toMap().value("status").toString(), QString("running"));
    // The first finish decides. "cancelled" is stored as "interrupted", and the "completed" that
    // follows changes nothing.
    store.finish(id, "cancelled");
    store.finish(id, "completed");
    store.waitForIdle();
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{id + ".json"});
    const QVariantMap stored = fw::JSON::read(fw::Files::readFile(store.file(id))).toMap();
    EXPECT_EQ(stored.value("project").toString(), QString("general"));
    EXPECT_EQ(stored.value("session").toString(), QString(""));
    EXPECT_EQ(stored.value("wire").toString(), QString("chat"));
    EXPECT_EQ(stored.value("status").toString(), QString("interrupted"));
    EXPECT_EQ(stored.value("connection_name").toString().size(), 512);
    EXPECT_FALSE(stored.contains("connection_model"));
    // Only the provider's own counts are stored. The total is derived on reading, as 100 + 20 =
    // 120 at the end of this test.
    EXPECT_EQ(stored.value("counts").toMap(), (QVariantMap{{"input", 100}, {"output", 20}}));
    EXPECT_TRUE(stored.contains("finishedAt"));

    // A second begin of a stored id never overwrites the file.
    const QByteArray before = fw::Files::readFile(store.file(id));
    HVAIUsageStore later(folder());
    later.begin(id, "Q", "T", {}, "chat");
    later.waitForIdle();
    EXPECT_EQ(fw::Files::readFile(store.file(id)), before);
    const QVariantMap read = readAll(later).value(0).toMap();
    EXPECT_EQ(read.value("counts").toMap().value("total").toULongLong(), 120u);
}

TEST_F(UsageStoreTest, ReadSkipsDamagedFilesAndReportsEarlierRunsAsInterrupted) {
    HVAIUsageStore store(folder());
    const QString open = fw::UUID::string();
    store.begin(open, "P", "S", {}, "chat");
    store.waitForIdle();
    const QDir d(folder());
    // ASSERT_TRUE inside a lambda returns from the lambda only, so a failed write marks the test
    // as failed but does not stop it here.
    auto put = [&](const QString& name, const QByteArray& bytes) { ASSERT_TRUE(fw::Files::writeAtomically(d.filePath(name), bytes)); };
    // Left running by an earlier run of the app, with junk counts and a bad project.
    const QString old = fw::UUID::string();
    put(old + ".json", fw::JSON::write(QVariantMap{{"id", old}, {"project", 12}, {"startedAt", 5.0}, {"status", "running"},
                                                   {"counts", QVariantMap{{"input", true}, {"output", -5}, {"reasoning", 3}}}}));
    // Exactly at the size cap (padded with spaces): still read.
    const QString padded = fw::UUID::string();
    QByteArray body = fw::JSON::write(QVariantMap{{"id", padded}, {"startedAt", 1.0}, {"counts", QVariantMap()}});
    put(padded + ".json", body + QByteArray(16384 - body.size(), ' '));
    const QString big = fw::UUID::string();
    put(big + ".json", body + QByteArray(16385 - body.size(), ' '));            // damaged: too large
    const QString other = fw::UUID::string();
    put(other + ".json", fw::JSON::write(QVariantMap{{"id", old}, {"startedAt", 1.0}, {"counts", QVariantMap()}}));  // wrong name
    const QString str = fw::UUID::string();
    put(str + ".json", fw::JSON::write(QVariantMap{{"id", str}, {"startedAt", "1"}, {"counts", QVariantMap()}}));  // damaged
    put(fw::UUID::string() + ".JSON", "{}");   // ignored
    put("notes.txt", "x");                      // ignored

    std::optional<QString> message;
    const QVariantList records = readAll(store, &message);
    // The three survivors are the open record, the old one and the padded one. They sort by
    // startedAt: the current time, then 5.0, then 1.0.
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].toMap().value("id").toString(), open);  // newest first
    EXPECT_EQ(records[0].toMap().value("status").toString(), QString("running"));
    const QVariantMap earlier = records[1].toMap();
    // "running" is believed only for a record this store began itself; one found on disk in that
    // state must come from a run that has ended.
    EXPECT_EQ(earlier.value("status").toString(), QString("interrupted"));
    EXPECT_EQ(earlier.value("project").toString(), QString(""));
    // Bad counts are dropped one by one, so the valid reasoning count survives next to a boolean
    // and a negative number.
    EXPECT_EQ(earlier.value("counts").toMap(), (QVariantMap{{"reasoning", 3}}));
    EXPECT_EQ(records[2].toMap().value("id").toString(), padded);
    EXPECT_EQ(message.value_or(QString()), QString("已跳过 3 条损坏记录。"));

    // A folder that cannot be written: the write failure follows the damaged count.
    const QString blocked = QDir(dir.path()).filePath("blocked");
    // The path climbs out of the store folder and puts a regular file where the next store needs a
    // directory, so creating "inner" below it has to fail.
    put("../../blocked", "");
    HVAIUsageStore failing(blocked + "/inner");
    failing.begin(fw::UUID::string(), "P", "S", {}, "chat");
    std::optional<QString> failed;
    readAll(failing, &failed);
    EXPECT_EQ(failed.value_or(QString()), QString("用量记录未能写入本机存储，请检查可用空间。"));
}

TEST_F(UsageStoreTest, ChangesAreDurableInTheJournalAndReachTheFilesAfterACrash) {
    // A run that ends without bringing its files up to date: its changes
    // are in the journal only.
    auto crashed = std::make_unique<HVAIUsageStore>(folder());
    const QString id = fw::UUID::string(), open = fw::UUID::string();
    // The calls are queued while the queue is held, as a burst of changes
    // comes: otherwise the first change's journal sync may run before the
    // others are queued, and the journal holds an earlier state as well.
    std::promise<void> go;
    // A shared_future can be copied, so the queued closure owns its own handle to the gate.
    std::shared_future<void> held = go.get_future().share();
    crashed->queue().async([held] { held.wait(); });
    crashed->begin(id, "P", "S", {}, "chat");
    crashed->update(id, QVariantMap{{"prompt_tokens", 70}});
    crashed->finish(id, "completed");
    crashed->begin(open, "P", "S", {}, "chat");
    go.set_value();
    // The queued changes and then their one journal sync, which the first
    // change queued behind the others.
    auto settle = [&] {
        // One sync is not enough. The journal sync is queued while the first change runs, so it
        // may land behind the first of these calls; the second call is then certain to come after
        // it. Calling waitForIdle instead would also write the record files and spoil the
        // simulated crash.
        crashed->queue().sync([] {});
        crashed->queue().sync([] {});
    };
    settle();
    const QString journal = QDir(folder()).filePath(".journal");
    EXPECT_EQ(fw::Files::readFile(journal).count('\n'), 2) << "one line for each record's last state";
    EXPECT_FALSE(QFile::exists(crashed->file(id)));
    // A torn last line, as a crash in the middle of an append leaves it.
    {
        QFile f(journal);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // The fragment would turn the open record into a completed one if it were believed. It has
        // to be skipped, leaving the earlier whole line in force, so the record is later read as
        // interrupted.
        f.write("{\"id\":\"" + open.toUtf8() + "\",\"status\":\"compl");
    }

    HVAIUsageStore next(folder());
    const QVariantList records = readAll(next);
    ASSERT_EQ(records.size(), 2);
    QMap<QString, QVariantMap> byID;
    // Looking records up by id keeps the checks independent of the order of two records begun
    // almost together.
    for (const QVariant& r : records) byID.insert(r.toMap().value("id").toString(), r.toMap());
    EXPECT_EQ(byID[id].value("status").toString(), QString("completed"));
    EXPECT_EQ(byID[id].value("counts").toMap().value("input").toULongLong(), 70u);
    EXPECT_EQ(byID[open].value("status").toString(), QString("interrupted"));
    EXPECT_TRUE(QFile::exists(next.file(id)));
    EXPECT_EQ(QFileInfo(journal).size(), 0) << "emptied once the files are synced";
    // A begin of a journaled id is refused, as for a stored file.
    next.begin(id, "Q", "T", {}, "chat");
    next.waitForIdle();
    EXPECT_EQ(fw::JSON::read(fw::Files::readFile(next.file(id))).toMap().value("project").toString(), QString("P"));

    // New lines after a torn one still count.
    crashed->update(open, QVariantMap{{"completion_tokens", 9}});
    crashed->finish(open, "completed");
    settle();
    {
        QFile f(journal);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("{\"torn");
    }
    // This append follows a fragment that has no newline. The new line must not merge with it, or
    // the third record expected below would be lost.
    crashed->begin(fw::UUID::string(), "P", "S", {}, "chat");
    settle();
    crashed.reset();
    HVAIUsageStore third(folder());
    const QVariantList again = readAll(third);
    ASSERT_EQ(again.size(), 3);
    for (const QVariant& r : again)
        if (r.toMap().value("id").toString() == open) EXPECT_EQ(r.toMap().value("status").toString(), QString("completed"));
}
