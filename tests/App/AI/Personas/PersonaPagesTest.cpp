// The persona pages reached as a user does: the real launch, the settings
// tab, the "persona" row of the hub.
#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "App/AI/Personas/HVAIPersonaPages.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Personas/HVAIPromptHubClient.h"
#include "App/AI/Personas/HVAIPromptHubPage.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"

#include "tests/App/Home/HomeFixture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedModelServer.h"

#include <QPlainTextEdit>

#include <mutex>

using namespace hvai;

namespace {

class PersonaPages : public HomeTest {
protected:
    // Launches the app and walks to the persona list. The result is null when settings did not
    // open or the row led to another kind of page, so callers assert on it before going on. A
    // fatal gtest assertion cannot be used here because the function returns a value.
    HVAIPersonaList* openList() {
        launch();
        TessarySettings* hub = openSettings();
        EXPECT_TRUE(hub);
        if (!hub) return nullptr;
        return qobject_cast<HVAIPersonaList*>(openRow(hub, "persona"));
    }
    // Searches the whole window by object name. The result is null while the view has not been
    // built, which is why callers let the event loop run first.
    template <class T>
    T* find(const QString& id) {
        return window->findChild<T*>(id);
    }
};

}  // namespace

// One persona is carried through its whole life: created in the editor, found by search, selected,
// pinned and deleted. The steps depend on each other, as the id picked up in the search is used
// down to the end.
TEST_F(PersonaPages, ListSwitchSearchEditAndRowActions) {
    HVAIPersonaList* list = openList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->title(), "人设与思维");
    HVAIPersonaStore& store = HVAIPersonaStore::shared();
    ASSERT_TRUE(store.setEnabled(false));
    SpinUntil([&] { return find<fw::ui::Label>("persona-status") != nullptr; });
    EXPECT_EQ(list->statusText(), "已关闭，使用默认开发提示");

    // A new persona through the editor sheet.
    list->edit(std::nullopt);
    ASSERT_TRUE(SpinUntil([&] { return presenter->topViewController() != nullptr; }));
    // The sheet is a navigation controller with the editor at its root. On an empty stack value(0)
    // yields null, the cast stays null and the assertion stops the test.
    auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(nav);
    auto* editor = qobject_cast<HVAIPersonaEdit*>(nav->viewControllers().value(0));
    ASSERT_TRUE(editor);
    editor->loadViewIfNeeded();
    EXPECT_FALSE(editor->dirty());
    EXPECT_FALSE(editor->saveEnabled());
    editor->nameInput()->setText("调试助手");
    editor->bodyInput()->setPlainText("中文");
    // The counter shows UTF-8 bytes, not characters: two characters of 3 bytes each give 6 B.
    EXPECT_EQ(editor->counterText(), "正文 · 6 B（UTF-8）");
    EXPECT_TRUE(editor->saveEnabled());
    EXPECT_TRUE(editor->dirty());
    // Unsaved edits make the sheet modal, so it cannot be swiped away and the text is not lost
    // without the question that close() asks below.
    EXPECT_TRUE(nav->isModalInPresentation());
    editor->close();
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "放弃本次编辑？");
    // Choosing to go on editing leaves the same editor in place, and the steps below keep using it
    // with its text.
    presenter->tap("继续编辑");
    editor->showOptions();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIPersonaOptions*>(nav->topViewController()) != nullptr; }));
    auto* options = qobject_cast<HVAIPersonaOptions*>(nav->topViewController());
    options->loadViewIfNeeded();
    // The options page is pushed on the editor's own stack. The summary typed here reaches the
    // store only with the editor's save, which the wait on the list's items checks further down.
    options->field("summary")->setText("帮我调试");
    options->done();
    // A body made of nothing but the begin marker is refused. The failed save must leave the
    // editor usable, since the next attempt is made from the same object with a real body.
    editor->bodyInput()->setPlainText(QString(HVAIPersonaBeginMarker));
    editor->save();
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "保存失败");
    presenter->tap("好");
    editor->bodyInput()->setPlainText("你是调试助手。");
    editor->save();
    // The new persona is awaited in the store first and then in the list, so a failure tells
    // whether saving or refreshing the list went wrong.
    ASSERT_TRUE(SpinUntil([&] {
        for (const auto& p : store.personas())
            if (p.name() == "调试助手") return true;
        return false;
    }));
    ASSERT_TRUE(SpinUntil([&] {
        for (const auto& p : list->items())
            if (p.name() == "调试助手") return p.summary() == "帮我调试";
        return false;
    }));

    // Search by summary, case-insensitively; nothing found shows the empty card.
    list->setQuery("帮我");
    ASSERT_EQ(list->items().size(), 1);
    const QString id = list->items().first().identifier();
    list->setQuery("zzz-none");
    EXPECT_TRUE(list->items().isEmpty());
    // items() is already filtered when setQuery returns; the label is looked up after a short turn
    // of the event loop.
    Spin(20);
    ASSERT_TRUE(find<fw::ui::Label>("persona-empty"));
    EXPECT_EQ(find<fw::ui::Label>("persona-empty")->text(), "没有匹配的人设\n换个关键词试试");
    list->setQuery("");

    // Choosing by hand switches to manual mode; pinning and deleting by row action.
    Spin(20);
    auto* select = find<fw::ui::Button>("persona-select-" + id);
    ASSERT_TRUE(select);
    select->click();
    EXPECT_EQ(fw::Str(store.snapshot(), "matchingMode"), "manual");
    EXPECT_EQ(store.activeID(), id);
    // The list may hold other personas, so the row is looked up by id. Personas are in section 1,
    // and their row numbers match the index in items().
    int row = -1;
    for (int i = 0; i < list->items().size(); ++i)
        if (list->items()[i].identifier() == id) row = i;
    ASSERT_GE(row, 0);
    EXPECT_TRUE(list->tableView()->performRowAction({1, row}, "置顶"));
    // Pinning moves the persona to the top, which is why the delete action below addresses row 0
    // and not the row found before.
    EXPECT_EQ(list->items().first().identifier(), id);
    Spin(50);
    shot("persona-list");
    EXPECT_TRUE(list->tableView()->performRowAction({1, 0}, "删除"));
    ASSERT_TRUE(presenter->topAlert());
    presenter->tap("删除");
    // Deleting the active persona must also clear the selection, or the store would go on naming
    // an id that no longer exists.
    EXPECT_FALSE(store.activeID());
    for (const auto& p : list->items()) EXPECT_NE(p.identifier(), id);
}

TEST_F(PersonaPages, ManagementAndPreview) {
    HVAIPersonaList* list = openList();
    ASSERT_TRUE(list);
    list->manage();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIPersonaManagement*>(settingsNav->topViewController()) != nullptr; }));
    auto* manage = qobject_cast<HVAIPersonaManagement*>(settingsNav->topViewController());
    fw::ui::Switch* tail = manage->tableView()->switchAt({0, 2});
    ASSERT_TRUE(tail);
    // The switch is compared with its earlier state, so the test does not depend on whether the
    // tail is on by default.
    const bool before = fw::Flag(HVAIPersonaStore::shared().snapshot(), "tailEnabled");
    tail->toggle();
    EXPECT_EQ(fw::Flag(HVAIPersonaStore::shared().snapshot(), "tailEnabled"), !before);
    // Back to the list without animation, so that the preview is opened from there and not on top
    // of the management page.
    settingsNav->popViewController(false);
    HVAIPersonaResetRequestRecordForTesting();  // no request has run yet
    list->preview();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIPersonaPreview*>(settingsNav->topViewController()) != nullptr; }));
    auto* preview = qobject_cast<HVAIPersonaPreview*>(settingsNav->topViewController());
    EXPECT_TRUE(preview->summaryText().startsWith("未选模型 · "));
    // Before any request the launch's developer prompt is the base text,
    // its environment section included.
    EXPECT_TRUE(preview->systemText().contains("【本轮环境快照】")) << preview->systemText().left(300).toStdString();
    preview->copyText();
    // The clipboard must hold the text as previewed, character for character.
    EXPECT_EQ(fw::sys::Pasteboard::general().string(), preview->systemText());
}

namespace {

// The hub service of our own over loopback TLS: device token, page address,
// prompts and the download report.
struct HubService {
    // Shared so that two servers can present the same certificates, because the HTTP client is
    // given one extra CA file.
    std::shared_ptr<fwtest::TestCertificates> certs;
    // Guards hits and requests, so the server's callback may add to them on another thread while
    // the test body reads.
    std::mutex lock;
    QList<QByteArray> hits;
    QList<fwtest::ServerRequest> requests;
    // Declared last and therefore destroyed first. The handler captures this, so the server has to
    // go before the lock and the lists that it uses.
    std::unique_ptr<fwtest::LoopbackServer> server;
    explicit HubService(std::shared_ptr<fwtest::TestCertificates> shared = std::make_shared<fwtest::TestCertificates>())
        : certs(std::move(shared)) {
        server = std::make_unique<fwtest::LoopbackServer>(
            [this](fwtest::Connection& c) {
                fwtest::ServerRequest r;
                if (!c.readRequest(&r)) return;
                {
                    // The inner block releases the lock before the reply is written, so the test
                    // can read the counts while a response is still being sent.
                    std::lock_guard g(lock);
                    hits << r.method + " " + r.path;
                    requests << r;
                }
                // Replies are picked by the end of the path, so the prefix does not matter.
                // "/prompts/17/download" does not end in "/prompts/17" and gets the plain ok reply
                // at the bottom, as does any other path.
                if (r.path.endsWith("/device/token")) {
                    c.respond(200, fw::JSON::write(QVariantMap{{"token", "T1"}, {"expires_at", fw::TimeIntervalSince1970() + 3600}}),
                              "application/json");
                } else if (r.path.endsWith("/hub/url")) {
                    c.respond(200, fw::JSON::write(QVariantMap{{"url", page().toString()}, {"expires_at", fw::TimeIntervalSince1970() + 600}}),
                              "application/json");
                } else if (r.path.endsWith("/prompts/17")) {
                    c.respond(200, fw::JSON::write(QVariantMap{{"id", 17}, {"name", "合集里的助手"}, {"summary", "简洁"}, {"body", "请用中文简洁回答。"}}),
                              "application/json");
                } else {
                    c.respond(200, "{\"ok\":true}", "application/json");
                }
            },
            certs->certFile(), certs->keyFile());
    }
    QUrl base() const { return server->url("/hub/"); }
    QUrl page() const { return server->url("/hub/0123456789abcdef0123456789abcdef/"); }
    // Requests of this method whose path ends so.
    int count(const QByteArray& method, const QByteArray& tail) {
        // The space after the method and the match at the end keep counts apart: "GET" with
        // "/prompts/17" does not include the POST to "/prompts/17/download".
        std::lock_guard g(lock);
        return int(std::count_if(hits.begin(), hits.end(), [&](const QByteArray& h) { return h.startsWith(method + " ") && h.endsWith(tail); }));
    }
    int total() {
        std::lock_guard g(lock);
        return int(hits.size());
    }
    // Returns a copy made under the lock, so a caller can loop over it while more requests come
    // in.
    QList<fwtest::ServerRequest> received() {
        std::lock_guard g(lock);
        return requests;
    }
};

// The more menu's entries, in order, and a tap on one of them.
QStringList MenuTitles(HVAIPersonaList* list) {
    QStringList titles;
    // Title and symbol are joined into one string, so a single list comparison checks the wording,
    // the icons and the order.
    for (const fw::ui::MenuAction& a : list->navigationItem()->rightBarButtonItems().value(1)->menu()) titles << a.title + "|" + a.symbol;
    return titles;
}
// A title that is not in the menu does nothing here; the failure shows up in the caller's wait for
// the page.
void TapMenu(HVAIPersonaList* list, const QString& title) {
    for (const fw::ui::MenuAction& a : list->navigationItem()->rightBarButtonItems().value(1)->menu())
        if (a.title == title && a.handler) a.handler();
}

}  // namespace

TEST_F(PersonaPages, PromptHubPageImportsOnlyWhatItsOwnPageAsksFor) {
    // An in-memory store keeps the test's secrets out of the platform's own. It is set before the
    // app launches, as are the server address and the extra CA file.
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    HubService hub;
    fw::HttpClient::shared().setDefaultExtraCAFile(hub.certs->caFile());
    fw::Defaults::standard().set("Lumbra.PromptHub.BaseURL", hub.base().toString());
    // A confirmation left over from an earlier run would suppress the question this test waits
    // for.
    fw::Defaults::standard().remove(PromptHubConfirmedBaseKey);
    HVAIPersonaList* list = openList();
    ASSERT_TRUE(list);
    EXPECT_EQ(MenuTitles(list), QStringList({"预览注入结果|doc.text.magnifyingglass", "配置管理|slider.horizontal.3",
                                             "提示词合集|square.stack", "上传昵称|person.crop.circle"}));
    // A filter that hides everything: viewing an import must clear it.
    list->navigationItem()->searchController()->setText("zzz-none");
    // The search field and the list's query are set separately, and both are checked at the end:
    // the text must be empty and the imported persona must be listed.
    list->setQuery("zzz-none");
    TapMenu(list, "提示词合集");
    // The waiting lambda assigns this pointer as it polls, so it is set once the wait succeeds.
    HVPromptHubPage* page = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (page = qobject_cast<HVPromptHubPage*>(settingsNav->topViewController())) != nullptr; }));
    EXPECT_EQ(page->title(), "提示词合集");
    // The address is not the built-in service: nothing goes out before the user accepts it.
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }));
    EXPECT_EQ(presenter->topAlert()->title(), "使用其他合集服务器？");
    // Checked while the question is still open, so not even a token request may have gone out by
    // then.
    EXPECT_EQ(hub.total(), 0);
    presenter->tap("信任并继续");
    // Address and cookie come from the service; the page is then loaded in
    // the web view (whose own certificate check refuses our test service).
    ASSERT_TRUE(SpinUntil([&] { return page->pageURL() == hub.page(); }, 10000));
    // Loading ends in failure here, and the page must then show a notice that closes with the hint
    // to refresh.
    ASSERT_TRUE(SpinUntil([&] { return !page->loading(); }, 20000));
    EXPECT_TRUE(page->noticeShown());
    EXPECT_TRUE(page->notice().endsWith("\n\n点击右上角刷新重试。")) << page->notice().toStdString();
    EXPECT_EQ(hub.count("GET", "/hub/url"), 1);
    shot("prompt-hub-failed");

    // Navigations: only the page's own path, in the main frame, no downloads.
    using fw::web::NavigationAction;
    using fw::web::Policy;
    // The defaults describe a navigation that is allowed, so each refused call below differs from
    // it in one respect: path, frame, download or host.
    auto action = [](const QUrl& url, bool mainFrame = true, bool download = false) {
        NavigationAction a;
        a.url = url;
        a.mainFrame = mainFrame;
        a.download = download;
        return a;
    };
    EXPECT_EQ(page->decideNavigation(action(hub.page())), Policy::Allow);
    // The page's path without its trailing slash still counts as the page itself, while its
    // sibling under /hub/ does not.
    EXPECT_EQ(page->decideNavigation(action(hub.server->url("/hub/0123456789abcdef0123456789abcdef"))), Policy::Allow);
    EXPECT_EQ(page->decideNavigation(action(hub.server->url("/hub/other/"))), Policy::Cancel);
    EXPECT_EQ(page->decideNavigation(action(hub.page(), false)), Policy::Cancel);
    EXPECT_EQ(page->decideNavigation(action(hub.page(), true, true)), Policy::Cancel);
    EXPECT_EQ(page->decideNavigation(action(QUrl("https://example.com/hub/0123456789abcdef0123456789abcdef/"))), Policy::Cancel);

    // Messages: only {type: import, id: digits} from the page's main frame.
    auto message = [&](const QVariant& body, bool mainFrame = true, const QUrl& frame = {}) {
        // Hands the message to the page directly, because the web view did not load anything that
        // could send it. An empty frame address stands for the hub page, the accepted sender.
        fw::web::ScriptMessage m;
        m.name = "lumbraPromptHub";
        m.body = body;
        m.mainFrame = mainFrame;
        m.frameUrl = frame.isEmpty() ? hub.page() : frame;
        page->received(m);
    };
    const int before = int(HVAIPersonaStore::shared().personas().size());
    // Each of these seven messages breaks one rule: a subframe, a foreign frame address, another
    // type, a number in place of a string, an empty id, 21 digits, and a letter among the digits.
    message(QVariantMap{{"type", "import"}, {"id", "17"}}, false);
    message(QVariantMap{{"type", "import"}, {"id", "17"}}, true, hub.server->url("/hub/other/"));
    message(QVariantMap{{"type", "open"}, {"id", "17"}});
    message(QVariantMap{{"type", "import"}, {"id", 17}});
    message(QVariantMap{{"type", "import"}, {"id", ""}});
    message(QVariantMap{{"type", "import"}, {"id", QString(21, '1')}});
    message(QVariantMap{{"type", "import"}, {"id", "1a"}});
    // Nothing is expected to happen, so there is no event to wait for. The pause gives a wrongly
    // accepted message time to show up as an alert or a request.
    Spin(200);
    EXPECT_FALSE(page->importing());
    EXPECT_FALSE(presenter->topAlert());
    EXPECT_EQ(hub.count("GET", "/prompts/17"), 0);

    message(QVariantMap{{"type", "import"}, {"id", "17"}});
    // The flag is already set when received() returns, which is what lets the repeated message on
    // the next line be ignored.
    EXPECT_TRUE(page->importing());
    message(QVariantMap{{"type", "import"}, {"id", "17"}});  // one import at a time
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }, 10000));
    EXPECT_EQ(presenter->topAlert()->title(), "已加入提示词");
    EXPECT_EQ(presenter->topAlert()->message(), "合集里的助手");
    EXPECT_EQ(int(HVAIPersonaStore::shared().personas().size()), before + 1);
    // The download report is awaited on its own, as it may arrive after the alert. The single GET
    // counted next shows that the repeated message started no second import.
    ASSERT_TRUE(SpinUntil([&] { return hub.count("POST", "/prompts/17/download") == 1; }, 10000));
    EXPECT_EQ(hub.count("GET", "/prompts/17"), 1);
    presenter->tap("继续浏览");

    // The same prompt again is a duplicate: no second persona, no report.
    message(QVariantMap{{"type", "import"}, {"id", "17"}});
    // The first alert was closed by the tap above, so any alert seen here belongs to the second
    // import.
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }, 10000));
    EXPECT_EQ(presenter->topAlert()->title(), "已存在相同提示词");
    EXPECT_EQ(int(HVAIPersonaStore::shared().personas().size()), before + 1);
    Spin(200);
    EXPECT_EQ(hub.count("POST", "/prompts/17/download"), 1);
    // "查看本机提示词" goes back to the list, unfiltered, with the import in the editor.
    presenter->tap("查看本机提示词");
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->topViewController() == list; }));
    EXPECT_EQ(list->navigationItem()->searchController()->text(), "");
    EXPECT_EQ(int(list->items().size()), before + 1);
    ASSERT_TRUE(SpinUntil([&] { return presenter->topViewController() != nullptr; }));
    auto* sheet = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(sheet);
    auto* editor = qobject_cast<HVAIPersonaEdit*>(sheet->viewControllers().value(0));
    ASSERT_TRUE(editor);
    editor->loadViewIfNeeded();
    EXPECT_EQ(editor->nameInput()->text(), "合集里的助手");
    EXPECT_EQ(editor->bodyInput()->toPlainText(), "请用中文简洁回答。");
    // Defaults, the HTTP client and the secret store are shared by the whole process, so the
    // settings are taken back for the tests that follow.
    fw::Defaults::standard().remove(PromptHubConfirmedBaseKey);
    fw::Defaults::standard().remove("Lumbra.PromptHub.BaseURL");
    fw::HttpClient::shared().setDefaultExtraCAFile({});
    fw::SecretStore::setStandard(nullptr);
}

// Confirms one server, switches the address to a second, declines it and then accepts it. What
// each server received tells where the device secret went.
TEST_F(PersonaPages, TheDeviceSecretGoesOnlyToAHubServerTheUserConfirmed) {
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    HubService confirmed;
    // Takes the first server's certificates, so the one CA file set below covers both.
    HubService other(confirmed.certs);
    fw::HttpClient::shared().setDefaultExtraCAFile(confirmed.certs->caFile());
    fw::Defaults::standard().remove(PromptHubConfirmedBaseKey);
    fw::Defaults::standard().set("Lumbra.PromptHub.BaseURL", confirmed.base().toString());
    HVAIPersonaList* list = openList();
    ASSERT_TRUE(list);
    // Opens the hub page and waits for its question. It returns a value and so cannot use fatal
    // assertions; callers check both the page and the alert.
    auto openHub = [&]() -> HVPromptHubPage* {
        TapMenu(list, "提示词合集");
        HVPromptHubPage* page = nullptr;
        SpinUntil([&] { return (page = qobject_cast<HVPromptHubPage*>(settingsNav->topViewController())) != nullptr; });
        SpinUntil([&] { return presenter->topAlert() != nullptr; });
        return page;
    };
    HVPromptHubPage* page = openHub();
    ASSERT_TRUE(page && presenter->topAlert());
    presenter->tap("信任并继续");
    ASSERT_TRUE(SpinUntil([&] { return confirmed.count("GET", "/hub/url") == 1; }, 10000));
    QByteArray secret;
    // The secret is read from the body of the token request the server recorded. The size check
    // matters for the end of the test: an empty secret would be found in any body.
    for (const auto& r : confirmed.received())
        if (r.path.endsWith("/device/token")) secret = fw::Str(fw::JSON::read(r.body).toMap(), "device_secret").toUtf8();
    ASSERT_EQ(secret.size(), 72);
    // Leaves the hub page, so that the next openHub() finds a new page and not this one.
    settingsNav->popToViewController(list, false);

    // The address now names another server: the user declines it.
    fw::Defaults::standard().set("Lumbra.PromptHub.BaseURL", other.base().toString());
    page = openHub();
    ASSERT_TRUE(page && presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "使用其他合集服务器？");
    EXPECT_TRUE(presenter->topAlert()->message().contains(other.base().toString())) << presenter->topAlert()->message().toStdString();
    presenter->tap("取消");
    ASSERT_TRUE(SpinUntil([&] { return !page->loading(); }));
    // The question quotes the full address, while this notice gives just the host without port or
    // path.
    EXPECT_EQ(page->notice(), "未确认提示词合集服务器 127.0.0.1，没有连接。\n\n点击右上角刷新重试。");
    Spin(50);
    shot("prompt-hub-unconfirmed");
    // Also a request made without the page (an upload) sends nothing to it.
    bool done = false;
    fw::Error error;
    // The callback writes to done and error by reference, so the wait below must see it finish
    // before these locals go away.
    HVAIPromptHubClient::shared().request("GET", "prompts/17", std::nullopt, [&](const auto&, const fw::Error& e) {
        done = true;
        error = e;
    });
    ASSERT_TRUE(SpinUntil([&] { return done; }));
    EXPECT_EQ(error.code, PromptHubUnconfirmedCode);
    // Leaves time for a late request to arrive before the count is taken as zero.
    Spin(300);
    EXPECT_EQ(other.total(), 0);
    // A confirmed second address gets requests; the secret went to the first one only.
    page->reloadHub();
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }));
    presenter->tap("信任并继续");
    ASSERT_TRUE(SpinUntil([&] { return other.count("GET", "/hub/url") == 1; }, 10000));
    // The stored confirmation now holds the second address in full, replacing the first.
    EXPECT_EQ(fw::Defaults::standard().string(PromptHubConfirmedBaseKey), other.base().toString());
    settingsNav->popToViewController(list, false);
    // Looks for the first server's secret in the body of each request the second one received, the
    // token request included.
    for (const auto& r : other.received()) EXPECT_FALSE(r.body.contains(secret)) << r.path.toStdString();
    fw::Defaults::standard().remove(PromptHubConfirmedBaseKey);
    fw::Defaults::standard().remove("Lumbra.PromptHub.BaseURL");
    fw::HttpClient::shared().setDefaultExtraCAFile({});
    fw::SecretStore::setStandard(nullptr);
}
