/*
 * Checks how a backup password is remembered and how a backup made on one device is brought back
 * on another. A restore has two steps: scheduling stages the inspected tree under the home folder
 * and writes pending.json, and applying, which stands for the next launch, puts the staged data in
 * place or rolls everything back. The tests switch devices by pointing FERNWICK_HOME at another
 * folder and then resetting the standard defaults, in that order. Both devices share one secret
 * store, so secrets have to be cleared by hand.
 */
#include "App/Backup/LBBackupRestore.h"
#include "BackupFixture.h"

#include <QDirIterator>

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kSessions = "Library/Application Support/HolvaneAI/Sessions";
const QString kConnections = "com.brantlow.holvane.ai.connection.v1";
}  // namespace

// Saving replaces instead of adding: after two saves the store holds one item with the newer text,
// and the non-ASCII password reads back unchanged.
TEST(BackupPassword, RemembersOneItemAndForgetsIt) {
    auto store = std::make_shared<fw::MemorySecretStore>();
    fw::SecretStore::setStandard(store);
    EXPECT_EQ(LBBackupRememberedPassword(), "");
    EXPECT_TRUE(LBBackupSavePassword(""));  // nothing stored: still fine
    ASSERT_TRUE(LBBackupSavePassword("first"));
    ASSERT_TRUE(LBBackupSavePassword(QStringLiteral("第二个 pässword")));
    EXPECT_EQ(LBBackupRememberedPassword(), QStringLiteral("第二个 pässword"));
    QList<fw::SecretItem> items;
    ASSERT_EQ(store->items("com.brantlow.lumbra.backup.password.v1", &items), fw::errSecSuccess);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].accessible, fw::kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    // An item exists by now, so the armed Update failure is what the next save meets. The store's
    // own status comes back as the error code under the backup's domain.
    store->failNext(fw::MemorySecretStore::Op::Update, fw::errSecInteractionNotAllowed);
    fw::Error error;
    EXPECT_FALSE(LBBackupSavePassword("third", &error));
    EXPECT_EQ(error.domain, "Lumbra.Backup.Keychain");
    EXPECT_EQ(error.code, fw::errSecInteractionNotAllowed);
    ASSERT_TRUE(LBBackupSavePassword(""));
    EXPECT_EQ(LBBackupRememberedPassword(), "");
    fw::SecretStore::setStandard(nullptr);
}

TEST(BackupPassword, TheFileStoreIsNoKeychainAndRemembersNothing) {
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    qputenv("FERNWICK_SECRET_STORE", "file");
    // Dropping the installed store makes the next lookup choose a backend from the environment, so
    // both variables have to be set first.
    fw::SecretStore::setStandard(nullptr);
    ASSERT_EQ(fw::SecretStore::standardBackend(), "file");
    EXPECT_FALSE(LBBackupCanRememberPassword());
    // An item an earlier version left there is dropped, never read back.
    ASSERT_EQ(fw::SecretStore::standard().add("com.brantlow.lumbra.backup.password.v1", "default", "old-secret"), fw::errSecSuccess);
    // The old item was planted through the store itself, past the save function. Reading must
    // answer empty and also delete it, or the file scan below would find its text.
    EXPECT_EQ(LBBackupRememberedPassword(), "");
    fw::Error error;
    EXPECT_FALSE(LBBackupSavePassword("typed once", &error));
    EXPECT_TRUE(error.message.contains("未检测到系统钥匙串")) << error.message.toStdString();
    EXPECT_TRUE(LBBackupSavePassword(""));
    // Nothing under the data folder holds the password in the clear.
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QByteArray bytes = Read(path);
        EXPECT_FALSE(bytes.contains("typed once") || bytes.contains("old-secret")) << path.toStdString();
    }
    qunsetenv("FERNWICK_SECRET_STORE");
    qunsetenv("FERNWICK_HOME");
    fw::SecretStore::setStandard(nullptr);
}

class RestoreTest : public BackupFixture {
protected:
    // Makes a backup in another home folder (the old device) and inspects it.
    QVariantMap backupFromOtherDevice() {
        const QString old = dir.filePath("old");
        // Built from the parent because old does not exist yet, and canonicalPath() answers an
        // empty string for a missing folder. The canonical form matters where the temporary folder
        // is reached through a link.
        const QString canonicalOld = QDir(dir.path()).canonicalPath() + "/old";
        // Four shapes of path: a file below the old home, the home itself, a sibling that only
        // shares the prefix (older/y), and a path used as a key. Only the first is expected to
        // change on restore.
        Write(old + "/" + kSessions + "/s1.json",
              fw::JSON::write(QVariantMap{{"attachment", canonicalOld + "/Documents/x.png"},
                                          {"same", canonicalOld},
                                          {"sibling", canonicalOld + "er/y"},
                                          {canonicalOld + "/key", "k"}}));
        Write(old + "/" + kSessions + "/s2.json", "{\"n\":2}");
        // The variable has to change before the reset, so that the defaults set below belong to
        // the old device's home and not to this one's.
        qputenv("FERNWICK_HOME", old.toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::Defaults::standard().set("HVAI.Connections.v1", QVariantList{QVariantMap{{"id", "c1"}}});
        fw::Defaults::standard().set("TessaryFont", 18);
        secrets->add(kConnections, "c1", "sk-old");
        fw::Error error;
        const auto created = LBBackupCreate(old, {"chats", "providers", "settings"}, "pw", true, {}, &error);
        EXPECT_TRUE(created) << error.describe().toStdString();
        // The helper returns a value, so it cannot use ASSERT, which needs a void function. A
        // failed create therefore passes an empty path on instead of dereferencing an empty
        // optional.
        const auto inspected = LBBackupInspect(created ? created->value("url").toUrl().toLocalFile() : QString(), "pw", {}, &error);
        EXPECT_TRUE(inspected) << error.describe().toStdString();
        // Back on this device, with its own state.
        qputenv("FERNWICK_HOME", home.toUtf8());
        fw::Defaults::resetStandardForTesting();
        // Otherwise the old device's secret would still be in the shared store, and a restore that
        // skipped secrets would pass unnoticed.
        secrets->remove(kConnections, "c1");
        return inspected.value_or(QVariantMap());
    }
    // Working folder of a restore: pending.json while one is scheduled, last-restore.json after a
    // success, and the stage folders.
    QString area() const { return home + "/Library/Application Support/LumbraRestore"; }
    QString canonicalHome() const { return QFileInfo(home).canonicalFilePath(); }
};

TEST_F(RestoreTest, NothingPendingIsSuccess) {
    fw::Error error;
    EXPECT_TRUE(backup::LBBackupApplyPending(home, &error));
    EXPECT_TRUE(error.isNull());
    EXPECT_FALSE(QFileInfo::exists(area()));
}

TEST_F(RestoreTest, AppliesTheChosenCategoriesAndMovesPathsToThisHome) {
    const QVariantMap inspection = backupFromOtherDevice();
    // s2.json exists on both sides and must be replaced; mine.json exists only here and must
    // survive. The font is 12 here and 18 in the backup, which shows whether a category that was
    // not chosen leaks in.
    file(kSessions + "/s2.json", "{\"n\":\"live\"}");
    file(kSessions + "/mine.json", "{\"keep\":true}");
    fw::Defaults::standard().set("TessaryFont", 12);
    fw::Error error;
    ASSERT_TRUE(LBBackupSchedule(home, inspection, {"chats", "providers"}, &error)) << error.describe().toStdString();
    // Only one restore may wait at a time, so a second schedule for this home is refused although
    // its category is valid.
    EXPECT_FALSE(LBBackupSchedule(home, inspection, {"chats"}, &error));
    EXPECT_EQ(error.message, "已有待恢复任务，请重启完成后再操作。");
    // This other home has nothing waiting, so the call gets past that check and fails on the
    // category: the backup holds chats, providers and settings, not mcp.
    EXPECT_FALSE(LBBackupSchedule(home + "x", inspection, {"mcp"}, &error));
    EXPECT_EQ(error.message, "该分类不在备份中。");

    ASSERT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();
    const QVariantMap s1 = fw::JSON::read(Read(home + "/" + kSessions + "/s1.json")).toMap();
    const QString oldHome = QDir(dir.path()).canonicalPath() + "/old";
    EXPECT_EQ(fw::Str(s1, "attachment"), canonicalHome() + "/Documents/x.png");
    // A path is moved only if a slash follows the old home. The bare home has none and older/y
    // goes on with other letters, so both stay as they were; keys are left alone too.
    EXPECT_EQ(fw::Str(s1, "same"), oldHome);
    EXPECT_EQ(fw::Str(s1, "sibling"), oldHome + "er/y");
    EXPECT_TRUE(s1.contains(oldHome + "/key"));
    EXPECT_EQ(Read(home + "/" + kSessions + "/s2.json"), "{\"n\":2}");
    EXPECT_EQ(Read(home + "/" + kSessions + "/mine.json"), "{\"keep\":true}");
    // Providers came back with their secret; settings were not chosen.
    EXPECT_EQ(fw::Defaults::standard().array("HVAI.Connections.v1").size(), 1);
    EXPECT_EQ(fw::Defaults::standard().object("TessaryFont").toInt(), 12);
    QByteArray secret;
    ASSERT_EQ(secrets->copy(kConnections, "c1", &secret), fw::errSecSuccess);
    EXPECT_EQ(secret, "sk-old");
    QList<fw::SecretItem> items;
    secrets->items(kConnections, &items);
    // Connection secrets get a looser class than the remembered password: readable after the first
    // unlock, yet still bound to this device.
    EXPECT_EQ(items.value(0).accessible, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

    EXPECT_FALSE(QFileInfo::exists(area() + "/pending.json"));
    const QVariantMap last = fw::JSON::read(Read(area() + "/last-restore.json")).toMap();
    EXPECT_TRUE(Read(fw::Str(last, "rollback") + "/" + kSessions + "/s2.json").contains("live"));
    // The rollback folder sits inside the stage. After a success the staged copies and the
    // decrypted secrets are gone, while the journal and the replaced files remain.
    const QString stage = QFileInfo(fw::Str(last, "rollback")).path();
    EXPECT_FALSE(QFileInfo::exists(stage + "/" + kSessions + "/s1.json"));
    EXPECT_FALSE(QFileInfo::exists(stage + "/secrets.json"));
    EXPECT_TRUE(QFileInfo::exists(stage + "/journal.json"));
}

// A failure among the secrets has to undo the files and preferences as well, since a half-finished
// restore would pair the backup's connections with this device's keys.
TEST_F(RestoreTest, AKeychainFailureRollsEverythingBackAndTheNextLaunchRetries) {
    const QVariantMap inspection = backupFromOtherDevice();
    file(kSessions + "/s2.json", "{\"n\":\"live\"}");
    fw::Defaults::standard().set("HVAI.Connections.v1", QVariantList{"live connections"});
    ASSERT_EQ(secrets->add(kConnections, "c1", "sk-live"), fw::errSecSuccess);
    fw::Error error;
    ASSERT_TRUE(LBBackupSchedule(home, inspection, {"chats", "providers"}, &error));

    secrets->failNext(fw::MemorySecretStore::Op::Update, fw::errSecInteractionNotAllowed);
    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    EXPECT_EQ(error.message, "密钥恢复失败，原数据已保留。");
    EXPECT_EQ(Read(home + "/" + kSessions + "/s2.json"), "{\"n\":\"live\"}");     // put back
    EXPECT_FALSE(QFileInfo::exists(home + "/" + kSessions + "/s1.json"));        // created, then removed
    EXPECT_EQ(fw::Defaults::standard().array("HVAI.Connections.v1"), QVariantList{"live connections"});
    QByteArray secret;
    secrets->copy(kConnections, "c1", &secret);
    EXPECT_EQ(secret, "sk-live");
    EXPECT_TRUE(QFileInfo::exists(area() + "/pending.json"));

    // The next launch reuses the journal and succeeds.
    ASSERT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();
    EXPECT_EQ(Read(home + "/" + kSessions + "/s2.json"), "{\"n\":2}");
    secrets->copy(kConnections, "c1", &secret);
    EXPECT_EQ(secret, "sk-old");
}

TEST_F(RestoreTest, PreferencesThatCannotBeStoredRollTheRestoreBack) {
    const QVariantMap inspection = backupFromOtherDevice();
    file(kSessions + "/s2.json", "{\"n\":\"live\"}");
    fw::Defaults::standard().set("HVAI.Connections.v1", QVariantList{"live connections"});
    fw::Error error;
    ASSERT_TRUE(LBBackupSchedule(home, inspection, {"chats", "providers"}, &error)) << error.describe().toStdString();
    // The defaults file can no longer be replaced: a folder stands at its name.
    const QString defaultsFile = fw::Defaults::standard().filePath();
    ASSERT_TRUE(QFile::remove(defaultsFile));
    // Writing below that name turns it into a folder with content, and a file cannot be renamed
    // over a folder.
    Write(defaultsFile + "/blocker", "x");

    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    EXPECT_FALSE(error.isNull());
    EXPECT_EQ(Read(home + "/" + kSessions + "/s2.json"), "{\"n\":\"live\"}");  // put back
    EXPECT_FALSE(QFileInfo::exists(home + "/" + kSessions + "/s1.json"));
    EXPECT_TRUE(QFileInfo::exists(area() + "/pending.json"));  // tried again at the next launch
    EXPECT_FALSE(QFileInfo::exists(area() + "/last-restore.json"));

    ASSERT_TRUE(QDir(defaultsFile).removeRecursively());
    ASSERT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();
    // A fresh object reads the file from disk, which proves the value was stored and not just held
    // by the standard instance.
    fw::Defaults stored(defaultsFile);
    EXPECT_EQ(stored.array("HVAI.Connections.v1").size(), 1);
    EXPECT_EQ(Read(home + "/" + kSessions + "/s2.json"), "{\"n\":2}");
}

// The inspection result names its tree by path, so the folder can vanish between inspecting and
// scheduling.
TEST_F(RestoreTest, ASchedulingWhoseInspectedTreeIsGoneFails) {
    const QVariantMap inspection = backupFromOtherDevice();
    const QString tree = fw::Str(inspection, "tree");
    ASSERT_TRUE(QDir(QFileInfo(tree).path()).removeRecursively());
    fw::Error error;
    EXPECT_FALSE(LBBackupSchedule(home, inspection, {"chats"}, &error));
    EXPECT_FALSE(error.isNull());
    // A failed schedule must leave no pending.json, or the next apply would act on an incomplete
    // stage.
    EXPECT_FALSE(QFileInfo::exists(area() + "/pending.json"));
    EXPECT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();  // nothing scheduled
}

// Each refused apply has to leave the schedule, the stage and the live data as they were. That is
// what lets one schedule go through all four bad cases and still succeed at the end.
TEST_F(RestoreTest, UnsafeSchedulesChangeNothing) {
    const QVariantMap inspection = backupFromOtherDevice();
    fw::Error error;
    ASSERT_TRUE(LBBackupSchedule(home, inspection, {"chats"}, &error));
    const QString pending = area() + "/pending.json";
    const QByteArray original = Read(pending);

    // A sessions folder that is a link to somewhere else.
    const QString elsewhere = dir.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    // Only the parent is created, because symlink() fails if something already stands at the
    // link's name.
    QDir().mkpath(home + "/Library/Application Support/HolvaneAI");
    ASSERT_EQ(symlink(elsewhere.toUtf8().constData(), (home + "/" + kSessions).toUtf8().constData()), 0);
    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    EXPECT_EQ(error.message, "目标包含链接，未恢复数据。");
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    unlink((home + "/" + kSessions).toUtf8().constData());

    // A folder where the backup holds a file.
    QDir().mkpath(home + "/" + kSessions + "/s1.json");
    // The backup's s1.json meets a folder of that name. Replacing it could delete a whole tree, so
    // the restore stops instead.
    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    EXPECT_EQ(error.message, "恢复目标不是普通文件。");
    QDir(home + "/" + kSessions + "/s1.json").removeRecursively();

    // The stage is a name inside the working folder, and ../x would climb out of it.
    Write(pending, R"({"stage":"../x","categories":["chats"]})");
    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    EXPECT_EQ(error.message, "恢复路径不合法。");
    Write(pending, "not json");
    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    EXPECT_EQ(error.message, "恢复安排已损坏，未修改数据。");
    Write(pending, original);
    ASSERT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();
}

// A grant ties a folder below Documents to its file and device numbers, which differ between
// devices. Restoring has to write the numbers of the local folder, or leave the grant out when
// that folder does not exist.
TEST_F(RestoreTest, GrantsAreRestoredForThisDevicesFoldersOrSkipped) {
    const QString old = dir.filePath("old-grants");
    const QByteArray grant =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>documentsRelative</key><string>%1</string>"
        "<key>fileNumber</key><integer>1</integer><key>deviceNumber</key><integer>2</integer>"
        "<key>birthTime</key><integer>3</integer></dict></plist>";
    const QString grants = old + "/Library/Application Support/HolvaneAI/DirectoryGrants/";
    Write(old + QStringLiteral("/Documents/接收文件/r/a.ipa"), "ipa");
    Write(grants + "kept.plist", QByteArray(grant).replace("%1", QStringLiteral("接收文件/r").toUtf8()));
    Write(grants + "gone.plist", QByteArray(grant).replace("%1", QStringLiteral("构建产物/none").toUtf8()));
    Write(old + QStringLiteral("/Documents/构建产物/none/x"), "x");
    qputenv("FERNWICK_HOME", old.toUtf8());
    fw::Defaults::resetStandardForTesting();
    fw::Error error;
    const auto created = LBBackupCreate(old, {"files"}, "", false, {}, &error);
    ASSERT_TRUE(created) << error.describe().toStdString();
    auto inspected = LBBackupInspect(created->value("url").toUrl().toLocalFile(), "", {}, &error);
    ASSERT_TRUE(inspected) << error.describe().toStdString();
    qputenv("FERNWICK_HOME", home.toUtf8());
    fw::Defaults::resetStandardForTesting();
    // The second grant's folder is not part of the restore on this device.
    const QString tree = inspected->value("tree").toString();
    QVariantMap manifest = inspected->value("manifest").toMap();
    QVariantList files;
    for (const QVariant& f : manifest["files"].toList())
        if (!fw::Str(f.toMap(), "path").contains(QStringLiteral("构建产物/none/x"))) files << f;
    // The manifest lives in two places, the returned map and the tree's manifest.json. Both get
    // the shorter list so that they agree when the backup is scheduled.
    manifest["files"] = files;
    (*inspected)["manifest"] = manifest;
    Write(tree + "/manifest.json", fw::JSON::write(manifest));

    ASSERT_TRUE(LBBackupSchedule(home, *inspected, {"files"}, &error)) << error.describe().toStdString();
    ASSERT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();
    const QString restored = home + "/Library/Application Support/HolvaneAI/DirectoryGrants/";
    fw::Files::WalkEntry folder;
    ASSERT_TRUE(fw::Files::attributesOfItem(home + QStringLiteral("/Documents/接收文件/r"), &folder));
    const QVariantMap kept = fw::PlistReadFile(restored + "kept.plist").toMap();
    EXPECT_EQ(kept["fileNumber"].toULongLong(), folder.inode);
    EXPECT_EQ(kept["deviceNumber"].toULongLong(), folder.device);
    // The creation time is this device's folder's, not the source's.
    const auto born = fw::Files::birthTime(home + QStringLiteral("/Documents/接收文件/r"));
    // Some file systems report no creation time. The key then has to be absent instead of keeping
    // the source's 3.
    EXPECT_EQ(kept.contains("birthTime"), born.has_value());
    if (born) EXPECT_EQ(kept["birthTime"].toLongLong(), *born);
    EXPECT_FALSE(QFileInfo::exists(restored + "gone.plist"));
    EXPECT_TRUE(QDir(restored).entryList({"*.restore-*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(RestoreTest, RestoredFilesKeepTheirPermissionBits) {
    const QString script = file("Documents/Projects/Demo/make.sh", "#!/bin/sh\necho built\n");
    const QString notes = file("Documents/Projects/Demo/notes.txt", "shared\n");
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(notes).constData(), 0644), 0);
    fw::Error error;
    const auto created = LBBackupCreate(home, {"projects"}, "", false, {}, &error);
    ASSERT_TRUE(created) << error.describe().toStdString();
    const auto inspected = LBBackupInspect(created->value("url").toUrl().toLocalFile(), "", {}, &error);
    ASSERT_TRUE(inspected) << error.describe().toStdString();
    // The live copies changed meanwhile, and lost their modes.
    QFile::remove(script);
    Write(notes, "changed\n");
    ASSERT_EQ(::chmod(QFile::encodeName(notes).constData(), 0600), 0);
    ASSERT_TRUE(LBBackupSchedule(home, *inspected, {"projects"}, &error)) << error.describe().toStdString();
    ASSERT_TRUE(backup::LBBackupApplyPending(home, &error)) << error.describe().toStdString();
    EXPECT_EQ(Read(script), "#!/bin/sh\necho built\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(script).constData(), &st), 0);
    // The mask drops the file type bits. The live script was deleted, so 0755 can only have come
    // from the backup.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(notes).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Read(notes), "shared\n");
    // The rollback copy of the replaced file kept its mode too.
    const QVariantMap last = fw::JSON::read(Read(area() + "/last-restore.json")).toMap();
    ASSERT_EQ(::stat(QFile::encodeName(fw::Str(last, "rollback") + "/Documents/Projects/Demo/notes.txt").constData(), &st), 0);
    // 0600 is the live mode just before the restore, so the rollback copy can bring back the old
    // file with its old access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QDir(QFileInfo(inspected->value("tree").toString()).path()).removeRecursively();
}

// A restore that keeps failing would otherwise be retried at each launch, with its decrypted
// secrets left on disk in the meantime.
TEST_F(RestoreTest, AFailingRestoreCanBeGivenUpWithItsDecryptedStage) {
    const QVariantMap inspection = backupFromOtherDevice();
    fw::Error error;
    ASSERT_TRUE(LBBackupSchedule(home, inspection, {"chats", "providers"}, &error)) << error.describe().toStdString();
    const QString stage = area() + "/" + fw::Str(fw::JSON::read(Read(area() + "/pending.json")).toMap(), "stage");
    ASSERT_TRUE(QFileInfo::exists(stage + "/secrets.json"));
    // No c1 item is stored on this device, yet the Update failure still stops the apply: an update
    // is tried whether or not the secret exists.
    secrets->failNext(fw::MemorySecretStore::Op::Update, fw::errSecInteractionNotAllowed);
    EXPECT_FALSE(backup::LBBackupApplyPending(home, &error));
    ASSERT_TRUE(QFileInfo::exists(area() + "/pending.json"));  // it would be tried again
    ASSERT_TRUE(LBBackupCancelPending(home, &error)) << error.describe().toStdString();
    EXPECT_FALSE(QFileInfo::exists(area() + "/pending.json"));
    EXPECT_FALSE(QFileInfo::exists(stage));
    EXPECT_TRUE(backup::LBBackupApplyPending(home, &error));  // nothing pending any more
    // A second cancel succeeds too, so a caller need not check for a schedule first.
    EXPECT_TRUE(LBBackupCancelPending(home, &error));         // and nothing to give up
}

