/*
 * Hands a picked device file to the runtime's import and turns the runtime's export answer into a
 * URL that the share sheet can offer, reporting failures through the caller's callback.
 */
#include "App/AI/Sandbox/Screens/LumbraFileExchange.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/System/Pickers.h"

#include <QFileInfo>
#include <QPointer>

namespace hvai {

void LumbraImportPickedFile(fw::ui::ViewController* host, const QString& session, std::function<void()> started,
                            std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)> done) {
    fw::sys::PickerRequest request;
    request.mode = fw::sys::PickerRequest::Mode::Open;
    request.title = QStringLiteral("导入文件");
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    picker->onPick = [session, started, done](const QStringList& paths) {
        // With no path it returns before started, so a caller sets its progress state only when an
        // import follows.
        if (paths.isEmpty()) return;
        const QUrl url = QUrl::fromLocalFile(paths.first());
        if (started) started();
        HVAIZIVRuntime::shared().importFile(url, QFileInfo(paths.first()).fileName(), session, done);
    };
    host->present(picker, true);
}

void LumbraExportGuestFile(const QString& path, const QString& session,
                           std::function<void(const std::optional<QUrl>& url, const QVariantMap& record, const fw::Error& error)> done) {
    HVAIZIVRuntime::shared().exportFile(path, session, [session, done](const std::optional<QVariantMap>& result, const fw::Error& error) {
        if (!result) return done(std::nullopt, {}, error);
        // When the record yields no URL, the Error passed here is still empty, so callers must
        // test the URL and not the error.
        done(HVAIZIVExportURL(*result, session), *result, fw::Error());
    });
}

fw::ui::ViewController* LumbraShareSheet(const QUrl& url) {
    // toLocalFile() gives an empty string for a URL that is not a file URL.
    return new fw::sys::ActivityViewController(QVariantList{url.toLocalFile()});
}

}  // namespace hvai
