/*
 * Drives a ShareViewController through a whole share inside the test process and checks its phase,
 * its labels and the files left under the pending folder. share() puts providers into the
 * extension context, then start() builds the screen, waits for the intake to end and normally
 * shows it, and it is the showing that starts the launch. Both ways of opening the app are lambdas
 * that record the URL and answer from fixture members, so no app is started. Work on the main
 * thread moves on only while events are processed, hence the many calls to Spin.
 */
#include "Extensions/Share/HVShareContainer.h"
#include "Extensions/Share/HVShareTransfer.h"
#include "Extensions/Share/ShareViewController.h"
#include "ShareFixture.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

// Runs the main loop until pred holds (or a generous bound passes).
template <class Pred>
bool Spin(Pred pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asks once more, so a condition met in the very last round still counts although the time is
    // up.
    return pred();
}

// A provider that answers at once, on the caller's stack. It hands over the same file for whatever
// type is asked and remembers that type, so a test can see which one was chosen.
class DataProvider final : public HVShareItemProvider {
public:
    DataProvider(QStringList types, QUrl file, QString name) : types_(std::move(types)), file_(std::move(file)), name_(std::move(name)) {}
    QStringList registeredTypeIdentifiers() const override { return types_; }
    QString suggestedName() const override { return name_; }
    // Answers with neither a value nor an error, so a file can come only from
    // loadFileRepresentation.
    void loadItem(const QString&, std::function<void(const QVariant&, const fw::Error&)> done) override { done({}, {}); }
    void loadFileRepresentation(const QString& type, std::function<void(const QUrl&, const fw::Error&)> done) override {
        requested = type;
        done(file_, {});
    }
    QString requested;

private:
    QStringList types_;
    QUrl file_;
    QString name_;
};

}  // namespace

// Fixture that stands in for the system around the share screen. Its lambdas capture the fixture,
// so the screen has to be gone before the fixture is.
class ShareScreenTest : public ShareFixture {
protected:
    void SetUp() override {
        ShareFixture::SetUp();
        // This switch belongs to the process, so TearDown turns it off again for tests that do not
        // run as the extension.
        HVShareSetRunningInExtension(true);
        context = std::make_shared<HVShareExtensionContext>();
        context->completeRequest = [this] { completions += 1; };
        context->openURL = [this](const QUrl& url, std::function<void(bool)> done) {
            fallbackURLs << url;
            done(fallbackAnswer);
        };
    }
    void TearDown() override {
        // The order matters. The window goes first, then objects waiting for deferred deletion,
        // then blocks still queued for the main thread. The base class clears FERNWICK_HOME last,
        // so whatever runs here still sees the temporary root.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        fw::drainMainQueue();
        HVShareSetRunningInExtension(false);
        ShareFixture::TearDown();
    }
    void share(const QStringList& paths) {
        HVShareProviders items;
        for (const QString& p : paths) items << HVShareArgumentProvider(p);
        // All paths go into one input item as several providers. Assigning replaces the list, so a
        // second call does not add to the first.
        context->inputItems = {items};
    }
    // With appear set to false the view is loaded and the files are received, but nothing is
    // launched until the test calls show() itself.
    ShareViewController& start(bool appear = true) {
        screen = new ShareViewController(context);
        screen->primaryOpen = [this](const QUrl& url, std::function<void(bool)> done) {
            primaryURLs << url;
            // An empty primaryAnswer means no reply at all, which is not the same as false, a
            // reply that declines.
            if (primaryAnswer) done(*primaryAnswer);
        };
        screen->loadViewIfNeeded();
        EXPECT_TRUE(Spin([&] { return screen->receivePhase() != "loadingProviders"; })) << "intake never ended";
        if (appear) show(screen);
        return *screen;
    }
    void show(ShareViewController* vc) {
        window = std::make_unique<fw::ui::Window>();
        window->setRootViewController(vc);
        window->makeKeyAndVisible();
    }
    // Lists hidden folders as well, so a staging folder left behind would show up next to the
    // finished job.
    QStringList jobs() const {
        return QDir(pending()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::shared_ptr<HVShareExtensionContext> context;
    std::unique_ptr<fw::ui::Window> window;
    // Becomes null by itself when the screen is deleted, so it never dangles between two calls of
    // start().
    QPointer<ShareViewController> screen;
    int completions = 0;
    QList<QUrl> primaryURLs, fallbackURLs;
    std::optional<bool> primaryAnswer = true;
    bool fallbackAnswer = false;
};

TEST_F(ShareScreenTest, FilesAndFoldersLandAsOneCompleteJobAndTheAppIsOpened) {
    const QString a = file("in/Tweak.deb", "deb bytes");
    file("in/Proj/Makefile", "all:");
    file("in/.profile", "export X=1");
    share({a, work.filePath("in/Proj"), work.filePath("in/.profile")});
    ShareViewController& vc = start();
    EXPECT_EQ(vc.receivePhase(), "readyInSharedContainer");
    // The folder counts as one file, since it arrives as a single ZIP.
    EXPECT_EQ(vc.files(), 3u);
    const QString job = vc.readyJob();
    ASSERT_TRUE(fw::UUID::isValid(job));
    EXPECT_EQ(job, job.toUpper());
    EXPECT_EQ(jobs(), QStringList{job});  // no staging folder is left

    QStringList names;
    for (const QString& item : QDir(pending() + "/" + job).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // With a folder per item, two files of the same name cannot overwrite each other.
        EXPECT_TRUE(fw::UUID::isValid(item));
        names << QDir(pending() + "/" + job + "/" + item).entryList(QDir::Files);
    }
    names.sort();
    // Three inputs, three outcomes: the folder is zipped, the name with a leading dot is replaced
    // by SharedFile, and the plain file keeps its name.
    EXPECT_EQ(names, (QStringList{"Proj.zip", "SharedFile", "Tweak.deb"}));

    ASSERT_TRUE(Spin([&] { return completions == 1; }));
    ASSERT_EQ(primaryURLs.size(), 1);
    EXPECT_EQ(primaryURLs[0].toString(), "holvane://incoming?job=" + job);
    EXPECT_EQ(vc.launcher()->snapshot()["reason"].toString(), "systemAcceptedURL");
    vc.doneShare();
    EXPECT_EQ(completions, 1);  // finishing twice completes once
}

TEST_F(ShareScreenTest, UnsupportedSharesStageNothing) {
    QStringList many;
    // 21 files are one more than the 20 the message allows. The second round shares a single web
    // address, which is no file at all.
    for (int i = 0; i < 21; ++i) many << file(QString("f%1").arg(i));
    for (const QStringList& paths : {many, QStringList{"https://example.com/page"}}) {
        share(paths);
        ShareViewController& vc = start();
        EXPECT_EQ(vc.receivePhase(), "unsupportedProviders");
        EXPECT_FALSE(vc.done()->isHidden());
        EXPECT_TRUE(vc.status()->text().startsWith("每次接收 1–20 个文件或文件夹"));
        EXPECT_TRUE(jobs().isEmpty());
    }
}

TEST_F(ShareScreenTest, OneFailingItemFailsTheWholeJobAndLeavesNothingPending) {
    // The good file comes first, so it may already be staged when the missing one fails. Nothing
    // of it may remain.
    share({file("ok.txt"), work.filePath("missing.txt")});
    ShareViewController& vc = start();
    EXPECT_EQ(vc.receivePhase(), "receiveFailed");
    EXPECT_EQ(vc.failure().domain, "Holvane.Share");
    EXPECT_EQ(vc.status()->text(), "文件不可读取，请先下载到本机后重新分享。");
    EXPECT_TRUE(jobs().isEmpty());
    EXPECT_TRUE(primaryURLs.isEmpty());

    const QVariantMap receive = vc.diagnosticsReport()["receive"].toMap();
    EXPECT_EQ(fw::Str(receive, "phase"), "receiveFailed");
    EXPECT_EQ(fw::Int(receive["error"].toMap(), "code"), 3);
    // No launcher was needed here, yet the report still carries a launch entry instead of leaving
    // it out.
    EXPECT_EQ(vc.diagnosticsReport()["launch"].toMap()["state"].toString(), "notStarted");
}

TEST_F(ShareScreenTest, WithoutAPendingFolderTheFilesWaitForManualExport) {
    // The container exists but its pending folder cannot be made.
    WriteFile(home.filePath("AppGroups/group.com.brantlow.holvane.share/HolvaneShare"), "in the way");
    // The plain file written above stands where a folder is needed, so Pending cannot be created
    // below it.
    share({file("notes.txt", "n"), file(".hidden", "h")});
    fw::sys::ScriptedPickerBackend picker;
    fw::ui::RecordingPresenter presenter;
    ShareViewController& vc = start();
    EXPECT_EQ(vc.receivePhase(), "awaitingManualExport");
    EXPECT_TRUE(vc.status()->text().startsWith("已准备 2 个文件"));
    EXPECT_EQ(vc.done()->text(), "取消接收");
    QStringList names;
    // The exported files carry transfer names with prefix and UUID, so the original names have to
    // be taken out before comparing.
    for (const QUrl& url : vc.exportURLs()) names << HVShareTransferOriginalName(url.fileName());
    names.sort();
    EXPECT_EQ(names, (QStringList{"SharedFile", "notes.txt"}));
    const QString temporary = vc.temporary();
    EXPECT_TRUE(temporary.startsWith(home.filePath("tmp/.receiving-")));

    picker.enqueue({});  // cancelled
    vc.exportFiles();
    ASSERT_TRUE(Spin([&] { return vc.status()->text().startsWith("尚未保存"); }));
    // Cancelling loses nothing: the button stays, so the user can try again.
    EXPECT_FALSE(vc.exportButton()->isHidden());

    QTemporaryDir target;
    picker.enqueue({target.path()});
    // The cancelled picker has to be gone before the next one is presented, or the second export
    // would meet a screen that is still presenting.
    ASSERT_TRUE(Spin([&] { return !vc.presentedViewController(); }));
    vc.exportFiles();
    ASSERT_TRUE(Spin([&] { return vc.status()->text().startsWith("文件已保存"); }));
    EXPECT_TRUE(vc.exportButton()->isHidden());
    EXPECT_EQ(vc.done()->text(), "完成");
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files).size(), 2);

    // After the export this only tidies up: it removes the temporary folder and completes the
    // request once.
    vc.doneShare();
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_EQ(completions, 1);
}

TEST_F(ShareScreenTest, ADecliningLauncherShowsRecoveryAndCanRetry) {
    primaryAnswer = false;
    fallbackAnswer = false;
    share({file("a.txt")});
    ShareViewController& vc = start(false);
    EXPECT_EQ(vc.receivePhase(), "readyInSharedContainer");
    EXPECT_FALSE(vc.launcher());  // not before the screen appeared
    show(&vc);
    // Both lambdas answer inside the call, so the launch is already decided when show() returns
    // and needs no Spin. The button is updated later and does.
    ASSERT_TRUE(vc.launcher());
    EXPECT_EQ(vc.launcher()->state(), "failed");
    EXPECT_EQ(vc.launcher()->attempts(), (QStringList{"modernResponder", "extensionContext"}));
    EXPECT_EQ(vc.launcher()->reason(), "bothOpenMethodsDeclined");
    ASSERT_TRUE(Spin([&] { return !vc.openButton()->isHidden(); }));
    EXPECT_EQ(vc.status()->text(), "文件已接收。若尚未进入 Lumbra，可点击打开，或稍后从桌面进入。");
    // After a failed launch the request stays open, otherwise the screen would close before the
    // user could retry.
    EXPECT_EQ(completions, 0);

    // The lambda reads this member when it is called, so changing it is enough to make the retry
    // succeed.
    primaryAnswer = true;
    vc.openButton()->click();
    EXPECT_EQ(vc.launcher()->state(), "opened");
    EXPECT_EQ(completions, 1);
}

TEST_F(ShareScreenTest, DataProvidersDeliverAFileWithTheSuggestedName) {
    const QString delivered = file("tmpcopy/xyz.png", "png");
    // public.url comes first but stands for an address, not file content. The expected choice is
    // public.png, ahead of the more general public.data.
    auto provider = std::make_shared<DataProvider>(QStringList{"public.url", "public.png", "public.data"},
                                                   QUrl::fromLocalFile(delivered), "截图");
    context->inputItems = {{provider}};
    ShareViewController& vc = start();
    EXPECT_EQ(provider->requested, "public.png");
    EXPECT_EQ(vc.receivePhase(), "readyInSharedContainer");
    const QString job = vc.readyJob();
    const QStringList items = QDir(pending() + "/" + job).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(items.size(), 1);
    // The suggested name has no extension, so the result joins it with .png, and the delivered
    // name xyz is dropped.
    EXPECT_EQ(QDir(pending() + "/" + job + "/" + items[0]).entryList(QDir::Files), QStringList{"截图.png"});
}
