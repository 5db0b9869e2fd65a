/*
 * Lists the available models in sections and reports the one the user picks. reload is the centre:
 * it filters the models by query_ and fills groups_ and titles_, two parallel lists that the table
 * reads by section and row. Searching, returning to the page and changing a favourite all lead
 * back to it. Favourites and recent choices are stored in the defaults as model keys, not as
 * entries, so they are matched against the current models each time.
 */
#include "App/AI/Chat/HVAIModelPicker.h"

#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Settings/HVAISettings.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

namespace hvai {

using namespace fw::ui;

HVAIModels::HVAIModels(const QVariantMap& current, Selection selection)
    : TableViewController(TableStyle::InsetGrouped), current_(current), selection_(std::move(selection)) {
    setTitle(QStringLiteral("选择模型"));
}

void HVAIModels::viewDidLoad() {
    TableViewController::viewDidLoad();
    search_ = new SearchController(this);
    search_->obscuresBackground = false;
    search_->hidesWhenScrolling = false;
    search_->searchBar()->setPlaceholderText(QStringLiteral("模型名称或服务商"));
    QPointer<HVAIModels> weak(this);
    // The search controller is given a callback with a weak pointer, so an update that arrives
    // after the page is gone is dropped.
    search_->onUpdate = [weak](SearchController* s) {
        if (weak) weak->setQuery(s->text());
    };
    navigationItem()->setSearchController(search_);
    navigationItem()->setLeftBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("关闭"), [weak] { if (weak) weak->close(); }));
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("slider.horizontal.3"), QStringLiteral("管理连接"), [weak] {
        if (weak) weak->settings();
    }));
    auto* header = new Label(QStringLiteral("  只影响下一次请求 · 长按模型可加入常用"));
    header->setTextStyle(TextStyle::Caption1);
    header->setTextColor(Color::secondaryLabel());
    header->setNumberOfLines(0);
    header->setFixedHeight(44);
    tableView()->setTableHeaderView(header);
    reload();
}

// The settings page is pushed on top of this one, so connections may have changed by the time the
// list shows again.
void HVAIModels::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
}

void HVAIModels::setQuery(const QString& query) {
    query_ = query;
    reload();
}

// Rebuilds the sections from nothing. A query matches the model or the connection name as a
// substring without regard to case, so "MINI" finds "x-mini"; an empty query keeps every entry.
void HVAIModels::reload() {
    QVariantList kept;
    for (const QVariant& v : HVAIAvailableModels()) {
        const QVariantMap e = fw::Dict(v);
        if (query_.isEmpty() || fw::Str(e, "model").contains(query_, Qt::CaseInsensitive) ||
            fw::Str(e, "name").contains(query_, Qt::CaseInsensitive))
            kept.append(e);
    }
    groups_.clear();
    titles_.clear();
    for (const auto& [key, title] : {std::pair{HVAIFavoriteModelsKey, QStringLiteral("常用")}, std::pair{HVAIRecentModelsKey, QStringLiteral("最近")}}) {
        QVariantList group;
        // The stored keys drive the outer loop, so the section follows their order and not that of
        // the models. A key with no match among the kept entries adds no row but stays stored.
        for (const QString& modelKey : fw::Defaults::standard().stringArray(key))
            for (const QVariant& e : kept)
                if (HVAIModelKey(fw::Dict(e)) == modelKey) group.append(e);
        if (group.isEmpty()) continue;
        groups_.append(group);
        titles_.append(title);
    }
    // Entries already listed as favourite or recent are not taken out here, so one model can show
    // up in three sections.
    for (const QVariant& c : HVAIConnections::all()) {
        const QVariantMap connection = fw::Dict(c);
        QVariantList group;
        for (const QVariant& e : kept)
            if (fw::Str(fw::Dict(e), "id") == fw::Str(connection, "id")) group.append(e);
        if (group.isEmpty()) continue;
        groups_.append(group);
        titles_.append(fw::Str(connection, "name").isEmpty() ? QStringLiteral("服务商") : fw::Str(connection, "name"));
    }
    // The groups are complete at this point and can be read through groups() and titles() without
    // a view; only the table work below needs one.
    if (!isViewLoaded()) return;
    if (groups_.isEmpty()) {
        auto* empty = new Label(QStringLiteral("暂无匹配模型\n点击右上角管理连接\n可手动填写模型 ID 或获取列表"));
        empty->setObjectName(QStringLiteral("modelPickerEmpty"));
        empty->setTextStyle(TextStyle::Body);
        empty->setTextColor(Color::secondaryLabel());
        empty->setNumberOfLines(0);
        empty->setAlignment(Qt::AlignCenter);
        tableView()->setBackgroundView(empty);
    } else {
        tableView()->setBackgroundView(nullptr);
    }
    tableView()->reloadData();
}

TableCell HVAIModels::cellForRow(TableView*, IndexPath ip) {
    // value() gives an empty result for a section or row outside the lists, so a stale index path
    // leads to an empty entry instead of an invalid access.
    const QVariantMap entry = fw::Dict(groups_.value(ip.section).value(ip.row));
    static const std::pair<const char*, const char*> kLabels[] = {{"text", "文本"}, {"stream", "流式"}, {"image", "图片"}, {"tools", "工具"}};
    QStringList supported;
    // Only the state "supported" adds a label. Any other state is left out of the subtitle, and
    // with no label at all the text says the model can be tried directly.
    for (const auto& [capability, label] : kLabels)
        if (fw::Str(HVAIResolvedCapability(entry, QString::fromLatin1(capability)), "state") == QLatin1String("supported"))
            supported << QString::fromUtf8(label);
    const QString capabilities = supported.isEmpty() ? QStringLiteral("未声明能力可直接尝试，无需先测试")
                                                     : QStringLiteral("能力参考（声明/目录/配置）：") + supported.join(QStringLiteral(" / "));
    TableCell cell = AICell(fw::Str(entry, "model"), QStringLiteral("%1 · %2").arg(fw::Str(entry, "name"), capabilities), QStringLiteral("cpu"));
    if (HVAIModelKey(entry) == HVAIModelKey(current_)) cell.accessory = Accessory::Checkmark;
    // The section is part of the identifier because the same model key can occur in several
    // sections.
    cell.accessibilityIdentifier = QStringLiteral("picker-%1-%2").arg(ip.section).arg(HVAIModelKey(entry));
    return cell;
}

void HVAIModels::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip);
    choose(ip);
}

// Records the choice before the page goes away, then reports it from the dismissal callback. An
// index path without an entry changes nothing and leaves the page open.
void HVAIModels::choose(IndexPath ip) {
    const QVariantMap entry = fw::Dict(groups_.value(ip.section).value(ip.row));
    if (entry.isEmpty()) return;
    QStringList recent = fw::Defaults::standard().stringArray(HVAIRecentModelsKey);
    // Removing the key before putting it in front keeps it unique: choosing C from A, B, C gives
    // C, A, B.
    recent.removeAll(HVAIModelKey(entry));
    recent.prepend(HVAIModelKey(entry));
    // One choice adds at most one key, so dropping a single key is enough to hold the list at 8: a
    // new model on a full list makes 9, and the oldest goes.
    if (recent.size() > 8) recent.removeLast();
    fw::Defaults::standard().set(HVAIRecentModelsKey, recent);
    // The callback is copied so that the lambda does not need this object, which may be gone once
    // the dismissal has finished.
    Selection selection = selection_;
    HVAIDismissPage(this, [selection, entry] {
        if (selection) selection(entry);
    });
}

std::vector<MenuAction> HVAIModels::contextMenu(TableView*, IndexPath ip) {
    const QVariantMap entry = fw::Dict(groups_.value(ip.section).value(ip.row));
    if (entry.isEmpty()) return {};
    // The title and icon reflect the favourite state when the menu is built, while toggleFavorite
    // reads the stored list again when the action runs.
    const bool favorite = fw::Defaults::standard().stringArray(HVAIFavoriteModelsKey).contains(HVAIModelKey(entry));
    QPointer<HVAIModels> weak(this);
    return {MenuAction{favorite ? QStringLiteral("移出常用") : QStringLiteral("加入常用"),
                       favorite ? QStringLiteral("star.slash") : QStringLiteral("star"), false, true, false, {},
                       [weak, entry] {
                           if (weak) weak->toggleFavorite(entry);
                       },
                       {}}};
}

// A new favourite goes to the end of the stored list, which is also its place in the section. The
// list is saved before reload, since reload reads it back from the defaults.
void HVAIModels::toggleFavorite(const QVariantMap& entry) {
    QStringList favorites = fw::Defaults::standard().stringArray(HVAIFavoriteModelsKey);
    const QString key = HVAIModelKey(entry);
    if (favorites.contains(key)) favorites.removeAll(key);
    else favorites.append(key);
    fw::Defaults::standard().set(HVAIFavoriteModelsKey, favorites);
    reload();
}

// Does nothing unless the page sits in a navigation controller, which it needs for the push.
void HVAIModels::settings() {
    if (navigationController()) navigationController()->pushViewController(HVAISettingsController(QString()), true);
}

void HVAIModels::close() {
    HVAIDismissPage(this);
}

ViewController* HVAIModelPicker(const QVariantMap& current, HVAIModels::Selection selection) {
    return new HVAIModels(current, std::move(selection));
}

}  // namespace hvai
