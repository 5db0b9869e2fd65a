#pragma once
// The bar buttons, alerts and list cells every agent page shares, so the
// pages look and behave alike. Main thread only.
#include "Platform/UIKit/TableView.h"
#include "Platform/UIKit/ViewController.h"

#include <QString>

#include <functional>
#include <optional>

namespace hvai {

// A plain bar button showing a system symbol, found by its label.
fw::ui::BarButtonItem* AIBar(const QString& symbol, const QString& label, std::function<void()> action);
// A one-button alert ("好") presented from the page.
void AIAlert(fw::ui::ViewController* page, const QString& title, const QString& message);
// A subtitle cell: body-style title, wrapping caption detail in the
// secondary colour, the symbol tinted indigo (no image without a name).
fw::ui::TableCell AICell(const QString& title, const QString& detail, const std::optional<QString>& symbol);

}  // namespace hvai
