#pragma once
// FWKStoragePage: how much the device and the app hold, every storage
// category in a cleanable and a kept section, selection of whole
// categories or single items (through the storage browser), confirmation,
// cleaning with progress and a stop button, and the freed total. It opens
// with the last complete summary (kept in user defaults) while a fresh
// scan runs.

#include "App/Home/FWKStorageBrowser.h"

#include "Platform/Foundation/Progress.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QSet>
#include <QVariantMap>

#include <memory>

class QPushButton;

class FWKStoragePage : public fw::ui::ViewController, public fw::ui::TableDataSource {
    Q_OBJECT
public:
    FWKStoragePage();
    QString className() const override { return QStringLiteral("FWKStoragePage"); }

    QPointer<fw::ui::TableView> tableView;
    QVariantMap snapshot;
    QSet<QString> selected;
    StorageSelection selectedItems = std::make_shared<QVariantMap>();
    QPointer<QPushButton> cleanButton;
    bool working = false;
    bool cleaning = false;
    std::shared_ptr<fw::Progress> cleanProgress;

    void scan();
    QVariantList groups(bool clearable) const;
    quint64 selectedBytes() const;
    void updateButton();
    void toggleCategory(const QString& id);
    void confirm();
    void clean();
    void message(const QString& title, const QString& text);
    // "checkmark.circle.fill", "minus.circle.fill" or "circle".
    QString markOf(const QString& id) const;

    int numberOfSections(fw::ui::TableView*) override { return 3; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    QVariantMap groupAt(fw::ui::IndexPath ip) const;
    void reload();
};

FWKStoragePage* FWKStorageController();
// A summary with every category pending, shown before any scan finished.
QVariantMap FWKStoragePlaceholder();
