/*
 * Builds a sheet around a single input, plain or password, and passes what was typed back to
 * whoever opened it. EditField fills in the properties, wraps the sheet in a navigation controller
 * and presents it. The view is then built from those properties, and one of two exits follows:
 * submit reads the field, dismisses and hands the text to save from the dismissal's completion,
 * while close dismisses without calling save.
 */
#include "App/AI/Settings/HVAIFieldSheet.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "Platform/UIKit/Style.h"

#include <QVBoxLayout>

namespace hvai {

using namespace fw::ui;

// Reads hint, value and secure once, so they must be set before the view loads. One of the two
// fields is created and the other pointer stays null, which is how submit knows which one to read.
void HVAIFieldSheet::loadView() {
    auto* v = new QWidget();
    setBackgroundColor(v, Color::systemGroupedBackground());
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(12);
    auto* label = new Label(hint);
    label->setWordWrap(true);
    setTextStyle(label, TextStyle::Footnote);
    layout->addWidget(label);
    if (secure) {
        secureText_ = new TextField();
        secureText_->setEchoMode(QLineEdit::Password);
        secureText_->setText(value);
        secureText_->setMinimumHeight(44);
        layout->addWidget(secureText_);
    } else {
        text_ = new TextView();
        text_->setPlainText(value);
        text_->setFixedHeight(100);
        layout->addWidget(text_);
    }
    layout->addStretch();
    setView(v);
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("checkmark"), QStringLiteral("确认"), [this] { submit(); })});
    navigationItem()->setLeftBarButtonItems({AIBar(QStringLiteral("xmark"), QStringLiteral("取消"), [this] { close(); })});
}

void HVAIFieldSheet::submit() {
    loadViewIfNeeded();
    const QString entered = (secureText_ ? secureText_->text() : text_ ? text_->toPlainText() : QString()).trimmed();
    // Copied out so that the completion does not depend on the sheet still existing after
    // dismissal.
    auto block = save;
    ViewController* host = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    host->dismiss(true, [block, entered] {
        if (block) block(entered);
    });
}

void HVAIFieldSheet::close() {
    ViewController* host = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    host->dismiss(true);
}

void EditField(ViewController* page, const QString& title, const QString& value, const QString& hint, bool secure,
               std::function<void(const QString&)> save) {
    if (!page) return;
    auto* sheet = new HVAIFieldSheet();
    sheet->setTitle(title);
    sheet->value = value;
    sheet->hint = hint;
    sheet->secure = secure;
    sheet->save = std::move(save);
    NavigationController* nav = HVAINavigation(sheet);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {SheetConfiguration::Detent::Medium, SheetConfiguration::Detent::Large};
    nav->sheet().prefersGrabberVisible = true;
    page->present(nav, true);
}

}  // namespace hvai
