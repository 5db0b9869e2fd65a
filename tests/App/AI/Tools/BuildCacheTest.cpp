// The build records an agent may list and clean: only those the project's
// own ownership file names, only real folders directly in Documents.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIBuildCache.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "ToolboxTestSupport.h"

using namespace hvai;

// Runs the listing and cleaning of build records against real folders in a fresh home. Build()
// lays out one record folder in Documents and rewrites the project's ownership file, while folders
// that do not belong to the project are made by hand beside it. The first test removes whole
// records by ID, the second removes just the intermediate files of one session. Refusals come as
// codes of one error domain: 1 for an empty ID list, 2 for IDs that are not the project's, 4 for
// an empty session ID.
class BuildCacheTest : public FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        docs_ = homePath() + "/Documents";
        root_ = docs_ + "/Demo";
        QDir().mkpath(root_);
    }
    // A record made with finished set to false lacks report.json and counts as still running in
    // the session test. The ownership file is rewritten with the whole of ids_ on each call, so
    // earlier records stay owned.
    QString Build(const QString& session, bool finished = true) {
        const QString id = "Build-" + fw::UUID::string();
        const QString folder = docs_ + "/" + id;
        WriteFile(folder + "/Demo.dylib", "dylib");
        WriteFile(folder + "/demo.deb", "deb");
        WriteFile(folder + "/source-1.o", "obj");
        WriteFile(folder + "/source-1.c", "c");
        WriteFile(folder + "/logos-Tweak.mm", "mm");
        WriteFile(folder + "/logos-Tweak.x", "x");
        if (finished) WriteFile(folder + "/report.json", "{}");
        // The session is named inside the record folder; this is what tells a record of s1 from
        // one of s2, as the other files are alike.
        HVAIWriteJSON(QVariantMap{{"sessionID", session}, {"projectKey", "Demo"}}, folder + "/.tessary-cache-owner.json");
        ids_ << id;
        HVAIWriteJSON(QVariantMap{{"owner", "Demo"}, {"items", QVariant(ids_).toList()}}, root_ + "/.tessary-build-cache.json");
        return id;
    }
    QString docs_, root_;
    QStringList ids_;
};

TEST_F(BuildCacheTest, ListAndCleanOnlyOwnedRecords) {
    const QString a = Build("s1"), b = Build("s1");
    const QVariantList builds = HVAIProjectBuilds(root_, docs_);
    ASSERT_EQ(builds.size(), 2);
    // Either record may come first, since both hold the same files. The object, source and report
    // files do not count as artifacts.
    QStringList artifacts = fw::Strings(builds[0].toMap().value("artifacts"));
    artifacts.sort();
    EXPECT_EQ(artifacts, (QStringList{"Demo.dylib", "demo.deb"}));

    const QString foreign = "Build-" + fw::UUID::string();
    QDir().mkpath(docs_ + "/" + foreign);
    // The link has a well-formed record name and leads to an owned folder, yet it must not add an
    // entry: one record remains at the end.
    QFile::link(docs_ + "/" + a, docs_ + "/Build-" + fw::UUID::string());
    fw::Error e;
    // The last list mixes the owned b with a foreign ID. It must be refused as a whole, so b is
    // still on disk below.
    for (const QVariantList& ids : {QVariantList{foreign}, QVariantList{"Build-123"}, QVariantList{b, foreign}}) {
        EXPECT_FALSE(HVAICleanProjectBuilds(root_, docs_, ids, &e));
        EXPECT_TRUE(e.is(kBuildCacheErrorDomain, 2));
    }
    EXPECT_TRUE(QFile::exists(docs_ + "/" + b));
    EXPECT_FALSE(HVAICleanProjectBuilds(root_, docs_, {}, &e));
    EXPECT_TRUE(e.is(kBuildCacheErrorDomain, 1));
    // The same ID given twice is cleaned and counted once.
    const auto cleaned = HVAICleanProjectBuilds(root_, docs_, {b, b}, &e);
    ASSERT_TRUE(cleaned) << e.describe().toStdString();
    EXPECT_EQ(fw::Int(*cleaned, "count"), 1);
    EXPECT_EQ(fw::Arr(*cleaned, "remainingBuilds").size(), 1);
    EXPECT_FALSE(QFile::exists(docs_ + "/" + b));
    EXPECT_TRUE(QFile::exists(docs_ + "/" + foreign));
}

TEST_F(BuildCacheTest, SessionCleanKeepsOutputs) {
    const QString mine = Build("s1"), running = Build("s1", false), other = Build("s2");
    const QString caches = homePath() + "/Library/Caches";
    const auto checkpoint = HVAISessionCheckpointDirectory(caches, root_, "s1");
    ASSERT_TRUE(checkpoint);
    // The folder name is the SHA-256 of a compact JSON array of project root and session, with
    // each slash escaped. For the root /h/Demo the hashed text is ["\/h\/Demo","s1"], so any
    // change in the JSON spelling would lead to another folder.
    EXPECT_EQ(*checkpoint, caches + "/LumbraSessionBuildCheckpoints/" +
                               fw::Sha256Hex(QByteArray("[\"" + root_.toUtf8().replace("/", "\\/") + "\",\"s1\"]")));
    EXPECT_NE(*checkpoint, *HVAISessionCheckpointDirectory(caches, root_ + "2", "s1"));
    WriteFile(*checkpoint + "/cache.o", "x");
    fw::Error e;
    const auto result = HVAICleanSessionBuildCache(root_, docs_, "s1", caches, &e);
    ASSERT_TRUE(result) << e.describe().toStdString();
    QStringList removed = fw::Strings(result->value("removed"));
    EXPECT_EQ(removed.size(), 3);  // the checkpoint folder, source-1.o, logos-Tweak.mm
    EXPECT_FALSE(QFile::exists(*checkpoint));
    EXPECT_FALSE(QFile::exists(docs_ + "/" + mine + "/source-1.o"));
    EXPECT_TRUE(QFile::exists(docs_ + "/" + mine + "/source-1.c"));
    EXPECT_TRUE(QFile::exists(docs_ + "/" + mine + "/logos-Tweak.x"));
    EXPECT_TRUE(QFile::exists(docs_ + "/" + mine + "/Demo.dylib"));
    // Same session as the cleaned record, but without report.json, so its object file has to
    // survive.
    EXPECT_TRUE(QFile::exists(docs_ + "/" + running + "/source-1.o"));
    // This record is finished but belongs to s2, so cleaning s1 leaves it alone.
    EXPECT_TRUE(QFile::exists(docs_ + "/" + other + "/source-1.o"));
    EXPECT_TRUE(fw::Flag(*result, "artifactsPreserved"));
    EXPECT_FALSE(HVAICleanSessionBuildCache(root_, docs_, "", caches, &e));
    EXPECT_TRUE(e.is(kBuildCacheErrorDomain, 4));
}
