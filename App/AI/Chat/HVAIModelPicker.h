#pragma once
// The searchable model picker ("选择模型"): every model of every connection
// grouped by provider, with the favourites ("常用") and the recently chosen
// models ("最近") first. A long press adds a model to or removes it from
// the favourites. Choosing dismisses the page and then reports the entry.
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace hvai {

inline const QString HVAIRecentModelsKey = QStringLiteral("HVAI.RecentModels");
inline const QString HVAIFavoriteModelsKey = QStringLiteral("HVAI.FavoriteModels");

class HVAIModels : public fw::ui::TableViewController {
    Q_OBJECT
public:
    using Selection = std::function<void(const QVariantMap& entry)>;
    HVAIModels(const QVariantMap& current, Selection selection);
    QString className() const override { return QStringLiteral("HVAIModels"); }

    const QList<QVariantList>& groups() const { return groups_; }
    const QStringList& titles() const { return titles_; }
    void setQuery(const QString& query);
    void reload();
    void choose(fw::ui::IndexPath ip);
    void toggleFavorite(const QVariantMap& entry);
    void settings();
    void close();
    fw::ui::SearchController* search() const { return search_; }

    int numberOfSections(fw::ui::TableView*) override { return int(groups_.size()); }
    int numberOfRows(fw::ui::TableView*, int section) override { return int(groups_.value(section).size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override { return titles_.value(section); }
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    std::vector<fw::ui::MenuAction> contextMenu(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    QVariantMap current_;
    Selection selection_;
    QList<QVariantList> groups_;
    QStringList titles_;
    QString query_;
    QPointer<fw::ui::SearchController> search_;
};

fw::ui::ViewController* HVAIModelPicker(const QVariantMap& current, HVAIModels::Selection selection);

}  // namespace hvai
