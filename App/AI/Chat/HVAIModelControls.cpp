#include "App/AI/Chat/HVAIModelControls.h"

#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"

namespace hvai {

using namespace fw::ui;

HVAIModelControls::HVAIModelControls(HVAIChat* chat) : TableViewController(TableStyle::InsetGrouped), chat_(chat) {
    setTitle(QStringLiteral("模型与推理"));
    load();
}

void HVAIModelControls::load() {
    // Recently used models first, in the order they were used.
    const QStringList recent = fw::Defaults::standard().stringArray(HVAIRecentModelsKey);
    QVariantList all = HVAIAvailableModels();
    std::stable_sort(all.begin(), all.end(), [&](const QVariant& a, const QVariant& b) {
        const qsizetype ia = recent.indexOf(HVAIModelKey(fw::Dict(a))), ib = recent.indexOf(HVAIModelKey(fw::Dict(b)));
        return (ia < 0 ? INT_MAX : ia) < (ib < 0 ? INT_MAX : ib);
    });
    models_ = all;
    efforts_ = chat_ ? HVAIReasoningOptions(chat_->selectedConnection()) : QVariantList();
}

int HVAIModelControls::numberOfRows(TableView*, int section) {
    return section == 0 ? std::max<int>(1, int(models_.size())) : int(efforts_.size());
}

QString HVAIModelControls::titleForHeader(TableView*, int section) {
    return section == 0 ? QStringLiteral("模型") : (efforts_.isEmpty() ? QString() : QStringLiteral("推理强度"));
}

TableCell HVAIModelControls::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    if (ip.section == 0) {
        if (models_.isEmpty()) {
            cell.text = QStringLiteral("还没有模型连接");
            cell.detail = QStringLiteral("在 AI 设置中添加连接后再选择模型");
            cell.style = CellStyle::Subtitle;
            cell.selectable = false;
            return cell;
        }
        const QVariantMap entry = fw::Dict(models_[ip.row]);
        cell.style = CellStyle::Subtitle;
        cell.text = fw::Str(entry, "model");
        cell.detail = fw::Str(entry, "name");
        cell.accessibilityIdentifier = QStringLiteral("model-") + HVAIModelKey(entry);
        if (chat_ && HVAIModelKey(entry) == HVAIModelKey(chat_->selectedConnection())) cell.accessory = Accessory::Checkmark;
        return cell;
    }
    const QVariantMap option = fw::Dict(efforts_[ip.row]);
    const QString id = fw::Str(option, "id");
    cell.text = fw::Str(option, "title").isEmpty() ? HVAIEffortName(id) : fw::Str(option, "title");
    cell.accessibilityIdentifier = QStringLiteral("effort-") + id;
    if (chat_ && chat_->reasoningEffort() == id) cell.accessory = Accessory::Checkmark;
    return cell;
}

void HVAIModelControls::chooseModel(int index) {
    if (!chat_ || index < 0 || index >= models_.size()) return;
    const QVariantMap entry = fw::Dict(models_[index]);
    chat_->selectModel(entry);
    QStringList recent = fw::Defaults::standard().stringArray(HVAIRecentModelsKey);
    recent.removeAll(HVAIModelKey(entry));
    recent.prepend(HVAIModelKey(entry));
    while (recent.size() > 8) recent.removeLast();
    fw::Defaults::standard().set(HVAIRecentModelsKey, recent);
    efforts_ = HVAIReasoningOptions(chat_->selectedConnection());
    if (isViewLoaded()) tableView()->reloadData();
}

void HVAIModelControls::chooseEffort(const QString& effort) {
    if (!chat_) return;
    chat_->setReasoningEffort(effort);
    if (isViewLoaded()) tableView()->reloadData();
}

void HVAIModelControls::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip);
    if (ip.section == 0) chooseModel(ip.row);
    else chooseEffort(fw::Str(fw::Dict(efforts_.value(ip.row)), "id"));
}

}  // namespace hvai
