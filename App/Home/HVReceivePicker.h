#pragma once
// HVReceivePicker: a searchable chooser of records (projects, AI sessions
// or earlier receipts). The received-file page picks its target with it,
// and the history of received files ("接收的文件") is one that fills itself
// from the receipts on disk.

#include "Platform/UIKit/TableView.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace fw::ui {
class SearchController;
}

class HVReceivePicker : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVReceivePicker(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVReceivePicker"); }

    QVariantList items;
    QVariantList filtered;
    std::function<void(const QVariantMap& item)> select;
    // History rows show a receipt's kind and size instead of a project's.
    bool history = false;

    void updateSearchResults();
    void reload();
    fw::ui::SearchController* search() const { return search_; }

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(filtered.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    fw::ui::SearchController* search_ = nullptr;
};

// The receipts of "接收文件" and Incoming in Documents that still hold
// their file, newest first (read off the main thread by the history).
QVariantList HVIncomingReceipts(const QString& documents);
// The history page: an HVReceivePicker titled "接收的文件" whose rows open
// the received-file page of a receipt.
HVReceivePicker* HVIncomingHistory();
