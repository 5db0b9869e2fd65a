/*
 * Shows one guest text file for editing and can carry its text into the project as a reviewed
 * plan. Saving sends the text with the hash from the last read or save, and a successful answer
 * renews that hash. The write-back runs from prepareWriteback through review and approved to
 * execute, on one shared toolbox and policy. The steps answer later, so their callbacks hold the
 * page through a QPointer and stop when it is gone. review() can also be entered directly with a
 * plan prepared by another page, which then shows the alerts.
 */
#include "App/AI/Sandbox/Screens/LumbraLinuxEditor.h"

#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Runtime/HVAIRuntimePolicy.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QFile>
#include <QFileInfo>
#include <QVBoxLayout>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// Largest project file, in bytes, that prepareWriteback reads for a diff: 256 * 1024. The test is
// a strict greater-than, so 262144 bytes still pass and 262145 are turned away.
constexpr qint64 kProjectTextLimit = 262144;

// "/workspace/a.txt" gives "a.txt". A path ending in a slash has an empty last section, so the
// whole path is returned and the title is not blank.
QString LastComponent(const QString& path) {
    const QString name = path.section(QLatin1Char('/'), -1);
    return name.isEmpty() ? path : name;
}

// Each call gets a fresh id, so the propose and apply calls of one write-back are separate
// requests.
QVariantMap Request(const QString& tool, const QVariantMap& arguments) {
    return {{QStringLiteral("id"), fw::UUID::string()}, {QStringLiteral("name"), tool}, {QStringLiteral("arguments"), arguments}};
}

}  // namespace

// The id follows the exact text of the root: "/p" and "/p/" are different inputs. Pages that work
// on the same project must pass the same string.
QString LumbraProjectID(const QString& root) { return HVAIDigest(root.toUtf8()); }

LumbraLinuxEditor::LumbraLinuxEditor() = default;
LumbraLinuxEditor::~LumbraLinuxEditor() = default;

// Takes the title, text and hash from path and file once, so the opener must set them before the
// view loads.
void LumbraLinuxEditor::viewDidLoad() {
    setTitle(LastComponent(path));
    auto* v = view();
    v->setObjectName(QStringLiteral("linux-editor"));
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 0, 0, 0);
    text_ = new fw::ui::TextView();
    text_->setObjectName(QStringLiteral("linux-editor.text"));
    text_->setMonospaced(14);
    text_->document()->setDocumentMargin(14);
    text_->setText(fw::Str(file, "content"));
    layout->addWidget(text_);
    // Comes from the same answer as the text, so the first save is checked against the bytes shown
    // here.
    contentHash_ = fw::Str(file, "sha256");

    QPointer<LumbraLinuxEditor> self(this);
    auto* saveButton = AIBar(QStringLiteral("checkmark"), QStringLiteral("保存到 Linux"), [self] {
        if (self) self->save();
    });
    auto* backButton = AIBar(QStringLiteral("square.and.arrow.up"), QStringLiteral("写回项目"), [self] {
        if (self) self->writeback();
    });
    backButton->setEnabled(!root.isEmpty());
    // save() looks up its button at index 0 of this list, so the save button must stay first.
    navigationItem()->setRightBarButtonItems({saveButton, backButton});
}

void LumbraLinuxEditor::save() {
    fw::ui::BarButtonItem* button = navigationItem()->rightBarButtonItems().value(0);
    // Off until the answer arrives, because a second save sent meanwhile would still carry the old
    // hash.
    if (button) button->setEnabled(false);
    QPointer<LumbraLinuxEditor> self(this);
    QPointer<fw::ui::BarButtonItem> guard(button);
    HVAIZIVRuntime::shared().fileOperation(
        QStringLiteral("write"), path, {{QStringLiteral("content"), text_->text()}, {QStringLiteral("sha256"), contentHash_}},
        session, [self, guard](const std::optional<QVariantMap>& result, const fw::Error& error) {
            // Switched on before the result is looked at, so a failed save can be tried again.
            if (guard) guard->setEnabled(true);
            if (!self) return;
            if (!result) {
                AIAlert(self, QStringLiteral("未保存"), error.message);
                return;
            }
            // The next save has to name the bytes just written; the old hash no longer matches the
            // file.
            self->contentHash_ = fw::Str(*result, "sha256");
            self->file = *result;
            AIAlert(self, QStringLiteral("已保存到 Linux"),
                    QStringLiteral("项目文件未变化。需要写回项目时请使用右上角写回按钮。 "));
        });
}

void LumbraLinuxEditor::writeback() {
    auto* alert = new AlertController(QStringLiteral("写回当前项目"),
                                      QStringLiteral("输入项目内的相对路径；下一步审核实际差异。仅支持 UTF-8 文件，父目录须已存在。"));
    const QString name = LastComponent(path);
    alert->addTextField([name](fw::ui::TextField* f) { f->setText(name); });
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraLinuxEditor> self(this);
    QPointer<AlertController> weakAlert(alert);
    alert->addAction({QStringLiteral("预览差异"), AlertAction::Style::Default, [self, weakAlert] {
                          if (!self || !weakAlert) return;
                          // The text is taken from the text view when the user confirms, so edits
                          // not yet saved to Linux go into the plan too.
                          self->prepareWriteback(weakAlert->textFields().value(0)->text(), self->text_->text());
                      }});
    present(alert, true);
}

void LumbraLinuxEditor::makeToolbox() {
    if (toolbox_) return;
    const QString id = LumbraProjectID(root);
    toolbox_ = std::make_shared<HVAIToolbox>(root, id, session);
    policy_ = std::make_shared<HVAIRuntimePolicy>(root, id, session);
}

// Give both or neither: makeToolbox looks only at toolbox_, so a toolbox without a policy would
// leave policy_ null for review() and approved().
void LumbraLinuxEditor::useToolbox(std::shared_ptr<HVAIToolbox> toolbox, std::shared_ptr<HVAIRuntimePolicy> policy) {
    toolbox_ = std::move(toolbox);
    policy_ = std::move(policy);
}

// Checks the target path, then picks the tool: a missing project file becomes a create_file plan,
// an existing one a patch from its whole current text to content. Nothing is written here; a
// usable plan ends in review(), and a failed check ends in an alert.
void LumbraLinuxEditor::prepareWriteback(const QString& relative, const QString& content) {
    if (root.isEmpty()) return;
    fw::Error error;
    const std::optional<QString> target = HVAISafePath(root, relative, false, &error);
    if (!target) {
        AIAlert(this, QStringLiteral("路径无效"), error.message);
        return;
    }
    makeToolbox();
    QString tool;
    QVariantMap arguments;
    const QFileInfo info(*target);
    if (info.exists()) {
        // Tested before ReadText, so an oversized file is never loaded.
        if (info.size() > kProjectTextLimit) {
            AIAlert(this, QStringLiteral("无法生成差异"), QStringLiteral("项目目标文件超过 256 KiB"));
            return;
        }
        fw::Error readError;
        const std::optional<QString> before = ReadText(*target, &readError);
        // An empty target is turned away like an unreadable one, since it has no text for the
        // before side. readError decides which message is shown.
        if (!before || before->isEmpty()) {
            AIAlert(this, QStringLiteral("无法生成差异"),
                    readError ? readError.message : QStringLiteral("目标为空文件，请使用项目编辑器处理"));
            return;
        }
        if (*before == content) {
            AIAlert(this, QStringLiteral("内容相同"), QStringLiteral("没有需要写回的差异"));
            return;
        }
        tool = QStringLiteral("propose_patch");
        arguments = {{QStringLiteral("edits"),
                      QVariantList{QVariantMap{{QStringLiteral("path"), relative},
                                               {QStringLiteral("before"), *before},
                                               {QStringLiteral("after"), content}}}}};
    } else {
        tool = QStringLiteral("create_file");
        arguments = {{QStringLiteral("path"), relative}, {QStringLiteral("content"), content}};
    }
    QPointer<LumbraLinuxEditor> self(this);
    // The callbacks capture this copy, so the toolbox that made the plan lives until the chain
    // ends, even if toolbox_ is replaced.
    std::shared_ptr<HVAIToolbox> toolbox = toolbox_;
    toolbox->prepare(Request(tool, arguments), [self, toolbox, tool](std::optional<QVariantMap> plan, fw::Error error) {
        if (!self) return;
        if (!plan) {
            AIAlert(self, QStringLiteral("写回未准备"), error.message);
            return;
        }
        // A create_file plan can be reviewed as it is. A patch needs two more rounds: execute the
        // proposal, then prepare the apply plan from its id.
        if (tool == QLatin1String("create_file")) {
            self->review(*plan);
            return;
        }
        // A proposal writes nothing: it keeps the edit under an id, which
        // the apply plan then names.
        toolbox->execute(*plan, true, [self, toolbox](std::optional<QVariantMap> proposal, fw::Error error) {
            if (!self) return;
            if (!proposal) {
                AIAlert(self, QStringLiteral("差异未准备"), error.message);
                return;
            }
            const QVariantMap apply = Request(QStringLiteral("apply_approved_patch"),
                                              {{QStringLiteral("proposal_id"), fw::Str(*proposal, "proposal_id")}});
            toolbox->prepare(apply, [self](std::optional<QVariantMap> plan, fw::Error error) {
                if (!self) return;
                if (!plan) AIAlert(self, QStringLiteral("差异未准备"), error.message);
                else self->review(*plan);
            });
        });
    });
}

// Falls back to this page when reviewHost was not set or has been destroyed, as the QPointer is
// null in both cases.
fw::ui::ViewController* LumbraLinuxEditor::host() { return reviewHost ? reviewHost.data() : this; }

// Asks the policy first, so a denied plan never reaches the approval page. The plan must come from
// the toolbox held here, because that toolbox narrows and executes it.
void LumbraLinuxEditor::review(const QVariantMap& plan) {
    makeToolbox();
    const QVariantMap decision = policy_->decisionForPlan(plan);
    if (fw::Str(decision, "decision") == QLatin1String("denied")) {
        AIAlert(host(), QStringLiteral("写回被拒绝"), fw::Str(decision, "reason"));
        return;
    }
    QPointer<LumbraLinuxEditor> self(this);
    std::shared_ptr<HVAIToolbox> toolbox = toolbox_;
    // The approval page dismisses itself before it answers.
    auto* page = HVAIApprovalController(plan, [self, toolbox, plan](bool approved, const std::optional<QVariantList>& kept) {
        if (!self || !approved) return;
        // No list means the plan runs as shown. Otherwise selectEdits builds a new plan from the
        // kept edits, and that one goes on to approved().
        if (!kept) {
            self->approved(plan);
            return;
        }
        toolbox->selectEdits(*kept, plan, [self](std::optional<QVariantMap> narrowed, fw::Error error) {
            if (!self) return;
            if (!narrowed) AIAlert(self->host(), QStringLiteral("未写回"), error.message);
            else self->approved(*narrowed);
        });
    });
    auto* nav = new fw::ui::NavigationController(page);
    nav->setModalPresentationStyle(fw::ui::ModalPresentationStyle::PageSheet);
    host()->present(nav, true);
}

// Asks the policy again, because the plan may now be the narrowed one, which review() did not put
// to it.
void LumbraLinuxEditor::approved(const QVariantMap& plan) {
    const QVariantMap decision = policy_->decisionForPlan(plan);
    if (fw::Str(decision, "decision") == QLatin1String("denied")) {
        AIAlert(host(), QStringLiteral("未写回"), fw::Str(decision, "reason"));
        return;
    }
    if (!fw::Flag(decision, "separateConfirmation")) {
        fw::Error error;
        // The second call runs only if the grant succeeded, and both fill the same error, so the
        // alert tells about the step that failed.
        if (!policy_->grantReviewedPlan(plan, session, &error) || !policy_->consumeReviewedPlan(plan, &error)) {
            AIAlert(host(), QStringLiteral("未写回"), error.message);
            return;
        }
    }
    execute(plan);
}

void LumbraLinuxEditor::execute(const QVariantMap& plan) {
    // Set before execute(), so the toolbox has the context when it starts the plan.
    toolbox_->setApprovalContext(QStringLiteral("explicit-preview"));
    QPointer<LumbraLinuxEditor> self(this);
    std::shared_ptr<HVAIToolbox> toolbox = toolbox_;
    toolbox->execute(plan, true, [self, toolbox](std::optional<QVariantMap> result, fw::Error error) {
        if (!self) return;
        if (!result) {
            AIAlert(self->host(), QStringLiteral("写回未完成"), error.message);
            return;
        }
        auto* done = new AlertController(QStringLiteral("已写回项目"), QStringLiteral("已按现有流程校验并保存，可撤销本次写回。"));
        done->addAction({QStringLiteral("完成"), AlertAction::Style::Cancel});
        done->addAction({QStringLiteral("撤销本次写回"), AlertAction::Style::Default, [self, toolbox] {
                             // Undo goes to the toolbox that ran the plan. The captured pointer
                             // keeps it alive while the alert is open, even if the editor is gone.
                             toolbox->undo([self](std::optional<QVariantMap>, fw::Error error) {
                                 if (!self) return;
                                 if (error) AIAlert(self->host(), QStringLiteral("撤销失败"), error.message);
                                 else AIAlert(self->host(), QStringLiteral("已撤销"), QStringLiteral("已恢复本次写回之前的项目文件"));
                             });
                         }});
        self->host()->present(done, true);
    });
}

}  // namespace hvai
