#pragma once
// The editor of one UTF-8 text file of a session's Linux sandbox. Saving
// writes the guest file through the runtime's file service, only when the
// file still has the bytes the page read or last saved. The project is
// never written from here directly: "写回项目" turns the text into a plan
// of the agent toolbox (a new file, or a patch against the project file),
// and review() shows the plan on the approval page, narrows it to the edits
// the user kept and executes it as the toolbox's checked, undoable
// transaction under the project lock.

#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace fw::ui {
class TextView;
}

namespace hvai {

class HVAIToolbox;
class HVAIRuntimePolicy;

class LumbraLinuxEditor final : public fw::ui::ViewController {
    Q_OBJECT

public:
    LumbraLinuxEditor();
    ~LumbraLinuxEditor() override;
    QString className() const override { return QStringLiteral("LumbraLinuxEditor"); }

    // Set by the opener before the page is shown.
    QString session, path, root;
    QVariantMap file;  // the runtime's answer of the last read or save
    // Where the review's alerts and approval page appear (this page when unset).
    QPointer<fw::ui::ViewController> reviewHost;

    const QString& contentHash() const { return contentHash_; }
    fw::ui::TextView* textView() const { return text_; }
    std::shared_ptr<HVAIToolbox> toolbox() const { return toolbox_; }

    void save();
    void writeback();
    void prepareWriteback(const QString& relative, const QString& content);
    // The reviewed write-back of a prepared plan into the project.
    void review(const QVariantMap& plan);
    // The toolbox and policy the review uses (made on first use).
    void useToolbox(std::shared_ptr<HVAIToolbox> toolbox, std::shared_ptr<HVAIRuntimePolicy> policy);

protected:
    void viewDidLoad() override;

private:
    fw::ui::ViewController* host();
    void makeToolbox();
    void approved(const QVariantMap& plan);
    void execute(const QVariantMap& plan);

    QString contentHash_;
    fw::ui::TextView* text_ = nullptr;
    std::shared_ptr<HVAIToolbox> toolbox_;
    std::shared_ptr<HVAIRuntimePolicy> policy_;
};

// The project id the sandbox pages hand to the toolbox and the policy.
QString LumbraProjectID(const QString& root);

}  // namespace hvai
