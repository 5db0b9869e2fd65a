#pragma once
// The hub of what the agent can use for one chat: skills (read, install),
// memory notes, the build queue and child tasks, MCP servers, the
// read-only browser, the Linux terminal and the tool switches.
#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace hvai {

// The pages this hub opens belong to other parts of the app (build queue,
// child tasks, MCP, browser, Linux terminal, tool switches); each installs
// its maker here. A row whose page is not installed opens nothing.
struct HVAIAgentSettingsPages {
    using BrowserAsk = std::function<void(const QVariantMap& page)>;
    std::function<fw::ui::ViewController*()> buildQueue;
    std::function<fw::ui::ViewController*(const QString& sessionID)> subtasks;
    std::function<fw::ui::ViewController*(const QString& sessionID)> mcp;
    std::function<fw::ui::ViewController*(const QString& sessionID, BrowserAsk ask)> browser;
    std::function<fw::ui::ViewController*(const QString& sessionID, const QString& root)> terminal;
    std::function<fw::ui::ViewController*()> toolRegistrySettings;
    std::function<fw::ui::ViewController*(const QString& root)> workspaceToolSettings;
    // Whether the Linux runtime can boot in this build.
    std::function<bool()> linuxAvailable;
};
void HVAISetAgentSettingsPages(HVAIAgentSettingsPages pages);
// Installs one maker without touching the others.
void HVAIUpdateAgentSettingsPages(const std::function<void(HVAIAgentSettingsPages&)>& change);

class HVAIAgentSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    HVAIAgentSettings();

    QString root;
    QString sessionID;
    QVariantList skills;
    HVAIAgentSettingsPages::BrowserAsk onBrowserAsk;

    void reload();
    void openToolSettings();
    void install();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void select(fw::ui::IndexPath ip, std::function<void()> effect);
    void push(fw::ui::ViewController* page);
    void openSkill(const QVariantMap& skill);
    void openTasks(fw::ui::IndexPath ip);
    QPointer<fw::ui::BarButtonItem> switches_;
};

HVAIAgentSettings* HVAIAgentSettingsControllerWithBrowserAction(const QString& root, const QString& sessionID,
                                                                HVAIAgentSettingsPages::BrowserAsk onBrowserAsk);
HVAIAgentSettings* HVAIAgentSettingsController(const QString& root, const QString& sessionID);

}  // namespace hvai
