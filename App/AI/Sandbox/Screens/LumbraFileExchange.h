#pragma once
// Moving single files between the device and a session's Linux sandbox, as
// the terminal page and the file browser both offer it: a picked device
// file goes in as a copy, a guest file comes out as a saved copy that the
// share sheet offers. The runtime does the copying and keeps the records.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/ViewController.h"

#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

// Presents a picker for any file; the picked file is copied into the guest
// (/workspace/imports). `started` runs once a file was picked, `done` with
// the runtime's answer. Cancelling does nothing.
void LumbraImportPickedFile(fw::ui::ViewController* host, const QString& session, std::function<void()> started,
                            std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)> done);

// Exports a guest file; `done` gets the saved copy's URL and the record,
// or no URL with the runtime's error (empty when the copy was lost).
void LumbraExportGuestFile(const QString& path, const QString& session,
                           std::function<void(const std::optional<QUrl>& url, const QVariantMap& record, const fw::Error& error)> done);

// The share sheet for one saved copy.
fw::ui::ViewController* LumbraShareSheet(const QUrl& url);

}  // namespace hvai
