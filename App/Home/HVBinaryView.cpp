#include "App/Home/HVBinaryView.h"

#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"

#include <QLocale>
#include <QPointer>

using namespace fw::ui;

namespace {

const QString kMore = QStringLiteral("继续读取下一页…");
const QString kShare = QStringLiteral("分享头文件 ZIP");

QString Text(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toString(); }

QStringList Rows(const QVariantMap& r) {
    QStringList rows;
    if (r.value("items").typeId() == QMetaType::QVariantList) {
        for (const QVariant& v : r.value("items").toList()) {
            const QVariantMap item = v.toMap();
            if (item.contains("instruction")) {
                rows << QStringLiteral("%1   %2%3").arg(Text(item, "address"), Text(item, "instruction"),
                                                        item.contains("branchTarget")
                                                            ? QStringLiteral("\n          → %1").arg(Text(item, "branchTarget"))
                                                            : QString());
            } else if (item.contains("name")) {
                rows << QStringLiteral("%1\n%2 · %3")
                            .arg(Text(item, "name"), Text(item, "address"),
                                 Text(item, "type") == QLatin1String("undefined") ? QStringLiteral("导入符号") : QStringLiteral("已定义符号"));
            } else {
                rows << QStringLiteral("%1\n%2 · %3").arg(Text(item, "text"), Text(item, "address"), Text(item, "section"));
            }
        }
    } else if (r.contains("cpu")) {
        rows << QStringLiteral("架构  %1\n大小  %2\nUUID  %3\n安装名  %4")
                    .arg(Text(r, "cpu"), QLocale::system().formattedDataSize(r.value("bytes").toLongLong()), Text(r, "uuid"),
                         Text(r, "installName"));
        rows << (r.value("encrypted").toBool() ? QStringLiteral("检测到映像加密范围，指令读取会停止。")
                                               : QStringLiteral("未发现映像加密标记；字符串仍可能经过单独编码或混淆。"));
        for (const QVariant& v : r.value("encryptionRanges").toList()) {
            const QVariantMap range = v.toMap();
            rows << QStringLiteral("加密区间  偏移 %1 · 长度 %2 · cryptid %3")
                        .arg(Text(range, "offset"), Text(range, "size"), Text(range, "cryptid"));
        }
        for (const QVariant& v : r.value("dependencies").toList()) rows << QStringLiteral("依赖  ") + v.toString();
        for (const QVariant& v : r.value("sections").toList()) {
            const QVariantMap s = v.toMap();
            rows << QStringLiteral("%1 / %2\n地址 0x%3 · %4 字节")
                        .arg(Text(s, "segment"), Text(s, "name"), QString::number(s.value("address").toULongLong(), 16))
                        .arg(s.value("size").toULongLong());
        }
    } else {
        rows << QStringLiteral("已导出 %1 个头文件\n%2").arg(Text(r, "headers"), Text(r, "note"));
    }
    return rows;
}

}  // namespace

const QList<QStringList>& HVBinaryViewActions() {
    static const QList<QStringList> actions{{"overview", "结构与加密范围"}, {"symbols", "符号表"},
                                            {"strings", "可读字符串"},      {"disassemble", "ARM64 反汇编"},
                                            {"branches", "直接分支目标"},   {"headers", "导出 Objective-C 头文件"}};
    return actions;
}

HVBinaryView* HVBinaryWorkbench(const QVariantMap& entry) {
    auto* page = new HVBinaryView(TableStyle::InsetGrouped);
    page->entry = entry;
    return page;
}

HVBinaryView::HVBinaryView(TableStyle style) : TableViewController(style) {}

void HVBinaryView::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    setTitle(QStringLiteral("二进制分析"));
    action = QStringLiteral("overview");
    auto* item = BarButtonItem::withSymbol(QStringLiteral("line.3.horizontal.decrease.circle"), [this] { menu(); });
    item->setAccessibilityLabel(QStringLiteral("分析项目"));
    navigationItem()->setRightBarButtonItem(item);
    tableView()->setDataSource(this);
    run();
}

void HVBinaryView::menu() {
    auto* sheet = new AlertController(QStringLiteral("本机只读分析"), QStringLiteral("LLVM MC · 不执行动态库"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVBinaryView> self(this);
    for (const QStringList& a : HVBinaryViewActions()) {
        const QString next = a.value(0);
        sheet->addAction({a.value(1), AlertAction::Style::Default, [self, next] {
                              if (self) self->choose(next);
                          }});
    }
    sheet->addAction({QStringLiteral("搜索 / 跳转地址"), AlertAction::Style::Default, [self] {
                          if (self) self->search();
                      }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(sheet, true);
}

void HVBinaryView::choose(const QString& next) {
    if (busy) return;
    action = next;
    offset = 0;
    run();
}

void HVBinaryView::search() {
    auto* alert = new AlertController(QStringLiteral("搜索与跳转"),
                                      QStringLiteral("符号和字符串使用关键词；反汇编使用十六进制地址。留空恢复默认。"));
    const QString q = query, a = address;
    alert->addTextField([q](TextField* f) {
        f->setPlaceholderText(QStringLiteral("符号或字符串关键词"));
        f->setText(q);
    });
    alert->addTextField([a](TextField* f) {
        f->setPlaceholderText(QStringLiteral("0x1000…"));
        f->setText(a);
    });
    QPointer<HVBinaryView> self(this);
    QPointer<AlertController> weak(alert);
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    alert->addAction({QStringLiteral("读取"), AlertAction::Style::Default, [self, weak] {
                          if (!self || !weak) return;
                          self->query = weak->textFields().value(0)->text();
                          self->address = weak->textFields().value(1)->text();
                          self->offset = 0;
                          self->run();
                      }});
    present(alert, true);
}

void HVBinaryView::run() {
    if (busy) return;
    busy = true;
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    spinner->startAnimating();
    tableView()->setBackgroundView(spinner);
    QVariantMap arguments{{"action", action}, {"offset", qint64(offset)}, {"limit", 100}};
    if (!query.isEmpty()) arguments.insert("query", query);
    if (!address.isEmpty()) arguments.insert("address", address);
    const QString id = fw::Str(entry, QStringLiteral("binaryInputID"));
    // The request keeps the page until its answer is shown.
    QPointer<HVBinaryView> self(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, id, arguments] {
        fw::Error error;
        const auto result = HVAIBinaryExecute(id, arguments, &error);
        fw::DispatchQueue::main().async([self, result, error] {
            if (self) self->display(result, error.localizedDescription());
        });
    });
}

void HVBinaryView::display(const std::optional<QVariantMap>& result, const QString& error) {
    busy = false;
    tableView()->setBackgroundView(nullptr);
    last = result;
    QStringList next = result ? Rows(*result) : QStringList{error};
    if (next.isEmpty()) next << QStringLiteral("当前筛选没有结果。");
    if (result && result->value("hasMore").toBool()) next << kMore;
    if (result && result->value("zipAvailable").toBool()) next << kShare;
    rows = next;
    tableView()->reloadData();
}

TableCell HVBinaryView::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.text = rows.value(ip.row);
    cell.textLines = 0;
    cell.textFont = monospacedSystemFont(12);
    if (action == QLatin1String("disassemble") || action == QLatin1String("branches"))
        cell.textColor = Color::dynamic(QColor(48, 176, 199), QColor(64, 200, 224));
    cell.accessibilityIdentifier = QStringLiteral("binary-row-%1").arg(ip.row);
    return cell;
}

void HVBinaryView::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    const QString text = rows.value(ip.row);
    if (text == kMore) {
        offset = last ? last->value("next_offset").toULongLong() : 0;
        run();
        return;
    }
    if (text == kShare) {
        const auto zip = last ? HVAIClassDumpExportURL(last->value("jobID")) : std::nullopt;
        if (zip) present(new fw::sys::ActivityViewController(QVariantList{*zip}), true);
        return;
    }
    fw::sys::Pasteboard::general().setString(text);
}
