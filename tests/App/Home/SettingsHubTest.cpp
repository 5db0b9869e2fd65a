/*
 * Drives the settings hub of a launched app and the pages behind its rows, then the host look-up
 * that decides whether a link is offered. The hub tests call launch() first, get the hub from
 * openSettings() and go on through openRow() or taps on the table. Results are read back from the
 * drawn cells, the stored defaults, the depth of settingsNav and the alerts that presenter
 * records. The URL opener, environment variables and host resolver are shared by the process, so
 * tests put their own in place and the guards here undo the variables and the resolver. The last
 * test needs no window and calls the look-up directly.
 */
#include "HomeFixture.h"

#include "App/Editor/TessaryText.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/FWKHostCheck.h"
#include "App/Home/LBAppUpdate.h"
#include "App/Home/TessaryAbout.h"
#include "Platform/Foundation/Records.h"
#include "App/Home/TessaryOptimization.h"

#include <QSemaphore>
#include <QUrl>

#include <atomic>

using namespace fw::ui;

// Compares two lists of row ids: one read from the table, one worked out from the section table
// and the registered pages. Then it opens each registered page from the hub and checks that it has
// a title.
TEST_F(HomeTest, HubShowsItsRowsAndOpensEveryPageThatExists) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->title(), QString("设置"));
    // Every row of the table whose page, link or setting exists is shown, in
    // table order, under its section's title; the others are left out.
    QStringList shown, expected;
    for (int s = 0; s < hub->tableView()->numberOfSections(); ++s)
        for (int r = 0; r < hub->tableView()->numberOfRows(s); ++r) {
            // The first value of a row is its id. The drawn cell at the same path must carry that
            // id in its accessibility identifier, which ties the model to what is on screen.
            shown << hub->rowAt({s, r}).value(0);
            EXPECT_EQ(hub->tableView()->lastCell({s, r})->accessibilityIdentifier, "settings." + shown.last());
        }
    // These ids count as shown even without an entry in the page table. For the other rows of the
    // section table the page table decides.
    const QStringList inPlace{"theme", "font", "tabs", "license", "feedback", "telegram", "website", "source"};
    for (const TessarySettingSection& section : TessarySettingSections())
        for (const QStringList& row : section.rows)
            if (TessarySettingsPages().count(row[0]) || inPlace.contains(row[0])) expected << row[0];
    EXPECT_EQ(shown, expected);
    // Pinned apart from the page table: a page that went missing would drop
    // out of both lists above and still compare equal.
    for (const char* id : {"ai", "persona", "answer", "usage", "build", "optimization", "git", "remote", "terminal", "tools",
                           "headers", "crash", "mounts", "backup", "storage", "theme", "font", "tabs", "about", "feedback",
                           "license"})
        EXPECT_TRUE(shown.contains(id)) << id;
    const auto theme = hub->indexPathOf("theme");
    ASSERT_TRUE(theme);
    EXPECT_EQ(hub->titleForFooter(hub->tableView(), theme->section),
              QString("自动保存始终开启。关闭底部导航栏常驻后，进入内部页面自动隐藏。"));
    // A section without a footer gives an empty text, and the first section is such a case.
    EXPECT_TRUE(hub->titleForFooter(hub->tableView(), 0).isEmpty());
    shot("settings-hub");

    for (const auto& [id, make] : TessarySettingsPages()) {
        ViewController* page = openRow(hub, id);
        ASSERT_TRUE(page) << id.toStdString();
        // A page equal to the hub would mean that the tap pushed nothing.
        EXPECT_NE(page, hub);
        EXPECT_FALSE(page->title().isEmpty()) << id.toStdString();
        shot("settings-" + id);
    }
}

// Starts from stored values that match no choice, then picks real ones and checks the default, the
// cell and, for the theme, the style in force.
TEST_F(HomeTest, AppearanceRowsShowAndStoreTheirChoices) {
    // No theme has the number 7. The row must fall back to following the system, and the style to
    // Unspecified.
    ShellSetDefaultsValue("TessaryTheme", 7);
    launch();
    ShellSetDefaultsValue("TessaryFont", 0);
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    // The font was changed after launch and behind the hub's back, so the cells are drawn again
    // before they are read. The stored 0 is not an offered size and shows as 14 pt.
    hub->tableView()->reloadData();
    const IndexPath theme = *hub->indexPathOf("theme"), font = *hub->indexPathOf("font");
    EXPECT_EQ(hub->tableView()->lastCell(theme)->detail, QString("跟随系统"));
    EXPECT_EQ(TessaryInterfaceStyleFor(7), InterfaceStyle::Unspecified);
    EXPECT_EQ(hub->tableView()->lastCell(font)->detail, QString("14 pt"));

    hub->tableView()->tapRow(font);
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("选择偏好"));
    EXPECT_EQ(presenter->top()->actions, (QStringList{"12", "14", "16", "18", "20", "取消"}));
    ASSERT_TRUE(presenter->tap("18"));
    // Gives the table time to redraw the row; lastCell() below reads the cell as last drawn.
    Spin(20);
    // The font is stored as the point size itself, while the theme further down is stored as a
    // number for the choice, here 2.
    EXPECT_EQ(ShellDefaultsValue("TessaryFont"), QVariant(18));
    EXPECT_EQ(hub->tableView()->lastCell(font)->detail, QString("18 pt"));

    hub->tableView()->tapRow(theme);
    ASSERT_TRUE(presenter->tap("纸感浅色"));
    Spin(20);
    EXPECT_EQ(ShellDefaultsValue("TessaryTheme"), QVariant(2));
    EXPECT_EQ(hub->tableView()->lastCell(theme)->detail, QString("纸感浅色"));
    // The new style applies to the hub already on screen, without a relaunch.
    EXPECT_EQ(hub->effectiveInterfaceStyle(), InterfaceStyle::Light);

    // The tab-bar row: a tap beside the switch does nothing, the switch
    // writes at once.
    const IndexPath tabsRow = *hub->indexPathOf("tabs");
    // The number of alerts so far. It must stay the same after the tap, and the stack must stay at
    // the hub, to show that a tap beside the switch has no effect.
    const int records = presenter->count();
    hub->tableView()->tapRow(tabsRow);
    Spin(10);
    EXPECT_EQ(presenter->count(), records);
    EXPECT_EQ(settingsNav->count(), 1);
    EXPECT_FALSE(ShellDefaultsValue("TessaryAlwaysShowTabBar").toBool());
    Switch* toggle = hub->tableView()->switchAt(tabsRow);
    ASSERT_TRUE(toggle);
    toggle->toggle();
    // Read without running the event loop first, so the switch has to store its value within the
    // toggle itself.
    EXPECT_TRUE(ShellDefaultsValue("TessaryAlwaysShowTabBar").toBool());
}

// Goes through the picker's three sections: the usual choices, the advanced levels that unfold,
// and the symbol policy. Picking a level closes the picker, changing the policy does not.
TEST_F(HomeTest, OptimizationChoiceReturnsToAHubShowingIt) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    const IndexPath row = *hub->indexPathOf("optimization");
    EXPECT_EQ(hub->tableView()->lastCell(row)->detail, QString("默认均衡 · -O2"));
    auto* picker = qobject_cast<TessaryOptimizationPicker*>(openRow(hub, "optimization"));
    ASSERT_TRUE(picker);
    Spin(20);
    EXPECT_EQ(picker->tableView()->numberOfSections(), 3);
    // Nothing has been chosen yet, and the check mark sits on the first row, in line with the -O2
    // default that the hub shows.
    EXPECT_EQ(picker->tableView()->lastCell({0, 0})->accessory, Accessory::Checkmark);
    // The symbol policy is stored and the picker stays.
    picker->tableView()->tapRow({2, 1});
    Spin(10);
    EXPECT_EQ(ShellDefaultsValue("TessarySymbolPolicy").toString(), QString("keep"));
    EXPECT_EQ(settingsNav->topViewController(), picker);
    EXPECT_EQ(picker->tableView()->lastCell({2, 1})->accessory, Accessory::Checkmark);
    // Expanding the advanced levels and picking one closes the picker.
    picker->tableView()->tapRow({1, 0});
    Spin(10);
    // Tapping the first row unfolds the section to four rows. The row at index 2, tapped next,
    // stands for -O3.
    ASSERT_EQ(picker->tableView()->numberOfRows(1), 4);
    picker->tableView()->tapRow({1, 2});
    // The test does not pop the picker. The stack gets back to 1 because the picker leaves by
    // itself after the choice.
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 1; }));
    EXPECT_EQ(ShellDefaultsValue("TessaryOptimization").toString(), QString("-O3"));
    // The hub's cell must show the new level on return, with no reload asked for here.
    EXPECT_EQ(hub->tableView()->lastCell(row)->detail, QString("激进优化 · -O3"));
}

TEST_F(HomeTest, LinksGoToTheSystemAndAFailureIsReported) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    QList<QUrl> opened;
    bool accept = true;
    // Replaces the system's opener: the address is recorded, nothing is opened, and accept stands
    // for the system's answer. Turning accept to false later plays a system that refuses the link.
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) {
        opened << u;
        return accept;
    });
    // Addresses whose hosts resolve here: one that cannot is not offered.
    ShellSetDefaultsValue("TessaryLink-website", "https://127.0.0.1/site");
    ShellSetDefaultsValue("TessaryLink-source", "https://localhost/source");
    ShellSetDefaultsValue("TessaryLink-telegram", "https://127.0.0.1/channel");
    hub->tableView()->tapRow(*hub->indexPathOf("website"));
    hub->tableView()->tapRow(*hub->indexPathOf("source"));
    Spin(20);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0], QUrl("https://127.0.0.1/site"));
    EXPECT_EQ(opened[1], QUrl("https://localhost/source"));
    // A link the system took leaves no alert. Just the refused one below reports a failure.
    EXPECT_EQ(presenter->count(), 0);
    accept = false;
    hub->tableView()->tapRow(*hub->indexPathOf("telegram"));
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() != nullptr; }));
    EXPECT_EQ(presenter->top()->title, QString("打开失败"));
    EXPECT_EQ(presenter->top()->message, QString("请检查浏览器设置后重试。"));
    // A refused link must not push a page either; the hub stays where it was.
    EXPECT_EQ(settingsNav->count(), 1);
}

// The row opens an article whose first chapter holds the licence. Looking for the GNU heading in
// that text shows that it was really loaded, which the title alone would not.
TEST_F(HomeTest, LicenceRowShowsTheBundledText) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    ViewController* article = openRow(hub, "license");
    ASSERT_TRUE(article);
    EXPECT_EQ(article->title(), QString("软件许可证"));
    auto* text = qobject_cast<FWKArticle*>(article);
    ASSERT_TRUE(text);
    ASSERT_FALSE(text->chapters.isEmpty());
    EXPECT_TRUE(fw::Str(text->chapters[0].toMap(), "text").contains("GNU GENERAL PUBLIC LICENSE"));
}

// A row whose address cannot be resolved on this machine says why and opens
// nothing; one whose host resolves is offered. The hub (every section,
// scrolled) and the about page are shot first as a fresh home shows them.
TEST_F(HomeTest, RowsWhoseHostCannotBeResolvedHereSayWhyAndOpenNothing) {
    launch();
    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    // A host's state is Unknown until its look-up has ended. Both outcomes count as settled,
    // because whether the default addresses resolve depends on the machine that runs the test.
    auto settled = [](const QString& host) { return FWKHostStateOf(host) != FWKHostState::Unknown; };
    for (const char* id : {"telegram", "website", "source"})
        EXPECT_TRUE(SpinUntil([&] { return settled(QUrl(TessaryExternalLink(id)).host()); }, 10000)) << id;
    // The answers are in, but the rows still have to be redrawn with them before the cells are
    // read and the shots taken.
    Spin(20);
    // Feedback is not set up in a fresh home: the row says so and opens the
    // page that tells where to set it.
    EXPECT_EQ(hub->tableView()->lastCell(*hub->indexPathOf("feedback"))->detail,
              QString("未设置反馈地址，点此查看设置方法"));
    for (int s = 0; s < hub->tableView()->numberOfSections(); ++s) {
        // Scrolling to the last row of each section brings the sections into view one after the
        // other. The shots are numbered from 1.
        hub->tableView()->scrollToRow({s, hub->tableView()->numberOfRows(s) - 1});
        Spin(30);
        shot(QString("settings-hub-%1").arg(s + 1));
    }
    // The build preferences and the about page, top to bottom.
    auto shotToTheEnd = [&](ViewController* page, const QString& name) {
        auto* table = qobject_cast<TableViewController*>(page);
        // An ASSERT leaves just this lambda, not the test around it, and it needs a function that
        // returns nothing.
        ASSERT_TRUE(table) << name.toStdString();
        Spin(20);
        shot(name + "-top");
        const int last = table->tableView()->numberOfSections() - 1;
        table->tableView()->scrollToRow({last, table->tableView()->numberOfRows(last) - 1});
        Spin(30);
        shot(name + "-end");
    };
    shotToTheEnd(openRow(hub, "build"), "build-preferences-fresh");
    auto* about = qobject_cast<TessaryAbout*>(openRow(hub, "about"));
    ASSERT_TRUE(about);
    // The update row of the about page depends on the release host, so its look-up is awaited
    // before the page is shot.
    EXPECT_TRUE(SpinUntil([&] { return settled(LBAppReleaseHost()); }, 10000));
    Spin(20);
    shot("about-fresh");
    shotToTheEnd(about, "about-fresh");
    // Every component row opens its licence text from the bundle.
    ASSERT_FALSE(ThirdPartyComponents().isEmpty());
    for (const QVariant& component : ThirdPartyComponents())
        EXPECT_FALSE(TessaryComponentNotice(component.toMap()).endsWith("许可文本读取失败，请查看组件来源。"))
            << component.toMap().value("name").toString().toStdString();

    QList<QUrl> opened;
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) {
        opened << u;
        return true;
    });
    // One row with its defaults key, the address stored there and the host expected in the
    // message.
    struct Case {
        const char* id;
        const char* key;
        const char* address;
        const char* host;  // null: the host resolves and the row is offered
    };
    const Case cases[] = {
        {"telegram", "TessaryLink-telegram", "https://channel.invalid/lumbra", "channel.invalid"},
        {"website", "TessaryLink-website", "https://127.0.0.1/site", nullptr},
        {"source", "TessaryLink-source", "https://localhost/source", nullptr},
        {"feedback", "TessaryFeedbackEndpoint", "https://robot.invalid/send", "robot.invalid"},
    };
    for (const Case& c : cases) ShellSetDefaultsValue(c.key, c.address);
    // The hub looks the hosts up again each time it is shown.
    ASSERT_TRUE(openRow(hub, "license"));
    // Returning from another page makes the hub appear again, which starts the look-ups for the
    // addresses just stored.
    settingsNav->popToRootViewController(false);
    for (const Case& c : cases) {
        // A row that is offered has no detail text, so the expected text is empty and one wait
        // serves both kinds of row.
        const QString unavailable = c.host ? QString("暂不可用：本机无法解析 %1（未联网或地址无效）").arg(c.host) : QString();
        const IndexPath ip = *hub->indexPathOf(c.id);
        ASSERT_TRUE(SpinUntil([&] { return hub->tableView()->lastCell(ip)->detail == unavailable; }, 10000))
            << c.id << " shows " << hub->tableView()->lastCell(ip)->detail.toStdString();
        EXPECT_EQ(hub->tableView()->lastCell(ip)->accessory, c.host ? Accessory::None : Accessory::DisclosureIndicator) << c.id;
        // Both counts grow from case to case, so each tap is judged by the difference it makes.
        const int openedBefore = int(opened.size()), alerts = presenter->count();
        hub->tableView()->tapRow(ip);
        Spin(30);
        EXPECT_EQ(settingsNav->count(), 1) << c.id;
        if (c.host) {
            EXPECT_EQ(opened.size(), openedBefore) << c.id;
            ASSERT_EQ(presenter->count(), alerts + 1) << c.id;
            EXPECT_EQ(presenter->top()->title, QString("暂不可用"));
            EXPECT_EQ(presenter->top()->message, QString("本机无法解析 %1（未联网或地址无效），未打开。").arg(c.host));
            // Dismisses the alert before the next row is tapped.
            presenter->tap("好");
        } else {
            ASSERT_EQ(opened.size(), openedBefore + 1) << c.id;
            EXPECT_EQ(opened.last(), QUrl(c.address));
        }
    }
    shot("settings-hub-unresolvable");

    // With a proxy named for the browser the proxy resolves the names, so a
    // link whose host does not resolve here still opens; the feedback
    // address, which the app reaches itself and never through a proxy,
    // stays checked.
    for (const char* variable : {"https_proxy", "ALL_PROXY"}) {
        // The guard lives inside the loop body, so the variable is gone at the end of each pass
        // and also when an ASSERT leaves the test early. Each variable is thus tried without the
        // other one being set by this loop.
        struct Unset {
            const char* name;
            ~Unset() { qunsetenv(name); }
        } unset{variable};
        // No proxy has to listen there: the opener set above records the link instead of opening
        // it, and the rows care that a proxy is named.
        qputenv(variable, "http://127.0.0.1:3128");
        ASSERT_TRUE(openRow(hub, "license"));
        settingsNav->popToRootViewController(false);
        const IndexPath link = *hub->indexPathOf("telegram"), feedback = *hub->indexPathOf("feedback");
        // Waits for the accessory and not for a text, since the offered row shows a disclosure
        // indicator where the unavailable one shows none.
        ASSERT_TRUE(SpinUntil([&] { return hub->tableView()->lastCell(link)->accessory == Accessory::DisclosureIndicator; }, 10000))
            << variable << ": " << hub->tableView()->lastCell(link)->detail.toStdString();
        EXPECT_FALSE(hub->tableView()->lastCell(link)->detail.startsWith("暂不可用")) << variable;
        const int openedBefore = int(opened.size()), alerts = presenter->count();
        hub->tableView()->tapRow(link);
        Spin(30);
        ASSERT_EQ(opened.size(), openedBefore + 1) << variable;
        EXPECT_EQ(opened.last(), QUrl("https://channel.invalid/lumbra"));
        EXPECT_EQ(presenter->count(), alerts) << variable;
        // The same variable must not change the feedback row: robot.invalid is still reported as
        // not resolvable.
        EXPECT_EQ(hub->tableView()->lastCell(feedback)->detail, QString("暂不可用：本机无法解析 robot.invalid（未联网或地址无效）"));
    }

    // The about page's update check, the same way.
    struct Restore {
        // Runs on an early return as well, so the release address does not reach later tests.
        ~Restore() { qunsetenv("LUMBRA_RELEASE_PAGE"); }
    } restore;
    qputenv("LUMBRA_RELEASE_PAGE", "https://releases.invalid/");
    // The about page is opened again because the address has changed since it was last opened.
    about = qobject_cast<TessaryAbout*>(openRow(hub, "about"));
    ASSERT_TRUE(about);
    ASSERT_TRUE(SpinUntil([&] {
        return about->tableView()->lastCell({0, 0})->detail ==
               QString("0.1（1） · 发布版 · 无法检测更新：本机无法解析 releases.invalid（未联网或地址无效）");
    }, 10000)) << about->tableView()->lastCell({0, 0})->detail.toStdString();
    const int alerts = presenter->count();
    about->tableView()->tapRow({0, 0});
    Spin(30);
    ASSERT_EQ(presenter->count(), alerts + 1);
    EXPECT_EQ(presenter->top()->title, QString("暂不可用"));
    EXPECT_EQ(presenter->top()->message, QString("本机无法解析 releases.invalid（未联网或地址无效），未检测更新。"));
    // The tap brought up the alert and must not have started a check behind it.
    EXPECT_FALSE(LBAppUpdate::shared().checking());
    presenter->tap("好");
    qputenv("LUMBRA_RELEASE_PAGE", "https://127.0.0.1:9/");
    about = qobject_cast<TessaryAbout*>(openRow(hub, "about"));
    ASSERT_TRUE(about);
    ASSERT_TRUE(SpinUntil([&] { return settled("127.0.0.1"); }, 10000));
    Spin(20);
    EXPECT_EQ(about->tableView()->lastCell({0, 0})->detail, QString("0.1（1） · 发布版 · 点击检测更新"));
    EXPECT_EQ(about->tableView()->lastCell({0, 0})->accessory, Accessory::DisclosureIndicator);
}

// Asks for a host whose look-up still runs wait for it: one resolver call
// answers them all, and a later ask looks the host up afresh.
TEST(HostCheck, AsksForAHostBeingLookedUpJoinTheRunningLookUp) {
    // Starts with no permits, so a resolver call stays open until the test releases one. That
    // keeps the first look-up running while the other asks arrive.
    QSemaphore release;
    // Atomic because the resolver may be called on another thread than the one that reads the
    // count.
    std::atomic<int> calls{0};
    FWKSetHostResolver([&](const QByteArray& host) {
        ++calls;
        release.acquire();
        // The asks below use "Joined.test", and this comparison heeds case. The answer Resolves
        // therefore also shows that the name is lowered before it reaches the resolver.
        return host == "joined.test";
    });
    struct Restore {
        // Takes the lambda out of the process again. The guard is declared after the semaphore and
        // the counter, so it is destroyed before them and no installed resolver refers to dead
        // locals.
        ~Restore() { FWKSetHostResolver({}); }
    } restore;
    QList<FWKHostState> answers;
    for (int i = 0; i < 3; ++i) FWKCheckHost("Joined.test", nullptr, [&](FWKHostState s) { answers << s; });
    release.release(3);  // room for every look-up that might have started
    ASSERT_TRUE(SpinUntil([&] { return answers.size() == 3; }, 10000));
    // Had each ask started its own look-up, the three permits would have let them all finish and
    // the count would be 3, a plain failure instead of a wait that runs out.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(answers, QList<FWKHostState>(3, FWKHostState::Resolves));
    EXPECT_EQ(FWKHostStateOf("joined.test"), FWKHostState::Resolves);
    // One of the three permits was used, so two are left. They are taken back and a single one is
    // given, enough for exactly one more look-up.
    release.acquire(release.available());
    release.release();
    bool again = false;
    FWKCheckHost("joined.test", nullptr, [&](FWKHostState) { again = true; });
    ASSERT_TRUE(SpinUntil([&] { return again; }, 10000));
    // The host's state was already known, yet the count rises from 1 to 2: a finished answer is
    // not reused for a new ask.
    EXPECT_EQ(calls.load(), 2);
}
