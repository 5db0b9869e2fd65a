#pragma once
// The MCP pages: the server list (import an mcpServers text, delete) and
// one server's page (the session its switch applies to, discovery, the
// tools allowed one by one, and the plain-HTTP confirmation for servers
// whose stored headers would cross the network unencrypted).

#include "Platform/UIKit/TableView.h"

#include <QVariantList>
#include <QVariantMap>

namespace hvai {

class HVAIMCPPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIMCPPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIMCPPage"); }
    QString sessionID;
    QVariantList servers;
    // The import field sheet's save step.
    bool importText(const QString& text);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void rebuild();
};

class HVAIMCPToolsPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIMCPToolsPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIMCPToolsPage"); }
    QVariantMap server;
    QString sessionID;
    QVariantList tools;
    bool busy = false;
    void discover();
    void setAllowed(const QString& tool, bool on);

protected:
    void viewDidLoad() override;

private:
    void rebuild();
    void run(bool launchApproved);
};

HVAIMCPPage* HVAIMCPController(const QString& sessionID);

}  // namespace hvai
