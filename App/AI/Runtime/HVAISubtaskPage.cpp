/*
 * Shows one session's child tasks as a table drawn from the shared HVAISubtasks store, which holds
 * the real state; rows is just a copy of it. reload() refills that copy on load, on each
 * appearance, after a cancel or resume, and by timer until the page disappears. A tapped row goes
 * through openTask() to a sheet whose actions call the store or push a view of the task's JSON.
 * Sheet actions and timer ticks may run after the page is gone, so they hold it through a QPointer
 * and test it first.
 */
#include "App/AI/Runtime/HVAISubtaskPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Runtime/HVAISubtasks.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>
#include <QVBoxLayout>

namespace hvai {

using namespace fw::ui;
using fw::Str;

namespace {

// Read-only, monospaced view of one text. The text is taken at construction and shown once the
// view loads, so later changes to the task do not reach it.
class HVAISubtaskResult : public ViewController {
public:
    explicit HVAISubtaskResult(QString text) : text_(std::move(text)) { setTitle(QStringLiteral("子任务结果")); }
    QString className() const override { return QStringLiteral("HVAISubtaskResult"); }
    // Null until viewDidLoad() runs; after that its Qt parent, the page's view, owns it.
    TextView* textView = nullptr;

protected:
    void viewDidLoad() override {
        auto* layout = new QVBoxLayout(view());
        layout->setContentsMargins(0, 0, 0, 0);
        textView = new TextView(view());
        textView->setEditable(false);
        textView->setMonospaced(13);
        textView->setText(text_);
        layout->addWidget(textView);
    }

private:
    QString text_;
};

}  // namespace

ViewController* HVAISubtaskController(const QString& session) { return new HVAISubtaskPage(session); }

HVAISubtaskPage::HVAISubtaskPage(const QString& s) : TableViewController(TableStyle::InsetGrouped), session(s) {
    setTitle(QStringLiteral("专用子任务"));
}

HVAISubtaskPage::~HVAISubtaskPage() {
    if (timer_) timer_->cancel();
}

void HVAISubtaskPage::viewDidLoad() {
    tableView()->setDataSource(this);
    tableView()->setObjectName(QStringLiteral("agent-subtasks"));
    reload();
}

void HVAISubtaskPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
    // Appearing twice without disappearing in between would otherwise leave the earlier timer
    // uncancelled beside the new one.
    if (timer_) timer_->cancel();
    QPointer<HVAISubtaskPage> self(this);
    timer_ = fw::DispatchTimer::start(
        fw::DispatchQueue::main(), std::chrono::milliseconds(1000),
        [self] {
            if (self) self->reload();
        },
        std::chrono::milliseconds(1000));
}

void HVAISubtaskPage::viewWillDisappear(bool animated) {
    TableViewController::viewWillDisappear(animated);
    if (timer_) timer_->cancel();
    timer_.reset();
}

void HVAISubtaskPage::reload() {
    const QVariantList records = HVAISubtasks::shared().records(session);
    rows.clear();
    // The store answers in creation order, so walking it backwards puts the newest task in row 0.
    for (qsizetype i = records.size() - 1; i >= 0; --i) rows.append(records[i]);
    tableView()->reloadData();
}

TableCell HVAISubtaskPage::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap task = rows.value(ip.row).toMap();
    const double finished = fw::Num(task, QStringLiteral("finishedAt"));
    // A task without an end time is measured up to now, so its count grows with each refresh.
    // Started at 1000 and finished at 1075.4 it reads 75 seconds; the floor of zero covers a clock
    // that was set back after the start.
    const double end = finished > 0 ? finished : fw::TimeIntervalSince1970();
    const double elapsed = std::max(0.0, end - fw::Num(task, QStringLiteral("startedAt")));
    TableCell cell = AICell(Str(task, QStringLiteral("kind")) == QLatin1String("build") ? QStringLiteral("构建子任务") : QStringLiteral("分析子任务"),
                            QStringLiteral("%1 · %2秒\n%3")
                                .arg(Str(task, QStringLiteral("state")))
                                .arg(QString::number(elapsed, 'f', 0))
                                .arg(Str(task, QStringLiteral("stage"))),
                            QStringLiteral("list.bullet.rectangle"));
    cell.accessibilityIdentifier = QStringLiteral("subtask-") + Str(task, QStringLiteral("id"));
    return cell;
}

QString HVAISubtaskPage::titleForFooter(TableView*, int) {
    // The limit of three and the depth of 1 repeat values fixed in HVAISubtasks.cpp; change them
    // together.
    return QStringLiteral(
        "构建与分析专用任务；每会话最多3个，深度固定1。子任务不继承写权限，修改及构建需独立审批。构建仍共用单活队列。取消保留部分结果；可明确继续。App 重启后请回原会话请求继续，以重新选择模型和核对项目，不自动重放。");
}

void HVAISubtaskPage::didSelectRow(TableView* t, IndexPath ip) {
    t->deselectRow(ip, true);
    openTask(ip.row);
}

void HVAISubtaskPage::openTask(int row) {
    const QVariantMap task = rows.value(row).toMap();
    // value() gives an empty map for a row that no longer exists, and then no sheet opens.
    if (task.isEmpty()) return;
    // The actions keep the task's id, not its row: a refresh while the sheet is open can put a new
    // task on top and shift each row down.
    const QString id = Str(task, QStringLiteral("id"));
    QString message = Str(task, QStringLiteral("partial"));
    if (message.isEmpty()) message = Str(task, QStringLiteral("stage"));
    auto* sheet = new AlertController(Str(task, QStringLiteral("state")), message, AlertController::Style::ActionSheet);
    QPointer<HVAISubtaskPage> self(this);
    if (Str(task, QStringLiteral("state")) == QLatin1String("running"))
        sheet->addAction({QStringLiteral("取消子任务"), AlertAction::Style::Destructive, [self, id] {
                              if (!self) return;
                              // If the task ended while the sheet was open, cancel() returns false
                              // and changes nothing; the reload then shows how it ended.
                              HVAISubtasks::shared().cancel(id, self->session);
                              self->reload();
                          }});
    // Asked when the sheet is built; resume() checks again on the tap, since other tasks may have
    // taken the free places by then.
    if (HVAISubtasks::shared().canResume(id, session))
        sheet->addAction({QStringLiteral("继续子任务"), AlertAction::Style::Default, [self, id] {
                              if (!self) return;
                              fw::Error error;
                              if (!HVAISubtasks::shared().resume(id, self->session, &error))
                                  AIAlert(self, QStringLiteral("无法继续"), error.message);
                              self->reload();
                          }});
    // Captures the record as it was when the sheet opened, so the pushed page can be older than
    // the row behind it.
    sheet->addAction({QStringLiteral("查看结构化结果"), AlertAction::Style::Default, [self, task] {
                          if (!self || !self->navigationController()) return;
                          self->navigationController()->pushViewController(
                              new HVAISubtaskResult(QString::fromUtf8(fw::JSON::write(task, fw::JSON::Pretty | fw::JSON::SortedKeys))));
                      }});
    sheet->addAction({QStringLiteral("关闭"), AlertAction::Style::Cancel});
    sheet->popover().sourceView = tableView()->cellWidget({0, row});
    present(sheet, true);
}

}  // namespace hvai
