/*
 * Builds an alert or action sheet from a title, a message, text fields and actions, and runs the
 * chosen action's handler. The data can be set before or after the view exists: the setters store
 * it and update the widgets only once loadView has made them. Every change to the actions rebuilds
 * the whole button row from the stored list. Button taps, taps by title and backdrop taps that
 * pick the cancel action all end in tapIndex, which dismisses first and calls the handler second.
 */
#include "Platform/UIKit/AlertController.h"

#include <QBoxLayout>
#include <QPushButton>

namespace fw::ui {

AlertController::AlertController(QString title, QString message, Style style, QObject* parent)
    : ViewController(parent), style_(style), message_(std::move(message)) {
    setTitle(title);
}

void AlertController::setMessage(const QString& m) {
    message_ = m;
    // Before loadView there is no label; the stored text is picked up when it is created.
    if (messageLabel_) {
        messageLabel_->setText(m);
        messageLabel_->setVisible(!m.isEmpty());
    }
}

void AlertController::addAction(AlertAction action) {
    actions_.push_back(std::move(action));
    // Does nothing until the view is loaded, and loadView makes the same call at its end.
    rebuildButtons();
}

void AlertController::setActionEnabled(int index, bool enabled) {
    if (index < 0 || index >= int(actions_.size())) return;
    actions_[size_t(index)].enabled = enabled;
    rebuildButtons();
}

void AlertController::addTextField(std::function<void(TextField*)> configure) {
    auto* f = new TextField;
    // Numbered by the count before insertion, so the first field is alertField-0.
    f->setObjectName(QStringLiteral("alertField-%1").arg(fields_.size()));
    fields_ << f;
    if (configure) configure(f);
    // Fields added before the view exists wait in the list, and loadView places them in the same
    // order.
    if (fieldBox_) {
        f->setParent(fieldBox_);
        stackLayout(fieldBox_)->addWidget(f);
        fieldBox_->show();
    }
}

void AlertController::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("alert"));
    setBackgroundColor(root, style_ == Style::Alert ? Color::secondarySystemBackground() : Color::secondarySystemGroupedBackground());
    auto* v = new QVBoxLayout(root);
    v->setContentsMargins(16, 18, 16, 10);
    v->setSpacing(8);
    if (!title().isEmpty()) {
        auto* t = new Label(title(), root);
        t->setObjectName(QStringLiteral("alertTitle"));
        t->setTextStyle(style_ == Style::Alert ? TextStyle::Headline : TextStyle::Footnote);
        if (style_ == Style::ActionSheet) t->setTextColor(Color::secondaryLabel());
        t->setAlignment(Qt::AlignCenter);
        t->setNumberOfLines(0);
        v->addWidget(t);
    }
    messageLabel_ = new Label(message_, root);
    messageLabel_->setObjectName(QStringLiteral("alertMessage"));
    messageLabel_->setTextStyle(TextStyle::Footnote);
    messageLabel_->setAlignment(Qt::AlignCenter);
    messageLabel_->setNumberOfLines(0);
    // The label is created even when empty, so that setMessage can fill it later; hidden, it takes
    // no space in the layout.
    messageLabel_->setVisible(!message_.isEmpty());
    v->addWidget(messageLabel_);
    fieldBox_ = makeStack(Qt::Vertical, 6, {}, root);
    for (TextField* f : fields_) {
        f->setParent(fieldBox_);
        stackLayout(fieldBox_)->addWidget(f);
    }
    fieldBox_->setVisible(!fields_.isEmpty());
    v->addWidget(fieldBox_);
    buttonBox_ = new QWidget(root);
    v->addWidget(buttonBox_);
    setView(root);
    // Must come after buttonBox_ is set, because rebuildButtons returns early without it.
    rebuildButtons();
}

void AlertController::rebuildButtons() {
    if (!buttonBox_) return;
    // A widget can hold only one layout, so the old one has to go before a new one is installed.
    delete buttonBox_->layout();
    for (QWidget* child : buttonBox_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // An action's handler may change the actions while its button is still handling the click,
        // so the buttons are hidden now and deleted later from the event loop.
        child->hide();
        child->deleteLater();
    }
    // Two actions in an alert sit side by side; otherwise one per line, the
    // cancel action last.
    const bool sideBySide = style_ == Style::Alert && actions_.size() == 2;
    QBoxLayout* l = sideBySide ? static_cast<QBoxLayout*>(new QHBoxLayout(buttonBox_)) : new QVBoxLayout(buttonBox_);
    l->setContentsMargins(0, 6, 0, 0);
    l->setSpacing(6);
    // Holds indexes into actions_ in display order. For a sheet with Cancel, A, B it becomes 1, 2,
    // 0; a two-button alert keeps the order of adding.
    std::vector<int> order;
    for (int i = 0; i < int(actions_.size()); ++i)
        if (actions_[size_t(i)].style != AlertAction::Style::Cancel || sideBySide) order.push_back(i);
    if (!sideBySide)
        for (int i = 0; i < int(actions_.size()); ++i)
            if (actions_[size_t(i)].style == AlertAction::Style::Cancel) order.push_back(i);
    for (int i : order) {
        const AlertAction& a = actions_[size_t(i)];
        auto* b = new Button(a.title, buttonBox_);
        // The default name uses the action's index, not its place on screen.
        b->setObjectName(a.accessibilityIdentifier.isEmpty() ? QStringLiteral("alertAction-%1").arg(i) : a.accessibilityIdentifier);
        b->setConfiguration(Button::Configuration::Gray);
        b->setEnabled(a.enabled);
        // The cancel action is always semibold; the preferred one joins it when the buttons are
        // next built.
        const bool bold = a.style == AlertAction::Style::Cancel || i == preferred_;
        b->setFont(systemFont(17, bold ? FontWeight::Semibold : FontWeight::Regular));
        if (a.style == AlertAction::Style::Destructive) b->setBaseForegroundColor(Color::systemRed());
        else b->setBaseForegroundColor(tintColor(buttonBox_));
        b->setMinimumHeight(44);
        // Captures the index rather than the action. The list only grows at its end, so the index
        // keeps naming the same action.
        b->onTap = [this, i] { tapIndex(i); };
        l->addWidget(b, 1);
    }
    refreshStyle(buttonBox_);
}

bool AlertController::tapIndex(int index) {
    // acting_ refuses a second tap while the first is still dismissing or running its handler.
    if (acting_ || index < 0 || index >= int(actions_.size()) || !actions_[size_t(index)].enabled) return false;
    acting_ = true;
    // Copied because the handler may add an action, which can reallocate the list and destroy the
    // function being run.
    auto handler = actions_[size_t(index)].handler;
    QPointer<AlertController> self(this);
    Ref<AlertController> keep(this);  // alive until the handler ran
    // An alert that is not presented skips the dismissal and still runs its handler.
    if (presentingViewController()) dismiss(false);
    if (handler) handler();
    if (self) self->acting_ = false;
    return true;
}

// Only the first action with this title is tried; if it is disabled the result is false, even when
// a later one has the same title.
bool AlertController::tap(const QString& title) {
    for (int i = 0; i < int(actions_.size()); ++i)
        if (actions_[size_t(i)].title == title) return tapIndex(i);
    return false;
}

void AlertController::backdropTapped() {
    if (style_ != Style::ActionSheet) return;
    for (int i = 0; i < int(actions_.size()); ++i)
        if (actions_[size_t(i)].style == AlertAction::Style::Cancel) {
            // Goes through the normal tap, so a disabled cancel action leaves the sheet open.
            tapIndex(i);
            return;
        }
    // With no cancel action the sheet just closes and no handler runs.
    dismiss(false);
}

// The lists run in parallel: actions with actionStyles, and fields with secure. Actions appear in
// the order they were added, not as the buttons are laid out.
QVariantMap AlertController::presentationSummary() const {
    QStringList titles, styles, fields;
    QVariantList secure;
    for (const AlertAction& a : actions_) {
        titles << a.title;
        styles << (a.style == AlertAction::Style::Cancel ? QStringLiteral("cancel")
                   : a.style == AlertAction::Style::Destructive ? QStringLiteral("destructive")
                                                                 : QStringLiteral("default"));
    }
    for (TextField* f : fields_) {
        fields << f->placeholderText();
        secure << f->isSecureTextEntry();
    }
    return {{"kind", style_ == Style::Alert ? QStringLiteral("alert") : QStringLiteral("actionSheet")},
            {"title", title()},
            {"message", message_},
            {"actions", titles},
            {"actionStyles", styles},
            {"fields", fields},
            {"secure", secure}};
}

}  // namespace fw::ui
