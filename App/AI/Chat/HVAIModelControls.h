#pragma once
// The chat's model and effort control: the current model and connection, a
// button that asks the owner to choose another model, the reasoning effort
// on a slider among the connection's thinking options, a reset to the first
// option, where the thinking configuration comes from, and the model
// configuration page. It reports the chosen effort and leaves the owner to
// store it and to dismiss the control.
#include "App/AI/Chat/HVAIFloatingControls.h"

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

class QHBoxLayout;

namespace hvai {

class HVAIModelControls : public HVAIFloatingControls {
    Q_OBJECT
public:
    HVAIModelControls(const QVariantMap& connection, const QString& effort, std::function<void()> chooseModel,
                      std::function<void(const QString&)> changeEffort);
    QString className() const override { return QStringLiteral("HVAIModelControls"); }

    const QVariantMap& connection() const { return connection_; }
    QString effort() const { return effort_; }
    const QVariantList& options() const { return options_; }
    fw::ui::Slider* slider() const { return slider_; }
    fw::ui::Label* strength() const { return strength_; }
    QWidget* labels() const { return labels_; }
    HVAIControlButton* reset() const { return reset_; }
    HVAIControlButton* modelButton() const { return modelButton_; }
    HVAIControlButton* configurationButton() const { return configuration_; }
    QString hint() const;

    void rebuildControls();
    void renderIndex(int index);
    void changeToIndex(int index);
    void sliderChanged();
    // The configuration page saved the connection.
    void configurationChanged(const QVariantMap& connection);
    void openConfiguration();

protected:
    void viewDidLoad() override;

private:
    QVariantMap connection_;
    QString effort_;
    std::function<void()> chooseModel_;
    std::function<void(const QString&)> changeEffort_;
    QVariantList options_;
    QPointer<fw::ui::Slider> slider_;
    QPointer<fw::ui::Label> strength_;
    QPointer<QWidget> labels_;
    QList<QPointer<fw::ui::Label>> optionLabels_;
    QPointer<HVAIControlButton> reset_;
    QPointer<HVAIControlButton> modelButton_;
    QPointer<HVAIControlButton> configuration_;
    QPointer<fw::ui::Label> hint_;
};

HVAIModelControls* HVAIModelControlsController(const QVariantMap& connection, const QString& effort, std::function<void()> chooseModel,
                                               std::function<void(const QString&)> changeEffort);

}  // namespace hvai
