/*
 * Presents one proposed operation as a two-section table and reports the user's answer through a
 * callback. The first section describes the operation; the second gives each edit a choice row and
 * a patch row. Taps change the set of selected edits, and the approve button leads through a
 * confirmation alert to finish, which closes the sheet and then calls back. Finish and
 * viewDidDisappear share one decided flag, so whichever comes first settles the answer. Diff pages
 * are kept by edit index across row rebuilds and report their heights, which makes the table
 * reload.
 */
#include "App/AI/Chat/HVAIApprovalView.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/Git/HVGitDiff.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QBoxLayout>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace hvai {

using namespace fw::ui;

namespace {

// An edit without a kind counts as a source change, and an unknown kind is shown by its raw name.
QString KindLabel(const QString& kind) {
    if (kind.isEmpty() || kind == QLatin1String("source")) return QStringLiteral("源码修改");
    if (kind == QLatin1String("create")) return QStringLiteral("新建文件");
    if (kind == QLatin1String("delete")) return QStringLiteral("删除文件");
    if (kind == QLatin1String("config") || kind == QLatin1String("configuration")) return QStringLiteral("项目配置");
    return kind;
}

}  // namespace

HVAIApprovalView::~HVAIApprovalView() {
    // The view goes after this screen's own parts: its notice must not come.
    disconnect(viewGone_);
    stopDiffAnswers();
}

// A web view that closes can hand out another page's pending answer on the
// way. The table goes with the screen, or before it when the sheet's
// container is deleted (it says so before its children go): no answer may
// reach the table from then on.
void HVAIApprovalView::stopDiffAnswers() {
    for (const fw::ui::Ref<fwk::HVGitDiff>& page : std::as_const(diffViews_))
        if (page) page->contentHeightChanged = nullptr;
    // The flag covers pages made after this point: watchDiff refuses to connect them until
    // viewDidLoad clears it.
    diffAnswersStopped_ = true;
}

// The page calls back with a height only, so the edit index is captured to say which row it
// belongs to. The weak pointer turns a report that arrives after this screen is gone into a no-op.
void HVAIApprovalView::watchDiff(int edit, fwk::HVGitDiff* page) {
    if (!page || diffAnswersStopped_) return;
    QPointer<HVAIApprovalView> weak(this);
    page->contentHeightChanged = [weak, edit](double height) {
        if (weak) weak->diffHeightChanged(edit, height);
    };
}

HVAIApprovalView::HVAIApprovalView(const QVariantMap& plan, Decision decision)
    : TableViewController(TableStyle::InsetGrouped), plan_(plan), edits_(fw::Arr(plan, "edits")), decision_(std::move(decision)) {
    setTitle(QStringLiteral("审核本次操作"));
    // All edits start selected, so approving without touching a row accepts the whole plan.
    for (int i = 0; i < edits_.size(); ++i) selected_.insert(i);
    // As in UIKit, this keeps a swipe from closing the sheet, so the user has to pick a button.
    setModalInPresentation(true);
}

void HVAIApprovalView::viewDidLoad() {
    TableViewController::viewDidLoad();
    // A view made again (after its container was deleted) takes the answers
    // of the pages kept from before.
    diffAnswersStopped_ = false;
    for (auto it = diffViews_.cbegin(); it != diffViews_.cend(); ++it) watchDiff(it.key(), it.value().get());
    // Drops the link to an earlier view before the member is overwritten; otherwise the end of
    // that old view could stop the answers for the new one.
    disconnect(viewGone_);
    viewGone_ = connect(view(), &QObject::destroyed, this, [this] { stopDiffAnswers(); });
    QPointer<HVAIApprovalView> weak(this);
    approve_ = AIBar(QStringLiteral("checkmark"), QStringLiteral("批准所选"), [weak] { if (weak) weak->accept(); });
    navigationItem()->setRightBarButtonItem(approve_);
    navigationItem()->setLeftBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("拒绝"), [weak] { if (weak) weak->reject(); }));
}

// QSet has no defined order, so the indices are sorted to reach the callback in the order of the
// plan's edits.
QList<int> HVAIApprovalView::selected() const {
    QList<int> out(selected_.begin(), selected_.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Edit i owns row 2i for the choice and row 2i + 1 for the patch, so three edits make six rows and
// row 5 is the patch of edit 2. cellForRow and didSelectRow rely on the same layout.
int HVAIApprovalView::numberOfRows(TableView*, int section) { return section == 0 ? 1 : 2 * int(edits_.size()); }

QString HVAIApprovalView::titleForHeader(TableView*, int section) {
    return section == 0 ? QStringLiteral("批准仅用于下面这次操作") : QStringLiteral("逐项选择修改 · 红色删除 / 绿色新增");
}

QString HVAIApprovalView::titleForFooter(TableView*, int section) {
    return section == 0 ? QString()
                        : QStringLiteral("应用前再次核对文件内容。撤回只恢复本次 AI 修改，后续手工编辑会受到保护。删除和覆盖文件需你在此明确确认。");
}

TableCell HVAIApprovalView::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap call = fw::Dict(plan_, "request");
    if (ip.section == 0) {
        QVariantMap args = fw::Dict(call, "arguments");
        // Only the local copy loses these long texts, which keeps the printed arguments short;
        // plan_ keeps them.
        for (const char* key : {"edits", "before", "after", "content", "text"}) args.remove(QLatin1String(key));
        const QString name = fw::Str(call, "name");
        const QString summary = fw::Str(plan_, "summary");
        TableCell cell = AICell(summary.isEmpty() ? name : summary,
                                QStringLiteral("工具：%1\n%2").arg(name.isEmpty() ? QStringLiteral("操作") : name,
                                                               QString::fromUtf8(fw::JSON::write(args, fw::JSON::Pretty))),
                                QStringLiteral("hand.raised"));
        cell.selectable = false;
        cell.textLines = 0;
        cell.accessibilityIdentifier = QStringLiteral("approval-operation");
        return cell;
    }
    const int i = ip.row / 2;
    const QVariantMap edit = fw::Dict(edits_.value(i));
    const QString path = fw::Str(edit, "path").isEmpty() ? QStringLiteral("文件") : fw::Str(edit, "path");
    if (ip.row % 2 == 0) {
        TableCell cell;
        cell.style = CellStyle::Subtitle;
        cell.text = QStringLiteral("%1 · %2").arg(path, KindLabel(fw::Str(edit, "kind")));
        cell.textLines = 0;
        cell.textFont = preferredFont(TextStyle::Subheadline);
        cell.detail = fw::Str(edit, "reason").isEmpty() ? QStringLiteral("模型提出，待你确认") : fw::Str(edit, "reason");
        cell.detailLines = 0;
        cell.detailColor = Color::secondaryLabel();
        // The mark is read from selected_ each time the cell is made, so reloading the row is
        // enough to show a change.
        cell.accessory = selected_.contains(i) ? Accessory::Checkmark : Accessory::None;
        cell.accessibilityIdentifier = QStringLiteral("approval-edit-%1").arg(i);
        return cell;
    }
    // The patch of the edit in the diff page, made once and moved into
    // each new row widget (the table replaces its row widgets on reload).
    fw::ui::Ref<fwk::HVGitDiff>& page = diffViews_[i];
    if (!page) {
        page = fw::ui::Ref<fwk::HVGitDiff>(new fwk::HVGitDiff);
        page->compact = true;
        // No style of its own: the page follows the window the sheet is shown
        // in (the sheet is not in one yet while its rows are made).
        page->setTitle(path);
        page->content = fwk::HVReviewPatch(fw::Str(edit, "before"), fw::Str(edit, "after"),
                                           fw::Str(edit, "path").isEmpty() ? QStringLiteral("file") : fw::Str(edit, "path"));
        watchDiff(i, page.get());
    }
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("approval-diff-%1").arg(i));
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    QWidget* diff = page->view();
    // Qt deletes a widget's children along with it. Moving the view here takes it out of the
    // previous row's holder, so the page survives when the table discards that row.
    diff->setParent(holder);
    l->addWidget(diff);
    // QWidget::setParent hides the widget, so a moved view has to be shown again.
    diff->show();
    // The height is fixed when the row is made: 180 until the page has reported one, then the
    // stored value.
    holder->setFixedHeight(int(diffHeight(i)));
    TableCell cell;
    cell.content = holder;
    cell.selectable = false;
    return cell;
}

// Heights are rounded up and held between 100 and 520: 37.2 becomes 100, 240.3 becomes 241 and 900
// becomes 520.
void HVAIApprovalView::diffHeightChanged(int edit, double reported) {
    const double height = std::clamp(std::ceil(reported), 100.0, 520.0);
    // A change of one unit or less is ignored, so small rounding differences after a reload do not
    // cause another reload. The first report always passes, since the default is 0 and the
    // smallest height is 100.
    if (std::abs(height - diffHeights_.value(edit, 0)) <= 1) return;
    diffHeights_[edit] = height;
    // Existing holders keep their fixed size, so the rows must be rebuilt. Without a loaded view
    // the height is just stored for later.
    if (isViewLoaded()) tableView()->reloadData();
}

void HVAIApprovalView::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip);
    // Only the even rows of the second section toggle; the operation and the patches do not react.
    if (ip.section != 1 || ip.row % 2 != 0) return;
    const int i = ip.row / 2;
    if (selected_.contains(i)) selected_.remove(i);
    else selected_.insert(i);
    table->reloadRows({ip});
    // Approval needs at least one selected edit. A plan without edits has no rows to tap, so this
    // line never disables its button.
    if (approve_) approve_->setEnabled(!selected_.isEmpty());
}

// Nothing is decided here: the alert's execute action calls finish(true), and its cancel action
// leaves the sheet open with the selection unchanged.
void HVAIApprovalView::accept() {
    const QString summary = fw::Str(plan_, "summary");
    auto* alert = new AlertController(QStringLiteral("确认执行所选操作？"),
                                      summary.isEmpty() ? QStringLiteral("批准仅作用于当前参数和文件版本。") : summary);
    alert->addAction({QStringLiteral("再看看"), AlertAction::Style::Cancel});
    QPointer<HVAIApprovalView> weak(this);
    alert->addAction({QStringLiteral("执行"), AlertAction::Style::Default, [weak] { if (weak) weak->finish(true); }});
    present(alert, true);
}

void HVAIApprovalView::reject() { finish(false); }

void HVAIApprovalView::finish(bool approved) {
    if (decided_) return;
    decided_ = true;
    // Stays empty for a refusal and for a plan without edits. Otherwise it lists the approved
    // indices: three edits with the second unticked give [0, 2].
    std::optional<QVariantList> selection;
    if (approved && !edits_.isEmpty()) {
        selection = QVariantList();
        for (int i : selected()) selection->append(i);
    }
    // Copied so that the completion below does not touch this screen, which may be gone by the
    // time it runs.
    Decision decision = decision_;
    // Inside a navigation controller the whole container is the sheet, so that is what gets
    // dismissed.
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    sheet->dismiss(true, [decision, approved, selection] {
        if (decision) decision(approved, selection);
    });
}

// Covers a sheet that closes without a button being used and counts it as a refusal. After finish
// the flag is already set, which is why finish sets it before it dismisses.
void HVAIApprovalView::viewDidDisappear(bool animated) {
    TableViewController::viewDidDisappear(animated);
    if (decided_) return;
    decided_ = true;
    if (decision_) decision_(false, std::nullopt);
}

ViewController* HVAIApprovalController(const QVariantMap& request, HVAIApprovalView::Decision decision) {
    return new HVAIApprovalView(request, std::move(decision));
}

}  // namespace hvai
