/*
 * Tests two pages reached from the settings hub: the crash tools, which store a picked symbol
 * archive or analyse a picked report, and the about page with its generated texts. Picked files
 * come from a scripted picker, and the outcome is read from a pushed text page or from an alert.
 * The repair history folders and the compatibility rules are prepared before the launch. Helpers
 * pop back to the page under test before they tap a row, because a wait for the next page ends as
 * soon as another page is on top.
 */
#include "HomeFixture.h"

#include "App/Build/CompatibilityRules.h"
#include "App/Editor/TessaryText.h"
#include "App/Home/FWKArticle.h"
#include "Platform/Foundation/Records.h"
#include "App/Home/TessaryAbout.h"
#include "App/Home/TessaryCrashTools.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/System/Pickers.h"

using namespace fw::ui;

namespace {

// Each stored archive gets a folder of its own, so the number of folders tells whether an import
// stored anything.
QStringList importedFolders() {
    return QDir(fw::AppPaths::documents()).entryList({"Build-ImportedSymbols-*"}, QDir::Dirs);
}

}  // namespace

TEST_F(HomeTest, CrashToolsStoreSymbolArchivesAndAnalyseReports) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    auto* tools = qobject_cast<TessaryCrashTools*>(openRow(hub, "crash"));
    ASSERT_TRUE(tools);
    fw::sys::ScriptedPickerBackend picker;
    const QString archive = QDir(home.path()).filePath("symbols.json");
    const QByteArray bytes = R"({"schema":1,"images":[]})";
    ASSERT_TRUE(fw::Files::writeAtomically(archive, bytes));
    // Returns the text of the result page, "alert:" with the title if an alert came up, or an
    // empty string if neither did within five seconds. The prefix lets a single comparison tell a
    // refusal from an analysis.
    auto importFile = [&](const QString& path) -> QString {
        // The wait below looks for a top page other than the tools, so the result page of the last
        // import has to go first.
        settingsNav->popToViewController(tools, false);
        Spin(10);
        picker.enqueue({path});
        tools->tableView()->tapRow({0, 0});
        if (!SpinUntil([&] { return settingsNav->topViewController() != tools || (presenter->top() &&
                                   presenter->top()->kind == PresentationRecord::Kind::Alert); }, 5000))
            return {};
        if (auto* text = qobject_cast<fwk::TessaryText*>(settingsNav->topViewController())) {
            EXPECT_EQ(text->title(), QString("崩溃分析"));
            return text->content;
        }
        // Copied before the tap, which may remove the record that holds it.
        const QString title = presenter->top()->title;
        presenter->tap("好");
        return "alert:" + title;
    };
    // The same archive twice makes two folders, each holding the bytes.
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(importFile(archive), QString("符号档案已导入。再次导入 .ips 可按 UUID 匹配。符号档案仅用于查找，不执行任何内容。"));
        // The loop counter is also the expected number: one folder after the first import and two
        // after the second, so the second did not overwrite the first.
        ASSERT_EQ(importedFolders().size(), i);
    }
    for (const QString& folder : importedFolders())
        EXPECT_EQ(fw::Files::readFile(QDir(fw::AppPaths::documents()).filePath(folder + "/symbols.json")), bytes);

    // schema 1 without a list of images is a crash report (and refused there).
    const QString notArchive = QDir(home.path()).filePath("odd.json");
    fw::Files::writeAtomically(notArchive, R"({"schema":1,"images":{}})");
    EXPECT_EQ(importFile(notArchive), QString("未识别为带 usedImages / threads 的 Apple JSON 崩溃报告。"));
    // Still two: a file treated as a report stores nothing.
    EXPECT_EQ(importedFolders().size(), 2);

    // 20 MiB exactly is read; one byte more is refused before reading.
    const QString big = QDir(home.path()).filePath("big.ips");
    for (qint64 size : {20LL * 1024 * 1024, 20LL * 1024 * 1024 + 1}) {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Sets the length without writing the content. 20971520 bytes get as far as the parser,
        // which does not recognise them; 20971521 bytes end in the size alert. The two messages
        // show which check answered.
        ASSERT_TRUE(f.resize(size));
        f.close();
        const QString result = importFile(big);
        if (size == 20LL * 1024 * 1024) EXPECT_EQ(result, QString("未识别为带 usedImages / threads 的 Apple JSON 崩溃报告。"));
        else EXPECT_EQ(result, QString("alert:报告大小有误"));
    }
}

TEST_F(HomeTest, AboutPageTextsHistoryAndNotices) {
    // Repair history: one project with records, one with only other files,
    // and an imported project in Documents that is never offered.
    const QString projects = QDir(home.path()).filePath("Documents/Projects");
    const QString alpha = projects + "/Alpha", beta = projects + "/Beta";
    QDir().mkpath(alpha + "/.tessary-repair-history");
    QDir().mkpath(beta + "/.tessary-repair-history");
    QDir().mkpath(QDir(home.path()).filePath("Documents/Imported-X/.tessary-repair-history"));
    // B is written before A, so the history text, which lists A first, shows that records are
    // sorted by name and not by the order of writing.
    fw::Files::writeAtomically(alpha + "/.tessary-repair-history/B0000000-0000-0000-0000-000000000000.json", "{\"b\":1}");
    fw::Files::writeAtomically(alpha + "/.tessary-repair-history/A0000000-0000-0000-0000-000000000000.json", "{\"a\":1}");
    fw::Files::writeAtomically(beta + "/.tessary-repair-history/notes.txt", "x");
    fw::Files::writeAtomically(QDir(home.path()).filePath("Documents/Imported-X/.tessary-repair-history/x.json"), "{}");
    // R1 fills the fields that the catalogue prints, while R2 has just an ID and a name and so
    // brings out the fallbacks: advice only, not yet verified, and a dash for the explanation and
    // the versions.
    fw::build::FWKSetCompatibilityRulesForTesting(QVariantList{
        QVariantMap{{"id", "R1"}, {"name", "Rule one"}, {"handling", QVariantMap{{"category", "repairable"}}},
                    {"validation", QVariantMap{{"status", "verified"}}}, {"explanation", "Explains."},
                    {"applicableVersions", QVariantMap{{"compiler", "clang 14"}}}, {"sources", QVariantList{"a", "b"}}},
        QVariantMap{{"id", "R2"}, {"name", "Rule two"}}});

    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    auto* about = qobject_cast<TessaryAbout*>(openRow(hub, "about"));
    ASSERT_TRUE(about);
    Spin(20);
    shot("about");
    TableView* table = about->tableView();
    ASSERT_EQ(table->numberOfSections(), 5);
    EXPECT_EQ(table->numberOfRows(1), 3);
    // Compared with the component list itself, so a new component needs no change here.
    EXPECT_EQ(table->numberOfRows(4), int(ThirdPartyComponents().size()));
    EXPECT_GT(ThirdPartyComponents().size(), 5);
    // Only the SDK this app ships: 26.0 neither ships nor can be downloaded.
    EXPECT_EQ(table->lastCell({3, 1})->detail, QString("16.4 / 5.36.0"));

    EXPECT_EQ(RuleCatalogText(),
              QString("本机离线规则库 · LLVM 14\n可修复项先预览确认；其余为方案或建议。\n\n"
                      "R1 · Rule one\n可修复 · 已验证\nExplains.\n适用：clang 14\n来源：a\nb\n\n"
                      "R2 · Rule two\n仅诊断建议 · 待验证\n—\n适用：—\n来源：\n\n"));
    // Takes the two test rules out again once their text has been checked.
    fw::build::FWKSetCompatibilityRulesForTesting(std::nullopt);

    // Null means that no article came up within two seconds, so callers assert on it before
    // reading chapters.
    auto openText = [&](IndexPath ip) -> FWKArticle* {
        settingsNav->popToViewController(about, false);
        Spin(10);
        table->tapRow(ip);
        SpinUntil([&] { return settingsNav->topViewController() != about; }, 2000);
        return qobject_cast<FWKArticle*>(settingsNav->topViewController());
    };
    // An index past the end gives an empty map, so a missing chapter fails the comparison and does
    // not crash the test.
    auto chapter = [](FWKArticle* article, int i) { return fw::Str(article->chapters.value(i).toMap(), "text"); };
    FWKArticle* help = openText({1, 0});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->title(), QString("软件功能说明"));
    EXPECT_TRUE(chapter(help, 0).startsWith("Lumbra 是在这台电脑上本机工作的插件开发工具。\n\n• 创建"));
    FWKArticle* notice = openText({4, 0});
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title(), QString("Qt"));
    EXPECT_TRUE(notice->licenseLayout);
    // A notice has two chapters to check: the heading with name, licence and source, then the
    // licence text.
    EXPECT_EQ(chapter(notice, 0), QString("Qt\n许可：LGPL-3.0\n来源：https://www.qt.io/"));
    EXPECT_TRUE(chapter(notice, 1).contains("GNU LESSER GENERAL PUBLIC LICENSE"));
    // When the licence file cannot be read, the notice keeps its heading and names the failure in
    // place of the text.
    EXPECT_EQ(TessaryComponentNotice({{"name", "N"}, {"license", "L"}, {"source", "S"}, {"file", "missing.txt"}}),
              QString("N\n许可：L\n来源：S\n\n许可文本读取失败，请查看组件来源。"));

    settingsNav->popToViewController(about, false);
    table->tapRow({2, 1});
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("选择项目"));
    // Beta is offered because its history folder exists, although that folder holds no record.
    EXPECT_EQ(presenter->top()->actions.size(), 3);  // Alpha, Beta, 取消
    EXPECT_TRUE(presenter->top()->actions.contains("Alpha"));
    ASSERT_TRUE(presenter->tap("Alpha"));
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->topViewController() != about; }));
    auto* history = qobject_cast<FWKArticle*>(settingsNav->topViewController());
    ASSERT_TRUE(history);
    EXPECT_EQ(history->title(), QString("Alpha · 适配记录"));
    EXPECT_EQ(chapter(history, 0), QString("A0000000-0000-0000-0000-000000000000.json\n{\"a\":1}\n\n"
                                        "B0000000-0000-0000-0000-000000000000.json\n{\"b\":1}\n\n"));
    // notes.txt is no JSON record, so Beta's text says that there is none.
    EXPECT_EQ(TessaryRepairHistoryText(beta), QString("本项目暂无适配记录。"));

    // With both projects gone, just the imported one still has a history folder. The alert shows
    // that it does not count.
    QDir(alpha).removeRecursively();
    QDir(beta).removeRecursively();
    settingsNav->popToViewController(about, false);
    table->tapRow({2, 1});
    EXPECT_EQ(presenter->top()->title, QString("暂无适配记录"));
}
