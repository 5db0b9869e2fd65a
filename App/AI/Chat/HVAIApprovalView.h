#pragma once
// The sheet on which the user approves or refuses one operation the run
// loop proposes: the operation with its arguments, and for file edits one
// choice row and one patch per edit. The decision is delivered exactly
// once; a sheet dismissed without one refuses.
#include "App/Git/HVGitDiff.h"
#include "Platform/UIKit/TableView.h"

#include <QMap>

#include <QSet>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

class HVAIApprovalView : public fw::ui::TableViewController {
    Q_OBJECT
public:
    using Decision = std::function<void(bool approved, const std::optional<QVariantList>& selection)>;
    HVAIApprovalView(const QVariantMap& plan, Decision decision);
    ~HVAIApprovalView() override;
    void accept();  // asks "确认执行所选操作？" first
    void reject();
    void finish(bool approved);
    bool decided() const { return decided_; }
    QList<int> selected() const;
    // The diff page of one edit (made when its row is first shown) and the
    // height its row takes.
    fwk::HVGitDiff* diffPage(int edit) const { return diffViews_.value(edit).get(); }
    double diffHeight(int edit) const { return diffHeights_.value(edit, 180); }
    void diffHeightChanged(int edit, double height);

    int numberOfSections(fw::ui::TableView*) override { return 2; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

private:
    QVariantMap plan_;
    QVariantList edits_;
    QSet<int> selected_;
    Decision decision_;
    bool decided_ = false;
    fw::ui::BarButtonItem* approve_ = nullptr;
    void stopDiffAnswers();
    void watchDiff(int edit, fwk::HVGitDiff* page);
    QMap<int, fw::ui::Ref<fwk::HVGitDiff>> diffViews_;
    bool diffAnswersStopped_ = false;
    QMetaObject::Connection viewGone_;
    QMap<int, double> diffHeights_;
};

fw::ui::ViewController* HVAIApprovalController(const QVariantMap& request, HVAIApprovalView::Decision decision);

}  // namespace hvai
