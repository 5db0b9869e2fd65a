// The clone page: the name rule of its form and a clone of a local bare
// repository prepared as a project.

#include "PageTestSupport.h"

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
    EXPECT_TRUE(fw::Flag(form()->specs.value(3).toMap(), "secret"));
    submit({url, QStringLiteral(".bad")});
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    submit({url, QStringLiteral("Demo")});
    ASSERT_TRUE(RunUntil([&] { return !opened.isEmpty() || topTitle() == QStringLiteral("Git 操作未完成"); }, 60)) ;
    ASSERT_EQ(opened, projects + "/Demo") << topMessage().toStdString();
    EXPECT_TRUE(QFileInfo(opened + "/.git").isDir());
    EXPECT_EQ(GitOut(opened, {"log", "-1", "--format=%s"}), QStringLiteral("initial"));
    EXPECT_TRUE(QFileInfo::exists(opened + "/Quillfold.json"));
    // A public clone stores no credential.
    QList<fw::SecretItem> items;
    EXPECT_NE(memory->items(kGitKeychainService, &items), 0);
    // The single clone button is back after the operation.
    ASSERT_EQ(page->navigationItem()->rightBarButtonItems().size(), 1);
    EXPECT_EQ(page->navigationItem()->rightBarButtonItems()[0]->accessibilityLabel(), QStringLiteral("克隆仓库"));

    // Cloning into the same name again is refused and leaves the folder alone.
    opened.clear();
    page->begin();
    Pump(40);
    submit({url, QStringLiteral("Demo")});
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }, 60));
    EXPECT_EQ(topMessage(), QStringLiteral("克隆目标已存在，请选择新的项目名称。"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(projects + "/Demo/Tweak.x"));
}

TEST_F(ClonePage, ATokenWithoutUserNameClonesNothing) {
    QString opened;
    auto* page = FWKGitCloneController(projects, [&](const QString& folder) { opened = folder; });
    show(page);
    page->begin();
    Pump(40);
    submit({url, QStringLiteral("Demo"), QString(), QStringLiteral("tok")});
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    EXPECT_EQ(topMessage(), QStringLiteral("请填写 Git 用户名。"));
    EXPECT_FALSE(QFileInfo::exists(projects + "/Demo"));
    EXPECT_TRUE(opened.isEmpty());
}

}  // namespace
