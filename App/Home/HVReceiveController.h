#pragma once
// HVReceiveController: the page of one received file. It shows the file
// and the actions that fit its kind: import it as a new project, or copy
// it (an archive's contents) into an existing project. Archives are
// expanded once per page, with a password when they need one.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/TableView.h"

#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class HVReceiveController : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVReceiveController(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVReceiveController"); }

    QVariantMap record;
    // [symbol, title, subtitle, action id]
    QList<QStringList> actions;
    std::optional<QString> expanded;
    bool busy = false;

    void close();
    void work(std::function<std::optional<QString>(fw::Error* error)> block, std::function<void(const QString&)> done);
    void expand(std::function<void(const QString& folder)> completion, const std::optional<QString>& password = {});
    void target();
    void confirmCopy(const QVariantMap& project);
    void perform(const QString& action);
    // Stages the stored Mach-O privately and opens the analysis page on it.
    void openBinary();

    int numberOfSections(fw::ui::TableView*) override { return 2; }
    int numberOfRows(fw::ui::TableView*, int section) override { return section == 0 ? 1 : int(actions.size()); }
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
};

// The outermost parent of a controller when it sits in a presented sheet.
fw::ui::ViewController* HVIncomingImportPresentation(fw::ui::ViewController* controller);
fw::ui::ViewController* HVIncomingImportAnchor(fw::ui::ViewController* controller);
