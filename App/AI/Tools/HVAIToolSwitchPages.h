#pragma once
// The two pages that switch agent tools: whole modules for every session
// ("Agent 功能开关") and single tools for one project ("当前项目工具").
// They only write the registry's switches. Main thread only.
#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QStringList>

namespace hvai {

class HVAIToolRegistrySettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIToolRegistrySettings(QObject* parent = nullptr);
    void reload();

protected:
    void viewDidLoad() override;

private:
    fw::ui::TableRow cell(const QString& module, const QString& title, const QString& detail, const QString& icon);
};

class HVAIWorkspaceToolSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIWorkspaceToolSettings(const QString& root, QObject* parent = nullptr);
    QString root;
    QStringList names;
    void reload();

protected:
    void viewDidLoad() override;
};

fw::ui::ViewController* HVAIToolRegistrySettingsController();
fw::ui::ViewController* HVAIWorkspaceToolSettingsController(const QString& root);

}  // namespace hvai
