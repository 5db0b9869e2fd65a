#pragma once
// What the AI settings pages need of the app around them (the shell and
// the chat's model controls), installed at launch. Unset entries fall back
// to plain behaviour: a plain navigation controller, the audio preference
// kept on, no model picker.

#include "Platform/UIKit/NavigationController.h"

#include <QString>
#include <QVariantMap>

#include <functional>

namespace hvai {

struct HVAISettingsServices {
    std::function<fw::ui::NavigationController*(fw::ui::ViewController* root)> navigationController;
    std::function<bool()> audioEnabled;
    std::function<void(bool)> setAudioEnabled;
    // The chat's model picker and per-connection model configuration.
    std::function<fw::ui::ViewController*(const QVariantMap& connection, std::function<void(const QVariantMap& entry)> picked)>
        modelPicker;
    std::function<fw::ui::ViewController*(const QVariantMap& connection, std::function<void(const QVariantMap& updated)> changed)>
        modelConfiguration;
};

void HVAISetSettingsServices(HVAISettingsServices services);
const HVAISettingsServices& HVAISettingsServicesShared();
// The app's navigation controller around a root page.
fw::ui::NavigationController* HVAINavigation(fw::ui::ViewController* root);

}  // namespace hvai
