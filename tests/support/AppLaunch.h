#pragma once
// The app as scripts/run starts it (the same AppDelegate launch, offscreen),
// for page tests that reach their page from the root.

#include "App/Shell/AppDelegate.h"
#include "App/Shell/RootTabs.h"
#include "App/Home/TessarySettings.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include "tests/support/Spin.h"

// Launches the app in a regular-width window; its root tabs, or nullptr.
inline HVTessaryTabs* LaunchAppForTesting(fw::ui::Window** window) {
    AppDelegate& app = AppDelegate::shared();
    app.didFinishLaunchingWithOptions();
    LumbraSceneDelegate::shared().willConnect({});
    *window = app.window();
    (*window)->resize(1100, 760);
    Spin(30);
    return qobject_cast<HVTessaryTabs*>((*window)->rootViewController());
}

// Selects the settings tab; its navigation stack (the hub at its root), or nullptr.
inline fw::ui::NavigationController* SelectSettingsTab(HVTessaryTabs* tabs) {
    tabs->setSelectedIndex(2);
    Spin(20);
    auto* nav = qobject_cast<fw::ui::NavigationController*>(tabs->selectedViewController());
    if (!nav || !qobject_cast<TessarySettings*>(nav->viewControllers().value(0))) return nullptr;
    return nav;
}
