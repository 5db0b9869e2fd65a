/*
 * Tests for stored settings, notifications and progress counts, using real files in temporary
 * folders where a file is needed. Several Defaults tests write through one instance and open a
 * second on the same path, so what they read back comes from the file and not from memory. Store
 * changes are also followed through NotificationCenter, whose own tests cover filtering, removal
 * during a post and delivery on the main queue. The Progress test advances one counter from
 * several threads, then cancels it.
 */
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Progress.h"
#include "tests/support/FolderPermissions.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace fw;

namespace {
// A file that cannot be opened gives empty bytes, so a missing file shows up as a failed
// comparison in the caller.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

TEST(Defaults, TypesSurviveARestartAndStayApart) {
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/Library/Preferences/test.json";
    {
        // This instance is destroyed before the file is opened again below, so the later checks
        // can only see what was written to disk.
        Defaults d(file);
        ASSERT_TRUE(d.set("flag", true));
        ASSERT_TRUE(d.set("one", 1));
        ASSERT_TRUE(d.set("ratio", 0.5));
        ASSERT_TRUE(d.set("name", QStringLiteral("构建")));
        ASSERT_TRUE(d.set("list", QStringList{"a", "b"}));
        ASSERT_TRUE(d.set("mixed", QVariantList{"a", 1}));
        ASSERT_TRUE(d.set("dict", QVariantMap{{"k", QVariantList{}}}));
        // Stored first and then removed, so the check after reopening shows that the removal
        // reached the file as well.
        ASSERT_TRUE(d.set("gone", 5));
        ASSERT_TRUE(d.remove("gone"));
    }
    // The file is the JSON of the stored values, private to the user.
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(file).constData(), &st), 0);
    // st_mode also holds the file type; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(JSON::read(fileBytes(file)).toMap().value("flag").typeId(), QMetaType::Bool);

    Defaults d(file);
    EXPECT_EQ(d.object("flag").typeId(), QMetaType::Bool);
    // The value was set as an int but is a LongLong once read back from the file.
    EXPECT_EQ(d.object("one").typeId(), QMetaType::LongLong);
    EXPECT_FALSE(d.hasStoredValue("gone"));
    struct Case { const char* key; QString string; bool boolean; qint64 integer; double real; };
    // Each row gives one stored value as seen through the four getters. For example 0.5 is true as
    // a boolean but truncates to 0 as an integer, while a list and a missing key both give the
    // empty or zero result.
    const Case cases[] = {
        {"flag", "1", true, 1, 1.0},      {"one", "1", true, 1, 1.0},     {"ratio", "0.5", true, 0, 0.5},
        {"name", "构建", false, 0, 0.0},  {"list", "", false, 0, 0.0},    {"missing", "", false, 0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d.string(c.key), c.string) << c.key;
        EXPECT_EQ(d.boolean(c.key), c.boolean) << c.key;
        EXPECT_EQ(d.integer(c.key), c.integer) << c.key;
        EXPECT_EQ(d.real(c.key), c.real) << c.key;
    }
    EXPECT_EQ(d.stringArray("list"), (QStringList{"a", "b"}));
    EXPECT_TRUE(d.stringArray("mixed").isEmpty());  // not all strings
    EXPECT_EQ(d.array("mixed").size(), 2);
    EXPECT_EQ(d.dictionary("dict").value("k").typeId(), QMetaType::QVariantList);
    EXPECT_TRUE(d.dictionary("name").isEmpty());
}

TEST(Defaults, StringsConvertLikeNSUserDefaults) {
    QTemporaryDir tmp;
    Defaults d(tmp.path() + "/d.json");
    struct Case { QString stored; bool boolean; qint64 integer; double real; };
    // A leading number counts and the rest is dropped, so "12abc" gives 12; leading space is
    // skipped, so " 2.5" gives 2 and 2.5. "YES" and "true" are true yet have no digits, so their
    // numbers are 0.
    const Case cases[] = {
        {"YES", true, 0, 0},   {"true", true, 0, 0}, {"no", false, 0, 0},
        {"12abc", true, 12, 12}, {" 2.5", true, 2, 2.5}, {"0", false, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(d.set("k", c.stored));
        EXPECT_EQ(d.boolean("k"), c.boolean) << c.stored.toStdString();
        EXPECT_EQ(d.integer("k"), c.integer) << c.stored.toStdString();
        EXPECT_EQ(d.real("k"), c.real) << c.stored.toStdString();
    }
}

TEST(Defaults, RegisteredDefaultsShowButAreNotStored) {
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/d.json";
    Defaults d(file);
    d.registerDefaults({{"TessaryDeploymentTarget", "15.0"}, {"TessaryFont", 14}, {"TessaryTheme", 1}});
    EXPECT_EQ(d.string("TessaryDeploymentTarget"), "15.0");
    EXPECT_EQ(d.integer("TessaryFont"), 14);
    ASSERT_TRUE(d.set("TessaryTheme", 2));
    // The merged view holds both layers, with the stored value winning: the theme is 2 although 1
    // is registered, and the font still shows its registered 14. The persistent domain below lists
    // the stored key alone.
    const QVariantMap all = d.dictionaryRepresentation();
    EXPECT_EQ(all.value("TessaryFont").toLongLong(), 14);
    EXPECT_EQ(all.value("TessaryTheme").toLongLong(), 2);
    EXPECT_EQ(d.persistentDomain().keys(), QStringList{"TessaryTheme"});
    ASSERT_TRUE(d.remove("TessaryTheme"));
    EXPECT_EQ(d.integer("TessaryTheme"), 1);  // back to the registered value
    EXPECT_FALSE(JSON::read(fileBytes(file)).toMap().contains("TessaryFont"));
}

TEST(Defaults, RefusedValuesAndFailedWritesChangeNothing) {
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/d.json";
    Defaults d(file);
    ASSERT_TRUE(d.set("k", "v"));
    const QByteArray before = fileBytes(file);
    Error e;
    // Neither raw bytes nor NaN has a JSON form, so both are refused and the earlier "v" must
    // remain.
    EXPECT_FALSE(d.set("k", QByteArray("raw"), &e));
    EXPECT_FALSE(d.set("k", std::nan(""), &e));
    EXPECT_TRUE(e);
    EXPECT_EQ(d.string("k"), "v");
    // A file that cannot be written: the value in memory stays the old one.
    ASSERT_EQ(chmod(QFile::encodeName(tmp.path()).constData(), 0500), 0);
    // Both start as true, so only a call that reports failure can turn them false.
    bool wrote = true, removed = true;
    {
        testsupport::FolderPermissionsHold hold;
        wrote = d.set("k", "new", &e);
        removed = d.remove("k");
    }
    // Write permission has to return before the temporary folder can delete its contents.
    chmod(QFile::encodeName(tmp.path()).constData(), 0700);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(e.code, EACCES);
    EXPECT_FALSE(removed);
    EXPECT_EQ(d.string("k"), "v");
    EXPECT_EQ(fileBytes(file), before);
    // A fresh instance reads the file itself, which shows that disk and memory still agree.
    EXPECT_EQ(Defaults(file).string("k"), "v");
}

TEST(Defaults, UnreadableFileIsMovedAsideNotOverwritten) {
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/d.json";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A cut-off JSON object, which cannot be parsed.
        f.write("{\"half\": ");
    }
    Defaults d(file);
    EXPECT_TRUE(d.persistentDomain().isEmpty());
    ASSERT_TRUE(d.set("k", 1));
    EXPECT_EQ(fileBytes(file + ".corrupt"), "{\"half\": ");
}

TEST(Defaults, ChangesAreNotifiedAndThreadSafe) {
    QTemporaryDir tmp;
    Defaults d(tmp.path() + "/d.json");
    // Atomic because PostingThread delivery runs the callback on the writing threads.
    std::atomic<int> notes{0};
    ScopedObserver obs(NotificationCenter::defaultCenter(),
                       NotificationCenter::defaultCenter().addObserver(
                           Defaults::kDidChangeNotification, QVariant::fromValue<void*>(&d),
                           NotificationCenter::Delivery::PostingThread, [&](const Notification&) { ++notes; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) d.set(QStringLiteral("t%1.%2").arg(t).arg(i), i);
        });
    for (auto& t : threads) t.join();
    // Four threads write ten keys each, and no two share a key, so 40 changes give 40 notes and 40
    // stored entries.
    EXPECT_EQ(notes.load(), 40);
    EXPECT_EQ(d.persistentDomain().size(), 40);
    EXPECT_EQ(Defaults(d.filePath()).persistentDomain().size(), 40);
    // Another store's changes are not ours.
    Defaults other(tmp.path() + "/other.json");
    other.set("x", 1);
    EXPECT_EQ(notes.load(), 40);
}

TEST(Defaults, StandardLivesInTheContainer) {
    QTemporaryDir home;
    // The old value is kept to be put back at the end. The variable is set before the reset, so
    // that the next call to standard() works out its path from the new home.
    const QByteArray old = qgetenv("FERNWICK_HOME");
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    Defaults::resetStandardForTesting();
    ASSERT_TRUE(Defaults::standard().set("LumbraRemotePort", 8787));
    EXPECT_EQ(Defaults::standard().filePath(), home.path() + "/Library/Preferences/" + Defaults::kStandardFileName);
    EXPECT_EQ(Defaults(Defaults::standard().filePath()).integer("LumbraRemotePort"), 8787);
    if (old.isEmpty()) qunsetenv("FERNWICK_HOME");
    else qputenv("FERNWICK_HOME", old);
}

TEST(NotificationCenter, FiltersDeliversAndRemoves) {
    NotificationCenter c;
    std::vector<QString> seen;
    // An empty name and an invalid object act as wildcards, so this observer sees posts of
    // different names and objects.
    const ObserverToken all = c.addObserver("", QVariant(), NotificationCenter::Delivery::PostingThread,
                                            [&](const Notification& n) { seen.push_back("all:" + n.name); });
    const ObserverToken byObject =
        c.addObserver("Lumbra.ZIV.StatusChanged", QStringLiteral("session-1"), NotificationCenter::Delivery::PostingThread,
                      [&](const Notification& n) { seen.push_back("s1:" + n.userInfo.value("state").toString()); });
    // Only the wildcard observer matches session-2. The session-1 post reaches both in the order
    // they were added, which gives the three entries expected below.
    c.post("Lumbra.ZIV.StatusChanged", QStringLiteral("session-2"), {{"state", "x"}});
    c.post("Lumbra.ZIV.StatusChanged", QStringLiteral("session-1"), {{"state", "running"}});
    c.removeObserver(all);
    c.post("Other");
    c.removeObserver(byObject);
    c.removeObserver(12345);  // unknown: ignored
    c.post("Lumbra.ZIV.StatusChanged", QStringLiteral("session-1"));
    EXPECT_EQ(seen, (std::vector<QString>{"all:Lumbra.ZIV.StatusChanged", "all:Lumbra.ZIV.StatusChanged", "s1:running"}));

    // An observer removed by an earlier observer of the same post is skipped.
    int second = 0;
    // Captured by reference, because the second token does not exist yet when the first callback
    // is created.
    ObserverToken t2 = 0;
    c.addObserver("N", [&](const Notification&) { c.removeObserver(t2); });
    t2 = c.addObserver("N", [&](const Notification&) { ++second; });
    c.post("N");
    EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, MainDeliveryFromAnotherThread) {
    // With no application there is no event loop to empty the main queue, so the test decides when
    // that happens by draining it.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    NotificationCenter c;
    std::atomic<int> onMain{0}, onPoster{0};
    c.addObserver("N", QVariant(), NotificationCenter::Delivery::Main, [&](const Notification&) {
        if (IsMainThread()) ++onMain;
    });
    c.addObserver("N", QVariant(), NotificationCenter::Delivery::PostingThread, [&](const Notification&) {
        if (!IsMainThread()) ++onPoster;
    });
    std::thread([&] { c.post("N"); }).join();
    EXPECT_EQ(onPoster.load(), 1);
    EXPECT_EQ(onMain.load(), 0);  // queued on the main queue
    drainMainQueue();
    EXPECT_EQ(onMain.load(), 1);
    c.post("N");  // posting on main delivers at once
    EXPECT_EQ(onMain.load(), 2);
}

TEST(Progress, CountsUserInfoAndCancellation) {
    // Four threads advance 25 times each, so 100 of 200 units are done and the fraction is 0.5.
    auto p = Progress::make(200);
    int changes = 0;
    const quint64 obs = p->addObserver([&](const Progress&) { ++changes; });
    EXPECT_EQ(p->fractionCompleted(), 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) p->advance();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(p->completedUnitCount(), 100);
    EXPECT_DOUBLE_EQ(p->fractionCompleted(), 0.5);
    EXPECT_FALSE(p->isFinished());
    p->setUserInfoObject("扫描文件", "LBBackupStage");
    p->setUserInfoObject(42, "LBBackupScannedFiles");
    EXPECT_EQ(p->userInfo().size(), 2);
    // An invalid QVariant removes the key instead of storing an empty value.
    p->setUserInfoObject(QVariant(), "LBBackupScannedFiles");
    EXPECT_FALSE(p->userInfo().contains("LBBackupScannedFiles"));
    p->removeObserver(obs);
    // 100 advances plus three user info changes: two values set and one removed.
    EXPECT_EQ(changes, 103);

    int handlerRuns = 0;
    p->setCancellationHandler([&] { ++handlerRuns; });
    // The second cancel, from this thread, must not run the handler again.
    std::thread([&] { p->cancel(); }).join();
    p->cancel();
    EXPECT_TRUE(p->isCancelled());
    EXPECT_EQ(handlerRuns, 1);
    p->setCancellationHandler([&] { ++handlerRuns; });  // already cancelled: runs at once
    EXPECT_EQ(handlerRuns, 2);

    // No total was given, so the fraction stays 0 however many units are completed.
    Progress indeterminate;
    indeterminate.setCompletedUnitCount(5);
    EXPECT_TRUE(indeterminate.isIndeterminate());
    EXPECT_EQ(indeterminate.fractionCompleted(), 0.0);
}
