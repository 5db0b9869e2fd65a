#pragma once
// The recorded token usage of the agent's model requests: a date range,
// optionally one project or one session, a summary, the cache figures and
// one row per day, session, model or connection; a group opens the list of
// its requests. The pages only read the usage store.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/TableView.h"

#include <QDateTime>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

class HVAIUsageStore;

// Compact token text ("未报告" for anything that is not a count).
QString UNumber(const QVariant& value);
QString UMetrics(const QVariantMap& totals);

class HVUsagePage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVUsagePage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVUsagePage"); }

    QString project;  // empty: every project
    QString session;  // empty: every session
    HVAIUsageStore* store = nullptr;
    std::optional<QVariantList> records;
    std::optional<QString> loadError;
    QVariantMap sessionNames;
    QVariantList filtered;
    QVariantList groups;
    std::optional<QVariantMap> totals;
    std::optional<QDateTime> start, end;
    int rangeIndex = 1;
    int groupIndex = 0;
    bool loading = false;
    fw::ui::SegmentedControl* rangeControl() const { return range_; }
    fw::ui::SegmentedControl* groupControl() const { return group_; }

    void reload();
    void filterChanged(fw::ui::SegmentedControl* control);
    void applyFilters();
    void customDates();
    // Applies a custom range of whole local days (false: end before start).
    bool applyDates(const QDate& first, const QDate& last);

    int numberOfSections(fw::ui::TableView*) override { return 3; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    QPointer<fw::ui::SegmentedControl> range_;
    QPointer<fw::ui::SegmentedControl> group_;
};

class HVUsageDetailPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVUsageDetailPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVUsageDetailPage"); }
    QVariantList records;
    QVariantMap totals;

protected:
    void viewWillAppear(bool animated) override;
};

HVUsagePage* HVAIUsageController(const QString& project, const QString& session);

}  // namespace hvai
