#pragma once
// The git settings page in its three forms: the global page (identity,
// archive defaults, the way to the service accounts, quick setup), the
// project page (inheritance, identity, archive options, repository
// authentication, automatic upload, the archive log) and the accounts page
// (the service accounts, their default switches, adding, editing and
// deleting them). Main thread only; the project page reads its repository's
// status on the git queue each time it appears.

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/TableView.h"

#include <optional>

namespace fwk {

class HVGitSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVGitSettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    ~HVGitSettings() override;
    QString className() const override { return QStringLiteral("HVGitSettings"); }

    QString root;
    bool accountsMode = false;
    std::optional<QVariantMap> repository;
    std::optional<QVariantMap> settingsSnapshot;
    std::optional<QVariantMap> projectSnapshot;
    std::optional<QVariantList> eventSnapshot;
    bool settingsAppeared = false;

    QVariantMap values();
    QVariantMap projectValues();
    QVariantList eventRows();
    bool inherited();

    bool store(const QVariantMap& changes);
    void refreshVisibleSettings();
    void invalidateSettingsSnapshot();
    void toggle(const QString& key, bool on);
    void defaultAccount(const QString& accountID, bool on);
    void editAccount(const QVariantMap* account);
    void editAccount(const QVariantMap* account, const QString& origin);
    void authMenu(QWidget* cell);
    void quickSetup();
    void quickSetupForOrigin(const QString& origin);
    void backOneLevel();
    void patGuide();

    // The logical section shown at a displayed index (the second and third
    // are swapped: authentication is shown before the archive options).
    static int logicalSection(int displayed);

    int numberOfSections(fw::ui::TableView* table) override;
    int numberOfRows(fw::ui::TableView* table, int section) override;
    QString titleForHeader(fw::ui::TableView* table, int section) override;
    QString titleForFooter(fw::ui::TableView* table, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void willDisplayCell(fw::ui::TableView* table, QWidget* cell, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    void showEventDiff(const QVariantMap& event);
    fw::ObserverToken observer_ = 0;
};

// The page for a project folder, or the global page for an empty one.
HVGitSettings* FWKGitSettingsController(const QString& root);

}  // namespace fwk
