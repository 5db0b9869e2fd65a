#include "App/Build/TessaryDiagnostics.h"

#include "App/Build/TessaryScreenServices.h"

#include "App/Build/CompatibilityPlan.h"
#include "App/Build/CompatibilityRepair.h"
#include "App/Build/CompatibilityRules.h"
#include "App/Build/HVRuntimeRisks.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QClipboard>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include <mutex>

namespace fw::build {

namespace {

std::mutex& gitMutex() {
    static std::mutex m;
    return m;
}
TessaryRepairGitServices& gitStore() {
    static TessaryRepairGitServices s;
    return s;
}
TessaryRepairGitServices gitServices() {
    std::lock_guard<std::mutex> lock(gitMutex());
    return gitStore();
}

void showMessage(ui::ViewController* host, const QString& title, const QString& text) {
    auto* alert = new ui::AlertController(title, text);
    alert->addAction({QStringLiteral("好"), ui::AlertAction::Style::Cancel});
    host->present(alert);
}

// A read-only text page (the full build log).
class LogPage : public ui::ViewController {
public:
    LogPage(const QString& title, QString text) : text_(std::move(text)) { setTitle(title); }
    QString className() const override { return QStringLiteral("TessaryText"); }

protected:
    void loadView() override {
        auto* view = new ui::TextView();
        view->setReadOnly(true);
        view->setMonospaced(12);
        view->setPlainText(text_);
        if (TessaryInstalledScreenServices().enableTextLinks) TessaryInstalledScreenServices().enableTextLinks(view);
        setView(view);
    }

private:
    QString text_;
};

ui::Label* label(const QString& text, double size, ui::FontWeight weight, const ui::Color& color = {}) {
    auto* l = new ui::Label(text);
    l->setFixedFont(size, weight);
    l->setNumberOfLines(0);
    if (color.isValid()) l->setTextColor(color);
    return l;
}

QString valueText(const QVariant& v) { return v.isValid() ? v.toString() : QString(); }

}  // namespace

void TessarySetRepairGitServices(TessaryRepairGitServices services) {
    std::lock_guard<std::mutex> lock(gitMutex());
    gitStore() = std::move(services);
}

// ------------------------------------------------------------ preview

TessaryRepairPreview::TessaryRepairPreview() { setTitle(QStringLiteral("适配修改预览")); }

void TessaryRepairPreview::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    if (TessaryInstalledScreenServices().applyTheme) TessaryInstalledScreenServices().applyTheme(this);
}

void TessaryRepairPreview::loadView() {
    QPointer<TessaryRepairPreview> weak(this);
    navigationItem()->setLeftBarButtonItem(new ui::BarButtonItem(QStringLiteral("取消"), [weak] {
        if (weak) weak->cancel();
    }));
    apply_ = new ui::BarButtonItem(QStringLiteral("应用修复"), [weak] {
        if (weak) weak->apply();
    }, ui::BarButtonItem::Style::Done);
    navigationItem()->setRightBarButtonItem(apply_);
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    ui::setBackgroundColor(scroll, ui::Color::systemBackground());
    auto* column = new QWidget();
    content = new QVBoxLayout(column);
    content->setSpacing(16);
    content->setContentsMargins(16, 16, 16, 24);
    scroll->setWidget(column);
    setView(scroll);
    selected.clear();
    for (const QVariant& e : plan)
        for (const QVariant& ed : Arr(Dict(e), QStringLiteral("edits"))) selected.insert(Str(Dict(ed), QStringLiteral("id")));
    editChoices.clear();
    renderChanges();
}

QStringList TessaryRepairPreview::renderedTexts() const { return rendered_; }

void TessaryRepairPreview::viewDidLayoutSubviews() {
    if (TessaryInstalledScreenServices().enableLinks && isViewLoaded()) TessaryInstalledScreenServices().enableLinks(view());
}

void TessaryRepairPreview::renderChanges() {
    auto add = [this](QLayout* into, QWidget* w, const QString& text) {
        into->addWidget(w);
        rendered_ << text;
    };
    const QString header = QStringLiteral("可修复 · %1 个文件").arg(plan.size());
    add(content, label(header, 15, ui::FontWeight::Semibold), header);
    const QString hint = QStringLiteral("逐项勾选后应用。红色为原内容，绿色为修改后内容。修改前保存备份；修复后请重新构建验证。");
    add(content, label(hint, 12, ui::FontWeight::Regular, ui::Color::secondaryLabel()), hint);
    for (const QVariant& e : plan) {
        const QVariantMap entry = Dict(e);
        auto* card = new QFrame();
        card->setObjectName(QStringLiteral("repairCard"));
        card->setStyleSheet(QStringLiteral("#repairCard { background: %1; border-radius: 14px; }")
                                .arg(ui::Color::secondarySystemBackground().resolvedFor(card).name()));
        auto* stack = new QVBoxLayout(card);
        stack->setSpacing(12);
        stack->setContentsMargins(12, 14, 12, 14);
        const QString file = Str(entry, QStringLiteral("file"));
        const QString title = QStringLiteral("%1 · %2").arg(
            file == QLatin1String("Quillfold.json") ? QStringLiteral("项目配置修改") : QStringLiteral("源码修改"), file);
        add(stack, label(title, 14, ui::FontWeight::Semibold), title);
        for (const QVariant& ed : Arr(entry, QStringLiteral("edits"))) {
            const QVariantMap edit = Dict(ed);
            const int tag = int(editChoices.size());
            editChoices.append(edit);
            const QString buttonTitle = QStringLiteral("  %1 · 行 %2 · %3")
                                            .arg(Str(edit, QStringLiteral("ruleID")), valueText(edit.value(QStringLiteral("line"))),
                                                 Str(edit, QStringLiteral("ruleName")));
            auto* button = new ui::Button(buttonTitle);
            button->setSymbol(QStringLiteral("checkmark.circle.fill"));
            button->setMinimumHeight(44);
            ui::setAccessibilityLabel(button, buttonTitle);
            QPointer<TessaryRepairPreview> weak(this);
            button->onTap = [weak, tag] {
                if (weak) weak->toggleChange(tag);
            };
            toggles.append(button);
            add(stack, button, buttonTitle);
            const QString reason = Str(edit, QStringLiteral("reason"));
            add(stack, label(reason, 12, ui::FontWeight::Regular, ui::Color::secondaryLabel()), reason);
            const QString before = edit.contains(QStringLiteral("displayBefore")) ? Str(edit, QStringLiteral("displayBefore"))
                                                                                 : Str(edit, QStringLiteral("before"));
            const QString after = edit.contains(QStringLiteral("displayAfter")) ? Str(edit, QStringLiteral("displayAfter"))
                                                                               : Str(edit, QStringLiteral("after"));
            stack->addWidget(diffBlock(before, false));
            stack->addWidget(diffBlock(after, true));
            const QString sources = QStringLiteral("规则来源：\n%1").arg(Strings(edit.value(QStringLiteral("sources"))).join(QLatin1Char('\n')));
            add(stack, label(sources, 11, ui::FontWeight::Regular, ui::Color::secondaryLabel()), sources);
        }
        content->addWidget(card);
    }
    for (const QVariant& f : findings) {
        const QVariantMap finding = Dict(f);
        const QString kind = Str(Dict(finding, QStringLiteral("handling")), QStringLiteral("category")) == QLatin1String("choice")
                                 ? QStringLiteral("需要选择方案")
                                 : QStringLiteral("仅诊断建议");
        const QString verified = Str(Dict(finding, QStringLiteral("validation")), QStringLiteral("status")) == QLatin1String("verified")
                                     ? QStringLiteral("已验证")
                                     : QStringLiteral("待验证（不自动修改）");
        const QString text = QStringLiteral("%1 · %2 %3\n%4 · 行 %5\n%6\n验证：%7\n来源：%8")
                                 .arg(kind, Str(finding, QStringLiteral("id")), Str(finding, QStringLiteral("name")),
                                      Str(finding, QStringLiteral("file")), valueText(finding.value(QStringLiteral("line"))),
                                      Str(finding, QStringLiteral("explanation")), verified,
                                      Strings(finding.value(QStringLiteral("sources"))).join(QLatin1Char('\n')));
        add(content, label(text, 12, ui::FontWeight::Regular, ui::Color::secondaryLabel()), text);
    }
    content->addStretch(1);
    apply_->setEnabled(!selected.isEmpty());
}

QWidget* TessaryRepairPreview::diffBlock(const QString& text, bool added) {
    const ui::Color color = added ? ui::Color::dynamic(QColor::fromRgbF(0.1, 0.42, 0.23), QColor::fromRgbF(0.4, 0.88, 0.57))
                                  : ui::Color::dynamic(QColor::fromRgbF(0.68, 0.16, 0.2), QColor::fromRgbF(1.0, 0.53, 0.54));
    auto* block = new QFrame();
    block->setObjectName(QStringLiteral("diffBlock"));
    const QColor c = color.resolvedFor(block);
    block->setStyleSheet(QStringLiteral("#diffBlock { background: rgba(%1,%2,%3,0.09); border: 1px solid rgba(%1,%2,%3,0.18); border-radius: 10px; }")
                             .arg(c.red()).arg(c.green()).arg(c.blue()));
    auto* stack = new QVBoxLayout(block);
    stack->setSpacing(8);
    stack->setContentsMargins(12, 12, 12, 12);
    const QString caption = added ? QStringLiteral("＋ 修改后") : QStringLiteral("− 修改前");
    auto* cap = label(caption, 12, ui::FontWeight::Semibold, color);
    stack->addWidget(cap);
    const QString body = !text.isEmpty() ? text : added ? QStringLiteral("（无新增内容）") : QStringLiteral("（此处新增，无原内容）");
    auto* bodyLabel = new ui::Label(body);
    bodyLabel->setFixedFont(13, ui::FontWeight::Regular, true);
    bodyLabel->setNumberOfLines(0);
    bodyLabel->setTextColor(color);
    ui::setAccessibilityLabel(bodyLabel, QStringLiteral("%1，%2").arg(added ? QStringLiteral("修改后") : QStringLiteral("修改前"), body));
    stack->addWidget(bodyLabel);
    rendered_ << caption << body;
    return block;
}

void TessaryRepairPreview::toggleChange(int tag) {
    if (tag < 0 || tag >= editChoices.size()) return;
    const QString id = Str(Dict(editChoices[tag]), QStringLiteral("id"));
    if (selected.contains(id)) selected.remove(id);
    else selected.insert(id);
    if (tag < toggles.size() && toggles[tag])
        toggles[tag]->setSymbol(selected.contains(id) ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"));
    apply_->setEnabled(!selected.isEmpty());
}

// The preview sits in the navigation controller that was presented.
void TessaryRepairPreview::cancel() { (navigationController() ? static_cast<ui::ViewController*>(navigationController()) : this)->dismiss(true); }

void TessaryRepairPreview::message(const QString& title, const QString& text) { showMessage(this, title, text); }

void TessaryRepairPreview::apply() {
    const QVariantList chosen = FWKSelectedCompatibilityPlan(plan, selected);
    qsizetype count = 0;
    for (const QVariant& e : chosen) count += Arr(Dict(e), QStringLiteral("edits")).size();
    if (count == 0) return;
    auto* alert = new ui::AlertController(
        QStringLiteral("确认应用修复？"),
        QStringLiteral("将应用已勾选的 %1 处修改，涉及 %2 个文件。应用前保存备份，完成后请重新构建验证。").arg(count).arg(chosen.size()));
    alert->addAction({QStringLiteral("取消"), ui::AlertAction::Style::Cancel});
    QPointer<TessaryRepairPreview> weak(this);
    alert->addAction({QStringLiteral("应用修复"), ui::AlertAction::Style::Default, [weak] {
                          if (weak) weak->applyConfirmed();
                      }});
    present(alert);
}

void TessaryRepairPreview::writeStep() {
    const QVariantList chosen = FWKSelectedCompatibilityPlan(plan, selected);
    std::unique_ptr<fwk::FWKGitLease> lease = fwk::FWKGitLease::tryWrite();
    if (!lease) {
        message(QStringLiteral("Git 正在处理"), QStringLiteral("请稍后重新预览修复。"));
        apply_->setEnabled(true);
        return;
    }
    Error error;
    if (!FWKRecordRepairContext(root, diagnostics, logText, &error) || !FWKApplyCompatibilityPlan(root, chosen, &error)) {
        message(QStringLiteral("修复未应用"), error.localizedDescription());
        apply_->setEnabled(true);
        return;
    }
    fwk::MarkSaved(root);
    (navigationController() ? static_cast<ui::ViewController*>(navigationController()) : this)->dismiss(true, completion);
}

void TessaryRepairPreview::applyConfirmed() {
    const TessaryRepairGitServices git = gitServices();
    const bool protect = git.protects && git.checkpoint && git.gitQueueAsync && git.protects(root) &&
                         Files::exists(root + QStringLiteral("/.git"));
    if (!protect) {
        writeStep();
        return;
    }
    apply_->setEnabled(false);
    QPointer<TessaryRepairPreview> weak(this);
    git.gitQueueAsync([weak, git] {
        DispatchQueue::main().sync([weak, git] {
            if (!weak) return;
            std::unique_ptr<fwk::FWKGitLease> lease = fwk::FWKGitLease::tryWrite();
            if (!lease) {
                weak->apply_->setEnabled(true);
                weak->message(QStringLiteral("Git 正在处理"), QStringLiteral("请稍后重试。"));
                return;
            }
            Error error;
            const QString commit = git.checkpoint(weak->root, QStringLiteral("Before compatibility repair"), &error);
            if (commit.isEmpty()) {
                weak->apply_->setEnabled(true);
                weak->message(QStringLiteral("修复前检查点未创建"), error.localizedDescription());
                return;
            }
            weak->writeStep();
        });
    });
}

// ------------------------------------------------------------ diagnostics page

TessaryDiagnostics::TessaryDiagnostics() : ui::TableViewController(ui::TableStyle::Plain) {
    setTitle(QStringLiteral("构建诊断"));
}

void TessaryDiagnostics::viewDidLoad() {
    ui::TableViewController::viewDidLoad();
    tableView()->setDataSource(this);
    QPointer<TessaryDiagnostics> weak(this);
    auto* log = ui::BarButtonItem::withSymbol(QStringLiteral("doc.text.magnifyingglass"), [weak] {
        if (weak) weak->fullLog();
    });
    log->setAccessibilityLabel(QStringLiteral("完整日志"));
    repair_ = ui::BarButtonItem::withSymbol(QStringLiteral("wand.and.stars"), [weak] {
        if (weak) weak->repair();
    });
    repair_->setAccessibilityLabel(QStringLiteral("自动修复适配"));
    repair_->setEnabled(!root.isEmpty());
    navigationItem()->setRightBarButtonItems({log, repair_});
    undo_ = ui::BarButtonItem::withSymbol(QStringLiteral("arrow.uturn.backward"), [weak] {
        if (weak) weak->undoRepair();
    });
    undo_->setAccessibilityLabel(QStringLiteral("撤回上次修复"));
    undo_->setEnabled(!root.isEmpty() && Files::exists(root + QStringLiteral("/.tessary-repair-backup.json")));
    scanButton = ui::BarButtonItem::withSymbol(QStringLiteral("checkmark.shield"), [weak] {
        if (weak) weak->scanRisks();
    });
    scanButton->setAccessibilityLabel(QStringLiteral("手动扫描运行风险"));
    scanButton->setEnabled(!root.isEmpty());
    setToolbarItems({undo_, ui::BarButtonItem::flexibleSpace(), scanButton});
    if (items.isEmpty()) {
        auto* hint = new ui::Label(QStringLiteral("暂无构建诊断\n可点击底部盾牌图标手动扫描运行风险"));
        hint->setFixedFont(14, ui::FontWeight::Regular);
        hint->setTextColor(ui::Color::secondaryLabel());
        hint->setNumberOfLines(0);
        hint->setAlignment(Qt::AlignCenter);
        tableView()->setBackgroundView(hint);
    }
    tableView()->reloadData();
}

void TessaryDiagnostics::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    if (ui::NavigationController* nav = navigationController()) nav->setToolbarHidden(false, animated);
}

ui::TableCell TessaryDiagnostics::cellForRow(ui::TableView*, ui::IndexPath ip) {
    const QVariantMap item = Dict(items.value(ip.row));
    ui::TableCell cell;
    cell.style = ui::CellStyle::Subtitle;
    cell.text = Str(item, QStringLiteral("message"));
    cell.textFont = ui::systemFont(12);
    cell.textLines = 3;
    cell.detailFont = ui::monospacedSystemFont(10);
    const QString severity = Str(item, QStringLiteral("severity"));
    const QString path = Str(item, QStringLiteral("path"));
    const QString file = Str(item, QStringLiteral("file"));
    if (Int(item, QStringLiteral("line")) < 1) {
        cell.detail = QStringLiteral("%1 · 查看完整日志").arg(item.contains(QStringLiteral("path")) ? path : QStringLiteral("构建阶段"));
    } else {
        const QString shown = QFileInfo(item.contains(QStringLiteral("file")) ? file : path).fileName();
        cell.detail = QStringLiteral("%1 · %2:%3:%4")
                          .arg(severity, shown, valueText(item.value(QStringLiteral("line"))),
                               valueText(item.value(QStringLiteral("column"))));
    }
    const bool error = severity.contains(QLatin1String("error"));
    cell.symbol = error ? QStringLiteral("xmark.octagon.fill") : QStringLiteral("exclamationmark.triangle.fill");
    cell.imageTint = error ? ui::Color::systemRed() : ui::Color::systemOrange();
    cell.accessory = ui::Accessory::DisclosureIndicator;
    return cell;
}

void TessaryDiagnostics::viewDidLayoutSubviews() {
    if (TessaryInstalledScreenServices().enableLinks && isViewLoaded()) TessaryInstalledScreenServices().enableLinks(view());
}

// Messages that name a web page (a compiler's help link) open it on a tap.
void TessaryDiagnostics::willDisplayCell(ui::TableView*, QWidget* cell, ui::IndexPath) {
    if (TessaryInstalledScreenServices().enableLinks) TessaryInstalledScreenServices().enableLinks(cell);
}

std::vector<ui::MenuAction> TessaryDiagnostics::contextMenu(ui::TableView*, ui::IndexPath ip) {
    const QVariantMap item = Dict(items.value(ip.row));
    const QString text = QStringLiteral("%1:%2:%3\n%4")
                             .arg(item.contains(QStringLiteral("file")) ? Str(item, QStringLiteral("file")) : Str(item, QStringLiteral("path")),
                                  valueText(item.value(QStringLiteral("line"))), valueText(item.value(QStringLiteral("column"))),
                                  Str(item, QStringLiteral("message")));
    ui::MenuAction copy;
    copy.title = QStringLiteral("复制错误信息");
    copy.symbol = QStringLiteral("doc.on.doc");
    copy.handler = [text] { QGuiApplication::clipboard()->setText(text); };
    return {copy};
}

void TessaryDiagnostics::didSelectRow(ui::TableView*, ui::IndexPath ip) {
    const QVariantMap item = Dict(items.value(ip.row));
    ui::NavigationController* nav = navigationController();
    if (nav) nav->popViewController(true);
    const auto chosen = selection;
    if (!chosen) return;
    ui::TransitionCoordinator* coordinator = nav ? nav->transitionCoordinator() : nullptr;
    if (coordinator && coordinator->animateAlongside([chosen, item](bool cancelled) {
            if (!cancelled) chosen(item);
        }))
        return;
    DispatchQueue::main().async([chosen, item] { chosen(item); });
}

void TessaryDiagnostics::message(const QString& title, const QString& text) { showMessage(this, title, text); }

void TessaryDiagnostics::fullLog() {
    auto* page = new LogPage(QStringLiteral("完整构建日志"), logText.isNull() ? QStringLiteral("暂无日志") : logText);
    present(new ui::NavigationController(page), true);
}

void TessaryDiagnostics::scanRisks() {
    if (scanButton) scanButton->setEnabled(false);
    QPointer<TessaryDiagnostics> weak(this);
    const QString scanned = root;
    DispatchQueue::global(QoS::UserInitiated).async([weak, scanned] {
        const QVariantList risks = HVRuntimeRisks(scanned);
        DispatchQueue::main().async([weak, risks] {
            if (!weak) return;
            if (weak->scanButton) weak->scanButton->setEnabled(true);
            QVariantList kept;
            for (const QVariant& i : weak->items)
                if (!Dict(i).contains(QStringLiteral("automaticFix"))) kept.append(i);
            weak->items = kept;
            weak->tableView()->reloadData();
            if (!risks.isEmpty()) {
                weak->items = kept + risks;
                weak->tableView()->setBackgroundView(nullptr);
                weak->tableView()->reloadData();
                weak->message(QStringLiteral("运行风险扫描"),
                              QStringLiteral("发现项仅为人工核对建议，可能误报；点击可定位源码。不会自动修改回调签名或业务逻辑。"));
            } else {
                weak->message(QStringLiteral("扫描完成"),
                              QStringLiteral("未发现当前三类启发式风险；此结果不代表运行验证通过。检查范围：KVC block、objc_msgSend 强制转换、动态类查找。注释与字符串已忽略；宏和复杂表达式可能漏报或误报。仅提供建议，不自动修改。"));
            }
        });
    });
}

void TessaryDiagnostics::repair() {
    const QVariantList plan = FWKCompatibilityPlan(root, items);
    const QVariantList findings = FWKCompatibilityFindings(root, items);
    if (plan.isEmpty() && findings.isEmpty()) {
        message(QStringLiteral("暂无已识别的适配"),
                QStringLiteral("当前诊断未匹配已验证修复或建议。源码变化后请重新构建；完整日志仍可查看。"));
        return;
    }
    auto* preview = new TessaryRepairPreview();
    preview->root = root;
    preview->plan = plan;
    preview->findings = findings;
    preview->diagnostics = items;
    preview->logText = logText;
    QPointer<TessaryDiagnostics> weak(this);
    preview->completion = [weak] {
        if (!weak) return;
        if (weak->repairCompletion) weak->repairCompletion();
        if (weak->undo_) weak->undo_->setEnabled(true);
        weak->message(QStringLiteral("适配已应用"),
                      QStringLiteral("修复前诊断已存档，请返回重新构建。构建完成后可在适配记录查看前后诊断。"));
    };
    auto* nav = new ui::NavigationController(preview);
    nav->setModalPresentationStyle(ui::ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {ui::SheetConfiguration::Detent::Medium, ui::SheetConfiguration::Detent::Large};
    nav->sheet().selected = ui::SheetConfiguration::Detent::Large;
    nav->sheet().prefersGrabberVisible = true;
    present(nav, true);
}

void TessaryDiagnostics::undoRepair() {
    auto* alert = new ui::AlertController(
        QStringLiteral("确认撤回上次修复？"),
        QStringLiteral("将恢复上次修复涉及的文件。若文件已有后续修改，将停止撤回以保留你的修改。撤回后请重新构建。"));
    alert->addAction({QStringLiteral("取消"), ui::AlertAction::Style::Cancel});
    QPointer<TessaryDiagnostics> weak(this);
    alert->addAction({QStringLiteral("撤回修复"), ui::AlertAction::Style::Destructive, [weak] {
                          if (weak) weak->undoRepairConfirmed();
                      }});
    present(alert);
}

void TessaryDiagnostics::undoRepairConfirmed() {
    std::unique_ptr<fwk::FWKGitLease> lease = fwk::FWKGitLease::tryWrite();
    if (!lease) {
        message(QStringLiteral("Git 正在处理"), QStringLiteral("请稍后撤回修复。"));
        return;
    }
    Error error;
    if (!FWKUndoCompatibilityRepair(root, &error)) {
        message(QStringLiteral("撤回未完成"), error.localizedDescription());
        return;
    }
    fwk::MarkSaved(root);
    if (repairCompletion) repairCompletion();
    if (undo_) undo_->setEnabled(false);
    message(QStringLiteral("已撤回上次修复"), QStringLiteral("源码已恢复，请重新构建。"));
}

}  // namespace fw::build
