#pragma once
// AlertController: an alert or action sheet (our UIAlertController).
//
//   auto* alert = new AlertController("标题", "说明", AlertController::Style::Alert);
//   alert->addTextField([](TextField* f) { f->setPlaceholderText("名称"); });
//   alert->addAction({"取消", AlertAction::Style::Cancel});
//   alert->addAction({"好", AlertAction::Style::Default, [alert] { use(alert->textFields()[0]->text()); }});
//   host->present(alert);
//
// Tapping an action (a button, or `tap(title)` in tests) dismisses the
// alert first and then runs the action's handler, so the handler may
// present the next screen at once. An action sheet shown with a popover
// anchor sits next to the anchor; a tap outside an action sheet taps its
// cancel action (an alert ignores it). Text fields appear in the order they
// were added; `setSecureTextEntry(true)` hides the typing.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <vector>

namespace fw::ui {

struct AlertAction {
    enum class Style { Default, Cancel, Destructive };
    AlertAction(QString t = {}, Style s = Style::Default, std::function<void()> h = {})
        : title(std::move(t)), style(s), handler(std::move(h)) {}
    QString title;
    Style style = Style::Default;
    std::function<void()> handler;
    bool enabled = true;
    QString accessibilityIdentifier;
};

class AlertController : public ViewController {
    Q_OBJECT
public:
    enum class Style { Alert, ActionSheet };
    AlertController(QString title, QString message, Style style = Style::Alert, QObject* parent = nullptr);

    Style preferredStyle() const { return style_; }
    QString message() const { return message_; }
    void setMessage(const QString& m);
    void addAction(AlertAction action);
    const std::vector<AlertAction>& actions() const { return actions_; }
    void setActionEnabled(int index, bool enabled);
    void setPreferredAction(int index) { preferred_ = index; }
    int preferredAction() const { return preferred_; }
    // Adds a text field; configure runs now with the new field.
    void addTextField(std::function<void(TextField*)> configure = {});
    QList<TextField*> textFields() const { return fields_; }

    // Taps an action: dismisses, then runs its handler. False when there is
    // no such enabled action.
    bool tap(const QString& title);
    bool tapIndex(int index);

    QVariantMap presentationSummary() const override;
    void backdropTapped() override;

protected:
    void loadView() override;

private:
    void rebuildButtons();

    Style style_;
    QString message_;
    std::vector<AlertAction> actions_;
    QList<TextField*> fields_;
    int preferred_ = -1;
    QWidget* card_ = nullptr;
    QWidget* fieldBox_ = nullptr;
    QWidget* buttonBox_ = nullptr;
    Label* messageLabel_ = nullptr;
    bool acting_ = false;
};

}  // namespace fw::ui
