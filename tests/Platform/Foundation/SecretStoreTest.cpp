/*
 * Holds three secret stores (files, memory, system keyring) to one contract of Keychain status
 * codes, then tests what is special to each. The parameterised test runs one script of steps
 * against a fresh store from each backend. The file tests cover permissions, damaged files and
 * parallel writers, and the memory tests cover injected failures. The last tests share
 * process-wide state: the standard store and the environment variables that select it. They
 * therefore set the variables first and call setStandard(nullptr) before asking for a newly chosen
 * store.
 */
#include "Platform/Foundation/SecretStore.h"

#include "tests/support/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

using namespace fw;

namespace {

// Uses lstat, so a symbolic link is judged by itself and not by its target. Only the permission
// bits are kept, and -1 marks a failed call, which can never equal a real mode such as 0700.
int modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
}

// Two services let the tests store the same account name twice and show that the entries do not
// touch each other.
const QString kService = QStringLiteral("com.brantlow.holvane.ai.connection.v1");
const QString kOther = QStringLiteral("com.brantlow.holvane.git");

// One row of the parameterised suite: the name becomes the test's suffix, and make builds a new
// store on a directory that the memory backend ignores.
struct Backend {
    const char* name;
    std::function<std::unique_ptr<SecretStore>(const QString& dir)> make;
};

// The directory belongs to the fixture and so outlives the store, which is a local of the test
// body.
class SecretStoreStatuses : public ::testing::TestWithParam<Backend> {
protected:
    QTemporaryDir dir;
};

}  // namespace

TEST_P(SecretStoreStatuses, BehaveLikeTheKeychain) {
    auto store = GetParam().make(dir.filePath("Keychains"));
    // The length is given because the bytes include a NUL: 3 + 1 + 6 + 1 = 11. Without it the
    // array would end after "sk-" and the binary round trip would go untested.
    const QByteArray secret("sk-\0secret\xff", 11);
    QByteArray data;

    struct Step { const char* what; std::function<int()> op; int status; };
    // Order matters, as each step relies on what the earlier ones left. The first four need an
    // empty service, "add duplicate" needs the "a" just added, and the second "set" must find "b"
    // to take the update path.
    const Step steps[] = {
        {"copy missing", [&] { return store->copy(kService, "a", &data); }, errSecItemNotFound},
        {"items of empty service", [&] { return store->items(kService, nullptr); }, errSecItemNotFound},
        {"update missing", [&] { return store->update(kService, "a", "x"); }, errSecItemNotFound},
        {"remove missing", [&] { return store->remove(kService, "a"); }, errSecItemNotFound},
        {"add", [&] { return store->add(kService, "a", secret, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly); }, errSecSuccess},
        {"add duplicate", [&] { return store->add(kService, "a", "other"); }, errSecDuplicateItem},
        {"add same account, other service", [&] { return store->add(kOther, "a", "git"); }, errSecSuccess},
        {"add empty account", [&] { return store->add(kService, "", "empty"); }, errSecSuccess},
        {"set adds", [&] { return store->set(kService, "b", "bee"); }, errSecSuccess},
        {"set updates", [&] { return store->set(kService, "b", "bee2"); }, errSecSuccess},
        {"remove", [&] { return store->remove(kService, ""); }, errSecSuccess},
        {"remove again", [&] { return store->remove(kService, ""); }, errSecItemNotFound},
    };
    for (const auto& s : steps) EXPECT_EQ(s.op(), s.status) << s.what;

    ASSERT_EQ(store->copy(kService, "a", &data), errSecSuccess);
    EXPECT_EQ(data, secret);  // binary bytes survive, the duplicate add changed nothing
    ASSERT_EQ(store->copy(kOther, "a", &data), errSecSuccess);
    EXPECT_EQ(data, "git");

    QList<SecretItem> items;
    ASSERT_EQ(store->items(kService, &items), errSecSuccess);
    // Accounts "a" and "b" remain: the empty account was removed again, and the "a" of the other
    // service must not be listed here.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].account, "a");
    EXPECT_EQ(items[0].service, kService);
    EXPECT_EQ(items[0].accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    EXPECT_GT(items[0].created, 0);
    EXPECT_EQ(items[1].account, "b");
    EXPECT_EQ(items[1].data, "bee2");

    // An update without a class keeps the item's; one with a class sets it.
    ASSERT_EQ(store->update(kService, "a", "new"), errSecSuccess);
    ASSERT_EQ(store->items(kService, &items), errSecSuccess);
    EXPECT_EQ(items[0].accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(items[0].data, "new");

    // Keys by tag are apart from passwords of the same name.
    const QByteArray tag = "com.brantlow.lumbra.remote.tls";
    EXPECT_EQ(store->copyKey(tag, &data), errSecItemNotFound);
    EXPECT_EQ(store->addKey(tag, "key-bytes", kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), errSecSuccess);
    EXPECT_EQ(store->addKey(tag, "other"), errSecDuplicateItem);
    ASSERT_EQ(store->copyKey(tag, &data), errSecSuccess);
    EXPECT_EQ(data, "key-bytes");
    // The key still exists at this point, so not-found shows that a password lookup does not reach
    // keys, even with the tag as its account.
    EXPECT_EQ(store->copy(kService, QString::fromLatin1(tag), &data), errSecItemNotFound);
    EXPECT_EQ(store->removeKey(tag), errSecSuccess);
    EXPECT_EQ(store->removeKey(tag), errSecItemNotFound);

    // Starts at a value other than errSecSuccess, so the check below passes only if string()
    // really writes the status.
    int status = 1;
    EXPECT_EQ(store->string(kService, "b", &status), "bee2");
    EXPECT_EQ(status, errSecSuccess);
    EXPECT_EQ(store->set(kService, "u", "配对码"), errSecSuccess);
    EXPECT_EQ(store->string(kService, "u"), "配对码");
    // Storing takes any bytes; only string() needs UTF-8. These two bytes are therefore accepted
    // here and refused with errSecDecode when read as text.
    EXPECT_EQ(store->set(kService, "bad", "\xff\xfe"), errSecSuccess);
    EXPECT_TRUE(store->string(kService, "bad", &status).isEmpty());
    EXPECT_EQ(status, errSecDecode);
    // The text is empty for an undecodable item and for a missing one alike, so callers must look
    // at the status to tell them apart.
    EXPECT_TRUE(store->string(kService, "none", &status).isEmpty());
    EXPECT_EQ(status, errSecItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SecretStoreStatuses,
    ::testing::Values(
        Backend{"file", [](const QString& d) { return std::unique_ptr<SecretStore>(new FileSecretStore(d)); }},
        Backend{"memory", [](const QString&) { return std::unique_ptr<SecretStore>(new MemorySecretStore); }},
        // Each run's own container keeps it apart from earlier runs' items.
        Backend{"keyring",
                [](const QString& d) {
                    // An empty string means the keyring started; otherwise it holds the reason.
                    // EXPECT is used because a fatal ASSERT cannot stand in a function that
                    // returns a value.
                    const std::string why = fwtest::StartPrivateKeyring();
                    EXPECT_EQ(why, "");
                    return std::unique_ptr<SecretStore>(new KeyringSecretStore(d));
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileSecretStore, PrivateFilesThatPersistAndNeverNameTheSecret) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("Library/Keychains");
    {
        // The store goes out of scope before the checks, so what follows sees only what reached
        // the disk.
        FileSecretStore store(folder);
        ASSERT_EQ(store.set(kService, "conn-1", "sk-live-123"), errSecSuccess);
        ASSERT_EQ(store.set(kOther, "github", "ghp_token"), errSecSuccess);
    }
    EXPECT_EQ(modeOf(folder), 0700);
    const QString file = FileSecretStore(folder).fileFor(kService);
    EXPECT_EQ(modeOf(file), 0600);
    // Hidden files are listed too, so a leftover temporary file would also be caught. Both service
    // names contain "holvane", so a file named after its service in plain text would fail.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_FALSE(name.contains("sk-live")) << name.toStdString();
        EXPECT_FALSE(name.contains("holvane")) << name.toStdString();
    }

    // A new instance (a later launch) reads the same items.
    FileSecretStore again(folder);
    QByteArray data;
    ASSERT_EQ(again.copy(kService, "conn-1", &data), errSecSuccess);
    EXPECT_EQ(data, "sk-live-123");

    // A folder left laxer by something else is tightened on the next write.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ASSERT_EQ(again.set(kService, "conn-2", "x"), errSecSuccess);
    EXPECT_EQ(modeOf(folder), 0700);

    // Removing a service's last item removes its file; other services stay.
    ASSERT_EQ(again.remove(kService, "conn-1"), errSecSuccess);
    ASSERT_EQ(again.remove(kService, "conn-2"), errSecSuccess);
    // The path was taken while the file existed, so this tells a deleted file from one rewritten
    // with an empty item list.
    EXPECT_FALSE(QFileInfo::exists(file));
    ASSERT_EQ(again.copy(kOther, "github", &data), errSecSuccess);
}

TEST(FileSecretStore, UnreadableFileIsNotAvailableAndNeverOverwritten) {
    QTemporaryDir dir;
    FileSecretStore store(dir.filePath("Keychains"));
    ASSERT_EQ(store.set(kService, "a", "one"), errSecSuccess);
    const QString file = store.fileFor(kService);
    // Valid JSON with the right service name, but the account is a number. It passes the outer
    // checks and must be refused at the item itself.
    const QByteArray corrupt = "{\"service\":\"" + kService.toUtf8() + "\",\"items\":[{\"account\":1}]}";
    // The cases go one level deeper each time: the bytes do not parse, then they parse but name
    // another service, then only an item is wrong.
    struct { const char* name; QByteArray bytes; } cases[] = {
        {"not JSON", "garbage"},
        {"wrong service", "{\"service\":\"other\",\"items\":[]}"},
        {"malformed item", corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        QByteArray data;
        // Not-available, and not not-found, keeps damage from looking like an empty service. A
        // caller that saw not-found could take the secret for lost and add a new one.
        EXPECT_EQ(store.copy(kService, "a", &data), errSecNotAvailable);
        EXPECT_EQ(store.items(kService, nullptr), errSecNotAvailable);
        // Writing has to read the existing items first, so it must fail as well; starting from an
        // empty list would wipe out the file.
        EXPECT_EQ(store.set(kService, "b", "two"), errSecNotAvailable);
        EXPECT_EQ(store.remove(kService, "a"), errSecNotAvailable);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.bytes);  // what was there is kept for recovery
    }
    // Other services are unaffected.
    EXPECT_EQ(store.set(kOther, "a", "fine"), errSecSuccess);
}

// Shows how a planned failure works: it is set per operation, replaces the real call, and lasts
// for one call, a given number of calls, or until cleared when the count is -1.
TEST(MemorySecretStore, InjectedFaults) {
    MemorySecretStore store;
    using Op = MemorySecretStore::Op;
    store.failNext(Op::Add, errSecInteractionNotAllowed);
    EXPECT_EQ(store.add(kService, "a", "x"), errSecInteractionNotAllowed);
    EXPECT_EQ(store.add(kService, "a", "x"), errSecSuccess);  // one-shot

    store.failNext(Op::Copy, errSecNotAvailable, -1);  // until cleared
    QByteArray data;
    EXPECT_EQ(store.copy(kService, "a", &data), errSecNotAvailable);
    EXPECT_EQ(store.copy(kService, "a", &data), errSecNotAvailable);
    store.clearFaults();
    EXPECT_EQ(store.copy(kService, "a", &data), errSecSuccess);
    // Calls are counted even when a fault answers them: two failed copies and one real one make 3.
    // In the same way one failed add and one real add make 2.
    EXPECT_EQ(store.calls(Op::Copy), 3);
    EXPECT_EQ(store.calls(Op::Add), 2);

    // A failing update inside set() is reported, not papered over by an add.
    store.failNext(Op::Update, errSecNotAvailable);
    EXPECT_EQ(store.set(kService, "a", "y"), errSecNotAvailable);
    // Still 2, so set() stopped at the failed update and did not go on to add. The copy below
    // confirms that the old value "x" is intact.
    EXPECT_EQ(store.calls(Op::Add), 2);
    ASSERT_EQ(store.copy(kService, "a", &data), errSecSuccess);
    EXPECT_EQ(data, "x");

    // With a count of 2 the first two removals return the given status unchanged, and the third
    // reaches the item, which is still there to remove.
    store.failNext(Op::Remove, -25244, 2);
    EXPECT_EQ(store.remove(kService, "a"), -25244);
    EXPECT_EQ(store.remove(kService, "a"), -25244);
    EXPECT_EQ(store.remove(kService, "a"), errSecSuccess);
}

TEST(SecretStore, StandardStoreIsReplaceableAndDefaultsUnderTheContainer) {
    QTemporaryDir home;
    qputenv("FERNWICK_SECRET_STORE", "file");  // whatever keyring the machine has
    // A null array means the variable was not set, which differs from set but empty. The end of
    // the test uses this to either unset it or put the old value back.
    const QByteArray old = qgetenv("FERNWICK_HOME");
    qputenv("FERNWICK_HOME", QFile::encodeName(home.path()));

    auto memory = std::make_shared<MemorySecretStore>();
    SecretStore::setStandard(memory);
    // Compares addresses: the store handed in must be used itself, not copied or wrapped.
    EXPECT_EQ(&SecretStore::standard(), memory.get());
    ASSERT_EQ(SecretStore::standard().set(kService, "a", "mem"), errSecSuccess);
    EXPECT_EQ(memory->string(kService, "a"), "mem");

    // Null drops the replacement, so the next standard() call builds a store from the environment
    // set above. Both variables must be in place by now.
    SecretStore::setStandard(nullptr);
    ASSERT_EQ(SecretStore::standard().set(kService, "a", "file"), errSecSuccess);
    const QString folder = home.path() + "/Library/Keychains";
    EXPECT_EQ(modeOf(folder), 0700);
    // A separate store opened on the expected folder finds the value, which proves where the
    // standard store wrote it.
    EXPECT_EQ(FileSecretStore(folder).string(kService, "a"), "file");

    if (old.isNull()) qunsetenv("FERNWICK_HOME");
    else qputenv("FERNWICK_HOME", old);
}

// All items of a service share one file, so each set() reads, changes and rewrites the whole of
// it. If two writers overlapped without exclusion, the later write would drop the other's item.
TEST(FileSecretStore, ConcurrentWritersLoseNothing) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("Keychains");
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
        // The lambda takes copies of the folder and the index, because w changes while the threads
        // are starting.
        writers.emplace_back([folder, w] {
            FileSecretStore store(folder);  // separate instances, one folder
            for (int i = 0; i < 25; ++i)
                EXPECT_EQ(store.set(kService, QStringLiteral("w%1-%2").arg(w).arg(i), QByteArray::number(i)),
                          errSecSuccess);
        });
    }
    // All writers must finish before the count is taken, and a std::thread destroyed while still
    // joinable ends the program.
    for (auto& t : writers) t.join();
    QList<SecretItem> items;
    ASSERT_EQ(FileSecretStore(folder).items(kService, &items), errSecSuccess);
    // Each of the 6 threads writes 25 accounts, from "w0-0" to "w5-24". None repeats, so exactly
    // 150 items must remain and a lost update shows as a smaller number.
    EXPECT_EQ(items.size(), 6 * 25);
}

namespace {

// Every file under `root` whose bytes contain `needle`.
QStringList filesContaining(const QString& root, const QByteArray& needle) {
    QStringList hits;
    // Hidden and System bring in dot files and special entries that a default listing leaves out,
    // where a stray copy could otherwise go unnoticed.
    const QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QString path = root + QLatin1Char('/') + name;
        const QFileInfo info(path);
        // Links are skipped before the directory test because isDir() follows them. Following one
        // could lead out of the root or round in a circle.
        if (info.isSymLink()) continue;
        if (info.isDir()) {
            hits += filesContaining(path, needle);
            continue;
        }
        QFile f(path);
        // A file that cannot be opened counts as no match.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) hits << path;
    }
    return hits;
}

}  // namespace

TEST(KeyringSecretStore, ContainersAreApartAndSecretsNeverLandInTheirFiles) {
    ASSERT_EQ(fwtest::StartPrivateKeyring(), "");
    ASSERT_TRUE(KeyringSecretStore::available());
    QTemporaryDir a, b;
    // Both stores talk to the same keyring; only the container path given here tells their items
    // apart.
    KeyringSecretStore first(a.path()), second(b.path());
    const QByteArray canary = "canary-sk-7f3e1d0c9b8a";
    ASSERT_EQ(first.set(kService, "key", canary), errSecSuccess);
    // Same service and account, yet not found, because the item belongs to the other container.
    // Passing null asks for the status only.
    EXPECT_EQ(second.copy(kService, "key", nullptr), errSecItemNotFound);
    EXPECT_EQ(second.items(kService, nullptr), errSecItemNotFound);
    QByteArray data;
    // A new store on the same path finds the item, so the separation depends on the path and not
    // on the instance.
    ASSERT_EQ(KeyringSecretStore(a.path()).copy(kService, "key", &data), errSecSuccess);
    EXPECT_EQ(data, canary);
    EXPECT_TRUE(filesContaining(a.path(), canary).isEmpty());
    // The encoded form is searched as well, since a plain search would miss a secret written as
    // base64.
    EXPECT_TRUE(filesContaining(a.path(), canary.toBase64()).isEmpty());
}

// Follows a move between backends: secrets are put in files, the standard store is chosen anew
// with a keyring running, and the files must then be empty of everything readable.
TEST(KeyringSecretStore, FileSecretsMoveIntoTheKeyringWhenOneAnswers) {
    ASSERT_EQ(fwtest::StartPrivateKeyring(), "");
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", QFile::encodeName(home.path()));
    // With no backend forced, the choice depends on whether a keyring answers.
    qunsetenv("FERNWICK_SECRET_STORE");
    const QString folder = home.path() + "/Library/Keychains";
    FileSecretStore files(folder);
    const QByteArray canary = "canary-git-token-41c2";
    ASSERT_EQ(files.add(kService, "openai", "sk-old-file", kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly),
              errSecSuccess);
    ASSERT_EQ(files.add(kOther, "github", canary), errSecSuccess);
    ASSERT_EQ(files.add(kService, "stale", "from-file"), errSecSuccess);
    // The keyring already holds a newer copy of one item: it is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(KeyringSecretStore(home.path()).add(kService, "stale", "from-keyring"), errSecSuccess);
    // An unreadable file stays where it is, untouched.
    QFile junk(folder + "/junk.json");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("{not json");
    junk.close();

    // Drops any store chosen by an earlier test, so that the next use selects a backend for this
    // home directory.
    SecretStore::setStandard(nullptr);
    EXPECT_EQ(SecretStore::standardBackend(), "keyring");
    SecretStore& store = SecretStore::standard();
    EXPECT_EQ(store.string(kService, "openai"), "sk-old-file");
    EXPECT_EQ(store.string(kOther, "github"), QString::fromLatin1(canary));
    // Had the move simply overwritten existing items, this would read "from-file".
    EXPECT_EQ(store.string(kService, "stale"), "from-keyring");
    QList<SecretItem> items;
    ASSERT_EQ(store.items(kService, &items), errSecSuccess);
    // "openai" and "stale" are here, while "github" belongs to the other service. The conflict
    // over "stale" must not leave two entries.
    EXPECT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].account, "openai");
    // The access class has to travel with the secret, not fall back to a default.
    EXPECT_EQ(items[0].accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

    int unreadable = 0;
    // The same file store now lists nothing, so moved items have left the files. The one file it
    // could not read is counted, not silently passed over.
    EXPECT_TRUE(files.allItems(&unreadable).isEmpty());
    EXPECT_EQ(unreadable, 1);
    EXPECT_TRUE(QFile::exists(folder + "/junk.json"));
    // Searches the whole home directory, so a backup or temporary copy left by the move would be
    // found too.
    EXPECT_TRUE(filesContaining(home.path(), canary).isEmpty());
    EXPECT_TRUE(filesContaining(home.path(), canary.toBase64()).isEmpty());
    qunsetenv("FERNWICK_HOME");
}
