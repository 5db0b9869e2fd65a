#pragma once
// The chat's model and effort control: every model of every connection,
// recent and favourite first, and the reasoning efforts the chosen model
// offers. It reports to the chat and leaves the chat to dismiss it.
#include "Platform/UIKit/TableView.h"

#include <QPointer>

namespace hvai {

class HVAIChat;

inline const QString HVAIRecentModelsKey = QStringLiteral("HVAI.RecentModels");

class HVAIModelControls : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIModelControls(HVAIChat* chat);
    const QVariantList& models() const { return models_; }
    const QVariantList& efforts() const { return efforts_; }
    void chooseModel(int index);
    void chooseEffort(const QString& effort);

    int numberOfSections(fw::ui::TableView*) override { return 2; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

private:
    void load();
    QPointer<HVAIChat> chat_;
    QVariantList models_;
    QVariantList efforts_;
};

}  // namespace hvai
