#include "App/Home/TessaryCrashTools.h"

#include "App/Build/HVCrashAnalysis.h"
#include "App/Editor/TessaryText.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

using namespace fw::ui;

namespace {
constexpr qint64 kLimit = 20LL * 1024 * 1024;
}

QString TessaryCrashImport(const QByteArray& bytes, const QString& documents) {
    const QVariant parsed = fw::JSON::read(bytes);
    const QVariantMap object = parsed.toMap();
    const QVariant schema = object.value(QStringLiteral("schema"));
    const bool archive = parsed.typeId() == QMetaType::QVariantMap &&
                         fw::IsNumber(schema) && schema.toDouble() == 1 &&
                         object.value(QStringLiteral("images")).typeId() == QMetaType::QVariantList;
    if (!archive) return fw::build::HVCrashAnalysis(bytes, documents);
    const QString folder = QDir(documents).filePath(QStringLiteral("Build-ImportedSymbols-") + ShellUUID());
    if (!QDir().mkpath(folder)) return QStringLiteral("无法创建文件夹：") + folder;
    fw::Error error;
    if (!fw::Files::writeAtomically(QDir(folder).filePath(QStringLiteral("symbols.json")), bytes, &error)) {
        QDir(folder).removeRecursively();
        return error.message.isEmpty() ? QStringLiteral("符号档案写入失败。") : error.message;
    }
    return QStringLiteral("符号档案已导入。再次导入 .ips 可按 UUID 匹配。符号档案仅用于查找，不执行任何内容。");
}

TessaryCrashTools::TessaryCrashTools(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("离线崩溃分析"));
    TableSection section;
    section.footer = QStringLiteral(
        "选择 .ips 分析故障线程；也可先导入对应的 symbols.json，再导入报告。只按相同 UUID "
        "匹配，全部在本机处理。历史构建和不同项目均可分析。");
    TableRow row;
    row.cell.text = QStringLiteral("导入 .ips / 符号档案");
    row.cell.symbol = QStringLiteral("waveform.path.ecg");
    row.cell.accessory = Accessory::DisclosureIndicator;
    row.onSelect = [this] {
        tableView()->deselectRow({0, 0}, true);
        importCrash();
    };
    section.rows.push_back(row);
    setSections({section});
}

void TessaryCrashTools::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
}

void TessaryCrashTools::importCrash() {
    auto* picker = new fw::sys::DocumentPickerViewController(fw::sys::PickerRequest{});
    QPointer<TessaryCrashTools> self(this);
    picker->onPick = [self](const QStringList& paths) {
        if (self) self->documentPicked(paths);
    };
    present(picker, true);
}

void TessaryCrashTools::documentPicked(const QStringList& paths) {
    if (paths.isEmpty()) return;
    const QFileInfo info(paths.first());
    if (!info.exists() || !info.isFile() || info.size() > kLimit) {
        Message(this, QStringLiteral("报告大小有误"), QStringLiteral("请选择 20 MB 以内的 .ips 报告或 symbols.json 符号档案。"));
        return;
    }
    const QByteArray bytes = fw::Files::readFile(paths.first());
    const QString documents = fwk::Docs();
    QPointer<TessaryCrashTools> self(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, bytes, documents] {
        const QString result = TessaryCrashImport(bytes, documents);
        fw::DispatchQueue::main().async([self, result] {
            if (!self || !self->navigationController()) return;
            auto* page = new fwk::TessaryText();
            page->setTitle(QStringLiteral("崩溃分析"));
            page->setContent(result);
            self->navigationController()->pushViewController(page, true);
        });
    });
}
