#pragma once
// What a user message sent to the model: the strip under the message
// (image thumbnails, one row per folder group, directory grants, IPA
// inputs, a row for all attachments) and the preview page of one item.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/ViewController.h"

#include <QImage>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class QWidget;

namespace hvai {

// Directory grants belong to the attachments part of the app, which
// installs these; without them a grant cannot be opened or revoked.
struct HVAIDirectoryGrantServices {
    // {action: "validate"} on a grant reference: true when it still resolves.
    std::function<bool(const QVariantMap& reference, fw::Error* error)> validate;
    // The granted folder's path.
    std::function<std::optional<QString>(const QVariantMap& reference, fw::Error* error)> folder;
    std::function<bool(const QVariantMap& item, fw::Error* error)> revoke;
};
void HVAISetDirectoryGrantServices(HVAIDirectoryGrantServices services);
// The grants of the attachments component, installed at launch.
void HVAIInstallDirectoryGrantServices();
const HVAIDirectoryGrantServices& HVAIDirectoryGrants();

using HVAISentPreviewCallback = std::function<void(const QVariantMap& item)>;

// The strip under a user message (a vertical stack of rows).
QWidget* HVAISentAttachments(const QVariantMap& message, HVAISentPreviewCallback preview);
std::optional<QImage> Thumbnail(const QString& base64);

class HVAISentPreview : public fw::ui::ViewController {
    Q_OBJECT
public:
    explicit HVAISentPreview(const QVariantMap& item);
    QString className() const override { return QStringLiteral("HVAISentPreview"); }
    QVariantMap item;
    // The text shown (grant, text and legacy previews).
    QString shownText() const;

protected:
    void viewDidLoad() override;

private:
    class QPlainTextEdit* text_ = nullptr;
};

fw::ui::ViewController* HVAISentAttachmentPreview(const QVariantMap& item);

}  // namespace hvai
