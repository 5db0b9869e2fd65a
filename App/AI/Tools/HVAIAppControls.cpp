/*
 * Reports the app's global settings to the AI agent and changes them on request. One table gives
 * the type and allowed values of a field, a second the defaults key it is stored under, and a
 * third supplies values for keys not yet written. A change request is checked as a whole before
 * anything is stored; then it is written, a new theme is pushed to the open windows, a
 * notification goes out, and the state read back is the reply. A new setting needs an entry in the
 * three maps under the same field name.
 */
#include "App/AI/Tools/HVAIAppControls.h"

#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/Build/OutputNaming.h"
#include "App/Build/SDKPreparation.h"
#include "App/Shell/HVAIAudioBackground.h"
#include "App/Shell/HVAIBackgroundCoordinator.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/ViewController.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QSet>

#include <cmath>

namespace hvai {
namespace {

// Every error built here carries code 1, so callers can tell the failures apart only by message.
fw::Error ControlError(const QString& message) { return fw::Error(kAppControlsErrorDomain, 1, message); }

QVariantList List(std::initializer_list<QVariant> l) { return QVariantList(l); }

// This map serves three purposes: it is the schema offered to the agent, the list of accepted
// names, and the rule set used by HVAIValidateAppSettings. Editing an entry therefore changes what
// is advertised and what is accepted together.
const QVariantMap& Fields() {
    // The map is allocated once and not freed, so the reference stays usable even while other
    // static objects are being destroyed at exit.
    static const QVariantMap& fields = *new QVariantMap{
        {"audioBackgroundEnabled", QVariantMap{{"type", "boolean"}}},
        {"debFilename", QVariantMap{{"type", "string"}}},
        {"deploymentTarget", QVariantMap{{"type", "string"}}},
        {"dylibFilename", QVariantMap{{"type", "string"}}},
        {"editorFontSize", QVariantMap{{"type", "integer"}, {"enum", List({12, 14, 16, 18, 20})}}},
        {"exportDeb", QVariantMap{{"type", "boolean"}}},
        {"exportDylib", QVariantMap{{"type", "boolean"}}},
        {"optimization", QVariantMap{{"type", "string"},
                                     {"enum", List({"debug", "release-size", "release-speed", "-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"})}}},
        {"packageSchemes", QVariantMap{{"type", "array"},
                                       {"items", QVariantMap{{"type", "string"}, {"enum", List({"rootless", "rootful", "roothide"})}}},
                                       {"minItems", 1},
                                       {"maxItems", 3}}},
        {"sdkVersion", QVariantMap{{"type", "string"}, {"enum", List({"16.4", "26.0"})}}},
        {"symbolPolicy", QVariantMap{{"type", "string"},
                                     {"enum", List({"auto", "keep"})},
                                     {"description", "auto strips release symbols, preserves full debug copy; -O0 stays unstripped. keep exports full symbols."}}},
        {"theme", QVariantMap{{"type", "integer"}, {"enum", List({0, 1, 2})}}},
        {"webEnabled", QVariantMap{{"type", "boolean"}}},
    };
    return fields;
}

// Field names and storage keys differ, so a field listed in Fields() but missing here would be
// written under an empty key by HVAIApplyAppSettings and would not be read back by HVAIAppState.
const QMap<QString, QString>& Keys() {
    static const QMap<QString, QString>& keys = *new QMap<QString, QString>{
        {"audioBackgroundEnabled", "HVAI.Background.AudioEnabled"}, {"debFilename", "TessaryOutputPattern-deb"},
        {"deploymentTarget", "TessaryDeploymentTarget"},           {"dylibFilename", "TessaryOutputPattern-dylib"},
        {"editorFontSize", "TessaryFont"},                          {"exportDeb", "TessaryPackageEnabled"},
        {"exportDylib", "TessaryExportDylib"},                      {"optimization", "TessaryOptimization"},
        {"packageSchemes", "TessaryPackageSchemes"},                {"sdkVersion", "TessarySDKVersion"},
        {"symbolPolicy", "TessarySymbolPolicy"},                    {"theme", "TessaryTheme"},
        {"webEnabled", "HVAI.Web.Enabled"},
    };
    return keys;
}

// These values stand in for settings that have no stored value. They are rebuilt on each call
// because the two filename patterns come from the build code.
QVariantMap Fallbacks() {
    return {{"symbolPolicy", "auto"},
            {"packageSchemes", QVariantList{"rootless"}},
            {"debFilename", fw::build::FWKDefaultOutputPattern("deb")},
            {"dylibFilename", fw::build::FWKDefaultOutputPattern("dylib")},
            {"theme", qint64(0)},
            {"editorFontSize", qint64(14)},
            {"optimization", "release-speed"},
            {"sdkVersion", "16.4"},
            {"deploymentTarget", "15.0"},
            {"exportDeb", true},
            {"exportDylib", true},
            {"webEnabled", true},
            {"audioBackgroundEnabled", true}};
}

// Theme 1 is dark and 2 is light; 0 and any other number clear the override, so the windows follow
// the system.
void ApplyTheme(qint64 theme) {
    const fw::ui::InterfaceStyle style = theme == 1   ? fw::ui::InterfaceStyle::Dark
                                         : theme == 2 ? fw::ui::InterfaceStyle::Light
                                                      : fw::ui::InterfaceStyle::Unspecified;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<fw::ui::Window*>(w);
        if (!window) continue;
        window->setOverrideUserInterfaceStyle(style);
        // The style is set on view controllers as well as on the window, so the whole tree has to
        // be walked. The list serves as a stack that takes in child controllers and presented
        // ones, since a presented sheet need not be among the children.
        QList<fw::ui::ViewController*> work;
        if (window->rootViewController()) work.append(window->rootViewController());
        QSet<fw::ui::ViewController*> seen;
        while (!work.isEmpty()) {
            fw::ui::ViewController* vc = work.takeLast();
            // A controller can be reached twice, for instance as a child and as a presented
            // controller. The set makes sure it is handled once and that the loop ends even if the
            // links form a cycle.
            if (!vc || seen.contains(vc)) continue;
            seen.insert(vc);
            vc->setOverrideUserInterfaceStyle(style);
            work += vc->children();
            if (vc->presentedViewController()) work.append(vc->presentedViewController());
        }
    }
}

}  // namespace

QVariantList HVAIAppControlSchemas(bool readOnly) {
    QVariantList out{QVariantMap{
        {"name", "read_app_state"},
        {"description", "Discover actual app settings, editable fields, and tools currently available in THIS conversation. Never returns API keys. Call before changing settings; use project tools for per-project SDK/config/build/Git and attachment tools for granted folders."},
        {"parameters", QVariantMap{{"type", "object"}, {"properties", QVariantMap()}, {"additionalProperties", false}}}}};
    // A read-only conversation does not get the changing tool at all. Otherwise its parameters
    // wrap the fields in one "changes" object, for example {"changes": {"theme": 1}};
    // HVAIValidateAppSettings takes the inner object.
    if (!readOnly)
        out.append(QVariantMap{
            {"name", "set_app_settings"},
            {"description", "Request user approval to update global Lumbra settings and read back actual persisted values. theme:0 system/1 dark/2 light. sdkVersion and deploymentTarget change global defaults, not existing project overrides. Audio affects active background runs. Only declared fields are accepted; no arbitrary defaults or credentials."},
            {"parameters", QVariantMap{{"type", "object"},
                                       {"properties", QVariantMap{{"changes", QVariantMap{{"type", "object"},
                                                                                           {"properties", Fields()},
                                                                                           {"minProperties", 1},
                                                                                           {"additionalProperties", false}}}}},
                                       {"required", QVariantList{"changes"}},
                                       {"additionalProperties", false}}}});
    return out;
}

QVariantMap HVAIAppState() {
    fw::Defaults& d = fw::Defaults::standard();
    // Start from the fallbacks and overlay what is stored. A key that is absent or null leaves its
    // fallback in place, so the reply contains a value for each editable field even on a fresh
    // install.
    QVariantMap settings = Fallbacks();
    for (auto it = Keys().begin(); it != Keys().end(); ++it) {
        const QVariant v = d.object(it.value());
        if (v.isValid() && !v.isNull()) settings.insert(it.key(), v);
    }
    // The audio switch is reported by the audio code itself and replaces whatever the loop found,
    // matching HVAIApplyAppSettings, which also sends this one setting through the audio code.
    settings.insert("audioBackgroundEnabled", HVAIAudioBackgroundEnabled());
    return {{"settings", settings},
            {"editableSettings", Fields()},
            {"autoSave", "always_on"},
            {"targetArchitecture", "arm64"},
            {"availableSDKs", QVariantList{"16.4", "26.0"}},
            {"attachmentLimits", QVariantMap{{"directory", "authorization_only_read_on_demand"}, {"filesPerBatch", 80},
                                             {"localArtifactMB", 64}, {"localBatchMB", 128}, {"localTextOrImageMB", 20},
                                             {"sentImageMB", 2}, {"sentTotalMB", 4}}},
            {"userInteractionRequired", QVariantList{"选择外部文件或目录并授予系统权限", "输入或管理密钥", "系统通知权限"}},
            {"note", "工具列表以当前会话 availableTools 为准；设置更改后会返回实际值。项目 SDK 覆盖全局默认值。"}};
}

// Checks run from cheap to costly: shape, names and types, package schemes, filename patterns,
// then the SDK pair. The first failure ends the check with the error set, and nothing is stored
// here, so it can be called ahead of the user's approval.
bool HVAIValidateAppSettings(const QVariant& value, fw::Error* error) {
    const QVariantMap changes = fw::Dict(value);
    // The type test is needed besides the empty test, because the converted map alone does not
    // show what was passed in. A map with more entries than there are fields must contain an
    // unknown name, so it is refused without a look at the entries.
    if (value.typeId() != QMetaType::QVariantMap || changes.isEmpty() || changes.size() > Fields().size())
        return fw::fail(error, ControlError(QStringLiteral("请提供非空 changes 设置对象")));
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (!Fields().contains(it.key())) return fw::fail(error, ControlError(QStringLiteral("未知设置：") + it.key()));
        // The value's own type and enum; the package scheme list is judged
        // element by element below, with its own messages.
        QVariantMap field = Fields().value(it.key()).toMap();
        field.remove("items");
        field.remove("minItems");
        field.remove("maxItems");
        if (!Validate(it.value(), field, 1, it.key()))
            return fw::fail(error, ControlError(QStringLiteral("设置值或类型无效：") + it.key()));
    }
    if (changes.contains("packageSchemes")) {
        const QVariantList schemes = changes.value("packageSchemes").toList();
        // Comparing the set's size with the list's finds duplicates: rootless, rootless gives 1
        // against 2 and is refused, while rootless, roothide gives 2 and 2.
        QSet<QString> distinct;
        for (const QVariant& s : schemes) distinct.insert(fw::Str(s));
        if (schemes.isEmpty() || schemes.size() > 3 || distinct.size() != schemes.size())
            return fw::fail(error, ControlError(QStringLiteral("请选择 1–3 个不同的打包类型")));
        for (const QVariant& s : schemes)
            if (!fw::IsString(s) || !QStringList{"rootless", "rootful", "roothide"}.contains(s.toString()))
                return fw::fail(error, ControlError(QStringLiteral("未知打包类型")));
    }
    // A filename pattern is tested by producing a name from it with these made-up values. An empty
    // result means the pattern is unusable, and the error comes from the naming code.
    const QVariantMap sample{{"arch", "arm64"}, {"architecture", "iphoneos-arm64"}, {"author", "Developer"}, {"date", "20261102"},
                             {"name", "Example"}, {"package", "com.example"}, {"packageArch", "arm64"}, {"platform", "iphoneos"},
                             {"product", "Example"}, {"scheme", "rootless"}, {"time", "120000"}, {"version", "1.0"}};
    // Adding "Filename" to the kind gives the field name, so "deb" checks debFilename. A pattern
    // that is not part of the request is not tested again.
    for (const char* kind : {"deb", "dylib"}) {
        const QString key = QString::fromLatin1(kind) + QStringLiteral("Filename");
        if (changes.contains(key) && fw::build::FWKOutputFilename(changes.value(key), QString::fromLatin1(kind), sample, error).isEmpty())
            return false;
    }
    // The SDK and the deployment target have to fit each other, so the request is laid over the
    // current state first. If only deploymentTarget is changed while the stored sdkVersion is
    // 26.0, the pair tested is 26.0 with the new target.
    QVariantMap merged = fw::Dict(HVAIAppState(), "settings");
    for (auto it = changes.begin(); it != changes.end(); ++it) merged.insert(it.key(), it.value());
    const QVariantMap options{{"sdkVersion", merged.value("sdkVersion")}, {"deploymentTarget", merged.value("deploymentTarget")}};
    if (!fw::build::FWKSDKBuildSettings(options, fw::build::StandardDefaults(), error)) return false;
    return true;
}

std::optional<QVariantMap> HVAIApplyAppSettings(const QVariant& value, fw::Error* error) {
    fw::AssertMainThread("Apply app settings on main thread");
    // Validation is repeated here, so a caller cannot store values it has not checked. It also
    // precedes the first write, which means a refused request leaves the settings as they were.
    if (!HVAIValidateAppSettings(value, error)) return std::nullopt;
    const QVariantMap changes = value.toMap();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // The audio setting goes through its own setter instead of a plain defaults write, so that
        // the background code learns of the change.
        if (it.key() == QLatin1String("audioBackgroundEnabled")) HVAIBackgroundSetAudioEnabled(fw::Flag(it.value()));
        else fw::Defaults::standard().set(Keys().value(it.key()), it.value());
    }
    // The theme is read back from the defaults after the loop has stored it, so the windows show
    // the stored value. Other settings are left to the listeners of the notification below.
    if (changes.contains("theme")) ApplyTheme(fw::Defaults::standard().integer(QStringLiteral("TessaryTheme")));
    // Posted after the last write, so a listener that reads the defaults sees the complete set of
    // changes, not a part of it.
    fw::NotificationCenter::defaultCenter().post(kAppPreferencesChangedNotification);
    return HVAIAppState();
}

}  // namespace hvai
