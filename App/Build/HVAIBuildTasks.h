#pragma once
// The build task page: the queue's records newest first, refreshed every
// second while visible; a row offers cancelling a waiting or running task,
// rebuilding the project of a failed, interrupted or cancelled one, and the
// full record as JSON.

#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QTimer>
#include <QVariantList>

#include <functional>

namespace fw::ui {
class NavigationController;
}

namespace fw::build {

class HVAIBuildTasks : public ui::TableViewController {
    Q_OBJECT
public:
    // Opens the project's editor and starts a build there; false when no
    // local project has that root. Installed by the editor.
    using ResumeBuild = std::function<bool(const QString& root, ui::NavigationController* navigation)>;
    static void setResumeBuild(ResumeBuild resume);

    HVAIBuildTasks();
    QString className() const override { return QStringLiteral("HVAIBuildTasks"); }

    void reload();
    const QVariantList& rows() const { return rows_; }
    QTimer* timer() const { return timer_; }

    int numberOfSections(ui::TableView*) override { return 1; }
    int numberOfRows(ui::TableView*, int) override { return int(rows_.size()); }
    ui::TableCell cellForRow(ui::TableView* table, ui::IndexPath ip) override;
    QString titleForFooter(ui::TableView*, int) override;
    void didSelectRow(ui::TableView* table, ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void confirmRebuild(const QString& root);
    void showRecord(const QVariantMap& record);
    QVariantList rows_;
    QPointer<QTimer> timer_;
};

// The page factory the app delegate and the agent settings page open.
HVAIBuildTasks* HVAIBuildQueueController();

}  // namespace fw::build
