/*
 * Builds the bar buttons, alerts and list cells that the agent pages share, with style and fonts
 * fixed here so that callers supply only texts, symbols and actions. AIBar and AICell return the
 * finished object for the caller to place, while AIAlert presents its alert itself.
 */
#include "App/AI/Context/HVAIPageHelpers.h"

#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Style.h"

namespace hvai {

using namespace fw::ui;

BarButtonItem* AIBar(const QString& symbol, const QString& label, std::function<void()> action) {
    BarButtonItem* item = BarButtonItem::withSymbol(symbol, std::move(action));
    item->setStyle(BarButtonItem::Style::Plain);
    // The button shows just a symbol, so this label is the name that assistive tools can read.
    item->setAccessibilityLabel(label);
    return item;
}

void AIAlert(ViewController* page, const QString& title, const QString& message) {
    // Without a page there is nothing to present from, and the message is dropped silently.
    if (!page) return;
    auto* alert = new AlertController(title, message, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Default));
    page->present(alert, true);
}

TableCell AICell(const QString& title, const QString& detail, const std::optional<QString>& symbol) {
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.text = title;
    cell.textFont = preferredFont(TextStyle::Body);
    cell.detail = detail;
    cell.detailFont = preferredFont(TextStyle::Caption1);
    cell.detailColor = Color::secondaryLabel();
    // Zero lifts the line limit, so a long detail text wraps in full.
    cell.detailLines = 0;
    cell.symbol = symbol.value_or(QString());
    cell.imageTint = Color::dynamic(QColor(88, 86, 214), QColor(94, 92, 230));  // system indigo
    return cell;
}

}  // namespace hvai
