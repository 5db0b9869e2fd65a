#pragma once
// Small helpers the editor's screens share: the accent colour, the one-
// button alert and reading a file as UTF-8 text.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/Style.h"

#include <QString>

#include <optional>

namespace fw::ui {
class ViewController;
}

namespace fwk {

// The app's accent colour (light and dark variants).
fw::ui::Color TessaryGold();
// A one-button alert ("好") presented on screen.
void TessaryMessage(fw::ui::ViewController* screen, const QString& title, const QString& text);
// The file's bytes as strict UTF-8 text; nothing when it cannot be read or
// is not UTF-8 (error filled for read failures only).
std::optional<QString> TessaryReadText(const QString& path, fw::Error* error = nullptr, qint64 maxBytes = -1);

}  // namespace fwk
