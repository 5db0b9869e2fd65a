// The sandbox file browser, its editor and the reviewed write-back into the
// project, reached from the project's terminal page through the app's own
// launch. The guest files are made by the guest shell; the project files
// are read back from the disk.

#include "SandboxLaunch.h"

#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraLinuxEditor.h"
#include "App/AI/Sandbox/Screens/LumbraLinuxFiles.h"
#include "App/Git/HVGitDiff.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QFile>

using hvai::LumbraLinuxEditor;
using hvai::LumbraLinuxFiles;

namespace {

class SandboxFiles : public SandboxLaunch {
protected:
    // Runs a command in the page's session and waits for its output.
    QString run(const QString& command) {
        std::optional<QVariantMap> done;
        hvai::HVAIZIVRuntime::shared().execute(command, page->session(), 30, {},
                                               [&](const std::optional<QVariantMap>& r, const fw::Error&) { done = r ? *r : QVariantMap(); });
        EXPECT_TRUE(SpinUntil([&] { return done.has_value(); }, 30000));
        return done ? done->value("output").toString() : QString();
    }
    QString alertTitle() { return presenter.topAlert() ? presenter.topAlert()->title() : QString(); }
    bool alerted(const QString& title, int ms = 15000) {
        return SpinUntil([&] { return alertTitle() == title; }, ms);
    }
    QString alertMessage() { return presenter.topAlert() ? presenter.topAlert()->message() : QString(); }
    LumbraLinuxFiles* files() { return qobject_cast<LumbraLinuxFiles*>(top()); }
    int rowNamed(LumbraLinuxFiles* f, const QString& name) {
        for (int i = 0; i < f->items().size(); ++i)
            if (f->items()[i].toMap().value("name") == name) return i;
        return -1;
    }
    // Opens a folder row of the top browser and waits for its listing.
    bool openRow(const QString& name) {
        LumbraLinuxFiles* f = files();
        if (!f || !SpinUntil([&] { return !f->busy() && rowNamed(f, name) >= 0; }, 15000)) return false;
        f->tableView()->tapRow({0, rowNamed(f, name)});
        return true;
    }
    hvai::HVAIApprovalView* approval() {
        auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter.topViewController());
        return nav ? qobject_cast<hvai::HVAIApprovalView*>(nav->topViewController()) : nullptr;
    }
    QString project() const { return editor->root(); }
    QByteArray projectFile(const QString& name) {
        QFile f(project() + "/" + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Write-back of the editor's text to a project path, up to the alert
    // or the approval page it leads to.
    void writeBack(LumbraLinuxEditor* e, const QString& relative) {
        e->navigationItem()->rightBarButtonItems().value(1)->trigger();
        ASSERT_TRUE(alerted("写回当前项目"));
        EXPECT_EQ(presenter.fieldText(0), "Tweak.m");
        presenter.fill(0, relative);
        ASSERT_TRUE(presenter.tap("预览差异"));
    }
};

TEST_F(SandboxFiles, AGuestCopyIsEditedReviewedAndWrittenBackUnderApproval) {
    ASSERT_TRUE(openTerminal("Review"));
    EXPECT_TRUE(SpinUntil([&] {
        return page->bindingText() == "AI 会话 · " + page->session().left(8) + " · Review\n交互终端 · 工具全局共用";
    }, 5000)) << page->bindingText().toStdString();
    const QByteArray original = projectFile("Tweak.m");
    ASSERT_NE(original, "<missing>") << QDir(project()).entryList().join(" ").toStdString();
    const QString changed = QString::fromUtf8(original) + "// changed in the guest\n";
    // The guest copy of the project's source, changed in the guest.
    run("mkdir -p /workspace/copy && cat > /workspace/copy/Tweak.m <<'EOF'\n" + changed + "EOF\n");

    // The terminal's menu leads to the file browser.
    fw::ui::BarButtonItem* menu = page->navigationItem()->rightBarButtonItems().value(0);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->accessibilityLabel(), "终端操作");
    menu->trigger();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "当前会话终端"; }));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"连接会话终端", "新建命令任务", "绑定与工作目录", "文件", "进程与运行输出", "安装工具", "更多操作", "取消"}));
    ASSERT_TRUE(presenter.tap("文件"));
    ASSERT_TRUE(SpinUntil([&] { return files() != nullptr; }));
    EXPECT_EQ(files()->title(), "workspace");
    ASSERT_TRUE(SpinUntil([&] { return !files()->busy(); }, 15000));
    EXPECT_TRUE(files()->status().startsWith("/workspace · ")) << files()->status().toStdString();

    // Going up reaches the root, and no further.
    files()->parent();
    ASSERT_TRUE(SpinUntil([&] { return !files()->busy() && files()->path() == "/"; }, 15000));
    EXPECT_EQ(files()->title(), "Linux 文件");
    EXPECT_GE(rowNamed(files(), "workspace"), 0);
    files()->parent();
    EXPECT_EQ(files()->path(), "/");
    ASSERT_TRUE(openRow("workspace"));
    ASSERT_TRUE(SpinUntil([&] { return files() && files()->path() == "/workspace"; }));
    ASSERT_TRUE(openRow("copy"));
    ASSERT_TRUE(SpinUntil([&] { return files() && files()->path() == "/workspace/copy"; }));
    ASSERT_TRUE(SpinUntil([&] { return !files()->busy() && rowNamed(files(), "Tweak.m") >= 0; }, 15000));
    files()->tableView()->tapRow({0, rowNamed(files(), "Tweak.m")});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "Tweak.m"; }));
    ASSERT_TRUE(presenter.tap("打开 UTF-8 文本"));
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LumbraLinuxEditor*>(top()) != nullptr; }, 15000));
    auto* e = qobject_cast<LumbraLinuxEditor*>(top());
    EXPECT_EQ(e->textView()->text(), changed);
    EXPECT_EQ(e->root, project());

    // Saving to the guest writes the guest file only, and refuses a file
    // changed behind the editor's back.
    e->textView()->setText(changed + "// saved\n");
    e->navigationItem()->rightBarButtonItems().value(0)->trigger();
    ASSERT_TRUE(alerted("已保存到 Linux"));
    presenter.tap("好");
    EXPECT_TRUE(run("tail -n 1 /workspace/copy/Tweak.m").contains("// saved"));
    EXPECT_EQ(projectFile("Tweak.m"), original);
    run("echo other >> /workspace/copy/Tweak.m");
    e->navigationItem()->rightBarButtonItems().value(0)->trigger();
    ASSERT_TRUE(alerted("未保存"));
    presenter.tap("好");

    // The change shows as a diff on the approval page; refusing writes nothing.
    writeBack(e, "Tweak.m");
    ASSERT_TRUE(SpinUntil([&] { return approval() != nullptr; }, 15000)) << alertTitle().toStdString() << alertMessage().toStdString();
    screenshot("sandbox-writeback-approval");
    ASSERT_TRUE(SpinUntil([&] { return approval()->diffPage(0) != nullptr; }));
    const QString patch = approval()->diffPage(0)->content;
    EXPECT_TRUE(patch.contains("+// saved")) << patch.toStdString();
    EXPECT_TRUE(patch.contains("+// changed in the guest")) << patch.toStdString();
    approval()->reject();
    ASSERT_TRUE(SpinUntil([&] { return approval() == nullptr; }));
    Spin(300);
    EXPECT_EQ(projectFile("Tweak.m"), original);
    EXPECT_EQ(presenter.topAlert(), nullptr);

    // Accepting writes the reviewed text into the project.
    writeBack(e, "Tweak.m");
    ASSERT_TRUE(SpinUntil([&] { return approval() != nullptr; }, 15000)) << alertTitle().toStdString() << alertMessage().toStdString();
    approval()->accept();
    ASSERT_TRUE(alerted("确认执行所选操作？"));
    ASSERT_TRUE(presenter.tap("执行"));
    ASSERT_TRUE(alerted("已写回项目", 20000)) << alertTitle().toStdString() << alertMessage().toStdString();
    EXPECT_EQ(projectFile("Tweak.m"), (changed + "// saved\n").toUtf8());
    // ... and the write-back can be undone.
    ASSERT_TRUE(presenter.tap("撤销本次写回"));
    ASSERT_TRUE(alerted("已撤销", 20000)) << alertMessage().toStdString();
    EXPECT_EQ(projectFile("Tweak.m"), original);
    presenter.tap("好");

    // A new project file goes through the same review.
    writeBack(e, "Guest.m");
    ASSERT_TRUE(SpinUntil([&] { return approval() != nullptr; }, 15000)) << alertTitle().toStdString() << alertMessage().toStdString();
    approval()->accept();
    ASSERT_TRUE(alerted("确认执行所选操作？"));
    ASSERT_TRUE(presenter.tap("执行"));
    ASSERT_TRUE(alerted("已写回项目", 20000)) << alertMessage().toStdString();
    EXPECT_EQ(projectFile("Guest.m"), (changed + "// saved\n").toUtf8());
    presenter.tap("完成");

    // Paths that leave the project are refused before any plan is made.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), project() + "/linked"));
    for (const QString& escape : {QStringLiteral("../Outside.xm"), QStringLiteral("linked/Outside.xm"), QStringLiteral("/etc/passwd")}) {
        writeBack(e, escape);
        ASSERT_TRUE(alerted("路径无效")) << escape.toStdString() << " " << alertTitle().toStdString();
        presenter.tap("好");
    }
    EXPECT_FALSE(QFile::exists(elsewhere.path() + "/Outside.xm"));
    EXPECT_FALSE(QFile::exists(QFileInfo(project()).path() + "/Outside.xm"));
}

// Files between the device and the guest, the browser's batch work and
// search, and a whole guest folder reviewed back into the project.
TEST_F(SandboxFiles, FilesMoveInAndOutAndAFolderIsReviewedBack) {
    ASSERT_TRUE(openTerminal("Exchange"));
    auto more = [&](const QString& action) {
        page->navigationItem()->rightBarButtonItems().value(0)->trigger();
        ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "当前会话终端"; }));
        ASSERT_TRUE(presenter.tap("更多操作"));
        ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "终端操作"; }));
        ASSERT_TRUE(presenter.tap(action)) << presenter.top()->actions.join(",").toStdString();
    };

    // The shell started in a first copy of the sources; another one goes
    // into a new guest folder.
    ASSERT_TRUE(SpinUntil([&] { return page->statusText() == "已启动会话终端 · 工具全局共用"; }, 30000)) << page->statusText().toStdString();
    more("导入当前项目源码副本");
    ASSERT_TRUE(alerted("导入当前项目源码副本？"));
    ASSERT_TRUE(presenter.tap("复制源码"));
    ASSERT_TRUE(alerted("源码副本已导入", 20000)) << alertTitle().toStdString() << alertMessage().toStdString();
    const QString copy = alertMessage();
    EXPECT_TRUE(copy.startsWith("/workspace/projects/")) << copy.toStdString();
    EXPECT_TRUE(page->statusText().startsWith("已复制 ")) << page->statusText().toStdString();
    presenter.tap("好");
    EXPECT_TRUE(shows("[Lumbra] 项目副本：" + copy.left(30)));

    // A device file comes in as a copy; a missing guest file cannot go out.
    QFile device(outside.path() + "/notes.txt");
    ASSERT_TRUE(device.open(QIODevice::WriteOnly));
    device.write("from the device\n");
    device.close();
    pickers.enqueue({device.fileName()});
    more("导入文件");
    ASSERT_TRUE(SpinUntil([&] { return page->statusText().startsWith("已导入：/workspace/imports/"); }, 20000))
        << page->statusText().toStdString();
    EXPECT_TRUE(page->statusText().endsWith("-notes.txt"));
    more("导出文件");
    ASSERT_TRUE(alerted("导出沙盒文件"));
    presenter.fill(0, "/workspace/none.txt");
    ASSERT_TRUE(presenter.tap("导出"));
    ASSERT_TRUE(alerted("导出未完成", 20000));
    presenter.tap("好");

    // The browser: the import shows in its folder, and a file goes out to
    // the share sheet.
    page->shortcut("files");
    ASSERT_TRUE(SpinUntil([&] { return files() != nullptr && !files()->busy(); }, 15000));
    ASSERT_TRUE(openRow("imports"));
    ASSERT_TRUE(SpinUntil([&] { return files() && files()->path() == "/workspace/imports" && !files()->busy(); }, 15000));
    ASSERT_EQ(files()->items().size(), 1);
    const QString imported = files()->items()[0].toMap().value("name").toString();
    EXPECT_TRUE(imported.endsWith("-notes.txt")) << imported.toStdString();
    files()->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == imported; }));
    const int shares = presenter.shares().size();
    ASSERT_TRUE(presenter.tap("导出与分享"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.shares().size() == shares + 1; }, 20000)) << alertMessage().toStdString();
    const QString shared = presenter.shares().last().shareItems.value(0).toString();
    QFile out(shared);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << shared.toStdString();
    EXPECT_EQ(out.readAll(), "from the device\n");
    presenter.swipeAway();

    // Copy into another folder, then search finds both.
    run("mkdir -p /workspace/kept");
    files()->selectFiles();
    files()->tableView()->tapRow({0, 0});
    files()->navigationItem()->rightBarButtonItems().value(1)->trigger();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "已选 1 项"; }));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"复制到目录", "移动到目录", "重命名", "取消"}));
    ASSERT_TRUE(presenter.tap("复制到目录"));
    ASSERT_TRUE(alerted("复制到目录"));
    presenter.fill(0, "/workspace/kept");
    ASSERT_TRUE(presenter.tap("确认操作"));
    ASSERT_TRUE(SpinUntil([&] { return !files()->selecting() && !files()->busy(); }, 15000));
    EXPECT_EQ(presenter.topAlert(), nullptr) << alertMessage().toStdString();
    EXPECT_TRUE(run("ls /workspace/kept").contains(imported));
    files()->parent();
    ASSERT_TRUE(SpinUntil([&] { return files()->path() == "/workspace" && !files()->busy(); }, 15000));
    files()->searchFiles();
    ASSERT_TRUE(alerted("搜索文件名与路径"));
    presenter.fill(0, "NOTES.TXT");
    ASSERT_TRUE(presenter.tap("搜索"));
    ASSERT_TRUE(SpinUntil([&] { return files()->status().startsWith("搜索结果"); }, 15000));
    EXPECT_EQ(files()->status(), "搜索结果 2 项；刷新返回原目录");

    // The project copy, changed in the guest, is reviewed back as a folder.
    run("echo '// from the folder review' >> " + copy + "/Tweak.m");
    const QByteArray before = projectFile("Tweak.m");
    auto* folder = new LumbraLinuxFiles(page->session(), project(), copy);
    nav->pushViewController(folder, false);
    ASSERT_TRUE(SpinUntil([&] { return !folder->busy() && folder->items().size() > 0; }, 15000));
    folder->reviewDirectory();
    ASSERT_TRUE(alerted("目录写回审核", 15000));
    EXPECT_TRUE(alertMessage().startsWith("可审核 ")) << alertMessage().toStdString();
    ASSERT_TRUE(presenter.tap("查看文件差异"));
    ASSERT_TRUE(SpinUntil([&] { return approval() != nullptr; }, 15000)) << alertTitle().toStdString() << alertMessage().toStdString();
    approval()->accept();
    ASSERT_TRUE(alerted("确认执行所选操作？"));
    ASSERT_TRUE(presenter.tap("执行"));
    ASSERT_TRUE(alerted("已写回项目", 20000)) << alertTitle().toStdString() << alertMessage().toStdString();
    EXPECT_EQ(projectFile("Tweak.m"), before + "// from the folder review\n");
    presenter.tap("完成");
}

}  // namespace
