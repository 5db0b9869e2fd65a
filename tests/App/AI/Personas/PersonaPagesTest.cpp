// The persona pages reached as a user does: the real launch, the settings
// tab, the "persona" row of the hub.
#include "App/AI/Personas/HVAIPersonaPages.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"

#include "tests/App/Home/HomeFixture.h"

#include <QPlainTextEdit>

using namespace hvai;

namespace {

class PersonaPages : public HomeTest {
protected:
    HVAIPersonaList* openList() {
        launch();
        TessarySettings* hub = openSettings();
        EXPECT_TRUE(hub);
        if (!hub) return nullptr;
        return qobject_cast<HVAIPersonaList*>(openRow(hub, "persona"));
    }
    template <class T>
    T* find(const QString& id) {
        return window->findChild<T*>(id);
    }
};

}  // namespace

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
    auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(nav);
    auto* editor = qobject_cast<HVAIPersonaEdit*>(nav->viewControllers().value(0));
    ASSERT_TRUE(editor);
    editor->loadViewIfNeeded();
    EXPECT_FALSE(editor->dirty());
    EXPECT_FALSE(editor->saveEnabled());
    editor->nameInput()->setText("调试助手");
    editor->bodyInput()->setPlainText("中文");
    EXPECT_EQ(editor->counterText(), "正文 · 6 B（UTF-8）");
    EXPECT_TRUE(editor->saveEnabled());
    EXPECT_TRUE(editor->dirty());
    EXPECT_TRUE(nav->isModalInPresentation());
    editor->close();
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "放弃本次编辑？");
    presenter->tap("继续编辑");
    editor->showOptions();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIPersonaOptions*>(nav->topViewController()) != nullptr; }));
    auto* options = qobject_cast<HVAIPersonaOptions*>(nav->topViewController());
    options->loadViewIfNeeded();
    options->field("summary")->setText("帮我调试");
    options->done();
    editor->bodyInput()->setPlainText(QString(HVAIPersonaBeginMarker));
    editor->save();
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "保存失败");
    presenter->tap("好");
    editor->bodyInput()->setPlainText("你是调试助手。");
    editor->save();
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
    int row = -1;
    for (int i = 0; i < list->items().size(); ++i)
        if (list->items()[i].identifier() == id) row = i;
    ASSERT_GE(row, 0);
    EXPECT_TRUE(list->tableView()->performRowAction({1, row}, "置顶"));
    EXPECT_EQ(list->items().first().identifier(), id);
    Spin(50);
    shot("persona-list");
    EXPECT_TRUE(list->tableView()->performRowAction({1, 0}, "删除"));
    ASSERT_TRUE(presenter->topAlert());
    presenter->tap("删除");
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
    const bool before = fw::Flag(HVAIPersonaStore::shared().snapshot(), "tailEnabled");
    tail->toggle();
    EXPECT_EQ(fw::Flag(HVAIPersonaStore::shared().snapshot(), "tailEnabled"), !before);
    settingsNav->popViewController(false);
    list->preview();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIPersonaPreview*>(settingsNav->topViewController()) != nullptr; }));
    auto* preview = qobject_cast<HVAIPersonaPreview*>(settingsNav->topViewController());
    EXPECT_TRUE(preview->summaryText().startsWith("未选模型 · "));
    // Before any request the launch's developer prompt is the base text,
    // its environment section included.
    EXPECT_TRUE(preview->systemText().contains("【本轮环境快照】")) << preview->systemText().left(300).toStdString();
    preview->copyText();
    EXPECT_EQ(fw::sys::Pasteboard::general().string(), preview->systemText());
}
