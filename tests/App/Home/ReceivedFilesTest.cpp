// Received files as they reach the running app: sent through the share
// program, opened as file URLs, classified, staged with a receipt and
// imported as projects from the received-file page and the history.

#include "App/AI/Attachments/HVAIReferencePages.h"
#include "HomeLaunchFixture.h"

#include "App/Editor/TessaryEditor.h"
#include "App/Home/HVIncoming.h"
#include "App/Home/HVReceiveController.h"
#include "App/Home/HVReceivePicker.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HVAIClassDumpTools.h"
#include "tests/App/MachO/TestImages.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/UIKit/AlertController.h"
#include "tests/support/FolderPermissions.h"

#include <QDirIterator>
#include <QProcessEnvironment>
#include <QThread>

#include <sys/stat.h>

using namespace fw::ui;

namespace {

// Creates the parent folders first, so tests can name deep paths directly. A failed write ends
// only this helper, not the test that called it.
void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(fw::Files::writeAtomically(path, bytes));
}

// Builds a 64-byte file whose first four bytes are the magic in little-endian order, the rest
// zero. 0xFEEDFACF becomes CF FA ED FE. There is no valid image behind it, so it serves for
// classification only.
QByteArray machO(quint32 magic) {
    QByteArray b(64, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char((magic >> (8 * i)) & 0xff);
    return b;
}

}  // namespace

// Brings files into the running app by one of two ways, share for the share program and openURL
// for a file URL, and follows them from there. Either way receivePage waits for the sheet with the
// received file, and tapAction picks one of its actions by id. What comes of it is read from the
// editor on top, from the stored sessions or from the files on disk. The incoming state is shared
// by the whole process, so it is reset on both sides of each test.
class ReceivedFiles : public HomeLaunch {
protected:
    void SetUp() override {
        // Done before the app is launched, so that it does not come up with files still queued.
        HVIncomingResetForTesting();
        HomeLaunch::SetUp();
    }
    void TearDown() override {
        HomeLaunch::TearDown();
        // Done after the app has been taken down, so that the next test finds nothing queued.
        HVIncomingResetForTesting();
    }
    AppDelegate& app() { return AppDelegate::shared(); }
    // Waits up to 15 seconds for a presented navigation controller. The result is null if none
    // comes or if another page is on top of it, so callers check it before use.
    HVReceiveController* receivePage() {
        SpinUntil([&] { return presenter.topViewController() && qobject_cast<NavigationController*>(presenter.topViewController()); },
                  15000);
        auto* sheet = qobject_cast<NavigationController*>(presenter.topViewController());
        return sheet ? qobject_cast<HVReceiveController*>(sheet->topViewController()) : nullptr;
    }
    QStringList actionTitles(HVReceiveController* page) {
        QStringList titles;
        // An action is a list of strings, with the title at index 1 and the id that tapAction
        // looks for at index 3.
        for (const QStringList& a : page->actions) titles << a.value(1);
        return titles;
    }
    // Sends one file or folder through the share program and opens the app
    // with the job it hands over, as the system does.
    void share(const QString& item) {
        const QString record = outside.filePath("opened.txt");
        // A test may share twice. An address left from the first time would end the wait below at
        // once and open the old job again.
        QFile::remove(record);
        const QString opener = outside.filePath("opener.sh");
        // Stands in for the system's opener: it writes the address it is given to the record file.
        // The path is quoted in the script so that spaces in it do no harm.
        put(opener, QString("#!/bin/sh\nprintf '%s' \"$@\" > '%1'\n").arg(record).toUtf8());
        // The opener is run as a program, so the script needs the execute bit.
        QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the share program at the test's own home, the one the app under test uses.
        // Otherwise the app would look for the job in a different place.
        env.insert("FERNWICK_HOME", home.path());
        env.insert("FERNWICK_SHARE_OPENER", opener);
        // The program runs without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        // Lets a test name an item relative to the outside folder, as with "Proj".
        program.setWorkingDirectory(outside.path());
        program.start(QString(FERNWICK_BINARY_DIR) + "/bin/share", {item});
        ASSERT_TRUE(program.waitForFinished(60000));
        ASSERT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        // The app is started detached: the share program may be gone before
        // the stand-in has written down its address.
        for (int i = 0; i < 200 && fw::Files::readFile(record).isEmpty(); ++i) QThread::msleep(50);
        // The wait above gives up after 200 rounds of 50 ms, about ten seconds. The address is
        // then empty and the next check reports it.
        const QString url = QString::fromUtf8(fw::Files::readFile(record));
        ASSERT_TRUE(url.startsWith("holvane://incoming?job=")) << url.toStdString();
        EXPECT_TRUE(app().openURL(url));
    }
    // Taps the page's row of one action.
    void tapAction(HVReceiveController* page, const QString& id) {
        for (int i = 0; i < page->actions.size(); ++i)
            if (page->actions[i].value(3) == id) {
                // The actions are the rows of section 1, in the same order as the list.
                page->tableView()->tapRow({1, i});
                return;
            }
        // Records the failure without stopping the test, so the wait that follows in the caller
        // will time out as well.
        ADD_FAILURE() << "no action " << id.toStdString();
    }
    // The stored sessions of every project, newest first.
    QVariantList sessions() { return hvai::HVAISessions::summaries(std::nullopt); }
    // Reads the session from the store again on every call, so it can be polled while the app is
    // still writing. A session that cannot be loaded counts as having no attachments.
    QVariantList pending(const QVariantMap& summary) {
        const auto stored = hvai::HVAISessions::loadSession(fw::Str(summary, "id"), fw::Str(summary, "storageProjectID"));
        return stored ? fw::Arr(*stored, "pendingAttachments") : QVariantList{};
    }
    fwk::TessaryEditor* editorOnTop(int ms = 20000) {
        // The result of the wait is not needed: the cast below gives null if no editor came up in
        // time.
        SpinUntil([&] { return qobject_cast<fwk::TessaryEditor*>(top()) != nullptr; }, ms);
        return qobject_cast<fwk::TessaryEditor*>(top());
    }
};

// Follows one project from the share program to the editor, then finds its receipt again in the
// history.
TEST_F(ReceivedFiles, AProjectSentThroughTheShareProgramArrivesAndImports) {
    put(outside.filePath("Proj/Makefile"), "TWEAK_NAME = Proj\nProj_FILES = Tweak.x\ninclude $(THEOS_MAKE_PATH)/tweak.mk\n");
    put(outside.filePath("Proj/Tweak.x"), "%hook SpringBoard\n%end\n");
    put(outside.filePath("Proj/control"), "Package: com.example.proj\nName: Proj\nVersion: 1.0\n");
    // The app is opened with the job: the pending file is staged.
    share("Proj");
    HVReceiveController* page = receivePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(fw::Str(page->record, "kind"), QString("project"));
    // A folder travels as an archive, so "Proj" arrives as "Proj.zip".
    EXPECT_EQ(fw::Str(page->record, "name"), QString("Proj.zip"));
    EXPECT_EQ(actionTitles(page), (QStringList{"导入为新项目", "添加到已有项目", "新建分析会话", "添加到已有会话"}));
    const QString stored = fw::Str(page->record, "path");
    EXPECT_TRUE(QFile::exists(stored));
    EXPECT_TRUE(stored.contains("/Documents/接收文件/")) << stored.toStdString();
    const QString pending = home.filePath("AppGroups/group.com.brantlow.holvane.share/HolvaneShare/Pending");
    // Looks for files at any depth. Empty folders may remain, since only files are listed.
    QDirIterator left(pending, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(left.hasNext()) << "the pending copy is gone";
    screenshot("received-file");

    // Kept now because this page is gone by the time the history is compared with it.
    const QString receiptID = fw::Str(page->record, "id");
    // Row 0 is the first title checked above, the import as a new project.
    page->tableView()->tapRow({1, 0});
    // What the import could not do is said before the project opens.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "导入说明"; }, 20000));
    EXPECT_TRUE(presenter.top()->message.startsWith("已在本机解析常用 Make 变量")) << presenter.top()->message.toStdString();
    // The project has a control file but no filter list, so only the filter list is reported
    // missing.
    EXPECT_TRUE(presenter.top()->message.endsWith("\n缺少过滤 plist：构建只生成动态库，不打包。"));
    // The editor must wait for the button; the notes alone do not open it.
    EXPECT_FALSE(qobject_cast<fwk::TessaryEditor*>(top()));
    ASSERT_TRUE(presenter.tap("打开工程"));
    fwk::TessaryEditor* editor = editorOnTop();
    ASSERT_TRUE(editor) << (presenter.top() ? presenter.top()->title.toStdString() + " " + presenter.top()->message.toStdString() : "");
    EXPECT_TRUE(QFile::exists(editor->root() + "/Tweak.x"));
    EXPECT_TRUE(QFileInfo(editor->root()).fileName().startsWith("Imported-"));

    // The history lists the receipt and opens its page again.
    nav->popToRootViewController(false);
    Spin(30);
    button(list, "home-open")->click();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "打开项目"; }));
    ASSERT_TRUE(presenter.tap("接收的文件"));
    // The picker may appear before its entries are loaded, so the wait covers both.
    ASSERT_TRUE(SpinUntil([&] { auto* h = qobject_cast<HVReceivePicker*>(top()); return h && h->items.size() == 1; }));
    auto* history = qobject_cast<HVReceivePicker*>(top());
    EXPECT_EQ(history->title(), QString("接收的文件"));
    screenshot("received-history");
    history->tableView()->tapRow({0, 0});
    // From the history the page is pushed on the main navigation stack, so it is found with top().
    // receivePage looks only at presented sheets.
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVReceiveController*>(top()); }));
    EXPECT_EQ(fw::Str(qobject_cast<HVReceiveController*>(top())->record, "id"), receiptID);
}

// Covers the queue's rules first, with a screen in the way, and then a single source file taken
// from where it lies.
TEST_F(ReceivedFiles, AFileUrlIsTakenOnceQueuedAndAFullQueueRefuses) {
    put(outside.filePath("Main.m"), "int main(void) { return 0; }\n");
    // Only file URLs are taken in.
    EXPECT_FALSE(HVIncomingReceive(list, "https://example.com/a"));
    // While another screen is presented the queue only fills.
    ::Message(list, "busy", "busy");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    // None of these 20 files exists. They are accepted because nothing is read while the queue
    // merely fills.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(app().openURL(QUrl::fromLocalFile(outside.filePath(QString("f%1").arg(i))).toString()));
    // A file already waiting is accepted without taking another place. It is tried with the queue
    // full, where a second entry would have been refused.
    EXPECT_TRUE(app().openURL(QUrl::fromLocalFile(outside.filePath("f3")).toString())) << "already queued";
    // The 21st different file is turned away, even though it does exist.
    EXPECT_FALSE(app().openURL(QUrl::fromLocalFile(outside.filePath("Main.m")).toString())) << "the queue is full";
    EXPECT_EQ(HVIncomingQueuedCount(), 20);
    presenter.tap("好");
    // Empties the queue right after the alert goes. The files in it do not exist, and the app
    // would otherwise start on them before Main.m.
    HVIncomingResetForTesting();

    ASSERT_TRUE(SpinUntil([&] { return !presenter.top(); })) << presenter.top()->title.toStdString();
    EXPECT_TRUE(app().openURL(QUrl::fromLocalFile(outside.filePath("Main.m")).toString()));
    HVReceiveController* page = receivePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(fw::Str(page->record, "kind"), QString("file"));
    // A single file offers to start a project with it, where an archived project offers an import.
    EXPECT_EQ(actionTitles(page), (QStringList{"用此文件新建项目", "添加到已有项目", "新建分析会话", "添加到已有会话"}));
    EXPECT_TRUE(QFile::exists(outside.filePath("Main.m"))) << "a file opened in place is not removed";
    page->tableView()->tapRow({1, 0});
    // What the import could not do is said before the project opens.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "导入说明"; }, 20000));
    // With neither a control file nor a filter list, both notes appear, one on each line.
    EXPECT_EQ(presenter.top()->message, QString("缺少 control 文件：构建只生成动态库，不打包。\n缺少过滤 plist：构建只生成动态库，不打包。"));
    EXPECT_FALSE(qobject_cast<fwk::TessaryEditor*>(top()));
    ASSERT_TRUE(presenter.tap("打开工程"));
    fwk::TessaryEditor* editor = editorOnTop();
    ASSERT_TRUE(editor);
    EXPECT_TRUE(QFile::exists(editor->root() + "/Main.m"));
}

// A copy into a project that cannot be completed leaves nothing in the
// project: neither the folder made for a single file nor a partial copy of
// an expanded archive.
TEST_F(ReceivedFiles, ACopyIntoAProjectThatFailsLeavesNothingThere) {
    const QString project = fwk::Projects() + "/Demo";
    put(project + "/Tweak.x", "%hook SpringBoard\n%end\n");
    put(outside.filePath("notes.txt"), "hello from outside\n");
    put(outside.filePath("hdr/Include/A.h"), "@interface A\n@end\n");
    put(outside.filePath("hdr/Include/B.h"), "@interface B\n@end\n");
    // Packs the folder under its own name, so the entries begin with "Include/", as in the message
    // expected below.
    ASSERT_EQ(QProcess::execute("bsdtar", {"--format", "zip", "-cf", outside.filePath("h.zip"), "-C", outside.filePath("hdr"), "Include"}), 0);
    // A null unreadable means that the staged copy itself is locked. Otherwise it is a path inside
    // the expanded archive.
    struct Case { const char* what; const char* file; const char* unreadable; const char* message; };
    const Case cases[] = {
        {"single file", "notes.txt", nullptr, "无法复制文件。"},
        {"expanded archive", "h.zip", "Include/B.h", "无法复制“Include/B.h”。"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(app().openURL(QUrl::fromLocalFile(outside.filePath(c.file)).toString())) << c.what;
        HVReceiveController* page = receivePage();
        ASSERT_TRUE(page) << c.what;
        QString unreadable = fw::Str(page->record, "path");
        if (c.unreadable) {
            bool expanded = false;
            // The archive is expanded before anything is locked, so that what fails later is the
            // copy and not the unpacking. The callback also marks the moment from which
            // page->expanded may be dereferenced.
            page->expand([&](const QString&) { expanded = true; });
            ASSERT_TRUE(SpinUntil([&] { return expanded; }, 20000)) << c.what;
            unreadable = *page->expanded + "/" + c.unreadable;
        }
        // In the archive case A.h stays readable, so the copy may already have put something into
        // the project when it reaches B.h.
        ASSERT_EQ(::chmod(QFile::encodeName(unreadable).constData(), 0), 0) << c.what;  // the copy cannot read it
        tapAction(page, "project");
        ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVReceivePicker*>(page->navigationController()->topViewController()); }))
            << c.what;
        // Demo is the only project this test makes, so it is the first row.
        qobject_cast<HVReceivePicker*>(page->navigationController()->topViewController())->tableView()->tapRow({0, 0});
        ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "确认添加到项目？"; })) << c.what;
        {
            // Held only while the import runs. The block ends before the file's permissions are
            // given back.
            testsupport::FolderPermissionsHold hold(true);
            ASSERT_TRUE(hold.held());
            ASSERT_TRUE(presenter.tap("确认导入"));
            // The confirmation is an alert too, so the wait is for one with a different title.
            // Waiting for just any alert could end on the confirmation itself.
            ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title != "确认添加到项目？"; }, 20000))
                << c.what;
        }
        ::chmod(QFile::encodeName(unreadable).constData(), 0600);
        EXPECT_EQ(presenter.top()->title, QString("操作未完成")) << c.what;
        EXPECT_EQ(presenter.top()->message, QString(c.message)) << c.what;
        // Joining the names makes a failure show which folders were left behind.
        EXPECT_EQ(QDir(project).entryList({"Imported-*"}, QDir::Dirs | QDir::Hidden).join(", ").toStdString(), "") << c.what;
        presenter.tap("好");
        // The page must be gone before the next case, since a new file is not shown while another
        // screen is presented.
        page->close();
        ASSERT_TRUE(SpinUntil([&] { return !presenter.top(); })) << c.what;
    }
}

// Checks the classification on its own first, then what staging makes of the names, the receipts
// and the inputs it refuses.
TEST_F(ReceivedFiles, FilesAreClassifiedByContentAndStagedUnderFittingNames) {
    const QString src = outside.filePath("src");
    put(src + "/proj/Tweak.m", "int x;\n");
    put(src + "/proj/Makefile", "x\n");
    put(src + "/hdr/A.h", "int a;\n");
    put(src + "/mixed/A.h", "int a;\n");
    put(src + "/mixed/b.c", "int b;\n");
    put(src + "/app/Payload/X.app/X", "x");
    // With the default "." the folder itself becomes an entry. That is why the project archive
    // with two files counts three entries and the one with a single header counts two. A lambda
    // that returns a value cannot use ASSERT, hence the EXPECT.
    auto zip = [&](const QString& name, const QString& dir, const QString& what = ".") {
        const QString path = outside.filePath(name);
        EXPECT_EQ(QProcess::execute("bsdtar", {"--format", "zip", "-cf", path, "-C", src + "/" + dir, what}), 0);
        return path;
    };
    put(outside.filePath("deb/DEBIAN/control"), "Package: x\nVersion: 1\nArchitecture: all\nMaintainer: m\nDescription: d\n");
    put(outside.filePath("deb/usr/x"), "x");
    ASSERT_EQ(QProcess::execute("dpkg-deb", {"--build", "--root-owner-group", outside.filePath("deb"), outside.filePath("x.deb")}), 0);
    // The archive signature and nothing else: it alone decides the "静态归档" detail.
    put(outside.filePath("lib.a"), "!<arch>\n");
    put(outside.filePath("tool"), machO(0xFEEDFACF));
    put(outside.filePath("thin32"), machO(0xFEEDFACE));
    // This magic is written in the order it is read, so it does not go through machO, which would
    // turn its bytes round.
    put(outside.filePath("fat"), QByteArray::fromHex("CAFEBABE") + QByteArray(60, '\0'));
    put(outside.filePath("notes.txt"), "hello");
    // Two bytes, fewer than a magic has. Such a file must count as a plain file and not as an
    // error.
    put(outside.filePath("ab"), "ab");
    struct Case {
        QString path;
        QString kind;
        QString detail;
    };
    // The kind follows the contents and not the extension. The four archives are all .zip files
    // yet give four kinds: sources make a project, headers alone make headers, a header beside a
    // lone C file stays an archive, and a Payload folder makes an IPA. Of the two thin images only
    // the one with the 64-bit magic is a binary.
    const std::vector<Case> cases = {
        {zip("p.zip", "proj"), "project", "压缩包 · 3 个条目 · 0 个头文件"},
        {zip("h.zip", "hdr"), "headers", "压缩包 · 2 个条目 · 1 个头文件"},
        {zip("m.zip", "mixed"), "archive", "压缩包 · 3 个条目 · 1 个头文件"},
        {zip("app.zip", "app", "Payload"), "ipa", "IPA 应用归档 · 逐映像检查加密状态"},
        {outside.filePath("x.deb"), "deb", "Debian 包 · 本机只读检查"},
        {outside.filePath("lib.a"), "file", "静态归档"},
        {outside.filePath("tool"), "binary", "Mach-O 二进制 · 深度分析上限 64 MB"},
        {outside.filePath("fat"), "binary", "Mach-O 二进制 · 深度分析上限 64 MB"},
        {outside.filePath("thin32"), "file", "单个文件"},
        {outside.filePath("notes.txt"), "file", "单个文件"},
        {outside.filePath("ab"), "file", "单个文件"},
    };
    for (const Case& c : cases) {
        // A new error for every case, so that a failure prints its own message and not an earlier
        // one.
        fw::Error error;
        const auto found = HVIncomingIdentify(c.path, &error);
        ASSERT_TRUE(found) << c.path.toStdString() << " " << error.message.toStdString();
        EXPECT_EQ(fw::Str(*found, "kind"), c.kind) << c.path.toStdString();
        EXPECT_EQ(fw::Str(*found, "detail"), c.detail) << c.path.toStdString();
    }

    // Staging: names that fit the kind, a receipt that stays intact, no links.
    fw::Error error;
    const auto tool = HVIncomingStage(QUrl::fromLocalFile(outside.filePath("tool")).toString(), &error);
    ASSERT_TRUE(tool) << error.message.toStdString();
    // A binary without an extension is given one that fits its kind, while originalName keeps what
    // was sent.
    EXPECT_EQ(fw::Str(*tool, "name"), QString("tool.dylib"));
    EXPECT_EQ(fw::Str(*tool, "originalName"), QString("tool"));
    EXPECT_TRUE(QFile::exists(fw::Str(*tool, "path")));
    EXPECT_TRUE(fwk::FWKDocumentUUID(tool->value("id")));
    const auto ipa = HVIncomingStage(QUrl::fromLocalFile(outside.filePath("app.zip")).toString(), &error);
    ASSERT_TRUE(ipa);
    // The extension is replaced rather than added to: the file came as app.zip, but its contents
    // are an IPA.
    EXPECT_EQ(fw::Str(*ipa, "name"), QString("app.ipa"));
    // Each staged file lies in the same folder as its receipt.json. A received file of that very
    // name would overwrite the receipt or be overwritten, so it has to be renamed.
    put(outside.filePath("r/receipt.json"), "{}");
    const auto receipt = HVIncomingStage(QUrl::fromLocalFile(outside.filePath("r/receipt.json")).toString(), &error);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(fw::Str(*receipt, "name"), QString("Received-receipt.json"));
    const QVariantMap written =
        fw::JSON::read(fw::Files::readFile(QFileInfo(fw::Str(*receipt, "path")).path() + "/receipt.json")).toMap();
    // Shows that the receipt holds the record and not the "{}" that was sent.
    EXPECT_EQ(written.value("id"), receipt->value("id"));
    ASSERT_TRUE(QFile::link(outside.filePath("notes.txt"), outside.filePath("link.txt")));
    // The link's target is an ordinary file that would be accepted by itself, so it is the link
    // that is refused.
    EXPECT_FALSE(HVIncomingStage(QUrl::fromLocalFile(outside.filePath("link.txt")).toString(), &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.message, QString("只接收 4 GB 内的普通文件，不跟随链接。"));
    EXPECT_FALSE(HVIncomingStage("https://example.com/x", &error));
    EXPECT_EQ(error.message, QString("仅接收文件 URL"));
    // Every receipt lists in the history, newest first; a broken one does not.
    put(documents() + "/Incoming/not-a-uuid/receipt.json", fw::JSON::write(QVariantMap{{"id", "x"}}));
    const QVariantList receipts = HVIncomingReceipts(documents());
    // The tool, the IPA and receipt.json. The two refused inputs left no receipt, and the folder
    // that is not named by a UUID is passed over.
    ASSERT_EQ(receipts.size(), 3);
    EXPECT_EQ(fw::Str(receipts[0].toMap(), "name"), QString("Received-receipt.json"));
}

// Follows an IPA from the share program into a session, and then runs the session's export on it.
TEST_F(ReceivedFiles, AnIpaBecomesANewSessionWhoseStagedInputExportsHeaders) {
    // A real image is needed here, since the export has to read classes from it. The bare headers
    // made by machO would not do.
    const machotest::Bytes binary = machotest::buildDylib(machotest::kSampleSource);
    put(outside.filePath("stage/Payload/Demo.app/Demo"), QByteArray(reinterpret_cast<const char*>(binary.data()), qsizetype(binary.size())));
    ASSERT_EQ(QProcess::execute("bsdtar", {"--format", "zip", "-cf", outside.filePath("Demo.ipa"), "-C", outside.filePath("stage"), "Payload"}), 0);
    share(outside.filePath("Demo.ipa"));
    HVReceiveController* page = receivePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(fw::Str(page->record, "kind"), QString("ipa"));
    EXPECT_EQ(actionTitles(page), (QStringList{"导出 Objective-C 头文件", "新建分析会话", "添加到已有会话"}));
    screenshot("received-ipa");

    // Exporting headers needs no choice of target: it makes a new session, hands the input over
    // and opens it.
    tapAction(page, "headers");
    // openedSessions lists the ids of the sessions the app asked to open, so the first entry marks
    // the end of the whole chain.
    ASSERT_TRUE(SpinUntil([&] { return !HVNeighbours().openedSessions.isEmpty(); }, 20000))
        << (presenter.top() ? presenter.top()->message.toStdString() : "");
    ASSERT_EQ(sessions().size(), 1);
    const QVariantMap session = sessions()[0].toMap();
    EXPECT_EQ(HVNeighbours().openedSessions, QStringList{fw::Str(session, "id")});
    EXPECT_EQ(fw::Str(session, "storageProjectID"), QString("general"));
    const QVariantList attachments = pending(session);
    ASSERT_EQ(attachments.size(), 1);
    // The input is known to the session by an id, held as a field of the attachment and repeated
    // in the text the model reads. The export tool below takes the same id.
    const QString input = fw::Str(attachments[0].toMap(), "classDumpInputID");
    EXPECT_TRUE(fw::Str(attachments[0].toMap(), "content").contains("input_id: " + input));
    EXPECT_FALSE(fw::Str(attachments[0].toMap(), "content").contains(home.path())) << "the model sees no local path";

    // The session's export tool turns the staged input into the header ZIP.
    fw::Error error;
    ASSERT_TRUE(HVAIClassDumpExecute(input, nullptr, {}, &error)) << error.message.toStdString();
    const auto zip = HVAIClassDumpExportURL(input);
    ASSERT_TRUE(zip);
    QProcess list;
    list.start("bsdtar", {"-tf", *zip});
    ASSERT_TRUE(list.waitForFinished(20000));
    // The listing has one entry on each line, so ".h\n" matches a name that ends in .h and not one
    // that merely contains it.
    EXPECT_TRUE(QString::fromUtf8(list.readAllStandardOutput()).contains(".h\n"));
}

// Takes a text file into a new session, then a header archive into that same session, which must
// keep the first attachment.
TEST_F(ReceivedFiles, AFileAndAnArchiveJoinANewAndThenAnExistingSession) {
    put(outside.filePath("notes.txt"), "hello from outside\n");
    share(outside.filePath("notes.txt"));
    HVReceiveController* page = receivePage();
    ASSERT_TRUE(page);
    // No session exists yet, so joining one can only lead to the notice.
    tapAction(page, "chat");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("暂无目标"));
    EXPECT_EQ(presenter.top()->message, QString("请先新建会话。可以返回选择“新建分析会话”。"));
    presenter.tap("好");
    // The page has to finish the refused action before it is given the next one.
    SpinUntil([&] { return !page->busy; });
    tapAction(page, "newchat");
    ASSERT_TRUE(SpinUntil([&] { return HVNeighbours().openedSessions.size() == 1; }, 20000));
    ASSERT_EQ(sessions().size(), 1);
    const QVariantMap session = sessions()[0].toMap();
    QVariantList attachments = pending(session);
    ASSERT_EQ(attachments.size(), 1);
    EXPECT_EQ(fw::Str(attachments[0].toMap(), "media"), QString("text"));
    // The stored copy's name: its time, then the original name.
    EXPECT_TRUE(fw::Str(attachments[0].toMap(), "path").endsWith(" notes.txt")) << fw::Str(attachments[0].toMap(), "path").toStdString();

    // A folder of headers is expanded and handed over as a read-only folder.
    put(outside.filePath("hdr/Include/A.h"), "@interface A\n@end\n");
    ASSERT_EQ(QProcess::execute("bsdtar", {"--format", "zip", "-cf", outside.filePath("h.zip"), "-C", outside.filePath("hdr"), "Include"}), 0);
    // Clears whatever the first file left on the navigation stack before the second one arrives.
    nav->popToRootViewController(false);
    share(outside.filePath("h.zip"));
    page = receivePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(fw::Str(page->record, "kind"), QString("headers"));
    EXPECT_EQ(actionTitles(page), (QStringList{"添加到已有项目", "新建分析会话", "添加到已有会话"}));
    tapAction(page, "chat");
    // The expanded archive opens in the reference browser; with nothing
    // ticked its check mark grants the whole folder.
    auto chooserOnTop = [&]() -> hvai::HVAIReferenceSources* {
        // Looks at the first controller of the sheet and not the top one, so it still finds the
        // list of sources after a tree has been pushed. value(0) gives null for an empty stack,
        // and the cast passes that on.
        auto* top = qobject_cast<NavigationController*>(presenter.topViewController());
        return top ? qobject_cast<hvai::HVAIReferenceSources*>(top->viewControllers().value(0)) : nullptr;
    };
    ASSERT_TRUE(SpinUntil([&] { return chooserOnTop() != nullptr; }, 15000));
    // Kept because the sheet is needed again after the tap, when the tree lies on top of the
    // sources.
    auto* chooser = qobject_cast<NavigationController*>(presenter.topViewController());
    auto* places = chooserOnTop();
    EXPECT_EQ(fw::Str(places->sources.value(0).toMap(), "name"), fw::Str(page->record, "name"));
    places->tableView()->tapRow({0, 0});
    // The second controller is the tree, pushed over the list of sources.
    ASSERT_TRUE(SpinUntil([&] { return chooser->count() == 2; }));
    auto* tree = qobject_cast<hvai::HVAIReferenceTree*>(chooser->topViewController());
    ASSERT_TRUE(tree && SpinUntil([&] { return !tree->loading; }, 5000));
    // Only A.h counts; the Include folder around it is not a file of its own.
    EXPECT_EQ(tree->files->size(), 1);
    tree->importSelected();
    // The session picker opens in the received page's own navigation stack, under the sheet that
    // has just been answered.
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVReceivePicker*>(page->navigationController()->topViewController()); }, 15000));
    auto* picker = qobject_cast<HVReceivePicker*>(page->navigationController()->topViewController());
    ASSERT_EQ(picker->items.size(), 1);
    // The session is to refer to this folder, so the expanded copy must still be there after the
    // choice.
    EXPECT_TRUE(page->expanded && QFile::exists(*page->expanded + "/Include/A.h"));
    screenshot("received-session-picker");
    const QString received = fw::Str(page->record, "name");  // the page goes once the session takes the files
    picker->tableView()->tapRow({0, 0});
    // Two attachments: the text file from before is kept and the folder comes after it.
    ASSERT_TRUE(SpinUntil([&] { return pending(session).size() == 2; }, 20000));
    ASSERT_TRUE(SpinUntil([&] { return HVNeighbours().openedSessions.size() == 2; }));
    // The same session is opened a second time, so its id stands in the list twice.
    EXPECT_EQ(HVNeighbours().openedSessions[1], fw::Str(session, "id"));
    attachments = pending(session);
    // The archive is handed over as one folder, not as a file or as separate headers, and carries
    // the name under which it was received.
    EXPECT_EQ(fw::Str(attachments[1].toMap(), "kind"), QString("directory"));
    EXPECT_EQ(fw::Str(attachments[1].toMap(), "sourceName"), received);
}
