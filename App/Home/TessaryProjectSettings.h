#pragma once
// TessaryProjectSettings: the metadata of one project folder: display and
// product names and compiler lists of Quillfold.json, the package fields
// of the Debian control file and the target bundle ids of the filter
// property list. Every accepted edit is validated and saved at once, the
// three files as one transaction under the project lock (a failed write
// puts back the files already written); a refused edit shows the last
// saved values again.

#include "Platform/UIKit/TableView.h"

#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace fwk {
class FWKGitLease;
}

class TessaryProjectSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryProjectSettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("TessaryProjectSettings"); }

    enum Slot { Name, Product, Package, Version, Author, Description, Bundles, Optimization, Frameworks, Libraries,
                IncludeDirectories, Defines, PrefixHeader, SlotCount };

    QString root;
    std::function<void()> completion;
    void setRoot(const QString& r) { root = r; }
    void setCompletion(std::function<void()> c) { completion = std::move(c); }

    QStringList fields;          // the 13 slot texts
    QStringList acceptedValues;  // as last loaded or saved
    bool packageSwitch = false;
    std::optional<QString> filterName;
    bool ambiguousFilter = false;
    // The filter list parsed (its other keys survive a save); absent when
    // there is none or it does not parse as a dictionary.
    std::optional<QVariantMap> originalFilter;

    void saveChanges();
    void commit() { saveChanges(); }
    bool persistProject();
    // Puts an edited text into a slot and saves (what the value editor's
    // completion does).
    void applyEdit(int slot, const QString& text);
    void editSlot(int slot);

    int numberOfSections(fw::ui::TableView*) override { return 3; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void willDisplayCell(fw::ui::TableView*, QWidget* cell, fw::ui::IndexPath) override;

    // The slot a row shows (-1: the build preferences link row).
    static int slotAt(fw::ui::IndexPath ip);
    static QString slotLabel(int slot);

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void load();
    void revert();
    bool storeSymbolPolicy(const QString& policy);
    // The project lock for a save of a valid project; the reason is shown
    // when there is none.
    std::unique_ptr<fwk::FWKGitLease> writeLease();
};

// The control text with Package, Name, Version, Author and Description set.
QString TessaryRewriteControl(const QString& existing, const QList<QPair<QString, QString>>& fields,
                              const QString& author);
// A comma-separated list: pieces trimmed of spaces and tabs, empty ones dropped.
QStringList TessarySplitList(const QString& text);
