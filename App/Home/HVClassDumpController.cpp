#include "App/Home/HVClassDumpController.h"

#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "App/Projects/DocumentStore.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"

#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QVBoxLayout>

using namespace fw::ui;

namespace {

const QString kUnnamed = QStringLiteral("应用");

QString NameOf(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? kUnnamed : name;
}

QString Count(const QVariant& value) { return QString::number(value.toLongLong()); }

struct JobOutcome {
    std::optional<QVariantMap> result;
    QString error;
};

// The background half of a pick: private copy, dump, ZIP and publication.
JobOutcome RunJob(const QString& source, const QString& jobFolder, const QString& jobID,
                  const std::shared_ptr<fw::Progress>& operation, const HVAIClassDumpProgress& progress) {
    JobOutcome out;
    fw::Error error;
    const QString temporary = fw::AppPaths::tmp() + QLatin1Char('/') + fw::UUID::string();
    bool failed = !fw::Files::createDirectories(temporary, &error, 0700);
    const QString copy = temporary + QLatin1Char('/') + QFileInfo(source).fileName();
    if (!failed && !QFile::copy(source, copy)) {
        failed = true;
        error = fw::Error(holvane::classdump::kErrorDomain, 1,
                          QStringLiteral("无法读取所选文件：%1").arg(QFileInfo(source).fileName()));
    }
    if (!failed) {
        out.result = HVAIClassDumpFile(copy, jobFolder, operation.get(), progress, &error);
        if (out.result) {
            fwk::FWKDocumentHide(jobFolder);
            fw::Files::writeAtomically(jobFolder + QStringLiteral("/.holvane-display-name.json"),
                                       fw::JSON::write(QVariantMap{{QStringLiteral("name"), NameOf(source)}}));
            const QString documents = QFileInfo(jobFolder).path();
            const QString exports = documents + QLatin1Char('/') + holvane::classdump::kExportsFolder;
            const QString zip = exports + QLatin1Char('/') + jobID + QStringLiteral(".zip");
            if (fwk::FWKDocumentUserDirectory(exports) && HVAIClassDumpZip(jobFolder, zip, nullptr))
                fwk::FWKDocumentPublishHeaders(documents, jobID, NameOf(source), zip);
        }
    }
    if (!out.result) out.error = error.localizedDescription();
    fw::Files::removeRecursively(temporary);
    operation->setCompletedUnitCount(100);
    return out;
}

}  // namespace

HVClassDumpController* HVAIClassDumpControllerWithCompletion(std::function<void(const QVariantMap&)> completion) {
    auto* page = new HVClassDumpController();
    page->completion = std::move(completion);
    return page;
}

HVClassDumpController* HVAIClassDumpController() { return HVAIClassDumpControllerWithCompletion({}); }

HVClassDumpController::HVClassDumpController() { setTitle(QStringLiteral("IPA 头文件")); }

void HVClassDumpController::loadView() {
    auto* root = new QWidget();
    auto* stack = new QVBoxLayout(root);
    stack->setContentsMargins(16, 16, 16, 12);
    stack->setSpacing(14);
    auto* explanation = new fw::ui::Label(QStringLiteral(
        "本机离线读取 IPA 中的 Objective-C 元数据，导出主程序和 Framework 的 .h 文件。不会执行所选程序，也不会上传整个 "
        "IPA。加密镜像会跳过；纯 Swift 类型和独立 protocol 声明暂未导出。"));
    explanation->setNumberOfLines(0);
    explanation->setTextStyle(TextStyle::Subheadline);
    explanation->setTextColor(Color::secondaryLabel());
    stack->addWidget(explanation);
    pick = new fw::ui::Button(QStringLiteral("选择 IPA / Mach-O"));
    pick->setObjectName(QStringLiteral("classdump.pick"));
    pick->onTap = [this] { selectFile(); };
    stack->addWidget(pick);
    status = new fw::ui::Label();
    status->setObjectName(QStringLiteral("classdump.status"));
    status->setNumberOfLines(0);
    status->setTextStyle(TextStyle::Footnote);
    stack->addWidget(status);
    bar = new QProgressBar();
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setMaximumHeight(4);
    stack->addWidget(bar);
    table = new TableView(TableStyle::InsetGrouped);
    table->setDataSource(this);
    stack->addWidget(table, 1);
    setView(root);
}

void HVClassDumpController::viewDidLoad() {
    ViewController::viewDidLoad();
    ApplyTheme(this);
    navigationItem()->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::System::Close, [this] { close(); }));
    shareItem = BarButtonItem::withSymbol(QStringLiteral("square.and.arrow.up"), [this] { share(); });
    shareItem->setAccessibilityLabel(QStringLiteral("分享"));
    shareItem->setEnabled(false);
    navigationItem()->setRightBarButtonItem(shareItem);
}

void HVClassDumpController::close() {
    if (operation) operation->cancel();
    NavigationController* nav = navigationController();
    if (nav && nav->count() >= 2)
        nav->popViewController(true);
    else
        dismiss(true);
}

void HVClassDumpController::selectFile() {
    if (operation && !operation->isFinished()) return;
    fw::sys::PickerRequest request;
    request.title = QStringLiteral("选择 IPA / Mach-O");
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    QPointer<HVClassDumpController> weak(this);
    picker->onPick = [weak](const QStringList& paths) {
        if (weak) weak->documentPicked(paths);
    };
    present(picker, true);
}

void HVClassDumpController::documentPicked(const QStringList& paths) {
    if (paths.isEmpty() || (operation && !operation->isFinished())) return;
    operation = fw::Progress::make(100);
    pick->setEnabled(false);
    status->setText(QStringLiteral("准备导入…"));
    bar->setValue(0);
    result.reset();
    shareItem->setEnabled(false);
    table->reloadData();
    jobID = fw::UUID::string();
    const QString jobFolder = holvane::classdump::JobRoot(jobID).value_or(QString());
    const QString source = paths.first();
    const QString id = jobID;
    const std::shared_ptr<fw::Progress> op = operation;
    QPointer<HVClassDumpController> weak(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([source, jobFolder, id, op, weak] {
        const HVAIClassDumpProgress progress = [weak](double fraction, const QString& message) {
            fw::DispatchQueue::main().async([weak, fraction, message] {
                if (!weak) return;
                weak->bar->setValue(int(fraction * 1000));
                weak->status->setText(QStringLiteral("%1% · %2").arg(QString::number(fraction * 100, 'f', 0), message));
            });
        };
        JobOutcome outcome = RunJob(source, jobFolder, id, op, progress);
        fw::DispatchQueue::main().async([weak, outcome] {
            if (weak) weak->finishJob(outcome.result, outcome.error);
        });
    });
}

void HVClassDumpController::finishJob(std::optional<QVariantMap> jobResult, const QString& error) {
    pick->setEnabled(true);
    result = std::move(jobResult);
    if (result) {
        const qlonglong skipped = result->value(QStringLiteral("skippedHeaders")).toLongLong();
        status->setText(QStringLiteral("已导出 %1 个头文件 · %2 个镜像%3")
                            .arg(Count(result->value(QStringLiteral("headers"))))
                            .arg(result->value(QStringLiteral("binaries")).toList().size())
                            .arg(skipped ? QStringLiteral(" · 跳过 %1 个无效文件名").arg(skipped) : QString()));
        bar->setValue(1000);
    } else {
        status->setText(error);
    }
    shareItem->setEnabled(bool(result));
    table->reloadData();
    if (result && completion) {
        QVariantMap copy = *result;
        copy[QStringLiteral("jobID")] = jobID;
        copy[QStringLiteral("outputDirectory")] = holvane::classdump::JobRoot(jobID).value_or(QString());
        completion(copy);
    }
}

int HVClassDumpController::numberOfRows(TableView*, int) {
    return result ? int(result->value(QStringLiteral("binaries")).toList().size()) : 0;
}

TableCell HVClassDumpController::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap record = result ? result->value(QStringLiteral("binaries")).toList().value(ip.row).toMap() : QVariantMap();
    const QString state = record.value(QStringLiteral("status")).toString();
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.text = record.value(QStringLiteral("binary")).toString();
    cell.textElide = Qt::ElideMiddle;
    const bool success = state == QLatin1String("success");
    cell.symbol = success ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle");
    cell.imageTint = success ? Color::systemGreen() : Color::systemOrange();
    cell.detailLines = 3;
    if (success || state == QLatin1String("partial")) {
        const qsizetype skipped = record.value(QStringLiteral("skipped_headers")).toList().size();
        cell.detail = QStringLiteral("%1 个类 · %2 个分类 · %3 个头文件%4")
                          .arg(Count(record.value(QStringLiteral("classes"))), Count(record.value(QStringLiteral("categories"))),
                               Count(record.value(QStringLiteral("headers"))),
                               state == QLatin1String("partial") ? QStringLiteral(" · 跳过 %1 个无效文件名").arg(skipped)
                                                                 : QString());
    } else {
        cell.detail = record.value(QStringLiteral("message")).toString();
    }
    cell.selectable = false;
    return cell;
}

void HVClassDumpController::share() {
    if (!result) return;
    const QString documents = fw::AppPaths::documents();
    const QString name = fwk::FWKDocumentSafeName(QFileInfo(fwk::FWKDocumentInputName(documents, jobID)).completeBaseName());
    const QString zip = fw::AppPaths::tmp() + QLatin1Char('/') + QStringLiteral("%1 · 头文件.zip").arg(name);
    const QString jobFolder = holvane::classdump::JobRoot(jobID).value_or(QString());
    shareItem->setEnabled(false);
    QPointer<HVClassDumpController> self(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, jobFolder, zip] {
        // The share copy is our own file at a fixed name: an earlier one is
        // replaced so that sharing the same job again works.
        if (fw::Files::isRegularFile(zip)) QFile::remove(zip);
        fw::Error error;
        fw::Files::createDirectories(QFileInfo(zip).path(), nullptr, 0700);
        const bool ok = HVAIClassDumpZip(jobFolder, zip, &error);
        fw::DispatchQueue::main().async([self, ok, error, zip] {
            if (!self) return;
            self->shareItem->setEnabled(true);
            if (!ok) {
                self->status->setText(error.localizedDescription());
                return;
            }
            self->present(new fw::sys::ActivityViewController(QVariantList{zip}), true);
        });
    });
}
