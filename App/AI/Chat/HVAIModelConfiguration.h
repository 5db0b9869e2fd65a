#pragma once
// The per-model configuration page ("模型能力与思考适配"): forces the image
// and tool capabilities on or off or leaves them to recognition, chooses
// the thinking wire and the levels it accepts, shows where each verdict
// comes from, runs the optional thinking test and resets this endpoint and
// model to automatic. Every change is saved into the connection store at
// once (only the two override maps) and reported through `changed`.
#include "Platform/UIKit/TableView.h"

#include <QVariantMap>

#include <functional>
#include <memory>

namespace hvai {

class HVAITransport;

class HVAIModelConfiguration : public fw::ui::TableViewController {
    Q_OBJECT
public:
    using Changed = std::function<void(const QVariantMap& connection)>;
    HVAIModelConfiguration(const QVariantMap& connection, Changed changed);
    ~HVAIModelConfiguration() override;
    QString className() const override { return QStringLiteral("HVAIModelConfiguration"); }

    const QVariantMap& connection() const { return *connection_; }
    bool testing() const { return testing_; }
    QVariantMap override() const;
    QStringList levelIDs() const;
    // Saves the two override maps into the stored record.
    bool persist();
    void chooseWire(fw::ui::IndexPath ip);
    void close();

    int numberOfSections(fw::ui::TableView*) override { return 4; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    void setWire(const QString& wire);
    void startTest();

    std::shared_ptr<QVariantMap> connection_;
    Changed changed_;
    std::shared_ptr<HVAITransport> transport_;
    bool testing_ = false;
};

fw::ui::ViewController* HVAIModelConfigurationController(const QVariantMap& connection, HVAIModelConfiguration::Changed changed);
// The label of a thinking wire (the id itself when it has none).
QString HVAIThinkingWireName(const QString& wire);

}  // namespace hvai
