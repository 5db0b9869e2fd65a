// app_action: the declaration, the catalog, argument checks, and the merge
// conflict actions on a real repository with a real conflict.
#include "App/AI/Tools/HVAIAppActions.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Home/FWKStoragePage.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"
#include "ToolboxTestSupport.h"
#include "tests/App/MachO/TestImages.h"

#include <condition_variable>
#include <thread>

using namespace hvai;

// The project and session ids are fixed, so successive calls act as one chat, and tokens or item
// ids from one call can be used in the next. Wait turns the completion callback into an Outcome
// holding either a result or an error.
class AppActionsTest : public ToolboxFixture {
protected:
    Outcome Act(const QVariantMap& args) {
        return Wait([&](HVAIToolCompletion c) { HVAIActionExecute(args, root_, "project-1", "session-1", c); });
    }
};

TEST_F(AppActionsTest, DeclarationCatalogAndChecks) {
    const QVariantMap ro = HVAIActionSchemas(true)[0].toMap();
    const QVariantList names = ro["parameters"].toMap()["properties"].toMap()["action"].toMap()["enum"].toList();
    // The declaration and the catalog are counted separately, so an action added to only one of
    // them shows up here. Passing true selects the smaller, read-only set of 10; passing false
    // gives 30.
    EXPECT_EQ(names.size(), 10);
    EXPECT_EQ(fw::Dict(HVAIActionCatalog(true), "actions").size(), 10);
    EXPECT_EQ(fw::Dict(HVAIActionCatalog(false), "actions").size(), 30);
    // The declaration passes the registry's validator for a documented call.
    fw::Error e;
    EXPECT_TRUE(HVAIToolRegistry::preflight(QVariantMap{{"name", "app_action"}, {"arguments", QVariantMap{{"action", "git_conflicts"}, {"offset", 0}}}},
                                            HVAIActionSchemas(false), {{"hasProject", true}}, &e))
        << e.describe().toStdString();
    // Arguments are checked by type and not converted: 1 is no boolean, and 1.5 is no offset. Keys
    // the action does not know are refused as well, such as a path for list_connections.
    const struct {
        QVariantMap args;
        const char* message;
    } cases[] = {
        {{}, "请提供应用操作名称"},
        {{{"action", "format_disk"}}, "未知应用操作，请先 read_app_state"},
        {{{"action", "storage_list"}, {"category", "cache"}, {"offset", 1.5}}, "操作参数无效：offset"},
        {{{"action", "session_pin"}, {"pinned", 1}}, "操作参数无效：pinned"},
        {{{"action", "git_finish_merge"}, {"message", ""}, {"state_token", "t"}}, "操作参数无效：message"},
        {{{"action", "list_connections"}, {"path", "x"}}, "操作参数无效：path"},
        {{{"action", "storage_clean"}, {"item_ids", QVariantList{QString(129, 'i')}}}, "操作参数无效：item_ids"},
        {{{"action", "git_branch"}, {"branch", "x"}}, "缺少参数：operation"},
        {{{"action", "git_read_conflict"}, {"path", "a"}, {"side", "ours"}, {"start_line", 0}}, "起始行应大于零"},
    };
    for (const auto& c : cases) {
        // The error object is shared by all rows, but every expected message differs from the one
        // before it, so a message left over from an earlier row cannot pass. A null second
        // argument means the caller does not ask whether the action mutates.
        EXPECT_FALSE(HVAIActionValidate(c.args, nullptr, &e));
        EXPECT_EQ(e.message, QString::fromUtf8(c.message));
    }
    // Starting from true shows that the validator really writes false for a listing; the next call
    // then has to turn it back to true.
    bool mutates = true;
    // A whole number in floating-point form is a valid offset, since JSON numbers may arrive as
    // doubles.
    EXPECT_TRUE(HVAIActionValidate(QVariantMap{{"action", "storage_list"}, {"category", "cache"}, {"offset", 2.0}}, &mutates, &e));
    EXPECT_FALSE(mutates);
    // Empty text is valid for a manual resolution, because the resolved file may be empty, whereas
    // an empty merge message is refused above.
    EXPECT_TRUE(HVAIActionValidate(QVariantMap{{"action", "git_resolve_conflict"}, {"path", "a"}, {"choice", "manual"},
                                               {"fingerprint", "f"}, {"state_token", "t"}, {"text", ""}}, &mutates, &e));
    EXPECT_TRUE(mutates);
    // Choosing an attachment is only acknowledged here; the state says that it waits until the run
    // is over.
    EXPECT_EQ(fw::Str(*Act({{"action", "choose_attachment"}}).result, "state"), "queued_after_run");
    // A user name in the address already counts as a credential, even without a password.
    EXPECT_EQ(Act({{"action", "git_set_remote"}, {"url", "https://user@example.com/r.git"}}).error.message, "请填写不含凭据的 HTTPS 仓库地址");
    EXPECT_EQ(Act({{"action", "set_git_preferences"}, {"changes", QVariantMap{{"delay", 4}}}}).error.message, "Git 设置值无效：delay");
    EXPECT_TRUE(Act({{"action", "set_git_preferences"}, {"changes", QVariantMap{{"delay", 3600}, {"name", "A"}}}}).result);
}

TEST_F(AppActionsTest, ConflictsReadResolvedAndFinishedWithStateTokens) {
    // Both branches change the same line, to 2 on one and to 3 on the other, so Git cannot merge
    // them by itself.
    Git(root_, {"checkout", "-q", "-b", "other"});
    WriteFile(At("Sources/Util.m"), "int util(void) {\n    return 2;\n}\n");
    Git(root_, {"commit", "-qam", "other"});
    Git(root_, {"checkout", "-q", "main"});
    WriteFile(At("Sources/Util.m"), "int util(void) {\n    return 3;\n}\n");
    Git(root_, {"commit", "-qam", "main"});
    // This identity signs the merge commit made by the app; the log check at the end expects its
    // name as the author.
    fwk::FWKGitPreferences::saveGlobal({{"name", "Agent"}, {"email", "a@example.com"}});

    Outcome listed = Act({{"action", "git_conflicts"}});
    ASSERT_TRUE(listed.result) << listed.error.describe().toStdString();
    // Without any conflict the listing still returns a state token, and the merge below needs it.
    EXPECT_TRUE(fw::Arr(*listed.result, "conflicts").isEmpty());
    Outcome merged = Act({{"action", "git_merge_branch"}, {"branch", "other"}, {"state_token", fw::Str(*listed.result, "state_token")}});
    ASSERT_TRUE(merged.result) << merged.error.describe().toStdString();
    // A merge that stops on a conflict is a successful call with work left over, not an error.
    EXPECT_EQ(fw::Int(*merged.result, "remainingConflicts"), 1);
    EXPECT_FALSE(fw::Flag(*merged.result, "uploaded"));

    // The merge changed the repository, so a new listing is needed for a current token and for the
    // fingerprint of the conflict.
    listed = Act({{"action", "git_conflicts"}});
    const QVariantMap row = fw::Arr(*listed.result, "conflicts")[0].toMap();
    const QString token = fw::Str(*listed.result, "state_token");
    Outcome theirs = Act({{"action", "git_read_conflict"}, {"path", "Sources/Util.m"}, {"side", "theirs"}});
    ASSERT_TRUE(theirs.result);
    // "theirs" is the branch being merged in, hence the 2. The content is that side's clean
    // version, without conflict markers.
    EXPECT_EQ(fw::Str(*theirs.result, "content"), "int util(void) {\n    return 2;\n}\n");
    EXPECT_EQ(Act({{"action", "git_read_conflict"}, {"path", "../x.m"}, {"side", "ours"}}).error.message, "请选择项目源码文件");

    // A change in between (a staged file) makes the old token stale.
    WriteFile(At("Extra.m"), "int extra;\n");
    Git(root_, {"add", "Extra.m"});
    // The fingerprint still fits, because the conflicted file was not touched. The token covers
    // the state of the whole repository, so it alone causes the refusal.
    Outcome stale = Act({{"action", "git_resolve_conflict"}, {"path", "Sources/Util.m"}, {"choice", "theirs"},
                         {"fingerprint", fw::Str(row, "fingerprint")}, {"state_token", token}});
    EXPECT_EQ(stale.error.message, "仓库或冲突已变化，请重新 git_conflicts 后确认");
    // The markers are still there, so the refused call wrote nothing to the file.
    EXPECT_TRUE(ReadFile(At("Sources/Util.m")).contains("<<<<<<<"));

    listed = Act({{"action", "git_conflicts"}});
    // A current token is not enough while a conflict remains. The refusal does not use the token
    // up either: the resolution below passes the same one.
    Outcome finishEarly = Act({{"action", "git_finish_merge"}, {"message", "merge"}, {"state_token", fw::Str(*listed.result, "state_token")}});
    EXPECT_EQ(finishEarly.error.message, "请先解决全部冲突，再完成当前合并");
    // Manual text replaces the whole file and need not match either side; 5 is in neither branch.
    // The fingerprint from the earlier listing is still accepted, since the conflict itself did
    // not change.
    Outcome resolved = Act({{"action", "git_resolve_conflict"}, {"path", "Sources/Util.m"}, {"choice", "manual"},
                            {"text", "int util(void) {\n    return 5;\n}\n"}, {"fingerprint", fw::Str(row, "fingerprint")},
                            {"state_token", fw::Str(*listed.result, "state_token")}});
    ASSERT_TRUE(resolved.result) << resolved.error.describe().toStdString();
    EXPECT_EQ(fw::Int(*resolved.result, "remainingConflicts"), 0);
    // The resolution returns the token for the state it produced, so finishing needs no further
    // listing.
    Outcome finished = Act({{"action", "git_finish_merge"}, {"message", "Merge other"}, {"state_token", fw::Str(*resolved.result, "state_token")}});
    ASSERT_TRUE(finished.result) << finished.error.describe().toStdString();
    EXPECT_FALSE(fw::Str(*finished.result, "commit").isEmpty());
    EXPECT_EQ(Git(root_, {"log", "-1", "--format=%s|%an"}).trimmed(), "Merge other|Agent");
    // The git service's undo record of the resolution stays out of the
    // project for every git client: the repository's own exclude list (not
    // the project's .gitignore) names the app's side files.
    EXPECT_TRUE(QFile::exists(At(".tessary-git-restore.json")));
    // Extra.m was staged during the merge and went into its commit, so it does not show up here.
    EXPECT_EQ(Status(), QStringList{});
    // The newlines on both sides make sure that the pattern stands on a line of its own.
    EXPECT_TRUE(fw::Files::readFile(At(".git/info/exclude")).contains("\n.tessary-*\n"));
    EXPECT_FALSE(QFile::exists(At(".gitignore")));
}

TEST_F(AppActionsTest, StorageSelectionsServeOneCleaningOfTheirOwnListing) {
    WriteFile(fw::AppPaths::caches() + "/ThumbnailCache/a.bin", QByteArray(4096, 'x'));
    WriteFile(fw::AppPaths::caches() + "/PreviewCache/b.bin", QByteArray(2048, 'y'));
    Outcome first = Act({{"action", "storage_list"}, {"category", "cache"}});
    ASSERT_TRUE(first.result) << first.error.describe().toStdString();
    const QVariantList rows = fw::Arr(*first.result, "items");
    ASSERT_GE(rows.size(), 2);
    EXPECT_TRUE(fw::Flag(rows[0].toMap(), "canClean"));
    // Listing the same files again hands out new item ids, so the two selected below belong to
    // different listings.
    Outcome second = Act({{"action", "storage_list"}, {"category", "cache"}});
    const QString a = fw::Str(rows[0].toMap(), "item_id"), b = fw::Str(fw::Arr(*second.result, "items")[1].toMap(), "item_id");
    EXPECT_EQ(Act({{"action", "storage_clean"}, {"item_ids", QVariantList{a, b}}}).error.message, "请从同一次目录列表中选择要清理的项目");
    // An id from the first listing is no longer accepted on its own, now that a newer listing and
    // a refused cleaning have followed it.
    EXPECT_EQ(Act({{"action", "storage_clean"}, {"item_ids", QVariantList{a}}}).error.message, "清理选择已失效，请重新 storage_list 后确认");
    // Listed in another chat.
    Outcome other = Wait([&](HVAIToolCompletion c) {
        HVAIActionExecute({{"action", "storage_list"}, {"category", "cache"}}, root_, "project-1", "other-session", c);
    });
    const QString foreign = fw::Str(fw::Arr(*other.result, "items")[0].toMap(), "item_id");
    // Item ids are bound to the session that listed them, and one from another chat is treated
    // like an expired one.
    EXPECT_EQ(Act({{"action", "storage_clean"}, {"item_ids", QVariantList{foreign}}}).error.message, "清理选择已失效，请重新 storage_list 后确认");
    Outcome fresh = Act({{"action", "storage_list"}, {"category", "cache"}});
    QVariantList ids;
    for (const QVariant& r : fw::Arr(*fresh.result, "items")) ids << fw::Str(r.toMap(), "item_id");
    Outcome cleaned = Act({{"action", "storage_clean"}, {"item_ids", ids}});
    ASSERT_TRUE(cleaned.result) << cleaned.error.describe().toStdString();
    EXPECT_FALSE(QFile::exists(fw::AppPaths::caches() + "/ThumbnailCache/a.bin"));
    EXPECT_TRUE(Act({{"action", "storage_summary"}}).result);
    EXPECT_EQ(Act({{"action", "read_session_file"}, {"resource_id", "nope"}}).error.message, "文件已变化，请重新 list_session_files");
}

TEST_F(AppActionsTest, StorageCleanWaitsForARunningClassDump) {
    WriteFile(fw::AppPaths::caches() + "/ThumbnailCache/a.bin", QByteArray(4096, 'x'));
    const machotest::Bytes image = machotest::buildDylib("@interface Dumped - (void)run; @end\n@implementation Dumped - (void)run {} @end\n");
    const QString input = fw::AppPaths::tmp() + "/Dumped.dylib";
    WriteFile(input, QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
    // The dump holds at its first progress report until the cleaning was tried.
    std::mutex mutex;
    // One condition variable serves both directions, started towards the test and release towards
    // the dump. Both flags are guarded by the mutex.
    std::condition_variable changed;
    bool started = false, release = false;
    std::optional<QVariantMap> index;
    std::thread dump([&] {
        index = HVAIClassDumpFile(input, fw::AppPaths::documents() + "/ClassDump-test", nullptr, [&](double, const QString&) {
            std::unique_lock<std::mutex> lock(mutex);
            started = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test thread can go on while the dump is held.
            // Once release is set the condition stays true, and later progress reports pass
            // without stopping.
            changed.wait(lock, [&] { return release; });
        }, nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The cleaning must not be tried before the dump has reported progress, or it could run
        // before there is anything to wait for.
        changed.wait(lock, [&] { return started; });
    }
    // Each attempt lists again, because a selection from an earlier listing may have expired.
    auto clean = [&] {
        Outcome listed = Act({{"action", "storage_list"}, {"category", "cache"}});
        QVariantList ids;
        for (const QVariant& r : fw::Arr(*listed.result, "items")) ids << fw::Str(r.toMap(), "item_id");
        return Act({{"action", "storage_clean"}, {"item_ids", ids}});
    };
    EXPECT_EQ(clean().error.message, "Git 或构建正在处理，请完成后清理");
    EXPECT_TRUE(QFile::exists(fw::AppPaths::caches() + "/ThumbnailCache/a.bin"));
    {
        // Setting the flag under the mutex keeps the dump from missing the wake-up between
        // checking the condition and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The join makes the index written by the other thread readable here, and it ensures that the
    // dump is over before the second cleaning.
    dump.join();
    ASSERT_TRUE(index);
    Outcome cleaned = clean();
    ASSERT_TRUE(cleaned.result) << cleaned.error.describe().toStdString();
    EXPECT_FALSE(QFile::exists(fw::AppPaths::caches() + "/ThumbnailCache/a.bin"));
}

TEST_F(AppActionsTest, PageOpenersPresentOverTheTopmostScreen) {
    EXPECT_EQ(Act({{"action", "open_storage"}}).error.message, "请回到软件前台打开此页面");  // no window yet
    fw::ui::Window window;
    auto* root = new fw::ui::ViewController;
    window.setRootViewController(root);
    // The window has to be key and visible before the opener has a screen to present over; the
    // same action failed above without one.
    window.makeKeyAndVisible();
    Outcome opened = Act({{"action", "open_storage"}});
    ASSERT_TRUE(opened.result) << opened.error.describe().toStdString();
    EXPECT_TRUE(fw::Flag(*opened.result, "presented"));
    EXPECT_EQ(fw::Str(*opened.result, "page"), "open_storage");
    // The page arrives wrapped in a navigation controller, and qobject_cast gives null if anything
    // else was presented.
    auto* nav = qobject_cast<fw::ui::NavigationController*>(root->presentedViewController());
    ASSERT_TRUE(nav);
    EXPECT_TRUE(qobject_cast<FWKStoragePage*>(nav->topViewController()));
    // The page is dismissed while the window, a local of this test, still exists.
    root->dismiss(false);
    Spin(50);
}
