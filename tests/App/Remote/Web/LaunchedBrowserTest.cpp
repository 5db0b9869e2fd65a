// The browser app against the app as scripts/run starts it: the service
// switched on from the remote settings page, then a real web view pairs,
// opens a project, edits and saves a file with the phone's lock and version
// check honoured, meets a conflicting save, uploads a file and talks to the
// agent, whose answer (from a scripted model server) streams into the page.

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Sandbox/HVAIZIVRemote.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/Home/LBRemoteSettings.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "App/Home/TessarySettings.h"
#include "App/Remote/LBRemoteService.h"
#include "App/Shell/AppDelegate.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/WebKit/WebView.h"

#include "tests/App/Remote/RemoteTestSupport.h"
#include "tests/support/AppLaunch.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/App/Remote/Web/WebPageScript.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lb;

namespace {

QVariant run(fw::web::WebView& view, const QString& source) { return RunInPage(view, source); }

QString text(fw::web::WebView& view, const QString& id) {
    return run(view, QStringLiteral("document.getElementById('%1').textContent").arg(id)).toString();
}

bool visible(fw::web::WebView& view, const QString& id) {
    return run(view, QStringLiteral("!document.getElementById('%1').hidden").arg(id)).toBool();
}

void click(fw::web::WebView& view, const QString& selector) {
    run(view, QStringLiteral("document.querySelector(\"%1\").click(); true").arg(selector));
}

}  // namespace

class LaunchedBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
        ShellResetDefaultsForTesting();
        project = QDir(home.path()).filePath("Documents/Projects/Tweak");
        QDir().mkpath(project + "/Sources");
        ASSERT_TRUE(fw::Files::writeAtomically(project + "/Sources/Tweak.x", "%hook SpringBoard\n%end\n"));
        // A second project the phone can build: the bundle's Objective-C sample.
        QProcess cp;
        cp.start("cp", {"-R", fw::AppPaths::bundleRoot() + "/SampleObjectiveC", QDir(home.path()).filePath("Documents/Projects/")});
        ASSERT_TRUE(cp.waitForFinished(20000));
        server = std::make_unique<fwtest::ScriptedModelServer>();
        QVariantMap record = server->connection(fwtest::ModelWire::Chat);
        ASSERT_TRUE(hvai::HVAIConnections::save(record, QStringLiteral("sk-test")));
        hvai::HVAIConnections::setConnection(record.value("id").toString());
    }
    void TearDown() override {
        LBRemoteService::shared().stop();
        Spin(100);
        delete window;
        AppDelegate::resetForTesting();
        server.reset();
        fw::SecretStore::setStandard(nullptr);
        Spin(20);
    }
    QByteArray file(const QString& relative) { return fw::Files::readFile(project + "/" + relative); }
    // The page's confirmation panel, accepted by the user.
    bool confirmInPage(fw::web::WebView& view, const QString& summary) {
        if (!SpinUntil([&] { return visible(view, "confirm"); }, 20000)) return false;
        EXPECT_EQ(text(view, "confirm-summary"), summary);
        click(view, "#confirm-yes");
        return SpinUntil([&] { return !visible(view, "confirm"); }, 5000);
    }
    void screenshot(QWidget* widget, const QString& name) {
        const QString shots = QString(FERNWICK_BINARY_DIR) + "/screenshots";
        QDir().mkpath(shots);
        Spin(600);  // the web view's next composited frame
        fw::ui::saveScreenshot(widget, shots + "/" + name + ".png");
    }

    // The app launched, the service switched on from its settings page and a
    // web view paired with the code it shows, its workspace right approved on the phone.
    void launchAndPair(fw::web::WebView& view) {
        HVTessaryTabs* tabs = LaunchAppForTesting(&window);
        ASSERT_TRUE(tabs);
        auto* nav = SelectSettingsTab(tabs);
        ASSERT_TRUE(nav);
        auto* hub = qobject_cast<TessarySettings*>(nav->viewControllers().value(0));
        const auto remoteRow = hub->indexPathOf("remote");
        ASSERT_TRUE(remoteRow);
        hub->tableView()->tapRow(*remoteRow);
        ASSERT_TRUE(SpinUntil([&] { return nav->count() == 2; }, 3000));
        page = qobject_cast<LBRemoteSettings*>(nav->topViewController());
        ASSERT_TRUE(page);

        LBRemoteService& service = LBRemoteService::shared();
        service.setNetworkMode("local");
        service.setPort(remote_test::freePort());
        ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("networkMode").toString() == "local"; }, 5000));
        page->sections()[0].rows[0].cell.onSwitch(true);
        ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("state").toString() == "running"; }, 10000))
            << page->snapshot.value("error").toString().toStdString();
        const QString before = page->snapshot.value("code").toString();
        service.rotateCode();
        ASSERT_TRUE(SpinUntil([&] {
            return page->snapshot.value("codeMode").toString() == "random" && page->snapshot.value("code").toString() != before;
        }, 5000));

        view.resize(1100, 900);
        view.show();
        view.load(QUrl(page->accessURL() + "/"));
        ASSERT_TRUE(SpinUntil([&] { return visible(view, "pair"); }, 60000));
        run(view, QStringLiteral("document.getElementById('code').value='%1';"
                                 "document.getElementById('name').value='Chromium';"
                                 "document.getElementById('workspace').checked=true;"
                                 "document.getElementById('pair-form').requestSubmit(); true")
                      .arg(page->snapshot.value("code").toString()));
        ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("pending").toList().size() == 1; }, 20000));
        service.approve(page->snapshot.value("pending").toList()[0].toMap().value("id").toString(), true);
        ASSERT_TRUE(SpinUntil([&] { return visible(view, "projects"); }, 20000)) << text(view, "message").toStdString();
    }

    QTemporaryDir home;
    QString project;
    LBRemoteSettings* page = nullptr;
    std::unique_ptr<fwtest::ScriptedModelServer> server;
    fw::ui::Window* window = nullptr;
};

TEST_F(LaunchedBrowser, EditsAProjectUploadsAndTalksToTheAgent) {
    fw::web::WebView view;
    ASSERT_NO_FATAL_FAILURE(launchAndPair(view));

    // Open the project and its source file.
    run(view, "[...document.querySelectorAll('#project-list li.project')].find(li => li.textContent === 'Tweak').click(); true");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "document.querySelectorAll('#tree li').length").toInt() == 2; }, 20000));
    click(view, "#tree li[data-path='Sources/Tweak.x']");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "file-path") == "Sources/Tweak.x"; }, 20000)) << text(view, "message").toStdString();
    EXPECT_EQ(run(view, "document.getElementById('text').value").toString(), QString("%hook SpringBoard\n%end\n"));

    // A save waits for the browser's confirmation, then reaches the disk.
    run(view, "document.getElementById('text').value = '%hook SpringBoard\\n- (void)x {}\\n%end\\n'; true");
    click(view, "#save");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("保存文件")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message") == QStringLiteral("已保存"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_EQ(file("Sources/Tweak.x"), "%hook SpringBoard\n- (void)x {}\n%end\n");

    // The phone changes the file; the browser's next save is refused with 409
    // and offers a fresh read, and the phone's text stays.
    ASSERT_TRUE(fw::Files::writeAtomically(project + "/Sources/Tweak.x", "// phone\n"));
    run(view, "document.getElementById('text').value = '// browser\\n'; true");
    click(view, "#save");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("保存文件")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message").startsWith("409"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_TRUE(visible(view, "reload"));
    EXPECT_EQ(file("Sources/Tweak.x"), "// phone\n");
    screenshot(&view, "remote-browser-conflict");
    click(view, "#reload");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "document.getElementById('text').value").toString() == "// phone\n"; }, 20000));

    // The version the browser's save replaced is kept; putting it back is confirmed like a save.
    click(view, "#history");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "document.querySelectorAll('#backup-list li[data-id]').length").toInt() == 1; }, 20000))
        << text(view, "backup-list").toStdString() << " " << text(view, "message").toStdString();
    click(view, "#backup-list li[data-id]");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("恢复备份")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message") == QStringLiteral("已恢复备份"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_EQ(file("Sources/Tweak.x"), "%hook SpringBoard\n%end\n");
    EXPECT_EQ(run(view, "document.getElementById('text').value").toString(), QString("%hook SpringBoard\n%end\n"));

    // A file picked in the browser lands beside the open file.
    run(view, "const t = new DataTransfer(); t.items.add(new File(['note from the browser\\n'], 'Notes.md'));"
              "const input = document.getElementById('upload'); input.files = t.files;"
              "input.dispatchEvent(new Event('change')); true");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("上传文件")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message") == QStringLiteral("已上传 Sources/Notes.md"); }, 20000))
        << text(view, "message").toStdString();
    EXPECT_EQ(file("Sources/Notes.md"), "note from the browser\n");
    EXPECT_TRUE(SpinUntil([&] { return run(view, "!!document.querySelector(\"#tree li[data-path='Sources/Notes.md']\")").toBool(); }, 20000));

    // The phone's saved model is offered, selected, and its key stays on the phone.
    ASSERT_TRUE(SpinUntil([&] { return text(view, "ai-model").contains("scripted-model"); }, 20000)) << text(view, "ai-model").toStdString();
    EXPECT_EQ(run(view, "document.getElementById('ai-model').value").toString(), "0");
    EXPECT_FALSE(run(view, "JSON.stringify([...document.querySelectorAll('select')].map(s => s.innerHTML))").toString().contains("sk-test"));

    // A message to the agent: the scripted answer streams into the page.
    fwtest::ModelReply reply;
    reply.say(QStringLiteral("你好，")).say(QStringLiteral("我在电脑上读了这个项目。"));
    reply.partDelayMs = 300;
    server->play(reply);
    run(view, "document.getElementById('ai-text').value = '看看这个项目'; document.getElementById('ai-form').requestSubmit(); true");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "ai-output").contains(QStringLiteral("你好，")); }, 30000))
        << text(view, "message").toStdString();
    ASSERT_TRUE(SpinUntil([&] { return text(view, "ai-state") == QStringLiteral("完成"); }, 30000))
        << text(view, "ai-state").toStdString() << " " << text(view, "message").toStdString();
    EXPECT_TRUE(text(view, "ai-output").contains(QStringLiteral("你好，我在电脑上读了这个项目。")));
    EXPECT_EQ(server->requestCount(), 1);
    screenshot(&view, "remote-browser-editor-ai");

    // The phone's session store holds the conversation.
    QString projectID;
    for (const QVariant& p : fwk::HVAIInternalProjects())
        if (p.toMap().value("root").toString() == project) projectID = p.toMap().value("id").toString();
    const QVariantList sessions = hvai::HVAISessions::summaries(projectID);
    ASSERT_EQ(sessions.size(), 1) << projectID.toStdString();
    const auto session = hvai::HVAISessions::loadSession(sessions[0].toMap().value("id").toString(), projectID);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->value("messages").toList().first().toMap().value("content").toString(), QStringLiteral("看看这个项目"));
    EXPECT_EQ(session->value("projectName").toString(), "Tweak");

    // The phone's Documents folder: into a folder, and a binary file sent in chunks.
    QDir().mkpath(QDir(home.path()).filePath(QStringLiteral("Documents/接收文件")));
    click(view, "#back");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "projects"); }, 20000));
    click(view, "#open-docs");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "docs") && text(view, "docs-list").contains(QStringLiteral("接收文件/")); }, 20000))
        << text(view, "message").toStdString();
    run(view, QStringLiteral("document.querySelector(\"#docs-list li[data-path='接收文件']\").click(); true"));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "docs-path") == QStringLiteral("Documents/接收文件"); }, 20000));
    run(view, "const bytes = new Uint8Array(600000); for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;"
              "const t = new DataTransfer(); t.items.add(new File([bytes], 'tool.bin'));"
              "const input = document.getElementById('docs-upload'); input.files = t.files;"
              "input.dispatchEvent(new Event('change')); true");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("上传文件到当前文件夹")));
    const bool uploaded = SpinUntil([&] { return text(view, "message") == QStringLiteral("已上传 接收文件/tool.bin"); }, 30000);
    ASSERT_TRUE(uploaded) << text(view, "message").toStdString();
    QByteArray expected(600000, Qt::Uninitialized);
    for (int i = 0; i < expected.size(); ++i) expected[i] = char((i * 7) & 255);
    EXPECT_EQ(fw::Files::readFile(QDir(home.path()).filePath(QStringLiteral("Documents/接收文件/tool.bin"))), expected);
    EXPECT_TRUE(SpinUntil([&] { return text(view, "docs-list").contains("tool.bin"); }, 20000));
    screenshot(&view, "remote-browser-documents");

    // The sample is built on the phone; its package is offered as a download.
    click(view, "#docs-back");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "projects"); }, 20000));
    run(view, "[...document.querySelectorAll('#project-list li.project')].find(li => li.textContent !== 'Tweak').click(); true");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "project") && text(view, "project-name") != "Tweak"; }, 20000));
    click(view, "#build");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("使用本机 Clang / LLD 构建当前项目")));
    ASSERT_TRUE(SpinUntil([&] { return run(view, "document.querySelectorAll('#artifacts a').length").toInt() >= 2; }, 120000))
        << text(view, "build-log").toStdString() << " " << text(view, "message").toStdString();
    EXPECT_EQ(text(view, "build-log"), QStringLiteral("构建成功"));
    screenshot(&view, "remote-browser-build");
    run(view, "window.fetched = -1; fetch([...document.querySelectorAll('#artifacts a')].find(a => a.download.endsWith('.deb')).href)"
              ".then(r => r.arrayBuffer()).then(b => { window.fetched = b.byteLength; }); true");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "window.fetched").toInt() != -1; }, 20000));
    EXPECT_GT(run(view, "window.fetched").toInt(), 1000);

    // The build is listed at once among the project's builds, its package downloadable.
    click(view, "#tabs button[data-view='settings']");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "document.querySelectorAll('#build-list li[data-build]').length").toInt() == 1; }, 20000))
        << text(view, "build-list").toStdString() << " " << text(view, "message").toStdString();
    EXPECT_TRUE(text(view, "build-list").contains(".deb"));
}

TEST_F(LaunchedBrowser, GitBuildSettingsVUZEGrantAndTheSessionsTerminal) {
    ASSERT_TRUE(fwk::FWKPrepareImportedProject(project, "Tweak", nullptr));
    fw::Defaults::standard().set("GitAuthor", "Browser Tester");
    fw::Defaults::standard().set("GitEmail", "browser@example.com");
    fw::web::WebView view;
    ASSERT_NO_FATAL_FAILURE(launchAndPair(view));
    run(view, "[...document.querySelectorAll('#project-list li.project')].find(li => li.textContent === 'Tweak').click(); true");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "project") && text(view, "project-name") == "Tweak"; }, 20000));

    // Git: a repository made, the source staged and committed from the browser.
    click(view, "#tabs button[data-view='git']");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "git-empty"); }, 20000)) << text(view, "message").toStdString();
    click(view, "#git-init");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("初始化 Git 仓库")));
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "git-main") && run(view, "!!document.querySelector(\"#git-files li[data-path='Sources/Tweak.x']\")").toBool(); }, 20000))
        << text(view, "git-files").toStdString() << " " << text(view, "message").toStdString();
    run(view, "document.querySelectorAll('#git-files li[data-path] input').forEach(b => b.checked = true); true");
    click(view, "#git-stage");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "confirm"); }, 20000)) << text(view, "message").toStdString();
    click(view, "#confirm-yes");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "git-files").contains(QStringLiteral("已暂存")); }, 20000)) << text(view, "message").toStdString();
    run(view, "document.getElementById('git-message').value = 'From the browser'; document.getElementById('git-commit-form').requestSubmit(); true");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "confirm"); }, 20000)) << text(view, "message").toStdString();
    click(view, "#confirm-yes");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "git-history").contains("From the browser"); }, 20000)) << text(view, "message").toStdString();
    QProcess log;
    log.start("git", {"-C", project, "log", "--format=%s %an"});
    ASSERT_TRUE(log.waitForFinished(10000));
    EXPECT_TRUE(log.readAllStandardOutput().trimmed().endsWith("From the browser Browser Tester"));
    screenshot(&view, "remote-browser-git");

    // A change on the phone shows with its diff; a new branch is confirmed and listed.
    ASSERT_TRUE(fw::Files::writeAtomically(project + "/Sources/Tweak.x", "%hook SpringBoard\n// changed\n%end\n"));
    click(view, "#git-refresh");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "!!document.querySelector(\"#git-files li[data-path='Sources/Tweak.x'] .grow\")").toBool(); }, 20000));
    click(view, "#git-files li[data-path='Sources/Tweak.x'] .grow");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "git-diff").contains("+// changed"); }, 20000)) << text(view, "git-diff").toStdString();
    run(view, "document.getElementById('git-new-branch').value = 'feature'; true");
    click(view, "#git-create-branch");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("切换或新建分支")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "git-branch").contains("feature"); }, 20000)) << text(view, "message").toStdString();

    // Build settings: a proposal the browser confirms separately before it is written.
    click(view, "#tabs button[data-view='settings']");
    ASSERT_TRUE(SpinUntil([&] { return run(view, "document.getElementById('set-cxx').options.length").toInt() > 1; }, 20000))
        << text(view, "settings-note").toStdString() << " " << text(view, "message").toStdString();
    EXPECT_TRUE(SpinUntil([&] { return text(view, "build-list").contains(QStringLiteral("还没有构建记录")); }, 20000));
    run(view, "document.getElementById('set-cxx').value = 'c++20'; document.getElementById('settings-form').requestSubmit(); true");
    ASSERT_TRUE(SpinUntil([&] { return visible(view, "confirm"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_NE(fw::JSON::read(file("Quillfold.json")).toMap().value("cxxStandard").toString(), "c++20");
    click(view, "#confirm-yes");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message") == QStringLiteral("构建设置已更新"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_EQ(fw::JSON::read(file("Quillfold.json")).toMap().value("cxxStandard").toString(), "c++20");
    screenshot(&view, "remote-browser-settings");

    // A session of the project, made by a first message; its standing VUZE grant.
    server->play(fwtest::ModelReply().say(QStringLiteral("好的")));
    run(view, "document.getElementById('ai-text').value = '你好'; document.getElementById('ai-form').requestSubmit(); true");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "ai-state") == QStringLiteral("完成"); }, 30000)) << text(view, "message").toStdString();
    const QString sessionID = run(view, "document.getElementById('ai-session').value").toString();
    ASSERT_FALSE(sessionID.isEmpty());
    ASSERT_TRUE(SpinUntil([&] { return !run(view, "document.getElementById('vuze-grant').disabled").toBool(); }, 20000));
    click(view, "#vuze-grant");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("授权本会话全部 VUZE 工具")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message") == QStringLiteral("本会话可直接使用 VUZE 工具"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_TRUE(run(view, "document.getElementById('vuze-grant').checked").toBool());
    click(view, "#vuze-grant");  // turning it off asks nothing
    ASSERT_TRUE(SpinUntil([&] { return text(view, "message") == QStringLiteral("已撤销本会话的 VUZE 授权"); }, 20000)) << text(view, "message").toStdString();
    EXPECT_FALSE(visible(view, "confirm"));

    // The session's Linux terminal: refused until the phone opens it, then a shell driven from the browser.
    click(view, "#tabs button[data-view='terminal']");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "term-state").contains(QStringLiteral("局域网终端授权")); }, 20000)) << text(view, "term-state").toStdString();
    hvai::HVAIZIVRemote::setAllowed(true, sessionID);
    click(view, "#tabs button[data-view='terminal']");
    ASSERT_TRUE(SpinUntil([&] { return text(view, "term-state") == QStringLiteral("可启动"); }, 20000)) << text(view, "term-state").toStdString();
    click(view, "#term-start");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("执行已获电脑会话授权的 Linux 终端操作")));
    ASSERT_TRUE(SpinUntil([&] { return !run(view, "document.getElementById('term-input').disabled").toBool(); }, 60000)) << text(view, "message").toStdString();
    run(view, "document.getElementById('term-input').value = 'echo browser-$((6*7))'; document.getElementById('term-form').requestSubmit(); true");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("执行已获电脑会话授权的 Linux 终端操作")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "term-screen").contains("browser-42"); }, 60000))
        << text(view, "term-screen").toStdString() << " " << text(view, "term-state").toStdString();
    screenshot(&view, "remote-browser-terminal");
    click(view, "#term-stop");
    ASSERT_TRUE(confirmInPage(view, QStringLiteral("执行已获电脑会话授权的 Linux 终端操作")));
    ASSERT_TRUE(SpinUntil([&] { return text(view, "term-state").startsWith(QStringLiteral("进程已结束")); }, 30000)) << text(view, "term-state").toStdString();
    hvai::HVAIZIVRemote::revokeDevice(QString());
}
