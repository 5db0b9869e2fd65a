// The pages the settings hub opens, one entry per row id. A row appears in
// the hub once its page is listed here.

#include "App/Home/TessarySettings.h"

#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Personas/HVAIPersonaPages.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "App/AI/Sandbox/Screens/LumbraEnvironmentPage.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "App/AI/Settings/HVUsagePage.h"
#include "App/Backup/LBBackupPage.h"
#include "App/Git/HVGitSettings.h"
#include "App/Home/TessaryAbout.h"
#include "App/Home/TessaryBuildPreferences.h"
#include "App/Home/TessaryCrashTools.h"
#include "App/Home/FWKStoragePage.h"
#include "App/Home/HVClassDumpController.h"
#include "App/Home/LBRemoteSettings.h"
#include "App/Home/TessaryOptimization.h"
#include "App/Shell/ShellSupport.h"

#include <QPointer>

using namespace fw::ui;

namespace {

ViewController* optimizationPicker(TessarySettings* hub) {
    auto* picker = new TessaryOptimizationPicker(TableStyle::InsetGrouped);
    picker->selected = GlobalOptimization();
    const QVariant policy = ShellDefaultsValue(QStringLiteral("TessarySymbolPolicy"));
    picker->symbolPolicy = policy.typeId() == QMetaType::QString ? policy.toString() : QStringLiteral("auto");
    picker->symbolCompletion = [](const QString& value) {
        ShellSetDefaultsValue(QStringLiteral("TessarySymbolPolicy"), value);
        return true;
    };
    QPointer<TessarySettings> weak(hub);
    picker->completion = [weak](const QString& value) {
        ShellSetDefaultsValue(QStringLiteral("TessaryOptimization"), value);
        if (weak) weak->reload();
    };
    return picker;
}

}  // namespace

const std::map<QString, TessarySettingsPageFactory>& TessarySettingsPages() {
    static const std::map<QString, TessarySettingsPageFactory> pages{
        {QStringLiteral("build"), [](TessarySettings*) { return new TessaryBuildPreferences(TableStyle::InsetGrouped); }},
        {QStringLiteral("ai"), [](TessarySettings*) { return hvai::HVAISettingsController(QString()); }},
        {QStringLiteral("answer"), [](TessarySettings*) { return hvai::HVAIOptimizationSettingsController(); }},
        {QStringLiteral("usage"), [](TessarySettings*) { return hvai::HVAIUsageController(QString(), QString()); }},
        {QStringLiteral("mounts"), [](TessarySettings*) { return hvai::HVAIDirectoryRegistryController(QString()); }},
        {QStringLiteral("optimization"), optimizationPicker},
        {QStringLiteral("git"), [](TessarySettings*) { return fwk::FWKGitSettingsController(QString()); }},
        {QStringLiteral("remote"), [](TessarySettings*) { return LBRemoteSettingsController(); }},
        {QStringLiteral("crash"), [](TessarySettings*) { return new TessaryCrashTools(TableStyle::InsetGrouped); }},
        {QStringLiteral("backup"), [](TessarySettings*) { return LBBackupController(); }},
        {QStringLiteral("headers"), [](TessarySettings*) { return HVAIClassDumpController(); }},
        {QStringLiteral("persona"), [](TessarySettings*) { return hvai::HVAIPersonaController(); }},
        {QStringLiteral("storage"), [](TessarySettings*) { return FWKStorageController(); }},
        {QStringLiteral("about"), [](TessarySettings*) { return new TessaryAbout(TableStyle::InsetGrouped); }},
        {QStringLiteral("terminal"), [](TessarySettings*) { return hvai::HVAIZIVTerminalController(QString()); }},
        {QStringLiteral("tools"), [](TessarySettings*) { return hvai::HVAIZIVToolsController(QString()); }},
    };
    return pages;
}

// The storage page's way to the Linux environments (no session or project).
TessaryPageFactory TessaryLinuxEnvironmentPage() {
    return [] { return hvai::HVAIZIVEnvironmentController(QString(), QString()); };
}
