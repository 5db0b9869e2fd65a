#pragma once
// The page from which the user chooses where the next attachment comes
// from: photos, camera and files as tiles; project files and folders,
// mounted folders and IPA headers as rows; and, when the editor reports
// them, its selection, build log and diagnostics. A source dismisses the
// page and then reports its key.
#include "Platform/UIKit/ViewController.h"

#include <QVariantMap>

#include <functional>

namespace hvai {

class HVAIControlButton;

class HVAIAttachmentMenuPage : public fw::ui::ViewController {
    Q_OBJECT
public:
    using Selection = std::function<void(const QString& key)>;
    HVAIAttachmentMenuPage(const QVariantMap& contexts, Selection selection);
    QString className() const override { return QStringLiteral("HVAIAttachmentMenuPage"); }
    // The source buttons in the order shown, by key.
    QStringList keys() const;
    HVAIControlButton* sourceButton(const QString& key) const;
    void close();

protected:
    void viewDidLoad() override;

private:
    HVAIControlButton* source(const QString& title, const QString& icon, const QString& key);
    QVariantMap contexts_;
    Selection selection_;
    QList<QPair<QString, HVAIControlButton*>> buttons_;
};

fw::ui::ViewController* HVAIAttachmentMenu(const QVariantMap& contexts, HVAIAttachmentMenuPage::Selection selection);

}  // namespace hvai
