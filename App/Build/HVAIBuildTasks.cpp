#include "App/Build/HVAIBuildTasks.h"

#include "App/Build/HVAIBuildQueue.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <mutex>

namespace fw::build {

namespace {

std::mutex& resumeMutex() {
    static std::mutex m;
    return m;
}
HVAIBuildTasks::ResumeBuild& resumeStore() {
    static HVAIBuildTasks::ResumeBuild r;
    return r;
}

// A plain page whose whole view is the record as pretty-printed JSON.
class TaskRecordPage : public ui::ViewController {
public:
    explicit TaskRecordPage(QString text) : text_(std::move(text)) { setTitle(QStringLiteral("任务记录")); }
    QString className() const override { return QStringLiteral("HVAIBuildTaskRecord"); }

protected:
    void loadView() override {
        auto* view = new ui::TextView();
        view->setReadOnly(true);
        view->setMonospaced(12, ui::FontWeight::Regular);
        view->setPlainText(text_);
        setView(view);
    }

private:
    QString text_;
};

}  // namespace

void HVAIBuildTasks::setResumeBuild(ResumeBuild resume) {
    std::lock_guard<std::mutex> lock(resumeMutex());
    resumeStore() = std::move(resume);
}

HVAIBuildTasks::HVAIBuildTasks() : ui::TableViewController(ui::TableStyle::InsetGrouped) {
    setTitle(QStringLiteral("构建任务队列"));
}

HVAIBuildTasks* HVAIBuildQueueController() { return new HVAIBuildTasks(); }

void HVAIBuildTasks::viewDidLoad() {
    ui::TableViewController::viewDidLoad();
    tableView()->setDataSource(this);
}

void HVAIBuildTasks::reload() {
    QVariantList tasks = HVAIBuildQueue::shared().tasks();
    std::reverse(tasks.begin(), tasks.end());
    rows_ = tasks;
    if (isViewLoaded()) tableView()->reloadData();
}

void HVAIBuildTasks::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    reload();
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setInterval(1000);
        QPointer<HVAIBuildTasks> weak(this);
        connect(timer_, &QTimer::timeout, this, [weak] {
            if (weak) weak->reload();
        });
        timer_->start();
    }
}

void HVAIBuildTasks::viewDidDisappear(bool animated) {
    ui::TableViewController::viewDidDisappear(animated);
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
}

ui::TableCell HVAIBuildTasks::cellForRow(ui::TableView*, ui::IndexPath ip) {
    const QVariantMap r = Dict(rows_.value(ip.row));
    ui::TableCell cell;
    cell.style = ui::CellStyle::Subtitle;
    cell.text = Str(r, QStringLiteral("name"));
    cell.detail = QStringLiteral("%1 · %2%\n%3")
                      .arg(Str(r, QStringLiteral("state")), QString::number(Num(r, QStringLiteral("progress")) * 100, 'f', 0),
                           Str(r, QStringLiteral("stage")));
    cell.detailLines = 0;
    cell.symbol = QStringLiteral("hammer");
    return cell;
}

QString HVAIBuildTasks::titleForFooter(ui::TableView*, int) {
    return QStringLiteral("同一时间运行一个本机构建。取消在快照或编译步骤边界生效。失败与中断保留日志、产物路径和检查点；重新构建核对当前文件并沿用现有审批。后台运行仍受iOS系统调度。");
}

void HVAIBuildTasks::didSelectRow(ui::TableView* table, ui::IndexPath ip) {
    const QVariantMap r = Dict(rows_.value(ip.row));
    if (r.isEmpty()) return;
    const QString state = Str(r, QStringLiteral("state"));
    const QString id = Str(r, QStringLiteral("id"));
    const QString root = Str(r, QStringLiteral("root"));
    auto* sheet = new ui::AlertController(Str(r, QStringLiteral("name")), Str(r, QStringLiteral("stage")),
                                          ui::AlertController::Style::ActionSheet);
    QPointer<HVAIBuildTasks> weak(this);
    if (state == QLatin1String("running") || state == QLatin1String("queued"))
        sheet->addAction({QStringLiteral("取消任务"), ui::AlertAction::Style::Destructive, [weak, id] {
                              HVAIBuildQueue::shared().cancel(id);
                              if (weak) weak->reload();
                          }});
    if (state == QLatin1String("failed") || state == QLatin1String("interrupted") || state == QLatin1String("cancelled"))
        sheet->addAction({QStringLiteral("从检查点重新构建…"), ui::AlertAction::Style::Default, [weak, root] {
                              if (weak) weak->confirmRebuild(root);
                          }});
    sheet->addAction({QStringLiteral("查看检查点 / 结果"), ui::AlertAction::Style::Default, [weak, r] {
                          if (weak) weak->showRecord(r);
                      }});
    sheet->addAction({QStringLiteral("关闭"), ui::AlertAction::Style::Cancel});
    if (QWidget* cell = table ? table->cellWidget(ip) : nullptr) sheet->popover().sourceView = cell;
    present(sheet);
}

void HVAIBuildTasks::confirmRebuild(const QString& root) {
    auto* alert = new ui::AlertController(
        QStringLiteral("重新构建当前项目？"),
        QStringLiteral("这是一次新的本机构建。将重新核对当前源码、配置与SDK；只有校验一致的成功编译步骤可复用，失败步骤重跑。"));
    alert->addAction({QStringLiteral("取消"), ui::AlertAction::Style::Cancel});
    QPointer<HVAIBuildTasks> weak(this);
    alert->addAction({QStringLiteral("确认构建"), ui::AlertAction::Style::Default, [weak, root] {
                          if (!weak) return;
                          ResumeBuild resume;
                          {
                              std::lock_guard<std::mutex> lock(resumeMutex());
                              resume = resumeStore();
                          }
                          if (resume && resume(root, weak->navigationController())) return;
                          auto* gone = new ui::AlertController(QStringLiteral("项目已移动或删除"),
                                                               QStringLiteral("请从项目列表打开可用项目后重新构建。"));
                          gone->addAction({QStringLiteral("好"), ui::AlertAction::Style::Cancel});
                          weak->present(gone);
                      }});
    present(alert);
}

void HVAIBuildTasks::showRecord(const QVariantMap& record) {
    const QString text = QString::fromUtf8(JSON::write(record, JSON::Pretty));
    if (ui::NavigationController* nav = navigationController()) nav->pushViewController(new TaskRecordPage(text), true);
}

}  // namespace fw::build
