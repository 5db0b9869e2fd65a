#pragma once
// The build results page: a summary of a build record's report and every
// file of the record (products first); text files open in the text viewer,
// the others go to the share sheet.

#include "Platform/UIKit/TableView.h"

#include <QDateTime>
#include <QVariantList>

namespace fwk {

class TessaryBuildResults : public fw::ui::TableViewController {
    Q_OBJECT
public:
    TessaryBuildResults();
    QString className() const override { return QStringLiteral("TessaryBuildResults"); }

    QString directory;
    QString projectName;
    // File entries {"name", "bytes", "date"} and summary rows [label, value].
    QVariantList files;
    QList<QStringList> summary;

    void reloadResults();
    void shareFiles(const QVariantList& entries, std::optional<fw::ui::IndexPath> anchor);
    void shareAll();
    fw::ui::BarButtonItem* shareItem() const { return share_; }

    int numberOfSections(fw::ui::TableView*) override { return 2; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void willDisplayCell(fw::ui::TableView* table, QWidget* cell, fw::ui::IndexPath ip) override;
    std::vector<fw::ui::MenuAction> contextMenu(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    fw::ui::BarButtonItem* share_ = nullptr;
};

}  // namespace fwk
