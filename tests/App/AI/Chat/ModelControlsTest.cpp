// The chat's model controls through the app's own launch: the floating
// model and effort control, the model configuration page it opens, the
// model picker with favourites and recents, and the capability check of a
// chosen model against the history.
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Chat/HVAIModelConfiguration.h"
#include "App/AI/Chat/HVAIModelControls.h"
#include "App/AI/Chat/HVAIModelPicker.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "Platform/Foundation/Defaults.h"

#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/UIKit/AlertController.h"

#include "tests/App/AI/Chat/ChatTestSupport.h"
#include "tests/App/Home/HomeFixture.h"
#include "tests/support/ScriptedModelServer.h"

using namespace hvai;

namespace {

// Fixture with two connections in the store, "scripted" and "second", so a test can tell what
// changes for one model from what must stay put for the other. The tests drive real buttons and
// table rows, then read the result back from the store or the chat, not only from the page.
class ModelControls : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(chat_test::UseScriptedConnection(server, {"scripted-large"}));
        QVariantMap second = server.connection(fwtest::ModelWire::Chat, "second", "other-model");
        second["name"] = "第二服务";
        ASSERT_TRUE(HVAIConnections::save(second, QStringLiteral("sk-2")));
    }
    // The base class comes down first and the standard secret store is cleared last, so anything
    // that still runs during the base teardown finds the store in place.
    void TearDown() override {
        HomeTest::TearDown();
        fw::SecretStore::setStandard(nullptr);
    }
    // Saves a general session and opens it, with the entries of `extra` laid over the fresh
    // record. The merge and the save come before the open because the chat loads its session from
    // the store; messages added later would not be in it. Returns null when the launch produced no
    // tabs.
    HVAIChat* openChat(const QVariantMap& extra = {}) {
        launch();
        if (!tabs) return nullptr;
        QVariantMap record = HVAISessions::create("general", "模型");
        for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
        HVAISessions::save(record, "general");
        FWKOpenAIConversation(tabs, fw::Str(record, "id"), "general");
        HVAIChat* chat = nullptr;
        SpinUntil([&] {
            chat = HVAIOpenChat("general", fw::Str(record, "id"));
            return chat && !chat->isLoading() && chat->view()->isVisible();
        });
        return chat;
    }
    // Waits for a page of type T to be on top and looks through one navigation controller, since
    // pages may be presented inside one. Each pass assigns the cast's result, so a different page
    // on top leaves null and a timeout returns null.
    template <typename T>
    T* top() {
        T* found = nullptr;
        SpinUntil([&] {
            fw::ui::ViewController* vc = presenter->topViewController();
            if (auto* nav = qobject_cast<fw::ui::NavigationController*>(vc)) vc = nav->topViewController();
            return (found = qobject_cast<T*>(vc)) != nullptr;
        });
        return found;
    }
    // Reads the connection from the store on every call, so a check sees what was saved and not a
    // page's working copy. An unknown id gives an empty map, whose fields then fail a comparison
    // with any real value.
    QVariantMap stored(const QString& id) {
        for (const QVariant& v : HVAIConnections::all())
            if (fw::Str(fw::Dict(v), "id") == id) return fw::Dict(v);
        return {};
    }
    // Takes the user's two steps: the chat's button opens the controls, and the button inside them
    // opens the picker. Null means that one of the two pages did not appear, so callers assert on
    // it before use.
    HVAIModels* openPicker(HVAIChat* chat) {
        chat->modelButton()->click();
        auto* controls = top<HVAIModelControls>();
        if (!controls) return nullptr;
        controls->modelButton()->click();
        return top<HVAIModels>();
    }

    fwtest::ScriptedModelServer server;
};

}  // namespace

TEST_F(ModelControls, ConfigurationPageCyclesOverridesChoosesWiresAndResetsOnlyThisModel) {
    // Another endpoint's overrides of the same connection stay through everything below.
    QVariantMap seeded = stored("scripted");
    // Overrides are kept per scope within a connection: the outer key is the scope, the inner map
    // its settings. "elsewhere" is a scope that differs from this model's, so a save or reset that
    // replaced the whole outer map would lose it and fail the checks at the end.
    seeded["capabilityOverrides"] = QVariantMap{{"elsewhere", QVariantMap{{"image", "unsupported"}}}};
    seeded["thinkingOverrides"] = QVariantMap{{"elsewhere", QVariantMap{{"wire", "thinking"}, {"levels", QVariantList{"enabled"}}}}};
    ASSERT_TRUE(HVAIConnections::save(seeded, std::nullopt));
    HVAIChat* chat = openChat();
    ASSERT_TRUE(chat);
    // The model button: the model in the label colour, then the effort and
    // the chevron in the secondary colour.
    const auto runs = chat->modelButton()->titleRuns();
    ASSERT_EQ(runs.size(), 2);
    const QString model = fw::Str(stored("scripted"), "model");
    EXPECT_EQ(runs[0].text, model);
    EXPECT_EQ(runs[0].color, fw::ui::Color::label());
    EXPECT_EQ(runs[1].text, " 默认  ⌄");
    EXPECT_EQ(runs[1].color, fw::ui::Color::secondaryLabel());
    // The plain text is the runs joined without a separator, which is why the second run carries
    // its own leading space.
    EXPECT_EQ(chat->modelButton()->text(), model + " 默认  ⌄");
    chat->modelButton()->click();
    auto* controls = top<HVAIModelControls>();
    ASSERT_TRUE(controls);
    Spin(60);
    shot("model-controls");
    // The popover's card is cut to the control's rounded corners: the very
    // corner shows the chat behind it, the edge's middle is the card.
    EXPECT_EQ(fw::ui::cornerRadius(controls->view()), 22);
    QWidget* card = controls->view()->parentWidget();
    ASSERT_TRUE(card);
    // With a radius of 22 the corner's circle is centred on (22, 22). The point (1, 1) lies about
    // 29.7 from that centre, outside the curve, while the middle of the top edge and the centre
    // itself are inside. An empty mask in Qt means no clipping at all, so it is ruled out first.
    const QRegion mask = card->mask();
    ASSERT_FALSE(mask.isEmpty());
    EXPECT_FALSE(mask.contains(QPoint(1, 1)));
    EXPECT_FALSE(mask.contains(QPoint(card->width() - 2, card->height() - 2)));
    EXPECT_TRUE(mask.contains(QPoint(card->width() / 2, 1)));
    EXPECT_TRUE(mask.contains(QPoint(22, 22)));
    controls->configurationButton()->click();
    auto* page = top<HVAIModelConfiguration>();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), "模型能力与思考适配");
    auto* table = page->tableView();
    // Gives the detail text of a row's last built cell, or an empty string when there is none, so
    // a missing row shows up as a failed comparison and not as a null dereference.
    auto detail = [&](int section, int row) { return table->lastCell({section, row}) ? table->lastCell({section, row})->detail : QString(); };

    // A fresh connection: automatic everywhere, no level rows.
    EXPECT_TRUE(detail(0, 0).startsWith("自动识别 · "));
    EXPECT_TRUE(detail(0, 1).startsWith("自动识别 · "));
    // The expected wire is worked out by the same functions the app uses, so the test checks that
    // the page shows the automatic choice without fixing which wire that is.
    const QString autoWire = fw::Str(HVAIThinkingConfiguration(page->connection()), "wire");
    EXPECT_EQ(detail(1, 0), "自动 · " + HVAIThinkingWireName(autoWire));
    EXPECT_EQ(table->numberOfRows(1), 1);
    EXPECT_EQ(table->numberOfRows(2), 5);

    // Both scopes are taken from the page's connection and serve as the keys for every later look
    // into the stored override maps.
    const QString scope = HVAICapabilityScope(page->connection());
    const QString thinkingScope = HVAIThinkingScope(page->connection());

    // The image override cycles 自动识别 → 手动启用 → 手动禁用 → 自动识别.
    for (const char* expected : {"手动启用 · ", "手动禁用 · ", "自动识别 · "}) {
        table->tapRow({0, 0});
        EXPECT_TRUE(detail(0, 0).startsWith(QString::fromUtf8(expected))) << detail(0, 0).toStdString();
    }
    QVariantMap capability = fw::Dict(stored("scripted"), "capabilityOverrides");
    // Back at automatic, the "image" entry is gone from the scope altogether; automatic is the
    // absence of an override, not a third stored value.
    EXPECT_FALSE(fw::Dict(capability, scope).contains("image"));
    EXPECT_TRUE(capability.contains("elsewhere"));
    EXPECT_EQ(fw::Str(fw::Dict(capability, "elsewhere"), "image"), "unsupported");

    // Wires through the sheet.
    auto chooseWire = [&](const QString& title) {
        table->tapRow({1, 0});
        EXPECT_TRUE(presenter->topAlert() && presenter->topAlert()->title() == "选择思考接口");
        presenter->tap(title);
        return fw::Dict(fw::Dict(stored("scripted"), "thinkingOverrides"), thinkingScope);
    };
    QVariantMap o = chooseWire("不发送思考参数");
    EXPECT_EQ(fw::Str(o, "wire"), "disabled");
    EXPECT_TRUE(fw::Arr(o, "levels").isEmpty());
    EXPECT_EQ(table->numberOfRows(1), 1);
    o = chooseWire("DeepSeek / GLM · thinking.type");
    EXPECT_EQ(fw::Arr(o, "levels"), QVariantList{"enabled"});
    // Row 0 is the wire itself and the eight levels follow, which makes nine. That is also why the
    // loop below starts at row 1.
    ASSERT_EQ(table->numberOfRows(1), 9);
    QStringList titles, ticked;
    for (int r = 1; r < 9; ++r) {
        titles << table->lastCell({1, r})->text;
        if (table->lastCell({1, r})->accessory == fw::ui::Accessory::Checkmark) ticked << table->lastCell({1, r})->text;
    }
    EXPECT_EQ(titles, (QStringList{"none", "low", "medium", "high", "xhigh", "ultra", "max", "enabled"}));
    // All eight levels are listed but just the wire's own default is ticked: the list shows what
    // can be chosen, the ticks show what is stored.
    EXPECT_EQ(ticked, QStringList{"enabled"});
    EXPECT_EQ(detail(1, 0).left(5), "手动 · ");
    o = chooseWire("OpenAI · reasoning_effort");
    EXPECT_EQ(fw::Arr(o, "levels"), (QVariantList{"low", "medium", "high"}));
    // The added 1 skips the wire's row: in the list above "low" has index 1, so it would sit in
    // row 2. An id that is not found gives -1 and so row 0, which would open the wire sheet
    // instead.
    const int low = int(page->levelIDs().indexOf("low")) + 1;
    // The first tap takes "low" out, leaving medium and high; the second appends it at the end.
    // The stored order therefore follows the order of ticking, while the row stays where it was,
    // so the same index path works twice.
    table->tapRow({1, low});
    table->tapRow({1, low});
    EXPECT_EQ(fw::Arr(fw::Dict(fw::Dict(stored("scripted"), "thinkingOverrides"), thinkingScope), "levels"),
              (QVariantList{"medium", "high", "low"}));
    Spin(60);
    shot("model-configuration");

    // Every save rebuilt the control behind the page and reported its effort.
    EXPECT_EQ(fw::Str(fw::Dict(fw::Dict(controls->connection(), "thinkingOverrides"), thinkingScope), "wire"), "reasoning_effort");
    EXPECT_GE(controls->options().size(), 2);

    // Reset: this endpoint and model only.
    table->tapRow({3, 1});
    const QVariantMap after = stored("scripted");
    EXPECT_FALSE(fw::Dict(after, "thinkingOverrides").contains(thinkingScope));
    EXPECT_FALSE(fw::Dict(after, "capabilityOverrides").contains(scope));
    EXPECT_TRUE(fw::Dict(after, "thinkingOverrides").contains("elsewhere"));
    EXPECT_TRUE(fw::Dict(after, "capabilityOverrides").contains("elsewhere"));
    EXPECT_EQ(table->numberOfRows(1), 1);
    page->close();
}

TEST_F(ModelControls, AConnectionGoneFromTheStoreIsSavedFromThePagesCopy) {
    launch();
    // This connection is built but not saved, so the page has nothing in the store to update and
    // must write its own copy. If it did not, `stored("gone")` would be empty and the last check
    // would compare an empty string with "supported".
    QVariantMap gone = server.connection(fwtest::ModelWire::Chat, "gone", "gone-model");
    // Opened the way the connection editor does, through the launch's hook.
    const auto& services = HVAISettingsServicesShared();
    ASSERT_TRUE(services.modelConfiguration);
    auto* page = qobject_cast<HVAIModelConfiguration*>(services.modelConfiguration(gone, {}));
    ASSERT_TRUE(page);
    window->rootViewController()->present(new fw::ui::NavigationController(page), false);
    ASSERT_TRUE(SpinUntil([&] { return page->view()->isVisible(); }));
    // One tap moves the tools row from automatic to enabled, the first step of the cycle, and that
    // is stored as "supported".
    page->tableView()->tapRow({0, 1});
    EXPECT_FALSE(presenter->topAlert());
    EXPECT_EQ(fw::Str(fw::Dict(fw::Dict(stored("gone"), "capabilityOverrides"), HVAICapabilityScope(gone)), "tools"), "supported");
}

TEST_F(ModelControls, EffortSliderReportsEachStopOnceAndResetGoesBackToTheFirst) {
    launch();
    QVariantMap connection = stored("scripted");
    // One option only: nothing to slide.
    {
        QVariantMap plain = connection;
        plain["thinkingOverrides"] = QVariantMap{{HVAIThinkingScope(plain), QVariantMap{{"wire", "disabled"}, {"levels", QVariantList()}}}};
        // The list is declared before the controls because the callback holds a reference to it;
        // locals are destroyed in reverse order, so the list outlives the callback.
        QStringList reported;
        fw::ui::Ref<HVAIModelControls> c(HVAIModelControlsController(plain, "high", {}, [&](const QString& e) { reported << e; }));
        // The controls are not presented here, so their view is loaded by hand before the slider,
        // the labels and the buttons are read.
        c->loadViewIfNeeded();
        ASSERT_EQ(c->options().size(), 1);
        EXPECT_TRUE(c->slider()->isHidden());
        EXPECT_TRUE(c->labels()->isHidden());
        EXPECT_EQ(c->hint(), "当前适配没有可调档位，沿用服务默认；可在下方手动适配。");
        EXPECT_FALSE(c->reset()->isEnabled());
        EXPECT_EQ(c->preferredContentSize(), QSize(330, 230));
        EXPECT_EQ(c->strength()->text(), "默认");
        EXPECT_TRUE(reported.isEmpty());
    }
    connection["thinkingOverrides"] =
        QVariantMap{{HVAIThinkingScope(connection), QVariantMap{{"wire", "reasoning_effort"}, {"levels", QVariantList{"low", "medium", "high"}}}}};
    QStringList reported;
    // "ultra" is left out of the three levels on purpose. Opening the controls must fall back to
    // the first option without a report, since a report here would change the user's effort
    // without any action of theirs.
    fw::ui::Ref<HVAIModelControls> c(HVAIModelControlsController(connection, "ultra", {}, [&](const QString& e) { reported << e; }));
    c->loadViewIfNeeded();
    ASSERT_GE(c->options().size(), 4);
    // An effort the connection does not offer shows the first option, unreported.
    EXPECT_EQ(c->effort(), fw::Str(fw::Dict(c->options()[0]), "id"));
    EXPECT_FALSE(c->reset()->isEnabled());
    EXPECT_TRUE(reported.isEmpty());
    // Crossing three stops reports three efforts; moving within a stop only snaps.
    for (double v : {0.3, 0.8, 1.2, 1.7, 2.1, 2.9}) {
        c->slider()->setValue(v);
        c->sliderChanged();
    }
    QStringList expected;
    for (int i = 1; i <= 3; ++i) expected << fw::Str(fw::Dict(c->options()[i]), "id");
    EXPECT_EQ(reported, expected);
    EXPECT_TRUE(c->reset()->isEnabled());
    c->reset()->click();
    // Reset is reported like a move of the slider, with the id "auto", and then disables its own
    // button because the first option is current again.
    EXPECT_EQ(reported.last(), "auto");
    EXPECT_FALSE(c->reset()->isEnabled());
    EXPECT_EQ(c->slider()->value(), 0);
}

TEST_F(ModelControls, PickerKeepsRecentsAndFavouritesAndSearchesProviders) {
    HVAIChat* chat = openChat();
    ASSERT_TRUE(chat);
    HVAIModels* picker = openPicker(chat);
    ASSERT_TRUE(picker);
    // One section per provider, in store order.
    ASSERT_EQ(picker->titles().size(), 2);
    EXPECT_EQ(picker->titles()[1], "第二服务");
    // A long press adds a favourite; it then heads the list.
    auto menu = picker->contextMenu(picker->tableView(), {1, 0});
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].title, "加入常用");
    // The new favourites section takes index 0 and pushes the providers down by one, so the same
    // model is looked up at {0, 0} afterwards.
    menu[0].handler();
    ASSERT_EQ(picker->titles().value(0), "常用");
    EXPECT_EQ(HVAIModelKey(fw::Dict(picker->groups()[0][0])), "second/other-model");
    EXPECT_EQ(picker->contextMenu(picker->tableView(), {0, 0})[0].title, "移出常用");
    // A query matching a provider shows its models, in the favourites too.
    picker->search()->setText("第二");
    picker->setQuery("第二");
    // The query occurs in the provider's name and not in "other-model", so these rows stay because
    // their provider matches. The favourite stays for the same reason, and the other provider's
    // section drops out.
    EXPECT_EQ(picker->titles(), (QStringList{"常用", "第二服务"}));
    picker->search()->setText("");
    picker->setQuery("");
    Spin(60);
    shot("model-picker");

    // Eight recents: a ninth choice drops the oldest.
    QStringList recent;
    for (int i = 0; i < 8; ++i) recent << QStringLiteral("old/m%1").arg(i);
    // The list is written while the picker is already open, so the choice below has to start from
    // the stored recents. They run newest first: the chosen model goes in front, m0 to m6 move
    // down and m7 falls off, which keeps the size at 8.
    fw::Defaults::standard().set(HVAIRecentModelsKey, recent);
    picker->choose({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return fw::Str(chat->selectedConnection(), "model") == "other-model"; }));
    recent = fw::Defaults::standard().stringArray(HVAIRecentModelsKey);
    EXPECT_EQ(recent.size(), 8);
    EXPECT_EQ(recent.first(), "second/other-model");
    EXPECT_FALSE(recent.contains("old/m7"));
    // Choosing the model already chosen changes nothing; closing leaves all as it was.
    picker = openPicker(chat);
    ASSERT_TRUE(picker);
    // The picker is closed without a choice, so neither the recents nor the chat's connection may
    // move.
    picker->close();
    Spin(50);
    EXPECT_EQ(fw::Defaults::standard().stringArray(HVAIRecentModelsKey), recent);
    EXPECT_EQ(fw::Str(chat->selectedConnection(), "model"), "other-model");

    // No connection at all: only the background note.
    HVAIConnections::remove("scripted");
    HVAIConnections::remove("second");
    picker = openPicker(chat);
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->groups().isEmpty());
    ASSERT_TRUE(picker->tableView()->backgroundView());
    EXPECT_EQ(picker->tableView()->backgroundView()->objectName(), "modelPickerEmpty");
    picker->close();
}

TEST_F(ModelControls, AModelWithoutToolsIsRefusedForAHistoryWithToolCalls) {
    QVariantMap second = stored("second");
    // The second model is marked as lacking both capabilities, and the history below uses both: an
    // image in the user message and a tool call with its answer. Either one would block the switch
    // by itself.
    second["capabilityOverrides"] = QVariantMap{{HVAICapabilityScope(second), QVariantMap{{"tools", "unsupported"}, {"image", "unsupported"}}}};
    ASSERT_TRUE(HVAIConnections::save(second, std::nullopt));
    const QVariantList history{QVariantMap{{"role", "user"}, {"content", "看图"}, {"messageID", "u1"}, {"images", QVariantList{"a.png"}}},
                               QVariantMap{{"role", "assistant"}, {"content", ""}, {"messageID", "a1"},
                                           {"tool_calls", QVariantList{QVariantMap{{"id", "c1"}}}}},
                               QVariantMap{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{}"}}};
    // The history goes into the saved record, so the chat has it loaded when the model is chosen
    // and the capability check has something to compare against.
    HVAIChat* chat = openChat({{"messages", history}});
    ASSERT_TRUE(chat);
    const QString before = HVAIModelKey(chat->selectedConnection());
    HVAIModels* picker = openPicker(chat);
    ASSERT_TRUE(picker);
    // The section is found by title because favourites or recents may stand above the providers
    // and shift the indexes. A title that is missing gives -1, which the assertion stops before it
    // is used as a section.
    int section = int(picker->titles().indexOf("第二服务"));
    ASSERT_GE(section, 0);
    picker->choose({section, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "历史内容与模型能力"; }));
    // Both blocked: the tool message, and no way to keep the history.
    EXPECT_TRUE(presenter->topAlert()->message().startsWith("历史包含工具调用"));
    // The offered buttons are read from the presenter's record of the latest alert. There are
    // exactly two, so no choice would carry this history over to the new model.
    const auto actions = presenter->records().back().actions;
    EXPECT_EQ(actions, (QStringList{"保留当前模型", "新建会话"}));
    presenter->tap("保留当前模型");
    EXPECT_EQ(HVAIModelKey(chat->selectedConnection()), before);

    // "新建会话" starts a new session on the new model; the old one stays.
    const QString oldSession = fw::Str(chat->session(), "id");
    picker = openPicker(chat);
    ASSERT_TRUE(picker);
    // The refused choice still counted as a recent one, so "最近" now heads the list and {0, 0} is
    // the second model again, without going through its provider's section.
    EXPECT_EQ(picker->titles().value(0), "最近");
    picker->choose({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "历史内容与模型能力"; }));
    presenter->tap("新建会话");
    // The chat object stays and takes on another session, so the change is seen in the session id.
    // The old record is then read from the store to show that its three messages were kept.
    ASSERT_TRUE(SpinUntil([&] { return fw::Str(chat->session(), "id") != oldSession; }));
    EXPECT_EQ(HVAIModelKey(chat->selectedConnection()), "second/other-model");
    EXPECT_TRUE(chat->messages().isEmpty());
    const auto old = HVAISessions::loadSession(oldSession, "general");
    ASSERT_TRUE(old);
    EXPECT_EQ(fw::Arr(*old, "messages").size(), 3);
}

// Needs no app launch: the button works out its shown title from its runs and its width alone.
TEST(ControlButton, ALongTitleCutsItsLeadingRunInTheMiddleAndKeepsTheRestWhole) {
    HVAIControlButton button;
    button.setTitleRuns({{QStringLiteral("vendor/very-long-model-name-2026-preview-instruct"), fw::ui::Color::label()},
                         {QStringLiteral(" 高  ⌄"), fw::ui::Color::secondaryLabel()}});
    button.resize(180, 44);
    const QString shown = button.displayedTitle();
    EXPECT_TRUE(shown.endsWith(" 高  ⌄")) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("vendor")) << shown.toStdString();
    // U+2026 is the ellipsis character that stands for the part cut from the model's name.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // The button keeps 20 of its 180 pixels free of text, so the title may take at most 160; the
    // added 1 turns the strict comparison into that limit. The font here has to match the button's
    // own for the measured width to mean anything.
    EXPECT_LT(QFontMetrics(fw::ui::systemFont(14, fw::ui::FontWeight::Medium)).horizontalAdvance(shown), 180 - 20 + 1);
    button.resize(900, 44);
    EXPECT_EQ(button.displayedTitle(), button.text());
}
