// The app settings tools: the state with its fallbacks, the change-set
// checks, and an applied change set read back from the defaults.
#include "App/AI/Tools/HVAIAppControls.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/Shell/HVAIAudioBackground.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/ViewController.h"
#include "Platform/UIKit/Window.h"
#include "ToolsTestSupport.h"

using namespace hvai;

// Checks the settings tools from both sides: the state read back while no setting is stored yet,
// the change-set checks that refuse or accept without writing, and then one applied change set.
// The effects of the applied set are looked up in five places: the defaults, the returned state,
// the audio switch, the window styles and a notification count. The fixture adds nothing to
// FreshHome, whose fresh defaults the fallback values depend on. One fw::Error is reused within a
// test, so its message is read straight after the call that was refused.
class AppControlsTest : public FreshHome {};

TEST_F(AppControlsTest, StateSchemasAndChecks) {
    const QVariantMap state = HVAIAppState();
    const QVariantMap settings = fw::Dict(state, "settings");
    EXPECT_EQ(settings.size(), 13);
    EXPECT_EQ(fw::Str(settings, "optimization"), "release-speed");
    EXPECT_EQ(fw::Int(settings, "editorFontSize"), 14);
    EXPECT_EQ(settings.value("packageSchemes"), QVariant(QVariantList{"rootless"}));
    EXPECT_EQ(state.value("availableSDKs"), QVariant(QVariantList{"16.4", "26.0"}));
    EXPECT_EQ(fw::Int(fw::Dict(state, "attachmentLimits"), "filesPerBatch"), 80);

    // With true one of the two schemas is left out. The preflight calls below need the full pair,
    // as they name both set_app_settings and read_app_state.
    EXPECT_EQ(HVAIAppControlSchemas(true).size(), 1);
    const QVariantList schemas = HVAIAppControlSchemas(false);
    ASSERT_EQ(schemas.size(), 2);
    // The offered schema and the tool's own check agree with the registry's validator.
    HVAIToolAvailability ctx{{"foreground", true}};
    fw::Error e;
    EXPECT_TRUE(HVAIToolRegistry::preflight(QVariantMap{{"name", "set_app_settings"}, {"arguments", QVariantMap{{"changes", QVariantMap{{"theme", 2}}}}}}, schemas, ctx, &e))
        << e.describe().toStdString();
    // The empty object is stopped by the schema itself, through minProperties. The first row of
    // the table below hands the same object to the tool's own check, which answers with a message
    // instead of a rule name.
    EXPECT_FALSE(HVAIToolRegistry::preflight(QVariantMap{{"name", "set_app_settings"}, {"arguments", QVariantMap{{"changes", QVariantMap{}}}}}, schemas, ctx, &e));
    EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "rule"), "minProperties");
    EXPECT_TRUE(HVAIToolRegistry::preflight(QVariantMap{{"name", "read_app_state"}, {"arguments", QVariantMap{}}}, schemas, ctx, &e));

    // Types are not converted for the caller: theme "2" fails although the number 2 passes, true
    // is no font size, and 1 is no boolean. Two equal schemes are refused as not being different,
    // even though two entries are within the limit of 1–3.
    const struct {
        QVariant changes;
        const char* message;
    } refusals[] = {
        {QVariantMap{}, "请提供非空 changes 设置对象"},
        {QVariant("theme"), "请提供非空 changes 设置对象"},
        {QVariantMap{{"openaiKey", "sk-x"}}, "未知设置：openaiKey"},
        {QVariantMap{{"theme", "2"}}, "设置值或类型无效：theme"},
        {QVariantMap{{"editorFontSize", 15}}, "设置值或类型无效：editorFontSize"},
        {QVariantMap{{"editorFontSize", true}}, "设置值或类型无效：editorFontSize"},
        {QVariantMap{{"webEnabled", 1}}, "设置值或类型无效：webEnabled"},
        {QVariantMap{{"packageSchemes", QVariantList{"rootless", "rootless"}}}, "请选择 1–3 个不同的打包类型"},
        {QVariantMap{{"packageSchemes", QVariantList{"jailed"}}}, "未知打包类型"},
    };
    for (const auto& r : refusals) {
        EXPECT_FALSE(HVAIValidateAppSettings(r.changes, &e));
        // The refusals share domain and code 1, so the message is what tells one rule from
        // another.
        EXPECT_TRUE(e.is(kAppControlsErrorDomain, 1)) << e.describe().toStdString();
        EXPECT_EQ(e.message, QString::fromUtf8(r.message));
    }
    // The value counts and not its C++ type: 14.0 passes as a whole number, while the integer 15
    // was refused above.
    EXPECT_TRUE(HVAIValidateAppSettings(QVariantMap{{"editorFontSize", 14.0}}, &e)) << e.describe().toStdString();
    EXPECT_TRUE(HVAIValidateAppSettings(QVariantMap{{"packageSchemes", QVariantList{"rootful", "roothide"}}}, &e));
    // Both members come in one change set and are judged together: a deployment target of 17.0
    // lies above the SDK 16.4.
    EXPECT_FALSE(HVAIValidateAppSettings(QVariantMap{{"sdkVersion", "16.4"}, {"deploymentTarget", "17.0"}}, &e));
    EXPECT_FALSE(HVAIValidateAppSettings(QVariantMap{{"deploymentTarget", "17.0"}}, &e));  // against the stored 16.4
    EXPECT_FALSE(HVAIValidateAppSettings(QVariantMap{{"debFilename", "../{name}"}, {"theme", 1}}, &e));
    // Even the sets that passed must leave the defaults untouched, and so must theme 1 in the last
    // set, which was refused because of the file name beside it.
    EXPECT_FALSE(fw::Defaults::standard().hasStoredValue("TessaryTheme"));
}

TEST_F(AppControlsTest, ApplyStoresSwitchesThemeAndAnnounces) {
    fw::ui::Window window;
    auto* root = new fw::ui::ViewController;
    window.setRootViewController(root);  // the window owns it
    int posted = 0;
    // Declared after posted, so it is destroyed first and the lambda never outlives the counter it
    // refers to.
    fw::ScopedObserver obs(fw::NotificationCenter::defaultCenter(),
                           fw::NotificationCenter::defaultCenter().addObserver(kAppPreferencesChangedNotification,
                                                                               [&](const fw::Notification&) { ++posted; }));
    fw::Error e;
    // Three settings go in with one call, and the count further down expects one notification for
    // the whole set, not one per key.
    const auto state = HVAIApplyAppSettings(QVariantMap{{"theme", 2}, {"packageSchemes", QVariantList{"rootful", "roothide"}},
                                                        {"audioBackgroundEnabled", false}},
                                            &e);
    ASSERT_TRUE(state) << e.describe().toStdString();
    EXPECT_EQ(fw::Defaults::standard().integer("TessaryTheme"), 2);
    EXPECT_EQ(fw::Defaults::standard().object("TessaryPackageSchemes"), QVariant(QVariantList{"rootful", "roothide"}));
    EXPECT_EQ(fw::Int(fw::Dict(*state, "settings"), "theme"), 2);
    EXPECT_FALSE(fw::Flag(fw::Dict(*state, "settings"), "audioBackgroundEnabled"));
    EXPECT_FALSE(HVAIAudioBackgroundEnabled());
    // Theme 2 stands for the light style, which has to reach the window and its root controller
    // alike.
    EXPECT_EQ(window.overrideUserInterfaceStyle(), fw::ui::InterfaceStyle::Light);
    EXPECT_EQ(root->overrideUserInterfaceStyle(), fw::ui::InterfaceStyle::Light);
    EXPECT_EQ(posted, 1);
    // A refused set must not announce anything, so the count stays at 1.
    EXPECT_FALSE(HVAIApplyAppSettings(QVariantMap{{"theme", 7}}, &e));
    EXPECT_EQ(posted, 1);
}
