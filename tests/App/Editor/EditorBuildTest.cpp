// Building from the editor through the build queue and the real build
// engine of the bundle: a failing build's diagnostics become marks in the
// open file, rows of the diagnostics page and a jump to the line; the fixed
// project then builds for an agent session and the results page lists the
// product.

#include "EditorScreenSupport.h"

#include "App/Build/TessaryDiagnostics.h"
#include "App/Build/ToolRunner.h"
#include "App/Editor/TessaryBuildResults.h"
#include "App/Editor/TessaryText.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"

using namespace editortest;
using fwk::TessaryEditor;

namespace {

// Copies a sample project whose manifest deliberately lacks a product name. Without the tool
// frameworks the tests are skipped, not failed: GTEST_SKIP leaves SetUp and the test body does not
// run.
class EditorBuild : public ::testing::Test {
protected:
    void SetUp() override {
        bundleSample("SampleObjectiveC");
        for (const char* tool : {"clang", "lld", "perl"})
            if (!QFileInfo::exists(fw::build::FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
        root = copySample("SampleObjectiveC", "Sample",
                          {{"name", "Sample"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
    }
    QString root;
};

int lineOf(const QString& text, const QString& needle) {
    return int(text.left(text.indexOf(needle)).count(QLatin1Char('\n'))) + 1;
}

}  // namespace

// Runs two real builds in one editor, and the order matters: the second build relies on the text,
// record and marks left by the first. The secrets are written before the first build, so the
// snapshot copy has the chance to pick them up.
TEST_F(EditorBuild, FailingBuildMarksTheLineListsItAndJumpsThereThenTheFixBuildsForASession) {
    // Secrets of the project never reach the build snapshot.
    for (const QString& secret : {QStringLiteral(".env"), QStringLiteral(".env.local"), QStringLiteral("signing.p12"),
                                  QStringLiteral("certs/server.pem"), QStringLiteral("deploy.key"), QStringLiteral("credentials.json")}) {
        ASSERT_TRUE(fw::Files::createDirectories(QFileInfo(root + "/" + secret).path()));
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/" + secret, "TOKEN=secret\n"));
    }
    // The manifest has no product name; building must leave it byte for byte.
    const QByteArray manifest = fw::Files::readFile(root + "/Quillfold.json");
    // If the read had failed here and again at the end, two empty values would compare equal and
    // prove nothing.
    ASSERT_FALSE(manifest.isEmpty());
    ASSERT_FALSE(manifest.contains("productName"));
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    // Typing waits until the file is loaded and highlighted.
    ASSERT_TRUE(runUntil([&] { return screen.highlighted(); }));
    screen.typeAtEnd("static int broken(void) { return nope; }\n");
    // The expected position is taken from the text and not written as a number, so the sample can
    // change. The offsets in this copy are used again for the fix below.
    const QString text = editor->text();
    const int line = lineOf(text, "return nope");
    // Takes the text from the start of the line and finds nope in it, counting from 1. Standing on
    // its own line, the typed text has 33 characters before nope, which gives column 34. Compilers
    // count bytes, which agrees here because the typed line is plain ASCII.
    const int column = int(text.mid(text.lastIndexOf('\n', text.indexOf("nope")) + 1).indexOf("nope")) + 1;

    editor->build();
    EXPECT_TRUE(editor->logVisible);
    // Waiting for busy to become true must come first. Before the queue starts the build, busy is
    // still false and the wait for the end could pass at once.
    ASSERT_TRUE(runUntil([&] { return editor->busy; }, 30)) << "the queue starts the build";
    EXPECT_EQ(editor->logTitle->text(), "准备构建");
    EXPECT_FALSE(editor->dirty()) << "the build saved the file first";
    ASSERT_TRUE(runUntil([&] { return !editor->busy && editor->queuedBuildID.isEmpty(); }, 300));
    EXPECT_EQ(editor->logTitle->text(), "构建失败 · 查看诊断");
    EXPECT_FALSE(editor->consolePanel->isHidden());

    // The record knows its project, snapshot and (no) session.
    const QString record = editor->engine()->lastBuild;
    const QVariantMap owner = fw::JSON::read(fw::Files::readFile(record + "/.tessary-cache-owner.json")).toMap();
    EXPECT_EQ(owner.value("project").toString(), root);
    // The key is the project's path relative to the documents folder, and the session is empty
    // because the build was started from the editor.
    EXPECT_EQ(owner.value("projectKey").toString(), "Projects/Sample");
    EXPECT_EQ(owner.value("snapshot").toString(), editor->snapshot);
    EXPECT_EQ(owner.value("sessionID").toString(), "");
    EXPECT_TRUE(QFileInfo(editor->snapshot).fileName().startsWith("Snapshot-"));
    EXPECT_TRUE(QFileInfo::exists(editor->snapshot + "/Sample.m"));
    // This list repeats the one at the top of the test; a name added there is only checked if it
    // is added here too.
    for (const QString& secret : {QStringLiteral(".env"), QStringLiteral(".env.local"), QStringLiteral("signing.p12"),
                                  QStringLiteral("certs/server.pem"), QStringLiteral("deploy.key"), QStringLiteral("credentials.json")})
        EXPECT_FALSE(QFileInfo::exists(editor->snapshot + "/" + secret)) << secret.toStdString();
    const QStringList cached = fw::Strings(
        fw::JSON::read(fw::Files::readFile(root + "/.tessary-build-cache.json")).toMap().value("items"));
    // Names only, the snapshot before the build, and just two because this is the project's first
    // build.
    EXPECT_EQ(cached, (QStringList{QFileInfo(editor->snapshot).fileName(), QFileInfo(record).fileName()}));
    EXPECT_EQ(fw::Defaults::standard().string("TessaryBuild-Sample"), QFileInfo(record).fileName());

    // The diagnostic ties to the project file and marks its line.
    QVariantMap error;
    // Takes the first error, which is also the one whose message the panel shows below.
    for (const QVariant& item : editor->diagnosticItems())
        if (item.toMap().value("severity") == "error") {
            error = item.toMap();
            break;
        }
    // A failure prints the whole build log, since without an error item the cause can only be seen
    // there.
    ASSERT_FALSE(error.isEmpty()) << fw::Files::readFile(record + "/build.log").toStdString();
    EXPECT_EQ(error.value("file").toString(), "Sample.m");
    EXPECT_EQ(error.value("line").toInt(), line);
    EXPECT_EQ(error.value("column").toInt(), column);
    EXPECT_EQ(editor->logDetail->text(), error.value("message").toString());
    // The marks are set some time after the build ends, so the test waits for them before looking
    // at the gutter's own copy.
    ASSERT_TRUE(runUntil([&] { return editor->issues.value(quint64(line)) == "error"; }));
    EXPECT_EQ(editor->gutter->issues.value(quint64(line)), "error");
    screen.screenshot("failed-build");

    // The panel opens the diagnostics page; its row jumps to the line.
    editor->buildFeedback();
    pump(400);
    auto* page = qobject_cast<fw::build::TessaryDiagnostics*>(screen.nav->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items, editor->diagnosticItems());
    // The row is searched by comparing whole items, as the build may list others around the error.
    // The table has the items in section 0, in list order.
    int row = -1;
    for (int i = 0; i < page->items.size(); ++i)
        if (page->items[i].toMap() == error) row = i;
    ASSERT_GE(row, 0);
    page->tableView()->tapRow({0, row});
    // Both conditions are needed: the page has to be gone and the hint for the line has to be
    // showing.
    ASSERT_TRUE(runUntil([&] { return screen.nav->topViewController() == editor && !editor->diagnosticHint->isHidden(); }));
    EXPECT_EQ(editor->selection.location, fwk::DiagnosticOffset(editor->text(), quint64(line), quint64(column)));
    EXPECT_EQ(editor->position->text(), QStringLiteral("行%1·列%2").arg(line).arg(column));
    EXPECT_EQ(editor->diagnosticHint->text(), "  " + error.value("message").toString());
    EXPECT_TRUE(editor->editor->layoutManager().flashShown());

    // The agent's view of the same build.
    const QVariantMap summary = editor->aiBuildResult();
    // Compared with QVariant(false) and not through toBool, because a missing key would also
    // convert to false.
    EXPECT_EQ(summary.value("success"), QVariant(false));
    EXPECT_EQ(summary.value("buildID").toString(), QFileInfo(record).fileName());
    EXPECT_FALSE(summary.value("diagnostics").toList().isEmpty());
    const QVariantMap attached = editor->aiAttachmentContext("diagnostics");
    EXPECT_TRUE(attached.value("text").toString().contains(QStringLiteral("Sample.m:%1:%2 · 错误").arg(line).arg(column)));

    // Fixing the line and building for a session through the agent's operation.
    editor->selection = {text.indexOf("nope"), 4};
    editor->insertText("0");
    std::optional<QVariantMap> result;
    std::optional<fw::Error> failure;
    bool done = false;
    editor->aiTool("build_project", {{"_lumbraBuildSession", "S1"}},
                   [&](const std::optional<QVariantMap>& r, const std::optional<fw::Error>& e) {
                       result = r;
                       failure = e;
                       done = true;
                   });
    ASSERT_TRUE(runUntil([&] { return done; }, 300));
    // Prints the error the agent would have received, if there is one.
    ASSERT_TRUE(result) << (failure ? failure->describe().toStdString() : std::string());
    EXPECT_EQ(result->value("success"), QVariant(true));
    EXPECT_EQ(fw::Arr(*result, "artifacts").size(), 1);
    EXPECT_EQ(editor->logTitle->text(), "构建成功");
    // Only the start is compared, as the rest of the line is not fixed.
    EXPECT_TRUE(editor->logDetail->text().startsWith("1 个源码 · ")) << editor->logDetail->text().toStdString();
    const QString second = editor->engine()->lastBuild;
    // Each build gets a record folder of its own, so the failed one is not overwritten.
    EXPECT_NE(second, record);
    EXPECT_EQ(fw::JSON::read(fw::Files::readFile(second + "/.tessary-cache-owner.json")).toMap().value("sessionID"), "S1");
    EXPECT_TRUE(runUntil([&] { return editor->issues.isEmpty(); })) << "the fixed file has no marks";
    EXPECT_EQ(fw::Files::readFile(root + "/Quillfold.json"), manifest) << "two builds left the user's manifest as it was";

    editor->viewBuildResults();
    pump(400);
    auto* results = qobject_cast<fwk::TessaryBuildResults*>(screen.nav->topViewController());
    ASSERT_TRUE(results);
    // Checked before first(), which must not be called on an empty list.
    ASSERT_FALSE(results->files.isEmpty());
    EXPECT_TRUE(results->files.first().toMap().value("name").toString().endsWith(".dylib"));
    // A passed build is shown as built but not yet verified by running it.
    EXPECT_EQ(results->summary.value(1), (QStringList{"状态", "构建通过 · 运行待验证"}));
    screen.screenshot("results");
}
