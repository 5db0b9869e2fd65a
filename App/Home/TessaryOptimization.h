#pragma once
// The optimization vocabulary shared by the settings hub, the project
// settings and project creation (three presets, three advanced compiler
// levels, their display names and the global choice), and the picker
// screen on which the user chooses one and the symbol policy.

#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QStringList>

#include <functional>

QStringList OptimizationPresets();
QStringList OptimizationAdvanced();
// Every value an optimization setting accepts.
QStringList OptimizationLevels();
// Explicit levels that equal a preset become that preset.
QString OptimizationPreset(const QString& value);
QString OptimizationName(const QString& value);
// TessaryOptimization when it is an accepted value, else "release-speed".
QString GlobalOptimization();

class TessaryOptimizationPicker : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryOptimizationPicker(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("TessaryOptimizationPicker"); }

    QString selected;
    bool project = false;
    bool advancedExpanded = false;
    QString symbolPolicy;
    std::function<bool(const QString&)> symbolCompletion;
    std::function<void(const QString&)> completion;

    int numberOfSections(fw::ui::TableView*) override;
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    enum class Kind { Source, Presets, Advanced, Symbols };
    Kind kindOf(int section) const;
    QStringList symbolValues() const;
};
