#pragma once
// The diagnostics page of a project's last build, the entry to the rule
// based repairs (preview, apply, undo) and to the manual runtime-risk scan;
// and the repair preview it presents, where single edits can be deselected
// before they are applied under the project lease.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QSet>
#include <QVariantList>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace fw::ui {
class Button;
}

namespace fw::build {

// What the pages need of the git subsystem, installed by the app shell:
// whether a project's settings ask for a checkpoint before a repair, the
// shared git queue, and the checkpoint commit itself (its id, or empty with
// the error). Unset: no protection.
struct TessaryRepairGitServices {
    std::function<bool(const QString& root)> protects;
    std::function<void(std::function<void()> block)> gitQueueAsync;
    std::function<QString(const QString& root, const QString& message, Error* error)> checkpoint;
};
void TessarySetRepairGitServices(TessaryRepairGitServices services);

class TessaryRepairPreview : public ui::ViewController {
    Q_OBJECT
public:
    TessaryRepairPreview();
    QString className() const override { return QStringLiteral("TessaryRepairPreview"); }

    QString root;
    QVariantList diagnostics;
    QString logText;
    QVariantList findings;
    QVariantList plan;
    std::function<void()> completion;

    QSet<QString> selected;
    QVariantList editChoices;
    QList<QPointer<ui::Button>> toggles;  // one per edit choice
    QVBoxLayout* content = nullptr;

    void toggleChange(int tag);
    void cancel();
    void apply();
    void applyConfirmed();
    ui::BarButtonItem* applyButton() const { return apply_; }
    // The texts shown, in order (tests read the rendered page through it).
    QStringList renderedTexts() const;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void renderChanges();
    QWidget* diffBlock(const QString& text, bool added);
    void writeStep();
    void message(const QString& title, const QString& text);
    ui::BarButtonItem* apply_ = nullptr;
    QStringList rendered_;
};

class TessaryDiagnostics : public ui::TableViewController {
    Q_OBJECT
public:
    TessaryDiagnostics();
    QString className() const override { return QStringLiteral("TessaryDiagnostics"); }

    QString root;
    std::function<void()> repairCompletion;
    QVariantList items;
    QString logText;
    ui::BarButtonItem* scanButton = nullptr;
    std::function<void(const QVariantMap& item)> selection;

    void fullLog();
    void scanRisks();
    void repair();
    void undoRepair();
    void undoRepairConfirmed();
    ui::BarButtonItem* repairButton() const { return repair_; }
    ui::BarButtonItem* undoButton() const { return undo_; }

    int numberOfSections(ui::TableView*) override { return 1; }
    int numberOfRows(ui::TableView*, int) override { return int(items.size()); }
    ui::TableCell cellForRow(ui::TableView* table, ui::IndexPath ip) override;
    void willDisplayCell(ui::TableView* table, QWidget* cell, ui::IndexPath ip) override;
    std::vector<ui::MenuAction> contextMenu(ui::TableView* table, ui::IndexPath ip) override;
    void didSelectRow(ui::TableView* table, ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    void message(const QString& title, const QString& text);
    ui::BarButtonItem* repair_ = nullptr;
    ui::BarButtonItem* undo_ = nullptr;
};

}  // namespace fw::build
