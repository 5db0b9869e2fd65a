#pragma once
// The hub of the agent's model setup: the connections and the one in
// effect (globally or for a project), adding, choosing, editing and
// deleting them, the context budget, the audio keep-alive, and the web,
// agent, usage, balance and answer pages. Main thread only.

#include "Platform/UIKit/TableView.h"

#include <QVariantList>
#include <QVariantMap>

namespace hvai {

class HVAISettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAISettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAISettings"); }

    QString projectID;  // empty: the global choice
    QVariantList connections;
    QVariantMap balances;

    void addConnection();
    void createProvider(const QVariantMap& row, const QString& base);
    void contextBudgetMenu(fw::ui::IndexPath ip);
    void customContextBudget();
    void confirmDeleteConnection(const QVariantMap& connection);
    void removeConnectionWithID(const QString& id);
    void openEditor(const QVariantMap& connection);

    int numberOfSections(fw::ui::TableView*) override { return 5; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    fw::ui::BarButtonItem* plus_ = nullptr;
};

HVAISettings* HVAISettingsController(const QString& projectID);

// "执行与回答": answer style, lazy tool loading, the Anthropic prompt cache.
class HVAIOptimizationSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIOptimizationSettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIOptimizationSettings"); }
    void changed(int tag, bool on);

protected:
    void viewWillAppear(bool animated) override;

private:
    void rebuild();
};
HVAIOptimizationSettings* HVAIOptimizationSettingsController();

// "联网检索": the web tools switch, the search service and the tokens.
class HVAIWebSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIWebSettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIWebSettings"); }
    void toggle(bool on);
    void editToken(const QString& account, const QString& title);

protected:
    void viewWillAppear(bool animated) override;

private:
    void rebuild();
};
HVAIWebSettings* HVAIWebSettingsController();

// The answer style in effect ("standard" for anything unknown).
QString HVAIAnswerStyleValue();

// A page text that names where keys are kept. Without a desktop keyring the
// keys live in private files, and the pages say so instead of "钥匙串".
QString HVAISecretPlaceText(QString text);

}  // namespace hvai
