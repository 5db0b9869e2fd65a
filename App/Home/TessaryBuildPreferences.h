#pragma once
// TessaryBuildPreferences: what a build produces and against which SDK it
// compiles. Without a root it edits the global build defaults (user
// defaults); with a project root it edits that project's manifest, where a
// missing key follows the global value. Every change is validated and
// stored at once; a refused change is reported and the page shows the last
// stored state again.

#include "Platform/UIKit/TableView.h"

#include <QDateTime>
#include <QVariantMap>

#include <array>
#include <optional>

namespace fw::ui { class AlertController; }

class TessaryBuildPreferences : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryBuildPreferences(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("TessaryBuildPreferences"); }

    // The project folder; empty for the global defaults. Set before the view loads.
    QString root;

    bool exportDylib = true;
    bool exportDeb = true;
    bool inheritOutput = false;
    bool inheritSchemes = false;
    std::array<bool, 3> schemes{{true, false, false}};  // rootless, rootful, roothide
    std::array<QString, 2> patterns;                     // deb, dylib
    std::array<QString, 2> fallbacks;
    QVariantMap original;
    QDateTime previewDate;
    QVariantMap acceptedState;

    // One first-section value ("sdkVersion", "deploymentTarget",
    // "cxxStandard"); nothing follows the global value (project mode).
    bool saveSDKValue(const std::optional<QString>& value, const QString& key);

    void editSDKSetting(int row);
    void editCxxStandard();
    void editPattern(int index);
    void outputChanged(int tag, bool on);
    void schemeChanged(int index, bool on);
    bool persistSettings();
    QVariantMap preferenceState() const;
    void restoreState(const QVariantMap& state);
    void saveOrRestore();
    bool sdkReady(const QString& version) const;
    bool sdkAvailable(const QString& version) const;
    void showMissingSDK(const QString& version);
    // The preview text of a kind (0 deb, 1 dylib) and whether it is an error.
    QString previewText(int kind, bool* refused = nullptr) const;

    int numberOfSections(fw::ui::TableView*) override { return 4; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    bool project() const { return !root.isEmpty(); }
    QVariantMap manifest() const;
    QStringList selectedSchemes() const;
    void setDebSchemes();
    void refreshChoices();
    void presentSheet(fw::ui::AlertController* sheet, fw::ui::IndexPath anchor);
};

// The project-mode page for a project folder, as the project settings open it.
TessaryBuildPreferences* TessaryProjectBuildPreferences(const QString& root);
