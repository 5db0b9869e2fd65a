// The clone page: the name rule of its form and a clone of a local bare
// repository prepared as a project.

#include "PageTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fwk;
using namespace pagetest;
using namespace gittest;

namespace {

class ClonePage : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        FWKGitService::setLocalRemotesAllowedForTesting(true);
        projects = tmp.path() + "/Projects";
        QDir().mkpath(projects);
        // A bare repository holding a small Theos project.
        const QString work = tmp.path() + "/work";
        Write(work + "/Makefile", "TWEAK_NAME = Demo\nDemo_FILES = Tweak.x\ninclude $(THEOS_MAKE_PATH)/tweak.mk\n");
        Write(work + "/Tweak.x", "%hook SpringBoard\n%end\n");
        Write(work + "/control", "Package: com.example.demo\nName: Demo\nVersion: 1.0\nArchitecture: iphoneos-arm64\n");
        GitOut(work, {"init", "-q", "-b", "main"});
        GitOut(work, {"add", "-A"});
        GitOut(work, {"commit", "-q", "-m", "initial"});
        // The bare clone comes after the commit because it copies only what is committed by then;
        // its subject "initial" is what the clone test later reads back.
        GitOut(tmp.path(), {"clone", "-q", "--bare", work, tmp.path() + "/remote.git"});
        url = QStringLiteral("file://") + tmp.path() + "/remote.git";
    }
    QString projects;
    QString url;
};

TEST_F(ClonePage, TheProjectNameRuleOfTheForm) {
    struct Case {
        QString name;
        bool valid;
    };
    // The length cases sit on both sides of the limit: 80 characters pass and 81 fail. A space is
    // allowed, while an empty name, a leading dot and either kind of slash are refused.
    const Case cases[] = {{"", false},          {".hidden", false},          {"a/b", false},
                          {"a\\b", false},      {QString(81, 'x'), false},   {QString(80, 'x'), true},
                          {"My Tweak", true}};
    for (const Case& c : cases) EXPECT_EQ(HVGitClone::validName(c.name), c.valid) << c.name.toStdString();
}

TEST_F(ClonePage, ClonesALocalRepositoryIntoANewProject) {
    QString opened;
    auto* page = FWKGitCloneController(projects, [&](const QString& folder) { opened = folder; });
    show(page);
    EXPECT_EQ(page->title(), QStringLiteral("克隆 Git 仓库"));
    ASSERT_EQ(page->navigationItem()->rightBarButtonItems().size(), 1);
    EXPECT_EQ(page->navigationItem()->rightBarButtonItems()[0]->accessibilityLabel(), QStringLiteral("克隆仓库"));
    tapRow(page, QStringLiteral("克隆仓库"));
    ASSERT_NE(form(), nullptr);
    // Values go by position: address, project name, user name, token. Index 3 is therefore the
    // token, which must be marked secret.
    EXPECT_TRUE(fw::Flag(form()->specs.value(3).toMap(), "secret"));
    // The leading dot breaks the name rule. The form stays open behind the alert, so the next
    // submit works without opening it again.
    submit({url, QStringLiteral(".bad")});
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    submit({url, QStringLiteral("Demo")});
    // Waiting for either outcome lets a failed clone end the wait at once, and the next assertion
    // then prints the alert's message.
    ASSERT_TRUE(RunUntil([&] { return !opened.isEmpty() || topTitle() == QStringLiteral("Git 操作未完成"); }, 60)) ;
    ASSERT_EQ(opened, projects + "/Demo") << topMessage().toStdString();
    EXPECT_TRUE(QFileInfo(opened + "/.git").isDir());
    EXPECT_EQ(GitOut(opened, {"log", "-1", "--format=%s"}), QStringLiteral("initial"));
    // The fixture never commits Quillfold.json, so finding it shows that the clone was also
    // prepared as a project.
    EXPECT_TRUE(QFileInfo::exists(opened + "/Quillfold.json"));
    // A public clone stores no credential.
    QList<fw::SecretItem> items;
    // Zero would mean that the lookup succeeded and found an entry for this service.
    EXPECT_NE(memory->items(kGitKeychainService, &items), 0);
    // The single clone button is back after the operation.
    ASSERT_EQ(page->navigationItem()->rightBarButtonItems().size(), 1);
    EXPECT_EQ(page->navigationItem()->rightBarButtonItems()[0]->accessibilityLabel(), QStringLiteral("克隆仓库"));

    // Cloning into the same name again is refused and leaves the folder alone.
    opened.clear();
    // Calling begin() opens the form directly, without the row tap used above; pumping lets it
    // appear before values are submitted.
    page->begin();
    Pump(40);
    submit({url, QStringLiteral("Demo")});
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }, 60));
    EXPECT_EQ(topMessage(), QStringLiteral("克隆目标已存在，请选择新的项目名称。"));
    // The variable was cleared before this attempt, so an empty value proves that the callback did
    // not run a second time.
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(projects + "/Demo/Tweak.x"));
}

TEST_F(ClonePage, ATokenWithoutUserNameClonesNothing) {
    QString opened;
    auto* page = FWKGitCloneController(projects, [&](const QString& folder) { opened = folder; });
    show(page);
    page->begin();
    Pump(40);
    // The third value, the user name, is empty while the token is set. Address and project name
    // are the ones that clone successfully above, so only the missing user name can cause the
    // refusal.
    submit({url, QStringLiteral("Demo"), QString(), QStringLiteral("tok")});
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    EXPECT_EQ(topMessage(), QStringLiteral("请填写 Git 用户名。"));
    EXPECT_FALSE(QFileInfo::exists(projects + "/Demo"));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(ClonePage, CancellingDuringTheTransferKeepsNoFolder) {
    // A server that accepts connections and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname
    // reads the chosen port back for the address below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is enough for the kernel to complete connections, even though accept is never
    // called. The client connects and then waits for a reply, which keeps the transfer open until
    // it is cancelled.
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const QString silent = QString("git://127.0.0.1:%1/repo.git").arg(ntohs(a.sin_port));

    auto* page = FWKGitCloneController(projects, {});
    show(page);
    page->begin();
    Pump(40);
    submit({silent, QStringLiteral("Half")});
    // The cancel button exists only while the operation runs, so the buttons must not be read
    // before the page is busy.
    ASSERT_TRUE(RunUntil([&] { return page->busy; }));
    const auto items = page->navigationItem()->rightBarButtonItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->accessibilityLabel(), QStringLiteral("取消 Git 操作"));
    EXPECT_TRUE(page->navigationItem()->hidesBackButton());
    page->begin();  // ignored while busy
    Pump(20);
    // No presented controller means that the second begin() opened no form.
    EXPECT_EQ(presenter.top(), nullptr);
    // The list was read while the page was busy, so its single entry is the cancel button.
    items[0]->trigger();
    // The label changes as soon as the button is triggered; the final alert comes later, when the
    // operation has really stopped.
    EXPECT_EQ(page->progressLabel()->text(), QStringLiteral("正在取消，请稍候…"));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }, 60));
    EXPECT_EQ(topMessage(), QStringLiteral("克隆已取消，未保留半成品项目。"));
    EXPECT_EQ(topActions(), QStringList{"好"});
    EXPECT_FALSE(QFileInfo::exists(projects + "/Half"));
    EXPECT_FALSE(page->navigationItem()->hidesBackButton());
    EXPECT_EQ(page->navigationItem()->rightBarButtonItems()[0]->accessibilityLabel(), QStringLiteral("克隆仓库"));
    ::close(fd);
}

}  // namespace
