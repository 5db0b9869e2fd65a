#pragma once
// The balance or remaining key credit of every model connection, or of one,
// as the provider balance service answers it; one row per connection, a
// details alert with the query's diagnostics, refresh of one row or all.

#include "Platform/UIKit/TableView.h"

#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

class HVBalancePage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVBalancePage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVBalancePage"); }

    std::optional<QVariantMap> connection;
    QVariantList connections;
    QVariantMap results;
    QSet<QString> loading;

    void refresh();
    void load(bool refresh);
    void showDetails(int row);
    // The details alert's message of a result.
    static QString detailsMessage(const QVariantMap& result);

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return std::max<int>(1, connections.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForFooter(fw::ui::TableView*, int) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
};

HVBalancePage* HVAIBalanceController(const std::optional<QVariantMap>& connection);

// "MM-dd HH:mm" (or "yyyy-MM-dd" day-only) of seconds since 1970; "—" when missing.
QString UDate(const QVariant& seconds, bool dayOnly);

}  // namespace hvai
