/*
 * Tests how the editor records the build folders of a project and later deletes them. Each test
 * works in a temporary home, makes folders under the documents folder and sets the editor's
 * snapshot by hand before calling rememberBuildCache or cleanBuildCache. The two calls are linked
 * by a JSON record in the project root that holds an owner and a list of folder names. The
 * assertions look at that record, the disk, the stored defaults and the editor's own fields.
 */
#include "App/Editor/TessaryEditor.h"

#include "App/Build/CompilerController.h"
#include "App/Build/ObjectCache.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class BuildCacheTest : public ::testing::Test {
protected:
    // The home must point at the temporary folder before Docs() and Projects() are asked for their
    // paths.
    void SetUp() override {
        previousHome = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        docs = fwk::Docs();
        root = fwk::Projects() + "/Quiet";
        ASSERT_TRUE(QDir().mkpath(root));
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/Tweak.x", "%hook X\n%end\n"));
    }
    void TearDown() override {
        qputenv("FERNWICK_HOME", previousHome);
        fw::Defaults::resetStandardForTesting();
    }
    // Puts a file in a subfolder, so deleting the result has to be recursive. EXPECT is used
    // because the ASSERT macros cannot return from a function with a result.
    QString makeFolder(const QString& name) {
        const QString path = docs + "/" + name;
        EXPECT_TRUE(QDir().mkpath(path + "/obj"));
        EXPECT_TRUE(fw::Files::writeAtomically(path + "/obj/a.o", "o"));
        return path;
    }
    // Reads the file anew on each call; content that is not a JSON object comes back as an empty
    // map.
    QVariantMap record() const {
        return fw::JSON::read(fw::Files::readFile(root + "/.tessary-build-cache.json")).toMap();
    }
    QTemporaryDir home;
    QByteArray previousHome;
    QString docs, root;
};

TEST_F(BuildCacheTest, RecordsBuildsAndCleansOnlyTheirFolders) {
    fw::build::CompilerController engine;
    fwk::TessaryEditor editor(root);
    editor.compiler = &engine;
    EXPECT_EQ(editor.cacheOwner(), "Projects/Quiet");

    const QString snap1 = makeFolder("Snapshot-" + fw::UUID::string());
    const QString build1 = makeFolder("Build-" + fw::UUID::string());
    editor.snapshot = snap1;
    engine.lastBuild = build1;
    editor.rememberBuildCache();
    editor.rememberBuildCache();  // no duplicates
    // Only the snapshot changes here, so the third call adds one name: the list goes from snap1,
    // build1 to snap1, build1, snap2.
    const QString snap2 = makeFolder("Snapshot-" + fw::UUID::string());
    editor.snapshot = snap2;
    editor.rememberBuildCache();
    EXPECT_EQ(record().value("owner").toString(), "Projects/Quiet");
    EXPECT_EQ(record().value("items").toStringList(),
              (QStringList{QFileInfo(snap1).fileName(), QFileInfo(build1).fileName(), QFileInfo(snap2).fileName()}));

    // Entries that are not our build folders stay, whatever the record says.
    const QString keep = makeFolder("Build-not-a-uuid");
    makeFolder("Projects/Other");
    QVariantMap changed = record();
    QVariantList items = changed.value("items").toList();
    // In turn: the right prefix without a UUID, an existing folder that holds the project itself,
    // a path leaving the documents folder, and a number instead of a string.
    items << "Build-not-a-uuid" << "Projects" << "../outside" << 7 << "Build-" + fw::UUID::string();  // the last is gone already
    changed["items"] = items;
    ASSERT_TRUE(fwk::JSONWrite(changed, root + "/.tessary-build-cache.json"));
    fw::Defaults::standard().set("TessaryBuild-Quiet", QFileInfo(build1).fileName());

    // While a build is running, cleaning must refuse, say why and delete nothing.
    editor.busy = true;
    QStringList alerts;
    editor.message = [&](const QString& title, const QString& text) { alerts << title + "|" + text; };
    EXPECT_FALSE(editor.cleanBuildCache());
    EXPECT_EQ(alerts, QStringList{"构建进行中|请在当前构建完成后清理。"});
    EXPECT_TRUE(QFileInfo::exists(snap1));

    // Stored objects of earlier builds, which a clean build must not resume.
    const QString checkpoints = fw::build::FWKManualCheckpointFolder();
    ASSERT_TRUE(QDir().mkpath(checkpoints));
    ASSERT_TRUE(fw::Files::writeAtomically(checkpoints + "/k.o", "OBJECT"));

    editor.busy = false;
    EXPECT_TRUE(editor.cleanBuildCache());
    for (const QString& gone : {snap1, build1, snap2}) EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    EXPECT_FALSE(QFileInfo::exists(checkpoints + "/k.o")) << "the object checkpoints are cleared too";
    EXPECT_TRUE(QFileInfo::exists(keep));
    EXPECT_TRUE(QFileInfo::exists(docs + "/Projects/Other"));
    EXPECT_TRUE(QFileInfo::exists(root + "/Tweak.x"));
    EXPECT_FALSE(QFileInfo::exists(root + "/.tessary-build-cache.json"));
    EXPECT_FALSE(fw::Defaults::standard().object("TessaryBuild-Quiet").isValid());
    // The fields in memory must be reset with the disk, or the editor would still point at deleted
    // folders.
    EXPECT_TRUE(editor.snapshot.isEmpty());
    EXPECT_TRUE(engine.lastBuild.isEmpty());
    EXPECT_EQ(engine.importedProject, root);
    EXPECT_EQ(editor.status(), "已清理构建缓存");
}

// The record names Projects/Renamed while this project is Projects/Quiet, so its items must not be
// deleted. The editor's current snapshot goes all the same, because it is known from the field and
// not from the record.
TEST_F(BuildCacheTest, RecordOfAnotherOwnerCountsAsEmpty) {
    const QString old = makeFolder("Build-" + fw::UUID::string());
    ASSERT_TRUE(fwk::JSONWrite(QVariantMap{{"owner", "Projects/Renamed"}, {"items", QVariantList{QFileInfo(old).fileName()}}},
                               root + "/.tessary-build-cache.json"));
    fwk::TessaryEditor editor(root);
    const QString current = makeFolder("Snapshot-" + fw::UUID::string());
    editor.snapshot = current;
    EXPECT_TRUE(editor.cleanBuildCache());
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_FALSE(QFileInfo::exists(current));

    editor.snapshot = makeFolder("Snapshot-" + fw::UUID::string());
    editor.rememberBuildCache();
    // The new list starts afresh: the name from the other owner's record is not carried over.
    EXPECT_EQ(record().value("items").toStringList(), QStringList{QFileInfo(editor.snapshot).fileName()});
}

}  // namespace
