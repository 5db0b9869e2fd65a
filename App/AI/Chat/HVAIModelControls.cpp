/*
 * Shows the model and effort panel as a stack of controls that is thrown away and built again when
 * the connection changes. rebuildControls derives options_ from connection_, creates the widgets
 * and lets renderIndex mark one option as current. The slider stops and optionLabels_ use the same
 * indexes as options_, and effort_ holds the id of the option on display. Changes made by the user
 * go through changeToIndex, which renders first and then reports effort_; a saved configuration
 * comes back through configurationChanged.
 */
#include "App/AI/Chat/HVAIModelControls.h"

#include "App/AI/Chat/HVAIModelConfiguration.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

#include <QBoxLayout>

#include <cmath>

namespace hvai {

using namespace fw::ui;

HVAIModelControls::HVAIModelControls(const QVariantMap& connection, const QString& effort, std::function<void()> chooseModel,
                                     std::function<void(const QString&)> changeEffort)
    : connection_(connection), effort_(effort), chooseModel_(std::move(chooseModel)), changeEffort_(std::move(changeEffort)) {}

void HVAIModelControls::viewDidLoad() {
    HVAIFloatingControls::viewDidLoad();
    rebuildControls();
}

QString HVAIModelControls::hint() const { return hint_ ? hint_->text() : QString(); }

// Can change effort_: when its id is not among the new options, the first option takes its place.
// This method does not report that to the owner, so a caller that needs it known must call
// changeEffort_ afterwards.
void HVAIModelControls::rebuildControls() {
    clearStack();
    optionLabels_.clear();
    options_ = HVAIReasoningOptions(connection_);
    // One default entry keeps options_ from being empty, so index 0 stays valid for renderIndex
    // and for the reset. A single option also makes adjustable false, which hides the slider and
    // its labels.
    if (options_.isEmpty()) options_ = {QVariantMap{{"id", "auto"}, {"name", "默认"}}};
    const bool adjustable = options_.size() >= 2;
    const QString model = fw::Str(connection_, "model").isEmpty() ? QStringLiteral("选择模型") : fw::Str(connection_, "model");
    // A QPointer turns null when this object is destroyed, so a callback that runs later does
    // nothing.
    QPointer<HVAIModelControls> weak(this);

    modelButton_ = HVControlButton(model, QStringLiteral("cpu"), [weak] {
        if (weak && weak->chooseModel_) weak->chooseModel_();
    });
    setAccessibilityLabel(modelButton_, QStringLiteral("选择模型，当前 ") + model);
    stack()->addWidget(modelButton_);
    Label* provider = HVControlLabel(fw::Str(connection_, "name").isEmpty() ? QStringLiteral("从已保存的服务连接中选择") : fw::Str(connection_, "name"),
                                     TextStyle::Caption2);
    provider->setTextColor(Color::secondaryLabel());
    stack()->addWidget(provider);
    stack()->addWidget(HVControlLine());

    auto* strengthRow = new QHBoxLayout;
    strength_ = HVControlLabel(QStringLiteral("默认"), TextStyle::Headline);
    strength_->setTextColor(Color::systemBlue());
    setAccessibilityLabel(strength_, QStringLiteral("当前思考强度"));
    strengthRow->addWidget(strength_, 0, Qt::AlignVCenter);
    strengthRow->addStretch(1);
    reset_ = HVControlButton(QString(), QStringLiteral("arrow.counterclockwise"), [weak] {
        if (weak) weak->changeToIndex(0);
    });
    setAccessibilityLabel(reset_, QStringLiteral("重置为默认"));
    reset_->setFixedWidth(44);
    strengthRow->addWidget(reset_, 0, Qt::AlignVCenter);
    stack()->addLayout(strengthRow);

    hint_ = HVControlLabel(adjustable ? QStringLiteral("思考控制 · 选择后发送对应参数；默认沿用服务设置")
                                      : QStringLiteral("当前适配没有可调档位，沿用服务默认；可在下方手动适配。"),
                           TextStyle::Caption1);
    hint_->setTextColor(Color::secondaryLabel());
    stack()->addWidget(hint_);

    slider_ = new Slider;
    // Four options give the stops 0 to 3. One option would give the range 0 to 0, so the upper end
    // is held at 1 although the slider is hidden then.
    slider_->setRange(0, std::max<int>(1, int(options_.size()) - 1));
    slider_->setMinimumHeight(44);
    setAccessibilityLabel(slider_, QStringLiteral("思考强度"));
    slider_->onChange = [weak](double) {
        if (weak) weak->sliderChanged();
    };
    slider_->setVisible(adjustable);
    stack()->addWidget(slider_);

    labels_ = new QWidget;
    auto* row = new QHBoxLayout(labels_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    for (const QVariant& v : options_) {
        const QVariantMap option = fw::Dict(v);
        const QString id = fw::Str(option, "id");
        // The ids enabled and none get their own short captions here, while the strength label and
        // the accessibility value keep the option's name.
        Label* l = HVControlLabel(id == QLatin1String("enabled") ? QStringLiteral("开启")
                                  : id == QLatin1String("none")  ? QStringLiteral("关闭")
                                                                 : fw::Str(option, "name"),
                                  TextStyle::Caption2);
        l->setAlignment(Qt::AlignCenter);
        l->setTextColor(Color::secondaryLabel());
        row->addWidget(l, 1);
        optionLabels_.append(l);
    }
    labels_->setVisible(adjustable);
    stack()->addWidget(labels_);

    Label* source = HVControlLabel(fw::Str(HVAIThinkingConfiguration(connection_), "source"), TextStyle::Caption2);
    source->setTextColor(Color::tertiaryLabel());
    stack()->addWidget(source);
    configuration_ = HVControlButton(QStringLiteral("模型能力与思考适配"), QStringLiteral("slider.horizontal.3"), [weak] {
        if (weak) weak->openConfiguration();
    });
    stack()->addWidget(configuration_);

    // Index 0 is the fallback for an unknown effort. With the ids auto, low, high and the effort
    // high, the loop stops at 2.
    int index = 0;
    for (int i = 0; i < options_.size(); ++i)
        if (fw::Str(fw::Dict(options_[i]), "id") == effort_) {
            index = i;
            break;
        }
    // Has to follow the creation of the widgets, because renderIndex fills in the strength text,
    // slider value, label colours and reset state.
    renderIndex(index);
    setPreferredContentSize(adjustable ? QSize(330, 285) : QSize(330, 230));
}

void HVAIModelControls::renderIndex(int index) {
    if (options_.isEmpty()) return;
    // The unsigned comparison sends both kinds of bad index to the last option. With three options
    // 5 becomes 2, and -1 wraps to a huge value and becomes 2 as well, not 0.
    index = int(std::min<unsigned>(unsigned(index), unsigned(options_.size() - 1)));
    const QVariantMap option = fw::Dict(options_[index]);
    if (slider_) {
        slider_->setValue(index);
        setAccessibilityValue(slider_, fw::Str(option, "name"));
    }
    effort_ = fw::Str(option, "id");
    if (strength_) strength_->setText(fw::Str(option, "name"));
    for (int i = 0; i < optionLabels_.size(); ++i)
        if (optionLabels_[i]) optionLabels_[i]->setTextColor(i == index ? Color::systemBlue() : Color::secondaryLabel());
    if (reset_) reset_->setEnabled(index != 0);
}

// The effort is reported after renderIndex has set it, so the owner receives the id of the option
// reached after clamping.
void HVAIModelControls::changeToIndex(int index) {
    renderIndex(index);
    if (changeEffort_) changeEffort_(effort_);
}

void HVAIModelControls::sliderChanged() {
    if (!slider_ || options_.isEmpty()) return;
    // Positions round to the nearest stop: 1.4 gives 1 and 1.6 gives 2.
    const int i = int(std::lround(slider_->value()));
    const int c = std::min(i, int(options_.size()) - 1);
    // A drag that stays near the current stop only moves the thumb back, so the owner is not told
    // again about an effort it already has.
    if (fw::Str(fw::Dict(options_.value(c)), "id") == effort_) {
        slider_->setValue(i);  // the thumb snaps to the stop
        return;
    }
    changeToIndex(i);
}

// The order matters: the old effort is checked against the new connection, the rebuild then
// settles on an option that exists, and only after that is the effort reported. The owner is told
// even when the effort stayed the same.
void HVAIModelControls::configurationChanged(const QVariantMap& connection) {
    connection_ = connection;
    effort_ = HVAIValidatedReasoningEffort(connection_, effort_);
    rebuildControls();
    if (changeEffort_) changeEffort_(effort_);
}

void HVAIModelControls::openConfiguration() {
    QPointer<HVAIModelControls> weak(this);
    ViewController* page = HVAIModelConfigurationController(connection_, [weak](const QVariantMap& saved) {
        if (weak) weak->configurationChanged(saved);
    });
    present(new NavigationController(page), true);
}

HVAIModelControls* HVAIModelControlsController(const QVariantMap& connection, const QString& effort, std::function<void()> chooseModel,
                                               std::function<void(const QString&)> changeEffort) {
    return new HVAIModelControls(connection, effort, std::move(chooseModel), std::move(changeEffort));
}

}  // namespace hvai
