#pragma once
// The MCP pages: the server list (import an mcpServers text directly or
// through the local STDIO wizard, delete) and one server's page (the
// session its switch applies to, discovery, the tools allowed one by one,
// configuration and diagnostics, and the plain-HTTP confirmation for
// servers whose stored headers would cross the network unencrypted).

#include "Platform/UIKit/TableView.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace hvai {

class HVAIMCPPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIMCPPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIMCPPage"); }
    QString sessionID;
    QVariantList servers;
    void addServer();
    void importServers();
    void wizard();
    // The import and wizard sheets' save step.
    bool importText(const QString& text, const QString& failureTitle = QStringLiteral("导入未完成"));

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
    QString sessionTitle;
    QVariantList tools;
    bool busy = false;
    void discover();
    void setAllowed(const QString& tool, bool on);
    void chooseSession();
    void configuration();
    void diagnose();
    bool saveEnvironment(const QString& text);
    void install();
    bool stdio() const;

protected:
    void viewDidLoad() override;

private:
    void rebuild();
    void run(bool launchApproved);
    void probe(QStringList paths, QStringList lines, const QString& report);
};

HVAIMCPPage* HVAIMCPController(const QString& sessionID);

// The terminal page of a session, where the tools install shows its
// progress (the sandbox screens install it at launch).
void HVAIMCPSetTerminalPage(std::function<fw::ui::ViewController*(const QString& session)> factory);

}  // namespace hvai
