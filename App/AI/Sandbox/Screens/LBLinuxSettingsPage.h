#pragma once
// The Linux tools page and the terminal settings menu, one table screen in
// two modes. Tools mode lists what the shared Linux environment can install
// (the Debian packages of the catalogue, the two offline suites and the
// iOS 26.0 SDK) with each one's live state, and installs, uninstalls and
// drops download caches one item at a time; the state lives in the runtime
// and the resource store, so the page shows work still running when it is
// opened again. Settings mode opens the pages around the terminal.

#include "Platform/UIKit/TableView.h"

#include <QVariantMap>

#include <optional>

class QTimer;

namespace hvai {

class LBLinuxSettingsPage final : public fw::ui::TableViewController {
    Q_OBJECT

public:
    LBLinuxSettingsPage(QString session, QString root, bool tools);
    QString className() const override { return QStringLiteral("LBLinuxSettingsPage"); }

    const QString& session() const { return session_; }
    bool toolsMode() const { return tools_; }
    const QVariantMap& toolInventory() const { return toolInventory_; }
    bool sdkBusy() const { return sdkBusy_; }

    void refreshTools();
    static bool sdkInstalled();
    // Whether a suite or the SDK 26.0 can be had here: it ships, or the
    // resource list names a download for it.
    static bool resourceAvailable(const QString& identifier);
    // The batch button's title and enabled state and the navigation
    // prompt, from the install-everything batch.
    void updateBatchButton();
    void installAllTapped();
    void installIdentifier(const QString& identifier);
    // The status text of a row, as the table shows it (tests).
    QString statusText(const QString& identifier) const;

    int numberOfSections(fw::ui::TableView*) override { return tools_ ? 3 : 1; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    struct Row {
        QString state, status;
        bool busy = false, installed = false, unavailable = false;
    };
    Row packageRow(const QString& identifier) const;
    // The resource list's entry and whether a resource can be had here, as
    // the last refresh read them; no answer before the first one.
    std::optional<QVariantMap> listedEntry(const QString& identifier) const;
    std::optional<bool> availableHere(const QString& identifier) const;
    Row resourceRow(const QString& identifier) const;
    void packageTapped(const QVariantMap& package, QWidget* anchor);
    void editHostServices();
    void resourceTapped(const QString& identifier, QWidget* anchor);
    void uninstall(const QString& identifier);
    void uninstallSDK();
    void showProcess(const QString& processID);

    QString session_, root_, sdkError_;
    bool tools_ = true, busy_ = false, sdkBusy_ = false;
    QVariantMap toolInventory_;
    QTimer* statusTimer_ = nullptr;
    fw::ui::BarButtonItem* batchButton_ = nullptr;
};

// The tools page; an empty session is "tools-setup".
fw::ui::ViewController* HVAIZIVToolsController(const QString& session);
// The terminal settings menu; an empty session is "local-terminal".
fw::ui::ViewController* HVAIZIVSettingsController(const QString& session, const QString& projectRoot);

}  // namespace hvai
