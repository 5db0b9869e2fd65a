#pragma once
// The child tasks of one chat session, newest first, refreshed every
// second while visible: cancel a running task, resume a stopped one, read
// a task's structured result.

#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QVariantList>

#include <memory>

namespace hvai {

class HVAISubtaskPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAISubtaskPage(const QString& session);
    ~HVAISubtaskPage() override;
    QString className() const override { return QStringLiteral("HVAISubtaskPage"); }

    QString session;
    QVariantList rows;

    void reload();
    // The actions of a task's sheet, in order (for the page and its tests).
    void openTask(int row);

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(rows.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForFooter(fw::ui::TableView*, int) override;
    void didSelectRow(fw::ui::TableView* t, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    std::shared_ptr<fw::DispatchTimer> timer_;
};

fw::ui::ViewController* HVAISubtaskController(const QString& session);

}  // namespace hvai
