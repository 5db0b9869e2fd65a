#pragma once
// The optional connection diagnostics: one tap runs the five capability
// probes one after another and lists the verdicts; each row opens the
// capability's detail page, which can copy the report and test again.
// Main thread only.

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace hvai {

class HVAITransport;

// The capabilities in run order.
const QStringList& HVAIProbeCapabilities();
// A balance result's amounts as "value currency" joined by " · " ("" when none).
QString HVAIBalanceAmounts(const QVariantMap& balance);
// The one-line balance text under a connection.
QString HVAIBalanceCaption(const std::optional<QVariantMap>& balance);

class HVAITestResults : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAITestResults(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAITestResults"); }

    // The caller's own record: verdicts are written into it.
    std::shared_ptr<QVariantMap> connection;
    QVariantMap results;
    int step = 0;
    bool running = false;

    void startTests();
    fw::ui::BarButtonItem* playButton() const { return play_; }

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return 6; }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForFooter(fw::ui::TableView*, int) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void nextTest();
    std::shared_ptr<HVAITransport> transport_;
    QPointer<fw::ui::BarButtonItem> play_;
};

class HVAITestDetail : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAITestDetail(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    ~HVAITestDetail() override;
    QString className() const override { return QStringLiteral("HVAITestDetail"); }

    std::shared_ptr<QVariantMap> connection;
    QString capability;
    QVariantMap record;
    bool allowRetest = false;
    bool busy = false;

    void copyReport();
    void retest();
    void rebuild();
    fw::ui::BarButtonItem* retestButton() const { return retest_; }

protected:
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

private:
    std::shared_ptr<HVAITransport> transport_;
    QPointer<fw::ui::BarButtonItem> retest_;
    fw::ObserverToken observer_ = 0;
};

HVAITestDetail* HVAITestDetailController(std::shared_ptr<QVariantMap> connection, const QString& capability,
                                         const std::optional<QVariantMap>& record, bool allowRetest);

}  // namespace hvai
