#include "App/Home/TessaryValueEditor.h"

#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/UIKit/NavigationController.h"

#include <QLabel>
#include <QVBoxLayout>

using namespace fw::ui;

TessaryValueEditor::TessaryValueEditor() = default;

void TessaryValueEditor::viewDidLoad() {
    ViewController::viewDidLoad();
    ApplyTheme(this);
    setBackgroundColor(view(), Color::systemBackground());
    navigationItem()->setLeftBarButtonItem(new BarButtonItem(QStringLiteral("取消"), [this] { cancel(); }));
    navigationItem()->setRightBarButtonItem(
        new BarButtonItem(QStringLiteral("完成"), [this] { done(); }, BarButtonItem::Style::Done));

    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(12);
    QLabel* help = ::Label(helpText.isEmpty() ? QStringLiteral("编辑后点完成，校验通过即自动保存。") : helpText, false, 12);
    setTextColor(help, Color::secondaryLabel());
    layout->addWidget(help);

    input = new TextView();
    input->setText(value);
    input->setMonospaced(15);
    input->setEditable(true);
    setBackgroundColor(input, Color::secondarySystemBackground());
    input->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid palette(mid); border-radius: 12px; padding: 14px 12px; }"));
    setAccessibilityLabel(input, title());
    layout->addWidget(input, 1);
}

// The sheet is the navigation controller holding the editor.
static ViewController* sheetOf(TessaryValueEditor* editor) {
    if (NavigationController* nav = editor->navigationController()) return nav;
    return editor;
}

void TessaryValueEditor::cancel() { sheetOf(this)->dismiss(true); }

void TessaryValueEditor::done() {
    const QString text = input ? input->text() : QString();
    auto finish = completion;
    sheetOf(this)->dismiss(true, [finish, text] {
        if (finish) finish(text);
    });
}

void TessaryValueEditor::present(ViewController* host, TessaryValueEditor* editor) {
    auto* nav = new FWKNavigationController(editor);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {SheetConfiguration::Detent::Medium, SheetConfiguration::Detent::Large};
    nav->sheet().prefersGrabberVisible = true;
    host->present(nav, true);
}
