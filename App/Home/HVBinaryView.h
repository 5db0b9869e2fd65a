#pragma once
// HVBinaryView: a staged Mach-O examined by hand with the agent's read-only
// analysis (overview with encryption ranges, symbols, strings, ARM64
// disassembly, direct branch targets, header export). Every request goes
// through HVAIBinaryExecute on a background queue, one at a time.

#include "Platform/UIKit/TableView.h"

#include <QStringList>
#include <QVariantMap>

#include <optional>

class HVBinaryView : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVBinaryView(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVBinaryView"); }

    QVariantMap entry;
    QString action = QStringLiteral("overview");
    QString query;
    QString address;
    quint64 offset = 0;
    QStringList rows;
    std::optional<QVariantMap> last;
    bool busy = false;

    void menu();
    void search();
    void choose(const QString& next);
    void run();

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(rows.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    void display(const std::optional<QVariantMap>& result, const QString& error);
};

// The page for one staged binary (the entry's "binaryInputID").
HVBinaryView* HVBinaryWorkbench(const QVariantMap& entry);
// The actions of the menu, in order: [action, title].
const QList<QStringList>& HVBinaryViewActions();
