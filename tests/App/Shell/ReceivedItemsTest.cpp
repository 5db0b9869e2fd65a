/*
 * Checks what happens to files and projects handed to the app: attachments join a stored or new
 * session, and archives go through the import flow. The fixture shows a navigation controller in a
 * real window, while a recording presenter lets tests read alerts and press their buttons. Most
 * session work is replaced by lambdas in the shared HVReceiveSessions store, which is emptied
 * around each test. Results arrive later on the event loop, so the tests spin until an alert or an
 * opened session shows up.
 */
#include "App/Editor/TessaryEditor.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Projects/ImportFlow.h"
#include "App/Shell/AppDelegate.h"
#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/ReceivedItems.h"
#include "App/Shell/ShellRuntime.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include "tests/support/Spin.h"

#include <gtest/gtest.h>

using namespace fw::ui;

namespace {

class ReceivedItems : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        SetShellRuntime(nullptr);
        window = new Window();
        root = new FWKNavigationController(new ViewController());
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        // The store is global, so a fresh one is assigned to drop handlers that an earlier test
        // put in.
        HVReceiveSessions() = HVReceiveSessionStore();
    }
    void TearDown() override {
        // The handlers capture locals of the test body by reference. Those are gone by now, so the
        // handlers go first, before the window is deleted and events run again.
        HVReceiveSessions() = HVReceiveSessionStore();
        delete window;
        // The predicate is never true, so this spins for its full time and lets deferred work
        // finish while FERNWICK_HOME still names the temporary directory.
        SpinUntil([] { return false; }, 20);
        qunsetenv("FERNWICK_HOME");
    }
    QVariantList files(int n) {
        QVariantList out;
        for (int i = 0; i < n; ++i) out << QVariantMap{{"storedName", QString("f%1").arg(i)}};
        return out;
    }
    QTemporaryDir home;
    RecordingPresenter presenter;
    Window* window = nullptr;
    FWKNavigationController* root = nullptr;
};

}  // namespace

TEST_F(ReceivedItems, AttachmentsRespectTheEightyItemLimit) {
    // Starting at 79 puts both sides of the limit in reach: 79 + 2 = 81 is refused and 79 + 1 = 80
    // is accepted.
    QVariantMap stored{{"id", "S1"}, {"storageProjectID", "P"}, {"pendingAttachments", files(79)}};
    QVariantMap saved;
    QVariantMap opened;
    HVReceiveSessions().load = [&](const QString& id, const QString& project) -> std::optional<QVariantMap> {
        if (id == "S1" && project == "P") return stored;
        return std::nullopt;
    };
    HVReceiveSessions().saveMetadata = [&](const QVariantMap& m, const QString&, const QString&, fw::Error*) {
        saved = m;
        return true;
    };
    HVReceiveSessions().open = [&](NavigationController*, const QVariantMap& s) { opened = s; };

    HVTessaryReceiveAttachments(root->topViewController(), files(2), QVariantMap{{"id", "S1"}, {"storageProjectID", "P"}});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, QString("会话附件未保存"));
    EXPECT_EQ(presenter.top()->message, QString("会话待发送附件超过 80 项，请先清理部分附件。"));
    // The refusal must come before any write, so a batch that is too large is dropped whole and
    // not cut down to fit.
    EXPECT_TRUE(saved.isEmpty());
    presenter.tap("好");

    // saveMetadata writes to saved and leaves stored alone, so this attempt starts again from 79
    // pending items.
    HVTessaryReceiveAttachments(root->topViewController(), files(1), QVariantMap{{"id", "S1"}, {"storageProjectID", "P"}});
    ASSERT_TRUE(SpinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(saved["pendingAttachments"].toList().size(), 80);
    // The opened session names only the new arrivals here, one item, while its saved
    // pendingAttachments holds all 80.
    EXPECT_EQ(opened["incomingAttachments"].toList().size(), 1);

    // load returns nullopt for this id, which stands for a session deleted after it was picked.
    HVTessaryReceiveAttachments(root->topViewController(), files(1), QVariantMap{{"id", "GONE"}});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->message == "会话已删除，请重新选择。"; }));
}

TEST_F(ReceivedItems, WithoutASessionANewOneIsMadeInGeneral) {
    QString project, title;
    HVReceiveSessions().create = [&](const QString& p, const QString& t) -> std::optional<QVariantMap> {
        project = p;
        title = t;
        return QVariantMap{{"id", "NEW"}, {"storageProjectID", p}};
    };
    HVReceiveSessions().saveMetadata = [](const QVariantMap&, const QString&, const QString&, fw::Error*) { return true; };
    bool opened = false;
    HVReceiveSessions().open = [&](NavigationController* nav, const QVariantMap&) { opened = nav != nullptr; };
    // With no session given, create is called instead of load, and the project and title it
    // receives are the defaults checked below.
    HVTessaryReceiveAttachments(root->topViewController(), files(1), std::nullopt);
    ASSERT_TRUE(SpinUntil([&] { return opened; }));
    EXPECT_EQ(project, QString("general"));
    EXPECT_EQ(title, QString("新会话"));
}

TEST_F(ReceivedItems, ImportOpensTheProjectAndRefusesASecondImportMeanwhile) {
    QTemporaryDir outside;
    const QString secret = QDir(outside.path()).filePath("Secret");
    QDir().mkpath(secret);
    ASSERT_TRUE(fw::Files::writeAtomically(QDir(secret).filePath("Tweak.x"), "%hook X\n%end\n"));
    const QString zip = QDir(outside.path()).filePath("Secret.zip");
    QProcess p;
    p.setWorkingDirectory(outside.path());
    // The password makes the import stop at its prompt, which keeps it in progress long enough for
    // a second one to collide with it. Running zip inside the outer directory stores the paths
    // relative, as Secret/Tweak.x.
    p.start("zip", {"-q", "-r", "-P", "pw", zip, "Secret"});
    ASSERT_TRUE(p.waitForFinished());
    ViewController* presenterVC = root->topViewController();
    HVTessaryImportReceived(presenterVC, QUrl::fromLocalFile(zip).toString(), true);
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "压缩包需要密码"; }));
    // The first import is still waiting at its password prompt, so this one must be turned away.
    HVTessaryImportReceived(presenterVC, QUrl::fromLocalFile(zip).toString(), true);
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "项目正在导入"; }));
    presenter.tap("好");
    // Once the refusal is dismissed the first prompt is on top again, so the refused import has
    // not disturbed the running one.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "压缩包需要密码"; }));
    presenter.fill(0, "pw");
    presenter.tap("解压");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "导入说明"; }));
    EXPECT_EQ(root->count(), 1) << "the notes come before the project opens";
    ASSERT_TRUE(presenter.tap("打开工程"));
    ASSERT_TRUE(SpinUntil([&] { return root->count() == 2; }));
    auto* editor = qobject_cast<fwk::TessaryEditor*>(root->topViewController());
    ASSERT_TRUE(editor);
    // Tweak.x lies directly in the editor's root, although the archive wraps it in a Secret
    // folder.
    EXPECT_TRUE(QFile::exists(QDir(editor->root()).filePath("Tweak.x")));
    EXPECT_EQ(HVReceivedImporter(root), nullptr);  // the slot is emptied
}

TEST_F(ReceivedItems, TheLaunchWiresTheStoredSessions) {
    AppDelegate::shared().didFinishLaunchingWithOptions();
    QVariantMap opened;
    // Only open is replaced, and only after the launch, so creating and saving the session go
    // through the handlers the launch installed.
    HVReceiveSessions().open = [&](NavigationController*, const QVariantMap& s) { opened = s; };
    HVTessaryReceiveAttachments(root->topViewController(), files(2), std::nullopt);
    ASSERT_TRUE(SpinUntil([&] { return !opened.isEmpty(); }));
    // The session is read back from storage by its id, which proves that title and attachments
    // were written and not just passed to open.
    const auto stored = hvai::HVAISessions::loadSession(opened["id"].toString(), "general");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value("title").toString(), QString("新会话"));
    EXPECT_EQ(stored->value("pendingAttachments").toList().size(), 2);
    AppDelegate::resetForTesting();
}
