#include "App/Build/CompilerControllerScreen.h"

#include "App/Build/SelfTest.h"
#include "App/Build/TessaryScreenServices.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

namespace fw::build {


CompilerControllerScreen::CompilerControllerScreen(QStringList launchArguments, QObject* parent)
    : ui::ViewController(parent), arguments_(std::move(launchArguments)) {
    engine_.setView(this);
}

CompilerControllerScreen::~CompilerControllerScreen() { engine_.setView(nullptr); }

void CompilerControllerScreen::viewDidLoad() {
    setTitle(QStringLiteral("本地编译验证"));
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    console_ = new ui::TextView(view());
    console_->setMonospaced(13, ui::FontWeight::Regular);
    console_->setEditable(false);
    console_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    ui::setAccessibilityIdentifier(console_, "console");
    if (TessaryInstalledScreenServices().enableTextLinks) TessaryInstalledScreenServices().enableTextLinks(console_);
    layout->addWidget(console_);

    run_ = new ui::BarButtonItem(QStringLiteral("运行"), [this] { engine_.runProof(); });
    import_ = new ui::BarButtonItem(QStringLiteral("导入源码"), [this] {
        if (importSource) importSource();
    });
    export_ = new ui::BarButtonItem(QStringLiteral("导出结果"), [this] { exportResult(); });
    navigationItem()->setRightBarButtonItem(run_);
    navigationItem()->setLeftBarButtonItem(import_);
    setToolbarItems({export_});

    FWKSelfTestLaunch(&engine_, arguments_, importURLs);
}

void CompilerControllerScreen::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setToolbarHidden(false);
}

void CompilerControllerScreen::exportResult() {
    const QStringList files = FWKExportFiles(engine_.lastBuild);
    if (!files.isEmpty()) {
        // The share sheet saves copies to a folder, shows the record's
        // folder or copies the paths.
        QVariantList items;
        for (const QString& f : files) items << f;
        auto* sheet = new sys::ActivityViewController(items);
        sheet->setModalPresentationStyle(ui::ModalPresentationStyle::Popover);
        sheet->popover().barButtonItem = export_;
        present(sheet, true);
        return;
    }
    auto* alert = new ui::AlertController(
        QStringLiteral("暂无可导出文件"),
        QStringLiteral("请先点击运行。构建完成后，这里会打开系统分享菜单，可保存结果或日志到“文件”。"));
    alert->addAction(ui::AlertAction(QStringLiteral("知道了")));
    present(alert, true);
}

void CompilerControllerScreen::setConsoleText(const QString& text) {
    if (console_) console_->setText(text);
}
QString CompilerControllerScreen::consoleText() const { return console_ ? console_->text() : QString(); }
void CompilerControllerScreen::setRunEnabled(bool e) { if (run_) run_->setEnabled(e); }
void CompilerControllerScreen::setImportEnabled(bool e) { if (import_) import_->setEnabled(e); }
void CompilerControllerScreen::setExportEnabled(bool e) { if (export_) export_->setEnabled(e); }

}  // namespace fw::build
