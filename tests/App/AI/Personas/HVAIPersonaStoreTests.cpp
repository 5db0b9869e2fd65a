/*
 * Runs HVAIPersonaStore against real files in a temporary home. The fixture writes a catalogue of
 * three built-ins before each test; a test may then put its own personas.json in place and
 * construct a store, whose constructor loads, merges and, where needed, rewrites that file. A
 * failed load sets loadError() and turns later edits into refusals, so many tests check both the
 * returned error and the bytes on disk. Opening a second store on the same path shows what was
 * really saved. Change notifications arrive through the main queue and have to be drained before
 * they are counted.
 */
#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "App/AI/Personas/HVAIPersonaStore.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace hvai;

namespace {

const QString kB1 = QStringLiteral("10000000-0000-4000-8000-000000000001");
const QString kB2 = QStringLiteral("10000000-0000-4000-8000-000000000002");
const QString kB3 = QStringLiteral("10000000-0000-4000-8000-000000000003");
const QString kB4 = QStringLiteral("10000000-0000-4000-8000-000000000004");
// Starts with another digit than the built-in ids, so a user record cannot collide with the
// catalogue.
const QString kUser = QStringLiteral("20000000-0000-4000-8000-000000000001");

// updatedAt is 0 in the catalogue, the value a built-in shows again after resetBuiltin.
QVariantMap builtin(const QString& id, const QString& body) {
    return QVariantMap{{"id", id}, {"name", "内置 " + id.right(1)}, {"body", body}, {"mode", "append"},
                       {"isBuiltin", true}, {"updatedAt", 0}};
}

// Carries six keys, far fewer than a record written by the store, so loading it also exercises the
// defaults for the rest.
QVariantMap userRecord(const QString& id, const QString& body) {
    return QVariantMap{{"id", id}, {"name", "Mine"}, {"body", body}, {"mode", "prepend"}, {"isBuiltin", false},
                       {"updatedAt", 100.5}};
}

// st starts zeroed, so a failed stat gives 0, which equals none of the modes the tests expect. The
// mask drops the file type bits.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own folder, and
// QTemporaryDir deletes it with the object.
class PersonaStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // Set before any store exists, so code that reads the variable finds the temporary folder.
        // It stays set for the process until the next SetUp replaces it.
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        storePath = home.path() + "/Library/Application Support/LumbraPersona/personas.json";
        catalogPath = home.path() + "/Builtins.json";
        writeCatalog(1, {builtin(kB1, "one"), builtin(kB2, "two"), builtin(kB3, "three")});
    }
    // Stores post their notifications asynchronously. Draining here keeps leftovers of one test
    // from reaching an observer in the next.
    void TearDown() override { fw::drainMainQueue(); }

    // Calling this again with a higher version plays the part of an application update. It returns
    // void because the ASSERT macros need that, and a failed ASSERT leaves this helper, not the
    // calling test.
    void writeCatalog(qint64 version, const QVariantList& personas) {
        const QVariantMap c{{"catalogVersion", version}, {"personas", personas}, {"tailBody", "尾注"},
                            {"prefixTemplate", "PFX\n"}};
        ASSERT_TRUE(fw::Files::writeAtomically(catalogPath, fw::JSON::write(c)));
    }
    // Takes raw bytes so that broken JSON can be written too. The folder is created here because
    // no store may have run yet.
    void writeStore(const QByteArray& bytes) {
        ASSERT_TRUE(fw::Files::createDirectories(QFileInfo(storePath).absolutePath()));
        ASSERT_TRUE(fw::Files::writeAtomically(storePath, bytes));
    }
    void writeStore(const QVariantMap& state) { writeStore(fw::JSON::write(state, fw::JSON::Pretty)); }
    QVariantMap fileState() const { return fw::JSON::read(fw::Files::readFile(storePath)).toMap(); }
    // Keeps the store's order, so comparisons check position as well as presence.
    QStringList ids(const HVAIPersonaStore& store) const {
        QStringList out;
        for (const auto& p : store.personas()) out << p.identifier();
        return out;
    }
    // entryList is empty for a folder that does not exist, so "no backups" needs no special case.
    QStringList backups() const {
        return QDir(QFileInfo(storePath).absolutePath() + "/MigrationBackups").entryList(QDir::Files);
    }
    // The smallest current file the store accepts; tests change one thing at a time from here.
    // Optional keys such as tailEnabled and hiddenBuiltins are left out, which is allowed, whereas
    // a null in their place is refused.
    QVariantMap validFile() const {
        return QVariantMap{{"schemaVersion", 3}, {"catalogVersion", 1}, {"enabled", true},
                           {"personas", QVariantList{userRecord(kUser, "mine")}}, {"activeID", kUser},
                           {"matchingMode", "manual"}};
    }

    QTemporaryDir home;
    QString storePath, catalogPath;
};

// With no file present, the constructor saves the built-ins and the default settings at once,
// without a migration backup.
TEST_F(PersonaStoreTest, FirstStartWritesCatalogueAndDefaults) {
    HVAIPersonaStore store(storePath, catalogPath);
    ASSERT_FALSE(store.loadError()) << store.loadError()->describe().toStdString();
    EXPECT_EQ(ids(store), (QStringList{kB1, kB2, kB3}));
    const QVariantMap file = fileState();
    EXPECT_EQ(file.value("catalogVersion").toLongLong(), 1);
    EXPECT_EQ(file.value("schemaVersion").toLongLong(), 3);
    // toBool() would also be false for a missing key, so the stored value itself is compared.
    EXPECT_EQ(file.value("enabled"), QVariant(false));
    EXPECT_TRUE(file.value("activeID").isNull());
    EXPECT_EQ(file.value("matchingMode").toString(), "auto");
    EXPECT_EQ(file.value("includeDeveloperPrompt"), QVariant(true));
    EXPECT_TRUE(backups().isEmpty());
    // Owner-only access for the file and its folder.
    EXPECT_EQ(modeOf(storePath), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(storePath).absolutePath()), 0700u);
    // Pretty-printed with sorted keys.
    const QByteArray bytes = fw::Files::readFile(storePath);
    // Writing the parsed map again must give the same bytes, which pins layout and key order
    // without spelling out the file.
    EXPECT_EQ(bytes, fw::JSON::write(file, fw::JSON::Pretty | fw::JSON::SortedKeys));

    const QVariantMap snap = store.snapshot();
    // These two texts come from the catalogue, and the snapshot hands them on to the engine.
    EXPECT_EQ(snap.value("tailBody").toString(), "尾注");
    EXPECT_EQ(snap.value("prefixTemplate").toString(), "PFX\n");
    EXPECT_EQ(store.statusBadge(), "已关闭");

    // No catalogue and no file: nothing is written.
    QFile::remove(storePath);
    // A store without a catalogue opens without error, and its prefix template falls back to the
    // constant.
    HVAIPersonaStore empty(storePath, QString());
    EXPECT_FALSE(empty.loadError());
    EXPECT_FALSE(fw::Files::exists(storePath));
    EXPECT_EQ(empty.snapshot().value("prefixTemplate").toString(), HVAIPersonaDefaultPrefixTemplate);
}

TEST_F(PersonaStoreTest, EditsSurviveReload) {
    int notifications = 0;
    // The lambda holds a reference to the local counter, so the observer has to be removed before
    // this test returns.
    const auto token = fw::NotificationCenter::defaultCenter().addObserver(
        HVAIPersonaDidChangeNotification, [&](const fw::Notification&) { ++notifications; });
    // Delivers anything still queued, then counting starts from zero.
    fw::drainMainQueue();
    notifications = 0;
    {
        HVAIPersonaStore store(storePath, catalogPath);
        fw::Error e;
        // Without an id, saveName creates a record and puts it at the end of the list, which is
        // why last() finds it.
        ASSERT_TRUE(store.saveName("  写作助手 ", QString("正文"), "prepend", QString("摘要"), QString("喵："),
                                   QString("/check"), QString("ok"), std::nullopt, &e))
            << e.describe().toStdString();
        const QString id = store.personas().last().identifier();
        EXPECT_TRUE(fw::UUID::isValid(id));
        EXPECT_EQ(id, id.toUpper());
        EXPECT_EQ(notifications, 0);  // posted asynchronously on the main queue
        ASSERT_TRUE(store.setEnabled(true));
        ASSERT_TRUE(store.setMatchingMode("manual"));
        ASSERT_TRUE(store.activateOnly(id));
        ASSERT_TRUE(store.setTailEnabled(true));
        ASSERT_TRUE(store.setIncludeDeveloperPrompt(false));
        // Position 1 is kB2, since the built-ins come first. Pinning must leave updatedAt and
        // contentHash alone, or a mere pin would look like an edit of the text.
        const auto before = store.personas().at(1);
        ASSERT_TRUE(store.setPinned(true, kB2));
        const auto after = store.personas().at(1);
        EXPECT_TRUE(after.pinned());
        EXPECT_EQ(after.updatedAt(), before.updatedAt());
        EXPECT_EQ(after.contentHash(), before.contentHash());
        // The short save keeps the summary, prefix and self-check texts.
        ASSERT_TRUE(store.saveName("写作助手", QString("新正文"), "append", id));
        ASSERT_TRUE(store.markUploaded(QString("hub-1"), QString("abc"), id));
        // Removing a built-in also notes its id in hiddenBuiltins, which the reload checks below.
        ASSERT_TRUE(store.remove(kB3));
        EXPECT_EQ(store.statusBadge(), "（已启用·写作助手）");
        fw::drainMainQueue();
        // The ten are two saves of the record, five settings, the pin, the upload mark and the
        // removal. The queue is drained once for all of them, so notifications are not merged.
        EXPECT_EQ(notifications, 11);  // the first-start write and the ten changes
    }
    fw::NotificationCenter::defaultCenter().removeObserver(token);

    HVAIPersonaStore reloaded(storePath, catalogPath);
    ASSERT_FALSE(reloaded.loadError());
    // Three built-ins plus the new persona, less the removed kB3.
    EXPECT_EQ(ids(reloaded).size(), 3);
    const auto mine = reloaded.personas().last();
    EXPECT_EQ(mine.name(), "写作助手");
    EXPECT_EQ(mine.body(), "新正文");
    EXPECT_EQ(mine.mode(), "append");
    EXPECT_EQ(mine.summary(), "摘要");
    EXPECT_EQ(mine.replyPrefix(), "喵：");
    EXPECT_EQ(mine.selfCheckCommand(), "/check");
    EXPECT_EQ(mine.hubID(), "hub-1");
    EXPECT_EQ(mine.hubContentHash(), "abc");
    EXPECT_GT(mine.updatedAt(), 0);
    EXPECT_TRUE(reloaded.personas().at(1).pinned());
    EXPECT_EQ(reloaded.activeID().value_or(""), mine.identifier());
    EXPECT_TRUE(reloaded.enabled());
    const QVariantMap snap = reloaded.snapshot();
    EXPECT_EQ(snap.value("hiddenBuiltins").toList(), QVariantList{kB3});
    EXPECT_EQ(snap.value("tailEnabled"), QVariant(true));
    EXPECT_EQ(snap.value("includeDeveloperPrompt"), QVariant(false));
    EXPECT_EQ(snap.value("matchingMode").toString(), "manual");
    // The snapshot drives the engine: the bare persona body without the developer prompt.
    EXPECT_EQ(HVAIPersonaEngine::build("dev", snap), "新正文");
}

// A file that cannot be read properly leaves the store on defaults. Saving an edit from that state
// would overwrite the user's data, so setters, saves and imports have to fail and the file has to
// keep its bytes.
TEST_F(PersonaStoreTest, MalformedStoresAreRefusedAndKept) {
    QVariantMap noActive = validFile();
    noActive.remove("activeID");
    QVariantMap unknownActive = validFile();
    // Neither the file nor the version 1 catalogue contains kB4.
    unknownActive["activeID"] = kB4;
    QVariantMap schema4 = validFile();
    schema4["schemaVersion"] = 4;
    QVariantMap nullTail = validFile();
    nullTail["tailEnabled"] = QVariant::fromValue(nullptr);
    QVariantMap nullInclude = validFile();
    nullInclude["includeDeveloperPrompt"] = QVariant::fromValue(nullptr);
    QVariantMap nullHidden = validFile();
    nullHidden["hiddenBuiltins"] = QVariant::fromValue(nullptr);
    QVariantMap dupIds = validFile();
    dupIds["personas"] = QVariantList{userRecord(kUser, "a"), userRecord(kUser, "b")};
    QVariantMap badRecord = validFile();
    // The record lacks its body, mode and other fields. One such record condemns the whole file
    // instead of being dropped.
    badRecord["personas"] = QVariantList{QVariantMap{{"id", kUser}, {"name", "x"}}};
    QVariantMap badMode = validFile();
    badMode["matchingMode"] = "Auto";
    QVariantMap noEnabled = validFile();
    noEnabled.remove("enabled");

    // The first message covers the outer shape: top-level type, schema version and the enabled
    // flag. The second covers the personas and the remaining settings.
    const QString format = "人设存储格式异常，原文件已保留。", records = "人设记录异常，原文件已保留。";
    // An empty message means that just the domain is compared, because the wording then belongs to
    // the JSON parser.
    struct Case { const char* what; QByteArray bytes; QString domain; QString message; };
    const Case cases[] = {
        {"not JSON", "{\"schemaVersion\": 3,", fw::JSON::kErrorDomain, QString()},
        {"array at top", "[]", PersonaErrorDomain, format},
        {"schema 4", fw::JSON::write(schema4), PersonaErrorDomain, format},
        {"enabled missing", fw::JSON::write(noEnabled), PersonaErrorDomain, format},
        {"activeID missing", fw::JSON::write(noActive), PersonaErrorDomain, records},
        {"activeID unknown", fw::JSON::write(unknownActive), PersonaErrorDomain, records},
        {"tailEnabled null", fw::JSON::write(nullTail), PersonaErrorDomain, records},
        {"includeDeveloperPrompt null", fw::JSON::write(nullInclude), PersonaErrorDomain, records},
        {"hiddenBuiltins null", fw::JSON::write(nullHidden), PersonaErrorDomain, records},
        {"duplicate ids", fw::JSON::write(dupIds), PersonaErrorDomain, records},
        {"invalid record", fw::JSON::write(badRecord), PersonaErrorDomain, records},
        {"unknown matching mode", fw::JSON::write(badMode), PersonaErrorDomain, records},
    };
    for (const Case& c : cases) {
        writeStore(c.bytes);
        HVAIPersonaStore store(storePath, catalogPath);
        ASSERT_TRUE(store.loadError()) << c.what;
        EXPECT_EQ(store.loadError()->domain, c.domain) << c.what;
        if (!c.message.isEmpty()) EXPECT_EQ(store.loadError()->message, c.message) << c.what;
        fw::Error e;
        EXPECT_FALSE(store.setEnabled(true, &e)) << c.what;
        // The refusal repeats the load error, so the caller learns why the store is read-only.
        EXPECT_EQ(e.message, store.loadError()->message) << c.what;
        EXPECT_FALSE(store.saveName("n", QString("b"), "append", std::nullopt)) << c.what;
        EXPECT_FALSE(store.importPrompt({{"name", "n"}, {"summary", ""}, {"body", "b"}}, nullptr)) << c.what;
        EXPECT_EQ(fw::Files::readFile(storePath), c.bytes) << c.what;
        EXPECT_TRUE(backups().isEmpty()) << c.what;
        EXPECT_EQ(store.snapshot().value("enabled"), QVariant(false)) << c.what;  // defaults served
    }
}

TEST_F(PersonaStoreTest, MigrationBacksUpAndRewrites) {
    QVariantMap old = validFile();
    // Schema 2 has no matching mode here, so it is derived from the selection: an activeID gives
    // "manual", a null one gives "auto", as the second half shows.
    old["schemaVersion"] = 2;
    old.remove("matchingMode");
    writeStore(old);
    // Read before the store opens, because the constructor rewrites the file.
    const QByteArray original = fw::Files::readFile(storePath);
    {
        HVAIPersonaStore store(storePath, catalogPath);
        ASSERT_FALSE(store.loadError()) << store.loadError()->describe().toStdString();
        EXPECT_EQ(store.snapshot().value("matchingMode").toString(), "manual");
        // The user's persona stays first, and the missing built-ins are added after it.
        EXPECT_EQ(ids(store), (QStringList{kUser, kB1, kB2, kB3}));
    }
    const QStringList copies = backups();
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies.first().startsWith("personas-") && copies.first().endsWith(".json"));
    const QString copy = QFileInfo(storePath).absolutePath() + "/MigrationBackups/" + copies.first();
    // The backup holds the old file byte for byte, not a re-encoded version of it.
    EXPECT_EQ(fw::Files::readFile(copy), original);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(copy).absolutePath()), 0700u);
    const QVariantMap rewritten = fileState();
    EXPECT_EQ(rewritten.value("schemaVersion").toLongLong(), 3);
    EXPECT_EQ(rewritten.value("matchingMode").toString(), "manual");
    // The record went in with 6 fields and comes out with the full set of 19.
    EXPECT_EQ(rewritten.value("personas").toList().first().toMap().size(), 19);

    // A null matching mode is derived without a rewrite.
    QVariantMap nullMode = validFile();
    nullMode["matchingMode"] = QVariant::fromValue(nullptr);
    nullMode["activeID"] = QVariant::fromValue(nullptr);
    // Listing the built-ins at the current catalogue version leaves nothing to merge, so the null
    // mode is the sole reason a rewrite could happen.
    nullMode["personas"] = QVariantList{userRecord(kUser, "m"), builtin(kB1, "one"), builtin(kB2, "two"),
                                        builtin(kB3, "three")};
    writeStore(nullMode);
    const QByteArray bytes = fw::Files::readFile(storePath);
    HVAIPersonaStore store(storePath, catalogPath);
    ASSERT_FALSE(store.loadError());
    EXPECT_EQ(store.snapshot().value("matchingMode").toString(), "auto");
    EXPECT_EQ(fw::Files::readFile(storePath), bytes);
    // Still the one copy from the first half, as both halves use the same folder.
    EXPECT_EQ(backups().size(), 1);
}

TEST_F(PersonaStoreTest, CatalogueUpgradeRefreshesOnlyUneditedBuiltins) {
    {
        HVAIPersonaStore store(storePath, catalogPath);
        // The pin and the upload mark are not content, so kB1 still counts as unedited: it gets
        // the new body yet keeps both. The save on kB2 changes its text, which protects it from
        // the refresh.
        ASSERT_TRUE(store.setPinned(true, kB1));
        ASSERT_TRUE(store.markUploaded(QString("hub"), QString("h"), kB1));
        ASSERT_TRUE(store.saveName("edited", QString("my two"), "append", kB2));
        ASSERT_TRUE(store.remove(kB3));
        // A second removal succeeds and must not list the id twice.
        ASSERT_TRUE(store.remove(kB3));
        EXPECT_EQ(store.snapshot().value("hiddenBuiltins").toList(), QVariantList{kB3});
    }
    writeCatalog(2, {builtin(kB1, "one v2"), builtin(kB2, "two v2"), builtin(kB3, "three v2"), builtin(kB4, "four")});
    HVAIPersonaStore store(storePath, catalogPath);
    ASSERT_FALSE(store.loadError());
    // kB3 stays hidden although the new catalogue contains it, and the new kB4 joins at the end.
    EXPECT_EQ(ids(store), (QStringList{kB1, kB2, kB4}));
    const auto list = store.personas();
    EXPECT_EQ(list.at(0).body(), "one v2");
    EXPECT_TRUE(list.at(0).pinned());
    EXPECT_EQ(list.at(0).hubID(), "hub");
    EXPECT_EQ(list.at(1).body(), "my two");
    EXPECT_EQ(fileState().value("catalogVersion").toLongLong(), 2);
    // The upgrade rewrites the file, so it makes a backup first, as a schema migration does.
    EXPECT_EQ(backups().size(), 1);

    // Reset and restore bring built-ins back.
    ASSERT_TRUE(store.resetBuiltin(kB2));
    // The reset takes the text from the present catalogue, "two v2", not the "two" that the user
    // once edited.
    EXPECT_EQ(store.personas().at(1).body(), "two v2");
    EXPECT_EQ(store.personas().at(1).updatedAt(), 0);
    fw::Error e;
    EXPECT_FALSE(store.resetBuiltin(kUser, &e));
    EXPECT_EQ(e.message, "没有对应的内置原文。");
    ASSERT_TRUE(store.restoreBuiltins());
    // A restored built-in is appended and does not return to its former third place.
    EXPECT_EQ(ids(store), (QStringList{kB1, kB2, kB4, kB3}));
    EXPECT_TRUE(store.snapshot().value("hiddenBuiltins").toList().isEmpty());
    EXPECT_EQ(store.builtins().size(), 4);
}

// A damaged catalogue blocks edits, but the user's file is still read and shown.
TEST_F(PersonaStoreTest, InvalidCatalogueMakesStoreReadOnly) {
    writeStore(validFile());
    // The first list repeats an id; the second holds a record that is not flagged as built-in.
    const QVariantList badCatalogs[] = {
        {builtin(kB1, "a"), builtin(kB1, "dup")},
        {userRecord(kB2, "not builtin")},
    };
    for (const QVariantList& personas : badCatalogs) {
        writeCatalog(1, personas);
        HVAIPersonaStore store(storePath, catalogPath);
        ASSERT_TRUE(store.loadError());
        EXPECT_EQ(store.loadError()->message, "内置人设资源异常，请重新安装完整版本。");
        EXPECT_EQ(ids(store), QStringList{kUser});  // the user's file still reads
        EXPECT_FALSE(store.setEnabled(false));
    }
    ASSERT_TRUE(fw::Files::writeAtomically(catalogPath, "{\"catalogVersion\":0,\"personas\":[],\"tailBody\":\"\",\"prefixTemplate\":\"\"}"));
    EXPECT_TRUE(HVAIPersonaStore(storePath, catalogPath).loadError());
}

TEST_F(PersonaStoreTest, SaveAndSettingRefusals) {
    HVAIPersonaStore store(storePath, catalogPath);
    const QString tailEnd = HVAIPersonaTailEndMarker;
    // body is a QVariant so that a row can pass a number and see it refused.
    struct Case { const char* what; QString name; QVariant body; QString mode; QString summary; std::optional<QString> id; QString message; };
    const Case cases[] = {
        {"spaces name", "   ", QString("b"), "append", "", std::nullopt, "请填写名称并选择注入方式。"},
        {"body not a string", "n", QVariant(3), "append", "", std::nullopt, "请填写名称并选择注入方式。"},
        {"bad mode", "n", QString("b"), "Append", "", std::nullopt, "请填写名称并选择注入方式。"},
        {"marker in summary", "n", QString("b"), "append", "x" + tailEnd, std::nullopt,
         "内容包含人设保留标记，请移除 begin / end 标记后保存。"},
        {"marker in body", "n", QString(HVAIPersonaBeginMarker), "append", "", std::nullopt,
         "内容包含人设保留标记，请移除 begin / end 标记后保存。"},
        {"deleted id", "n", QString("b"), "append", "", kUser, "人设已被删除，请重新打开列表。"},
    };
    // The refused saves below must leave these bytes as they are.
    const QByteArray before = fw::Files::readFile(storePath);
    for (const Case& c : cases) {
        fw::Error e;
        // An id the store does not know is reported as a deleted persona and does not create a new
        // one, unlike std::nullopt.
        EXPECT_FALSE(store.saveName(c.name, c.body, c.mode, c.summary, std::nullopt, std::nullopt, std::nullopt, c.id, &e))
            << c.what;
        EXPECT_EQ(e.message, c.message) << c.what;
        EXPECT_EQ(e.domain, PersonaErrorDomain) << c.what;
        EXPECT_EQ(e.code, 1) << c.what;
    }
    EXPECT_EQ(fw::Files::readFile(storePath), before);
    EXPECT_TRUE(store.saveName(tailEnd, QString(""), "replace", std::nullopt));  // marker in the name is fine

    fw::Error e;
    EXPECT_FALSE(store.setMatchingMode("Auto", &e));
    EXPECT_EQ(e.message, "匹配方式无效。");
    EXPECT_FALSE(store.activateOnly(kUser, &e));
    EXPECT_EQ(e.message, "所选人设已不存在。");
    EXPECT_FALSE(store.setPinned(true, kUser, &e));
    EXPECT_EQ(e.message, "人设已被删除，请重新打开列表。");

    ASSERT_TRUE(store.setEnabled(true));
    ASSERT_TRUE(store.activateOnly(kB1));
    // In automatic mode the badge shows the mode even though kB1 is selected.
    EXPECT_EQ(store.statusBadge(), "自动匹配模型");
    ASSERT_TRUE(store.setMatchingMode("manual"));
    // Removing the active persona clears the selection but leaves personas enabled, so the badge
    // reports that nothing is selected.
    ASSERT_TRUE(store.remove(kB1));
    EXPECT_FALSE(store.activeID());
    EXPECT_TRUE(store.enabled());
    EXPECT_EQ(store.statusBadge(), "未选择生效项");
}

TEST_F(PersonaStoreTest, ImportFindsEqualTextAndChecksLimits) {
    HVAIPersonaStore store(storePath, catalogPath);
    // Starts as true, so the check after the first import proves that the call sets the flag.
    bool duplicate = true;
    fw::Error e;
    auto made = store.importPrompt({{"name", "导入"}, {"summary", "s"}, {"body", "Be Brief， be kind。"}}, &duplicate, &e);
    ASSERT_TRUE(made) << e.describe().toStdString();
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(made->mode(), "append");
    EXPECT_EQ(store.personas().last().identifier(), made->identifier());
    const QByteArray before = fw::Files::readFile(storePath);
    // Equal text is judged by the body, ignoring letter case, the kind and amount of white space,
    // and full-width against ASCII punctuation. The different name does not matter: the stored
    // record is returned and nothing is written.
    auto again = store.importPrompt({{"name", "x"}, {"summary", ""}, {"body", "  be brief,\tBE KIND.\n"}}, &duplicate);
    ASSERT_TRUE(again);
    EXPECT_TRUE(duplicate);
    EXPECT_EQ(again->identifier(), made->identifier());
    EXPECT_EQ(fw::Files::readFile(storePath), before);

    const QString limit = "合集内容为空或超过长度限制（正文最多 64 KiB）。";
    // This character takes two UTF-16 units. Fifty of them have a size() of 100 and still pass, so
    // the name limit counts code points.
    const QString astral = QString::fromUcs4(U"😀");
    struct Case { const char* what; QVariantMap prompt; QString message; };
    auto prompt = [](const QString& name, const QString& summary, const QString& body) {
        return QVariantMap{{"name", name}, {"summary", summary}, {"body", body}};
    };
    // The body limit counts bytes: one letter plus 65535 is exactly 65536, or 64 KiB, and passes;
    // one more fails. The valid bodies differ from one another, so no row is answered as a
    // duplicate. A body made of markers counts as empty, since nothing remains after cleaning.
    const Case cases[] = {
        {"name 50 code points", prompt(astral.repeated(50), "", "body a"), QString()},
        {"name 51", prompt(QString("n").repeated(51), "", "body b"), limit},
        {"summary 200", prompt("n", QString("s").repeated(200), "body c"), QString()},
        {"summary 201", prompt("n", QString("s").repeated(201), "body d"), limit},
        {"body 65536 bytes", prompt("n", "", "e" + QString("x").repeated(65535)), QString()},
        {"body 65537 bytes", prompt("n", "", "f" + QString("x").repeated(65536)), limit},
        {"markers only", prompt("n", "", HVAIPersonaBeginMarker + " \n" + HVAIPersonaEndMarker), limit},
        {"empty name", prompt("", "", "body g"), limit},
        {"summary missing", QVariantMap{{"name", "n"}, {"body", "b"}}, "合集内容格式无效。"},
    };
    for (const Case& c : cases) {
        fw::Error err;
        const auto result = store.importPrompt(c.prompt, &duplicate, &err);
        // An empty message in the table means that the import should succeed.
        EXPECT_EQ(result.has_value(), c.message.isEmpty()) << c.what;
        if (!c.message.isEmpty()) EXPECT_EQ(err.message, c.message) << c.what;
    }
    // Markers are cleaned from an imported body before it is stored.
    auto cleaned = store.importPrompt(prompt("m", "", "A" + HVAIPersonaEndMarker + "B"), &duplicate);
    ASSERT_TRUE(cleaned);
    // An import drops the marker and keeps the text around it, whereas saveName refuses such a
    // body.
    EXPECT_EQ(cleaned->body(), "AB");
}

}  // namespace

namespace {

// The catalogue shipped in the bundle must open cleanly and every pattern must compile.
TEST_F(PersonaStoreTest, BundledCatalogueIsValid) {
    // The catalogue argument is left at its default here, while the personas file stays in the
    // temporary folder.
    HVAIPersonaStore store(storePath);
    ASSERT_FALSE(store.loadError()) << store.loadError()->describe().toStdString();
    ASSERT_FALSE(store.builtins().isEmpty());
    EXPECT_FALSE(store.snapshot().value("tailBody").toString().isEmpty());
    for (const auto& p : store.builtins()) {
        // The engine passes over a broken pattern without an error, so a mistake in the catalogue
        // would otherwise show up as a persona that is not recommended.
        for (const QString& pattern : p.modelPatterns())
            EXPECT_TRUE(QRegularExpression(pattern).isValid()) << pattern.toStdString();
    }
    QVariantMap snap = store.snapshot();
    // A first start leaves personas disabled. They are switched on in this copy, so the store and
    // its file do not change.
    snap["enabled"] = true;
    const auto reasoning = HVAIPersonaEngine::recommended(snap, {{"model", "deepseek-r1"}, {"protocol", "deepseek"}});
    ASSERT_TRUE(reasoning);
    EXPECT_EQ(reasoning->value("builtinKey").toString(), "reasoning-model");
    // An ordinary chat model must get no recommendation, which guards against patterns that are
    // too broad.
    EXPECT_FALSE(HVAIPersonaEngine::recommended(snap, {{"model", "gpt-4o"}, {"protocol", "chat"}}));
}

}  // namespace

namespace {

// A folder that cannot be created stands in for a full or broken disk.
TEST_F(PersonaStoreTest, FailedWritesChangeNothing) {
    const QString folder = QFileInfo(storePath).absolutePath();
    {
        HVAIPersonaStore store(storePath, catalogPath);
        ASSERT_FALSE(store.loadError());
        const QByteArray before = fw::Files::readFile(storePath);
        const QVariantMap snapBefore = store.snapshot();
        ASSERT_TRUE(fw::Files::removeRecursively(folder));
        // An ordinary file now has the folder's name, so nothing can be created beneath it. Unlike
        // removed permissions, this also stops a process running as root.
        ASSERT_TRUE(fw::Files::writeAtomically(folder, "not a folder"));
        fw::Error e;
        EXPECT_FALSE(store.setEnabled(true, &e));
        EXPECT_FALSE(e.isNull());
        EXPECT_FALSE(store.saveName("n", QString("b"), "append", std::nullopt));
        EXPECT_EQ(store.snapshot(), snapBefore);  // memory kept as it was
        // The refused saveName must not leave its new record in the list either.
        EXPECT_EQ(ids(store), (QStringList{kB1, kB2, kB3}));
        EXPECT_FALSE(before.isEmpty());
    }
    // The first-start write failing makes the store read-only with that error.
    HVAIPersonaStore store(storePath, catalogPath);
    ASSERT_TRUE(store.loadError());
    // The error comes from the file layer and is passed on with its own domain.
    EXPECT_EQ(store.loadError()->domain, fw::Files::kErrorDomain);
    // The built-ins were never saved, so the store does not offer them.
    EXPECT_EQ(ids(store), QStringList{});
    EXPECT_EQ(fw::Files::readFile(folder), QByteArray("not a folder"));
}

}  // namespace

TEST_F(PersonaStoreTest, HubFieldUpdatesRefuseUnknownKeysAndWrongTypes) {
    {
        HVAIPersonaStore store(storePath, catalogPath);
        const QByteArray before = fw::Files::readFile(storePath);
        // The fields of a call are accepted or refused together. In the last map hubID is valid,
        // yet it must not be stored because hubContentHash has no value.
        const QVariantMap bad[] = {
            {{"name", "renamed"}},                 // not a hub field
            {{"bogus", 1}},                        // unknown key
            {{"pinned", "yes"}},                   // wrong type
            {{"hubID", 42}},                       // wrong type
            {{"hubID", "ok"}, {"hubContentHash", QVariant()}},  // one bad field spoils the call
        };
        for (const QVariantMap& fields : bad) {
            fw::Error e;
            EXPECT_FALSE(store.updateHubFields(fields, kB1, &e)) << fields.firstKey().toStdString();
            EXPECT_EQ(e.domain, PersonaErrorDomain);
        }
        EXPECT_EQ(fw::Files::readFile(storePath), before);
        // The hub id is text even when it looks like a number: "7" is accepted, while the integer
        // 42 above is refused.
        ASSERT_TRUE(store.updateHubFields({{"hubID", "7"}, {"pinned", true}}, kB1));
    }
    // The store still opens writable and keeps what was accepted.
    HVAIPersonaStore reopened(storePath, catalogPath);
    // Loading refuses invalid records, so a bad field that reached the disk could lock the whole
    // store. Reopening and editing shows that this did not happen.
    EXPECT_FALSE(reopened.loadError());
    EXPECT_TRUE(reopened.setEnabled(true));
    bool found = false;
    for (const auto& p : reopened.personas()) {
        if (p.identifier() == kB1) {
            found = true;
            EXPECT_EQ(p.hubID(), "7");
            EXPECT_TRUE(p.pinned());
        }
    }
    // Without this check the loop would pass silently if kB1 were gone from the list.
    EXPECT_TRUE(found);
}
