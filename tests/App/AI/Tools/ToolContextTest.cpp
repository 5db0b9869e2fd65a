// The tool context of a round and the references a tool may use, computed
// from the files in place.
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "ToolboxTestSupport.h"

using namespace hvai;

// Checks the context handed to a round of tools and the references that stay valid, with files put
// in place for what is looked up on disk and callbacks for the rest. HVAIToolValidReferences
// decides which references hold, and HVAIToolContext spreads the IDs over separate attachment,
// binary and header lists. The callbacks stay installed after a test body ends and one of them
// refers to a local of its test, so TearDown replaces them with empty ones.
class ToolContextTest : public FreshHome {
protected:
    void TearDown() override {
        HVAISetToolReferenceServices({});
        HVAISetToolMCPServices({});
        FreshHome::TearDown();
    }
    // Lays out a staged binary under a new UUID, with its metadata beside it. resize gives the
    // file its length without the test having to write that many bytes.
    QString StageBinary(qint64 size) {
        const QString id = fw::UUID::string();
        const QString folder = fw::AppPaths::applicationSupport() + "/HolvaneAI/Binaries/" + id;
        QDir().mkpath(folder);
        QFile f(folder + "/input.dylib");
        f.open(QIODevice::WriteOnly);
        f.resize(size);
        WriteFile(folder + "/metadata.json", "{}");
        return id;
    }
};

TEST_F(ToolContextTest, KeysAndProjectChecks) {
    // Even without project and session the context has 25 keys; what is absent shows as an empty
    // string, a false flag or an empty list.
    QVariantMap c = HVAIToolContext("", "", {}, false, false, false);
    EXPECT_EQ(c.size(), 25);
    EXPECT_EQ(fw::Str(c, "projectRoot"), "");
    EXPECT_FALSE(fw::Flag(c, "hasProject"));
    EXPECT_TRUE(c.value("attachmentIDs").toList().isEmpty());
    EXPECT_FALSE(fw::Flag(c, "isolationEnabled"));
    // A bundle without the compiler frameworks and the SDK archive.
    const QByteArray bundle = qgetenv("FERNWICK_BUNDLE");
    // The variable holds for the whole process, so the old value is put back right after the one
    // call that needs the empty bundle. The folder it names is not created at all.
    qputenv("FERNWICK_BUNDLE", QFile::encodeName(homePath() + "/EmptyBundle"));
    EXPECT_FALSE(fw::Flag(HVAIToolContext("", "", {}, false, false, false), "compilerAvailable"));
    qputenv("FERNWICK_BUNDLE", bundle);
    const QString folder = homePath() + "/Proj";
    QDir().mkpath(folder);
    WriteFile(homePath() + "/file.m", "x");
    QFile::link(folder, homePath() + "/Link");
    // Three roots are compared: a real folder, a plain file and a link to that same folder. Just
    // the real folder counts as a project, so a link is not followed here.
    EXPECT_TRUE(fw::Flag(HVAIToolContext(folder, "s", {}, true, true, false), "hasProject"));
    EXPECT_FALSE(fw::Flag(HVAIToolContext(homePath() + "/file.m", "s", {}, true, true, false), "hasProject"));
    EXPECT_FALSE(fw::Flag(HVAIToolContext(homePath() + "/Link", "s", {}, true, true, false), "hasProject"));
    EXPECT_TRUE(fw::Flag(HVAIToolContext(folder, "s", {}, true, true, false), "hasSession"));
}

TEST_F(ToolContextTest, ReferencesAreJudgedByWhatIsInPlace) {
    // 67108865 is one byte more than 64 MiB (64 × 1024 × 1024 = 67108864), and a staged file of
    // that size no longer makes its reference valid.
    const QString binary = StageBinary(1024), tooBig = StageBinary(67108865);
    const QString grant = fw::UUID::string(), gone = fw::UUID::string();
    // The second callback answers whether a directory grant still holds: yes for grant, no for
    // gone. The first one is left empty.
    HVAISetToolReferenceServices({{}, [grant](const QString& id) { return id == grant; }});
    // No binary is staged for this ID. A ClassDump folder with an index.json is enough to keep the
    // reference, but it is then listed under headerIDs and not under binaryIDs.
    const QString jobOnly = fw::UUID::string();
    QDir().mkpath(fw::AppPaths::documents() + "/ClassDump-" + jobOnly);
    WriteFile(fw::AppPaths::documents() + "/ClassDump-" + jobOnly + "/index.json", "{}");
    // An empty binaryInputID counts as no ID at all, so that reference stays. A
    // derivedDirectoryGrant does not carry a reference by itself, even with a grant that holds.
    // Where directoryGrant stands beside an oversized binary, the grant decides and the reference
    // is kept.
    const QVariantMap refs{
        {"text", QVariantMap{{"content", "hello"}}},
        {"bin", QVariantMap{{"binaryInputID", binary}}},
        {"big", QVariantMap{{"binaryInputID", tooBig}}},
        {"headers", QVariantMap{{"binaryInputID", jobOnly}}},
        {"empty", QVariantMap{{"binaryInputID", ""}}},
        {"derivedOnly", QVariantMap{{"derivedDirectoryGrant", grant}}},
        {"grant", QVariantMap{{"directoryGrant", grant}, {"binaryInputID", tooBig}}},
        {"goneGrant", QVariantMap{{"directoryGrant", gone}}},
        {"notARecord", "x"},
    };
    const QVariantMap valid = HVAIToolValidReferences(refs);
    // QVariantMap keeps its keys in order, so this list needs no sorting, unlike the attachment
    // IDs below.
    EXPECT_EQ(valid.keys(), (QStringList{"bin", "empty", "grant", "headers", "text"}));
    const QVariantMap c = HVAIToolContext("", "s", refs, false, false, false);
    QStringList attachments = fw::Strings(c.value("attachmentIDs"));
    attachments.sort();
    // The reference named empty passed the filter but shows up in none of the three ID lists. The
    // one named grant is an attachment, although it also carries a binary ID.
    EXPECT_EQ(attachments, (QStringList{"grant", "text"}));
    EXPECT_EQ(fw::Strings(c.value("binaryIDs")), QStringList{binary});
    EXPECT_EQ(fw::Strings(c.value("headerIDs")), QStringList{jobOnly});
}

TEST_F(ToolContextTest, MCPToolsOfTheSessionAreNamedWhileTheModuleIsOn) {
    QStringList asked;
    // The first callback lists the tools of a session; its third row has no name and must be
    // skipped. The second gives the record of one tool, whose requiresApproval puts mcp_write on
    // the confirm list as well as on the plain one.
    HVAISetToolMCPServices({[&](const QString& session) {
                                asked << session;
                                return QVariantList{QVariantMap{{"name", "mcp_read"}}, QVariantMap{{"name", "mcp_write"}}, QVariantMap{}};
                            },
                            [](const QString& name, const QString&) -> std::optional<QVariantMap> {
                                return QVariantMap{{"requiresApproval", name == QLatin1String("mcp_write")}};
                            }});
    QVariantMap c = HVAIToolContext("", "s1", {}, false, true, false);
    EXPECT_EQ(fw::Strings(c.value("mcpNames")), (QStringList{"mcp_read", "mcp_write"}));
    EXPECT_EQ(fw::Strings(c.value("mcpConfirmNames")), QStringList{"mcp_write"});
    // One context asks for the tool list once, with the session ID it was given.
    EXPECT_EQ(asked, QStringList{"s1"});
    // The callbacks stay in place, so the empty lists below come from the switch alone.
    HVAIToolRegistry::setEnabled(false, "mcp");
    c = HVAIToolContext("", "s1", {}, false, true, false);
    EXPECT_TRUE(fw::Strings(c.value("mcpNames")).isEmpty());
    EXPECT_TRUE(fw::Strings(c.value("mcpConfirmNames")).isEmpty());
    HVAIToolRegistry::setEnabled(true, "mcp");
}
