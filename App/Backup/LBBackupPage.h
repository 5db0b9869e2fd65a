#pragma once
// The backup page: back up chosen data categories, or restore them from a
// backup file at the next launch. Two modes switched in the navigation bar;
// the table lists the seven categories with their sizes, then the
// encryption and credential options (backup) or the file row (restore),
// then the local backups list. Below the table a work panel holds a summary
// line, a size and a time, the action button and a status line, and turns
// into a live progress display while work runs.
//
// A backup runs in the shared LBBackupTask and goes on when the page
// closes; the page follows the task whenever it is shown. A restore goes
// from the picked file through a complete inspection to a restore
// scheduled for the next launch. Main thread only.

#include "App/Backup/LBBackup.h"
#include "App/Backup/LBBackupProgressButton.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

// Measures all seven categories for the page (shared by every page of the
// process): a complete estimate younger than 30 seconds is handed out at
// once unless forced; otherwise the callback gets the held estimate with
// scanning true now, interim snapshots while the one scan runs, and the
// result (or the held estimate and the error) at the end.
using LBInventoryCallback =
    std::function<void(const std::optional<QVariantMap>& estimate, bool scanning, const std::optional<fw::Error>& error)>;
void LBLoadInventory(bool force, LBInventoryCallback callback);
// Forgets the held estimate (tests; a running scan still delivers).
void LBResetInventoryForTesting();

class LBBackupPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit LBBackupPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    ~LBBackupPage() override;
    QString className() const override { return QStringLiteral("LBBackupPage"); }

    // State.
    QSet<QString> selected;
    bool restore = false;
    bool encrypted = true;
    bool secrets = false;
    bool busy = false;
    bool rememberPassword = true;
    bool hasRememberedPassword = false;
    QString password;
    std::optional<QVariantMap> inspection;
    LBProgress progress;
    QPointer<fw::ui::Label> status;
    QPointer<QTimer> timer;
    std::optional<QVariantMap> estimate;
    QPointer<fw::ui::Label> summary;
    QPointer<LBBackupProgressButton> actionButton;
    QPointer<fw::ui::Label> sizeValue, timeValue, sizeCaption, timeCaption;
    std::optional<QString> scanFailure;
    bool scanning = false;
    bool measuredWork = false;
    bool oldToolbarHidden = true;
    double startedAt = 0;
    bool observingTask = false;
    QPointer<fw::ui::SegmentedControl> modeControl;
    QPointer<QWidget> workPanel;

    // Display (layout, categories and summary).
    void loadSizes(bool force);
    void refreshSizes() { loadSizes(true); }
    void scanSizes() { loadSizes(false); }
    void updateSummary();
    void updateWorkPanel();
    static QString duration(double seconds);
    double estimatedSeconds() const;
    void changeMode(int segment);
    void toggle(int tag, bool on);

    // Actions and the restore flow.
    void startWork(const QString& stage);
    void finishWork(const std::optional<fw::Error>& error);
    void run();
    void askPassword(bool setting, std::function<void(const QString&)> completion);
    void usePassword(const QString& newPassword);
    void attachBackupTask();
    void backupTaskChanged();
    void share(const QUrl& url);
    void inspect(const QUrl& url, const QString& filePassword);
    void presentPicker();
    void documentPicker(const QStringList& paths);
    void history();

    int numberOfSections(fw::ui::TableView*) override { return 3; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void willDisplayCell(fw::ui::TableView*, QWidget* cell, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    void buildWorkPanel();
    void stopTimer();
    bool excluded(const QString& category) const;
    QVariantMap sizes(const QString& key) const;
    void removeInspectionFolder();
    fw::ScopedObserver taskObserver_;
};

// Opens the backup page (the settings list pushes it).
LBBackupPage* LBBackupController();
