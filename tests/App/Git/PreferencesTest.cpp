#include "GitTestSupport.h"

#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"

#include <thread>

using namespace fwk;
using namespace gittest;

namespace {

class PreferencesTest : public ProjectTest {
protected:
    void saveProject(const QVariantMap& settings) {
        fw::Error e;
        ASSERT_TRUE(FWKGitPreferences::saveProject(settings, root, &e)) << e.describe().toStdString();
    }
    QVariantMap account(const QString& origin, const QString& user, bool isDefault, const QString& id = {}) {
        QVariantMap a{{"origin", origin}, {"username", user}, {"default", isDefault}};
        if (!id.isEmpty()) a.insert("id", id);
        return a;
    }
    QVariantMap accountByUser(const QString& user) {
        for (const QVariant& v : FWKGitPreferences::accounts())
            if (fw::Str(v.toMap(), "username") == user) return v.toMap();
        return {};
    }
};

TEST_F(PreferencesTest, GlobalDefaultsAndFiltering) {
    QVariantMap g = FWKGitPreferences::global();
    EXPECT_EQ(fw::Str(g, "name"), "");
    EXPECT_FALSE(fw::Flag(g, "enabled"));
    EXPECT_TRUE(fw::Flag(g, "afterSave"));
    EXPECT_TRUE(fw::Flag(g, "afterBuild"));
    EXPECT_TRUE(fw::Flag(g, "protect"));
    EXPECT_EQ(fw::Int(g, "delay"), 30);
    EXPECT_EQ(fw::Str(g, "template"), "存档 {project} · {trigger} · {date}");
    EXPECT_FALSE(fw::Flag(g, "push"));

    auto& d = fw::Defaults::standard();
    d.set("GitAuthor", "Legacy");
    d.set("GitEmail", "legacy@example.com");
    d.set("GitGlobalSettings", QVariantMap{{"delay", "45"}, {"name", 7}, {"enabled", true}, {"extra", 1}});
    g = FWKGitPreferences::global();
    EXPECT_EQ(fw::Str(g, "name"), "Legacy");
    EXPECT_EQ(fw::Str(g, "email"), "legacy@example.com");
    EXPECT_EQ(fw::Int(g, "delay"), 30);
    EXPECT_TRUE(fw::Flag(g, "enabled"));
    EXPECT_FALSE(g.contains("extra"));

    FWKGitPreferences::saveGlobal({{"push", true}, {"name", "G"}});
    EXPECT_FALSE(d.dictionary("GitGlobalSettings").contains("push"));
    EXPECT_FALSE(fw::Flag(FWKGitPreferences::global(), "push"));
}

TEST_F(PreferencesTest, EffectiveSettingsOverrideAndConsent) {
    FWKGitPreferences::saveGlobal({{"name", "Global"}, {"email", "g@example.com"}, {"delay", 60}});
    FWKGitEffectiveSettings eff = FWKGitPreferences::effective(root);
    EXPECT_EQ(fw::Str(eff, "source"), "全局继承");
    EXPECT_EQ(fw::Int(eff, "push"), 0);
    EXPECT_EQ(fw::Str(eff, "pushURL"), "");

    // Override values count only while the override is on.
    saveProject({{"enabled", true}, {"name", "Project"}});
    EXPECT_EQ(fw::Str(FWKGitPreferences::effective(root), "name"), "Global");
    saveProject({{"override", true}, {"enabled", true}, {"bogus", 1}, {"delay", "x"}});
    eff = FWKGitPreferences::effective(root);
    EXPECT_EQ(fw::Str(eff, "source"), "项目覆盖");
    EXPECT_TRUE(fw::Flag(eff, "enabled"));
    EXPECT_EQ(fw::Str(eff, "name"), "Global");
    EXPECT_EQ(fw::Int(eff, "delay"), 60);
    EXPECT_FALSE(FWKGitPreferences::project(root).contains("bogus"));

    const QVariantMap upload{{"override", true}, {"push", true}, {"pushURL", "https://h.example/r.git"}, {"pushBranch", "main"}};
    saveProject(upload);
    EXPECT_EQ(fw::Int(FWKGitPreferences::effective(root), "push"), 0);  // no consent yet
    FWKGitPreferences::confirmPushURL("https://h.example/r.git", "main", root);
    EXPECT_EQ(fw::Int(FWKGitPreferences::effective(root), "push"), 1);
    QVariantMap moved = upload;
    moved.insert("pushURL", "https://h.example/other.git");
    saveProject(moved);
    EXPECT_EQ(fw::Int(FWKGitPreferences::effective(root), "push"), 0);
    saveProject(upload);
    EXPECT_EQ(fw::Int(FWKGitPreferences::effective(root), "push"), 1);  // the consent survived a push-on save
    QVariantMap off = upload;
    off.insert("push", false);
    saveProject(off);
    saveProject(upload);
    EXPECT_EQ(fw::Int(FWKGitPreferences::effective(root), "push"), 0);  // a push-off save forgot it
}

TEST_F(PreferencesTest, SaveProjectNeverWaitsForGitWork) {
    fw::DispatchSemaphore held, release;
    std::thread holder([&] {
        Lease lease = FWKGitLease::acquire();
        held.signal();
        release.wait();
    });
    held.wait();
    fw::Error e;
    EXPECT_FALSE(FWKGitPreferences::saveProject({{"enabled", true}}, root, &e));
    EXPECT_EQ(e.message, "Git 正在处理，请稍后保存设置。");
    EXPECT_FALSE(QFile::exists(path(".tessary-git-settings.json")));
    release.signal();
    holder.join();
    EXPECT_TRUE(FWKGitPreferences::saveProject({{"enabled", true}}, root, &e));
}

TEST_F(PreferencesTest, ConsentKeyIsRelativeToDocuments) {
    const QString docs = fw::AppPaths::documents();
    EXPECT_EQ(FWKGitPreferences::consentKey(docs + "/Tweaks/A"), "Tweaks/A");
    EXPECT_EQ(FWKGitPreferences::consentKey(root), fw::Files::resolvingSymlinksInPath(root));
}

TEST_F(PreferencesTest, OriginsAndAccounts) {
    const std::vector<std::pair<QString, QString>> origins = {
        {"HTTPS://GitHub.COM:8443/u/r.git", "https://github.com:8443"},
        {"https://user@gitee.com/x?y", "https://gitee.com"},
        {"not a url", ""},
    };
    for (const auto& [in, out] : origins) EXPECT_EQ(FWKGitPreferences::origin(in), out) << in.toStdString();

    fw::Error e;
    EXPECT_FALSE(FWKGitPreferences::saveAccount(account("http://github.com", "u", true), "t", &e));
    EXPECT_EQ(e.message, "请填写 HTTPS 服务地址和账号。");
    EXPECT_FALSE(FWKGitPreferences::saveAccount(account("https://github.com", "", true), "t", &e));
    EXPECT_FALSE(FWKGitPreferences::saveAccount(account("https://github.com", "u", true), "", &e));
    EXPECT_EQ(e.message, "新账号需要填写 PAT。");

    ASSERT_TRUE(FWKGitPreferences::saveAccount(account("https://GitHub.com/path", "alice", true), "tA", &e));
    ASSERT_TRUE(FWKGitPreferences::saveAccount(account("https://github.com", "bob", true), "tB", &e));
    ASSERT_TRUE(FWKGitPreferences::saveAccount(account("https://gitee.com", "carol", true), "tC", &e));
    QVariantMap alice = accountByUser("alice");
    EXPECT_EQ(fw::Str(alice, "origin"), "https://github.com");
    EXPECT_FALSE(fw::Flag(alice, "default"));  // bob took over github's default
    EXPECT_TRUE(fw::Flag(accountByUser("carol"), "default"));
    EXPECT_FALSE(alice.contains("token"));
    EXPECT_EQ(fw::Str(FWKGitService::credentialForURL(FWKGitPreferences::secretURL(alice)), "token"), "tA");

    // An edit with an empty token keeps the token and moves to the end.
    alice.insert("username", "alice2");
    ASSERT_TRUE(FWKGitPreferences::saveAccount(alice, "", &e));
    EXPECT_EQ(fw::Str(FWKGitPreferences::accounts().last().toMap(), "username"), "alice2");
    EXPECT_EQ(fw::Str(FWKGitService::credentialForURL(FWKGitPreferences::secretURL(alice)), "token"), "tA");
    // A new origin needs a token; with one, the old secret goes.
    QVariantMap movedAlice = alice;
    movedAlice.insert("origin", "https://gitlab.com");
    EXPECT_FALSE(FWKGitPreferences::saveAccount(movedAlice, "", &e));
    EXPECT_EQ(e.message, "新账号需要填写 PAT。");
    ASSERT_TRUE(FWKGitPreferences::saveAccount(movedAlice, "tA2", &e));
    EXPECT_TRUE(FWKGitService::credentialForURL(FWKGitPreferences::secretURL(alice)).isEmpty());
    EXPECT_EQ(FWKGitPreferences::accounts().size(), 3);

    // A failed keychain save leaves the list alone.
    auto memory = std::make_shared<fw::MemorySecretStore>();
    fw::SecretStore::setStandard(memory);
    memory->failNext(fw::MemorySecretStore::Op::Update, fw::errSecNotAvailable);
    EXPECT_FALSE(FWKGitPreferences::saveAccount(account("https://new.example", "dan", false), "t", &e));
    fw::SecretStore::setStandard(nullptr);
    EXPECT_TRUE(accountByUser("dan").isEmpty());

    FWKGitPreferences::deleteAccount(fw::Str(movedAlice, "id"));
    EXPECT_EQ(FWKGitPreferences::accounts().size(), 2);
    EXPECT_TRUE(FWKGitService::credentialForURL(FWKGitPreferences::secretURL(movedAlice)).isEmpty());
}

TEST_F(PreferencesTest, CredentialChoiceByAuthMode) {
    const QString remote = "https://github.com/me/repo.git";
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount(account("https://github.com", "def", true, "D"), "tokD", &e));
    ASSERT_TRUE(FWKGitPreferences::saveAccount(account("https://github.com", "bound", false, "B"), "tokB", &e));
    ASSERT_TRUE(FWKGitService::saveCredentialForURL(remote, "repoUser", "tokR", &e));
    const QString key = FWKGitPreferences::repositoryKey(remote);
    struct Case {
        QVariantMap project;
        QString token;
    };
    const std::vector<Case> cases = {
        {{}, "tokR"},  // no mode: the repository token first
        {{{"authMode", "inherit"}, {"authURL", key}}, "tokD"},
        {{{"authMode", "none"}}, ""},
        {{{"authMode", "repository"}, {"authURL", key}}, "tokR"},
        {{{"authMode", "repository"}, {"authURL", "https://github.com/me/other"}}, ""},
        {{{"authMode", "account"}, {"authURL", key}, {"account", "B"}}, "tokB"},
        {{{"authMode", "account"}, {"authURL", "https://github.com/x/y"}, {"account", "B"}}, ""},
        {{{"authMode", "account"}, {"authURL", key}, {"account", "missing"}}, ""},
    };
    for (const Case& c : cases) {
        saveProject(c.project);
        EXPECT_EQ(fw::Str(FWKGitPreferences::credential(remote, root), "token"), c.token)
            << fw::Str(c.project, "authMode").toStdString();
    }
    saveProject({{"authMode", "account"}, {"authURL", key}, {"account", "B"}});
    EXPECT_EQ(fw::Str(FWKGitPreferences::credential(remote, root), "username"), "bound");
    // A default account without its token gives nothing.
    saveProject({{"authMode", "inherit"}, {"authURL", key}});
    FWKGitService::deleteCredentialForURL(FWKGitPreferences::secretURL(account("https://github.com", "def", true, "D")));
    EXPECT_TRUE(FWKGitPreferences::credential(remote, root).isEmpty());
}

TEST_F(PreferencesTest, EventLogKeepsTheNewestHundred) {
    EXPECT_TRUE(FWKGitPreferences::records(root).isEmpty());
    write(".tessary-git-events.json", "[1, \"x\", {\"status\": \"old\"}]");
    EXPECT_EQ(FWKGitPreferences::records(root).size(), 1);
    for (int i = 0; i < 101; ++i) FWKGitPreferences::record({{"status", "committed"}, {"message", QString::number(i)}}, root);
    const QVariantList events = FWKGitPreferences::records(root);
    ASSERT_EQ(events.size(), 100);
    EXPECT_EQ(fw::Str(events.first().toMap(), "message"), "100");
    EXPECT_EQ(fw::Str(events.last().toMap(), "message"), "1");
    EXPECT_GT(fw::Num(events.first().toMap(), "date"), 1.6e9);
}

}  // namespace
