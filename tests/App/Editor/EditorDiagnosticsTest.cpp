// The diagnostic list read from a build record, compiler positions as text
// offsets, the marks and gutter of the open file, and the agent's summary
// of a build, all on hand-made build records.

#include "EditorScreenSupport.h"
#include "App/Editor/EditorServices.h"

#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QPainter>
#include <QPixmap>

using namespace editortest;
using fwk::TessaryEditor;

namespace {

// Works on an editor without a screen, with a build record written by hand. SetUp only chooses the
// names of the record and snapshot folders; writing a record creates the first, and the snapshot
// is used purely as a path prefix.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFileInfo(QDir(fwk::Projects()).filePath("Diag")).absoluteFilePath();
        writeText(root + "/Tweak.x", "int a;\nint b = nope;\n");
        root = QFileInfo(root).canonicalFilePath();
        record = QDir(fwk::Docs()).filePath("Build-" + fw::UUID::string());
        snapshot = QDir(fwk::Docs()).filePath("Snapshot-" + fw::UUID::string());
        editor.setRoot(root);
        editor.compiler = &engine;
        engine.lastBuild = record;
    }
    // The log is replaced on each call, but an empty report leaves an earlier report.json in
    // place.
    void writeRecord(const QByteArray& log, const QVariantMap& report) {
        writeText(record + "/build.log", log);
        if (!report.isEmpty()) writeText(record + "/report.json", fw::JSON::write(report));
    }
    // Flattens each item to "path|line:column|severity|message|file", so a whole list can be
    // compared at once. An item that belongs to no project file ends in a bare "|".
    QStringList summary() {
        QStringList rows;
        for (const QVariant& v : editor.diagnosticItems()) {
            const QVariantMap item = v.toMap();
            rows << QStringLiteral("%1|%2:%3|%4|%5|%6")
                        .arg(item.value("path").toString())
                        .arg(item.value("line").toInt())
                        .arg(item.value("column").toInt())
                        .arg(item.value("severity").toString(), item.value("message").toString(),
                             item.value("file").toString());
        }
        return rows;
    }
    QString root, record, snapshot;
    // Declared before the editor and therefore destroyed after it, so the editor's compiler
    // pointer stays valid for the editor's whole life.
    fw::build::CompilerController engine;
    TessaryEditor editor;
};

}  // namespace

TEST(DiagnosticOffset, CompilerColumnsCountUtf8Bytes) {
    const QString text = QStringLiteral("a\nxé=1\n");
    const QString emoji = QStringLiteral("😀x\n");
    struct Case { QString text; quint64 line, column; qsizetype offset; };
    for (const Case& c : {Case{text, 2, 4, 4}, Case{text, 2, 3, 3}, Case{text, 2, 0, 2}, Case{text, 2, 1, 2},
                          Case{text, 0, 1, 0}, Case{text, 9, 1, text.size()}, Case{emoji, 1, 5, 2}, Case{emoji, 1, 4, 0}})
        EXPECT_EQ(fwk::DiagnosticOffset(c.text, c.line, c.column), c.offset)
            << c.text.toStdString() << " line " << c.line << " column " << c.column;
}

// Four log lines give three items, because the "In file included from" line is only context. Paths
// inside the snapshot are mapped to the project's relative name, while the system header keeps its
// path and gets no file.
TEST_F(Diagnostics, LogLinesBecomeItemsTiedToProjectFiles) {
    editor.snapshot = snapshot;
    writeRecord((snapshot + "/Tweak.x:2:9: error: use of undeclared identifier 'nope'\n"
                 "In file included from " + snapshot + "/Tweak.x:1:\n" +
                 snapshot + "/Tweak.x:1:5: note: declared here\n"
                 "/sdk/usr/include/stdio.h:10:2: warning: deprecated\n")
                    .toUtf8(),
                {{"success", false}});
    EXPECT_EQ(summary(), (QStringList{"" + snapshot + "/Tweak.x|2:9|error|use of undeclared identifier 'nope'|Tweak.x",
                                      "" + snapshot + "/Tweak.x|1:5|note|declared here|Tweak.x",
                                      "/sdk/usr/include/stdio.h|10:2|warning|deprecated|"}));
    const QVariantList first = editor.diagnosticItems();
    EXPECT_EQ(editor.diagnosticItems(), first) << "the cached list is served while the record is unchanged";
    // Replacing the log must invalidate the cached list.
    writeRecord("", {{"success", true}});
    EXPECT_TRUE(editor.diagnosticItems().isEmpty()) << "a rewritten log is read again; success gives no summary item";
}

// Logos names the project's own relative path: the item is the copy's file.
TEST_F(Diagnostics, LogosDiagnosticsWithTheProjectsPathAreTiedToTheFile) {
    editor.snapshot = snapshot;
    writeRecord("Tweak.x:2:1: error: %hook UIView is not closed with %end\n../outside.x:1:1: error: elsewhere\n",
                {{"success", false}});
    // The relative path is resolved against the snapshot, but a path that leaves the project stays
    // as written and is tied to no file.
    EXPECT_EQ(summary(), (QStringList{snapshot + "/Tweak.x|2:1|error|%hook UIView is not closed with %end|Tweak.x",
                                      "../outside.x|1:1|error|elsewhere|"}));
}

// A failed build needs at least one error to show. When the log has none, an item at 0:0 is put
// first, and each case gives a different source for its text.
TEST_F(Diagnostics, FailedBuildsWithoutCompilerErrorsGetASummaryItemFirst) {
    struct Case {
        const char* what;
        QByteArray log;
        QVariantMap report;
        QString expected;
    };
    // The first case has a warning, which does not count as an error. The second takes its title
    // from the command with a nonzero exit and its message from the log, starting at "Undefined
    // symbols" and without the line before it. The third has no success key, which counts as
    // failure.
    const Case cases[] = {
        {"package error", "x.c:1:1: warning: w\n", {{"success", false}, {"packageError", "打包失败"}},
         "构建失败|0:0|error|打包失败|"},
        {"link failure",
         "[10:00:00.000] 链接\nUndefined symbols for architecture arm64:\n  _missing\n",
         {{"success", false}, {"commands", QVariantList{QVariantMap{{"stage", "compile"}, {"exit", 0}},
                                                        QVariantMap{{"stage", "link"}, {"exit", 1}}}}},
         "link · exit 1|0:0|error|Undefined symbols for architecture arm64:\n  _missing|"},
        {"nothing to go on", "", {{"note", "no success key"}},
         "构建失败|0:0|error|本次构建未生成成功报告，请展开完整日志查看工具链输出。|"},
    };
    for (const Case& c : cases) {
        writeRecord(c.log, c.report);
        // Cleared by hand so that no case can be answered from the list cached for the one before.
        editor.diagnosticsStamp.clear();
        editor.cachedDiagnostics.clear();
        const QStringList rows = summary();
        ASSERT_FALSE(rows.isEmpty()) << c.what;
        EXPECT_EQ(rows.first(), c.expected) << c.what;
    }
}

TEST_F(Diagnostics, MarksPaintTheOpenFileUntilItsTextChanges) {
    writeText(root + "/Tweak.x", "int a;\n  int b = nope; int c = nope;\n");
    writeRecord((root + "/Tweak.x:2:11: error: use of undeclared identifier 'nope'\n" + root +
                 "/Tweak.x:2:25: warning: unused\n" + root + "/Tweak.x:9:1: error: beyond the end\n")
                    .toUtf8(),
                {{"success", false}, {"commands", QVariantList{QVariantMap{{"source", "Tweak.x"}, {"exit", 1}}}}});
    editor.openFile("Tweak.x");
    // Diagnostics and syntax spans both arrive later, so the wait covers both; a timeout shows up
    // in the assertions that follow.
    runUntil([&] { return !editor.fileDiagnostics.isEmpty() && !editor.syntaxSpans().isEmpty(); });
    ASSERT_EQ(editor.fileDiagnostics.size(), 3);
    EXPECT_EQ(editor.issues, (QHash<quint64, QString>{{2, "error"}})) << "the error wins its line; line 9 does not exist";
    editor.textViewDidChange(editor.text() + "x");
    // Read after the edit, so the wait ends only when a later highlighting pass has finished and
    // the marks are gone.
    const std::uint64_t before = editor.syntaxRevision();
    runUntil([&] { return editor.syntaxRevision() > before && editor.issues.isEmpty(); });
    EXPECT_TRUE(editor.issues.isEmpty()) << "after an edit the marks go";
}

TEST(Gutter, NumbersEveryLineAndDotsOnlyRealLines) {
    struct Case { QString text; QHash<quint64, QString> issues; QList<int> numbers; QHash<quint64, bool> dots; };
    const Case cases[] = {
        {"", {}, {1}, {}},
        {"a\nb\n", {{1, "fatal error"}, {2, "warning"}, {3, "error"}}, {1, 2, 3}, {{1, true}, {2, false}}},
        {"a\rb", {}, {1}, {}},
    };
    for (const Case& c : cases) {
        fwk::TessaryCodeTextView view;
        view.resize(300, 200);
        fwk::FWKLineIndex index;
        index.update(c.text);
        fwk::TessaryGutter gutter;
        gutter.textView = &view;
        gutter.index = &index;
        gutter.issues = c.issues;
        view.lineNumbers = &gutter;
        view.setModelText(c.text);
        EXPECT_EQ(view.modelText(), c.text) << "the view keeps the file's line ends";
        // The pixels are never looked at; the checks use the lists the gutter fills while
        // painting.
        QPixmap band(44, 200);
        QPainter painter(&band);
        gutter.drawLineNumbers(painter, band.rect());
        QList<int> numbers;
        for (const auto& painted : gutter.paintedNumbers) numbers << painted.line;
        EXPECT_EQ(numbers, c.numbers) << c.text.toStdString();
        EXPECT_EQ(gutter.paintedDots, c.dots) << c.text.toStdString();
    }
}

// The shapes are: no build at all, a record without a readable report, and a full result. The last
// part checks how the agent's operations answer.
TEST_F(Diagnostics, AgentSummaryHasThreeShapes) {
    engine.lastBuild.clear();
    EXPECT_EQ(editor.aiBuildResult(), (QVariantMap{{"success", false}, {"artifacts", QVariantList()},
                                                   {"diagnostics", QVariantList()}, {"note", "尚未构建"}}));
    engine.lastBuild = record;
    writeText(record + "/build.log", "");
    const QVariantMap missing = editor.aiBuildResult();
    EXPECT_EQ(missing.value("error").toString(), "构建报告缺失或格式异常，请查看完整构建日志");
    EXPECT_EQ(missing.value("buildID").toString(), QFileInfo(record).fileName());

    writeText(record + "/Sample.dylib", QByteArray(10, 'x'));
    // An object file beside the library, which must not be counted as an artifact.
    writeText(record + "/a.o", "o");
    writeRecord("", {{"success", true}, {"sdkSettings", QVariantMap{{"sdkVersion", "16.4"}}}, {"deploymentTarget", "15.0"}});
    const QVariantMap full = editor.aiBuildResult();
    // Fixes the number of keys, so adding one to the agent's summary means changing this line too.
    EXPECT_EQ(full.size(), 11);
    EXPECT_EQ(full.value("success"), QVariant(true));
    EXPECT_EQ(full.value("sdkVersion"), "16.4");
    EXPECT_EQ(full.value("deploymentTarget"), "15.0");
    EXPECT_EQ(full.value("cachePolicy"), "manual");
    ASSERT_EQ(full.value("artifacts").toList().size(), 1);
    EXPECT_EQ(full.value("artifacts").toList().first().toMap().value("bytes").toLongLong(), 10);

    // Operations the agent may call, one it may not, and the build list
    // while no build listing is installed (an error, never an empty list).
    const fwk::TessaryEditorServices installed = fwk::TessaryServices();
    // A changed copy is installed, and the original is put back afterwards because the services
    // are shared by the whole process.
    fwk::TessaryEditorServices withoutListing = installed;
    withoutListing.projectBuilds = nullptr;
    fwk::TessarySetEditorServices(withoutListing);
    QStringList answers;
    // The answers are compared right after the loop, so each of these operations has to call back
    // before aiTool returns.
    for (const QString& op : {QStringLiteral("cancel_build"), QStringLiteral("build"), QStringLiteral("list_builds")})
        editor.aiTool(op, {}, [&](const std::optional<QVariantMap>& r, const std::optional<fw::Error>& e) {
            // Sorted keys give the JSON a fixed order, so it can be compared as text.
            answers << (r ? fw::JSON::write(*r, fw::JSON::SortedKeys) : e->describe().toUtf8());
        });
    EXPECT_EQ(answers, (QStringList{R"({"cancelRequested":true,"message":"排队任务立即取消；编译在当前步骤结束后停止。"})",
                                    "AI.Bridge(2): 未注册的编辑器操作",
                                    "AI.Bridge(3): 当前页面未接入构建服务"}));
    fwk::TessarySetEditorServices(installed);
    // Shows that cancel_build reached the engine and did not merely return its message.
    EXPECT_TRUE(engine.cancelRequested());
}
