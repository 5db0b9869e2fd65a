// Services the launch installs for pages of other subsystems: the agent
// capabilities page's build queue, and the checkpoint commit a repair
// makes first when the project's git settings protect it.

#include "HomeLaunchFixture.h"

#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/Build/CompatibilityPlan.h"
#include "App/Build/TessaryDiagnostics.h"
#include "App/Git/FWKGitPreferences.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

using namespace fw::ui;

namespace {

QString git(const QString& root, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(root);
    p.start("git", QStringList{"-c", "user.name=T", "-c", "user.email=t@example.com"} + args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace

class LaunchWiring : public HomeLaunch {};

TEST_F(LaunchWiring, TheCapabilitiesPageOpensTheBuildQueue) {
    auto* page = hvai::HVAIAgentSettingsController(QString(), QStringLiteral("S1"));
    nav->pushViewController(page, false);
    Spin(50);
    page->tableView()->tapRow({1, 1});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->actions.contains("构建队列"); }));
    ASSERT_TRUE(presenter.tap("构建队列"));
    ASSERT_TRUE(SpinUntil([&] { return top() != page; }));
    EXPECT_EQ(top()->className(), QString("HVAIBuildTasks"));
}

TEST_F(LaunchWiring, AProtectedRepairCommitsACheckpointFirst) {
    const QString root = projects() + "/Fix";
    QDir().mkpath(root);
    fw::Files::writeAtomically(root + "/Quillfold.json", fw::JSON::write(QVariantMap{{"name", "Fix"}, {"sources", QVariantList{"B.m"}}}));
    fw::Files::writeAtomically(root + "/B.m", "  int x = 0;\n");
    git(root, {"init", "-q"});
    git(root, {"add", "-A"});
    git(root, {"commit", "-qm", "start"});
    // The edit the repair protects: not committed yet.
    fw::Files::writeAtomically(root + "/B.m", "  int x = 1\n");
    const QString before = git(root, {"rev-list", "--all", "--count"});
    EXPECT_TRUE(fw::Flag(fwk::FWKGitPreferences::effective(root), "protect")) << "protection is on by default";

    const QVariantMap fix{{"file", "B.m"}, {"path", root + "/B.m"}, {"line", 1}, {"column", 12}, {"endLine", 1},
                          {"endColumn", 12}, {"replacement", ";"}, {"message", "B.m:1:12: error: expected ';'"},
                          {"severity", "fix-it"}, {"compilerFixIt", true}};
    const QVariantMap diagnostic{{"file", "B.m"}, {"path", root + "/B.m"}, {"line", 1}, {"column", 12},
                                 {"severity", "error"}, {"message", "expected ';' at end of declaration"},
                                 {"fixits", QVariantList{fix}}};
    auto* preview = new fw::build::TessaryRepairPreview();
    preview->root = root;
    preview->plan = fw::build::FWKCompatibilityPlan(root, {diagnostic});
    ASSERT_EQ(preview->plan.size(), 1);
    list->present(new NavigationController(preview));
    Spin(50);
    preview->applyConfirmed();
    ASSERT_TRUE(SpinUntil([&] { return fw::Files::readFile(root + "/B.m") == "  int x = 1;\n"; }, 20000))
        << (presenter.top() ? presenter.top()->title.toStdString() + " " + presenter.top()->message.toStdString() : "");
    EXPECT_GT(git(root, {"rev-list", "--all", "--count"}).toInt(), before.toInt()) << "a checkpoint commit was made";
}
