// The AI settings pages through the app's own launch: the settings hub's
// rows, connections of every wire set up on the pages, the one-tap tests
// against a scripted model server, usage totals and the balance page.

#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/MCP/HVAIMCP.h"
#include "App/AI/MCP/HVAIMCPPage.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/AI/Providers/HVAIProviderBalance.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Settings/HVAIConnectionEditor.h"
#include "App/AI/Settings/HVAIFieldSheet.h"
#include "App/AI/Settings/HVAIProbeRecords.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Settings/HVAITestResults.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "App/AI/Settings/HVBalancePage.h"
#include "App/AI/Settings/HVUsagePage.h"
#include "App/Home/TessarySettings.h"
#include "App/Shell/AppDelegate.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/support/AppLaunch.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fw::ui;
using namespace hvai;

namespace {

// Launches the whole app for each test and drives it from the settings hub. Pages are reached by
// tapping table rows and following the navigation stack, while alerts, action sheets and field
// sheets are caught by the recording presenter and answered from the test. Index paths are written
// as section, then row.
class SettingsPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        keychain = std::make_shared<fw::MemorySecretStore>();
        ResetAppStateForLaunch(home.path(), keychain);
        // The balance object is shared by the whole process, so results from an earlier test would
        // otherwise still be there.
        HVAIProviderBalance::shared().resetForTesting();
        // Made before the launch, so that anything the app presents from its start on is caught.
        presenter = std::make_unique<RecordingPresenter>();
        HVTessaryTabs* tabs = LaunchAppForTesting(&window);
        ASSERT_TRUE(tabs);
        nav = SelectSettingsTab(tabs);
        ASSERT_TRUE(nav);
        hub = qobject_cast<TessarySettings*>(nav->viewControllers().value(0));
    }
    void TearDown() override {
        // The presenter goes first, while the window and its pages still exist.
        presenter.reset();
        EndAppLaunch(window);
    }

    // Starts from the hub wherever the test has got to, by popping back to the root first. Returns
    // null when the hub has no such row, when nothing is pushed within three seconds, or when the
    // pushed page is of another type.
    template <class T>
    T* openRow(const QString& id) {
        nav->popToRootViewController(false);
        Spin(10);
        const auto ip = hub->indexPathOf(id);
        if (!ip) return nullptr;
        hub->tableView()->tapRow(*ip);
        // The root page alone counts as one, so more than one means that the row pushed something.
        if (!SpinUntil([&] { return nav->count() > 1; }, 3000)) return nullptr;
        return qobject_cast<T*>(nav->topViewController());
    }
    // Taps a row on a page that is already open and waits for the stack to grow. Returns null if
    // nothing is pushed in time or the page has another type.
    template <class T>
    T* pushedFrom(TableViewController* page, IndexPath ip) {
        // Taken before the tap, because the push may already be done when tapRow returns.
        const int before = nav->count();
        page->tableView()->tapRow(ip);
        if (!SpinUntil([&] { return nav->count() > before; }, 3000)) return nullptr;
        return qobject_cast<T*>(nav->topViewController());
    }
    // The MCP server list: hub → "ai" → the agent's capabilities → "MCP 服务".
    HVAIMCPPage* openMcpList() {
        auto* settings = openRow<HVAISettings>("ai");
        auto* agent = settings ? pushedFrom<HVAIAgentSettings>(settings, {2, 1}) : nullptr;
        if (!agent) return nullptr;
        // The row is found by its text, so this helper keeps working if rows move. Rows without a
        // cell are passed over.
        for (int s = 0; s < agent->tableView()->numberOfSections(); ++s)
            for (int r = 0; r < agent->tableView()->numberOfRows(s); ++r)
                if (agent->tableView()->lastCell({s, r}) && agent->tableView()->lastCell({s, r})->text == QString("MCP 服务"))
                    return pushedFrom<HVAIMCPPage>(agent, {s, r});
        return nullptr;
    }
    // Types into the field sheet on top and confirms it.
    bool fillSheet(const QString& text) {
        // Field sheets are presented inside a navigation controller. With a plain alert on top, or
        // nothing at all, the helper returns false instead of typing anywhere.
        auto* sheetNav = qobject_cast<NavigationController*>(presenter->topViewController());
        if (!sheetNav) return false;
        auto* sheet = qobject_cast<HVAIFieldSheet*>(sheetNav->viewControllers().value(0));
        if (!sheet) return false;
        // Loads the view first, so that the input fields are there to be filled.
        sheet->loadViewIfNeeded();
        // A sheet for secrets has its own secure field; the others use a plain text editor that
        // can hold several lines.
        if (sheet->secureText()) sheet->secureText()->setText(text);
        else sheet->text()->setPlainText(text);
        sheet->submit();
        Spin(20);
        return true;
    }
    // Presses a button by its title and reports whether the presenter could do it. The short spin
    // afterwards lets the follow-up of that button run before the test looks at the result.
    bool tapSheet(const QString& action) {
        const bool ok = presenter->tap(action);
        Spin(20);
        return ok;
    }
    // Saves into the build directory, not the temporary home, so the pictures are still there
    // after the test.
    QString shot(const QString& name) {
        const QString dir = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/ai-settings");
        QDir().mkpath(dir);
        const QString path = dir + "/" + name + ".png";
        saveScreenshot(window, path);
        return path;
    }

    QTemporaryDir home;
    // Kept as a member so that a test which swaps the secret store can put this one back.
    std::shared_ptr<fw::MemorySecretStore> keychain;
    std::unique_ptr<RecordingPresenter> presenter;
    // Filled in by the launch helper and handed back to EndAppLaunch; nav and hub point into the
    // same running app.
    Window* window = nullptr;
    NavigationController* nav = nullptr;
    TessarySettings* hub = nullptr;
};

// The name a provider is listed under, which is also the title of its button in the provider
// sheet.
QString ProviderName(const QString& id) { return fw::Str(HVAIProvider(id), "name"); }

}  // namespace

TEST_F(SettingsPages, EveryWireIsSetUpOnThePagesAndPassesTheOneTapTests) {
    // One server speaks all the wires; each has its own base URL on it.
    fwtest::ScriptedModelServer server;
    for (fwtest::ModelWire wire : fwtest::AllModelWires()) {
        const QString protocol = fwtest::ModelWireProtocol(wire);
        SCOPED_TRACE(protocol.toStdString());
        auto* settings = openRow<HVAISettings>("ai");
        ASSERT_TRUE(settings);
        // The first button on the right opens the provider sheet. The protocol string doubles as
        // the provider id, so ProviderName gives the button to press.
        settings->navigationItem()->rightBarButtonItems().value(0)->trigger();
        Spin(10);
        ASSERT_EQ(presenter->top()->title, QString("添加服务商"));
        ASSERT_TRUE(tapSheet(ProviderName(protocol)));
        ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIConnectionEditor*>(nav->topViewController()); }, 3000));
        auto* editor = qobject_cast<HVAIConnectionEditor*>(nav->topViewController());
        // The editor must start with the chosen provider's protocol already set, before any field
        // is filled.
        EXPECT_EQ(fw::Str(*editor->connection, "protocol"), protocol);
        TableView* t = editor->tableView();
        t->tapRow({0, 2});
        ASSERT_TRUE(fillSheet(server.baseURL(wire)));
        EXPECT_EQ(fw::Str(*editor->connection, "baseURL"), server.baseURL(wire));
        t->tapRow({0, 3});
        // Typed with spaces and a line break around it, as a pasted key often is; the stored key
        // must come back without them.
        ASSERT_TRUE(fillSheet("  sk-scripted \n"));
        EXPECT_EQ(HVAIConnections::secret(fw::Str(*editor->connection, "id")), QString("sk-scripted"));
        // The wording follows the kind of secret store in use. The in-memory store counts as a
        // keychain, while the file store in a later test gets another text.
        EXPECT_EQ(t->lastCell({0, 3})->detail, QString("已保存到钥匙串 · 点击替换"));
        t->tapRow({1, 0});
        ASSERT_TRUE(fillSheet("scripted-model"));
        // Plain HTTP to the loopback server only after the confirmation.
        t->lastCell({3, 2})->onSwitch(true);
        Spin(10);
        ASSERT_EQ(presenter->top()->title, QString("仅允许局域网 HTTP？"));
        // While the question is open the switch has changed nothing; the flag is set only by the
        // confirming button.
        EXPECT_FALSE(fw::Flag(*editor->connection, "allowLANHTTP"));
        ASSERT_TRUE(tapSheet("启用此连接"));
        EXPECT_TRUE(fw::Flag(*editor->connection, "allowLANHTTP"));
        EXPECT_TRUE(t->lastCell({3, 2})->switchOn.value_or(false));

        auto* tests = pushedFrom<HVAITestResults>(editor, {2, 0});
        ASSERT_TRUE(tests);
        // The replies are used up in the order of the probes: text, stream, image, tools,
        // thinking. The third answers without naming a colour, so the image probe ends as
        // "unknown" and not as a pass, and the fourth calls the probe's tool with the value it
        // looks for.
        server.play({fwtest::ModelReply().say("OK"), fwtest::ModelReply().say("streamed"),
                     fwtest::ModelReply().say("no colours here"), fwtest::ModelReply().call("call_1", "probe_ping", R"({"value":"OK"})"),
                     fwtest::ModelReply().think("pondering").say("done")});
        tests->startTests();
        // Checked before the event loop runs again: startTests itself must disable the button, so
        // a second run can't be started over the first.
        EXPECT_FALSE(tests->playButton()->isEnabled());
        ASSERT_TRUE(SpinUntil([&] { return !tests->running; }, 20000));
        EXPECT_TRUE(tests->playButton()->isEnabled());
        // Read from the editor's connection, not from the test page, so the verdicts must have
        // found their way back to the page below.
        const QVariantMap results = fw::Dict(*editor->connection, "testResults");
        EXPECT_EQ(fw::Str(fw::Dict(results, "text"), "state"), QString("pass"));
        EXPECT_EQ(fw::Str(fw::Dict(results, "stream"), "state"), QString("pass"));
        EXPECT_EQ(fw::Str(fw::Dict(results, "image"), "state"), QString("unknown"));
        EXPECT_EQ(fw::Str(fw::Dict(results, "tools"), "state"), QString("pass"));
        // This is the editor's table, which lies under the test page. For Gemini its first section
        // has four rows more than for the other wires.
        EXPECT_EQ(t->numberOfRows(0), protocol == "gemini" ? 10 : 6);
        EXPECT_TRUE(tests->tableView()->lastCell({0, 1})->text.startsWith(QString("✅")));
        // The verdicts were stored with the connection.
        bool stored = false;
        // Looks the connection up again by id in the saved list, since a verdict held only by the
        // open pages would be lost with them.
        for (const QVariant& c : HVAIConnections::all())
            if (fw::Str(c.toMap(), "id") == fw::Str(*editor->connection, "id"))
                stored = fw::Str(fw::Dict(fw::Dict(c.toMap(), "testResults"), "tools"), "state") == QLatin1String("pass");
        EXPECT_TRUE(stored);
        // One wire is enough for the detail page and the pictures; the others stop at the
        // verdicts.
        if (wire == fwtest::ModelWire::Anthropic) {
            auto* detail = pushedFrom<HVAITestDetail>(tests, {0, 1});
            ASSERT_TRUE(detail);
            detail->copyReport();
            EXPECT_TRUE(fw::sys::Pasteboard::general().string().startsWith(QString("Lumbra · 文本响应\n✅ 本次验证通过")));
            shot("test-detail");
            // Back to the list of tests, so the next picture shows that page and not the detail.
            nav->popViewController(false);
            Spin(10);
            shot("one-tap-tests");
        }
    }
    // Each round added one connection and removed none, so there is one for each wire.
    EXPECT_EQ(HVAIConnections::all().size(), 5);
    auto* settings = openRow<HVAISettings>("ai");
    ASSERT_TRUE(settings);
    // Section 1 has one row for each saved connection.
    EXPECT_EQ(settings->tableView()->numberOfRows(1), 5);
    shot("ai-settings");
}

TEST_F(SettingsPages, UsageTotalsAndTheBalancePageFromTheHub) {
    // Usage of two rounds of one session, as the run loop records them.
    HVAIUsageStore& store = HVAIUsageStore::shared();
    const QString a = fw::UUID::string(), b = fw::UUID::string();
    const QVariantMap connection{{"id", "C1"}, {"name", "Relay"}, {"model", "m1"}, {"protocol", "chat"}};
    // Each request goes through begin, update and finish under its own id. Both name the same
    // session, which is why the footer below counts two requests but one session.
    store.begin(a, "general", "S1", connection, "chat");
    store.update(a, QVariantMap{{"prompt_tokens", 1200000}, {"completion_tokens", 34567}, {"prompt_tokens_details", QVariantMap{{"cached_tokens", 600000}}}});
    store.finish(a, "completed");
    // The same connection, but recorded for the other wire, whose usage report uses different
    // field names. The totals must add up both forms.
    store.begin(b, "general", "S1", connection, "anthropic");
    store.update(b, QVariantMap{{"input_tokens", 10}, {"output_tokens", 5}});
    store.finish(b, "stopped");
    // Lets the store finish its pending work before the page reads the records.
    store.waitForIdle();

    auto* usage = openRow<HVUsagePage>("usage");
    ASSERT_TRUE(usage);
    ASSERT_TRUE(SpinUntil([&] { return usage->records.has_value(); }, 3000));
    const TableCell* summary = usage->tableView()->lastCell({0, 0});
    ASSERT_TRUE(summary);
    // The sum is 1200000 + 34567 + 10 + 5 = 1234582 tokens, shown as 1.23M. The hit rate is 600000
    // cached out of 1200010 input tokens, which rounds to 50.0%.
    EXPECT_EQ(summary->text, QString("1.23M"));
    EXPECT_TRUE(summary->detail.contains(QString("命中率 50.0%"))) << summary->detail.toStdString();
    EXPECT_EQ(usage->titleForFooter(usage->tableView(), 0), QString("本地记录 2 次请求 · 1 个会话。下拉刷新。"));
    // With this segment the rows are grouped by connection, so both requests fall into a single
    // row under the connection's name.
    usage->groupControl()->tapSegment(3);
    Spin(10);
    EXPECT_EQ(usage->tableView()->lastCell({2, 0})->text, QString("Relay"));
    auto* detail = pushedFrom<HVUsageDetailPage>(usage, {2, 0});
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->tableView()->numberOfRows(1), 2);
    QStringList states;
    // Keeps what follows the first separator, which is the state. The list is sorted because the
    // test doesn't depend on which request comes first.
    for (int r = 0; r < 2; ++r) states << detail->tableView()->lastCell({1, r})->text.section(" · ", 1);
    states.sort();
    EXPECT_EQ(states, (QStringList{"停止", "完成"}));
    shot("usage-detail");
    nav->popViewController(false);
    // Waits out any loading, so the picture shows a finished page.
    ASSERT_TRUE(SpinUntil([&] { return !usage->loading; }, 3000));
    shot("usage");
    // An invalid custom range is refused and changes nothing.
    EXPECT_FALSE(usage->applyDates(QDate::currentDate(), QDate::currentDate().addDays(-2)));
    EXPECT_EQ(usage->rangeIndex, 1);
    // Start and end on the same day is a valid range and covers that day, so both requests
    // recorded just now are still counted. Index 4 stands for the custom range.
    EXPECT_TRUE(usage->applyDates(QDate::currentDate(), QDate::currentDate()));
    EXPECT_EQ(usage->rangeIndex, 4);
    EXPECT_EQ(usage->totals->value("requests").toULongLong(), 2u);

    // A loopback relay answering its same-origin wallet endpoint.
    fwtest::LoopbackServer wallet([](fwtest::Connection& c) {
        // Gives the balance only for the right path together with the saved key, so a balance on
        // the page also proves that the key was sent. Anything else gets a 404.
        fwtest::ServerRequest r;
        if (!c.readRequest(&r)) return;
        if (r.path == "/v1/usage" && r.header("Authorization") == "Bearer sk-wallet")
            c.respond(200, R"({"isValid":true,"mode":"unrestricted","unit":"USD","balance":"12.50","rate_limits":[]})", "application/json");
        else
            c.respond(404, "{}", "application/json");
    });
    // The flag is saved with the connection here, so no question about plain HTTP comes up on the
    // way.
    ASSERT_TRUE(HVAIConnections::save({{"id", "W1"}, {"name", "钱包站"}, {"protocol", "chat"}, {"model", "m"},
                                       {"baseURL", QString("http://127.0.0.1:%1/v1").arg(wallet.port())}, {"allowLANHTTP", true}},
                                      QString("sk-wallet")));
    auto* settings = openRow<HVAISettings>("ai");
    ASSERT_TRUE(settings);
    auto* balance = pushedFrom<HVBalancePage>(settings, {4, 1});
    ASSERT_TRUE(balance);
    // Both conditions are needed: the loading set is also empty before a query has started, and
    // only the result shows that it is over.
    ASSERT_TRUE(SpinUntil([&] { return balance->loading.isEmpty() && balance->results.contains("W1"); }, 5000));
    const TableCell* row = balance->tableView()->lastCell({0, 0});
    // The relay sends "12.50"; the page shows the number without its trailing zero.
    EXPECT_TRUE(row->detail.startsWith(QString("账户余额：12.5 USD"))) << row->detail.toStdString();
    EXPECT_TRUE(HVBalancePage::detailsMessage(balance->results.value("W1").toMap()).contains(QString("/v1/usage")));
    shot("balance");
    nav->popViewController(false);
    Spin(20);
    // The connection row shows the same balance once the page is back on top. It is row 0 because
    // the connection in the usage records above was never saved as one.
    EXPECT_TRUE(settings->tableView()->lastCell({1, 0})->detail.contains(QString("余额：12.5 USD"))) << settings->tableView()->lastCell({1, 0})->detail.toStdString();
}

TEST_F(SettingsPages, ListedModelsReachThePickerAndKeysKeptInFilesAreNamedSo) {
    fwtest::LoopbackServer relay([](fwtest::Connection& c) {
        fwtest::ServerRequest r;
        if (!c.readRequest(&r)) return;
        // Matches by prefix, so a query string after the path is accepted too. The models are
        // listed in reverse order on purpose of the last check.
        if (r.method == "GET" && r.path.startsWith("/v1/models"))
            c.respond(200, R"({"object":"list","data":[{"id":"relay-b"},{"id":"relay-a"}]})", "application/json");
        else
            c.respond(404, "{}", "application/json");
    });
    // Without a desktop keyring the keys go to private files, and the
    // pages say where they are.
    QTemporaryDir secrets;
    // Swapped in before the connection is saved, so its key lands in the file store and the pages
    // opened afterwards describe that store.
    fw::SecretStore::setStandard(std::make_shared<fw::FileSecretStore>(secrets.path()));
    ASSERT_TRUE(HVAIConnections::save({{"id", "R1"}, {"name", "中转站"}, {"protocol", "chat"}, {"model", "relay-a"},
                                       {"baseURL", QString("http://127.0.0.1:%1/v1").arg(relay.port())}, {"allowLANHTTP", true}},
                                      QString("sk-relay")));
    auto* settings = openRow<HVAISettings>("ai");
    ASSERT_TRUE(settings);
    // Tapping a saved connection opens a sheet of actions first; the editor is one of them.
    settings->tableView()->tapRow({1, 0});
    Spin(10);
    ASSERT_TRUE(tapSheet("编辑连接与测试"));
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIConnectionEditor*>(nav->topViewController()); }, 3000));
    auto* editor = qobject_cast<HVAIConnectionEditor*>(nav->topViewController());
    EXPECT_EQ(editor->tableView()->lastCell({0, 3})->detail, QString("已保存到本机密钥文件 · 点击替换"));
    const QString footer = editor->titleForFooter(editor->tableView(), 0);
    EXPECT_TRUE(footer.startsWith(QString("密钥只保存在本机密钥文件。"))) << footer.toStdString();

    // Fetching the models ends either in an alert or in a picker, so the wait accepts both and the
    // lines below tell them apart.
    editor->tableView()->tapRow({1, 1});
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() || presenter->topViewController(); }, 10000));
    // If the alert came, the test stops here and prints its message. The first half of the
    // condition guards the title from a null alert.
    ASSERT_FALSE(presenter->top() && presenter->top()->title == QString("没有返回模型")) << presenter->top()->message.toStdString();
    auto* picker = qobject_cast<NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(picker);
    // The picker may be up before its list is, so the title with the count is waited for.
    EXPECT_TRUE(SpinUntil([&] { return picker->topViewController()->title() == QString("已获取 2 个模型"); }, 3000));
    QStringList stored;
    for (const QVariant& c : HVAIConnections::all())
        if (fw::Str(c.toMap(), "id") == "R1") stored = fw::Strings(c.toMap().value("models"));
    // The relay named relay-b first, but the saved list is sorted. It is stored with the
    // connection although no model was picked.
    EXPECT_EQ(stored, QStringList({"relay-a", "relay-b"}));
    // The file store's directory is deleted when this test ends, so the fixture's store goes back
    // in first.
    fw::SecretStore::setStandard(keychain);
}

TEST_F(SettingsPages, McpServersAreImportedAndPlainHttpSecretsConfirmedOnTheirPage) {
    // The MCP object is shared by the whole process; without the reset, servers from another test
    // would show up in the row counts.
    HVAIMCP::resetForTesting();
    auto* list = openMcpList();
    ASSERT_TRUE(list);
    // Plain HTTP to a public host is refused at import, while the private network address further
    // down is accepted.
    EXPECT_FALSE(list->importText(R"({"mcpServers":{"bad":{"url":"http://example.com/mcp"}}})"));
    ASSERT_EQ(presenter->top()->title, QString("导入未完成"));
    ASSERT_TRUE(tapSheet("好"));
    ASSERT_TRUE(list->importText(R"({"mcpServers":{"lan":{"url":"http://192.168.77.5:8080/mcp","headers":{"Authorization":"Bearer s3cret-value"}}}})"));
    ASSERT_EQ(list->tableView()->numberOfRows(0), 1);
    // Opening the page of an HTTP server starts discovery by itself, which is why a question is
    // already waiting without another tap.
    auto* tools = pushedFrom<HVAIMCPToolsPage>(list, {0, 0});
    ASSERT_TRUE(tools);
    // The page says why before a stored secret goes over plain HTTP.
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("通过未加密 HTTP 发送鉴权头？"));
    EXPECT_TRUE(presenter->top()->message.contains(QString("明文")));
    ASSERT_TRUE(tapSheet("确认并连接"));
    const QString id = fw::Str(HVAIMCP::shared().servers().value(0).toMap(), "id");
    // The answer is remembered with the server, so the same check no longer asks.
    EXPECT_FALSE(HVAIMCP::needsPlainHTTPConfirmation(*HVAIMCP::shared().server(id)));
    // Confirmed, the request goes out (this address answers nobody).
    ASSERT_TRUE(SpinUntil([&] { return !tools->busy; }, 40000));
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("MCP发现未完成"));
    // The failure must come from the connection attempt; a message about unencrypted HTTP would
    // mean that the confirmation hadn't let the request through.
    EXPECT_FALSE(presenter->top()->message.startsWith(QString("此服务器使用未加密"))) << presenter->top()->message.toStdString();
    shot("mcp-tools");
    ASSERT_TRUE(tapSheet("好"));
    // Diagnostics of an HTTP server say that only discovery proves a connection.
    tools->diagnose();
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("MCP 诊断"));
    EXPECT_TRUE(presenter->top()->message.startsWith(QString("传输：http\n进程：configured\n会话启用：否")));
    EXPECT_TRUE(presenter->top()->message.endsWith(QString("HTTP 请使用发现工具验证真实请求；配置存在不代表连接成功。")));
    ASSERT_TRUE(tapSheet("好"));
    HVAIMCP::shared().cancelSession(std::nullopt);
    HVAIMCP::resetForTesting();
}

TEST_F(SettingsPages, ALocalServerFromTheWizardIsConfiguredDiagnosedAndBoundToASession) {
    HVAIMCP::resetForTesting();
    // Created before the pages open, so the session picker later has this one session in its first
    // row.
    const QVariantMap chat = HVAISessions::create(QStringLiteral("general"), QStringLiteral("调试会话"));
    auto* list = openMcpList();
    ASSERT_TRUE(list);
    list->navigationItem()->rightBarButtonItems().first()->trigger();
    Spin(20);
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("添加 MCP 服务"));
    ASSERT_TRUE(tapSheet("本地 STDIO 设置向导"));
    // The wizard takes the same JSON form as the import, here with a command and its arguments in
    // place of a URL.
    ASSERT_TRUE(fillSheet(R"({"mcpServers":{"本地服务":{"transport":"stdio","command":"/usr/bin/python3","args":["-m","server"]}}})"));
    ASSERT_EQ(list->tableView()->numberOfRows(0), 1);
    EXPECT_EQ(list->tableView()->lastCell({0, 0})->detail, QString("Linux STDIO · /usr/bin/python3"));

    auto* tools = pushedFrom<HVAIMCPToolsPage>(list, {0, 0});
    ASSERT_TRUE(tools);
    EXPECT_FALSE(tools->busy) << "a local server starts only when asked";
    EXPECT_EQ(tools->tableView()->lastCell({0, 0})->detail, QString("先选择要使用此服务的会话"));
    // Without a session there is nothing to enable the server for, so the switch stays locked
    // until one is chosen below.
    EXPECT_FALSE(tools->tableView()->lastCell({0, 1})->switchEnabled);
    EXPECT_EQ(tools->tableView()->model().sections[1].footer, QString("尚未发现工具。点击右上角，确认启动 Linux 内的服务并发现。"));
    // Asking for discovery shows the exact command and arguments first. The question is cancelled
    // here, so no process starts, and the diagnostics further down still report it as not running.
    tools->discover();
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("启动 Linux 内本地 MCP？"));
    EXPECT_TRUE(presenter->top()->message.startsWith(QString("/usr/bin/python3\n-m server\n\n将在本会话沙盒内执行")));
    ASSERT_TRUE(tapSheet("取消"));

    // The session picker binds the page to a chosen session.
    tools->tableView()->tapRow({0, 0});
    // The picker is the ordinary session list under another title. Choosing a row returns to the
    // same tools page instead of opening the session.
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAISessionHome*>(nav->topViewController()) != nullptr; }));
    auto* sessions = qobject_cast<HVAISessionHome*>(nav->topViewController());
    EXPECT_EQ(sessions->title(), QString("选择 MCP 会话"));
    // The sessions load after the page appears, so a tap before that would find no row.
    ASSERT_TRUE(SpinUntil([&] { return !sessions->visible.isEmpty(); }, 5000));
    sessions->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return nav->topViewController() == tools; }, 3000));
    EXPECT_EQ(tools->sessionID, fw::Str(chat, "id"));
    EXPECT_EQ(tools->tableView()->lastCell({0, 0})->detail, QString("调试会话"));
    EXPECT_TRUE(tools->tableView()->lastCell({0, 1})->switchEnabled);

    // Environment values: not JSON is refused; a dictionary goes to the keychain.
    tools->navigationItem()->rightBarButtonItems().at(1)->trigger();
    Spin(20);
    ASSERT_EQ(presenter->top()->title, QString("配置与诊断"));
    ASSERT_TRUE(tapSheet("设置环境变量 / 密钥"));
    // The sheet itself accepts any text, so fillSheet succeeds; the refusal comes afterwards as an
    // alert.
    ASSERT_TRUE(fillSheet("not json"));
    ASSERT_EQ(presenter->top()->title, QString("环境配置未保存"));
    ASSERT_TRUE(tapSheet("好"));
    // Valid JSON but an array, so it gets past the parser and is refused for not being a
    // dictionary.
    EXPECT_FALSE(tools->saveEnvironment("[1]"));
    EXPECT_EQ(presenter->top()->message, QString("请输入 JSON 字典"));
    ASSERT_TRUE(tapSheet("好"));
    EXPECT_TRUE(tools->saveEnvironment(R"({"SERVICE_TOKEN":"tok-123456"})"));

    // Diagnostics: the state lines, then exactly four probes in order.
    tools->diagnose();
    // The report appears only when the probes are done, so it is waited for by its title.
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() && presenter->top()->title == QString("MCP 诊断"); }, 30000));
    const QString report = presenter->top()->message;
    // The report gives the name of the environment variable but must not contain its value, which
    // the next check looks for.
    EXPECT_TRUE(report.startsWith(QString("传输：stdio\n进程：not_running\n会话启用：否\n已发现 / 已授权：0 / 0\n环境变量名：SERVICE_TOKEN"))) << report.toStdString();
    EXPECT_FALSE(report.contains("tok-123456"));
    // The probes form the last block after a blank line, one on each line. Two of them have the
    // same path, so they are checked by position.
    const QStringList probes = report.split("\n\n").last().split('\n');
    ASSERT_EQ(probes.size(), 4) << report.toStdString();
    EXPECT_TRUE(probes[0].startsWith("/usr/bin/python3："));
    EXPECT_TRUE(probes[1].startsWith("/usr/bin/python3："));
    EXPECT_TRUE(probes[2].startsWith("/usr/bin/node："));
    EXPECT_TRUE(probes[3].startsWith("/usr/bin/npm："));
    ASSERT_TRUE(tapSheet("好"));
    shot("mcp-local");
    HVAIMCP::shared().cancelSession(std::nullopt);
    HVAIMCP::resetForTesting();
}

TEST_F(SettingsPages, WebAndAnswerSettingsWriteAtOnce) {
    auto* settings = openRow<HVAISettings>("ai");
    ASSERT_TRUE(settings);
    auto* web = pushedFrom<HVAIWebSettings>(settings, {2, 0});
    ASSERT_TRUE(web);
    // A cell without a switch has no value here and counts as off, so the check also fails if the
    // switch is missing.
    EXPECT_TRUE(web->tableView()->lastCell({0, 0})->switchOn.value_or(false));
    EXPECT_EQ(web->tableView()->lastCell({1, 0})->detail, QString("DuckDuckGo"));
    web->tableView()->tapRow({2, 0});
    Spin(10);
    ASSERT_EQ(presenter->top()->title, QString("GitHub 令牌"));
    // Spaces and the line break around the token are dropped before it is stored.
    ASSERT_TRUE(presenter->fill(0, "  gh-token-value \n"));
    ASSERT_TRUE(tapSheet("保存"));
    EXPECT_EQ(HVAIWebTools::secret("github"), QString("gh-token-value"));
    EXPECT_EQ(web->tableView()->lastCell({2, 0})->detail, QString("已保存 · 点击修改或移除"));
    // Calls the switch's handler directly. The setting is read back on the next line, with no save
    // step between.
    web->tableView()->lastCell({0, 0})->onSwitch(false);
    EXPECT_FALSE(HVAIWebTools::enabled());
    // The next row belongs to the settings page, so that page must be on top again before it is
    // tapped.
    nav->popViewController(false);
    Spin(10);
    auto* answers = pushedFrom<HVAIOptimizationSettings>(settings, {4, 3});
    ASSERT_TRUE(answers);
    // With nothing stored yet the second style is the marked one; tapping the first must store it
    // and mark its row.
    EXPECT_EQ(answers->tableView()->lastCell({0, 1})->accessory, Accessory::Checkmark);
    answers->tableView()->tapRow({0, 0});
    Spin(10);
    EXPECT_EQ(HVAIAnswerStyleValue(), QString("concise"));
    EXPECT_EQ(answers->tableView()->lastCell({0, 0})->accessory, Accessory::Checkmark);
}
