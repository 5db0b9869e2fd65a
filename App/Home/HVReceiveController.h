#pragma once
// HVReceiveController: the page of one received file. It shows the file
// and the actions that fit its kind: import it as a new project, copy it
// (an archive's contents) into an existing project, open a Mach-O's
// analysis page, stage an IPA for a header export, or hand it to a new or
// an existing AI session as pending attachments. Archives are expanded
// once per page, with a password when they need one.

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
    void work(std::function<std::optional<QVariant>(fw::Error* error)> block, std::function<void(const QVariant&)> done);
    void expand(std::function<void(const QString& folder)> completion, const std::optional<QString>& password = {});
    // The attachment entries the received file becomes.
    void prepareEntries(std::function<void(const QVariantList& entries)> completion);
    // Projects (to copy into) or sessions (to hand the entries to).
    void target(bool project, const QVariantList& entries);
    void confirmCopy(const QVariantMap& project);
    void perform(const QString& action);

    int numberOfSections(fw::ui::TableView*) override { return 2; }
    int numberOfRows(fw::ui::TableView*, int section) override { return section == 0 ? 1 : int(actions.size()); }
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
};

// The chooser of files inside an expanded archive, presented from the page
// in its own navigation; it passes the chosen attachment entries on. The
// attachments subsystem installs it; without one the expanded folder is
// handed over whole, as a read-only folder grant.
using HVReceiveAttachmentBrowserFactory = std::function<fw::ui::ViewController*(
    const QVariantList& sources, std::function<void(const QVariantList& entries)> completion)>;
HVReceiveAttachmentBrowserFactory& HVReceiveAttachmentBrowser();

// The outermost parent of a controller when it sits in a presented sheet.
fw::ui::ViewController* HVIncomingImportPresentation(fw::ui::ViewController* controller);
fw::ui::ViewController* HVIncomingImportAnchor(fw::ui::ViewController* controller);
