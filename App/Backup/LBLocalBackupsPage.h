#pragma once
// The backup files this device has made ("Documents/LumbraBackups/*.lumbrabak"),
// newest first, and one file's page with its name, size and date, sharing
// and deletion. Restoring goes through the backup page's own file picker.

#include "Platform/UIKit/TableView.h"

#include <QDateTime>
#include <QString>
#include <QVariantList>

// The localized medium date and short time of a moment.
QString LBBackupDateText(const QDateTime& date);
// The platform's "distant past": what an unreadable date shows.
QDateTime LBDistantPast();

class LBLocalBackupsPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit LBLocalBackupsPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("LBLocalBackupsPage"); }

    // One record per backup: {"url" (file URL), "bytes", "date"}.
    QVariantList files;
    void reloadBackups();
    // Listing finished since the last reloadBackups (tests wait for it).
    bool loaded() const { return loaded_; }

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(files.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    bool loaded_ = false;
};

class LBLocalBackupDetail : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit LBLocalBackupDetail(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("LBLocalBackupDetail"); }

    QUrl url;
    void setUrl(const QUrl& u) { url = u; }

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return 4; }
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    void remove();
};
