#pragma once
// FWKStorageBrowser: one level of the storage drill-down (the items of a
// category, or the contents of a directory below a scanned root) with their
// sizes. In a cleanable category the user picks whole items into one
// selection shared by every level and the storage page; the browser itself
// never deletes anything.

#include "Platform/UIKit/TableView.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QToolButton;

using StorageSelection = std::shared_ptr<QVariantMap>;  // path → item

class FWKStorageBrowser : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit FWKStorageBrowser(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("FWKStorageBrowser"); }

    QVariantMap snapshot;
    QString category;
    std::optional<QString> directory;
    QVariantList items;
    StorageSelection selection;
    std::function<void()> changed;
    bool selecting = false;
    bool loading = false;

    bool chosen(const QString& path) const;
    void toggle(const QVariantMap& item);
    void selectAll();
    void manageLinux();
    void loadItems();

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(items.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    double heightForRow(fw::ui::TableView*, fw::ui::IndexPath) override { return 62; }
    QString titleForFooter(fw::ui::TableView*, int) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void performSelection(std::function<void(QVariantMap&)> change);
    void updateBarButton();
};

FWKStorageBrowser* StorageBrowser(const QVariantMap& summary, const QString& category,
                                  const std::optional<QString>& directory, StorageSelection selection,
                                  std::function<void()> changed);

bool StorageChosenIn(const QString& path, const QVariantMap& map);
// Flips one item's choice in map, re-adding the siblings on the way down
// when the item lay inside a chosen folder.
void StorageToggleSelection(const QVariantMap& snapshot, const QString& category, const QVariantMap& item,
                            QVariantMap& map);
// A 44-point round mark that runs action when tapped.
QToolButton* StorageMarkButton(const QString& symbol, const fw::ui::Color& tint, std::function<void()> action);
// The category's table row, or an empty map.
QVariantMap StorageDefinition(const QString& category);
