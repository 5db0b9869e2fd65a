/*
 * Drives the compile cache from input fingerprint to trimming, using a small project in a
 * temporary folder. A fingerprint and the compiler arguments give a key; a save stores the object
 * under it with a .sha256 file and a record of the files the compile read, and a restore succeeds
 * only while those still match. Two build folders play two builds of one project, so arguments
 * that differ only by folder must find the same entry. The bundle is located through an
 * environment variable that the fixture sets and puts back.
 */
#include "App/Build/ObjectCache.h"

#include "BuildTestSupport.h"

#include <QDateTime>
#include <QFileInfo>

using namespace fw::build;
using namespace buildtest;

namespace {

// The project tree has one file of each kind the fingerprint must tell apart: a source, a hidden
// file, a hidden folder, a nested .git and the top-level .git.
class ObjectCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        savedBundle = qgetenv("FERNWICK_BUNDLE");
        // The variable belongs to the whole process, hence the saved value. Nothing is written
        // into the bundle here, so a test can add its plist files as changes.
        qputenv("FERNWICK_BUNDLE", (tmp.path() + "/bundle").toUtf8());
        root = tmp.path() + "/proj";
        writeFile(root + "/Tweak.x", "%hook X\n%end\n");
        writeFile(root + "/.gitignore", "*.o\n");
        writeFile(root + "/.github/ci.yml", "ci");
        writeFile(root + "/sub/.git/HEAD", "ref");
        writeFile(root + "/.git/HEAD", "top");
    }
    void TearDown() override { qputenv("FERNWICK_BUNDLE", savedBundle); }
    QByteArray savedBundle;
    // A failed fingerprint becomes an empty string, so tests look for 64 characters to know they
    // hold a real one.
    QString fp(const QVariantMap& options = {{"a", 1}}) { return HVAIBuildInputFingerprint(root, options).value_or(""); }
    QTemporaryDir tmp;
    QString root;
};

}  // namespace

TEST_F(ObjectCache, FingerprintCoversEveryInputButTheTopLevelGit) {
    const QString base = fp();
    // Without this, two failed fingerprints would compare equal and the next checks would pass for
    // nothing.
    ASSERT_EQ(base.size(), 64);
    EXPECT_EQ(fp(), base);
    writeFile(root + "/.git/HEAD", "changed");
    EXPECT_EQ(fp(), base) << "top-level .git is not an input";
    struct Case { const char* what; std::function<void()> change; };
    const Case cases[] = {
        {"source byte", [&] { writeFile(root + "/Tweak.x", "%hook Y\n%end\n"); }},
        {".gitignore", [&] { writeFile(root + "/.gitignore", "*.a\n"); }},
        {".github", [&] { writeFile(root + "/.github/ci.yml", "cj"); }},
        {"nested .git", [&] { writeFile(root + "/sub/.git/HEAD", "rel"); }},
        {"sdk manifest", [&] { writeFile(tmp.path() + "/bundle/SDKResource.plist", "<plist/>"); }},
        {"app build", [&] { writeFile(tmp.path() + "/bundle/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>7</string></dict></plist>"); }},
    };
    // Changes pile up from row to row, so each result is compared with the one before it and not
    // with the base.
    QString previous = base;
    for (const Case& c : cases) {
        c.change();
        QString now = fp();
        EXPECT_EQ(now.size(), 64) << c.what;
        EXPECT_NE(now, previous) << c.what;
        previous = now;
    }
    EXPECT_NE(fp({{"a", 2}}), previous) << "options";
    // A symbolic link in the tree gives no fingerprint at all, instead of one that follows or
    // ignores it.
    QFile::link(root + "/Tweak.x", root + "/link.x");
    EXPECT_FALSE(HVAIBuildInputFingerprint(root, {}).has_value());
    // Reads the Info.plist written by the last row above, so that row has to run first.
    EXPECT_EQ(AppBuildNumber(), "7");
}

// The snapshot and build folders are passed beside the arguments so that their paths can be left
// out of the key; the two lists differ in nothing else.
TEST_F(ObjectCache, KeysIgnoreSnapshotAndBuildFolders) {
    const QStringList a = {"clang", "-cc1", "/snap1/Tweak.m", "-o", "/docs/Build-1/source-000.o"};
    const QStringList b = {"clang", "-cc1", "/snap2/Tweak.m", "-o", "/docs/Build-2/source-000.o"};
    EXPECT_EQ(Key("f", a, "/snap1", "/docs/Build-1"), Key("f", b, "/snap2", "/docs/Build-2"));
    EXPECT_NE(Key("f", a, "/snap1", "/docs/Build-1"), Key("g", a, "/snap1", "/docs/Build-1"));
    // Joined with a space, both lists read "a b c", so the key has to keep the argument
    // boundaries.
    EXPECT_NE(Key("f", {"a b", "c"}, "", ""), Key("f", {"a", "b c"}, "", ""));
    // No fingerprint means no key, so projects whose inputs could not be read never share an
    // entry.
    EXPECT_FALSE(Key("", a, "/snap1", "/docs/Build-1").has_value());
}

// Saves from one build folder and restores into another. Each refused restore names a target file
// that does not exist yet, except where the existing object is the point.
TEST_F(ObjectCache, RestoresOnlyVerifiedObjects) {
    const QString cache = tmp.path() + "/cache";
    const QString build1 = tmp.path() + "/Build-1", build2 = tmp.path() + "/Build-2";
    const QStringList args = {"clang", "-cc1", root + "/Tweak.x", "-o", build1 + "/source-000.o"};
    const QStringList args2 = {"clang", "-cc1", root + "/Tweak.x", "-o", build2 + "/source-000.o"};
    writeFile(build1 + "/source-000.o", "OBJECT-1");
    const QString f = fp();
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args, root, build1, build2 + "/x.o", cache));
    HVAIBuildSaveObject(f, args, root, build1, build1 + "/source-000.o", cache, {root + "/Tweak.x"});
    QDir().mkpath(build2);
    EXPECT_TRUE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/source-000.o", cache));
    EXPECT_EQ(readFile(build2 + "/source-000.o"), "OBJECT-1");
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/source-000.o", cache))
        << "never copies over an existing object";
    // One more argument changes the key, so this is a plain miss.
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2 + QStringList{"-O2"}, root, build2, build2 + "/y.o", cache));
    EXPECT_FALSE(HVAIBuildRestoreObject("", args2, root, build2, build2 + "/z.o", cache));

    // A damaged entry forces a compile, and the fresh object does not replace it.
    const QString key = *Key(f, args, root, build1);
    // Only the object is overwritten; its .sha256 file still describes OBJECT-1, and that mismatch
    // is what refuses it.
    writeFile(cache + "/" + key + ".o", "TAMPERED");
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/w.o", cache));
    writeFile(build1 + "/source-000.o", "OBJECT-2");
    HVAIBuildSaveObject(f, args, root, build1, build1 + "/source-000.o", cache, {root + "/Tweak.x"});
    EXPECT_EQ(readFile(cache + "/" + key + ".o"), "TAMPERED");
    // An empty digest must count as a mismatch, not as nothing to check.
    writeFile(cache + "/" + key + ".sha256", "");
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/v.o", cache));
}

// An object is current only while every file its compile read is: a header
// outside the project (the bundle's, the SDK's) edited since forces a compile,
// and the new object then takes the entry's place.
TEST_F(ObjectCache, RestoresOnlyWhileEveryFileTheCompileReadIsUnchanged) {
    const QString cache = tmp.path() + "/cache";
    const QString build1 = tmp.path() + "/Build-1", build2 = tmp.path() + "/Build-2";
    const QString outside = tmp.path() + "/bundle/Include/substrate.h";
    writeFile(outside, "// v1\n");
    // One input from each place: the project, the build folder and a folder outside both.
    const QStringList deps = {root + "/Tweak.x", build1 + "/logos-000.m", outside};
    writeFile(build1 + "/logos-000.m", "generated");
    writeFile(build2 + "/logos-000.m", "generated");
    writeFile(build1 + "/source-000.o", "OBJECT-1");
    const QStringList args = {"clang", "-cc1", build1 + "/logos-000.m", "-o", build1 + "/source-000.o"};
    const QStringList args2 = {"clang", "-cc1", build2 + "/logos-000.m", "-o", build2 + "/source-000.o"};
    const QString f = fp();
    // With an empty input list the object can't be shown to be current, so it is not restored. It
    // doesn't block the complete save that follows either.
    HVAIBuildSaveObject(f, args, root, build1, build1 + "/source-000.o", cache, {});
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/a.o", cache)) << "saved without its inputs";
    HVAIBuildSaveObject(f, args, root, build1, build1 + "/source-000.o", cache, deps);
    QStringList restored;
    EXPECT_TRUE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/b.o", cache, &restored));
    // Inputs come back in terms of the restoring build: the file recorded under Build-1 is
    // reported under Build-2.
    EXPECT_EQ(restored, (QStringList{root + "/Tweak.x", build2 + "/logos-000.m", outside}));

    // Fingerprint and arguments stay the same, so the key does too, and only the recorded inputs
    // can reveal this edit.
    writeFile(outside, "#error changed\n");
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/c.o", cache));
    writeFile(build1 + "/source-000.o", "OBJECT-2");
    HVAIBuildSaveObject(f, args, root, build1, build1 + "/source-000.o", cache, deps);
    EXPECT_TRUE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/d.o", cache));
    EXPECT_EQ(readFile(build2 + "/d.o"), "OBJECT-2");
    // The copy in Build-1 is unchanged, so the refusal shows that the restoring build's own
    // generated file is compared.
    writeFile(build2 + "/logos-000.m", "generated differently");
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args2, root, build2, build2 + "/e.o", cache));
    QFile::remove(outside);
    // Goes back to Build-1, whose generated file still matches, which leaves the missing header as
    // the only reason to refuse.
    EXPECT_FALSE(HVAIBuildRestoreObject(f, args, root, build1, build1 + "/f.o", cache)) << "an input gone";

    ASSERT_TRUE(FWKClearCheckpoints(cache));
    EXPECT_FALSE(QFileInfo::exists(cache));
}

TEST_F(ObjectCache, ReadsTheCompilersDependencyList) {
    writeFile(tmp.path() + "/a.d", "/b/source-000.o: /p/Tweak.m /p/My\\ Headers/x.h \\\n"
                                   "  /sdk/usr/include/stdio.h /p/cost$$.h \\\r\n /p/Tweak.m\n");
    EXPECT_EQ(FWKReadDependencyFile(tmp.path() + "/a.d"),
              (QStringList{"/p/Tweak.m", "/p/My Headers/x.h", "/sdk/usr/include/stdio.h", "/p/cost$.h"}));
    EXPECT_FALSE(FWKReadDependencyFile(tmp.path() + "/missing.d").has_value());
    writeFile(tmp.path() + "/b.d", "no target here");
    EXPECT_FALSE(FWKReadDependencyFile(tmp.path() + "/b.d").has_value());
}

// Two limits apply, 512 objects and 256 MiB, and each half of the test exceeds only one of them.
TEST_F(ObjectCache, TrimRemovesOldestObjectsFirst) {
    // Modification times rise by one second per index from a day ago, so k0000 is the oldest and
    // the names follow the age. A failed ASSERT in here leaves only the lambda.
    auto fill = [&](const QString& folder, int count, qint64 size) {
        QDir().mkpath(folder);
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int i = 0; i < count; ++i) {
            const QString name = folder + QStringLiteral("/k%1").arg(i, 4, 10, QChar('0'));
            QFile o(name + ".o");
            ASSERT_TRUE(o.open(QIODevice::WriteOnly));
            ASSERT_TRUE(o.resize(size));  // sparse: no real disk use
            o.setFileTime(start.addSecs(i), QFileDevice::FileModificationTime);
            o.close();
            writeFile(name + ".sha256", "d");
        }
    };
    const QString many = tmp.path() + "/many";
    // One object over the count limit, at about half a MiB in total, so just k0000 and its digest
    // have to go.
    fill(many, 513, 1024);
    TrimCache(many);
    EXPECT_FALSE(QFileInfo::exists(many + "/k0000.o"));
    EXPECT_FALSE(QFileInfo::exists(many + "/k0000.sha256"));
    EXPECT_TRUE(QFileInfo::exists(many + "/k0001.o"));
    EXPECT_EQ(QDir(many).entryList({"*.o"}).size(), 512);

    const QString big = tmp.path() + "/big";
    // Each object has 786432 bytes. 341 of them take 268173312 bytes and fit, 342 would take
    // 268959744 and don't, so the 59 oldest are removed.
    const qint64 each = 300LL * 1024 * 1024 / 400;  // 300 MiB in 400 objects
    fill(big, 400, each);
    TrimCache(big);
    const qsizetype left = QDir(big).entryList({"*.o"}).size();
    EXPECT_LE(left * each, 268435456);
    EXPECT_GT((left + 1) * each, 268435456) << "stops as soon as the total is under the limit";
    EXPECT_TRUE(QFileInfo::exists(big + "/k0399.o"));
}
