// The header export page, reached from the settings hub of the real launch,
// over real arm64 images linked by ld64.lld.
#include "HomeFixture.h"

#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/Home/HVClassDumpController.h"
#include "App/Projects/DocumentStore.h"
#include "Platform/Foundation/Files.h"
#include "Platform/System/Pickers.h"

#include "tests/App/MachO/TestImages.h"

#include <QDirIterator>
#include <QProcess>
#include <QProgressBar>

using namespace fw::ui;

namespace {

// Declares its own root class with an isa field, so the source needs no SDK headers. FWKit adds
// one class with one method.
const char* kFramework = R"(
@interface NSObject { Class isa; } @end
@interface FWKit : NSObject
- (int)answer;
@end
@implementation FWKit
- (int)answer { return 42; }
@end
)";

}  // namespace

class ClassDumpPageTest : public HomeTest {
protected:
    // Creates the folders on the way and returns the full path, ready for the picker. The explicit
    // size keeps zero bytes in an image from ending the data early. EXPECT is used because ASSERT
    // cannot return from a function that has a result.
    QString put(const QString& relative, const machotest::Bytes& bytes) {
        const QString path = QDir(home.path()).filePath("picked/" + relative);
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(fw::Files::writeAtomically(
            path, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))));
        return path;
    }
    HVClassDumpController* open() {
        launch();
        TessarySettings* hub = openSettings();
        return hub ? qobject_cast<HVClassDumpController*>(openRow(hub, "headers")) : nullptr;
    }
    // Picks the file through the document picker and waits for the job's end.
    void pickAndWait(HVClassDumpController* page, const QString& path) {
        // Kept so that the finished job of an earlier pick is not taken for the new one.
        const auto before = page->operation;
        // Queued before the click, since the click is what asks the picker for a file.
        pickers.enqueue({path});
        page->pick->click();
        // The operation may still be null before the first pick, so that is tested first. The
        // enabled button is awaited too, because the next pick needs it.
        ASSERT_TRUE(SpinUntil([&] { return page->operation && page->operation != before && page->operation->isFinished() &&
                                           page->pick->isEnabled(); },
                              20000));
        Spin(20);
    }
    // The job folders are marked hidden, so without QDir::Hidden a leftover could go unnoticed and
    // the check for an empty list would prove nothing.
    QStringList jobFolders() const {
        return QDir(fw::AppPaths::documents()).entryList({"ClassDump-*"}, QDir::Dirs | QDir::Hidden);
    }
    fw::sys::ScriptedPickerBackend pickers;
};

TEST_F(ClassDumpPageTest, AnIpaIsDumpedZippedPublishedListedAndShared) {
    const machotest::Bytes app = machotest::buildDylib(machotest::kSampleSource);
    machotest::Bytes encrypted = machotest::buildDylib(kFramework);
    // Patches the linked image: the word 16 bytes into the matching load command becomes 1. This
    // makes Kit the image that ends up with a warning row, while the app's own image stays as it
    // was linked.
    for (const auto& c : machotest::commands(encrypted))
        if (c.cmd == 0x2C) machotest::putLE32(encrypted, c.offset + 16, 1);
    put("stage/Payload/Demo.app/Demo", app);
    put("stage/Payload/Demo.app/Frameworks/Kit.framework/Kit", encrypted);
    const QString ipa = QDir(home.path()).filePath("picked/Demo.ipa");
    // With -C the entries start at Payload/, the top folder of an IPA, and not at the path of the
    // test's home.
    ASSERT_EQ(QProcess::execute("bsdtar", {"--format", "zip", "-cf", ipa, "-C", home.path() + "/picked/stage", "Payload"}), 0);

    HVClassDumpController* page = open();
    ASSERT_TRUE(page);
    // The launch also gives the run loop its binary and class dump tools.
    hvai::HVProjectAIRuntime::NeighbourServices tools;
    // The callback just copies the installed services out and leaves them unchanged.
    hvai::HVProjectAIRuntime::updateNeighbourServices([&](auto& installed) { tools = installed; });
    EXPECT_TRUE(tools.binaryExecute && tools.binarySchemas && tools.obfuscationSchemas && tools.classDumpExecute &&
                tools.classDumpRead);
    EXPECT_EQ(page->title(), QString("IPA 头文件"));
    EXPECT_FALSE(page->shareItem->isEnabled());
    pickAndWait(page, ipa);
    ASSERT_TRUE(page->result) << page->status->text().toStdString();
    EXPECT_TRUE(page->status->text().startsWith("已导出 ")) << page->status->text().toStdString();
    // Both images are counted, including the one that could not be exported.
    EXPECT_TRUE(page->status->text().contains(" · 2 个镜像"));
    EXPECT_EQ(page->bar->value(), page->bar->maximum());
    ASSERT_EQ(page->table->numberOfRows(0), 2);
    // Keyed by name so that the order of the rows does not matter. Equal names would collapse into
    // one entry, which the size check would show.
    QMap<QString, const TableCell*> rows;
    for (int r = 0; r < 2; ++r) rows[page->table->lastCell({0, r})->text] = page->table->lastCell({0, r});
    ASSERT_EQ(rows.size(), 2);
    // The map sorts by name, so first and last do not tell the images apart; the symbol does.
    const TableCell* main = rows.first()->symbol == "checkmark.circle.fill" ? rows.first() : rows.last();
    const TableCell* kit = main == rows.first() ? rows.last() : rows.first();
    EXPECT_EQ(main->symbol, QString("checkmark.circle.fill"));
    EXPECT_TRUE(main->detail.contains(" 个类 · ") && main->detail.endsWith(" 个头文件")) << main->detail.toStdString();
    EXPECT_EQ(kit->symbol, QString("exclamationmark.triangle"));
    EXPECT_FALSE(kit->detail.isEmpty());
    EXPECT_TRUE(page->shareItem->isEnabled());
    shot("classdump");

    // The job folder (hidden), its ZIP and the published readable copy.
    const QString docs = fw::AppPaths::documents();
    const QString job = docs + "/ClassDump-" + page->jobID;
    EXPECT_TRUE(fw::Files::isRegularFile(job + "/index.json"));
    EXPECT_TRUE(fwk::FWKDocumentIsHidden(job));
    EXPECT_EQ(fw::Files::readFile(job + "/.holvane-display-name.json"), QByteArray(R"({"name":"Demo.ipa"})"));
    const QString zip = docs + "/ClassDumpExports/" + page->jobID + ".zip";
    ASSERT_TRUE(fw::Files::isRegularFile(zip));
    QProcess list;
    list.start("bsdtar", {"-tf", zip});
    ASSERT_TRUE(list.waitForFinished(10000));
    // The listing has one entry per line, so ".h" before a line break matches a file name's end
    // and not some part of a folder name.
    EXPECT_TRUE(QString::fromUtf8(list.readAllStandardOutput()).contains(".h\n"));
    QDirIterator published(docs + "/" + fwk::kHeaderExportsFolderName, {"*.zip"}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_TRUE(published.hasNext());

    // Sharing builds a readably named ZIP, and again on a second tap.
    for (int i = 0; i < 2; ++i) {
        // The number of records is compared because a share sheet from the first round must not
        // satisfy the wait in the second.
        const int before = presenter->count();
        page->shareItem->trigger();
        ASSERT_TRUE(SpinUntil([&] { return presenter->count() > before; }, 10000));
        ASSERT_EQ(presenter->top()->kind, PresentationRecord::Kind::Share) << i;
        const QString shared = presenter->top()->shareItems.value(0).toString();
        // The name comes from Demo.ipa without its extension, not from the job's ID.
        EXPECT_TRUE(shared.endsWith("/Demo · 头文件.zip")) << shared.toStdString();
        EXPECT_TRUE(fw::Files::isRegularFile(shared));
        presenter->swipeAway();
        Spin(20);
    }
}

// One page handles the bad files one after another, so each failure must also leave it ready for
// the next pick. The text file already fails at recognition; the three damaged images get past
// that and end with the message that no declarations were recovered.
TEST_F(ClassDumpPageTest, BadAndHostileFilesShowAClearErrorAndLeaveNothing) {
    const machotest::Bytes dylib = machotest::buildDylib(kFramework);
    // Keeps the first 600 bytes, so the file still begins like an image but its later parts are
    // cut off.
    machotest::Bytes truncated(dylib.begin(), dylib.begin() + 600);
    machotest::Bytes endless = dylib;
    machotest::putLE32(endless, 16, 0xFFFFFFFF);  // more load commands than the file holds
    machotest::Bytes tiny = dylib;
    machotest::putLE32(tiny, 36, 4);  // the first command claims 4 bytes
    const QString kNothing = "没有恢复出 Objective-C 声明；镜像可能仅含 Swift、已裁剪元数据，或架构不受支持。";
    struct Case {
        QString path;
        QString message;
    };
    const std::vector<Case> cases = {
        {put("notes.txt", {'h', 'e', 'l', 'l', 'o'}), "未识别为 ARM64 Mach-O 或 IPA"},
        {put("short.dylib", truncated), kNothing},
        {put("endless.dylib", endless), kNothing},
        {put("tiny.dylib", tiny), kNothing},
    };
    HVClassDumpController* page = open();
    ASSERT_TRUE(page);
    for (const Case& c : cases) {
        pickAndWait(page, c.path);
        const QString text = page->status->text();
        EXPECT_EQ(text, c.message) << c.path.toStdString();
        EXPECT_FALSE(page->result) << c.path.toStdString();
        // A failed job must not leave rows or a share button behind, as either would offer headers
        // that do not exist.
        EXPECT_EQ(page->table->numberOfRows(0), 0);
        EXPECT_FALSE(page->shareItem->isEnabled());
    }
    // Checked once after the last case, so a leftover from any of the four shows up, in Documents
    // or in the temporary folder.
    EXPECT_TRUE(jobFolders().isEmpty());
    EXPECT_TRUE(QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}
